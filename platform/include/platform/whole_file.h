// Replacing a file whole: readers see the old file or the new one, never a
// part, and a write that fails leaves the old file as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Writes every byte to fd, going on after a short or an interrupted write;
// false with errno set when a write fails.
bool writeAll(int fd, std::string_view bytes);

// Replaces the file at path with bytes. The bytes go to a new file beside
// it; every write, the flush to the disk and the close are checked, and only
// then does the new file take the old one's place. On any failure the new
// file is removed, the old one stays untouched, and err gets the system's
// text ("No space left on device").
// ownerOnly: the file is readable and writable by the current user only;
// otherwise a replaced file keeps its permissions and a new one gets the
// usual ones.
bool replaceFile(const std::string& path, std::string_view bytes, bool ownerOnly, std::string* err);

// Removes the new files that replaceFile of path left beside it when its
// process was killed before their move (each holds a whole or partial copy
// of what was being written): regular files named as replaceFile names them,
// never a link. Only for the holder of the lock under which path is
// replaced, when no other replaceFile of path can be under way.
void removeInterruptedReplacements(const std::string& path);

enum class WholeRead {
  Read,     // bytes holds the whole file
  Missing,  // nothing has this name
  Failed,   // something has the name but is not a readable regular file
};

// Reads the regular file at path whole, at most maxBytes of it. The open
// never waits: a FIFO, a device or a folder in the file's place is refused
// (Failed, err "not a regular file") instead of blocking the caller, as is a
// file larger than maxBytes ("File too large"). err gets the system's text
// on Failed.
WholeRead readRegularFile(const std::string& path, std::size_t maxBytes, std::string* bytes,
                          std::string* err);

}  // namespace platform
