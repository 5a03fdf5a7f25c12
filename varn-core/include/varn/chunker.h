// Content-defined chunking (FastCDC with a gear hash).
//
// The gear table, masks, cut rule and default sizes are fixed: every machine
// must cut the same bytes into the same chunks, or deduplication and the reuse
// of local chunks stop working.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varn {

struct Chunk {
  std::uint64_t offset = 0;  // first byte of the chunk in its file
  std::uint64_t size = 0;    // bytes in the chunk (at least 1)
  std::string hash;          // BLAKE3 of the chunk's bytes, 64 lower-case hex digits
};

struct ChunkerParams {
  std::uint64_t min = 0;
  std::uint64_t avg = 0;
  std::uint64_t max = 0;
};

// min 1 MiB, avg 4 MiB, max 16 MiB.
ChunkerParams defaultChunkerParams();

// The 256 gear values (SplitMix64 seeded with 0x0123456789ABCDEF), filled once.
const std::uint64_t* gearTable();

// Masks derived from avg: strict (before the normal point) and loose (after it).
void chunkerMasks(std::uint64_t avg, std::uint64_t* strictMask, std::uint64_t* looseMask);

// Index of the cut in window[start, end), between start + 1 and end.
std::size_t findCutPoint(const std::uint8_t* window, std::size_t start, std::size_t end,
                         const ChunkerParams& params, std::uint64_t strictMask,
                         std::uint64_t looseMask);

using ChunkCallback = std::function<void(const Chunk&)>;

// Streams the file in 1 MiB blocks and calls onChunk once per chunk in file
// order. Errors: "cannot open <path>", "read error on <path>".
bool chunkFile(const std::string& path, const ChunkerParams& params, const ChunkCallback& onChunk,
               std::string* err = nullptr);

}  // namespace varn
