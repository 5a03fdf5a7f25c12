// Publishing folders to a real S3-compatible server (moto), read back with boto3.
#include "varn/publish.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "json_doc.h"
#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/compress.h"
#include "varn/core.h"
#include "varn/hash.h"
#include "varn/manifest.h"
#include "varn/s3.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace {
namespace fs = std::filesystem;
using synctest::freshBucket;
using synctest::getObject;
using synctest::listObjects;

// Fixture for tests that publish a local folder through varn::publish and then check the outcome
// from outside. The expected side comes from PublishStats, the error text and, where request order
// matters, the log of a RecordingStore wrapped around the real store. The actual side is read from
// the bucket with the synctest helpers, so a mistake in the provider's own reading cannot hide one
// in its writing. The fixture holds no bucket or folder; each test makes its own, so tests do not
// depend on each other's order.
class Publish : public ::testing::Test {
 protected:
  // Runs before each test, so a run of the whole suite in one process calls coreInit repeatedly.
  void SetUp() override { varn::coreInit(); }

  // A build with a random (incompressible) program, a text file that
  // compresses well, a copy of the program and an empty file.
  void makeBuild(const fs::path& root, std::uint64_t seed = 1) {
    // bin/app and copy/app must keep the same length and seed: their identical bytes are what
    // gives the tests chunks shared between files. The extra 123 bytes make the program 5243003
    // bytes long, so it does not end on a whole MiB.
    synctest::writeTree(root, {{"bin/app", qbtest::randomBytes(5 * 1024 * 1024 + 123, seed)},
                               {"data/log.txt", synctest::textBytes(3 * 1024 * 1024, seed)},
                               {"copy/app", qbtest::randomBytes(5 * 1024 * 1024 + 123, seed)},
                               {"empty.txt", ""}});
  }

  static Json::Value parse(const std::string& text) { return testjson::parse(text); }

  // The set does two jobs: a chunk used by several files counts once, and iteration is in
  // ascending hash order, which the request order checks rely on.
  static std::set<std::string> uniqueHashes(const Json::Value& manifest) {
    std::set<std::string> hashes;
    for (const auto& f : manifest["files"])
      for (const auto& c : f["chunks"]) hashes.insert(c["h"].asString());
    return hashes;
  }
};

TEST_F(Publish, FreshChannelUploadsEveryChunkOnceThenTheManifest) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  // The wrapper gets a bare pointer, so the bucket has to outlive it; declaring it after the
  // bucket ensures that.
  synctest::RecordingStore store(bucket.store.get());

  std::string localText = varn::buildManifest(dir.str());
  Json::Value local = parse(localText);
  const auto hashes = uniqueHashes(local);
  // Guards the checks below, which would say little about order or about compressed against raw
  // chunks if the build had only one or two chunks.
  ASSERT_GE(hashes.size(), 3u);

  // Taken right before and after the push to bracket the manifest's "created". The bounds are
  // inclusive because a quick push can start and end within the same second.
  std::time_t before = std::time(nullptr);
  varn::PublishOptions options;
  options.folder = dir.str();
  options.channel = "stable";
  // The push's record is rewritten on a thread of its own; this test counts
  // the requests of the push itself.
  options.claimRefresh = std::chrono::hours(1);
  varn::PublishStats st;
  std::string err;
  ASSERT_TRUE(varn::publish(&store, options, &st, &err)) << err;
  std::time_t after = std::time(nullptr);

  EXPECT_FALSE(st.unchanged);
  EXPECT_EQ(st.build, local["build"].asString());
  EXPECT_EQ(st.uniqueChunks, hashes.size());
  EXPECT_EQ(st.uploaded, hashes.size());
  EXPECT_EQ(st.alreadyPresent, 0u);
  // Raw bytes are counted per distinct chunk, so the program adds its size once although it lies
  // in the folder twice.
  EXPECT_EQ(st.bytesRaw, local["stats"]["unique_bytes"].asInt64());
  EXPECT_LT(st.bytesStored, st.bytesRaw);  // the text compressed

  // The bucket holds exactly one object per distinct chunk, and the manifest.
  auto objects = listObjects(bucket.name);
  // Comparing the whole key set also shows what must be absent: no signature, since no key was
  // given, and no leftover object under "pushes/".
  std::set<std::string> expectedKeys = {"channels/stable/manifest.json"};
  // A chunk's key repeats the first two hash digits as a directory: a hash starting "ab12" goes to
  // "chunks/ab/ab12...".
  for (const auto& h : hashes) expectedKeys.insert("chunks/" + h.substr(0, 2) + "/" + h);
  std::set<std::string> keys;
  std::int64_t storedTotal = 0;
  for (const auto& [k, size] : objects) {
    keys.insert(k);
    // rfind with position 0 can match only at the start of the string, so this is a prefix test.
    if (k.rfind("chunks/", 0) == 0) storedTotal += size;
  }
  EXPECT_EQ(keys, expectedKeys);
  EXPECT_EQ(storedTotal, st.bytesStored);

  // The published manifest is the built one plus "channel" and "created".
  Json::Value published = parse(getObject(bucket.name, "channels/stable/manifest.json"));
  EXPECT_EQ(published["channel"].asString(), "stable");
  EXPECT_GE(published["created"].asInt64(), before);
  EXPECT_LE(published["created"].asInt64(), after);
  // With the two added fields taken out, the whole documents are compared, so any other field that
  // publishing added, lost or altered would fail here.
  published.removeMember("channel");
  published.removeMember("created");
  EXPECT_EQ(published, local);

  // Random chunks are stored raw; text chunks as zstd frames that the zstd
  // command line restores.
  std::map<std::string, std::uint64_t> sizes;
  // Maps each hash to its uncompressed length. A chunk that occurs in several files just writes
  // the same entry again.
  for (const auto& f : local["files"])
    for (const auto& c : f["chunks"]) sizes[c["h"].asString()] = c["n"].asUInt64();
  // Which storage form to expect depends on the file a chunk came from, so the text file's hashes
  // are collected separately.
  std::set<std::string> textHashes;
  for (const auto& f : local["files"])
    if (f["path"].asString() == "data/log.txt")
      for (const auto& c : f["chunks"]) textHashes.insert(c["h"].asString());
  qbtest::TempDir tmp;
  for (const auto& h : hashes) {
    std::string object = getObject(bucket.name, "chunks/" + h.substr(0, 2) + "/" + h);
    if (textHashes.count(h)) {
      ASSERT_TRUE(varn::isZstdFrame(object)) << h;
      EXPECT_LT(object.size(), sizes[h]);
      qbtest::writeFile(tmp / "frame.zst", object);
      // The same two file names serve all rounds of the loop; -f lets zstd overwrite the output of
      // the round before.
      auto r = qbtest::run(
          {"zstd", "-d", "-q", "-f", (tmp / "frame.zst").string(), "-o", (tmp / "frame").string()});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      // A chunk is named by the hash of its uncompressed bytes, so a stored frame has to be
      // unpacked before its hash can be compared with its key.
      EXPECT_EQ(varn::blake3Hex(qbtest::readFile(tmp / "frame")), h);
    } else {
      EXPECT_FALSE(varn::isZstdFrame(object)) << h;
      EXPECT_EQ(object.size(), sizes[h]);
      EXPECT_EQ(varn::blake3Hex(object), h);
    }
  }

  // Requests went out one at a time: the manifest probe, the push's record
  // before any chunk is looked at, the chunk HEADs in hash order, each
  // missing chunk's PUT in hash order after its HEAD, the manifest after
  // every chunk, and the record's removal last.
  EXPECT_EQ(store.maxConcurrent(), 1);
  auto calls = store.calls();
  // Makes the accesses to front, calls[1] and back below valid.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().method, "HEAD");
  EXPECT_EQ(calls.front().key, "channels/stable/manifest.json");
  EXPECT_EQ(calls[1].method, "PUT");
  const std::string record = calls[1].key;
  EXPECT_EQ(record.rfind("pushes/", 0), 0u) << record;
  EXPECT_EQ(calls.back().method, "DELETE");
  EXPECT_EQ(calls.back().key, record);
  // Zero can stand for "not seen" because call 0 was checked to be the manifest HEAD. If no
  // manifest PUT was recorded, manifestPut stays 0 and the comparison below fails.
  std::size_t manifestPut = 0, lastChunkPut = 0;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].method != "PUT") continue;
    if (calls[i].key == "channels/stable/manifest.json") manifestPut = i;
    if (calls[i].key.rfind("chunks/", 0) == 0) lastChunkPut = i;
  }
  EXPECT_GT(manifestPut, lastChunkPut);
  std::vector<std::string> heads, puts;
  // Filled while walking the log in order, so at a chunk's PUT the map holds just the keys probed
  // earlier. A PUT ahead of its own HEAD finds no entry.
  std::map<std::string, std::size_t> headAt;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].key.rfind("chunks/", 0) != 0) continue;
    if (calls[i].method == "HEAD") {
      heads.push_back(calls[i].key);
      headAt[calls[i].key] = i;
    } else if (calls[i].method == "PUT") {
      puts.push_back(calls[i].key);
      ASSERT_TRUE(headAt.count(calls[i].key)) << "PUT before HEAD of " << calls[i].key;
    }
  }
  // Sorting by hash and sorting by key give the same order, since the directory part is cut from
  // the front of the hash. Comparing vectors rather than sets also catches a chunk that is probed
  // or uploaded twice.
  std::vector<std::string> sortedKeys;
  for (const auto& h : hashes) sortedKeys.push_back("chunks/" + h.substr(0, 2) + "/" + h);
  EXPECT_EQ(heads, sortedKeys);
  EXPECT_EQ(puts, sortedKeys);
}

// Pushing an identical build is a success that leaves the channel alone, even for a push without a
// key onto a signed channel. Contrast this with a different build, where a missing key is refused.
TEST_F(Publish, SameBuildAgainIsUnchangedAndKeepsManifestAndSignature) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  varn::SigningKeyPair key;
  ASSERT_TRUE(varn::generateSigningKeyPair(key));

  varn::PublishStats first;
  std::string err;
  ASSERT_TRUE(
      varn::publish(bucket.store.get(), dir.str(), "beta", false, key.secretHex, &first, &err))
      << err;
  const std::string manifest = getObject(bucket.name, "channels/beta/manifest.json");
  const std::string sig = getObject(bucket.name, "channels/beta/manifest.json.sig");
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(synctest::opensslVerify(key.publicHex, manifest, sig));

  // runs a second later, with the same key and without one: nothing is
  // rewritten
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const std::string& again_key : {key.secretHex, std::string()}) {
    SCOPED_TRACE(again_key.empty() ? "without a key" : "with the same key");
    synctest::RecordingStore store(bucket.store.get());
    varn::PublishStats again;
    ASSERT_TRUE(varn::publish(&store, dir.str(), "beta", false, again_key, &again, &err)) << err;
    EXPECT_TRUE(again.unchanged);
    EXPECT_FALSE(again.signatureWritten);
    EXPECT_FALSE(again.signatureRemoved);
    EXPECT_EQ(again.build, first.build);
    EXPECT_EQ(again.uniqueChunks, first.uniqueChunks);
    EXPECT_EQ(again.alreadyPresent, first.uniqueChunks);
    EXPECT_EQ(again.uploaded, 0u);
    // Byte counts cover uploaded chunks only; chunks found in the bucket add to alreadyPresent but
    // not to these.
    EXPECT_EQ(again.bytesRaw, 0);
    EXPECT_EQ(again.bytesStored, 0);
    // Covers all keys, so a push with nothing to upload must not write a record under "pushes/"
    // either.
    for (const auto& c : store.calls()) EXPECT_NE(c.method, "PUT") << c.key;
    EXPECT_EQ(getObject(bucket.name, "channels/beta/manifest.json"), manifest);
    EXPECT_EQ(getObject(bucket.name, "channels/beta/manifest.json.sig"), sig);
  }
}

// A team that turns signing on, changes its key or turns it off while the
// build stays the same: a push with a key signs the manifest there when its
// signature is missing or made with another key, and one that drops the
// signature removes it. The manifest itself ("created" too) stays as it was.
TEST_F(Publish, AnUnchangedBuildTakesTheSignatureOfThePush) {
  qbtest::TempDir dir;
  synctest::writeTree(dir.path(), {{"a.txt", "alpha"}});
  varn::SigningKeyPair first, second;
  ASSERT_TRUE(varn::generateSigningKeyPair(first));
  ASSERT_TRUE(varn::generateSigningKeyPair(second));
  struct Case {
    std::string name;
    std::string before;  // the key the channel was signed with, "" for none
    std::string key;     // the push's key, "" for none
    bool drop;
    bool written, removed;
  };
  // Each row gives the channel's earlier key, the push's key and drop flag, then the expected
  // signatureWritten and signatureRemoved. The last row shows that signatureRemoved reports an
  // actual removal, not the request for one.
  const std::vector<Case> cases = {
      {"an unsigned channel signed now", "", first.secretHex, false, true, false},
      {"another key", first.secretHex, second.secretHex, false, true, false},
      {"the signature dropped", first.secretHex, "", true, false, true},
      {"dropped where there is none", "", "", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bucket = freshBucket();
    std::string err;
    ASSERT_TRUE(varn::publish(bucket.store.get(), dir.str(), "c", false, c.before, nullptr, &err))
        << err;
    const std::string manifest = getObject(bucket.name, "channels/c/manifest.json");

    varn::PublishOptions options;
    options.folder = dir.str();
    options.channel = "c";
    options.force = true;  // the same build is unchanged, forced or not
    options.signingKey = c.key;
    options.dropSignature = c.drop;
    varn::PublishStats st;
    ASSERT_TRUE(varn::publish(bucket.store.get(), options, &st, &err)) << err;
    EXPECT_TRUE(st.unchanged);
    EXPECT_EQ(st.signatureWritten, c.written);
    EXPECT_EQ(st.signatureRemoved, c.removed);
    EXPECT_EQ(getObject(bucket.name, "channels/c/manifest.json"), manifest);
    // Looks for the signature in a listing, so its absence is an ordinary result and not a failed
    // read.
    const bool signedNow =
        listObjects(bucket.name, "channels/").count("channels/c/manifest.json.sig") != 0;
    // The end state follows from the push's key alone here, because each row without a key also
    // sets drop.
    EXPECT_EQ(signedNow, !c.key.empty());
    if (!c.key.empty()) {
      // Rows with a key use one of the two generated pairs, so anything other than the first
      // secret means the second pair.
      const varn::SigningKeyPair& pair = c.key == first.secretHex ? first : second;
      EXPECT_TRUE(synctest::opensslVerify(pair.publicHex, manifest,
                                          getObject(bucket.name, "channels/c/manifest.json.sig")));
    }
  }
}

// An unchanged manifest does not let the push skip the chunk probes: a chunk lost from the bucket
// is noticed and restored, while the result still counts as unchanged.
TEST_F(Publish, MissingChunkIsUploadedAgainOnAnUnchangedBuild) {
  qbtest::TempDir dir;
  makeBuild(dir.path());
  auto bucket = freshBucket();
  std::string err;
  varn::PublishStats first;
  ASSERT_TRUE(varn::publish(bucket.store.get(), dir.str(), "s", false, "", &first, &err)) << err;

  auto chunks = listObjects(bucket.name, "chunks/");
  ASSERT_FALSE(chunks.empty());
  // Picks a chunk from the middle of the key order, so the gap has intact neighbours. With 7
  // chunks this is index 3; for a non-empty map size / 2 is below size, so the iterator stays
  // valid.
  const std::string victim = std::next(chunks.begin(), chunks.size() / 2)->first;
  const std::string content = getObject(bucket.name, victim);
  synctest::removeObject(bucket.name, victim);

  varn::PublishStats again;
  ASSERT_TRUE(varn::publish(bucket.store.get(), dir.str(), "s", false, "", &again, &err)) << err;
  EXPECT_TRUE(again.unchanged);
  EXPECT_EQ(again.uploaded, 1u);
  EXPECT_EQ(again.alreadyPresent, first.uniqueChunks - 1);
  // content is the object as it was stored, possibly compressed, so its size matches bytesStored
  // and not bytesRaw.
  EXPECT_EQ(again.bytesStored, static_cast<std::int64_t>(content.size()));
  // Byte equality also requires that compressing the same chunk twice gives the same object.
  EXPECT_EQ(getObject(bucket.name, victim), content);
}

// Walks one signed channel through refusals, a forced signed push and a forced unsigned one. The
// steps build on each other: each publishes onto what the step before left in the bucket.
TEST_F(Publish, AnotherBuildNeedsForceAndForceReplacesManifestAndSignature) {
  qbtest::TempDir dir;
  makeBuild(dir.path(), 1);
  auto bucket = freshBucket();
  varn::SigningKeyPair key;
  ASSERT_TRUE(varn::generateSigningKeyPair(key));
  std::string err;
  ASSERT_TRUE(
      varn::publish(bucket.store.get(), dir.str(), "main", false, key.secretHex, nullptr, &err))
      << err;
  // Snapshot for the refused pushes below. Since it covers the whole bucket, it would also show a
  // push record left behind by a refusal.
  const auto objectsBefore = listObjects(bucket.name);

  // Adding a file instead of editing one makes this another build while the chunks of the old
  // files remain usable.
  qbtest::writeFile(dir / "data/new.txt", synctest::textBytes(2 * 1024 * 1024, 9));
  varn::PublishStats st;
  // Without force another build is refused; without a key as well, the
  // refusal says the channel is signed.
  EXPECT_FALSE(
      varn::publish(bucket.store.get(), dir.str(), "main", false, key.secretHex, &st, &err));
  EXPECT_EQ(err, "channel 'main' already published (use --force to overwrite)");
  // Forced or not, without a key the refusal says the channel is signed.
  for (const bool force : {false, true}) {
    // force permits replacing another build but not silently losing a signature; that takes
    // dropSignature. The signature message also wins over the "already published" one when both
    // would apply.
    EXPECT_FALSE(varn::publish(bucket.store.get(), dir.str(), "main", force, "", &st, &err));
    EXPECT_EQ(err, "'main' is signed - give its key, or --drop-signature to publish it unsigned");
  }
  EXPECT_EQ(listObjects(bucket.name), objectsBefore);  // nothing uploaded

  // forced with a key onto another build: a fresh signature
  ASSERT_TRUE(varn::publish(bucket.store.get(), dir.str(), "main", true, key.secretHex, &st, &err))
      << err;
  EXPECT_FALSE(st.unchanged);
  EXPECT_FALSE(st.signatureRemoved);
  EXPECT_GT(st.uploaded, 0u);
  // Each distinct chunk is either found or uploaded, so the two counters must add up to the total.
  EXPECT_EQ(st.alreadyPresent + st.uploaded, st.uniqueChunks);
  std::string manifest = getObject(bucket.name, "channels/main/manifest.json");
  EXPECT_EQ(parse(varn::buildManifest(dir.str()))["build"].asString(), st.build);
  EXPECT_NE(manifest.find(st.build), std::string::npos);
  EXPECT_TRUE(synctest::opensslVerify(key.publicHex, manifest,
                                      getObject(bucket.name, "channels/main/manifest.json.sig")));

  // forced without a key onto yet another build, dropping the signature:
  // the manifest changes and the old signature, which no longer matches it,
  // goes
  qbtest::writeFile(dir / "data/more.txt", "more");
  varn::PublishOptions dropping;
  dropping.folder = dir.str();
  dropping.channel = "main";
  dropping.force = true;
  dropping.dropSignature = true;
  ASSERT_TRUE(varn::publish(bucket.store.get(), dropping, &st, &err)) << err;
  EXPECT_TRUE(st.signatureRemoved);
  manifest = getObject(bucket.name, "channels/main/manifest.json");
  EXPECT_NE(manifest.find(st.build), std::string::npos);
  EXPECT_EQ(listObjects(bucket.name, "channels/").count("channels/main/manifest.json.sig"), 0u);
}

// Text that does not parse yields no build to compare with, so the push must neither fail on the
// parse nor take the channel as free. It is refused like a different build, and force replaces it.
TEST_F(Publish, UnreadableManifestInTheBucketCountsAsAnotherBuild) {
  qbtest::TempDir dir;
  synctest::writeTree(dir.path(), {{"a.txt", "alpha"}});
  auto bucket = freshBucket();
  synctest::putObject(bucket.name, "channels/x/manifest.json", "{ not json");
  std::string err;
  EXPECT_FALSE(varn::publish(bucket.store.get(), dir.str(), "x", false, "", nullptr, &err));
  EXPECT_EQ(err, "channel 'x' already published (use --force to overwrite)");
  varn::PublishStats st;
  ASSERT_TRUE(varn::publish(bucket.store.get(), dir.str(), "x", true, "", &st, &err)) << err;
  EXPECT_FALSE(st.unchanged);
  EXPECT_NE(getObject(bucket.name, "channels/x/manifest.json").find(st.build), std::string::npos);
}

TEST_F(Publish, BadSigningKeyFailsBeforeAnythingIsWritten) {
  qbtest::TempDir dir;
  synctest::writeTree(dir.path(), {{"a.txt", "alpha"}});
  auto bucket = freshBucket();
  std::string err;
  // 64 hex digits are only 32 bytes, while the key has to be 64 bytes, that is 128 digits. The
  // digits themselves are valid, so it is the length that gets refused.
  EXPECT_FALSE(varn::publish(bucket.store.get(), dir.str(), "k", false, std::string(64, 'a'),
                             nullptr, &err));
  EXPECT_EQ(err, "bad secret key (need 64-byte hex)");
  EXPECT_TRUE(listObjects(bucket.name).empty());
}

TEST_F(Publish, StoreProbeFailuresStopBeforeAnyChunk) {
  qbtest::TempDir dir;
  synctest::writeTree(dir.path(), {{"a.txt", "alpha"}});
  std::string err;

  // nothing listens on port 1
  varn::S3Config nowhere{"http://127.0.0.1:1", "us-east-1", "b", "k", "s"};
  auto unreachable = varn::makeS3Provider(nowhere);
  synctest::RecordingStore recorded(unreachable.get());
  EXPECT_FALSE(varn::publish(&recorded, dir.str(), "c", false, "", nullptr, &err));
  EXPECT_EQ(err.rfind("cannot reach store: curl: ", 0), 0u) << err;
  // One recorded call shows that publish neither repeats the probe nor moves on to the chunks once
  // the store cannot be reached.
  EXPECT_EQ(recorded.calls().size(), 1u);

  // a store error on the probe is reported, and nothing is written
  auto bucket = freshBucket();
  synctest::RecordingStore failing(bucket.store.get());
  // Only the manifest probe gets the 500. Taking such a status for "no manifest yet" would let a
  // push overwrite a channel it could not see, so it has to end the push.
  failing.headStatus = [](const std::string& key) {
    return key == "channels/c/manifest.json" ? 500 : 0;
  };
  EXPECT_FALSE(varn::publish(&failing, dir.str(), "c", false, "", nullptr, &err));
  EXPECT_EQ(err, "HEAD channels/c/manifest.json -> HTTP 500");
  EXPECT_TRUE(listObjects(bucket.name).empty());
}

// Chunks are read from disk a second time for the upload, after the manifest fixed their hashes.
// Each kind of change is tried in each upload mode, and none may leave an object behind.
TEST_F(Publish, FileChangedAfterTheManifestWasBuiltFails) {
  // change rewrites the file in the middle of the push; message is the expected error with "%s"
  // where the file's path goes.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string message;
  };
  const std::string data = qbtest::randomBytes(3 * 1024 * 1024, 5);
  // With the size kept, reading succeeds and only hashing the bytes again reveals the change. Cut
  // to 5 bytes, the file cannot supply the chunk, so the read itself fails.
  std::vector<Case> cases = {
      {"same size, other bytes",
       [&](const fs::path& f) { qbtest::writeFile(f, qbtest::randomBytes(data.size(), 6)); },
       "chunk hash mismatch reading %s (file changed under us?)"},
      {"truncated", [](const fs::path& f) { qbtest::writeFile(f, "short"); },
       "cannot read chunk bytes from %s"},
  };
  // One chunk at a time; several side by side, probed or known from a listing.
  struct Mode {
    const char* name;
    std::size_t parallelChunks;
    bool listChunks;
  };
  const Mode modes[] = {
      {"in hash order", 1, false}, {"side by side", 4, false}, {"side by side, listed", 4, true}};
  for (const auto& c : cases) {
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(c.name) + ", " + mode.name);
      qbtest::TempDir dir;
      synctest::writeTree(dir.path(), {{"sub/big.bin", data}});
      const fs::path file = dir / "sub/big.bin";
      auto bucket = freshBucket();
      synctest::RecordingStore store(bucket.store.get());
      // the manifest probe comes after the manifest was built and before any
      // chunk is read again
      store.before = [&](const std::string& method, const std::string& key) {
        if (method == "HEAD" && key == "channels/c/manifest.json") c.change(file);
      };
      varn::PublishOptions options;
      options.folder = dir.str();
      options.channel = "c";
      options.parallelChunks = mode.parallelChunks;
      options.listChunks = mode.listChunks;
      std::string err;
      EXPECT_FALSE(varn::publish(&store, options, nullptr, &err));
      std::string expected = c.message;
      // The message names the file and not the chunk, so it comes out the same whichever of the
      // parallel chunks fails first.
      expected.replace(expected.find("%s"), 2, file.generic_string());
      EXPECT_EQ(err, expected);
      // An empty bucket means no chunk, no manifest and also no push record remained after the
      // failure.
      EXPECT_TRUE(listObjects(bucket.name).empty());
    }
  }
}

// Both files hold the same chunks. The second is deleted once the manifest is built, so the push
// can succeed only if it reads them through a/first.bin.
TEST_F(Publish, SharedChunksAreReadFromTheFirstFileInManifestOrder) {
  qbtest::TempDir dir;
  const std::string data = qbtest::randomBytes(4 * 1024 * 1024, 11);
  synctest::writeTree(dir.path(), {{"a/first.bin", data}, {"b/second.bin", data}});
  auto bucket = freshBucket();
  synctest::RecordingStore store(bucket.store.get());
  store.before = [&](const std::string& method, const std::string& key) {
    if (method == "HEAD" && key == "channels/c/manifest.json") fs::remove(dir / "b/second.bin");
  };
  varn::PublishStats st;
  std::string err;
  ASSERT_TRUE(varn::publish(&store, dir.str(), "c", false, "", &st, &err)) << err;
  EXPECT_EQ(st.uploaded, st.uniqueChunks);
  // The shared content counts once: 4194304 bytes, not twice that.
  EXPECT_EQ(st.bytesRaw, static_cast<std::int64_t>(data.size()));
}

// When the root is a file, the manifest lists it by its bare name, without the directory that held
// it.
TEST_F(Publish, SingleFileRootIsPublishedUnderItsName) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "tool.bin", qbtest::randomBytes(2 * 1024 * 1024, 3));
  auto bucket = freshBucket();
  varn::PublishStats st;
  std::string err;
  ASSERT_TRUE(
      varn::publish(bucket.store.get(), (dir / "tool.bin").string(), "one", false, "", &st, &err))
      << err;
  Json::Value m = parse(getObject(bucket.name, "channels/one/manifest.json"));
  ASSERT_EQ(m["files"].size(), 1u);
  EXPECT_EQ(m["files"][0]["path"].asString(), "tool.bin");
  EXPECT_EQ(st.uploaded, st.uniqueChunks);
  EXPECT_EQ(st.bytesRaw, 2 * 1024 * 1024);
}

// The builder's error is passed on unchanged, and the bucket stays empty.
TEST_F(Publish, MissingFolderFailsWithTheBuildersMessage) {
  auto bucket = freshBucket();
  std::string err;
  EXPECT_FALSE(
      varn::publish(bucket.store.get(), "/nonexistent/build", "c", false, "", nullptr, &err));
  EXPECT_EQ(err, "path not found: /nonexistent/build");
  EXPECT_TRUE(listObjects(bucket.name).empty());
}

}  // namespace
