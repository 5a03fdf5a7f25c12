// Syncing published builds from a real S3-compatible server (moto) into
// folders, compared byte for byte with the folder that was published.
#include "varn/sync.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "json_doc.h"
#include "qbtest/file_size_limit.h"
#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/chunker.h"
#include "varn/compress.h"
#include "varn/core.h"
#include "varn/descriptor.h"
#include "varn/encryption.h"
#include "varn/hash.h"
#include "varn/install_path.h"
#include "varn/link_store.h"
#include "varn/manifest.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/s3_signing.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace {

namespace fs = std::filesystem;
using synctest::getObject;
using synctest::listObjects;
using synctest::putObject;
using synctest::readTree;

using Clock = std::chrono::steady_clock;

// What a sync adds to the message of a chunk object that does not hold its
// chunk: the object, and the push that uploads it again.
std::string damaged(const std::string& hash) {
  return " - the store's object chunks/" + hash.substr(0, 2) + "/" + hash +
         " does not hold this chunk: a push of a build that holds it with --reupload uploads it "
         "again, then sync again";
}

// Marks a file as a sync's own temporary file for the file at manifestPath,
// as a sync marks those it makes.
void markAsASyncs(const fs::path& file, const std::string& manifestPath) {
  ASSERT_EQ(::setxattr(file.c_str(), "user.varn.part", manifestPath.data(), manifestPath.size(), 0),
            0)
      << file;
}

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    varn::coreInit();
    bucket_ = synctest::freshBucket();
    // a random program and its copy (shared chunks), text that compresses,
    // an empty file in a subfolder and a small file at the top
    synctest::writeTree(src_.path(),
                        {{"bin/app", qbtest::randomBytes(6 * 1024 * 1024 + 99, 21)},
                         {"copy/app", qbtest::randomBytes(6 * 1024 * 1024 + 99, 21)},
                         {"data/notes.txt", synctest::textBytes(2 * 1024 * 1024 + 5, 22)},
                         {"data/sub/empty", ""},
                         {"readme.txt", "hello\n"}});
    publish();
  }

  void publish(const std::string& signingKey = "") {
    std::string err;
    ASSERT_TRUE(
        varn::publish(bucket_.store.get(), src_.str(), "ch", true, signingKey, nullptr, &err))
        << err;
    manifest_ = testjson::parse(getObject(bucket_.name, "channels/ch/manifest.json"));
  }

  std::set<std::string> uniqueHashes() const {
    std::set<std::string> hashes;
    for (const auto& f : manifest_["files"])
      for (const auto& c : f["chunks"]) hashes.insert(c["h"].asString());
    return hashes;
  }

  // Replaces the channel's manifest with a hand-made one.
  void putManifest(const Json::Value& m) {
    std::string err;
    ASSERT_TRUE(bucket_.store->put("channels/ch/manifest.json", testjson::write(m), &err)) << err;
  }

  std::uint64_t slots() const { return manifest_["stats"]["chunks"].asUInt64(); }

  std::string link(const std::string& key) const {
    return varn::presignGetUrl(bucket_.config, key, 300);
  }

  varn::ChunkUrlMap chunkLinks() const {
    varn::ChunkUrlMap urls;
    for (const auto& h : uniqueHashes()) urls[h] = link(bucket_.store->chunkKey(h));
    return urls;
  }

  bool sync(const fs::path& dest, varn::SyncStats* st, std::string* err,
            const std::string& base = "", int wait = 0, const varn::SyncWait& onWait = {}) {
    varn::SyncOptions options = into(dest);
    options.baseFolder = base;
    options.waitSeconds = wait;
    options.onWait = onWait;
    return varn::syncChannel(bucket_.store.get(), options, st, err);
  }

  static varn::SyncOptions into(const fs::path& dest, const std::string& channel = "ch",
                                const std::string& verifyKey = "") {
    varn::SyncOptions options;
    options.channel = channel;
    options.destination = dest.string();
    options.verifyKey = verifyKey;
    return options;
  }

  // Publishes a changed program under the same path (forced), for the tests
  // that need a file to be replaced.
  void changeProgram() {
    qbtest::writeFile(src_ / "bin/app", qbtest::randomBytes(6 * 1024 * 1024 + 99, 77));
    publish();
  }

  synctest::TestBucket bucket_;
  qbtest::TempDir src_{"sync-src"};
  Json::Value manifest_;
};

// Answers the first chunks asked for, then no more.
class StoppingStore : public varn::StorageProvider {
 public:
  StoppingStore(varn::StorageProvider* inner, std::size_t chunks) : inner_(inner), left_(chunks) {}
  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    return inner_->put(key, bytes, err);
  }
  bool get(const std::string& key, std::string& out, std::string* err) override {
    if (key.rfind("chunks/", 0) == 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (left_ == 0) {
        if (err) *err = "the store stopped answering";
        return false;
      }
      --left_;
    }
    return inner_->get(key, out, err);
  }
  varn::HeadResult head(const std::string& key, std::string* err) override {
    return inner_->head(key, err);
  }
  bool list(const std::string& prefix, std::vector<varn::ObjectInfo>& out,
            std::string* err) override {
    return inner_->list(prefix, out, err);
  }
  bool remove(const std::string& key, std::string* err) override {
    return inner_->remove(key, err);
  }
  std::string chunkKey(const std::string& hash) override { return inner_->chunkKey(hash); }

 private:
  varn::StorageProvider* inner_;
  std::mutex mutex_;
  std::size_t left_;
};

ino_t inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST_F(Sync, EmptyFolderGetsEveryFileFromTheStoreOrThroughLinks) {
  auto objects = listObjects(bucket_.name, "chunks/");
  std::int64_t storedBytes = 0;
  for (const auto& [k, size] : objects) storedBytes += size;

  struct Source {
    const char* name;
    std::string manifestUrl;
    varn::ChunkUrlMap chunkUrls;
  };
  std::vector<Source> sources = {
      {"store", "", {}}, {"presigned links", link("channels/ch/manifest.json"), chunkLinks()}};
  // a sync descriptor, as the server hands it to clients
  std::string descriptor, err;
  ASSERT_TRUE(
      varn::makeSyncDescriptor(bucket_.store.get(), bucket_.config, "ch", 300, descriptor, &err))
      << err;
  Source fromDescriptor{"descriptor", "", {}};
  ASSERT_TRUE(varn::parseSyncDescriptor(descriptor, &fromDescriptor.manifestUrl, nullptr,
                                        fromDescriptor.chunkUrls, &err))
      << err;
  sources.push_back(fromDescriptor);

  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    qbtest::TempDir dest;
    const fs::path target = dest / "install";  // made by the sync
    std::vector<std::array<std::int64_t, 3>> progress;
    varn::SyncStats st;
    // with links the bucket is never asked: the links stand before one that
    // cannot be reached
    auto store = source.chunkUrls.empty()
                     ? varn::makeS3Provider(bucket_.config)
                     : varn::makeLinkStore(
                           {source.manifestUrl, "", source.chunkUrls},
                           varn::makeS3Provider({"http://127.0.0.1:1", "", "none", "k", "s"}));
    varn::SyncOptions options = into(target);
    options.progress = [&](std::uint64_t done, std::uint64_t total, std::int64_t wire) {
      progress.push_back({static_cast<std::int64_t>(done), static_cast<std::int64_t>(total), wire});
    };
    bool ok = varn::syncChannel(store.get(), options, &st, &err);
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(readTree(target), readTree(src_.path()));
    EXPECT_EQ(st.files, 5u);
    EXPECT_EQ(st.chunks, slots());
    EXPECT_EQ(st.downloaded, uniqueHashes().size());  // the copy came from memory
    EXPECT_EQ(st.reused, 0u);
    EXPECT_EQ(st.bytesUnpacked, manifest_["stats"]["unique_bytes"].asInt64());
    EXPECT_EQ(st.bytesOnWire, storedBytes);
    ASSERT_EQ(progress.size(), slots());
    for (std::size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i][0], static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(progress[i][1], static_cast<std::int64_t>(slots()));
      if (i) {
        EXPECT_GE(progress[i][2], progress[i - 1][2]);
      }
    }
    EXPECT_EQ(progress.back()[2], storedBytes);
  }
}

TEST_F(Sync, SecondSyncReusesLocalChunksRewritesFilesAndKeepsExtras) {
  qbtest::TempDir dest;
  varn::SyncStats st;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  qbtest::writeFile(dest / "extra/mine.txt", "not in the build");
  fs::create_directories(dest / "empty-folder");
  const ino_t before = inodeOf(dest / "bin/app");

  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  EXPECT_EQ(st.downloaded, 0u);
  EXPECT_EQ(st.reused, slots());
  EXPECT_EQ(st.files, 5u);
  EXPECT_EQ(st.bytesOnWire, 0);
  EXPECT_NE(inodeOf(dest / "bin/app"), before);  // rewritten through its ".part"
  auto tree = readTree(dest.path());
  EXPECT_EQ(tree["extra/mine.txt"], "not in the build");
  EXPECT_TRUE(fs::is_directory(dest / "empty-folder"));
  tree.erase("extra/mine.txt");
  EXPECT_EQ(tree, readTree(src_.path()));
}

TEST_F(Sync, DeletedFilesFetchOnlyWhatNoLocalFileHolds) {
  qbtest::TempDir dest;
  varn::SyncStats st;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;

  fs::remove(dest / "copy/app");  // its chunks are still in bin/app
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  EXPECT_EQ(st.downloaded, 0u);
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));

  fs::remove(dest / "data/notes.txt");
  std::set<std::string> notes;
  for (const auto& f : manifest_["files"])
    if (f["path"].asString() == "data/notes.txt")
      for (const auto& c : f["chunks"]) notes.insert(c["h"].asString());
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  EXPECT_EQ(st.downloaded, notes.size());
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));
}

TEST_F(Sync, BaseFolderSuppliesChunksForAFreshFolder) {
  qbtest::TempDir base, fresh;
  varn::SyncStats st;
  std::string err;
  ASSERT_TRUE(sync(base.path(), &st, &err)) << err;
  const auto baseTree = readTree(base.path());

  ASSERT_TRUE(sync(fresh / "next", &st, &err, base.str())) << err;
  EXPECT_EQ(st.downloaded, 0u);
  EXPECT_EQ(st.reused, slots());
  EXPECT_EQ(readTree(fresh / "next"), readTree(src_.path()));
  EXPECT_EQ(readTree(base.path()), baseTree);
}

TEST_F(Sync, MissingOrBrokenChunkLinksFail) {
  // the first chunk slot in manifest order
  const std::string first = manifest_["files"][0]["chunks"][0]["h"].asString();
  ASSERT_EQ(first.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(varn::ChunkUrlMap&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      {"no link", [&](varn::ChunkUrlMap& m) { m.erase(first); },
       "no presigned URL for chunk " + first},
      {"link to a missing object",
       [&](varn::ChunkUrlMap& m) { m[first] = link("chunks/none/" + first); },
       "chunk URL " + first + " -> HTTP 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dest;
    auto urls = chunkLinks();
    c.change(urls);
    std::string err;
    auto links = varn::makeLinkStore({link("channels/ch/manifest.json"), "", urls},
                                     varn::makeS3Provider(bucket_.config));
    EXPECT_FALSE(varn::syncChannel(links.get(), into(dest.path()), nullptr, &err));
    EXPECT_EQ(err, c.message);
  }
}

TEST_F(Sync, ManifestOrObjectsThatDoNotAddUpFail) {
  const Json::Value original = manifest_;
  const std::string h = original["files"][0]["chunks"][0]["h"].asString();
  const std::string path0 = original["files"][0]["path"].asString();
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string message;
  };
  std::vector<Case> cases = {
      // the sizes of two chunks swapped: they still add up to the file's size
      {"chunk size",
       [](Json::Value& m) {
         Json::Value& chunks = m["files"][0]["chunks"];
         std::swap(chunks[0]["n"], chunks[1]["n"]);
       },
       "chunk size mismatch for " + h},
      {"file size",
       [](Json::Value& m) { m["files"][0]["size"] = m["files"][0]["size"].asUInt64() + 1; },
       "size mismatch for " + path0},
      {"tampered object",
       [&](Json::Value&) { putObject(bucket_.name, bucket_.store->chunkKey(h), "garbage"); },
       "chunk " + h + " failed to decode/verify (corrupt or tampered)" + damaged(h)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value m = original;
    c.change(m);
    putManifest(m);
    qbtest::TempDir dest;
    std::string err;
    EXPECT_FALSE(sync(dest.path(), nullptr, &err));
    EXPECT_EQ(err, c.message);
    EXPECT_FALSE(fs::exists(dest / path0));  // the first file was never replaced
  }
}

TEST_F(Sync, UnsafeManifestPathsAreRefusedBeforeAnythingIsWritten) {
  for (const std::string bad :
       {"../x", "/x", "C:/x", "c:x", "a//b", "a\\b", "./x", "a/./b", "a/../../b", "a/", "", ".."}) {
    SCOPED_TRACE(bad);
    Json::Value m = manifest_;
    Json::Value entry(Json::objectValue);
    entry["path"] = bad;
    entry["size"] = 0;
    entry["chunks"] = Json::Value(Json::arrayValue);
    m["files"].append(entry);  // after files that are fine
    putManifest(m);
    qbtest::TempDir dir;
    const fs::path dest = dir / "install";
    std::string err;
    EXPECT_FALSE(sync(dest, nullptr, &err));
    EXPECT_EQ(err, "unsafe path in manifest: " + bad);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(varn::isSafeManifestPath(bad));
  }
  for (const std::string good : {"a", "a/b/c.txt", ".hidden", "a..b", "x/...", "c", "1:2"})
    EXPECT_TRUE(varn::isSafeManifestPath(good)) << good;
}

TEST_F(Sync, SignedChannelSyncsOnlyWithTheMatchingKey) {
  varn::SigningKeyPair key, other;
  ASSERT_TRUE(varn::generateSigningKeyPair(key));
  ASSERT_TRUE(varn::generateSigningKeyPair(other));
  qbtest::writeFile(src_ / "readme.txt", "signed build\n");
  publish(key.secretHex);

  qbtest::TempDir dir;
  std::string err;
  EXPECT_FALSE(varn::syncChannel(bucket_.store.get(), into(dir / "a", "ch", other.publicHex),
                                 nullptr, &err));
  EXPECT_EQ(err, "signature does not verify");
  EXPECT_FALSE(fs::exists(dir / "a"));

  ASSERT_TRUE(
      varn::syncChannel(bucket_.store.get(), into(dir / "b", "ch", key.publicHex), nullptr, &err))
      << err;
  EXPECT_EQ(readTree(dir / "b"), readTree(src_.path()));
}

// A push that lands between a sync's read of the manifest and its read of
// the signature pairs one build's manifest with another's signature. The
// sync reads both again, finds them moved, and says that the channel changed
// and to sync again. A signature that does not verify while nothing moves
// (another key, a signature left from another build) is still one that does
// not verify.
TEST_F(Sync, APushBetweenManifestAndSignatureSaysTheChannelChanged) {
  varn::SigningKeyPair key, other;
  ASSERT_TRUE(varn::generateSigningKeyPair(key));
  ASSERT_TRUE(varn::generateSigningKeyPair(other));
  const std::string changed =
      "channel 'ch' changed while its manifest and signature were read (a push came between the "
      "two) - sync again";
  int build = 0;
  auto pushAnother = [&](const std::string& signingKey) {
    qbtest::writeFile(src_ / "readme.txt", "build " + std::to_string(++build) + "\n");
    publish(signingKey);
  };
  struct Case {
    const char* name;
    std::function<void()> before;   // before the sync starts
    std::function<void()> between;  // between the manifest and the signature
    const varn::SigningKeyPair& verifyWith;
    std::string message;
    bool nextSyncEndsWell;
  };
  const Case cases[] = {
      {"a signed push in between", [] {}, [&] { pushAnother(key.secretHex); }, key, changed, true},
      {"a push with another key in between", [] {}, [&] { pushAnother(other.secretHex); }, key,
       changed, false},
      {"another key", [] {}, [] {}, other, "signature does not verify", true},
      {"the signature of another build",
       [&] {
         std::string signature, err;
         ASSERT_TRUE(varn::signDetached(key.secretHex, "another manifest", signature, &err));
         putObject(bucket_.name, "channels/ch/manifest.json.sig", signature);
       },
       [] {}, key, "signature does not verify", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pushAnother(key.secretHex);
    c.before();
    synctest::RecordingStore store(bucket_.store.get());
    bool pushed = false;
    store.before = [&](const std::string& method, const std::string& key) {
      if (method == "GET" && key == "channels/ch/manifest.json.sig" && !pushed) {
        pushed = true;
        c.between();
      }
    };
    qbtest::TempDir dir;
    std::string err;
    EXPECT_FALSE(
        varn::syncChannel(&store, into(dir / "a", "ch", c.verifyWith.publicHex), nullptr, &err));
    EXPECT_EQ(err, c.message);
    EXPECT_FALSE(fs::exists(dir / "a"));
    if (c.nextSyncEndsWell) {
      ASSERT_TRUE(varn::syncChannel(bucket_.store.get(), into(dir / "b", "ch", key.publicHex),
                                    nullptr, &err))
          << err;
      EXPECT_EQ(readTree(dir / "b"), readTree(src_.path()));
    }
  }
}

// A chunk that barely shrinks is pushed as a zstd frame that any reader
// decodes: the zstd command line gives back the chunk from the object in the
// bucket, and a sync installs the file.
TEST_F(Sync, AChunkThatBarelyShrinksIsStoredAsAFrameAnyReaderDecodes) {
  std::string bytes = qbtest::randomBytes(1024 * 1024, 31);  // one chunk
  for (char& b : bytes) b = static_cast<char>(static_cast<unsigned char>(b) % 232);
  qbtest::writeFile(src_ / "data/packed.bin", bytes);
  publish();
  std::string chunk;
  for (const auto& f : manifest_["files"])
    if (f["path"].asString() == "data/packed.bin") chunk = f["chunks"][0]["h"].asString();
  ASSERT_EQ(chunk, varn::blake3Hex(bytes));
  const std::string object = getObject(bucket_.name, bucket_.store->chunkKey(chunk));
  ASSERT_TRUE(varn::isZstdFrame(object));
  EXPECT_LT(object.size(), bytes.size());
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "object.zst", object);
  const qbtest::RunResult decoded =
      qbtest::run({"zstd", "-q", "-d", "-c", (dir / "object.zst").string()});
  ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
  EXPECT_TRUE(decoded.out == bytes);

  std::string err;
  ASSERT_TRUE(sync(dir / "install", nullptr, &err)) << err;
  EXPECT_EQ(readTree(dir / "install"), readTree(src_.path()));
}

TEST_F(Sync, EncryptedStoreRoundTrip) {
  std::string key;
  ASSERT_TRUE(varn::parseEncryptionKey(varn::generateEncryptionKey(), key));
  auto sealed = varn::makeEncryptedProvider(varn::makeS3Provider(bucket_.config), key);
  ASSERT_TRUE(sealed);
  std::string err;
  ASSERT_TRUE(varn::publish(sealed.get(), src_.str(), "secret", false, "", nullptr, &err)) << err;
  qbtest::TempDir dest;
  varn::SyncStats st;
  ASSERT_TRUE(varn::syncChannel(sealed.get(), into(dest.path(), "secret"), &st, &err)) << err;
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));
}

TEST_F(Sync, TargetHeldOpenWaitsOncePerSecondThenFails) {
  qbtest::TempDir dest;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), nullptr, &err)) << err;
  const std::string oldApp = qbtest::readFile(dest / "bin/app");
  changeProgram();
  const std::string newApp = qbtest::readFile(src_ / "bin/app");

  synctest::Child holder({"/bin/sleep", "60"}, (dest / "bin/app").string());
  ASSERT_TRUE(holder.running());

  // no waiting: fails at once
  auto start = Clock::now();
  int calls = 0;
  EXPECT_FALSE(
      sync(dest.path(), nullptr, &err, "", 0, [&](const std::string&, int, int) { ++calls; }));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(calls, 0);
  const std::string inUse =
      "'bin/app' is in use - could not replace it (The process cannot access the file because it "
      "is being used by another process.)";
  EXPECT_EQ(err, inUse);

  // three tries a second apart, then the same failure
  struct Wait {
    std::string path;
    int attempt, limit;
    Clock::time_point at;
  };
  std::vector<Wait> waits;
  EXPECT_FALSE(
      sync(dest.path(), nullptr, &err, "", 3, [&](const std::string& p, int attempt, int limit) {
        waits.push_back({p, attempt, limit, Clock::now()});
      }));
  EXPECT_EQ(err, inUse);
  ASSERT_EQ(waits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(waits[i].path, "bin/app");
    EXPECT_EQ(waits[i].attempt, i + 1);
    EXPECT_EQ(waits[i].limit, 3);
    if (i) {
      EXPECT_GE(waits[i].at - waits[i - 1].at, std::chrono::milliseconds(900));
    }
  }
  // the installed file kept its content; the new one waits in its ".part"
  EXPECT_EQ(qbtest::readFile(dest / "bin/app"), oldApp);
  EXPECT_EQ(qbtest::readFile(dest / "bin/app.part"), newApp);

  // once the holder is gone the file is replaced; its ".part" is complete
  // and is kept as it is, so nothing is fetched again
  holder.stop();
  std::size_t appChunks = 0;
  for (const auto& f : manifest_["files"])
    if (f["path"].asString() == "bin/app") appChunks = f["chunks"].size();
  varn::SyncStats st;
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  EXPECT_GT(appChunks, 0u);
  EXPECT_EQ(st.downloaded, 0u);
  EXPECT_EQ(st.reused, slots());
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));
}

TEST_F(Sync, PartFileOfALaterFileSuppliesChunks) {
  // A failed sync left "data/notes.txt.part" behind. The next build's program
  // holds the same bytes; "bin/app" comes first in the manifest, so that
  // ".part" is still intact when the program is written and its chunks are
  // reused instead of fetched.
  qbtest::TempDir dest;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), nullptr, &err)) << err;
  changeProgram();
  qbtest::writeFile(dest / "data/notes.txt.part", qbtest::readFile(src_ / "bin/app"));
  markAsASyncs(dest / "data/notes.txt.part", "data/notes.txt");

  varn::SyncStats st;
  ASSERT_TRUE(sync(dest.path(), &st, &err)) << err;
  EXPECT_EQ(st.downloaded, 0u);
  EXPECT_EQ(st.reused, slots());
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));
}

TEST_F(Sync, TargetIsReplacedWhenItsHolderExitsDuringTheWait) {
  qbtest::TempDir dest;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), nullptr, &err)) << err;
  changeProgram();

  synctest::Child holder({"/bin/sleep", "60"}, (dest / "bin/app").string());
  ASSERT_TRUE(holder.running());
  std::vector<int> attempts;
  varn::SyncStats st;
  ASSERT_TRUE(sync(dest.path(), &st, &err, "", 20, [&](const std::string&, int attempt, int) {
    attempts.push_back(attempt);
    if (attempt == 2) holder.stop();  // the program exits during the second wait
  })) << err;
  EXPECT_EQ(attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(st.files, 5u);
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));
}

TEST_F(Sync, RunningProgramInTheFolderBlocksItsReplacement) {
  // publish a build whose program is a real executable, sync it and run it
  fs::copy_file("/bin/sleep", src_ / "bin/app", fs::copy_options::overwrite_existing);
  publish();
  qbtest::TempDir dest;
  std::string err;
  ASSERT_TRUE(sync(dest.path(), nullptr, &err)) << err;
  fs::permissions(dest / "bin/app", fs::perms::owner_all, fs::perm_options::add);
  synctest::Child running({(dest / "bin/app").string(), "60"});
  ASSERT_TRUE(running.running());

  changeProgram();
  EXPECT_FALSE(sync(dest.path(), nullptr, &err));
  EXPECT_EQ(err.rfind("'bin/app' is in use - could not replace it (", 0), 0u) << err;
  EXPECT_EQ(qbtest::readFile(dest / "bin/app"), qbtest::readFile("/bin/sleep"));

  running.stop();
  ASSERT_TRUE(sync(dest.path(), nullptr, &err)) << err;
  EXPECT_EQ(qbtest::readFile(dest / "bin/app"), qbtest::readFile(src_ / "bin/app"));
}

// A folder where the manifest puts a file is taken away and the file put in
// its place when it holds nothing but what syncs leave behind, and unless a
// program works in it; a folder holding anything else stays as it is; a link
// to a folder stands for itself and is replaced, never followed.
TEST_F(Sync, FolderWhereAFileGoesIsReplacedUnlessInUse) {
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  fs::create_directories(dest / "readme.txt/inner/deeper");
  fs::create_directories(dest / "data/notes.txt/empty-sub");
  std::string err;
  ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
  EXPECT_EQ(readTree(dest), readTree(src_.path()));

  // a folder in the way that holds a file of the user's, whatever its name
  // (a browser's partial download is called "<name>.part" too: no sync of
  // this build writes one inside a folder where the build has a file), or a
  // link to an outside folder: it stays whole, and so does what the link
  // leads to, and the sync leaves no temporary file of its own beside it
  qbtest::writeFile(dir / "beside/keep.txt", "beside\n");
  const std::vector<std::string> userFiles[] = {
      {"inner/save.dat"}, {"dl/movie.mkv.part", "notes.part-1"}, {"readme.txt.part"}, {}};
  for (const std::vector<std::string>& files : userFiles) {
    const bool link = files.empty();
    SCOPED_TRACE(link ? "a link" : files[0]);
    fs::remove(dest / "readme.txt");
    fs::create_directories(dest / "readme.txt");
    if (link) fs::create_directory_symlink(dir / "beside", dest / "readme.txt/link");
    for (const std::string& f : files)
      qbtest::writeFile(dest / "readme.txt" / f, "the user's " + f);
    EXPECT_FALSE(sync(dest, nullptr, &err));
    // It names one of the files in the way.
    std::set<std::string> said;
    for (const std::string& f : link ? std::vector<std::string>{"link"} : files)
      said.insert(
          "'readme.txt' is a folder holding files that this build does not list (such "
          "as 'readme.txt/" +
          f + "') - it is left as it is");
    EXPECT_EQ(said.count(err), 1u) << err;
    if (link) {
      EXPECT_TRUE(fs::is_symlink(dest / "readme.txt/link"));
    }
    for (const std::string& f : files)
      EXPECT_EQ(qbtest::readFile(dest / "readme.txt" / f), "the user's " + f);
    EXPECT_EQ(qbtest::readFile(dir / "beside/keep.txt"), "beside\n");
    EXPECT_FALSE(fs::exists(dest / "readme.txt.part"));
    fs::remove_all(dest / "readme.txt");
  }

  // a link to an outside folder, in the place of a file
  qbtest::writeFile(dir / "outside/keep.txt", "outside\n");
  fs::remove(dest / "readme.txt");
  fs::create_directory_symlink(dir / "outside", dest / "readme.txt");
  ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
  EXPECT_FALSE(fs::is_symlink(dest / "readme.txt"));
  EXPECT_EQ(qbtest::readFile(dest / "readme.txt"), "hello\n");
  EXPECT_EQ(qbtest::readFile(dir / "outside/keep.txt"), "outside\n");

  // a folder in which a program works is in use
  fs::remove(dest / "readme.txt");
  fs::create_directories(dest / "readme.txt/work");
  synctest::Child worker({"/bin/sleep", "60"}, "", (dest / "readme.txt/work").string());
  ASSERT_TRUE(worker.running());
  EXPECT_FALSE(sync(dest, nullptr, &err));
  EXPECT_EQ(err,
            "'readme.txt' is in use - could not replace it (The process cannot access the file "
            "because it is being used by another process.)");
  EXPECT_TRUE(fs::is_directory(dest / "readme.txt/work"));
  worker.stop();
  ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
  EXPECT_EQ(readTree(dest), readTree(src_.path()));
}

// Links already in an install folder never carry a write out of it: a linked
// folder on the way to a file fails the sync before anything is written, and
// a link planted under a ".part" name is removed, not written through.
TEST_F(Sync, LinksInTheInstallFolderAreNeverWrittenThrough) {
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  fs::create_directories(dest);
  fs::create_directory_symlink(outside, dest / "bin");
  std::string err;
  EXPECT_FALSE(sync(dest, nullptr, &err));
  EXPECT_EQ(err, "unsafe path in manifest: bin/app (a folder on its way is a link)");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(readTree(dest), (std::map<std::string, std::string>{}));

  fs::remove(dest / "bin");
  qbtest::writeFile(outside / "victim.txt", "precious\n");
  fs::create_symlink(outside / "victim.txt", dest / "readme.txt.part");
  ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
  EXPECT_EQ(qbtest::readFile(outside / "victim.txt"), "precious\n");
  EXPECT_EQ(readTree(dest), readTree(src_.path()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "readme.txt.part")));
}

// What a manifest says about its files must hold together before anything
// is written: no path twice, no path that is another's temporary file, chunk
// sizes within the largest chunk and adding up to the file's size, and a
// local copy of a chunk only when it is as long as the manifest says.
TEST_F(Sync, ManifestsThatDoNotHoldTogetherWriteNothing) {
  const std::string local = qbtest::randomBytes(12000, 5);
  const std::string h = varn::blake3Hex(local);
  auto file = [](const std::string& path, std::uint64_t size, const std::string& hash,
                 std::uint64_t n) {
    Json::Value f(Json::objectValue);
    f["path"] = path;
    f["size"] = Json::UInt64(size);
    f["chunks"] = Json::Value(Json::arrayValue);
    if (!hash.empty()) {
      Json::Value c(Json::objectValue);
      c["h"] = hash;
      c["n"] = Json::UInt64(n);
      f["chunks"].append(c);
    }
    return f;
  };
  std::string deepPath;
  while (deepPath.size() < 4100) deepPath += std::string(200, 'd') + "/";
  deepPath += "f";
  struct Case {
    const char* name;
    std::vector<Json::Value> files;
    std::string message;
  } cases[] = {
      {"a path and its temporary file",
       {file("x.part", 0, "", 0), file("x", 0, "", 0)},
       "path in manifest collides with the temporary file of another: x.part"},
      {"a file and a folder of that name",
       {file("a", 0, "", 0), file("a/b", 0, "", 0)},
       "paths in manifest collide: a is a file, and a/b lies in a folder of that name"},
      {"a folder and then a file of that name",
       {file("d/e/f", 0, "", 0), file("d/e", 0, "", 0)},
       "paths in manifest collide: d/e is a file, and d/e/f lies in a folder of that name"},
      {"a path twice",
       {file("a", 0, "", 0), file("b", 0, "", 0), file("a", 0, "", 0)},
       "duplicate path in manifest: a"},
      {"a chunk beyond the largest",
       {file("big", 1500000000, h, 1500000000)},
       "chunk too large in manifest: big"},
      {"chunks short of the size", {file("s", 12001, h, 12000)}, "size mismatch for s"},
      // the path is shown whole, with what it holds that a message cannot
      {"a NUL inside a path",
       {file(std::string("ok\0/../x", 8), 0, "", 0)},
       "unsafe path in manifest: ok\\x00/../x"},
      {"a line break inside a path",
       {file("a\n", 12000, h, 12000), file("b\n", 12001, h, 12000)},
       "size mismatch for b\\x0a"},
      // beyond what the file system takes below the install folder
      {"a name longer than a file name",
       {file(std::string(256, 'n'), 0, "", 0)},
       "path too long in manifest: " + std::string(256, 'n')},
      {"a name that leaves no room for its temporary name",
       {file("d/" + std::string(251, 'n'), 0, "", 0)},
       "path too long in manifest: d/" + std::string(251, 'n')},
      {"a path longer than one call takes",
       {file("ok", 0, "", 0), file(deepPath, 0, "", 0)},
       "path too long in manifest: " + deepPath},
      {"no chunks for a size", {file("s", 12000, "", 0)}, "size mismatch for s"},
      // the local copy is 12,000 bytes: it must not stand in for a 5-byte chunk,
      // and the fetched one is no better; the ".part" file made for it got no
      // byte and does not stay
      {"a local chunk of another length", {file("five", 5, h, 5)}, "chunk size mismatch for " + h},
  };
  std::string err;
  ASSERT_TRUE(bucket_.store->put(bucket_.store->chunkKey(h), local, &err)) << err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value m = manifest_;
    m["files"] = Json::Value(Json::arrayValue);
    for (const auto& f : c.files) m["files"].append(f);
    putManifest(m);
    qbtest::TempDir dir;
    const fs::path dest = dir / "install";
    qbtest::writeFile(dest / "old/local.bin", local);  // offers the chunk locally
    EXPECT_FALSE(sync(dest, nullptr, &err));
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(readTree(dest), (std::map<std::string, std::string>{{"old/local.bin", local}}));
  }
}

// The temporary name of a file may be taken by a folder: by one the manifest
// makes ("x.part/y" beside "x") or by one already in the install folder. The
// file is then written under another temporary name and the folder stays.
TEST_F(Sync, AFolderNamedLikeATemporaryFileIsLeftAlone) {
  qbtest::TempDir src("sync-src");
  synctest::writeTree(src.path(), {{"x.part/y", "inside\n"}, {"x", "the file\n"}});
  std::string err;
  ASSERT_TRUE(varn::publish(bucket_.store.get(), src.str(), "ch", true, "", nullptr, &err)) << err;
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  qbtest::writeFile(dest / "readme.part/keep.txt", "kept\n");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
    EXPECT_EQ(
        readTree(dest),
        (std::map<std::string, std::string>{
            {"readme.part/keep.txt", "kept\n"}, {"x", "the file\n"}, {"x.part/y", "inside\n"}}));
  }
  // one of the build's files already in the folder, and a folder where its
  // temporary file goes
  // and someone's own file under the next temporary name, which is neither
  // removed nor written into
  qbtest::writeFile(dest / "x.part-1", "left over\n");
  fs::remove(dest / "x");
  ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
  EXPECT_EQ(qbtest::readFile(dest / "x"), "the file\n");
  EXPECT_TRUE(fs::is_directory(dest / "x.part"));
  EXPECT_EQ(qbtest::readFile(dest / "x.part-1"), "left over\n");
  EXPECT_FALSE(fs::exists(dest / "x.part-2"));
}

// Links in an install folder are not read through: a link to a file holding
// the build's chunks offers none of them, and a folder swapped for a link
// while a file is written does not carry the file out: it is renamed within
// the folder its ".part" file was made in.
TEST_F(Sync, LinksAreNeitherReadNorRenamedThrough) {
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  const fs::path outside = dir / "outside";
  synctest::writeTree(outside, {{"app-copy", qbtest::readFile(src_ / "bin/app")}});
  fs::create_directories(dest);
  fs::create_symlink(outside / "app-copy", dest / "linked-app");
  varn::SyncStats st;
  std::string err;
  ASSERT_TRUE(sync(dest, &st, &err)) << err;
  EXPECT_EQ(st.reused, 0u);
  EXPECT_EQ(st.downloaded, uniqueHashes().size());

  // swap "bin" for a link to outside once the program's chunks are written
  std::size_t appChunks = 0;
  for (const auto& f : manifest_["files"])
    if (f["path"].asString() == "bin/app") appChunks = f["chunks"].size();
  ASSERT_EQ(manifest_["files"][0]["path"].asString(), "bin/app");
  changeProgram();
  qbtest::writeFile(outside / "app.part", "planted\n");
  varn::SyncOptions options = into(dest);
  bool swapped = false;
  options.progress = [&](std::uint64_t done, std::uint64_t, std::int64_t) {
    if (done != appChunks || swapped) return;
    swapped = true;
    fs::rename(dest / "bin", dest / "bin-moved");
    fs::create_directory_symlink(outside, dest / "bin");
  };
  ASSERT_TRUE(varn::syncChannel(bucket_.store.get(), options, &st, &err)) << err;
  EXPECT_TRUE(swapped);
  EXPECT_EQ(qbtest::readFile(dest / "bin-moved/app"), qbtest::readFile(src_ / "bin/app"));
  EXPECT_FALSE(fs::exists(outside / "app"));
  EXPECT_EQ(qbtest::readFile(outside / "app.part"), "planted\n");
}

// Two syncs into one folder at once, on two threads: while the first stands
// still in a chunk request, the second fails at once naming the folder and
// writes nothing; the first then completes the install. A folder reached by
// another spelling, or through a link, is the same folder.
TEST_F(Sync, ASecondSyncIntoTheSameFolderFailsWhileTheFirstRuns) {
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  fs::create_directories(dest);
  fs::create_directory_symlink(dest, dir / "link");
  synctest::RecordingStore held(bucket_.store.get());
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false, released = false;
  held.before = [&](const std::string& method, const std::string& key) {
    if (method != "GET" || key.rfind("chunks/", 0) != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (holding) return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  std::string firstErr;
  bool firstOk = false;
  std::thread first([&] { firstOk = varn::syncChannel(&held, into(dest), nullptr, &firstErr); });
  bool reached = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    reached = changed.wait_for(lock, std::chrono::minutes(1), [&] { return holding; });
  }
  EXPECT_TRUE(reached);
  const auto before = readTree(dest);
  for (const fs::path& other : {dest, dir / "link", dest / "."}) {
    std::string err;
    EXPECT_FALSE(varn::syncChannel(bucket_.store.get(), into(other), nullptr, &err));
    EXPECT_EQ(err, "another sync is writing into " + other.string());
  }
  EXPECT_EQ(readTree(dest), before);
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  first.join();
  EXPECT_TRUE(firstOk) << firstErr;
  EXPECT_EQ(readTree(dest), readTree(src_.path()));
  std::string err;
  EXPECT_TRUE(varn::syncChannel(bucket_.store.get(), into(dir / "link"), nullptr, &err)) << err;
}

// The ".part" file a sync writes is put in place only while its name still
// stands for that file: one swapped for another file meanwhile is neither
// installed nor removed, and the sync fails.
TEST_F(Sync, ATemporaryFileSwappedWhileItIsWrittenIsNotInstalled) {
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  ASSERT_EQ(manifest_["files"][0]["path"].asString(), "bin/app");
  varn::SyncOptions options = into(dest);
  bool swapped = false;
  options.progress = [&](std::uint64_t done, std::uint64_t, std::int64_t) {
    if (done != 1) return;
    swapped = true;
    fs::remove(dest / "bin/app.part");
    qbtest::writeFile(dest / "bin/app.part", "someone else's\n");
  };
  std::string err;
  EXPECT_FALSE(varn::syncChannel(bucket_.store.get(), options, nullptr, &err));
  EXPECT_TRUE(swapped);
  EXPECT_EQ(err, (dest / "bin/app.part").string() +
                     " was changed by another program while 'bin/app' was written into it - it "
                     "is not installed");
  EXPECT_FALSE(fs::exists(dest / "bin/app"));
  EXPECT_EQ(qbtest::readFile(dest / "bin/app.part"), "someone else's\n");
}

// What a sync finds under the temporary names of a file: only a file that
// carries a sync's mark is a sync's own; under "<file>.part" it is resumed
// when it is a plain file of one link and replaced otherwise, and a link
// there is replaced too. Anything else is a person's: a file without the
// mark (under any of the names) or a folder stays as it is, and the next
// free name is taken.
TEST_F(Sync, TemporaryNamesFoundInTheFolder) {
  ASSERT_EQ(manifest_["files"][0]["path"].asString(), "bin/app");
  const std::string app = qbtest::readFile(src_ / "bin/app");
  const std::string firstChunk = app.substr(0, manifest_["files"][0]["chunks"][0]["n"].asUInt64());
  struct Case {
    const char* name;
    std::function<void(const fs::path& dest, const fs::path& outside)> setUp;
    bool resumed;                             // bin/app is the ".part" file found
    std::map<std::string, std::string> kept;  // besides the build, in the folder
  };
  const std::vector<Case> cases = {
      {"left by a sync stopped in the file",
       [&](const fs::path& d, const fs::path&) {
         qbtest::writeFile(d / "bin/app.part", firstChunk);
         markAsASyncs(d / "bin/app.part", "bin/app");
       },
       true,
       {}},
      {"holding none of the file's chunks",
       [&](const fs::path& d, const fs::path&) {
         qbtest::writeFile(d / "bin/app.part", "junk");
         markAsASyncs(d / "bin/app.part", "bin/app");
       },
       false,
       {}},
      {"linked elsewhere as well",
       [&](const fs::path& d, const fs::path& o) {
         qbtest::writeFile(o / "other", firstChunk);
         markAsASyncs(o / "other", "bin/app");
         fs::create_directories(d / "bin");
         fs::create_hard_link(o / "other", d / "bin/app.part");
       },
       false,
       {}},
      {"a person's own, without the mark",
       [&](const fs::path& d, const fs::path&) {
         qbtest::writeFile(d / "bin/app.part", firstChunk);
         qbtest::writeFile(d / "bin/app.part-1", "a sync's");
         markAsASyncs(d / "bin/app.part-1", "bin/app");
       },
       false,
       {{"bin/app.part", firstChunk}}},
      {"a link to a file outside",
       [&](const fs::path& d, const fs::path& o) {
         qbtest::writeFile(o / "other", firstChunk);
         fs::create_directories(d / "bin");
         fs::create_symlink(o / "other", d / "bin/app.part");
       },
       false,
       {}},
      {"a folder, and someone's files under the next names",
       [&](const fs::path& d, const fs::path&) {
         qbtest::writeFile(d / "bin/app.part/inside", "x");
         qbtest::writeFile(d / "bin/app.part-1", firstChunk);
         qbtest::writeFile(d / "bin/app.part-2", "mine");
       },
       false,
       {{"bin/app.part/inside", "x"}, {"bin/app.part-1", firstChunk}, {"bin/app.part-2", "mine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dir;
    const fs::path dest = dir / "install";
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    c.setUp(dest, outside);
    struct stat found {};
    const bool partThere = ::lstat((dest / "bin/app.part").c_str(), &found) == 0;
    std::string err;
    ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
    auto expected = readTree(src_.path());
    expected.insert(c.kept.begin(), c.kept.end());
    EXPECT_EQ(readTree(dest), expected);
    if (c.resumed) {
      ASSERT_TRUE(partThere);
      EXPECT_EQ(inodeOf(dest / "bin/app"), found.st_ino);
    }
    if (fs::exists(outside / "other")) {
      EXPECT_EQ(qbtest::readFile(outside / "other"), firstChunk);
      EXPECT_EQ(fs::hard_link_count(outside / "other"), 1u);
    }
  }
}

// A sync stopped part-way through a large file resumes it: the chunks
// already in its ".part" file are read back, checked and kept, and only the
// others are fetched. A kept chunk whose bytes changed is fetched again, and
// a ".part" file that is also linked elsewhere is started afresh.
TEST_F(Sync, AnInterruptedFileResumesWithOnlyTheMissingChunks) {
  qbtest::TempDir src("sync-src");
  const std::string big = qbtest::randomBytes(40 * 1024 * 1024 + 7, 31);
  synctest::writeTree(src.path(), {{"big.bin", big}});
  std::string err;
  ASSERT_TRUE(varn::publish(bucket_.store.get(), src.str(), "ch", true, "", nullptr, &err)) << err;
  const Json::Value m = testjson::parse(getObject(bucket_.name, "channels/ch/manifest.json"));
  const Json::Value chunks = m["files"][0]["chunks"];
  const std::size_t total = chunks.size();
  ASSERT_GE(total, 4u);
  const std::size_t stopAfter = total / 2;
  std::uint64_t firstChunk = chunks[0]["n"].asUInt64();

  struct Case {
    const char* name;
    bool flipFirstChunk;
    bool linkElsewhere;
    std::size_t fetched;
  } cases[] = {
      {"as the stopped sync left it", false, false, total - stopAfter},
      {"its first chunk changed", true, false, total - stopAfter + 1},
      {"linked elsewhere as well", false, true, total},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dir;
    const fs::path dest = dir / "install";
    StoppingStore stopping(bucket_.store.get(), stopAfter);
    varn::SyncOptions options = into(dest);
    EXPECT_FALSE(varn::syncChannel(&stopping, options, nullptr, &err));
    EXPECT_EQ(err, "the store stopped answering");
    const fs::path part = dest / "big.bin.part";
    ASSERT_TRUE(fs::exists(part));
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < stopAfter; ++i)
      written += chunks[Json::ArrayIndex(i)]["n"].asUInt64();
    ASSERT_EQ(fs::file_size(part), written);
    if (c.flipFirstChunk) {
      std::string bytes = qbtest::readFile(part);
      bytes[firstChunk / 2] ^= 0x5a;
      qbtest::writeFile(part, bytes);
    }
    if (c.linkElsewhere) fs::create_hard_link(part, dir / "elsewhere");

    synctest::RecordingStore counting(bucket_.store.get());
    varn::SyncStats st;
    ASSERT_TRUE(varn::syncChannel(&counting, options, &st, &err)) << err;
    std::size_t gets = 0;
    for (const auto& call : counting.calls())
      if (call.method == "GET" && call.key.rfind("chunks/", 0) == 0) ++gets;
    EXPECT_EQ(gets, c.fetched);
    EXPECT_EQ(st.downloaded, c.fetched);
    EXPECT_EQ(st.reused, total - c.fetched);
    EXPECT_EQ(qbtest::readFile(dest / "big.bin"), big);
    EXPECT_FALSE(fs::exists(part));
    if (c.linkElsewhere) {
      EXPECT_EQ(qbtest::readFile(dir / "elsewhere"), big.substr(0, written));
    }
  }
}

TEST_F(Sync, DryRunCountsWithoutWriting) {
  qbtest::TempDir dir;
  const fs::path dest = dir / "install";
  varn::SyncPlan plan;
  std::string err;
  ASSERT_TRUE(varn::planSync(bucket_.store.get(), into(dest), &plan, &err)) << err;
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(plan.files, 5u);
  EXPECT_EQ(plan.chunkSlots, slots());
  EXPECT_EQ(plan.uniqueChunks, uniqueHashes().size());
  EXPECT_LT(plan.uniqueChunks, plan.chunkSlots);  // the copy shares its chunks
  EXPECT_EQ(plan.alreadyLocal, 0u);
  EXPECT_EQ(plan.toDownload, plan.uniqueChunks);
  EXPECT_EQ(plan.bytesToDownload, manifest_["stats"]["unique_bytes"].asInt64());

  // after an install lost one file, only that file's chunks are to download
  ASSERT_TRUE(sync(dest, nullptr, &err)) << err;
  fs::remove(dest / "data/notes.txt");
  std::uint64_t notesChunks = 0;
  std::int64_t notesBytes = 0;
  for (const auto& f : manifest_["files"])
    if (f["path"].asString() == "data/notes.txt")
      for (const auto& c : f["chunks"]) {
        ++notesChunks;
        notesBytes += c["n"].asInt64();
      }
  varn::Manifest typed;
  ASSERT_TRUE(varn::parseManifest(testjson::write(manifest_), typed, &err)) << err;
  ASSERT_TRUE(varn::planFromManifest(dest.string(), typed, &plan));
  EXPECT_EQ(plan.toDownload, notesChunks);
  EXPECT_EQ(plan.alreadyLocal, plan.uniqueChunks - notesChunks);
  EXPECT_EQ(plan.bytesToDownload, notesBytes);
  EXPECT_FALSE(fs::exists(dest / "data/notes.txt"));
}

// The index is built from many files at once; the first place found for a
// hash must still be the first in the order of the folder walk.
// Chunks fetched side by side (as a restore of the server's data does):
// many files of one or two chunks, so that several files are under way at
// once, beside the shared, compressed and empty ones of the fixture.
class SyncSideBySide : public Sync {
 protected:
  static constexpr std::size_t kFetches = 4;

  void SetUp() override {
    Sync::SetUp();
    std::map<std::string, std::string> more;
    for (int i = 0; i < 10; ++i)
      more["many/f" + std::to_string(i)] = qbtest::randomBytes(1536 * 1024 + i, 40 + i);
    synctest::writeTree(src_.path(), more);
    publish();
  }

  varn::SyncOptions sideBySide(const fs::path& dest, const std::string& channel = "ch") const {
    varn::SyncOptions options = into(dest, channel);
    options.parallelFetches = kFetches;
    return options;
  }

  // Every file in dest that is not a temporary one holds the published bytes.
  void expectOnlyRightFiles(const fs::path& dest) {
    const auto published = readTree(src_.path());
    for (const auto& [path, bytes] : readTree(dest)) {
      if (path.size() > 5 && path.compare(path.size() - 5, 5, ".part") == 0) continue;
      auto it = published.find(path);
      ASSERT_NE(it, published.end()) << path;
      EXPECT_TRUE(it->second == bytes) << path << " differs from the published file";
    }
  }

  std::string chunkOf(const std::string& path) const {
    for (const auto& f : manifest_["files"])
      if (f["path"].asString() == path) return f["chunks"][0]["h"].asString();
    ADD_FAILURE() << path << " is not in the manifest";
    return "";
  }
};

TEST_F(SyncSideBySide, MakesTheSameFolderFromTheStoreASealedStoreOrLinks) {
  std::string key, err;
  ASSERT_TRUE(varn::parseEncryptionKey(varn::generateEncryptionKey(), key));
  std::shared_ptr<varn::StorageProvider> sealed =
      varn::makeEncryptedProvider(varn::makeS3Provider(bucket_.config), key);
  ASSERT_TRUE(varn::publish(sealed.get(), src_.str(), "sealed", true, "", nullptr, &err)) << err;
  std::int64_t plainBytes = 0;
  for (const auto& [k, size] : listObjects(bucket_.name, "chunks/"))
    if (uniqueHashes().count(k.substr(k.rfind('/') + 1))) plainBytes += size;

  struct Source {
    const char* name;
    std::shared_ptr<varn::StorageProvider> store;
    std::string channel;
    bool plainObjects;  // the fetched objects are the plain store's
  };
  const Source sources[] = {
      {"store", varn::makeS3Provider(bucket_.config), "ch", true},
      {"sealed store", sealed, "sealed", false},
      {"presigned links",
       varn::makeLinkStore({link("channels/ch/manifest.json"), "", chunkLinks()},
                           varn::makeS3Provider({"http://127.0.0.1:1", "", "none", "k", "s"})),
       "ch", true},
  };
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    qbtest::TempDir dir;
    const fs::path dest = dir / "install";
    varn::SyncOptions options = sideBySide(dest, source.channel);
    std::vector<std::uint64_t> done;
    options.progress = [&](std::uint64_t n, std::uint64_t, std::int64_t) { done.push_back(n); };
    varn::SyncStats st;
    ASSERT_TRUE(varn::syncChannel(source.store.get(), options, &st, &err)) << err;
    EXPECT_EQ(readTree(dest), readTree(src_.path()));
    EXPECT_EQ(st.files, manifest_["files"].size());
    EXPECT_EQ(st.chunks, slots());
    EXPECT_EQ(st.downloaded, uniqueHashes().size());  // the copy still comes from memory
    EXPECT_EQ(st.reused, 0u);
    EXPECT_EQ(st.bytesUnpacked, manifest_["stats"]["unique_bytes"].asInt64());
    if (source.plainObjects) {
      EXPECT_EQ(st.bytesOnWire, plainBytes);
    }
    ASSERT_EQ(done.size(), slots());
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], i + 1);
  }
}

TEST_F(SyncSideBySide, ChunkRequestsAreUnderWayTogether) {
  // The first chunk request is held until a second one has started: with one
  // request at a time it would wait here to the end and the sync would still
  // succeed, so the test fails instead of hanging.
  synctest::RecordingStore store(bucket_.store.get());
  std::mutex mutex;
  std::condition_variable changed;
  int started = 0;
  bool overlapped = false;
  store.before = [&](const std::string& method, const std::string& key) {
    if (method != "GET" || key.rfind("chunks/", 0) != 0) return;
    std::unique_lock<std::mutex> lock(mutex);
    changed.notify_all();
    if (++started == 1)
      overlapped = changed.wait_for(lock, std::chrono::minutes(2), [&] { return started > 1; });
  };
  qbtest::TempDir dest;
  std::string err;
  ASSERT_TRUE(varn::syncChannel(&store, sideBySide(dest.path()), nullptr, &err)) << err;
  EXPECT_TRUE(overlapped);
  EXPECT_GE(store.maxConcurrent(), 2);
  EXPECT_LE(store.maxConcurrent(), static_cast<int>(kFetches));
  EXPECT_EQ(readTree(dest.path()), readTree(src_.path()));
}

TEST_F(SyncSideBySide, AFailureEndsTheSyncWithItsMessageAndASecondSyncEndsWell) {
  const std::string middle = chunkOf("many/f5");
  const std::string middleKey = bucket_.store->chunkKey(middle);
  const std::string stored = getObject(bucket_.name, middleKey);
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    std::size_t answered;   // chunk requests the store answers; all when 0
    std::size_t fileLimit;  // bytes a file may grow to; no limit when 0
    std::string message;    // with "<dest>" for the folder synced into
    std::string notInstalled;
  };
  const Case cases[] = {
      {"an object missing", [&] { synctest::removeObject(bucket_.name, middleKey); },
       [&] { putObject(bucket_.name, middleKey, stored); }, 0, 0,
       "GET " + middleKey + " -> HTTP 404 ", "many/f5"},
      {"an object tampered with", [&] { putObject(bucket_.name, middleKey, "garbage"); },
       [&] { putObject(bucket_.name, middleKey, stored); }, 0, 0,
       "chunk " + middle + " failed to decode/verify (corrupt or tampered)" + damaged(middle),
       "many/f5"},
      {"the store stops answering", [] {}, [] {}, 6, 0, "the store stopped answering", ""},
      // the first file in manifest order is the program of 6 MiB
      {"a write fails", [] {}, [] {}, 0, 2 * 1024 * 1024,
       "write failed for <dest>/bin/app.part: File too large - 'bin/app' is 6.0 MiB (6291555 "
       "bytes), more than a file may grow to here; what was written of it is removed",
       "bin/app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dir;
    const fs::path dest = dir / "install";
    c.breakIt();
    StoppingStore stopping(bucket_.store.get(), c.answered ? c.answered : SIZE_MAX);
    std::string err;
    {
      std::optional<qbtest::FileSizeLimit> limit;
      if (c.fileLimit) limit.emplace(c.fileLimit);
      EXPECT_FALSE(varn::syncChannel(&stopping, sideBySide(dest), nullptr, &err));
    }
    c.mendIt();
    std::string message = c.message;
    if (auto at = message.find("<dest>"); at != std::string::npos)
      message.replace(at, 6, dest.string());
    EXPECT_EQ(err, message);
    expectOnlyRightFiles(dest);
    if (!c.notInstalled.empty()) {
      EXPECT_FALSE(fs::exists(dest / c.notInstalled));
    }
    // A write without room leaves none of the files it wrote into, also
    // those the fetching threads wrote into ahead of it.
    if (c.fileLimit) {
      for (const auto& [path, bytes] : readTree(dest))
        EXPECT_EQ(path.find(".part"), std::string::npos) << path;
    }
    // Whatever the fetching threads left behind, the next sync ends well.
    varn::SyncStats st;
    ASSERT_TRUE(varn::syncChannel(bucket_.store.get(), sideBySide(dest), &st, &err)) << err;
    EXPECT_EQ(readTree(dest), readTree(src_.path()));
  }
}

TEST(LocalIndex, FirstPlaceInWalkOrderWins) {
  varn::coreInit();
  qbtest::TempDir dir;
  const std::string shared = qbtest::randomBytes(1500 * 1024, 1);
  std::map<std::string, std::string> files;
  for (int i = 0; i < 40; ++i) {
    std::string name = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
    files[name] = i % 3 == 0 ? shared : qbtest::randomBytes(200 * 1024 + i, 100 + i % 7);
  }
  synctest::writeTree(dir.path(), files);
  fs::create_directory_symlink(dir / "d0", dir / "linked");  // not entered

  varn::LocalIndex index;
  varn::buildLocalIndex(dir.str(), index);

  synctest::expectWalkOrderIndex(dir.path(), index);

  varn::LocalIndex none;
  varn::buildLocalIndex((dir / "missing").string(), none);
  varn::buildLocalIndex((dir / "d0/f0").string(), none);  // a file, not a folder
  EXPECT_TRUE(none.empty());
}

}  // namespace
