// Two writers at one channel: pushes held apart by a store wrapper at the
// moment that matters (between the probe and the manifest write, between the
// manifest and its signature), against the moto server, read back with boto3.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "json_doc.h"
#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/core.h"
#include "varn/manifest.h"
#include "varn/publish.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace {
namespace fs = std::filesystem;
using synctest::freshBucket;
using synctest::getObject;
using synctest::listObjects;

const bool kInit = (varn::coreInit(), true);

// A small build: two files of one chunk each, different for every seed.
void makeBuild(const fs::path& root, std::uint64_t seed) {
  synctest::writeTree(root, {{"bin/app", qbtest::randomBytes(20000 + seed, seed)},
                             {"readme.txt", synctest::textBytes(5000, seed)}});
}

std::string buildOf(const fs::path& root) {
  return testjson::parse(varn::buildManifest(root.string()))["build"].asString();
}

varn::PublishOptions pushOf(const fs::path& folder, const std::string& channel, bool force,
                            const std::string& key) {
  varn::PublishOptions o;
  o.folder = folder.string();
  o.channel = channel;
  o.force = force;
  o.signingKey = key;
  return o;
}

// Passes every call on, but writes as a store that knows no conditions: a
// conditional put is a plain put and gives no tag.
class IgnoresConditions : public synctest::RecordingStore {
 public:
  using RecordingStore::RecordingStore;
  bool putIf(const std::string& key, const std::string& bytes, const varn::PutCondition&,
             varn::PutReceipt& receipt, std::string* err) override {
    receipt = varn::PutReceipt{};
    return put(key, bytes, err);
  }
};

const std::string kManifest = "channels/main/manifest.json";

// Push A is held just before it writes its manifest while push B runs from
// start to end; A then finds B's manifest, says so and writes nothing more.
// The channel keeps B's manifest with B's signature (with A's when both
// pushed the same build: A then signs the build the channel holds), and no
// record of either push is left.
TEST(TwoPushes, TheLaterManifestWriteLosesAndNamesTheBuildThatWon) {
  struct Case {
    std::string name;
    bool existing;   // the channel holds another build first; both push with --force
    bool sameBuild;  // B pushes the very build A pushes
  };
  const std::vector<Case> cases = {
      {"new channel", false, false},
      {"forced over a build", true, false},
      {"same build", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dir;
    makeBuild(dir / "a", 1);
    makeBuild(dir / "b", c.sameBuild ? 1 : 2);
    makeBuild(dir / "old", 3);
    auto bucket = freshBucket();
    varn::SigningKeyPair keyA, keyB;
    ASSERT_TRUE(varn::generateSigningKeyPair(keyA));
    ASSERT_TRUE(varn::generateSigningKeyPair(keyB));
    std::string err;
    if (c.existing) {
      ASSERT_TRUE(
          varn::publish(bucket.store.get(), pushOf(dir / "old", "main", false, ""), nullptr, &err))
          << err;
    }

    synctest::RecordingStore store(bucket.store.get());
    std::atomic<bool> ranB{false};
    store.before = [&](const std::string& method, const std::string& key) {
      if (ranB || method != "PUT" || key != kManifest) return;
      ranB = true;
      std::string errB;
      EXPECT_TRUE(varn::publish(bucket.store.get(),
                                pushOf(dir / "b", "main", c.existing, keyB.secretHex), nullptr,
                                &errB))
          << errB;
    };
    varn::PublishStats st;
    const bool ok =
        varn::publish(&store, pushOf(dir / "a", "main", c.existing, keyA.secretHex), &st, &err);
    ASSERT_TRUE(ranB);

    const std::string manifest = getObject(bucket.name, kManifest);
    EXPECT_EQ(testjson::parse(manifest)["build"].asString(), buildOf(dir / "b"));
    if (c.sameBuild) {
      // Another push of this very build: the channel holds it all the same,
      // and A, which came last, signs it with its key.
      EXPECT_TRUE(ok) << err;
      EXPECT_TRUE(st.unchanged);
      EXPECT_TRUE(st.signatureWritten);
      EXPECT_TRUE(synctest::opensslVerify(keyA.publicHex, manifest,
                                          getObject(bucket.name, kManifest + ".sig")));
    } else {
      EXPECT_TRUE(synctest::opensslVerify(keyB.publicHex, manifest,
                                          getObject(bucket.name, kManifest + ".sig")));
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, "another push to 'main' ran at the same time - the channel now holds build " +
                         buildOf(dir / "b"));
    }
    EXPECT_TRUE(listObjects(bucket.name, "pushes/").empty());
  }
}

// A moment a test thread waits for, set by another.
class Moment {
 public:
  void reach() {
    std::lock_guard<std::mutex> lock(mutex_);
    reached_ = true;
    changed_.notify_all();
  }
  bool await() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return reached_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool reached_ = false;
};

// A store that ignores the condition: A and B both find the channel free;
// A writes its manifest, then B writes over it before A reads it back. A
// sees that and fails; B, whose manifest stays, succeeds.
TEST(TwoPushes, AStoreThatIgnoresTheConditionIsReadBack) {
  qbtest::TempDir dir;
  makeBuild(dir / "a", 1);
  makeBuild(dir / "b", 2);
  auto bucket = freshBucket();
  IgnoresConditions storeA(bucket.store.get());
  IgnoresConditions storeB(bucket.store.get());
  Moment bAtManifest, aWrote, bDone;
  std::atomic<bool> aPut{false}, aHeld{false};
  storeB.before = [&](const std::string& method, const std::string& key) {
    if (method == "PUT" && key == kManifest) {
      bAtManifest.reach();
      EXPECT_TRUE(aWrote.await());
    }
  };
  storeA.before = [&](const std::string& method, const std::string& key) {
    if (key != kManifest) return;
    if (method == "PUT") {
      EXPECT_TRUE(bAtManifest.await());
      aPut = true;
    } else if (aPut && !aHeld.exchange(true)) {
      aWrote.reach();
      EXPECT_TRUE(bDone.await());
    }
  };
  std::string errB;
  bool okB = false;
  std::thread pushB([&] {
    okB = varn::publish(&storeB, pushOf(dir / "b", "main", false, ""), nullptr, &errB);
    bDone.reach();
  });
  std::string err;
  const bool okA = varn::publish(&storeA, pushOf(dir / "a", "main", false, ""), nullptr, &err);
  pushB.join();
  EXPECT_TRUE(okB) << errB;
  EXPECT_FALSE(okA);
  EXPECT_EQ(err, "another push to 'main' ran at the same time - the channel now holds build " +
                     buildOf(dir / "b"));
  EXPECT_EQ(testjson::parse(getObject(bucket.name, kManifest))["build"].asString(),
            buildOf(dir / "b"));
}

// A's manifest is in place; before A writes its signature, a forced push C
// replaces manifest and signature. A's late signature is refused: the
// channel holds C's manifest with C's signature, and A says it lost.
TEST(TwoPushes, ALateSignatureNeverLandsBesideAnotherPushsManifest) {
  qbtest::TempDir dir;
  makeBuild(dir / "a", 1);
  makeBuild(dir / "c", 2);
  auto bucket = freshBucket();
  varn::SigningKeyPair keyA, keyC;
  ASSERT_TRUE(varn::generateSigningKeyPair(keyA));
  ASSERT_TRUE(varn::generateSigningKeyPair(keyC));
  synctest::RecordingStore store(bucket.store.get());
  std::atomic<bool> ranC{false};
  store.before = [&](const std::string& method, const std::string& key) {
    if (ranC || method != "PUT" || key != kManifest + ".sig") return;
    ranC = true;
    std::string errC;
    EXPECT_TRUE(varn::publish(bucket.store.get(), pushOf(dir / "c", "main", true, keyC.secretHex),
                              nullptr, &errC))
        << errC;
  };
  std::string err;
  EXPECT_FALSE(
      varn::publish(&store, pushOf(dir / "a", "main", false, keyA.secretHex), nullptr, &err));
  ASSERT_TRUE(ranC);
  EXPECT_EQ(err, "another push to 'main' ran at the same time - the channel now holds build " +
                     buildOf(dir / "c"));
  const std::string manifest = getObject(bucket.name, kManifest);
  const std::string sig = getObject(bucket.name, kManifest + ".sig");
  EXPECT_TRUE(synctest::opensslVerify(keyC.publicHex, manifest, sig));
  EXPECT_FALSE(synctest::opensslVerify(keyA.publicHex, manifest, sig));
}

// Removes a signature whatever its tag: a store that ignores If-Match on a
// removal. Tells when a removal has been made.
class IgnoresRemovalConditions : public synctest::RecordingStore {
 public:
  using RecordingStore::RecordingStore;
  bool removeIf(const std::string& key, const std::string&, bool& refused,
                std::string* err) override {
    refused = false;
    const bool removed = remove(key, err);
    // a push's own record, removed as it checks the store, is not the moment
    if (key.rfind("pushes/", 0) != 0) done.reach();
    return removed;
  }
  Moment done;
};

// An unsigned push U that drops the signature and a signed forced push S,
// over a store that ignores the tag of a removal. U writes its manifest and
// stands still at the removal of the signature it saw; S replaces the
// manifest and writes its signature, and U's removal lands just before S
// reads its signature back. S finds it gone and says so instead of
// "pushed": the channel holds its build unsigned. U says it lost.
TEST(TwoPushes, ASigningPushWhoseSignatureWasRemovedSaysSo) {
  qbtest::TempDir dir;
  makeBuild(dir / "u", 1);
  makeBuild(dir / "s", 2);
  makeBuild(dir / "old", 3);
  auto bucket = freshBucket();
  varn::SigningKeyPair key;
  ASSERT_TRUE(varn::generateSigningKeyPair(key));
  std::string err;
  ASSERT_TRUE(varn::publish(bucket.store.get(), pushOf(dir / "old", "main", false, key.secretHex),
                            nullptr, &err))
      << err;

  IgnoresRemovalConditions storeU(bucket.store.get());
  synctest::RecordingStore storeS(bucket.store.get());
  Moment uAtRemoval, sAtReadBack;
  storeU.before = [&](const std::string& method, const std::string& key) {
    if (method != "DELETE" || key != kManifest + ".sig") return;
    uAtRemoval.reach();
    EXPECT_TRUE(sAtReadBack.await());
  };
  std::atomic<bool> readBack{false};
  storeS.before = [&](const std::string& method, const std::string& key) {
    if (method != "GET" || key != kManifest + ".sig" || readBack.exchange(true)) return;
    sAtReadBack.reach();
    EXPECT_TRUE(storeU.done.await());
  };
  std::string errU;
  bool okU = true;
  std::thread pushU([&] {
    varn::PublishOptions o = pushOf(dir / "u", "main", true, "");
    o.dropSignature = true;
    okU = varn::publish(&storeU, o, nullptr, &errU);
  });
  ASSERT_TRUE(uAtRemoval.await());
  varn::PublishStats st;
  const bool okS = varn::publish(&storeS, pushOf(dir / "s", "main", true, key.secretHex), &st, &err);
  pushU.join();
  EXPECT_FALSE(okS);
  EXPECT_EQ(err,
            "another push to 'main' ran at the same time and removed this push's signature - the "
            "channel holds this build unsigned; push again");
  EXPECT_FALSE(okU);
  EXPECT_EQ(errU, "another push to 'main' ran at the same time - the channel now holds build " +
                      buildOf(dir / "s"));
  EXPECT_EQ(testjson::parse(getObject(bucket.name, kManifest))["build"].asString(),
            buildOf(dir / "s"));
  EXPECT_EQ(listObjects(bucket.name, "channels/").count(kManifest + ".sig"), 0u);
}

// The push's record lies in the store before its first chunk is looked at,
// names every chunk key of the build, is rewritten while the push runs, and
// is gone when the push has ended.
TEST(PushRecord, NamesEveryChunkFromBeforeTheFirstProbeAndIsRewrittenUntilTheEnd) {
  qbtest::TempDir dir;
  makeBuild(dir / "a", 1);
  auto bucket = freshBucket();
  std::set<std::string> chunkKeys;
  const Json::Value local = testjson::parse(varn::buildManifest((dir / "a").string()));
  for (const auto& f : local["files"])
    for (const auto& ch : f["chunks"]) chunkKeys.insert(bucket.store->chunkKey(ch["h"].asString()));

  synctest::RecordingStore store(bucket.store.get());
  std::atomic<int> recordWrites{0};
  std::atomic<bool> looked{false};
  store.before = [&](const std::string& method, const std::string& key) {
    if (method == "PUT" && key.rfind("pushes/", 0) == 0) ++recordWrites;
    if (looked || key.rfind("chunks/", 0) != 0) return;
    looked = true;
    const auto records = listObjects(bucket.name, "pushes/");
    ASSERT_EQ(records.size(), 1u);
    const Json::Value doc = testjson::parse(getObject(bucket.name, records.begin()->first));
    std::set<std::string> named;
    for (const auto& k : doc["chunks"]) named.insert(k.asString());
    EXPECT_EQ(named, chunkKeys);
    EXPECT_EQ(doc["channel"].asString(), "main");
    EXPECT_EQ(doc["build"].asString(), local["build"].asString());
    // the push stands still here until its record has been rewritten twice
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (recordWrites < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(recordWrites.load(), 3);
  };
  varn::PublishOptions options = pushOf(dir / "a", "main", false, "");
  options.claimRefresh = std::chrono::milliseconds(20);
  std::string err;
  ASSERT_TRUE(varn::publish(&store, options, nullptr, &err)) << err;
  ASSERT_TRUE(looked);
  EXPECT_TRUE(listObjects(bucket.name, "pushes/").empty());
  const auto calls = store.calls();
  EXPECT_EQ(calls.back().method, "DELETE");
  EXPECT_EQ(calls.back().key.rfind("pushes/", 0), 0u) << calls.back().key;
}

// Refuses to rewrite the push's records after the first write.
class RefusesRecordRewrites : public synctest::RecordingStore {
 public:
  using RecordingStore::RecordingStore;
  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    if (key.rfind("pushes/", 0) == 0 && written_.exchange(true)) {
      ++refused;
      if (err) *err = "PUT " + key + " -> HTTP 503 slow down";
      return false;
    }
    return RecordingStore::put(key, bytes, err);
  }
  std::atomic<int> refused{0};

 private:
  std::atomic<bool> written_{false};
};

// A push whose record the store would not take again for longer than the
// lapse stops before its manifest: a gc may have taken it for a push that
// died, and its chunks for garbage.
TEST(PushRecord, APushWhoseRecordLapsedStopsBeforeItsManifest) {
  qbtest::TempDir dir;
  makeBuild(dir / "a", 1);
  auto bucket = freshBucket();
  RefusesRecordRewrites store(bucket.store.get());
  std::atomic<bool> held{false};
  store.before = [&](const std::string& method, const std::string& key) {
    if (held || method != "PUT" || key.rfind("chunks/", 0) != 0) return;
    held = true;
    // Five refused rewrites, 100 ms apart at the least, are more than the
    // lapse of 300 ms after the last write that was taken.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (store.refused < 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  varn::PublishOptions options = pushOf(dir / "a", "main", false, "");
  options.claimRefresh = std::chrono::milliseconds(100);
  options.claimLapse = std::chrono::milliseconds(300);
  std::string err;
  EXPECT_FALSE(varn::publish(&store, options, nullptr, &err));
  ASSERT_TRUE(held);
  EXPECT_GE(store.refused.load(), 5);
  EXPECT_EQ(err.rfind("the store took no renewal of this push's record for ", 0), 0u) << err;
  EXPECT_NE(err.find(" - a gc may have taken the chunks it uploaded for garbage; push again"),
            std::string::npos)
      << err;
  EXPECT_EQ(listObjects(bucket.name, "channels/").size(), 0u);
}

}  // namespace
