// Against a server that checks every request signature: the right secret
// works, a wrong one is refused and reported, and never printed.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tool_harness.h"

namespace {

using qbv::tool;

// The access key stays the same all through and only the secret changes, so a refusal can come
// only from the signature. The key holds the process id, which keeps runs at the same time apart.
TEST(VarnToolAuth, WrongSecretIsRefusedBySignatureCheckingServer) {
  qbtest::S3Server s = qbtest::motoAuthServer();
  qbv::Env env = qbv::cleanEnv();
  env["VARN_S3_ENDPOINT"] = s.endpoint;
  env["VARN_S3_REGION"] = s.region;
  env["VARN_S3_BUCKET"] = s.bucket;
  env["VARN_S3_KEY"] = s.accessKey;
  env["VARN_S3_SECRET"] = s.secretKey;
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "f", "signed content");
  std::string key = "tool-test/" + std::to_string(::getpid()) + "/obj";

  // The file holds 14 bytes ("signed" 6, a space, "content" 7), the size that head must report.
  auto r = tool({"storage", "put", key, (dir / "f").string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = tool({"storage", "head", key}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "head " + key + " -> EXISTS (status 200, size 14)\n");

  env["VARN_S3_SECRET"] = "wrong-secret";
  r = tool({"storage", "put", key, (dir / "f").string()}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("PUT " + key + " -> HTTP 403", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("SignatureDoesNotMatch"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("wrong-secret"), std::string::npos);

  // A refused push prints nothing on standard output, so no script takes it for published.
  r = tool({"push", dir.str(), "main"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("push: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" -> HTTP 403"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  // The object put first is still there, and removing it needs the right secret again.
  env["VARN_S3_SECRET"] = s.secretKey;
  r = tool({"storage", "rm", key}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace
