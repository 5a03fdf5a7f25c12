// Making sync descriptors over a real S3 server and fetching their links.
#include "varn/descriptor.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <set>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/hash.h"
#include "varn/link_store.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/storage.h"
#include "varn/sync.h"

namespace {

// These tests store chunks and manifests in a bucket of a local S3 server, have makeSyncDescriptor
// sign links to them, and fetch the links with plain libcurl. The fixture's store reads and writes
// objects, while config_ is also passed to makeSyncDescriptor. Objects have to be in the bucket
// before a link to them is fetched, but a link can be made for a signature that does not exist.
// The last test goes the whole way: publish, describe, parse, then sync from the links alone. The
// initialiser here runs coreInit before any test.
const bool kInit = (varn::coreInit(), true);

// A plain GET with libcurl, apart from the engine's own transfer code.
long fetch(const std::string& url, std::string& body) {
  // Returns the HTTP status, or -1 if there is no handle or the transfer fails. An HTTP error such
  // as 404 still counts as a completed transfer, so its status comes back and body holds the
  // server's error text.
  body.clear();
  CURL* h = curl_easy_init();
  if (!h) return -1;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  // The unary plus turns the lambda into a plain function pointer. curl_easy_setopt takes variadic
  // arguments and could not convert a lambda object by itself.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(p, s * n);
        // libcurl aborts the transfer if the callback reports fewer bytes than it was given.
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long status = -1;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

// A function that returns a value cannot use ASSERT, so a parse failure is recorded here and the
// caller goes on with whatever value resulted.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errs;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errs)) << errs;
  return v;
}

// Returning a set lets tests compare the exact members without regard to order, so an unexpected
// extra member fails as well as a missing one.
std::set<std::string> memberNames(const Json::Value& v) {
  auto names = v.getMemberNames();
  return {names.begin(), names.end()};
}

// Each test gets its own bucket, so the channels and chunks of one test are not seen by another.
// The helpers take the store as an argument so that they work on the encrypted provider as well as
// on store_.
class Descriptor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto moto = qbtest::motoServer();
    config_.endpoint = moto.endpoint;
    config_.region = moto.region;
    config_.bucket = qbtest::makeBucket("desc");
    config_.accessKey = "test";
    config_.secretKey = "test";
    store_ = varn::makeS3Provider(config_);
  }

  // Stores a chunk as its raw bytes under the store's chunk key; returns its hash.
  std::string putChunk(varn::StorageProvider* store, const std::string& bytes) {
    std::string hash = varn::blake3Hex(bytes), err;
    // The key comes from the store itself, because an encrypted store does not use the plain hash
    // in it.
    EXPECT_TRUE(store->put(store->chunkKey(hash), bytes, &err)) << err;
    return hash;
  }

  void putManifest(varn::StorageProvider* store, const std::string& channel,
                   const std::string& text) {
    std::string err;
    ASSERT_TRUE(store->put("channels/" + channel + "/manifest.json", text, &err)) << err;
  }

  // The length n is written as given and not compared with any stored chunk, so callers have to
  // pass the real size.
  static std::string chunkEntry(const std::string& hash, std::size_t n) {
    return R"({"h": ")" + hash + R"(", "n": )" + std::to_string(n) + "}";
  }

  varn::S3Config config_;
  std::unique_ptr<varn::StorageProvider> store_;
};

TEST_F(Descriptor, LinksFetchTheManifestItsSignatureAndEveryChunkOnce) {
  const std::string c1 = qbtest::randomBytes(3000, 1), c2 = qbtest::randomBytes(5000, 2),
                    c3 = qbtest::randomBytes(7, 3);
  const std::string h1 = putChunk(store_.get(), c1), h2 = putChunk(store_.get(), c2),
                    h3 = putChunk(store_.get(), c3);
  // h1 is used by two files and twice within one file
  const std::string manifest = R"({
  "build" : "b0b0", "channel" : "stable", "created" : 1700000123, "schema" : 1,
  "files" : [
    {"path": "a.bin", "size": 6000, "chunks": [)" +
                               chunkEntry(h1, 3000) + ", " + chunkEntry(h1, 3000) + R"(]},
    {"path": "b.bin", "size": 8007, "chunks": [)" +
                               chunkEntry(h2, 5000) + ", " + chunkEntry(h1, 3000) + ", " +
                               chunkEntry(h3, 7) + R"(]},
    {"path": "empty", "size": 0, "chunks": []}
  ]
})";
  putManifest(store_.get(), "stable", manifest);
  std::string err;
  // The text is no real signature. The descriptor only has to link to the object, and the fetch
  // below compares its bytes.
  ASSERT_TRUE(store_->put("channels/stable/manifest.json.sig", std::string(128, 'c'), &err));

  std::string text;
  ASSERT_TRUE(varn::makeSyncDescriptor(store_.get(), config_, "stable", 120, text, &err)) << err;
  EXPECT_EQ(text.rfind("{\n  \"build\" : ", 0), 0u) << text;  // two-blank indentation
  Json::Value d = parse(text);
  EXPECT_EQ(memberNames(d), (std::set<std::string>{"build", "channel", "chunks", "created",
                                                   "manifest_sig_url", "manifest_url"}));
  EXPECT_EQ(d["build"], "b0b0");
  EXPECT_EQ(d["channel"], "stable");
  EXPECT_EQ(d["created"].asInt64(), 1700000123);
  EXPECT_EQ(memberNames(d["chunks"]), (std::set<std::string>{h1, h2, h3}));

  std::string body;
  ASSERT_EQ(fetch(d["manifest_url"].asString(), body), 200);
  EXPECT_EQ(body, manifest);
  ASSERT_EQ(fetch(d["manifest_sig_url"].asString(), body), 200);
  EXPECT_EQ(body, std::string(128, 'c'));
  for (const auto& [hash, bytes] : {std::pair{h1, c1}, {h2, c2}, {h3, c3}}) {
    const std::string url = d["chunks"][hash].asString();
    // The link must name the bucket and then the chunk key in its path, with the signing
    // parameters after the question mark.
    EXPECT_NE(url.find("/" + config_.bucket + "/" + store_->chunkKey(hash) + "?"),
              std::string::npos)
        << url;
    // The lifetime of 120 seconds passed above must show in the link. The trailing & keeps a
    // longer number such as 1200 from matching.
    EXPECT_NE(url.find("X-Amz-Expires=120&"), std::string::npos) << url;
    ASSERT_EQ(fetch(url, body), 200) << url;
    EXPECT_EQ(body, bytes);
  }

  // the reader gives back exactly these links
  std::string manifestUrl, sigUrl;
  std::map<std::string, std::string> chunks;
  ASSERT_TRUE(varn::parseSyncDescriptor(text, &manifestUrl, &sigUrl, chunks, &err)) << err;
  EXPECT_EQ(manifestUrl, d["manifest_url"].asString());
  EXPECT_EQ(sigUrl, d["manifest_sig_url"].asString());
  // The count is checked before the loop, which only visits links the reader returned and would
  // not notice one that is absent.
  ASSERT_EQ(chunks.size(), 3u);
  for (const auto& [hash, url] : chunks) EXPECT_EQ(url, d["chunks"][hash].asString());
}

TEST_F(Descriptor, SparseManifestsGetDefaultsAndAnUnsignedChannelASignatureLink) {
  struct Case {
    std::string manifest;
    std::size_t chunks;
  } cases[] = {
      {R"({"schema": 1})", 0},
      {R"({"schema": 1, "files": []})", 0},
      {R"({"schema": 1, "files": [{"path": "x", "size": 0}]})", 0},
  };
  for (const auto& c : cases) {
    // The cases share one channel, so each manifest replaces the one before it, and the body check
    // below confirms which one is served.
    putManifest(store_.get(), "nightly", c.manifest);
    std::string text, err;
    ASSERT_TRUE(varn::makeSyncDescriptor(store_.get(), config_, "nightly", 300, text, &err))
        << c.manifest << err;
    Json::Value d = parse(text);
    // A manifest without chunks must still give an empty object here, not null.
    EXPECT_TRUE(d["chunks"].isObject()) << text;
    EXPECT_EQ(d["chunks"].size(), c.chunks);
    EXPECT_EQ(d["build"], "");
    EXPECT_TRUE(d["created"].isIntegral());
    EXPECT_EQ(d["created"].asInt64(), 0);
    // The manifest names no channel, so the requested one is used. The next test shows that a
    // channel named in the manifest takes precedence.
    EXPECT_EQ(d["channel"], "nightly");
    std::string body;
    EXPECT_EQ(fetch(d["manifest_url"].asString(), body), 200);
    EXPECT_EQ(body, c.manifest);
    // no signature object: the link is there and the store answers 404 to it
    EXPECT_NE(d["manifest_sig_url"].asString().find("/channels/nightly/manifest.json.sig?"),
              std::string::npos);
    EXPECT_EQ(fetch(d["manifest_sig_url"].asString(), body), 404);
  }
}

TEST_F(Descriptor, NeitherSchemaNorChannelOfTheManifestIsChecked) {
  putManifest(store_.get(), "beta", R"({"schema": 9, "channel": "other", "build": "x"})");
  std::string text, err;
  ASSERT_TRUE(varn::makeSyncDescriptor(store_.get(), config_, "beta", 300, text, &err)) << err;
  // The descriptor repeats the manifest's own channel, "other", although "beta" was asked for, and
  // schema 9 does not stop it.
  EXPECT_EQ(parse(text)["channel"], "other");
}

TEST_F(Descriptor, UnreadableManifestsFailWithoutADescriptor) {
  struct Case {
    const char* channel;
    const char* manifest;  // nullptr: none stored
    std::string message;   // how the message begins
  } cases[] = {
      {"none", nullptr, "GET channels/none/manifest.json -> HTTP 404"},
      {"broken", "{\"files\": [", "manifest parse error: "},
      {"array", "[]", "malformed manifest: not a JSON object"},
      {"files-object", R"({"files": {}})", "malformed manifest: \"files\" is not an array"},
      {"file-number", R"({"files": [1]})", "malformed manifest: file entry 0 has no path"},
      {"chunks-text", R"({"files": [{"path": "f", "size": 1, "chunks": "x"}]})",
       "malformed manifest: bad chunk list for f"},
      {"hash-number", R"({"files": [{"path": "f", "size": 1, "chunks": [{"h": 5, "n": 1}]}]})",
       "malformed manifest: bad chunk entry in f"},
      {"hash-missing", R"({"files": [{"path": "f", "size": 1, "chunks": [{"n": 1}]}]})",
       "malformed manifest: bad chunk entry in f"},
      {"chunk-text", R"({"files": [{"path": "f", "size": 1, "chunks": ["abc"]}]})",
       "malformed manifest: bad chunk entry in f"},
  };
  for (const auto& c : cases) {
    // The case without a manifest stores nothing, so the store's own 404 becomes the error.
    if (c.manifest) putManifest(store_.get(), c.channel, c.manifest);
    // The output text must change only on success, so a caller never sees a partial descriptor.
    std::string text = "untouched", err;
    EXPECT_FALSE(varn::makeSyncDescriptor(store_.get(), config_, c.channel, 300, text, &err))
        << c.channel;
    // Only the beginning is compared, as the JSON reader adds its own report after "manifest parse
    // error: ".
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.channel << ": " << err;
    EXPECT_EQ(text, "untouched") << c.channel;
  }
}

TEST_F(Descriptor, OverAnEncryptedStoreLinksPointAtSealedKeyedObjects) {
  // The encrypted provider takes over a second S3 provider on the same bucket, with a 32-byte key.
  // Objects written through it can therefore be fetched raw by link.
  auto sealed =
      varn::makeEncryptedProvider(varn::makeS3Provider(config_), qbtest::randomBytes(32, 77));
  ASSERT_TRUE(sealed);
  const std::string bytes = "chunk bytes";
  const std::string hash = putChunk(sealed.get(), bytes);
  putManifest(sealed.get(), "backup",
              R"({"schema": 1, "files": [{"path": "f", "size": 11, "chunks": [)" +
                  chunkEntry(hash, 11) + "]}]}");
  std::string text, err;
  // The manifest was also written through the sealed provider, so the same provider has to read it
  // here.
  ASSERT_TRUE(varn::makeSyncDescriptor(sealed.get(), config_, "backup", 300, text, &err)) << err;
  Json::Value d = parse(text);
  const std::string url = d["chunks"][hash].asString();
  EXPECT_NE(url.find(sealed->chunkKey(hash) + "?"), std::string::npos) << url;
  EXPECT_EQ(url.find(hash), std::string::npos) << "the plain hash does not show in the link";
  std::string body;
  ASSERT_EQ(fetch(url, body), 200);
  // The plain GET bypasses the provider and receives the stored form, which begins with an 8-byte
  // marker.
  EXPECT_EQ(body.substr(0, 8), "VARNENC1");
  // Sealing adds 48 bytes in all, marker included: the 11 bytes of text are stored as 59.
  EXPECT_EQ(body.size(), bytes.size() + 48);
}

// A descriptor alone is enough to sync: no store, no bucket settings.
TEST_F(Descriptor, ADescriptorAloneSyncsABuild) {
  qbtest::TempDir src, dest, emptyBuild, emptyDest;
  qbtest::writeFile(src / "app.bin", qbtest::randomBytes(1500000, 9));
  qbtest::writeFile(src / "docs/readme.txt", std::string(5000, 'r'));
  // The copy has the same bytes as app.bin and so the same chunk hashes. Two files then have to be
  // rebuilt from one set of links.
  qbtest::writeFile(src / "copy.bin", qbtest::readFile(src / "app.bin"));
  // A build with only an empty file has no chunks, which tests a sync whose chunk map is empty.
  qbtest::writeFile(emptyBuild / "empty.txt", "");
  std::string err;
  ASSERT_TRUE(varn::publish(store_.get(), src.str(), "full", false, "", nullptr, &err)) << err;
  ASSERT_TRUE(varn::publish(store_.get(), emptyBuild.str(), "hollow", false, "", nullptr, &err))
      << err;

  for (const auto& [channel, from, to] :
       {std::tuple{"full", &src, &dest}, {"hollow", &emptyBuild, &emptyDest}}) {
    std::string text;
    ASSERT_TRUE(varn::makeSyncDescriptor(store_.get(), config_, channel, 300, text, &err)) << err;
    std::string manifestUrl, sigUrl;
    varn::ChunkUrlMap chunks;
    ASSERT_TRUE(varn::parseSyncDescriptor(text, &manifestUrl, &sigUrl, chunks, &err)) << err;
    ASSERT_FALSE(manifestUrl.empty());
    // From here on only the parsed links are used; neither store_ nor config_ reaches syncChannel.
    auto links = varn::makeLinkStore({manifestUrl, sigUrl, chunks});
    varn::SyncOptions options;
    options.channel = channel;
    options.destination = to->str();
    varn::SyncStats stats;
    ASSERT_TRUE(varn::syncChannel(links.get(), options, &stats, &err)) << channel << ": " << err;
    for (auto& e : std::filesystem::recursive_directory_iterator(from->path())) {
      if (!e.is_regular_file()) continue;
      // Paths are taken relative to the source root, so docs/readme.txt is looked for in the same
      // subdirectory of the destination.
      auto rel = std::filesystem::relative(e.path(), from->path());
      EXPECT_EQ(qbtest::readFile(to->path() / rel), qbtest::readFile(e.path())) << rel;
    }
  }
}

}  // namespace
