// How the client shows a number of bytes.
#pragma once

#include <QString>

// "512 B", "1.5 KB", "15 KB", "1.0 MB" ... up to "TB".
QString formatByteSize(qint64 bytes);
