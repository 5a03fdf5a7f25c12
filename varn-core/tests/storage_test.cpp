// The shared parts of the storage interface: the chunk key layout and the
// bucket settings taken from the environment.
#include "varn/storage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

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
