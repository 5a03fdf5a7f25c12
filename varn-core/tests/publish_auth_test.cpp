// Publishing to a server that checks every request's signature.
#include <gtest/gtest.h>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace {

TEST(PublishAuth, RefusedManifestProbeIsNotTakenForAFreeChannel) {
  varn::coreInit();
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "a.txt", "alpha");
  qbtest::S3Server auth = qbtest::motoAuthServer();

  // wrong credentials: the probe answers 403, and publish stops there
  varn::S3Config wrong{auth.endpoint, auth.region, auth.bucket, auth.accessKey, "wrong-secret"};
  auto refused = varn::makeS3Provider(wrong);
  std::string err;
  EXPECT_FALSE(varn::publish(refused.get(), dir.str(), "c", false, "", nullptr, &err));
  EXPECT_EQ(err, "HEAD channels/c/manifest.json -> HTTP 403");

  // the right ones: published, and the manifest is there
  varn::S3Config right{auth.endpoint, auth.region, auth.bucket, auth.accessKey, auth.secretKey};
  auto store = varn::makeS3Provider(right);
  varn::PublishStats st;
  ASSERT_TRUE(varn::publish(store.get(), dir.str(), "c", false, "", &st, &err)) << err;
  EXPECT_EQ(st.uploaded, 1u);
  EXPECT_TRUE(store->head("channels/c/manifest.json", &err).exists);
}

}  // namespace
