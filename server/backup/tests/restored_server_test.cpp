// A server restored from its own backup starts and serves the same users,
// tokens, channels and builds, as the same server (its identity): the real
// quillbeckd before and after, the backup and restore commands in between.
#include <gtest/gtest.h>

#include "backup_test_support.h"
#include "server_harness.h"

namespace {

namespace fs = std::filesystem;

// Sends one request with the bearer token and an octet-stream content type, whatever the method;
// the default empty body lets GETs and bodiless POSTs share it. It checks no status itself, so
// each caller has to.
qbserver::HttpResult call(const qbserver::Server& server, const std::string& method,
                          const std::string& path, const std::string& token,
                          const std::string& body = "") {
  qbserver::HttpRequest request;
  request.method = method;
  request.url = server.url(path);
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/octet-stream"};
  request.body = body;
  return qbserver::http(request);
}

TEST(RestoredServer, ServesTheSameUsersTokensChannelsAndBuilds) {
  qbtest::TempDir root("restored-server");
  const fs::path original = root / "original";
  // Minted straight into the data directory before a server runs on it. The same token is used
  // again after the restore, which is what shows that tokens survive.
  const std::string token = qbserver::mintToken(original.string(), "alice", "admin");
  ASSERT_FALSE(token.empty());
  const std::string game = qbtest::randomBytes(200000, 11);
  // Declared outside the block because the first server object lives only inside it: it is gone
  // before the backup runs, while the identity is needed for the last comparison.
  std::string identity;
  {
    qbserver::Server server({}, original.string());
    identity = qbserver::get(server.url("/api/version")).json()["server_id"].asString();
    // Without this check, two empty identities would compare equal at the end and prove nothing.
    ASSERT_EQ(identity.size(), 64u);
    ASSERT_EQ(call(server, "POST", "/api/channels/game", token).status, 200);
    ASSERT_EQ(call(server, "PUT", "/api/builds/g1/files?path=bin/game.exe", token, game).status,
              200);
    ASSERT_EQ(call(server, "POST", "/api/builds/g1/finalize", token).status, 200);
    ASSERT_EQ(call(server, "POST", "/api/channels/game/promote?build=g1", token).status, 200);
  }

  const varn::S3Config bucket = backuptest::freshBucket("restored");
  qbtest::RunResult r = backuptest::runCommand(
      {"backup", "init", "--data-dir", original.string(), "--endpoint", bucket.endpoint, "--bucket",
       bucket.bucket, "--access-key", bucket.accessKey, "--secret-key", bucket.secretKey});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = backuptest::runCommand({"backup", "--data-dir", original.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Cuts the snapshot name out of the command's output: skip 7 characters, take the next 20. A
  // change to that output line breaks the restore below.
  const std::string snapshot = r.out.substr(7, 20);

  const fs::path restored = root / "restored";
  // The test never writes the key file itself; it must exist beside the data directory, not inside
  // it, once the backup commands have run.
  r = backuptest::runCommand({"restore", snapshot, "--data-dir", restored.string(), "--key",
                              (root / "quillbeckd-backup.key").string(), "--from",
                              (original / "backup.json").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  qbserver::Server server({}, restored.string());
  qbserver::HttpResult me = call(server, "GET", "/api/me", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["name"].asString(), "alice");
  EXPECT_EQ(me.json()["role"].asString(), "admin");
  qbserver::HttpResult channel = call(server, "GET", "/api/channels/game", token);
  ASSERT_EQ(channel.status, 200) << channel.body;
  EXPECT_EQ(channel.json()["build"].asString(), "g1");
  qbserver::HttpResult file = call(server, "GET", "/api/builds/g1/files?path=bin/game.exe", token);
  ASSERT_EQ(file.status, 200);
  // Compared as a plain condition, so a mismatch does not print two 200000-byte strings.
  EXPECT_TRUE(file.body == game);
  // Shows that the successful answers above depended on the token.
  EXPECT_EQ(call(server, "GET", "/api/me", "wrong-token").status, 401);
  // Clients know it for the same server: it states the identity it had.
  EXPECT_EQ(qbserver::get(server.url("/api/version")).json()["server_id"].asString(), identity);
}

}  // namespace
