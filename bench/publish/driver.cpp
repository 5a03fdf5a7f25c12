// Drives the engine's publish and sync for the benchmark script, so that
// /usr/bin/time can measure one operation per process.
//
//   varn-bench-publish gen <dir> <text MiB> <random MiB>
//   varn-bench-publish push <dir> <channel>
//   varn-bench-publish sync <channel> <dest> [--links]
//
// Bucket settings come from VARN_S3_ENDPOINT, VARN_S3_BUCKET, VARN_S3_KEY,
// VARN_S3_SECRET (and VARN_S3_REGION).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "varn/core.h"
#include "varn/link_store.h"
#include "varn/manifest.h"
#include "varn/publish.h"
#include "varn/s3_signing.h"
#include "varn/storage.h"
#include "varn/sync.h"

namespace {
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kFileMiB = 32;  // files of the generated build

// Advances the caller's state in place and returns it. A state of zero would stay zero for good,
// so the seeding must avoid it.
std::uint64_t next(std::uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// Log-like lines: compress to roughly a fifth at level 12.
std::string textBlock(std::size_t n, std::uint64_t seed) {
  static const char* const words[] = {"request", "chunk",  "upload", "manifest", "store",
                                      "bucket",  "client", "server", "channel",  "build",
                                      "sync",    "verify", "hash",   "folder",   "latency"};
  std::string s;
  // The loop stops at the first line that reaches n, so the text can overshoot by less than one
  // line. The extra 256 bytes hold that without another allocation.
  s.reserve(n + 256);
  // The same seed gives the same bytes, so a repeated gen writes identical files, while different
  // seeds start different sequences.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  while (s.size() < n) {
    // One draw fills the whole line, each field taking its own shift of the 64 bits. The modulus
    // 15 must match the number of words, and days run from 1 to 28.
    std::uint64_t r = next(x);
    char line[200];
    int len = std::snprintf(line, sizeof line,
                            "2024-06-%02u %02u:%02u:%02u.%03u [%s] %s %s %s id=%llu ms=%u\n",
                            unsigned(1 + r % 28), unsigned(r >> 8) % 24, unsigned(r >> 16) % 60,
                            unsigned(r >> 24) % 60, unsigned(r >> 32) % 1000, words[(r >> 40) % 15],
                            words[(r >> 44) % 15], words[(r >> 48) % 15], words[(r >> 52) % 15],
                            (unsigned long long)(r % 100000), unsigned(r >> 56));
    // snprintf returns the length it needed, not the length it stored, so the buffer must hold the
    // longest line. That is 78 characters with the present words, well under 200.
    s.append(line, static_cast<std::size_t>(len));
  }
  // Cuts the last line short so that the block has exactly n bytes.
  s.resize(n);
  return s;
}

std::string randomBlock(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0xBF58476D1CE4E5B9ull + 3;
  // Only whole 8-byte words are filled; a remainder would stay zero. The callers pass multiples of
  // 1 MiB, so there is none.
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    std::uint64_t r = next(x);
    std::memcpy(&s[i], &r, 8);
  }
  return s;
}

int gen(const fs::path& dir, std::size_t textMiB, std::size_t randomMiB) {
  fs::create_directories(dir / "text");
  fs::create_directories(dir / "bin");
  auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  };
  // The last file takes what is left: 70 MiB gives files of 32, 32 and 6 MiB, and 0 gives none.
  // The seed i + 1 makes each file's content differ, so that chunks are not shared merely because
  // files repeat.
  for (std::size_t i = 0; i * kFileMiB < textMiB; ++i)
    if (!write(dir / "text" / ("log" + std::to_string(i) + ".txt"),
               textBlock(std::min(kFileMiB, textMiB - i * kFileMiB) * kMiB, i + 1)))
      return 2;
  for (std::size_t i = 0; i * kFileMiB < randomMiB; ++i)
    if (!write(dir / "bin" / ("blob" + std::to_string(i) + ".bin"),
               randomBlock(std::min(kFileMiB, randomMiB - i * kFileMiB) * kMiB, i + 1)))
      return 2;
  return 0;
}

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  varn::coreInit();
  const std::string verb = argc > 1 ? argv[1] : "";
  // Handled before the bucket settings are read, so generating data needs none of them.
  if (verb == "gen" && argc == 5)
    return gen(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));

  varn::S3Config config;
  std::string err;
  if (!varn::s3ConfigFromEnv(config, &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 2;
  }
  auto store = varn::makeS3Provider(config);
  auto start = std::chrono::steady_clock::now();

  if (verb == "push" && argc == 4) {
    varn::PublishStats st;
    if (!varn::publish(store.get(), argv[2], argv[3], true, "", &st, &err)) {
      std::fprintf(stderr, "push: %s\n", err.c_str());
      return 1;
    }
    std::printf("push %.3f s: %llu chunks, %llu uploaded, %lld -> %lld bytes\n", seconds(start),
                (unsigned long long)st.uniqueChunks, (unsigned long long)st.uploaded,
                (long long)st.bytesRaw, (long long)st.bytesStored);
    return 0;
  }
  if (verb == "sync" && (argc == 4 || argc == 5)) {
    const bool links = argc == 5 && std::string(argv[4]) == "--links";
    std::unique_ptr<varn::StorageProvider> source;
    if (links) {
      // Link mode needs the manifest up front, read with the bucket's own credentials, because it
      // names the chunks that need a signed URL.
      varn::Manifest manifest;
      if (!varn::loadManifest(store.get(), argv[2], "", manifest, &err)) {
        std::fprintf(stderr, "sync: %s\n", err.c_str());
        return 1;
      }
      varn::SyncLinks urls;
      urls.manifestUrl = varn::presignGetUrl(config, varn::manifestKey(argv[2]), 3600);
      for (const auto& f : manifest.files)
        for (const auto& c : f.chunks) {
          // A chunk can occur in several files or several times in one; it is signed once, under
          // its hash.
          if (!urls.chunkUrls.count(c.hash))
            urls.chunkUrls[c.hash] = varn::presignGetUrl(config, store->chunkKey(c.hash), 3600);
        }
      source = varn::makeLinkStore(std::move(urls));
      // Starts the clock again, so that loading the manifest and signing the URLs do not count
      // towards the sync time.
      start = std::chrono::steady_clock::now();
    }
    varn::SyncOptions options;
    options.channel = argv[2];
    options.destination = argv[3];
    varn::SyncStats st;
    // source is null without links, so the bucket store is used directly. Both are owned here and
    // outlive the call.
    if (!varn::syncChannel(links ? source.get() : store.get(), options, &st, &err)) {
      std::fprintf(stderr, "sync: %s\n", err.c_str());
      return 1;
    }
    std::printf("sync %.3f s: %llu files, %llu reused, %llu downloaded, %lld bytes on the wire\n",
                seconds(start), (unsigned long long)st.files, (unsigned long long)st.reused,
                (unsigned long long)st.downloaded, (long long)st.bytesOnWire);
    return 0;
  }
  std::fprintf(stderr,
               "usage: varn-bench-publish gen <dir> <text MiB> <random MiB>\n"
               "       varn-bench-publish push <dir> <channel>\n"
               "       varn-bench-publish sync <channel> <dest> [--links]\n");
  return 2;
}
