// A plain re-implementation of the cut rule, kept deliberately simple (one
// byte at a time, whole windows in memory), against which the chunker is
// checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace chunkmodel {

struct Params {
  std::uint64_t min, avg, max;
};

struct Cut {
  std::uint64_t offset, size;
};

// SplitMix64 seeded with 0x0123456789ABCDEF; the state moves before each mix.
inline std::vector<std::uint64_t> gear() {
  std::vector<std::uint64_t> g;
  std::uint64_t state = 0x0123456789ABCDEFull;
  for (int i = 0; i < 256; ++i) {
    state = state + 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    g.push_back(z ^ (z >> 31));
  }
  return g;
}

// b = smallest whole number with 2^b >= avg; strict 2^(b+2)-1, loose 2^(b-2)-1.
inline void masks(std::uint64_t avg, std::uint64_t& strict, std::uint64_t& loose) {
  int b = 0;
  unsigned __int128 pow = 1;
  while (pow < avg) {
    pow *= 2;
    ++b;
  }
  strict = 0;
  for (int i = 0; i < b + 2 && i < 64; ++i) strict |= std::uint64_t{1} << i;
  loose = 0;
  for (int i = 0; i < b - 2; ++i) loose |= std::uint64_t{1} << i;
}

// The cut over window[start, end), as an index into window.
inline std::uint64_t cut(const std::string& window, std::uint64_t start, std::uint64_t end,
                         const Params& p) {
  static const std::vector<std::uint64_t> g = gear();
  std::uint64_t strict, loose;
  masks(p.avg, strict, loose);
  std::uint64_t n = end - start;
  if (n <= p.min) return start + n;
  std::uint64_t limit = n < p.max ? n : p.max;
  std::uint64_t normal = p.avg <= limit ? p.avg : limit;
  std::uint64_t h = 0;
  std::uint64_t i = p.min;
  while (i < normal) {
    h = h * 2 + g[static_cast<unsigned char>(window[start + i])];
    i = i + 1;
    if ((h & strict) == 0) return start + i;
  }
  while (i < limit) {
    h = h * 2 + g[static_cast<unsigned char>(window[start + i])];
    i = i + 1;
    if ((h & loose) == 0) return start + i;
  }
  return start + limit;
}

// Chunks a whole byte string held in memory: each search sees everything that
// is left, so no read pattern can play a part.
inline std::vector<Cut> chunkAll(const std::string& data, const Params& p) {
  std::vector<Cut> cuts;
  std::uint64_t pos = 0;
  while (pos < data.size()) {
    std::uint64_t c = cut(data, pos, data.size(), p);
    cuts.push_back({pos, c - pos});
    pos = c;
  }
  return cuts;
}

}  // namespace chunkmodel

namespace chunkmodel {

// The streaming form with a pending window: refilled in 1 MiB reads for as long
// as it holds fewer than max bytes, then cut at the front.
inline std::vector<Cut> chunkPending(const std::string& data, const Params& p) {
  const std::uint64_t block = 1024 * 1024;
  std::vector<Cut> cuts;
  std::string pending;
  std::uint64_t readPos = 0, offset = 0;
  bool end = false;
  for (;;) {
    while (!end && pending.size() < p.max) {
      std::uint64_t got = data.size() - readPos < block ? data.size() - readPos : block;
      pending += data.substr(readPos, got);
      readPos += got;
      if (got < block) end = true;
    }
    if (pending.empty()) break;
    std::uint64_t c = cut(pending, 0, pending.size(), p);
    cuts.push_back({offset, c});
    pending.erase(0, c);
    offset += c;
  }
  return cuts;
}

}  // namespace chunkmodel
