// Checking installed folders against manifests, quick (sizes) and full (chunk
// hashes), and through a real S3-compatible server (moto).
#include "varn/verify.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "json_doc.h"
#include "qbtest/qbtest.h"
#include "sync_helpers.h"
#include "varn/core.h"
#include "varn/link_store.h"
#include "varn/manifest.h"
#include "varn/publish.h"
#include "varn/s3_signing.h"
#include "varn/signing.h"

namespace {
namespace fs = std::filesystem;

struct Bad {
  std::string path, reason;
  bool operator==(const Bad& o) const { return path == o.path && reason == o.reason; }
};
std::ostream& operator<<(std::ostream& os, const Bad& b) {
  return os << b.path << " (" << b.reason << ")";
}

class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    varn::coreInit();
    synctest::writeTree(src_.path(), {{"bin/app", qbtest::randomBytes(9 * 1024 * 1024, 31)},
                                      {"lib/core.dat", qbtest::randomBytes(700 * 1024, 32)},
                                      {"empty", ""},
                                      {"notes.txt", synctest::textBytes(50000, 33)}});
    std::string err;
    std::string text = varn::buildManifest(src_.str(), nullptr, &err);
    ASSERT_FALSE(text.empty()) << err;
    manifest_ = testjson::parse(text);
    for (const auto& f : manifest_["files"]) {
      slots_ += f["chunks"].size();
      total_ += f["size"].asInt64();
      if (f["path"].asString() == "bin/app") appChunks_ = f["chunks"];
    }
    ASSERT_GE(appChunks_.size(), 2u) << "the program must span several chunks";
  }

  // A copy of the build to damage.
  void install(const fs::path& dest) { fs::copy(src_.path(), dest, fs::copy_options::recursive); }

  bool run(const fs::path& dest, bool quick, varn::VerifyStats& st, std::vector<Bad>& bad,
           std::string* err = nullptr) {
    bad.clear();
    varn::VerifyOptions options;
    options.folder = dest.string();
    options.onBad = [&](const std::string& p, const std::string& r) { bad.push_back({p, r}); };
    options.quick = quick;
    return varn::verifyInstall(testjson::manifest(manifest_), options, &st, err);
  }

  qbtest::TempDir src_{"verify-src"};
  Json::Value manifest_;
  Json::Value appChunks_;
  std::uint64_t slots_ = 0;
  std::int64_t total_ = 0;
};

TEST_F(Verify, IntactInstallPassesBothModes) {
  qbtest::TempDir dir;
  install(dir / "i");
  qbtest::writeFile(dir / "i/extra.txt", "not listed");  // extra files change nothing
  fs::create_directories(dir / "i/extra-folder");
  varn::VerifyStats st;
  std::vector<Bad> bad;
  std::vector<std::uint64_t> done;
  varn::VerifyOptions options;
  options.folder = (dir / "i").string();
  options.onBad = [&](auto& p, auto& r) { bad.push_back({p, r}); };
  options.progress = [&](std::uint64_t d, std::uint64_t t, std::int64_t) {
    EXPECT_EQ(t, slots_);
    done.push_back(d);
  };
  ASSERT_TRUE(varn::verifyInstall(testjson::manifest(manifest_), options, &st, nullptr));
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(st.files, 4u);
  EXPECT_EQ(st.ok, 4u);
  EXPECT_EQ(st.missing + st.corrupt, 0u);
  EXPECT_EQ(st.chunksChecked, slots_);
  EXPECT_EQ(st.bytesChecked, total_);
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back(), slots_);

  ASSERT_TRUE(run(dir / "i", true, st, bad));
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(st.ok, 4u);
  EXPECT_EQ(st.chunksChecked, 0u);
  EXPECT_EQ(st.bytesChecked, 0);
}

// A link where a file or a folder of the build should be is not part of the
// install, whatever it points at: the files behind it count as missing in
// both modes, and no byte is read through it.
TEST_F(Verify, LinksInTheInstallAreNotFollowed) {
  qbtest::TempDir dir;
  install(dir / "i");
  install(dir / "copy");  // correct bytes outside the install
  fs::remove(dir / "i/notes.txt");
  fs::create_symlink(dir / "copy/notes.txt", dir / "i/notes.txt");
  fs::remove_all(dir / "i/lib");
  fs::create_directory_symlink(dir / "copy/lib", dir / "i/lib");
  const std::vector<Bad> expected = {{"lib/core.dat", "missing"}, {"notes.txt", "missing"}};
  for (bool quick : {true, false}) {
    SCOPED_TRACE(quick ? "quick" : "full");
    varn::VerifyStats st;
    std::vector<Bad> bad;
    ASSERT_TRUE(run(dir / "i", quick, st, bad));
    std::sort(bad.begin(), bad.end(), [](const Bad& a, const Bad& b) { return a.path < b.path; });
    EXPECT_EQ(bad, expected);
    EXPECT_EQ(st.missing, 2u);
    EXPECT_EQ(st.ok, 2u);
  }
}

TEST_F(Verify, DamagedFilesAreReportedWithTheirReason) {
  const std::uint64_t lastOffset = static_cast<std::uint64_t>(9 * 1024 * 1024) -
                                   appChunks_[appChunks_.size() - 1]["n"].asUInt64();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<Bad> quick, full;
    std::uint64_t fullChunksChecked;  // of the whole install
  };
  std::vector<Case> cases = {
      {"deleted",
       [](const fs::path& d) { fs::remove(d / "lib/core.dat"); },
       {{"lib/core.dat", "missing"}},
       {{"lib/core.dat", "missing"}},
       slots_ - 1},
      {"truncated",
       [](const fs::path& d) { fs::resize_file(d / "notes.txt", 100); },
       {{"notes.txt", "size mismatch"}},
       {{"notes.txt", "size mismatch"}},
       slots_ - 1},
      {"one byte flipped in the last chunk",
       [&](const fs::path& d) {
         std::string b = qbtest::readFile(d / "bin/app");
         b[lastOffset + 10] ^= 0x40;
         qbtest::writeFile(d / "bin/app", b);
       },
       {},
       {{"bin/app", "chunk hash mismatch"}},
       slots_ - 1},
      {"folder in place of a file",
       [](const fs::path& d) {
         fs::remove(d / "lib/core.dat");
         fs::create_directories(d / "lib/core.dat/inner");
       },
       {},
       {{"lib/core.dat", "truncated or unreadable"}},
       slots_ - 1},
      // a link is no file of the install, even one to the right bytes
      // beside it: a repair puts the file itself in its place
      {"link to the right bytes",
       [](const fs::path& d) {
         fs::rename(d / "notes.txt", d / "elsewhere.txt");
         fs::create_symlink("elsewhere.txt", d / "notes.txt");
       },
       {{"notes.txt", "missing"}},
       {{"notes.txt", "missing"}},
       slots_ - 1},
      {"dangling link",
       [](const fs::path& d) {
         fs::remove(d / "empty");
         fs::create_symlink("nowhere", d / "empty");
       },
       {{"empty", "missing"}},
       {{"empty", "missing"}},
       slots_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dir;
    install(dir / "i");
    c.damage(dir / "i");
    varn::VerifyStats st;
    std::vector<Bad> bad;
    ASSERT_TRUE(run(dir / "i", true, st, bad));
    EXPECT_EQ(bad, c.quick);
    EXPECT_EQ(st.files, 4u);
    EXPECT_EQ(st.ok + st.missing + st.corrupt, 4u);
    ASSERT_TRUE(run(dir / "i", false, st, bad));
    EXPECT_EQ(bad, c.full);
    EXPECT_EQ(st.ok, 4u - c.full.size());
    EXPECT_EQ(st.chunksChecked, c.fullChunksChecked);
    std::uint64_t missing = 0;
    for (const auto& b : c.full) missing += b.reason == "missing";
    EXPECT_EQ(st.missing, missing);
    EXPECT_EQ(st.corrupt, c.full.size() - missing);
  }
}

// A path that leaves the folder, or one longer than a sync would install, is
// refused by the same rule as in a sync, before any file is looked at.
TEST_F(Verify, UnsafePathIsRefusedBeforeAnyFileIsLookedAt) {
  std::string deep;
  while (deep.size() < 4100) deep += std::string(250, 'd') + "/";
  deep += "f";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../outside", "unsafe path in manifest: ../outside"},
      {std::string("a\0b", 3), "unsafe path in manifest: a\\x00b"},
      {deep, "path too long in manifest: " + deep},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(message.substr(0, 40));
    Json::Value m = manifest_;
    Json::Value entry(Json::objectValue);
    entry["path"] = path;
    entry["size"] = 0;
    entry["chunks"] = Json::Value(Json::arrayValue);
    m["files"].append(entry);
    qbtest::TempDir dir;  // empty: every listed file would be missing
    int calls = 0;
    varn::VerifyStats st;
    st.files = 99;
    std::string err;
    varn::VerifyOptions options;
    options.folder = dir.str();
    options.onBad = [&](auto&, auto&) { ++calls; };
    options.quick = true;
    EXPECT_FALSE(varn::verifyInstall(testjson::manifest(m), options, &st, &err));
    EXPECT_EQ(err, message);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(st.files, 99u);
  }
}

// Chunk sizes are checked against the largest chunk and against the file's
// size before a byte is read or a buffer made: a manifest that lies about
// them is refused instead of trusted.
TEST_F(Verify, ChunkSizesThatDoNotHoldTogetherAreRefused) {
  qbtest::TempDir dir;
  install(dir / "i");
  struct Case {
    const char* name;
    std::function<void(Json::Value&)> change;
    std::string message;
  } cases[] = {
      {"a chunk of 1.5e9 bytes",
       [](Json::Value& f) {
         f["chunks"][0]["n"] = Json::UInt64(1500000000);
         f["size"] = Json::UInt64(1500000000);
       },
       "chunk too large in manifest: notes.txt"},
      // the right size and no chunks: nothing would ever be compared
      {"no chunks", [](Json::Value& f) { f["chunks"] = Json::Value(Json::arrayValue); },
       "size mismatch for notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value m = manifest_;
    for (auto& f : m["files"])
      if (f["path"].asString() == "notes.txt") c.change(f);
    for (bool quick : {false, true}) {
      varn::VerifyOptions options;
      options.folder = (dir / "i").string();
      options.quick = quick;
      varn::VerifyStats st;
      st.files = 7;
      std::string err;
      EXPECT_FALSE(varn::verifyInstall(testjson::manifest(m), options, &st, &err));
      EXPECT_EQ(err, c.message);
      EXPECT_EQ(st.files, 7u);
    }
  }
}

TEST_F(Verify, ChannelFromTheStoreOrALinkWithItsSignature) {
  auto bucket = synctest::freshBucket();
  varn::SigningKeyPair key, other;
  ASSERT_TRUE(varn::generateSigningKeyPair(key));
  ASSERT_TRUE(varn::generateSigningKeyPair(other));
  std::string err;
  ASSERT_TRUE(
      varn::publish(bucket.store.get(), src_.str(), "rel", false, key.secretHex, nullptr, &err))
      << err;
  qbtest::TempDir dir;
  install(dir / "i");
  fs::remove(dir / "i/notes.txt");

  const std::string manifestUrl =
      varn::presignGetUrl(bucket.config, "channels/rel/manifest.json", 300);
  const std::string sigUrl =
      varn::presignGetUrl(bucket.config, "channels/rel/manifest.json.sig", 300);
  for (bool links : {false, true}) {
    SCOPED_TRACE(links ? "links" : "store");
    auto store =
        links ? varn::makeLinkStore({manifestUrl, sigUrl, {}}, varn::makeS3Provider(bucket.config))
              : varn::makeS3Provider(bucket.config);
    std::vector<Bad> bad;
    varn::VerifyStats st;
    varn::VerifyOptions options;
    options.channel = "rel";
    options.folder = (dir / "i").string();
    options.verifyKey = key.publicHex;
    options.onBad = [&](auto& p, auto& r) { bad.push_back({p, r}); };
    ASSERT_TRUE(varn::verifyChannel(store.get(), options, &st, &err)) << err;
    EXPECT_EQ(bad, (std::vector<Bad>{{"notes.txt", "missing"}}));
    EXPECT_EQ(st.ok, 3u);
    EXPECT_EQ(st.missing, 1u);

    // another key: the manifest is refused and no file is looked at
    int calls = 0;
    varn::VerifyStats untouched;
    untouched.files = 42;
    options.verifyKey = other.publicHex;
    options.onBad = [&](auto&, auto&) { ++calls; };
    EXPECT_FALSE(varn::verifyChannel(store.get(), options, &untouched, &err));
    EXPECT_EQ(err, "signature does not verify");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(untouched.files, 42u);
  }
}

}  // namespace
