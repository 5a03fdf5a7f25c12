// Channel deletion and garbage collection over a real S3 server, on a plain
// and on an encrypted store; the bucket is checked with boto3.
#include "varn/gc.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <tuple>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/hash.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace {

const bool kInit = (varn::coreInit(), true);

using Listing = std::map<std::string, std::int64_t>;

struct Seen {
  std::string key;
  std::int64_t size;
  bool deleted;
  bool operator==(const Seen&) const = default;
};

class Gc : public ::testing::TestWithParam<bool> {  // parameter: encrypted store
 protected:
  void SetUp() override {
    auto moto = qbtest::motoServer();
    config_.endpoint = moto.endpoint;
    config_.region = moto.region;
    config_.bucket = qbtest::makeBucket("gc");
    config_.accessKey = "test";
    config_.secretKey = "test";
    store_ = varn::makeS3Provider(config_);
    if (GetParam()) store_ = varn::makeEncryptedProvider(std::move(store_), std::string(32, 'k'));
    ASSERT_TRUE(store_);
  }

  Listing bucket() {
    std::string out;
    EXPECT_EQ(qbtest::s3util(config_.bucket, {"ls"}, &out), 0);
    Listing objects;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      if (tab != std::string::npos) objects[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
    }
    return objects;
  }

  // Stores a chunk under the store's key for its hash; returns that key.
  std::string putChunk(const std::string& bytes, std::string* hash = nullptr) {
    std::string h = varn::blake3Hex(bytes), err;
    std::string key = store_->chunkKey(h);
    EXPECT_TRUE(store_->put(key, bytes, &err)) << err;
    if (hash) *hash = h;
    return key;
  }

  // A hand-made manifest whose one file uses the given chunks in order.
  void putManifest(const std::string& channel, const std::vector<std::string>& hashes) {
    std::string chunks;
    for (const auto& h : hashes) {
      if (!chunks.empty()) chunks += ", ";
      chunks += R"({"h": ")" + h + R"(", "n": 1})";
    }
    putObject("channels/" + channel + "/manifest.json",
              R"({"schema": 1, "channel": ")" + channel +
                  R"(", "files": [{"path": "f", "size": 1, "chunks": [)" + chunks + "]}]}");
  }

  void putObject(const std::string& key, const std::string& bytes) {
    std::string err;
    ASSERT_TRUE(store_->put(key, bytes, &err)) << err;
  }

  bool collect(bool del, varn::GcStats& stats, std::vector<Seen>& seen, std::string* err) {
    seen.clear();
    return varn::collectGarbage(
        store_.get(), del,
        [&](const std::string& key, std::int64_t size, bool deleted) {
          seen.push_back({key, size, deleted});
        },
        &stats, err);
  }

  varn::S3Config config_;
  std::unique_ptr<varn::StorageProvider> store_;
};

TEST_P(Gc, AnEmptyStoreHasNothingToCollect) {
  varn::GcStats stats;
  stats.manifests = stats.garbage = 99;
  std::vector<Seen> seen;
  std::string err;
  ASSERT_TRUE(collect(true, stats, seen, &err)) << err;
  EXPECT_EQ(stats.manifests, 0u);
  EXPECT_EQ(stats.referenced, 0u);
  EXPECT_EQ(stats.chunkObjects, 0u);
  EXPECT_EQ(stats.garbage, 0u);
  EXPECT_EQ(stats.deleted, 0u);
  EXPECT_EQ(stats.garbageBytes, 0);
  EXPECT_TRUE(seen.empty());
}

TEST_P(Gc, SharedChunksOutliveTheChannelThatIsDeleted) {
  std::string h1, h2, h3, h4;
  const std::string k1 = putChunk("one", &h1), k2 = putChunk("two", &h2),
                    k3 = putChunk("three", &h3), k4 = putChunk("orphan", &h4);
  putManifest("alpha", {h1, h2, h1});
  putManifest("beta", {h2, h3});
  putObject("channels/alpha/manifest.json.sig", std::string(128, 'a'));
  const Listing before = bucket();
  ASSERT_EQ(before.size(), 7u);

  // a dry run reports the orphan and changes nothing
  varn::GcStats stats;
  std::vector<Seen> dry, deleting;
  std::string err;
  ASSERT_TRUE(collect(false, stats, dry, &err)) << err;
  EXPECT_EQ(stats.manifests, 2u);
  EXPECT_EQ(stats.referenced, 3u);
  EXPECT_EQ(stats.chunkObjects, 4u);
  EXPECT_EQ(stats.garbage, 1u);
  EXPECT_EQ(stats.deleted, 0u);
  EXPECT_EQ(stats.garbageBytes, before.at(k4));
  EXPECT_EQ(dry, (std::vector<Seen>{{k4, before.at(k4), false}}));
  EXPECT_EQ(bucket(), before);

  // the deleting run removes exactly that object
  ASSERT_TRUE(collect(true, stats, deleting, &err)) << err;
  EXPECT_EQ(stats.garbage, 1u);
  EXPECT_EQ(stats.deleted, 1u);
  EXPECT_EQ(deleting, (std::vector<Seen>{{k4, before.at(k4), true}}));
  Listing after = before;
  after.erase(k4);
  EXPECT_EQ(bucket(), after);

  // deleting alpha removes its manifest and signature, and no chunk
  ASSERT_TRUE(varn::deleteChannel(store_.get(), "alpha", &err)) << err;
  after.erase("channels/alpha/manifest.json");
  after.erase("channels/alpha/manifest.json.sig");
  EXPECT_EQ(bucket(), after);

  // now only the chunk that alpha alone used is garbage; the shared one stays
  ASSERT_TRUE(collect(true, stats, deleting, &err)) << err;
  EXPECT_EQ(stats.manifests, 1u);
  EXPECT_EQ(stats.referenced, 2u);
  EXPECT_EQ(stats.chunkObjects, 3u);
  EXPECT_EQ(deleting, (std::vector<Seen>{{k1, before.at(k1), true}}));
  after.erase(k1);
  EXPECT_EQ(bucket(), after);
  EXPECT_EQ(after.count(k2), 1u);
  EXPECT_EQ(after.count(k3), 1u);

  // beta has no signature object; deleting it still succeeds, and then
  // every remaining chunk is garbage
  ASSERT_TRUE(varn::deleteChannel(store_.get(), "beta", &err)) << err;
  ASSERT_TRUE(collect(true, stats, deleting, &err)) << err;
  EXPECT_EQ(stats.manifests, 0u);
  EXPECT_EQ(stats.garbage, 2u);
  EXPECT_EQ(stats.deleted, 2u);
  EXPECT_EQ(stats.garbageBytes, before.at(k2) + before.at(k3));
  EXPECT_TRUE(bucket().empty());
}

TEST_P(Gc, DryAndDeletingRunsReportTheSameGarbageInTheSameOrder) {
  std::string used;
  putChunk("kept", &used);
  putManifest("main", {used});
  for (int i = 0; i < 6; ++i) putChunk("garbage " + std::to_string(i));
  varn::GcStats dryStats, delStats;
  std::vector<Seen> dry, deleting;
  std::string err;
  ASSERT_TRUE(collect(false, dryStats, dry, &err)) << err;
  ASSERT_TRUE(collect(true, delStats, deleting, &err)) << err;
  ASSERT_EQ(dry.size(), 6u);
  ASSERT_EQ(deleting.size(), dry.size());
  for (std::size_t i = 0; i < dry.size(); ++i) {
    EXPECT_EQ(deleting[i].key, dry[i].key);
    EXPECT_EQ(deleting[i].size, dry[i].size);
    EXPECT_FALSE(dry[i].deleted);
    EXPECT_TRUE(deleting[i].deleted);
  }
  EXPECT_EQ(dryStats.garbage, delStats.garbage);
  EXPECT_EQ(dryStats.garbageBytes, delStats.garbageBytes);
  EXPECT_EQ(dryStats.deleted, 0u);
  EXPECT_EQ(delStats.deleted, 6u);
  // sizes are what the bucket stores (sealed sizes in an encrypted store)
  EXPECT_EQ(dry[0].size, static_cast<std::int64_t>(9 + (GetParam() ? 48 : 0)));
  EXPECT_EQ(bucket().size(), 2u);
}

TEST_P(Gc, AManifestThatCannotBeUnderstoodStopsGcBeforeAnythingIsRemoved) {
  struct Case {
    std::string manifest;
    std::string message;  // how the message begins
  } cases[] = {
      {"{\"files\": [", "channels/zz-bad/manifest.json: manifest parse error: "},
      {"", "channels/zz-bad/manifest.json: manifest parse error: "},
      {"[]", "channels/zz-bad/manifest.json: malformed manifest: not a JSON object"},
      {R"({"files": 3})",
       "channels/zz-bad/manifest.json: malformed manifest: \"files\" is not an array"},
      {R"({"files": [{"path": "f", "size": 1, "chunks": [{"h": 1}]}]})",
       "channels/zz-bad/manifest.json: malformed manifest: bad chunk entry in f"},
  };
  std::string used;
  putChunk("used", &used);
  putManifest("good", {used});
  putChunk("unused");
  for (const auto& c : cases) {
    putObject("channels/zz-bad/manifest.json", c.manifest);
    const Listing before = bucket();
    varn::GcStats stats;
    stats.garbage = 42;
    std::vector<Seen> seen;
    std::string err;
    EXPECT_FALSE(collect(true, stats, seen, &err)) << c.manifest;
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.manifest << " -> " << err;
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(stats.garbage, 42u) << "statistics are written only on success";
    EXPECT_EQ(bucket(), before) << c.manifest;
  }
}

TEST_P(Gc, OnlyManifestKeysUnderChannelsAreRead) {
  std::string used;
  putChunk("used", &used);
  putManifest("live", {used});
  // a signature left by an interrupted deletion, and other objects under channels/
  putObject("channels/gone/manifest.json.sig", std::string(128, 'f'));
  putObject("channels/live/notes.txt", "not a manifest");
  putObject("channels/live/manifest.json.bak", "{");
  varn::GcStats stats;
  std::vector<Seen> seen;
  std::string err;
  ASSERT_TRUE(collect(true, stats, seen, &err)) << err;
  EXPECT_EQ(stats.manifests, 1u);
  EXPECT_EQ(stats.referenced, 1u);
  EXPECT_EQ(stats.chunkObjects, 1u);
  EXPECT_EQ(stats.garbage, 0u);
  EXPECT_EQ(bucket().size(), 5u);
}

TEST_P(Gc, StoreFailuresAreReportedWithTheStoresMessage) {
  varn::S3Config gone = config_;
  gone.bucket = "missing-" + config_.bucket;
  std::unique_ptr<varn::StorageProvider> store = varn::makeS3Provider(gone);
  if (GetParam()) store = varn::makeEncryptedProvider(std::move(store), std::string(32, 'k'));
  std::string err;
  EXPECT_FALSE(varn::collectGarbage(store.get(), true, {}, nullptr, &err));
  EXPECT_EQ(err.rfind("LIST -> HTTP 404", 0), 0u) << err;
  EXPECT_FALSE(varn::deleteChannel(store.get(), "x", &err));
  EXPECT_EQ(err.rfind("DELETE channels/x/manifest.json -> HTTP 404", 0), 0u) << err;
}

INSTANTIATE_TEST_SUITE_P(Stores, Gc, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
