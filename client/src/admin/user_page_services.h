// What the admin console uses of the user pages: the display form of a
// server address, the engine badge, byte sizes and the file picker.
#pragma once

#include <QIcon>
#include <QString>
#include <QStringList>

class QWidget;

// The address without "https://" and "http://" and without trailing "/".
QString displayServerUrl(const QString& url);
// The 18 x 18 badge of an engine: "varn" a delta, "wendle" a box, else none.
QIcon engineIcon(const QString& engine);
// "0 B", "1.0 KB", "20 KB", "1.5 MB" …
QString formatByteSize(qint64 bytes);
// A modal list of relative paths with a filter line; the chosen path, or
// empty when cancelled.
QString pickExecutableDialog(QWidget* parent, const QStringList& paths);
