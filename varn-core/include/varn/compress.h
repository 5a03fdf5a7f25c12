// zstd frames of stored chunks, and decoding of fetched chunk objects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "varn/fileio.h"

namespace varn {

// True when bytes has at least 4 bytes and starts with the zstd magic 28 B5 2F FD.
bool isZstdFrame(std::string_view bytes);

// One frame of the whole input at the given level, with its content size.
// On a zstd error returns an unchanged copy of the input.
std::string zstdCompress(std::string_view bytes, int level);

// What a chunk is stored as: one zstd frame of it when the frame is strictly
// shorter than the chunk, else the chunk itself. A chunk whose sample does
// not shrink at a fast level (compressed media, random bytes) is compressed
// at that fast level instead of at level, which would spend many times the
// time for little or nothing; any frame decodes the same, so its readers
// cannot tell the two apart.
std::string storedChunk(std::string chunk, int level);

// Decompresses one frame whose header declares its content size. False for an
// unknown size, an unreadable frame, a declared size above maxSize (refused
// before anything is allocated), a zstd error, or a length other than declared.
bool zstdDecompress(std::string_view frame, std::string& out,
                    std::uint64_t maxSize = 16ull * 1024 * 1024);
// The same into room that is not cleared first (and kept from one call to
// the next); its bytes are not meaningful when it fails.
bool zstdDecompress(std::string_view frame, ReadBuffer& out,
                    std::uint64_t maxSize = 16ull * 1024 * 1024);

// Turns a stored object into the chunk's bytes and proves them by the hash:
// a zstd frame that decompresses to the hash, else the raw object when it has
// the hash. Error: "chunk <hash> failed to decode/verify (corrupt or tampered)".
bool decodeChunk(std::string_view object, const std::string& expectedHash, std::string& out,
                 std::string* err = nullptr);

// The same into room that is not cleared first; its bytes are not
// meaningful when it fails.
bool decodeChunk(std::string_view object, const std::string& expectedHash, ReadBuffer& out,
                 std::string* err = nullptr);

}  // namespace varn
