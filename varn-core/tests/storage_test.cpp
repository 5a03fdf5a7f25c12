// The shared parts of the storage interface: the chunk key layout and the
// bucket settings taken from the environment.
#include "varn/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "varn/link_store.h"
#include "varn/s3.h"

namespace {

// A provider that only keeps the interface's default chunk key.
class KeyOnly : public varn::StorageProvider {
 public:
  bool put(const std::string&, const std::string&, std::string*) override { return false; }
  bool get(const std::string&, std::string&, std::string*) override { return false; }
  varn::HeadResult head(const std::string&, std::string*) override { return {}; }
  bool list(const std::string&, std::vector<varn::ObjectInfo>&, std::string*) override {
    return false;
  }
  bool remove(const std::string&, std::string*) override { return false; }
};

TEST(ChunkKey, DefaultLayout) {
  const std::string hash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  const std::pair<std::string, std::string> cases[] = {
      {hash, "chunks/af/" + hash},
      {"a", "chunks/a/a"},
      {"ab", "chunks/ab/ab"},
      {"", "chunks//"},
  };
  KeyOnly base;
  for (const auto& [h, key] : cases) EXPECT_EQ(base.chunkKey(h), key);
  // the S3 provider keeps the default
  auto s3 = varn::makeS3Provider({});
  for (const auto& [h, key] : cases) EXPECT_EQ(s3->chunkKey(h), key);
}

// A store in memory that gives every written object a fresh tag, and knows
// no conditions: its conditional put is the interface's own.
class TaggedMemory : public varn::StorageProvider {
 public:
  bool put(const std::string& key, const std::string& bytes, std::string*) override {
    objects_[key] = {bytes, "\"v" + std::to_string(++writes_) + "\""};
    return true;
  }
  bool get(const std::string& key, std::string& out, std::string* err) override {
    auto it = objects_.find(key);
    if (it == objects_.end()) {
      if (err) *err = "GET " + key + " -> HTTP 404 ";
      return false;
    }
    out = it->second.first;
    return true;
  }
  varn::HeadResult head(const std::string& key, std::string*) override {
    auto it = objects_.find(key);
    if (it == objects_.end()) return {false, -1, 404, ""};
    return {true, static_cast<std::int64_t>(it->second.first.size()), 200, it->second.second};
  }
  bool list(const std::string&, std::vector<varn::ObjectInfo>&, std::string*) override {
    return true;
  }
  bool remove(const std::string& key, std::string*) override { return objects_.erase(key) > 0; }

 private:
  std::map<std::string, std::pair<std::string, std::string>> objects_;  // bytes, tag
  int writes_ = 0;
};

// A store that cannot have a condition checked where the object lies gets
// it checked by a look first: a create-only write over an object and a
// write over a stale tag are refused and change nothing.
TEST(ConditionalPut, AStoreWithoutConditionsHasThemCheckedByALookFirst) {
  TaggedMemory store;
  varn::PutReceipt receipt;
  std::string err, out;
  ASSERT_TRUE(store.putIf("k", "first", varn::PutCondition::absent(), receipt, &err)) << err;
  EXPECT_FALSE(store.putIf("k", "second", varn::PutCondition::absent(), receipt, &err));
  EXPECT_TRUE(receipt.refused);
  EXPECT_EQ(err.rfind("PUT k -> HTTP 412 ", 0), 0u) << err;

  const std::string seen = store.head("k", nullptr).etag;
  ASSERT_TRUE(store.putIf("k", "mine", varn::PutCondition::matching(seen), receipt, &err)) << err;
  EXPECT_FALSE(receipt.refused);
  EXPECT_FALSE(store.putIf("k", "late", varn::PutCondition::matching(seen), receipt, &err));
  EXPECT_TRUE(receipt.refused);
  EXPECT_FALSE(store.putIf("gone", "x", varn::PutCondition::matching(seen), receipt, &err));
  EXPECT_TRUE(receipt.refused);
  ASSERT_TRUE(store.get("k", out, &err));
  EXPECT_EQ(out, "mine");
  EXPECT_FALSE(store.get("gone", out, nullptr));

  // Without a condition it is a plain put.
  ASSERT_TRUE(store.putIf("k", "plain", varn::PutCondition{}, receipt, &err)) << err;
  out.clear();
  ASSERT_TRUE(store.get("k", out, &err));
  EXPECT_EQ(out, "plain");
}

// The store of presigned links writes nothing, conditionally or not, and
// says so rather than calling it a refused condition.
TEST(ConditionalPut, TheStoreOfLinksIsReadOnly) {
  auto links = varn::makeLinkStore({});
  varn::PutReceipt receipt;
  std::string err;
  EXPECT_FALSE(
      links->putIf("channels/c/manifest.json", "x", varn::PutCondition::absent(), receipt, &err));
  EXPECT_FALSE(receipt.refused);
  EXPECT_EQ(err, "PUT channels/c/manifest.json: a store of presigned links is read-only");
}

class Env {
 public:
  explicit Env(const std::map<std::string, const char*>& values) {
    for (const char* name : {"VARN_S3_ENDPOINT", "VARN_S3_REGION", "VARN_S3_BUCKET", "VARN_S3_KEY",
                             "VARN_S3_SECRET"}) {
      auto it = values.find(name);
      if (it == values.end() || it->second == nullptr)
        ::unsetenv(name);
      else
        ::setenv(name, it->second, 1);
    }
  }
};

TEST(S3ConfigFromEnv, ReadsAllFiveAndNamesWhatIsMissing) {
  struct Case {
    std::string name;
    std::map<std::string, const char*> env;
    bool ok;
    std::string err;
    varn::S3Config want;
  };
  const Case cases[] = {
      {"all set",
       {{"VARN_S3_ENDPOINT", "http://127.0.0.1:9000"},
        {"VARN_S3_REGION", "eu-west-1"},
        {"VARN_S3_BUCKET", "b"},
        {"VARN_S3_KEY", "k"},
        {"VARN_S3_SECRET", "s"}},
       true,
       "",
       {"http://127.0.0.1:9000", "eu-west-1", "b", "k", "s"}},
      {"region unset becomes auto",
       {{"VARN_S3_ENDPOINT", "e"},
        {"VARN_S3_BUCKET", "b"},
        {"VARN_S3_KEY", "k"},
        {"VARN_S3_SECRET", "s"}},
       true,
       "",
       {"e", "auto", "b", "k", "s"}},
      {"region empty becomes auto",
       {{"VARN_S3_ENDPOINT", "e"},
        {"VARN_S3_REGION", ""},
        {"VARN_S3_BUCKET", "b"},
        {"VARN_S3_KEY", "k"},
        {"VARN_S3_SECRET", "s"}},
       true,
       "",
       {"e", "auto", "b", "k", "s"}},
      {"all unset",
       {},
       false,
       "missing env vars: VARN_S3_ENDPOINT VARN_S3_BUCKET VARN_S3_KEY VARN_S3_SECRET",
       {}},
      {"endpoint and secret missing; the rest stays read",
       {{"VARN_S3_REGION", "r"}, {"VARN_S3_BUCKET", "b"}, {"VARN_S3_KEY", "k"}},
       false,
       "missing env vars: VARN_S3_ENDPOINT VARN_S3_SECRET",
       {"", "r", "b", "k", ""}},
      {"set but empty counts as missing",
       {{"VARN_S3_ENDPOINT", "e"},
        {"VARN_S3_BUCKET", ""},
        {"VARN_S3_KEY", "k"},
        {"VARN_S3_SECRET", "s"}},
       false,
       "missing env vars: VARN_S3_BUCKET",
       {"e", "", "", "k", "s"}},
  };
  for (const auto& c : cases) {
    Env env(c.env);
    varn::S3Config cfg;
    cfg.region = "stale";
    std::string err;
    EXPECT_EQ(varn::s3ConfigFromEnv(cfg, &err), c.ok) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(cfg.endpoint, c.want.endpoint) << c.name;
    EXPECT_EQ(cfg.region, c.want.region) << c.name;
    EXPECT_EQ(cfg.bucket, c.want.bucket) << c.name;
    EXPECT_EQ(cfg.accessKey, c.want.accessKey) << c.name;
    EXPECT_EQ(cfg.secretKey, c.want.secretKey) << c.name;
    // no message wanted: still the same answer
    varn::S3Config again;
    EXPECT_EQ(varn::s3ConfigFromEnv(again, nullptr), c.ok) << c.name;
  }
}

}  // namespace
