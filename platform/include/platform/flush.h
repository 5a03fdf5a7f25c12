// Making a written file's bytes durable.
#pragma once

#include <string>

namespace platform {

// Waits until the bytes written to the file at path (by any handle) are on
// the disk, as FlushFileBuffers does on Windows. err gets the system's text
// when the file cannot be opened or flushed.
bool flushFile(const std::string& path, std::string* err);

}  // namespace platform
