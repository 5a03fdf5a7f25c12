// The Varn sync route against moto's S3 server: a channel pushed and
// registered by quillbeck-varn, its descriptor from the server used by
// quillbeck-varn to install the build, the route's refusals, the link
// lifetime, and a bucket that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbteam::HttpResult;
using qbteam::parse;

using Env = std::map<std::string, std::string>;

// An environment without any of the tool's own variables.
Env cleanEnv() {
  Env env;
  for (const char* name : {"VARN_S3_ENDPOINT", "VARN_S3_REGION", "VARN_S3_BUCKET", "VARN_S3_KEY",
                           "VARN_S3_SECRET", "VARN_CRYPT_KEY", "VARN_SIGN_KEY", "VARN_VERIFY_KEY",
                           "VARN_REGISTER_URL", "VARN_REGISTER_TOKEN", "QUILLBECK_TOKEN"}) {
    env[name] = "";
  }
  return env;
}

qbtest::RunResult tool(const std::vector<std::string>& args, const Env& env) {
  std::vector<std::string> argv = {qbtest::inBuild(QUILLBECK_VARN_PATH)};
  argv.insert(argv.end(), args.begin(), args.end());
  return qbtest::run(argv, env);
}

// A build folder: files of several chunks, a duplicate, an empty file and
// nested folders.
void writeBuild(const fs::path& root) {
  qbtest::writeFile(root / "bin" / "game.bin", qbtest::randomBytes(9 << 20, 11));
  qbtest::writeFile(root / "bin" / "copy.bin", qbtest::randomBytes(9 << 20, 11));
  qbtest::writeFile(root / "data" / "levels" / "one.txt", std::string(200000, 'x'));
  qbtest::writeFile(root / "readme.txt", "hello\n");
  qbtest::writeFile(root / "empty.dat", "");
}

class VarnSync : public qbteam::TeamServer {
 protected:
  void SetUp() override {
    TeamServer::SetUp();
    bucket_ = qbtest::makeBucket("qbsync");
  }

  Json::Value storage(const std::string& endpoint) {
    qbtest::S3Server s3 = qbtest::motoServer();
    Json::Value settings(Json::objectValue);
    settings["endpoint"] = endpoint.empty() ? s3.endpoint : endpoint;
    settings["region"] = s3.region;
    settings["bucket"] = bucket_;
    settings["access_key"] = s3.accessKey;
    settings["secret_key"] = s3.secretKey;
    return settings;
  }

  Env bucketEnv() {
    Env env = cleanEnv();
    qbtest::S3Server s3 = qbtest::motoServer();
    env["VARN_S3_ENDPOINT"] = s3.endpoint;
    env["VARN_S3_REGION"] = s3.region;
    env["VARN_S3_BUCKET"] = bucket_;
    env["VARN_S3_KEY"] = s3.accessKey;
    env["VARN_S3_SECRET"] = s3.secretKey;
    return env;
  }

  qbtest::RunResult push(const fs::path& build, const std::string& channel,
                         const std::string& registerToken) {
    return tool({"push", build.string(), channel, "--register", server_->url(""),
                 "--register-token", registerToken},
                bucketEnv());
  }

  std::string bucket_;
  qbtest::TempDir work_{"qbsyncwork"};
};

TEST_F(VarnSync, PushedChannelInstallsThroughTheServersDescriptor) {
  put("varn.json", storage(""));
  writeBuild(work_ / "build");
  qbtest::RunResult pushed = push(work_ / "build", "game", admin_);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_NE(pushed.out.find("  registered Varn channel with " + server_->url("")),
            std::string::npos)
      << pushed.out;
  Json::Value channel = ok("mem", "GET", "/api/channels/game");
  EXPECT_EQ(channel["engine"].asString(), "varn");
  EXPECT_EQ(channel["build"].asString(), "");

  HttpResult r = call("mem", "GET", "/api/varn/sync/game");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  Json::Value descriptor = r.json();
  EXPECT_EQ(descriptor["channel"].asString(), "game");
  EXPECT_EQ(descriptor["build"].asString().size(), 64u);
  EXPECT_FALSE(descriptor.isMember("schema_version"));
  EXPECT_GE(descriptor["chunks"].size(), 3u);
  EXPECT_NE(descriptor["manifest_url"].asString().find("X-Amz-Expires=300"), std::string::npos);

  // A machine with no bucket settings installs the build through the links.
  const std::string url = server_->url("/api/varn/sync/game");
  qbtest::RunResult synced = tool(
      {"sync", "game", (work_ / "install").string(), "--descriptor-url", url, "--token", member_},
      cleanEnv());
  ASSERT_EQ(synced.exitCode, 0) << synced.err;
  std::vector<std::string> files = qbteam::filesBelow(work_ / "build");
  ASSERT_EQ(qbteam::filesBelow(work_ / "install"), files);
  for (const std::string& file : files) {
    EXPECT_EQ(qbtest::readFile(work_ / "install" / file), qbtest::readFile(work_ / "build" / file))
        << file;
  }
  // The token may come from the environment; without one the server refuses.
  Env withToken = cleanEnv();
  withToken["QUILLBECK_TOKEN"] = publisher_;
  EXPECT_EQ(
      tool({"verify", "game", (work_ / "install").string(), "--descriptor-url", url}, withToken)
          .exitCode,
      0);
  qbtest::RunResult refused =
      tool({"sync", "game", (work_ / "other").string(), "--descriptor-url", url}, cleanEnv());
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("HTTP 401"), std::string::npos) << refused.err;

  // A second push finds the channel registered.
  qbtest::RunResult again = push(work_ / "build", "game", admin_);
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_NE(again.out.find("  channel already registered at "), std::string::npos) << again.out;
}

// A push registered with a server that has the name as a whole-file
// channel is in the bucket, but members would never get it: the run says so
// and fails.
TEST_F(VarnSync, APushRegisteredOverAWholeFileChannelFails) {
  ASSERT_EQ(doc("channels/web.json")["engine"].asString(), "wendle");
  qbtest::writeFile(work_ / "small" / "readme.txt", "hello\n");
  qbtest::RunResult pushed = push(work_ / "small", "web", admin_);
  EXPECT_EQ(pushed.exitCode, 1);
  EXPECT_EQ(pushed.out.rfind("pushed 'web': ", 0), 0u) << pushed.out;
  EXPECT_EQ(pushed.err, "  register: channel 'web' exists on " + server_->url("") +
                            " as a whole-file channel - members will not get this build\n");
  EXPECT_EQ(ok("mem", "GET", "/api/channels/web")["engine"].asString(), "wendle");
}

TEST_F(VarnSync, RefusalsOfTheRoute) {
  ok("admin", "POST", "/api/channels/vc?engine=varn");
  ok("admin", "POST", "/api/channels/vc/public?value=true");
  Json::Value legacy = doc("channels/web.json");
  legacy.removeMember("engine");
  put("channels/legacy.json", legacy);
  // A Varn channel into which an earlier server promoted a whole-file build:
  // the promotion wrote it anew without its engine.
  ok("admin", "POST", "/api/channels/was-varn?engine=varn");
  ok("admin", "PUT", "/api/builds/b1/files?path=a.txt", "a");
  ok("admin", "POST", "/api/builds/b1/finalize");
  Json::Value promoted = doc("channels/was-varn.json");
  promoted.removeMember("engine");
  promoted["build"] = "b1";
  promoted["promoted_at"] = "2025-01-02T00:00:00Z";
  put("channels/was-varn.json", promoted);

  expectAll({
      {"mem", "GET", "/api/varn/sync/CON", 400, "invalid channel name"},
      {"mem", "GET", "/api/varn/sync/web", 404, "no such Varn channel"},
      {"mem", "GET", "/api/varn/sync/legacy", 404, "no such Varn channel"},
      {"mem", "GET", "/api/varn/sync/nothing", 404, "no such Varn channel"},
      {"mem", "GET", "/api/varn/sync/was-varn", 404, "no such Varn channel"},
      {"none", "GET", "/api/varn/sync/vc", 401, "missing or invalid token"},
      {"mem", "GET", "/api/varn/sync/vc", 503,
       "varn storage not configured (missing data-dir varn.json)"},
  });
  // The channel document itself is public.
  EXPECT_EQ(ok("none", "GET", "/api/channels/vc")["engine"].asString(), "varn");

  Json::Value incomplete = storage("");
  incomplete.removeMember("secret_key");
  put("varn.json", incomplete);
  expectAll({{"pub", "GET", "/api/varn/sync/vc", 503,
              "varn.json missing endpoint/bucket/access_key/secret_key"}});
  // Settings that are there but cannot be read are named, never taken for
  // storage that is not configured.
  qbtest::writeFile(path("varn.json"), "{ not json");
  const HttpResult damaged = call("pub", "GET", "/api/varn/sync/vc");
  EXPECT_EQ(damaged.status, 500);
  EXPECT_EQ(damaged.errorText().rfind("varn.json cannot be read (not JSON", 0), 0u)
      << damaged.body;

  // Registered, but nothing pushed: the bucket lists no manifest, so the
  // channel has no build yet and the descriptor no links.
  put("varn.json", storage(""));
  HttpResult empty = call("mem", "GET", "/api/varn/sync/vc");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), parse(R"({"build":"","created":0,"channel":"vc","chunks":{}})"))
      << empty.body;

  // A bucket that does not exist lists nothing either, and says nothing of
  // the channel: that stays a failure of the bucket.
  Json::Value noBucket = storage("");
  noBucket["bucket"] = bucket_ + "-gone";
  put("varn.json", noBucket);
  HttpResult missing = call("mem", "GET", "/api/varn/sync/vc");
  EXPECT_EQ(missing.status, 502);
  EXPECT_EQ(missing.errorText().rfind("varn: ", 0), 0u) << missing.body;
  EXPECT_EQ(missing.json().size(), 1u);

  // A manifest that is there but cannot be read is no empty channel.
  put("varn.json", storage(""));
  qbtest::writeFile(work_ / "garbage.json", "not a manifest");
  ASSERT_EQ(qbtest::s3util(bucket_,
                           {"put", "channels/vc/manifest.json", (work_ / "garbage.json").string()}),
            0);
  HttpResult unreadable = call("mem", "GET", "/api/varn/sync/vc");
  EXPECT_EQ(unreadable.status, 502) << unreadable.body;
  EXPECT_EQ(unreadable.errorText().rfind("varn: ", 0), 0u) << unreadable.body;
}

TEST_F(VarnSync, LinkLifetimeFromTtl) {
  put("varn.json", storage(""));
  qbtest::writeFile(work_ / "small" / "a.txt", "small build");
  ASSERT_EQ(push(work_ / "small", "small", admin_).exitCode, 0);
  struct Ttl {
    std::string query;
    std::string expires;
  };
  for (const Ttl& t : std::vector<Ttl>{{"?ttl=60", "60"},
                                       {"?ttl=0", "300"},
                                       {"?ttl=-5", "300"},
                                       {"?ttl=", "300"},
                                       {"?ttl=abc", "300"},
                                       {"?ttl=90abc", "90"},
                                       {"?ttl=%2045", "45"},
                                       {"?ttl=604800", "604800"},
                                       {"?ttl=604801", "604800"},
                                       {"?ttl=99999999999", "604800"},
                                       {"", "300"}}) {
    Json::Value descriptor = ok("mem", "GET", "/api/varn/sync/small" + t.query);
    const std::string expected = "X-Amz-Expires=" + t.expires + "&";
    EXPECT_NE(descriptor["manifest_url"].asString().find(expected), std::string::npos)
        << t.query << ": " << descriptor["manifest_url"].asString();
    for (const auto& hash : descriptor["chunks"].getMemberNames()) {
      EXPECT_NE(descriptor["chunks"][hash].asString().find(expected), std::string::npos) << hash;
    }
  }
}

TEST_F(VarnSync, ASilentBucketStallsNoOtherRequest) {
  // A socket that takes connections and never answers stands in for the bucket.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 64), 0);
  socklen_t length = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &length);
  put("varn.json", storage("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))));
  ok("admin", "POST", "/api/channels/vc?engine=varn");

  // More waiting requests than the server has request threads.
  const unsigned waiting = std::thread::hardware_concurrency() + 4;
  std::vector<HttpResult> results(waiting);
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < waiting; ++i) {
    threads.emplace_back([this, i, &results, &finished] {
      results[i] = call("mem", "GET", "/api/varn/sync/vc");
      ++finished;
    });
  }
  // The test takes the bucket's side of every connection and never answers:
  // once it holds one per request, every one of them is waiting.
  std::vector<int> held;
  while (held.size() < waiting) {
    pollfd ready{silent, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60000), 1) << held.size() << " requests reached the bucket";
    int connection = ::accept(silent, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    held.push_back(connection);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(call("mem", "GET", i % 2 ? "/api/me" : "/api/channels").status, 200);
  }
  EXPECT_EQ(finished.load(), 0u) << "other requests were answered only after the waiting ones";
  for (std::thread& t : threads) t.join();
  // The bucket never closed a connection: the server's own time limit
  // ended the waiting requests, each with an answer.
  for (int connection : held) ::close(connection);
  ::close(silent);
  for (const HttpResult& r : results) {
    EXPECT_EQ(r.status, 502) << r.body << r.error;
    EXPECT_EQ(r.errorText().rfind("varn: curl: ", 0), 0u) << r.body;
  }
}

}  // namespace
