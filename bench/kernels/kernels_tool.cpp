// Measurements of the engine's kernels for bench/kernels.sh: hashing,
// chunking, the gear cut search and chunk compression, each on data the
// script provides, so that the script can set them beside the command-line
// tools run on the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "varn/chunker.h"
#include "varn/compress.h"
#include "varn/fileio.h"
#include "varn/hash.h"

// The BLAKE3 library's own report of the SIMD width its run-time dispatch
// chose: 16 for AVX-512, 8 for AVX2, 4 for SSE4.1 or SSE2, 1 for portable code.
extern "C" std::size_t blake3_simd_degree(void);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int usage() {
  std::fputs(
      "usage: varn-kernels hash FILE | chunk FILE | gear MIB | simd |\n"
      "       split DIR OUTDIR | compress CHUNKDIR\n",
      stderr);
  return 2;
}

// Hashes a file the way the chunker does: 1 MiB reads, each hashed while it
// is still in the cache.
int hashFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 1;
  const std::size_t block = 1u << 20;
  std::unique_ptr<char[]> buf(new char[block]);
  varn::Blake3Hasher hasher;
  std::uint64_t total = 0;
  for (;;) {
    in.read(buf.get(), static_cast<std::streamsize>(block));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    hasher.update(buf.get(), got);
    total += got;
    if (got < block) break;
  }
  std::printf("%s %llu bytes\n", hasher.finishHex().c_str(),
              static_cast<unsigned long long>(total));
  return 0;
}

int chunkPath(const std::string& path) {
  std::uint64_t chunks = 0, bytes = 0;
  std::string err;
  if (!varn::chunkFile(
          path, varn::defaultChunkerParams(),
          [&](const varn::Chunk& c) {
            ++chunks;
            bytes += c.size;
          },
          &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("%llu chunks %llu bytes\n", static_cast<unsigned long long>(chunks),
              static_cast<unsigned long long>(bytes));
  return 0;
}

// The cut-point search over a whole buffer against BLAKE3 over the same buffer.
int gear(std::size_t mib) {
  std::string data(mib << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  const varn::ChunkerParams p = varn::defaultChunkerParams();
  std::uint64_t strict = 0, loose = 0;
  varn::chunkerMasks(p.avg, &strict, &loose);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  double bestGear = 1e9, bestHash = 1e9;
  std::size_t cuts = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    std::size_t pos = 0;
    cuts = 0;
    while (pos < data.size()) {
      pos = varn::findCutPoint(bytes, pos, data.size(), p, strict, loose);
      ++cuts;
    }
    bestGear = std::min(bestGear, since(t0));
    t0 = Clock::now();
    std::string h = varn::blake3Hex(data);
    bestHash = std::min(bestHash, since(t0));
    if (h.size() != 64) return 1;
  }
  std::printf("%.3f %.3f %zu\n", bestGear, bestHash, cuts);
  return 0;
}

// Cuts every file under DIR into chunks and writes each chunk as a file of
// OUTDIR, so that the command line can compress exactly the same bytes.
int split(const std::string& dir, const std::string& outDir) {
  fs::create_directories(outDir);
  std::size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string err;
    bool ok = varn::chunkFile(
        e.path().string(), varn::defaultChunkerParams(),
        [&](const varn::Chunk& c) {
          std::string bytes;
          if (!varn::readFileRange(e.path().string(), c.offset, c.size, bytes)) {
            std::exit(1);
          }
          char name[32];
          std::snprintf(name, sizeof name, "%06zu", n++);
          std::ofstream(fs::path(outDir) / name, std::ios::binary)
              .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        },
        &err);
    if (!ok) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
  }
  std::printf("%zu chunks\n", n);
  return 0;
}

// Reads every chunk file and compresses it at level 12, one call per chunk
// on one thread, as publish does for each chunk it uploads.
int compress(const std::string& chunkDir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(chunkDir)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::uint64_t raw = 0, packed = 0;
  auto t0 = Clock::now();
  for (const auto& f : files) {
    std::string bytes;
    if (!varn::readFileRange(f.string(), 0, fs::file_size(f), bytes)) return 1;
    std::string frame = varn::zstdCompress(bytes, 12);
    raw += bytes.size();
    packed += frame.size();
  }
  std::printf("%.3f %llu %llu\n", since(t0), static_cast<unsigned long long>(raw),
              static_cast<unsigned long long>(packed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string verb = argv[1];
  if (verb == "hash" && argc == 3) return hashFile(argv[2]);
  if (verb == "chunk" && argc == 3) return chunkPath(argv[2]);
  if (verb == "gear" && argc == 3) return gear(std::strtoul(argv[2], nullptr, 10));
  if (verb == "simd" && argc == 2) {
    std::printf("%zu\n", blake3_simd_degree());
    return 0;
  }
  if (verb == "split" && argc == 4) return split(argv[2], argv[3]);
  if (verb == "compress" && argc == 3) return compress(argv[2]);
  return usage();
}
