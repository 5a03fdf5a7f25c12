// Publishing to a server that checks every request's signature.
#include <gtest/gtest.h>

#include <random>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace {

TEST(PublishAuth, RefusedManifestProbeIsNotTakenForAFreeChannel) {
  varn::coreInit();
  // The signature-checking server's bucket is shared by every run: a channel
  // and a chunk of this run's own keep a second run meaningful.
  std::random_device seed;
  const std::string run = std::to_string(seed()) + "-" + std::to_string(seed());
  const std::string channel = "auth-" + run;
  const std::string key = "channels/" + channel + "/manifest.json";
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "a.txt", "alpha " + run);
  qbtest::S3Server auth = qbtest::motoAuthServer();

  // wrong credentials: the probe answers 403, and publish stops there
  varn::S3Config wrong{auth.endpoint, auth.region, auth.bucket, auth.accessKey, "wrong-secret"};
  auto refused = varn::makeS3Provider(wrong);
  std::string err;
  EXPECT_FALSE(varn::publish(refused.get(), dir.str(), channel, false, "", nullptr, &err));
  EXPECT_EQ(err, "HEAD " + key + " -> HTTP 403");

  // the right ones: published, and the manifest is there
  varn::S3Config right{auth.endpoint, auth.region, auth.bucket, auth.accessKey, auth.secretKey};
  auto store = varn::makeS3Provider(right);
  varn::PublishStats st;
  EXPECT_FALSE(store->head(key, &err).exists);
  ASSERT_TRUE(varn::publish(store.get(), dir.str(), channel, false, "", &st, &err)) << err;
  EXPECT_EQ(st.uploaded, 1u);
  EXPECT_TRUE(store->head(key, &err).exists);
}

}  // namespace
