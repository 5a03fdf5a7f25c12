#include "varn/chunker.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>

#include "gear_scan.h"
#include "varn/hash.h"

namespace varn {
namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;

std::array<std::uint64_t, 256> makeGearTable() {
  // SplitMix64: the state is advanced before each value is mixed.
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x0123456789ABCDEFull;
  for (auto& entry : table) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    entry = z ^ (z >> 31);
  }
  return table;
}

// Path as it appears in messages: UTF-8 with "/" between elements.
std::string messagePath(const std::string& path) {
  std::string s = std::filesystem::path(path).generic_string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Reads up to one block; false after a hard read error. A short count means
// the end of the file was reached.
bool readBlock(std::ifstream& in, std::uint8_t* buf, std::size_t* got) {
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(kReadBlock));
  *got = static_cast<std::size_t>(in.gcount());
  return !in.bad();
}

// Chunks the stream block by block without holding a window. The cut rule
// needs at most max bytes after the start of a chunk, and the window of a
// search is cut short only by the end of the file, so scanning each block as
// it arrives gives exactly the cuts of a search over the full window: the
// strict mask holds up to min(avg, max), the loose one up to max, and the end
// of the file ends the chunk wherever it falls. Needs min < max.
bool chunkStreaming(std::ifstream& in, const ChunkerParams& params, std::uint64_t strictMask,
                    std::uint64_t looseMask, const ChunkCallback& onChunk) {
  const std::uint64_t* gear = gearTable();
  const std::uint64_t strictEnd = std::min(params.avg, params.max);
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);
  Blake3Hasher hasher;
  std::uint64_t chunkStart = 0;
  std::uint64_t pos = 0;  // bytes of the current chunk seen so far
  std::uint64_t h = 0;

  auto emit = [&]() {
    Chunk c;
    c.offset = chunkStart;
    c.size = pos;
    c.hash = hasher.finishHex();
    onChunk(c);
    chunkStart += pos;
    pos = 0;
    h = 0;
  };

  bool endSeen = false;
  while (!endSeen) {
    std::size_t got = 0;
    if (!readBlock(in, block.get(), &got)) return false;
    if (got < kReadBlock) endSeen = true;
    const std::uint8_t* data = block.get();
    std::size_t i = 0;
    while (i < got) {
      std::size_t avail = got - i;
      if (pos < params.min) {
        // The first min bytes of a chunk are not hashed by the gear.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(avail, params.min - pos));
        hasher.update(data + i, take);
        pos += take;
        i += take;
        if (pos == params.min) h = 0;
        continue;
      }
      bool strict = pos < strictEnd;
      std::uint64_t regionEnd = strict ? strictEnd : params.max;
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(avail, regionEnd - pos));
      std::size_t hit = gearScan(data + i, len, gear, strict ? strictMask : looseMask, &h);
      std::size_t used = hit ? hit : len;
      hasher.update(data + i, used);
      pos += used;
      i += used;
      if (hit || pos == params.max) emit();
    }
  }
  if (pos > 0) emit();
  return true;
}

// The general form: a pending window refilled to at least max bytes and
// searched with findCutPoint. Used for settings the streaming form does not
// cover (min >= max).
bool chunkWindowed(std::ifstream& in, const ChunkerParams& params, std::uint64_t strictMask,
                   std::uint64_t looseMask, const ChunkCallback& onChunk) {
  std::string pending;
  std::size_t head = 0;  // pending[head, size) is the unconsumed window
  std::uint64_t offset = 0;
  bool endSeen = false;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);
  for (;;) {
    if (head > 0) {
      pending.erase(0, head);
      head = 0;
    }
    while (!endSeen && pending.size() < params.max) {
      std::size_t got = 0;
      if (!readBlock(in, block.get(), &got)) return false;
      pending.append(reinterpret_cast<const char*>(block.get()), got);
      if (got < kReadBlock) endSeen = true;
    }
    if (pending.empty()) return true;
    const auto* window = reinterpret_cast<const std::uint8_t*>(pending.data());
    std::size_t cut = findCutPoint(window, 0, pending.size(), params, strictMask, looseMask);
    Chunk c;
    c.offset = offset;
    c.size = cut;
    Blake3Hasher hasher;
    hasher.update(window, cut);
    c.hash = hasher.finishHex();
    onChunk(c);
    head = cut;
    offset += cut;
  }
}

}  // namespace

ChunkerParams defaultChunkerParams() { return ChunkerParams{1048576, 4194304, 16777216}; }

const std::uint64_t* gearTable() {
  static const std::array<std::uint64_t, 256> table = makeGearTable();
  return table.data();
}

void chunkerMasks(std::uint64_t avg, std::uint64_t* strictMask, std::uint64_t* looseMask) {
  unsigned b = 0;
  while (b < 64 && (std::uint64_t{1} << b) < avg) ++b;
  if (strictMask) *strictMask = b + 2 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (b + 2)) - 1;
  if (looseMask) *looseMask = b < 2 ? 0 : (std::uint64_t{1} << (b - 2)) - 1;
}

std::size_t findCutPoint(const std::uint8_t* window, std::size_t start, std::size_t end,
                         const ChunkerParams& params, std::uint64_t strictMask,
                         std::uint64_t looseMask) {
  if (end <= start) return end;
  const std::uint64_t n = end - start;
  if (n <= params.min) return end;
  // A cut must leave at least one byte in the chunk.
  const std::uint64_t limit = std::max<std::uint64_t>(std::min(n, params.max), 1);
  const std::uint64_t normal = params.avg <= limit ? params.avg : limit;
  const std::uint64_t* gear = gearTable();
  const std::uint8_t* base = window + start;
  std::uint64_t h = 0;
  std::uint64_t p = params.min;
  if (p < normal) {
    std::size_t hit =
        gearScan(base + p, static_cast<std::size_t>(normal - p), gear, strictMask, &h);
    if (hit) return start + static_cast<std::size_t>(p + hit);
    p = normal;
  }
  if (p < limit) {
    std::size_t hit = gearScan(base + p, static_cast<std::size_t>(limit - p), gear, looseMask, &h);
    if (hit) return start + static_cast<std::size_t>(p + hit);
  }
  return start + static_cast<std::size_t>(limit);
}

bool chunkFile(const std::string& path, const ChunkerParams& params, const ChunkCallback& onChunk,
               std::string* err) {
  try {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in.is_open()) {
      if (err) *err = "cannot open " + messagePath(path);
      return false;
    }
    std::uint64_t strictMask = 0;
    std::uint64_t looseMask = 0;
    chunkerMasks(params.avg, &strictMask, &looseMask);
    bool ok = params.min < params.max ? chunkStreaming(in, params, strictMask, looseMask, onChunk)
                                      : chunkWindowed(in, params, strictMask, looseMask, onChunk);
    if (!ok) {
      if (err) *err = "read error on " + messagePath(path);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    if (err) *err = "read error on " + messagePath(path) + " (" + e.what() + ")";
    return false;
  }
}

}  // namespace varn
