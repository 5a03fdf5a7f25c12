// Channel deletion and garbage collection over a real S3 server, on a plain
// and on an encrypted store; the bucket is checked with boto3.
#include "varn/gc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/hash.h"
#include "varn/publish.h"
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

// A push's record that cannot be understood may be all that keeps a push's
// chunks: gc stops before anything is removed and names the record.
TEST_P(Gc, APushRecordThatCannotBeUnderstoodStopsGcBeforeAnythingIsRemoved) {
  struct Case {
    std::string record;
    std::string message;  // how the message begins
  } cases[] = {
      {"{\"chunks\": [", "pushes/zz-bad.json: push record parse error: * Line 1"},
      {"", "pushes/zz-bad.json: push record parse error: "},
      {"[]", "pushes/zz-bad.json: malformed push record"},
      {R"({"chunks": ["chunks/ab/x", 3]})", "pushes/zz-bad.json: malformed push record"},
      {R"({"version": "1", "chunks": []})", "pushes/zz-bad.json: malformed push record"},
      {R"({"version": -1, "chunks": []})", "pushes/zz-bad.json: malformed push record"},
      // a record of another version of the tools: what keeps its chunks is unknown
      {R"({"version": 2, "chunks": []})",
       "pushes/zz-bad.json: a push record of version 2, which this tool does not know (it knows "
       "version 1) - a push by another version of the tools is under way; run gc with that "
       "version"},
      {R"({"version": 0, "chunks": ["chunks/ab/x"]})",
       "pushes/zz-bad.json: a push record of version 0, which this tool does not know"},
  };
  putChunk("unused");
  for (const auto& c : cases) {
    putObject("pushes/zz-bad.json", c.record);
    const Listing before = bucket();
    varn::GcStats stats;
    std::vector<Seen> seen;
    std::string err;
    EXPECT_FALSE(collect(true, stats, seen, &err)) << c.record;
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.record << " -> " << err;
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(bucket(), before) << c.record;
  }
}

// A record without a version was written before versions were, under the
// rule of version 1: it keeps its chunks as one that names version 1 does.
TEST_P(Gc, ARecordWithoutAVersionIsReadAsVersionOne) {
  for (const std::string named : {"", R"("version": 1, )"}) {
    SCOPED_TRACE(named);
    const std::string key = putChunk("kept for a push " + named);
    putObject("pushes/0123456789abcdef0123456789abcdef.json",
              "{" + named + R"("channel": "main", "build": "b", "chunks": [")" + key + "\"]}");
    varn::GcOptions options;
    options.deleteGarbage = true;
    options.graceSeconds = 0;
    varn::GcStats stats;
    std::string err;
    ASSERT_TRUE(varn::collectGarbage(store_.get(), options, &stats, &err)) << err;
    EXPECT_EQ(stats.claimed, 1u);
    EXPECT_EQ(stats.deleted, 0u);
    EXPECT_TRUE(bucket().count(key));
    std::string gone;
    ASSERT_TRUE(store_->remove("pushes/0123456789abcdef0123456789abcdef.json", &gone)) << gone;
    ASSERT_TRUE(varn::collectGarbage(store_.get(), options, &stats, &err)) << err;
    EXPECT_EQ(stats.deleted, 1u);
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

// A build of a few one-chunk files; returns its chunk keys in this store.
std::set<std::string> makeBuild(const std::filesystem::path& root, std::uint64_t seed,
                                varn::StorageProvider& store) {
  synctest::writeTree(root, {{"a.bin", qbtest::randomBytes(30000, seed)},
                             {"b.bin", qbtest::randomBytes(40000, seed + 1)},
                             {"c.txt", synctest::textBytes(9000, seed)}});
  std::set<std::string> keys;
  varn::Manifest manifest;
  EXPECT_TRUE(varn::buildManifest(root.string(), manifest));
  for (const auto& f : manifest.files)
    for (const auto& c : f.chunks) keys.insert(store.chunkKey(c.hash));
  return keys;
}

bool syncsWhole(varn::StorageProvider* store, const std::string& channel,
                const std::filesystem::path& build, const std::filesystem::path& dest) {
  varn::SyncOptions options;
  options.channel = channel;
  options.destination = dest.string();
  std::string err;
  EXPECT_TRUE(varn::syncChannel(store, options, nullptr, &err)) << err;
  return synctest::readTree(build) == synctest::readTree(dest);
}

// A push held just before its manifest, longer than any grace: a deleting
// gc (grace 0) keeps every chunk the push's record names, and says so; the
// channel syncs once the push has ended.
TEST_P(Gc, APushUnderWayKeepsItsChunksWhateverTheirAge) {
  qbtest::TempDir dir;
  const std::set<std::string> keys = makeBuild(dir / "build", 1, *store_);
  synctest::RecordingStore held(store_.get());
  std::atomic<bool> collected{false};
  held.before = [&](const std::string& method, const std::string& key) {
    if (collected || method != "PUT" || key != "channels/main/manifest.json") return;
    collected = true;
    varn::GcOptions options;
    options.deleteGarbage = true;
    options.graceSeconds = 0;
    varn::GcStats stats;
    std::string err;
    ASSERT_TRUE(varn::collectGarbage(store_.get(), options, &stats, &err)) << err;
    EXPECT_EQ(stats.claimed, keys.size());
    EXPECT_EQ(stats.deleted, 0u);
    for (const auto& k : keys) EXPECT_TRUE(bucket().count(k)) << k;
  };
  std::string err;
  ASSERT_TRUE(varn::publish(&held, (dir / "build").string(), "main", false, "", nullptr, &err))
      << err;
  ASSERT_TRUE(collected);
  EXPECT_TRUE(syncsWhole(store_.get(), "main", dir / "build", dir / "out"));
}

// Fails the manifest write and the removal of push records: a push that
// dies between its chunks and its manifest.
class DyingPush : public synctest::RecordingStore {
 public:
  using RecordingStore::RecordingStore;
  bool putIf(const std::string& key, const std::string& bytes, const varn::PutCondition& condition,
             varn::PutReceipt& receipt, std::string* err) override {
    if (key.rfind("channels/", 0) == 0) {
      receipt = varn::PutReceipt{};
      if (err) *err = "PUT " + key + " -> HTTP 500 gone";
      return false;
    }
    return RecordingStore::putIf(key, bytes, condition, receipt, err);
  }
  bool remove(const std::string& key, std::string* err) override {
    if (key.rfind("pushes/", 0) == 0) return false;
    return RecordingStore::remove(key, err);
  }
};

// The record of a push that died keeps its chunks until it has not been
// renewed for the expiry; then gc takes the chunks for garbage, and a
// deleting run removes them and the record.
TEST_P(Gc, TheRecordOfAPushThatDiedKeepsItsChunksOnlyUntilItExpires) {
  qbtest::TempDir dir;
  const std::set<std::string> keys = makeBuild(dir / "build", 2, *store_);
  DyingPush dying(store_.get());
  std::string err;
  ASSERT_FALSE(varn::publish(&dying, (dir / "build").string(), "main", false, "", nullptr, &err));
  ASSERT_EQ(synctest::listObjects(config_.bucket, "pushes/").size(), 1u);

  varn::GcOptions options;
  options.graceSeconds = 0;
  varn::GcStats stats;
  ASSERT_TRUE(varn::collectGarbage(store_.get(), options, &stats, &err)) << err;
  EXPECT_EQ(stats.claimed, keys.size());
  EXPECT_EQ(stats.garbage, 0u);
  EXPECT_EQ(stats.expiredClaims, 0u);

  // With an expiry of a second, the record expires once the store's clock
  // has moved on from its write.
  options.claimExpirySeconds = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  do {
    ASSERT_TRUE(varn::collectGarbage(store_.get(), options, &stats, &err)) << err;
    if (stats.expiredClaims == 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (stats.expiredClaims == 0 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(stats.expiredClaims, 1u);
  EXPECT_EQ(stats.claimed, 0u);
  EXPECT_EQ(stats.garbage, keys.size());
  EXPECT_EQ(stats.deleted, 0u);

  options.deleteGarbage = true;
  ASSERT_TRUE(varn::collectGarbage(store_.get(), options, &stats, &err)) << err;
  EXPECT_EQ(stats.deleted, keys.size());
  EXPECT_TRUE(bucket().empty());
}

// A manifest that appears while gc is removing chunks keeps the chunks it
// uses that are not removed yet: gc reads the manifests again before each
// batch (here a batch of one).
TEST_P(Gc, AManifestWrittenWhileGcRemovesKeepsItsChunks) {
  std::vector<std::string> hashes(4);
  std::vector<std::string> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(putChunk("unused " + std::to_string(i), &hashes[i]));
  std::sort(keys.begin(), keys.end());
  synctest::RecordingStore store(store_.get());
  std::atomic<bool> written{false};
  store.before = [&](const std::string& method, const std::string& key) {
    if (method != "DELETE" || key.rfind("chunks/", 0) != 0 || written.exchange(true)) return;
    putManifest("late", hashes);
  };
  varn::GcOptions options;
  options.deleteGarbage = true;
  options.graceSeconds = 0;
  options.deletionsPerCheck = 1;
  varn::GcStats stats;
  std::string err;
  ASSERT_TRUE(varn::collectGarbage(&store, options, &stats, &err)) << err;
  // The removal decided before the manifest came goes ahead; the rest stay.
  EXPECT_EQ(stats.deleted, 1u);
  EXPECT_EQ(stats.manifests, 1u);
  const Listing left = bucket();
  EXPECT_EQ(left.count(keys[0]), 0u);
  for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_EQ(left.count(keys[i]), 1u) << keys[i];
}

// A build of a few chunks pushed as the channel "old", which is then
// deleted: its chunks lie in the store, used by nothing. Returns their keys.
std::set<std::string> leftByADeletedChannel(varn::StorageProvider* store,
                                            const std::filesystem::path& build,
                                            std::uint64_t seed) {
  const std::set<std::string> keys = makeBuild(build, seed, *store);
  std::string err;
  EXPECT_TRUE(varn::publish(store, build.string(), "old", false, "", nullptr, &err)) << err;
  EXPECT_TRUE(varn::deleteChannel(store, "old", &err)) << err;
  return keys;
}

// A push of a build to "main" on a thread of its own, and what it told;
// tests wait for its states under its lock.
class PushBeside {
 public:
  PushBeside(varn::StorageProvider* store, const std::filesystem::path& build,
             std::chrono::milliseconds gcMarkDeadAfter)
      : thread_([this, store, build, gcMarkDeadAfter] {
          varn::PublishOptions options;
          options.folder = build.string();
          options.channel = "main";
          options.gcMarkDeadAfter = gcMarkDeadAfter;
          options.notice = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            notices.push_back(line);
            changed.notify_all();
          };
          varn::PublishStats st;
          std::string err;
          const bool ok = varn::publish(store, options, &st, &err);
          std::lock_guard<std::mutex> lock(mutex);
          ok_ = ok;
          stats = st;
          error = err;
          ended = true;
          changed.notify_all();
        }) {}
  ~PushBeside() { join(); }

  // Waits until the push waits for a gc (it has told so) or has ended.
  bool awaitWaiting() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(2),
                            [&] { return !notices.empty() || ended; });
  }
  // Joins it; true when it succeeded.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }
  bool toldStopped() const {
    for (const std::string& line : notices)
      if (line.find("taking it for stopped") != std::string::npos) return true;
    return false;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> notices;
  bool ended = false;
  varn::PublishStats stats;
  std::string error;

 private:
  bool ok_ = false;
  std::thread thread_;
};

// A push reuses chunks that no manifest used (a deleted channel's) while a
// deleting gc that decided to remove them before the push began is still
// at it. The push writes its manifest, waits for that gc to read again or
// end, and only then looks at the chunks it found present: it puts them
// back, and the channel syncs.
TEST_P(Gc, APushReusingChunksAGcIsRemovingPutsThemBack) {
  qbtest::TempDir dir;
  const std::set<std::string> keys = leftByADeletedChannel(store_.get(), dir / "build", 3);
  std::unique_ptr<PushBeside> push;
  synctest::RecordingStore gcStore(store_.get());
  gcStore.before = [&](const std::string& method, const std::string& key) {
    if (method != "DELETE" || key.rfind("chunks/", 0) != 0 || push) return;
    // gc has decided; the push begins now and runs until it waits for gc
    push = std::make_unique<PushBeside>(store_.get(), dir / "build",
                                        std::chrono::seconds(varn::kGcMarkDeadSeconds));
    EXPECT_TRUE(push->awaitWaiting());
  };
  varn::GcOptions options;
  options.deleteGarbage = true;
  options.graceSeconds = 0;
  varn::GcStats stats;
  std::string err;
  ASSERT_TRUE(varn::collectGarbage(&gcStore, options, &stats, &err)) << err;
  ASSERT_TRUE(push);
  ASSERT_TRUE(push->join()) << push->error;
  // gc removed what it had decided on (a reading after the push's manifest
  // keeps the rest); the push put back exactly that.
  EXPECT_GE(stats.deleted, 1u);
  EXPECT_EQ(push->stats.uploaded, stats.deleted);
  EXPECT_EQ(push->stats.alreadyPresent + push->stats.uploaded, keys.size());
  EXPECT_TRUE(syncsWhole(store_.get(), "main", dir / "build", dir / "out"));
}

// A gc that died (killed, its machine gone) left its mark: a push that
// found chunks present waits for it only until the mark has stood
// unchanged for the push's limit, then says it takes that gc for stopped
// and finishes.
TEST_P(Gc, APushDoesNotWaitOutTheLimitForAGcThatDied) {
  qbtest::TempDir dir;
  const std::set<std::string> keys = leftByADeletedChannel(store_.get(), dir / "build", 5);
  putObject("gc/0123456789abcdef0123456789abcdef.json", R"({"check": 0, "beat": 3})");

  PushBeside push(store_.get(), dir / "build", std::chrono::milliseconds(300));
  ASSERT_TRUE(push.join()) << push.error;
  EXPECT_EQ(push.stats.alreadyPresent, keys.size());
  ASSERT_EQ(push.notices.size(), 2u);
  EXPECT_EQ(push.notices[0].rfind("a gc is removing chunks - waiting", 0), 0u) << push.notices[0];
  const std::string dead =
      "the gc that marked itself gc/0123456789abcdef0123456789abcdef.json has not rewritten its "
      "mark for ";
  EXPECT_EQ(push.notices[1].rfind(dead, 0), 0u) << push.notices[1];
  EXPECT_TRUE(push.notices[1].ends_with(" s - taking it for stopped")) << push.notices[1];
  EXPECT_TRUE(syncsWhole(store_.get(), "main", dir / "build", dir / "out"));
}

// A gc that died long ago by the store's clock (killed, and never stopped
// properly) left its mark: a push that found chunks present takes it for
// stopped at once, saying for how long the mark has stood, instead of
// watching it for its limit first.
TEST_P(Gc, APushTakesAMarkLongUnchangedByTheStoresClockForStoppedAtOnce) {
  qbtest::TempDir dir;
  const std::set<std::string> keys = leftByADeletedChannel(store_.get(), dir / "build", 9);
  const std::string mark = "gc/fedcba9876543210fedcba9876543210.json";
  putObject(mark, R"({"check": 0, "beat": 0})");
  const auto listedTime = [&](const std::string& key) {
    std::vector<varn::ObjectInfo> listed;
    std::string err;
    EXPECT_TRUE(store_->list(key, listed, &err)) << err;
    return listed.empty() ? std::int64_t{-1} : listed.front().lastModified;
  };
  const std::int64_t marked = listedTime(mark);
  ASSERT_GE(marked, 0);
  // Until the store's clock is four seconds past the mark's write.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (listedTime("clock") < marked + 4) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the store's clock does not move";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    putObject("clock", "tick");
  }

  PushBeside push(store_.get(), dir / "build", std::chrono::seconds(2));
  ASSERT_TRUE(push.join()) << push.error;
  EXPECT_EQ(push.stats.alreadyPresent, keys.size());
  ASSERT_EQ(push.notices.size(), 1u) << push.notices[0];
  const std::string dead = "the gc that marked itself " + mark + " has not rewritten its mark for ";
  EXPECT_EQ(push.notices[0].rfind(dead, 0), 0u) << push.notices[0];
  EXPECT_TRUE(push.notices[0].ends_with(" s - taking it for stopped")) << push.notices[0];
  EXPECT_GE(std::stoll(push.notices[0].substr(dead.size())), 3) << push.notices[0];
  EXPECT_TRUE(syncsWhole(store_.get(), "main", dir / "build", dir / "out"));
}

// A mark of another version of the tools (or one that cannot be read) tells
// neither when its gc reads again nor what it has seen: a push that found
// chunks present waits for it while it is rewritten (its gc is alive),
// however long that lasts (within the pass limit), until it goes; then it
// puts back what that gc removed before it writes its manifest. One that
// stands unchanged as long as the mark of a gc that died (a stray object
// under "gc/") is passed over, and named.
TEST_P(Gc, APushWaitsForAMarkItCannotReadWhileItIsRewritten) {
  const std::string mark = "gc/00112233445566778899aabbccddeeff.json";
  for (const std::string& text :
       {std::string(R"({"version": 2, "check": 0, "beat": 0})"), std::string("not a mark")}) {
    SCOPED_TRACE(text);
    varn::deleteChannel(store_.get(), "main");
    qbtest::TempDir dir;
    const std::set<std::string> keys = leftByADeletedChannel(store_.get(), dir / "build", 11);
    putObject(mark, text);
    std::mutex looksMutex;
    std::condition_variable looked;
    int looks = 0;                 // the push's looks at the mark
    bool rewrite = true;           // its gc rewrites it before each look
    std::string rewriteAs = text;  // with this
    synctest::RecordingStore pushStore(store_.get());
    pushStore.before = [&](const std::string& method, const std::string& key) {
      if (method != "HEAD" || key != mark) return;
      std::lock_guard<std::mutex> lock(looksMutex);
      if (rewrite)
        putObject(mark, rewriteAs + std::string(static_cast<std::size_t>(looks % 2), ' '));
      ++looks;
      looked.notify_all();
    };
    // Its limit for a mark that stands unchanged is far shorter than the
    // looks waited for below.
    PushBeside push(&pushStore, dir / "build", std::chrono::milliseconds(100));
    const auto waitForLooks = [&](int more) {
      std::unique_lock<std::mutex> lock(looksMutex);
      const int until = looks + more;
      return looked.wait_for(lock, std::chrono::minutes(2), [&] {
        std::lock_guard<std::mutex> state(push.mutex);
        return looks >= until || push.ended;
      });
    };
    ASSERT_TRUE(push.awaitWaiting());
    ASSERT_TRUE(waitForLooks(6));
    {
      std::lock_guard<std::mutex> state(push.mutex);
      ASSERT_FALSE(push.ended) << push.error;
      ASSERT_EQ(push.notices.size(), 2u);
      EXPECT_EQ(push.notices[1], "cannot read the mark " + mark +
                                     " (of another version of the tools?) - waiting until it goes "
                                     "or stands unchanged for 1 s, at most 120 s");
    }
    // Rewritten with what an older push would take for a later reading.
    {
      std::lock_guard<std::mutex> lock(looksMutex);
      rewriteAs = R"({"version": 2, "check": 5, "beat": 0})";
    }
    ASSERT_TRUE(waitForLooks(6));
    {
      std::lock_guard<std::mutex> state(push.mutex);
      ASSERT_FALSE(push.ended) << push.error;
    }
    // That gc removes a chunk the push found present, and ends.
    {
      std::lock_guard<std::mutex> lock(looksMutex);
      rewrite = false;
    }
    std::string err;
    ASSERT_TRUE(store_->remove(*keys.begin(), &err)) << err;
    ASSERT_TRUE(store_->remove(mark, &err)) << err;
    ASSERT_TRUE(push.join()) << push.error;
    EXPECT_FALSE(push.toldStopped());
    EXPECT_EQ(push.stats.uploaded, 1u);
    EXPECT_EQ(push.stats.alreadyPresent, keys.size() - 1);
    EXPECT_TRUE(syncsWhole(store_.get(), "main", dir / "build", dir / "out"));

    // The same object left standing, unchanged: passed over, by its name.
    varn::deleteChannel(store_.get(), "main");
    putObject(mark, text);
    PushBeside past(&pushStore, dir / "build", std::chrono::milliseconds(100));
    ASSERT_TRUE(past.join()) << past.error;
    ASSERT_FALSE(past.notices.empty());
    const std::string passed =
        mark + " is no gc mark this tool can read, and it has not changed for ";
    EXPECT_EQ(past.notices.back().rfind(passed, 0), 0u) << past.notices.back();
    EXPECT_TRUE(past.notices.back().ends_with(
        " s - passing it over (remove it if nothing of yours keeps it)"))
        << past.notices.back();
    ASSERT_TRUE(store_->remove(mark, &err)) << err;
  }
}

// A gc that runs rewrites its mark between its readings: a push that waits
// for it while one of its removals stands still for longer than the push's
// limit does not take it for stopped. It waits for the gc's next reading,
// then puts back what the gc removed, and the channel syncs.
TEST_P(Gc, APushWaitsForAGcThatRunsHoweverLongARemovalTakes) {
  qbtest::TempDir dir;
  const std::set<std::string> keys = leftByADeletedChannel(store_.get(), dir / "build", 7);
  std::unique_ptr<PushBeside> push;
  std::mutex beatMutex;
  std::condition_variable beat;
  int markWrites = 0;
  synctest::RecordingStore gcStore(store_.get());
  gcStore.before = [&](const std::string& method, const std::string& key) {
    if (method == "PUT" && key.rfind("gc/", 0) == 0) {
      std::lock_guard<std::mutex> lock(beatMutex);
      ++markWrites;
      beat.notify_all();
      return;
    }
    if (method != "DELETE" || key.rfind("chunks/", 0) != 0 || push) return;
    push = std::make_unique<PushBeside>(store_.get(), dir / "build", std::chrono::seconds(3));
    EXPECT_TRUE(push->awaitWaiting());
    // The removal stands still while the push waits, until the gc has
    // rewritten its mark for longer than the push's limit.
    std::unique_lock<std::mutex> lock(beatMutex);
    const int before = markWrites;
    EXPECT_TRUE(beat.wait_for(lock, std::chrono::minutes(2), [&] {
      std::lock_guard<std::mutex> state(push->mutex);
      return markWrites >= before + 40 || push->ended;
    }));
  };
  varn::GcOptions options;
  options.deleteGarbage = true;
  options.graceSeconds = 0;
  options.deletionsPerCheck = 1;
  options.markBeat = std::chrono::milliseconds(100);
  options.markLapse = std::chrono::seconds(1);
  varn::GcStats stats;
  std::string err;
  ASSERT_TRUE(varn::collectGarbage(&gcStore, options, &stats, &err)) << err;
  ASSERT_TRUE(push);
  ASSERT_TRUE(push->join()) << push->error;
  EXPECT_FALSE(push->toldStopped());
  EXPECT_GE(stats.deleted, 1u);
  EXPECT_EQ(push->stats.uploaded, stats.deleted);
  EXPECT_EQ(push->stats.alreadyPresent + push->stats.uploaded, keys.size());
  EXPECT_TRUE(synctest::listObjects(config_.bucket, "gc/").empty());
  EXPECT_TRUE(syncsWhole(store_.get(), "main", dir / "build", dir / "out"));
}

// A deleting gc asked to stop stops before its next request, says how far
// it came, and leaves no mark.
TEST_P(Gc, AStoppedRunSaysHowFarItCameAndLeavesNoMark) {
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) keys.push_back(putChunk("unused " + std::to_string(i)));
  synctest::RecordingStore store(store_.get());
  std::atomic<bool> stop{false};
  store.before = [&](const std::string& method, const std::string& key) {
    if (method == "DELETE" && key.rfind("chunks/", 0) == 0) stop = true;
  };
  varn::GcOptions options;
  options.deleteGarbage = true;
  options.graceSeconds = 0;
  options.stop = &stop;
  varn::GcStats stats;
  std::string err;
  EXPECT_FALSE(varn::collectGarbage(&store, options, &stats, &err));
  EXPECT_EQ(err, "stopped - 1 chunk object(s) removed before that, the others stay");
  EXPECT_EQ(synctest::listObjects(config_.bucket, "chunks/").size(), 2u);
  EXPECT_TRUE(synctest::listObjects(config_.bucket, "gc/").empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, Gc, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

}  // namespace
