// Installs synced again: every file rewritten from the copies already on
// disk, old files let go of by the time the sync returns, ".part" files of a
// failed sync no larger on disk than the bytes written into them, and the
// local index of many files of very different sizes.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json_doc.h"
#include "platform/in_use.h"
#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/chunker.h"
#include "varn/core.h"
#include "varn/hash.h"
#include "varn/manifest.h"
#include "varn/publish.h"
#include "varn/storage.h"
#include "varn/sync.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t MiB = 1024 * 1024;

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Bytes of disk the file takes.
std::uint64_t allocatedBytes(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

class Resync : public ::testing::Test {
 protected:
  void SetUp() override {
    varn::coreInit();
    bucket_ = synctest::freshBucket();
  }

  void publish(const fs::path& folder) {
    std::string err;
    ASSERT_TRUE(varn::publish(bucket_.store.get(), folder.string(), "ch", true, "", nullptr, &err))
        << err;
    manifest_ = testjson::parse(synctest::getObject(bucket_.name, "channels/ch/manifest.json"));
  }

  bool sync(const fs::path& dest, varn::SyncStats* st, std::string* err) {
    varn::SyncOptions options;
    options.channel = "ch";
    options.destination = dest.string();
    return varn::syncChannel(bucket_.store.get(), options, st, err);
  }

  synctest::TestBucket bucket_;
  Json::Value manifest_;
};

// Many files, some of several chunks, some sharing chunks with files far
// ahead of or behind them in the manifest, so that copies are read well
// ahead of the file being written.
TEST_F(Resync, EveryFileRewrittenFromLocalCopiesAndNothingHeldAfterwards) {
  qbtest::TempDir src("perf-src");
  std::map<std::string, std::string> files;
  const std::string shared = qbtest::randomBytes(3 * MiB + 17, 1);
  files["a/first.bin"] = shared;
  for (int i = 0; i < 24; ++i) {
    std::string name = "m/file" + std::to_string(100 + i);
    files[name] = i % 6 == 0 ? qbtest::randomBytes(2 * MiB + i, 10 + i)
                             : synctest::textBytes(40000 + 997 * i, 20 + i);
  }
  files["m/empty"] = "";
  files["z/last-copy.bin"] = shared;
  synctest::writeTree(src.path(), files);
  publish(src.path());
  std::uint64_t slots = 0;
  for (const auto& f : manifest_["files"]) slots += f["chunks"].size();

  qbtest::TempDir dest("perf-dest");
  varn::SyncStats st;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  std::map<std::string, ino_t> before;
  for (const auto& [rel, bytes] : files) before[rel] = inodeOf(dest / rel);

  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  EXPECT_EQ(st.files, files.size());
  EXPECT_EQ(st.chunks, slots);
  EXPECT_EQ(st.reused, slots);
  EXPECT_EQ(st.downloaded, 0u);
  EXPECT_EQ(st.bytesOnWire, 0);
  EXPECT_EQ(synctest::readTree(dest.path()), files);
  for (const auto& [rel, inode] : before) EXPECT_NE(inodeOf(dest / rel), inode) << rel;

  // The replaced files are let go of before the sync returns: the folder can
  // be moved at once (a removed file still open would block it).
  EXPECT_FALSE(platform::InUseSet::gather(false).folderInUse(dest.str()));
  qbtest::TempDir moved("perf-moved");
  std::string moveErr;
  EXPECT_TRUE(platform::moveFolder(dest.str(), (moved / "install").string(),
                                   platform::InUseSet::gather(false), &moveErr))
      << moveErr;
  EXPECT_EQ(synctest::readTree(moved / "install"), files);
}

// A sync that fails part-way through a file leaves its ".part" file with the
// bytes written so far, taking no more disk than those; a manifest that claims
// a far larger file than its chunks make is refused before anything is
// written.
TEST_F(Resync, PartFileOfAFailedSyncHoldsOnlyTheBytesWritten) {
  qbtest::TempDir src("perf-src");
  const std::string data = qbtest::randomBytes(6 * MiB + 3, 5);
  synctest::writeTree(src.path(), {{"big.bin", data}});
  publish(src.path());
  const Json::Value chunks = manifest_["files"][0]["chunks"];
  ASSERT_GE(chunks.size(), 2u);
  std::uint64_t allButLast = 0;
  for (Json::ArrayIndex i = 0; i + 1 < chunks.size(); ++i) allButLast += chunks[i]["n"].asUInt64();

  struct Case {
    const char* what;
    std::uint64_t claimedSize;  // 0: as published
    bool dropLastChunk;
    std::uint64_t partSize;
    std::string message;
  } cases[] = {
      {"a chunk missing from the store", 0, true, allButLast, ""},
      {"a size far beyond its chunks", std::uint64_t{1} << 30, false, 0,
       "size mismatch for big.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    publish(src.path());
    if (c.dropLastChunk) {
      synctest::removeObject(bucket_.name,
                             bucket_.store->chunkKey(chunks[chunks.size() - 1]["h"].asString()));
    }
    if (c.claimedSize) {
      Json::Value m = manifest_;
      m["files"][0]["size"] = Json::UInt64(c.claimedSize);
      std::string err;
      ASSERT_TRUE(bucket_.store->put("channels/ch/manifest.json", testjson::write(m), &err)) << err;
    }
    qbtest::TempDir dest("perf-dest");
    std::string err;
    EXPECT_FALSE(sync(dest.path(), nullptr, &err));
    if (c.message.empty()) {
      EXPECT_NE(err.find(" -> HTTP 404"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, c.message);
    }
    EXPECT_FALSE(fs::exists(dest / "big.bin"));
    const fs::path part = dest / "big.bin.part";
    if (c.partSize == 0) {
      EXPECT_FALSE(fs::exists(part));
      continue;
    }
    ASSERT_TRUE(fs::exists(part));
    EXPECT_EQ(fs::file_size(part), c.partSize);
    EXPECT_EQ(qbtest::readFile(part), data.substr(0, c.partSize));
    EXPECT_LE(allocatedBytes(part), c.partSize + MiB);
  }
}

// Files are chunked for the index largest first; the first place found for a
// hash must still be the first in the order of the folder walk, also when a
// larger file later in the walk holds the same chunk as a small one before it.
TEST(LocalIndexOrder, LargerFilesLaterInTheWalkDoNotWin) {
  varn::coreInit();
  qbtest::TempDir dir("perf-index");
  // The first chunk of a large file, alone in a file of its own, is the same
  // chunk: the cut search stops at the same place in both.
  const std::string large = qbtest::randomBytes(12 * MiB, 9);
  std::uint64_t firstCut = 0;
  {
    qbtest::TempDir tmp("perf-cut");
    qbtest::writeFile(tmp / "f", large);
    ASSERT_TRUE(varn::chunkFile((tmp / "f").string(), varn::defaultChunkerParams(),
                                [&](const varn::Chunk& c) {
                                  if (c.offset == 0) firstCut = c.size;
                                }));
  }
  ASSERT_GT(firstCut, 0u);
  // The walk order depends on the names alone: the file that the walk meets
  // first gets the small copy, every later one the large file or other bytes.
  for (int i = 0; i < 8; ++i)
    for (const char* name : {"a", "b", "c"})
      qbtest::writeFile(dir / ("d" + std::to_string(i)) / name, "");
  std::vector<fs::path> walk;
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    if (e.is_regular_file()) walk.push_back(e.path());
  ASSERT_EQ(walk.size(), 24u);
  qbtest::writeFile(walk[0], large.substr(0, firstCut));
  for (std::size_t i = 1; i < walk.size(); ++i)
    qbtest::writeFile(walk[i], i % 2 ? large : qbtest::randomBytes(100000 + i, 40 + i));

  varn::LocalIndex index;
  varn::buildLocalIndex(dir.str(), index);

  synctest::expectWalkOrderIndex(dir.path(), index);
  const std::string firstChunk = varn::blake3Hex(large.substr(0, firstCut));
  ASSERT_TRUE(index.count(firstChunk));
  EXPECT_EQ(index[firstChunk].file, walk[0].string());
}

}  // namespace
