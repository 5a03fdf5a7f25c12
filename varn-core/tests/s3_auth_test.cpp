// Header-signed requests against a server that checks every signature with
// botocore's own signer: right credentials pass, a wrong secret is refused.
#include <gtest/gtest.h>

#include <random>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace {

const bool kInit = (varn::coreInit(), true);

// The bucket is shared by every test of the fixture; each test works under
// its own prefix.
std::string uniquePrefix(const std::string& name) {
  std::random_device rd;
  return name + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000) + "/";
}

varn::S3Config authConfig() {
  qbtest::S3Server s = qbtest::motoAuthServer();
  return {s.endpoint, s.region, s.bucket, s.accessKey, s.secretKey};
}

TEST(S3SignatureCheck, EveryOperationIsAccepted) {
  struct Case {
    std::string name;
    std::string endpointSuffix;
    std::string key;
  };
  const Case cases[] = {
      {"plain", "", "chunks/ab/abcdef"},
      {"endpoint with trailing slash", "/", "channels/main/manifest.json"},
      {"key with blanks", "", "builds/My Game 2/file 1.bin"},
      {"key with unreserved marks", "", "odd/a-b_c.d~e"},
      // This server's checker refuses keys with non-ASCII or reserved
      // characters from boto3 as well, so those keys are checked against
      // botocore's signer directly instead (sigv4_test).
  };
  for (const auto& c : cases) {
    varn::S3Config cfg = authConfig();
    cfg.endpoint += c.endpointSuffix;
    auto store = varn::makeS3Provider(cfg);
    const std::string prefix = uniquePrefix("ok");
    const std::string key = prefix + c.key;
    const std::string bytes = qbtest::randomBytes(12345, 1);
    std::string err, out;

    ASSERT_TRUE(store->put(key, bytes, &err)) << c.name << ": " << err;
    ASSERT_TRUE(store->get(key, out, &err)) << c.name << ": " << err;
    EXPECT_TRUE(out == bytes) << c.name;
    varn::HeadResult h = store->head(key, &err);
    EXPECT_TRUE(h.exists) << c.name;
    EXPECT_EQ(h.status, 200) << c.name;
    EXPECT_EQ(h.size, 12345) << c.name;
    // This server's checker rebuilds the query with "/" unescaped and so
    // refuses any listing whose prefix holds a "/" - boto3's own included -
    // so the listing here asks for the prefix without its final "/".
    std::vector<varn::ObjectInfo> entries;
    ASSERT_TRUE(store->list(prefix.substr(0, prefix.size() - 1), entries, &err))
        << c.name << ": " << err;
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].key, key) << c.name;
    EXPECT_EQ(entries[0].size, 12345) << c.name;
    ASSERT_TRUE(store->remove(entries[0].key, &err)) << c.name << ": " << err;
    EXPECT_EQ(store->head(key, &err).status, 404) << c.name;
  }
  // a listing of the whole bucket is signed with no prefix parameter
  auto store = varn::makeS3Provider(authConfig());
  std::vector<varn::ObjectInfo> entries;
  std::string err;
  EXPECT_TRUE(store->list("", entries, &err)) << err;
}

TEST(S3SignatureCheck, WrongSecretIsRefused) {
  varn::S3Config good = authConfig();
  const std::string key = uniquePrefix("bad") + "object";
  std::string err;
  ASSERT_TRUE(varn::makeS3Provider(good)->put(key, "stored", &err)) << err;

  varn::S3Config bad = good;
  bad.secretKey += "x";
  auto store = varn::makeS3Provider(bad);

  EXPECT_FALSE(store->put(key, "overwrite", &err));
  EXPECT_EQ(err.rfind("PUT " + key + " -> HTTP 403 ", 0), 0u) << err;
  EXPECT_NE(err.find("SignatureDoesNotMatch"), std::string::npos) << err;

  std::string out;
  EXPECT_FALSE(store->get(key, out, &err));
  EXPECT_EQ(err, "GET " + key + " -> HTTP 403 ");
  EXPECT_TRUE(out.empty());

  EXPECT_EQ(store->head(key, &err).status, 403);

  std::vector<varn::ObjectInfo> entries;
  EXPECT_FALSE(store->list("", entries, &err));
  EXPECT_EQ(err.rfind("LIST -> HTTP 403 ", 0), 0u) << err;
  EXPECT_NE(err.find("SignatureDoesNotMatch"), std::string::npos) << err;

  EXPECT_FALSE(store->remove(key, &err));
  EXPECT_EQ(err.rfind("DELETE " + key + " -> HTTP 403 ", 0), 0u) << err;
  EXPECT_NE(err.find("SignatureDoesNotMatch"), std::string::npos) << err;

  // nothing was changed by the refused requests
  auto goodStore = varn::makeS3Provider(good);
  ASSERT_TRUE(goodStore->get(key, out, &err)) << err;
  EXPECT_EQ(out, "stored");
  EXPECT_TRUE(goodStore->remove(key, &err)) << err;
}

}  // namespace
