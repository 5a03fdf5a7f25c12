// Manifests of folders with many files, which the builder chunks on several
// threads at once: the text must be exactly that of one pass over the files in
// manifest order, and a failing build must report the first failing file in
// that order, however the threads finish.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qbtest/qbtest.h"
#include "varn/chunker.h"
#include "varn/core.h"
#include "varn/hash.h"
#include "varn/manifest.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t MiB = 1024 * 1024;

// The manifest of the given files, made one file after the other with the
// chunker alone: the document as the format describes it, written with two
// blanks of indentation. relPaths must be in manifest order.
std::string sequentialManifest(const fs::path& root, const std::vector<std::string>& relPaths,
                               varn::ManifestStats* stats) {
  const varn::ChunkerParams p = varn::defaultChunkerParams();
  Json::Value doc(Json::objectValue);
  doc["schema"] = 1;
  doc["chunker"]["algo"] = "fastcdc-gear";
  doc["chunker"]["avg"] = Json::UInt64(p.avg);
  doc["chunker"]["max"] = Json::UInt64(p.max);
  doc["chunker"]["min"] = Json::UInt64(p.min);
  Json::Value files(Json::arrayValue);
  std::string buildText;
  std::set<std::string> seen;
  varn::ManifestStats counts;
  for (const std::string& rel : relPaths) {
    const std::uint64_t size = fs::file_size(root / rel);
    buildText += rel + '\0' + std::to_string(size) + '\n';
    Json::Value chunks(Json::arrayValue);
    std::string err;
    EXPECT_TRUE(varn::chunkFile((root / rel).string(), p,
                                [&](const varn::Chunk& c) {
                                  Json::Value entry;
                                  entry["h"] = c.hash;
                                  entry["n"] = Json::UInt64(c.size);
                                  chunks.append(entry);
                                  buildText += c.hash + ':' + std::to_string(c.size) + '\n';
                                  ++counts.chunks;
                                  counts.totalBytes += c.size;
                                  if (seen.insert(c.hash).second) {
                                    ++counts.uniqueChunks;
                                    counts.uniqueBytes += c.size;
                                  }
                                },
                                &err))
        << err;
    Json::Value f;
    f["chunks"] = chunks;
    f["path"] = rel;
    f["size"] = Json::UInt64(size);
    files.append(f);
    ++counts.files;
  }
  counts.build = varn::blake3Hex(buildText);
  doc["files"] = files;
  doc["build"] = counts.build;
  doc["stats"]["chunks"] = Json::UInt64(counts.chunks);
  doc["stats"]["files"] = Json::UInt64(counts.files);
  doc["stats"]["total_bytes"] = Json::UInt64(counts.totalBytes);
  doc["stats"]["unique_bytes"] = Json::UInt64(counts.uniqueBytes);
  doc["stats"]["unique_chunks"] = Json::UInt64(counts.uniqueChunks);
  if (stats) *stats = counts;
  Json::StreamWriterBuilder w;
  w["indentation"] = "  ";
  return Json::writeString(w, doc);
}

std::string name(const char* pattern, int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

class ManyFiles : public ::testing::Test {
 protected:
  void SetUp() override { varn::coreInit(); }
};

// A large file first, whose chunking outlasts that of hundreds of small files
// behind it; repeated contents across folders; empty files; more files than
// the builder keeps under way at once.
TEST_F(ManyFiles, TextIsThatOfOnePassInManifestOrder) {
  qbtest::TempDir dir("perf-mf");
  std::vector<std::string> order;
  auto add = [&](const std::string& rel, const std::string& bytes) {
    qbtest::writeFile(dir / rel, bytes);
    order.push_back(rel);
  };
  add("a-large/pack.bin", qbtest::randomBytes(40 * MiB, 1));
  // Far more small files than the builder hands out at once, in many runs.
  for (int d = 0; d < 40; ++d) {
    for (int f = 0; f < 250; ++f) {
      std::string bytes;
      if (f % 7 == 0) {
        bytes = "";  // empty
      } else if (f % 5 == 0) {
        bytes = "same bytes in many files\n";
      } else {
        bytes = qbtest::randomBytes(100 + 37 * f + d, 1000 * d + f + 1);
      }
      add(name("b-many/d%02d/", d) + name("f%03d", f), bytes);
    }
  }
  add("c-multi/one.bin", qbtest::randomBytes(9 * MiB + 5, 2));
  add("c-multi/two.bin", qbtest::randomBytes(9 * MiB + 5, 2));  // same chunks again
  add("d-last.txt", "last");

  varn::ManifestStats want;
  const std::string expected = sequentialManifest(dir.path(), order, &want);
  for (int round = 0; round < 3; ++round) {
    varn::ManifestStats got;
    std::string err;
    const std::string text = varn::buildManifest(dir.str(), &got, &err);
    ASSERT_EQ(text, expected) << "round " << round << ": " << err;
    EXPECT_EQ(got.files, order.size());
    EXPECT_EQ(got.files, want.files);
    EXPECT_EQ(got.chunks, want.chunks);
    EXPECT_EQ(got.uniqueChunks, want.uniqueChunks);
    EXPECT_EQ(got.totalBytes, want.totalBytes);
    EXPECT_EQ(got.uniqueBytes, want.uniqueBytes);
    EXPECT_EQ(got.build, want.build);
  }
  // The chunks of the two equal files are counted once.
  EXPECT_LT(want.uniqueChunks, want.chunks);
}

// A build with only a few large files has each of them cut on one thread and
// hashed on another; the chunks must be those of the plain chunker, also
// where cuts fall exactly on the ends of read blocks (zero bytes are cut at
// the 16 MiB maximum) and where the file ends inside a block.
TEST_F(ManyFiles, FewLargeFilesGiveTheChunksOfOnePass) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    bool singleFileRoot;
  } cases[] = {
      {"a single large file as the root",
       {{"big.bin", qbtest::randomBytes(40 * MiB + 5, 11)}},
       true},
      {"zero bytes, cut at the maximum on block boundaries",
       {{"zeros.bin", std::string(40 * MiB, '\0')}},
       true},
      {"two large files among small ones",
       {{"a/small.txt", "small"},
        {"b/zeros.bin", std::string(33 * MiB + 1, '\0')},
        {"c/random.bin", qbtest::randomBytes(27 * MiB + 999, 12)},
        {"d/tail.txt", qbtest::randomBytes(5000, 13)}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbtest::TempDir dir("perf-mf");
    std::vector<std::string> order;
    for (const auto& [rel, bytes] : c.files) {
      qbtest::writeFile(dir / rel, bytes);
      order.push_back(rel);
    }
    const std::string root = c.singleFileRoot ? (dir / order[0]).string() : dir.str();
    varn::ManifestStats want;
    const std::string expected = sequentialManifest(dir.path(), order, &want);
    varn::ManifestStats got;
    std::string err;
    EXPECT_EQ(varn::buildManifest(root, &got, &err), expected) << err;
    EXPECT_EQ(got.build, want.build);
  }
}

// Files of the kernel stand in for files that fail: one that cannot be opened
// (write-only even for root), one that fails while being read (offset 0 is
// never mapped) and one whose bytes do not add up to its size (it reports 0).
TEST_F(ManyFiles, FirstFailingFileInManifestOrderDecidesTheMessage) {
  const std::string kOpen = "/proc/sys/vm/drop_caches";
  const std::string kRead = "/proc/self/mem";
  const std::string kCoverage = "/proc/self/status";
  struct Failing {
    const char* rel;
    std::string target;
  };
  struct Case {
    const char* what;
    std::vector<Failing> failing;
    const char* firstRel;
    const char* message;
  } cases[] = {
      {"one failing file after a slow one and among many",
       {{"m/f150.link", kCoverage}},
       "m/f150.link",
       "chunk coverage mismatch in "},
      {"the earliest of three kinds, the later ones done first",
       {{"m/f100.link", kOpen}, {"m/f101.link", kRead}, {"z/last.link", kCoverage}},
       "m/f100.link",
       "cannot open "},
      {"a read error before an open failure",
       {{"m/f020.link", kRead}, {"m/f021.link", kOpen}},
       "m/f020.link",
       "read error on "},
      {"a failing file behind everything else",
       {{"z/last.link", kOpen}},
       "z/last.link",
       "cannot open "},
      {"a failing file first, large files still being read behind it",
       {{"0-first.link", kCoverage}},
       "0-first.link",
       "chunk coverage mismatch in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbtest::TempDir dir("perf-mf");
    // Slow to chunk, and first in order: every later file is done long before.
    qbtest::writeFile(dir / "a/slow.bin", qbtest::randomBytes(48 * MiB, 3));
    for (int f = 0; f < 300; ++f)
      qbtest::writeFile(dir / name("m/f%03d.txt", f), qbtest::randomBytes(64 + f, 50 + f));
    qbtest::writeFile(dir / "z/tail.bin", qbtest::randomBytes(24 * MiB, 4));
    for (const Failing& f : c.failing) {
      fs::create_directories((dir / f.rel).parent_path());
      fs::create_symlink(f.target, dir / f.rel);
    }
    varn::ManifestStats stats;
    stats.files = 4242;
    std::string err;
    EXPECT_EQ(varn::buildManifest(dir.str(), &stats, &err), "");
    // The open failures give the system's reason after the path.
    const std::string reason =
        c.message == std::string("cannot open ") ? ": Permission denied" : "";
    EXPECT_EQ(err, c.message + dir.str() + "/" + c.firstRel + reason);
    EXPECT_EQ(stats.files, 4242u);  // left alone on failure
  }
}

// Several builds at once from different threads (as the server and the
// clients may run them) each give the text of a build on its own.
TEST_F(ManyFiles, ConcurrentBuildsAgree) {
  qbtest::TempDir dir("perf-mf");
  std::vector<std::string> order;
  for (int f = 0; f < 60; ++f) {
    const std::string rel = name("f%02d.bin", f);
    qbtest::writeFile(dir / rel, qbtest::randomBytes(f % 10 == 0 ? 3 * MiB : 2000 + f, 70 + f));
    order.push_back(rel);
  }
  const std::string expected = sequentialManifest(dir.path(), order, nullptr);
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (auto& t : texts) threads.emplace_back([&t, &dir] { t = varn::buildManifest(dir.str()); });
  for (auto& t : threads) t.join();
  for (const auto& t : texts) EXPECT_EQ(t, expected);
}

}  // namespace
