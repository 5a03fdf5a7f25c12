// The probe's advice when the S3 server refuses a credential: moto in its
// signature-checking mode.
#include <gtest/gtest.h>

#include "qbtest/qbtest.h"
#include "storage_settings.h"
#include "varn/core.h"

namespace {

namespace fs = std::filesystem;

const bool kInit = (varn::coreInit(), true);

TEST(StorageProbe, RefusedCredentialsGetTheAccessDeniedAdvice) {
  qbtest::S3Server s = qbtest::motoAuthServer();
  struct Case {
    std::string name;
    std::string accessKey;
    std::string secretKey;
    std::string code;  // what the server names in its answer
  };
  const Case cases[] = {
      {"wrong secret", s.accessKey, s.secretKey + "x", "SignatureDoesNotMatch"},
      {"unknown key", "AKIAUNKNOWNKEY000000", s.secretKey, "InvalidAccessKeyId"},
  };
  for (const Case& c : cases) {
    varn::S3Config config{s.endpoint, s.region, s.bucket, c.accessKey, c.secretKey};
    std::string err;
    EXPECT_FALSE(server::probeBucket(config, err)) << c.name;
    EXPECT_EQ(err.rfind("access denied - check the access key and secret (LIST -> HTTP 403", 0), 0u)
        << c.name << ": " << err;
    EXPECT_NE(err.find(c.code), std::string::npos) << c.name << ": " << err;
  }
}

}  // namespace
