// Publishing with several chunks under way at once, and with the store's
// chunk listing in place of the per-chunk probes, against the moto server.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "json_doc.h"
#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/manifest.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/storage.h"
#include "varn/sync.h"

namespace {
namespace fs = std::filesystem;
using synctest::freshBucket;
using synctest::getObject;
using synctest::listObjects;

// A recording store whose listing, or the PUT of one key, can be made to fail.
class DisturbedStore : public synctest::RecordingStore {
 public:
  using RecordingStore::RecordingStore;
  bool failList = false;
  std::string failPutKey;

  bool list(const std::string& prefix, std::vector<varn::ObjectInfo>& out,
            std::string* err) override {
    if (failList) {
      if (err) *err = "LIST -> HTTP 403 AccessDenied";
      return false;
    }
    return RecordingStore::list(prefix, out, err);
  }
  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    if (key == failPutKey) {
      if (err) *err = "PUT " + key + " -> HTTP 500 InternalError";
      return false;
    }
    return RecordingStore::put(key, bytes, err);
  }
};

// Chunk requests wait at the door until `wanted` of them are inside at once,
// or until the time is up: a publish that sends one chunk at a time never
// gets past one.
class Door {
 public:
  explicit Door(int wanted) : wanted_(wanted) {}
  void enter() {
    std::unique_lock<std::mutex> hold(mutex_);
    ++inside_;
    opened_.notify_all();
    opened_.wait_for(hold, std::chrono::seconds(10), [&] { return inside_ >= wanted_; });
  }

 private:
  const int wanted_;
  int inside_ = 0;
  std::mutex mutex_;
  std::condition_variable opened_;
};

class PublishSideBySide : public ::testing::Test {
 protected:
  void SetUp() override { varn::coreInit(); }

  // Twelve files of distinct random bytes (one chunk each) and a text file.
  static void makeBuild(const fs::path& root, std::uint64_t seed = 1) {
    std::map<std::string, std::string> files;
    for (int i = 0; i < 12; ++i)
      files["part-" + std::to_string(i) + ".bin"] = qbtest::randomBytes(300 * 1024, seed * 100 + i);
    files["notes.txt"] = synctest::textBytes(200 * 1024, seed);
    synctest::writeTree(root, files);
  }

  static varn::PublishOptions options(const fs::path& folder, const std::string& channel,
                                      std::size_t parallel, bool list) {
    varn::PublishOptions o;
    o.folder = folder.string();
    o.channel = channel;
    o.parallelChunks = parallel;
    o.listChunks = list;
    // The push's record is rewritten on a thread of its own; these tests
    // count the requests of the chunks alone.
    o.claimRefresh = std::chrono::hours(1);
    return o;
  }

  using Calls = std::vector<synctest::RecordingStore::Call>;

  static std::size_t countCalls(const Calls& calls, const std::string& method,
                                const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& c : calls)
      if (c.method == method && c.key.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  static std::size_t countCalls(const synctest::RecordingStore& store, const std::string& method,
                                const std::string& prefix) {
    return countCalls(store.calls(), method, prefix);
  }

  // The requests before the PUT of the channel's manifest, and those after it
  // (the push looking again at the chunks it found present); nothing when no
  // such PUT was made.
  static std::optional<std::pair<Calls, Calls>> aroundManifest(
      const synctest::RecordingStore& store, const std::string& channel) {
    const Calls calls = store.calls();
    const std::string manifest = "channels/" + channel + "/manifest.json";
    auto at = std::find_if(calls.begin(), calls.end(),
                           [&](const auto& c) { return c.method == "PUT" && c.key == manifest; });
    if (at == calls.end()) return std::nullopt;
    return std::make_pair(Calls(calls.begin(), at), Calls(std::next(at), calls.end()));
  }

  // The chunk keys a run of requests sent `method` for, each as often as sent.
  static std::multiset<std::string> chunkKeys(const Calls& calls, const std::string& method) {
    std::multiset<std::string> keys;
    for (const auto& c : calls)
      if (c.method == method && c.key.rfind("chunks/", 0) == 0) keys.insert(c.key);
    return keys;
  }
};

TEST_F(PublishSideBySide, ChunksGoUpTogetherWithinTheBoundAndTheManifestLast) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  DisturbedStore store(bucket.store.get());
  Door door(3);
  store.before = [&](const std::string&, const std::string& key) {
    if (key.rfind("chunks/", 0) == 0) door.enter();
  };

  varn::PublishStats st;
  std::string err;
  ASSERT_TRUE(varn::publish(&store, options(dir.path(), "wide", 3, false), &st, &err)) << err;
  EXPECT_EQ(store.maxConcurrent(), 3);
  EXPECT_EQ(st.uniqueChunks, 13u);
  EXPECT_EQ(st.uploaded, 13u);
  EXPECT_EQ(st.alreadyPresent, 0u);
  EXPECT_LT(st.bytesStored, st.bytesRaw);  // the text compressed

  // Every chunk was probed and put once; the manifest went up after them
  // all, and the push's record went last.
  EXPECT_EQ(countCalls(store, "HEAD", "chunks/"), 13u);
  EXPECT_EQ(countCalls(store, "PUT", "chunks/"), 13u);
  const auto around = aroundManifest(store, "wide");
  ASSERT_TRUE(around);
  EXPECT_EQ(countCalls(around->second, "PUT", "chunks/"), 0u);
  const auto calls = store.calls();
  EXPECT_EQ(calls.back().method, "DELETE");
  EXPECT_EQ(calls.back().key.rfind("pushes/", 0), 0u) << calls.back().key;

  // What the bucket holds is what a one-at-a-time publish writes.
  const Json::Value manifest =
      testjson::parse(getObject(bucket.name, "channels/wide/manifest.json"));
  std::set<std::string> expected = {"channels/wide/manifest.json"};
  for (const auto& f : manifest["files"])
    for (const auto& c : f["chunks"]) {
      const std::string h = c["h"].asString();
      expected.insert("chunks/" + h.substr(0, 2) + "/" + h);
    }
  std::set<std::string> keys;
  for (const auto& [key, size] : listObjects(bucket.name)) keys.insert(key);
  EXPECT_EQ(keys, expected);
}

TEST_F(PublishSideBySide, ListingReplacesTheProbesAndOnlyNewChunksGoUp) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  std::string key(32, 'k');
  auto sealed = varn::makeEncryptedProvider(varn::makeS3Provider(bucket.config), key);
  std::string err;
  varn::PublishStats first;
  {
    DisturbedStore store(sealed.get());
    ASSERT_TRUE(varn::publish(&store, options(dir.path(), "snap-1", 4, true), &first, &err)) << err;
    EXPECT_EQ(first.uploaded, first.uniqueChunks);
    EXPECT_EQ(countCalls(store, "LIST", "chunks/"), 1u);
    EXPECT_EQ(countCalls(store, "HEAD", "chunks/"), 0u);
  }

  // One file changed, one added: the next snapshot lists once and puts two.
  qbtest::writeFile(dir / "part-3.bin", qbtest::randomBytes(300 * 1024, 999));
  qbtest::writeFile(dir / "added.bin", qbtest::randomBytes(100 * 1024, 998));
  DisturbedStore store(sealed.get());
  varn::PublishStats second;
  ASSERT_TRUE(varn::publish(&store, options(dir.path(), "snap-2", 4, true), &second, &err)) << err;
  EXPECT_EQ(second.uniqueChunks, first.uniqueChunks + 1);
  EXPECT_EQ(second.uploaded, 2u);
  EXPECT_EQ(second.alreadyPresent, first.uniqueChunks - 1);
  EXPECT_EQ(countCalls(store, "PUT", "chunks/"), 2u);
  // No chunk is probed in place of the listing; before the manifest is
  // written, the push looks once more at each chunk the listing showed, and
  // only at those, and at none after it.
  const auto split = aroundManifest(store, "snap-2");
  ASSERT_TRUE(split) << "no manifest PUT was recorded";
  const auto& [before, after] = *split;
  EXPECT_EQ(countCalls(before, "LIST", "chunks/"), 1u);
  EXPECT_EQ(countCalls(before, "HEAD", "chunks/"), second.alreadyPresent);
  const auto sent = chunkKeys(before, "PUT");
  std::multiset<std::string> kept;
  const Json::Value manifest = testjson::parse(varn::buildManifest(dir.str()));
  std::set<std::string> hashes;
  for (const auto& f : manifest["files"])
    for (const auto& c : f["chunks"]) hashes.insert(c["h"].asString());
  for (const auto& h : hashes)
    if (!sent.count(store.chunkKey(h))) kept.insert(store.chunkKey(h));
  ASSERT_EQ(kept.size(), second.alreadyPresent);
  EXPECT_EQ(chunkKeys(before, "HEAD"), kept);
  EXPECT_EQ(countCalls(after, "HEAD", "chunks/"), 0u);
  EXPECT_EQ(countCalls(after, "PUT", "chunks/"), 0u);

  // The new snapshot reads back whole through the sealed store.
  qbtest::TempDir out;
  varn::SyncOptions sync;
  sync.channel = "snap-2";
  sync.destination = out.str();
  ASSERT_TRUE(varn::syncChannel(sealed.get(), sync, nullptr, &err)) << err;
  EXPECT_EQ(synctest::readTree(out.path()), synctest::readTree(dir.path()));
}

TEST_F(PublishSideBySide, RefusedListingFallsBackToProbingEveryChunk) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  std::string err;
  ASSERT_TRUE(varn::publish(bucket.store.get(), dir.str(), "a", false, "", nullptr, &err)) << err;
  qbtest::writeFile(dir / "added.bin", qbtest::randomBytes(100 * 1024, 77));

  DisturbedStore store(bucket.store.get());
  store.failList = true;
  varn::PublishStats st;
  ASSERT_TRUE(varn::publish(&store, options(dir.path(), "b", 4, true), &st, &err)) << err;
  EXPECT_EQ(st.uploaded, 1u);
  EXPECT_EQ(st.alreadyPresent, st.uniqueChunks - 1);
  // Every chunk is probed, and the ones found present are looked at once
  // more, all before the manifest; none after it.
  const auto split = aroundManifest(store, "b");
  ASSERT_TRUE(split) << "no manifest PUT was recorded";
  const auto& [before, after] = *split;
  EXPECT_EQ(countCalls(before, "HEAD", "chunks/"), st.uniqueChunks + st.alreadyPresent);
  const auto probed = chunkKeys(before, "HEAD");
  EXPECT_EQ(std::set<std::string>(probed.begin(), probed.end()).size(), st.uniqueChunks);
  EXPECT_EQ(countCalls(after, "HEAD", "chunks/"), 0u);
  const auto put = chunkKeys(before, "PUT");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(probed.count(*put.begin()), 1u);
}

TEST_F(PublishSideBySide, AFailedChunkStopsThePublishAndARerunCompletesIt) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  const Json::Value manifest = testjson::parse(varn::buildManifest(dir.str()));
  std::set<std::string> hashes;
  for (const auto& f : manifest["files"])
    for (const auto& c : f["chunks"]) hashes.insert(c["h"].asString());
  const std::string middle = *std::next(hashes.begin(), hashes.size() / 2);

  DisturbedStore store(bucket.store.get());
  store.failPutKey = store.chunkKey(middle);
  std::string err;
  EXPECT_FALSE(varn::publish(&store, options(dir.path(), "c", 4, true), nullptr, &err));
  EXPECT_EQ(err, "PUT " + store.failPutKey + " -> HTTP 500 InternalError");
  // no manifest names chunks that are not there
  EXPECT_TRUE(listObjects(bucket.name, "channels/").empty());
  EXPECT_EQ(listObjects(bucket.name, "chunks/").count(store.failPutKey), 0u);

  // The interrupted run's chunks stay and are not sent again.
  const std::size_t left = listObjects(bucket.name, "chunks/").size();
  DisturbedStore again(bucket.store.get());
  varn::PublishStats st;
  ASSERT_TRUE(varn::publish(&again, options(dir.path(), "c", 4, true), &st, &err)) << err;
  EXPECT_EQ(st.alreadyPresent, left);
  EXPECT_EQ(st.uploaded, hashes.size() - left);
  EXPECT_EQ(countCalls(again, "PUT", "chunks/"), hashes.size() - left);
  EXPECT_EQ(listObjects(bucket.name, "chunks/").size(), hashes.size());
  EXPECT_EQ(listObjects(bucket.name, "channels/").size(), 1u);
}

}  // namespace
