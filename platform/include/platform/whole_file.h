// Replacing a file whole: readers see the old file or the new one, never a
// part, and a write that fails leaves the old file as it was.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Replaces the file at path with bytes. The bytes go to a new file beside
// it; every write, the flush to the disk and the close are checked, and only
// then does the new file take the old one's place. On any failure the new
// file is removed, the old one stays untouched, and err gets the system's
// text ("No space left on device").
// ownerOnly: the file is readable and writable by the current user only;
// otherwise a replaced file keeps its permissions and a new one gets the
// usual ones.
bool replaceFile(const std::string& path, std::string_view bytes, bool ownerOnly, std::string* err);

}  // namespace platform
