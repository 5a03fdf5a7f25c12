// Reading byte ranges of files that other programs may be using, and
// writing files that hold secrets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varn {

// Reads exactly count bytes at offset; false when fewer could be read.
bool readFileRange(const std::string& path, std::uint64_t offset, std::uint64_t count,
                   std::string& out);

// Reads a whole file, or its first maxBytes bytes, through plain descriptors:
// false when it cannot be opened or read, or is a folder (out unchanged). The
// buffers it used are wiped, since the file may hold a key.
bool readWholeFile(const std::string& path, std::string& out, std::uint64_t maxBytes = UINT64_MAX);

// Writes a file that holds a secret (a signing key, a store key): the text goes
// into a new file in the same folder that is created with mode 0600 before
// anything is written to it, and that file then replaces path. An earlier file
// at path (and every handle still open on it) never sees the secret.
// Error: "cannot write " + path + ": " + the system's reason.
bool writeSecretFile(const std::string& path, std::string_view text, std::string* err = nullptr);

}  // namespace varn
