// The running server's rate limits as a client meets them, and the listener
// over HTTPS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server_harness.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;
using qbserver::send;
using qbserver::Server;

class ServerRateLimits : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args = {}) {
    data_ = (temp_.path() / "data").string();
    member_ = qbserver::mintToken(data_, "mem", "member");
    server_ = std::make_unique<Server>(std::move(args), data_);
  }
  // A request that a local proxy forwarded for the client (no header when empty).
  HttpResult as(const std::string& client, const std::string& method, const std::string& path,
                const std::string& token = "") {
    std::vector<std::string> headers;
    if (!client.empty()) headers.push_back("X-Forwarded-For: " + client);
    return send(method, server_->url(path), token, headers);
  }

  qbtest::TempDir temp_{"qblimits"};
  std::string data_;
  std::string member_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerRateLimits, SixthCredentialAttemptInAMinuteIsRefused) {
  // Claiming is not switched on, so every claim that passes the limiter
  // gets the handler's 404.
  start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(as("203.0.113.9", "POST", "/api/claim?pin=1234").status, 404) << i;
  }
  HttpResult refused = as("203.0.113.9", "POST", "/api/claim?pin=1234");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.errorText(), "too many requests - slow down and retry later");
  // One attempt comes back every 12 seconds; the wait counts from the last.
  const int wait = std::atoi(refused.headers["retry-after"].c_str());
  EXPECT_GE(wait, 1) << refused.headers["retry-after"];
  EXPECT_LE(wait, 12) << refused.headers["retry-after"];
  // The budget is shared by the credential routes, and only by their POSTs.
  EXPECT_EQ(as("203.0.113.9", "POST", "/api/invites/redeem?code=x").status, 429);
  EXPECT_EQ(as("203.0.113.9", "POST", "/api/access-requests").status, 429);
  EXPECT_EQ(as("203.0.113.9", "POST", "/api/sso/handoff").status, 429);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(as("203.0.113.9", "GET", "/api/claim").status, 200);
  // The no-token budget of that client is untouched, and other clients have
  // budgets of their own: the local proxy that named it is not charged.
  EXPECT_EQ(as("203.0.113.9", "GET", "/api/me").status, 401);
  EXPECT_EQ(as("203.0.113.77", "GET", "/api/me").status, 401);
  EXPECT_EQ(as("203.0.113.77", "POST", "/api/claim?pin=1234").status, 404);
}

// The people behind a proxy on this machine do not share a budget: each
// client the proxy names has five credential attempts a minute of its own,
// and the proxy, which is charged for none of them, keeps its own five.
TEST_F(ServerRateLimits, EachClientBehindALocalProxyHasItsOwnCredentialBudget) {
  start();
  for (int person = 0; person < 8; ++person) {
    const std::string client = "203.0.113." + std::to_string(100 + person);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(as(client, "POST", "/api/invites/redeem?code=wrong-" + std::to_string(i)).status,
                404)
          << client << " #" << i;
    }
    const HttpResult refused = as(client, "POST", "/api/invites/redeem?code=wrong-5");
    EXPECT_EQ(refused.status, 429) << client;
    EXPECT_EQ(refused.headers.count("retry-after"), 1u) << client;
  }
  // Without the header the peer is the client, with its budget untouched.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(as("", "POST", "/api/claim?pin=1").status, 404) << i;
  EXPECT_EQ(as("", "POST", "/api/claim?pin=1").status, 429);
}

// An IPv6 host is given a whole /64: its addresses are one client.
TEST_F(ServerRateLimits, IPv6ClientsAreCountedByTheirSlash64) {
  start();
  for (int i = 0; i < 30; ++i) {
    const std::string client = "2001:db8:1:2::" + std::to_string(i + 1);
    EXPECT_EQ(as(client, "GET", "/api/me").status, 401) << client;
  }
  EXPECT_EQ(as("2001:db8:1:2:ffff:ffff:ffff:ffff", "GET", "/api/me").status, 429);
  EXPECT_EQ(as("2001:db8:1:3::1", "GET", "/api/me").status, 401) << "another /64 is another client";
}

TEST_F(ServerRateLimits, ThirtyFirstRequestWithoutAValidTokenIsRefused) {
  start();
  for (int i = 0; i < 30; ++i) {
    HttpResult r = as("203.0.113.10", "GET", i % 2 ? "/api/me" : "/api/nothing", "wrong-token");
    EXPECT_EQ(r.status, 401) << i;
  }
  HttpResult refused = as("203.0.113.10", "GET", "/api/me");
  EXPECT_EQ(refused.status, 429);
  // One request comes back every 2 seconds.
  const int wait = std::atoi(refused.headers["retry-after"].c_str());
  EXPECT_GE(wait, 1) << refused.headers["retry-after"];
  EXPECT_LE(wait, 2) << refused.headers["retry-after"];
  // A valid token is never charged, even for a client that spent its budget.
  EXPECT_EQ(as("203.0.113.10", "GET", "/api/me", member_).status, 200);
  // Public paths and anonymous reads are not charged either.
  EXPECT_EQ(as("203.0.113.10", "GET", "/api/version").status, 200);
  // The credential budget of the same client is still full.
  EXPECT_EQ(as("203.0.113.10", "POST", "/api/claim").status, 404);

  // After the announced wait the client may try again.
  std::this_thread::sleep_for(std::chrono::seconds(wait));
  EXPECT_EQ(as("203.0.113.10", "GET", "/api/me").status, 401);
}

TEST_F(ServerRateLimits, RequestsWithAValidTokenAreNeverCharged) {
  start();
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(as("203.0.113.11", "GET", "/api/me", member_).status, 200) << i;
    ASSERT_EQ(as("203.0.113.11", "POST", "/api/channels/x", member_).status, 403) << i;
  }
  for (int i = 0; i < 30; ++i) EXPECT_EQ(as("203.0.113.11", "GET", "/api/me").status, 401) << i;
  EXPECT_EQ(as("203.0.113.11", "GET", "/api/me").status, 429);
}

TEST_F(ServerRateLimits, ClientsAreCountedByTheEntryTheLocalProxyAdded) {
  start();
  for (int i = 0; i < 30; ++i) as("203.0.113.20", "GET", "/api/me");
  EXPECT_EQ(as("198.51.100.1, 203.0.113.20", "GET", "/api/me").status, 429)
      << "the right-most entry names the client";
  EXPECT_EQ(as("203.0.113.20, 198.51.100.1", "GET", "/api/me").status, 401)
      << "entries a client wrote itself are not trusted";
  // A request from this machine without the header is counted as well: it
  // is never exempt, and an unusable header falls back to the peer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(as("", "POST", "/api/claim").status, 404);
  EXPECT_EQ(as("", "POST", "/api/claim").status, 429);
  EXPECT_EQ(as("not-an-address", "POST", "/api/claim").status, 429);
}

TEST_F(ServerRateLimits, SwitchedOffOnlyByTheWordOff) {
  start({"--rate-limit", "off"});
  for (int i = 0; i < 40; ++i) ASSERT_EQ(as("203.0.113.30", "GET", "/api/me").status, 401) << i;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(as("203.0.113.30", "POST", "/api/claim").status, 404);

  // Another folder: one server serves a data directory.
  Server other({"--rate-limit", "OFF"}, "");
  int refused = 0;
  for (int i = 0; i < 31; ++i) {
    if (send("GET", other.url("/api/me"), "", {"X-Forwarded-For: 203.0.113.31"}).status == 429) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1);
}

class ServerHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = (temp_.path() / "cert.pem").string();
    key_ = (temp_.path() / "key.pem").string();
    qbtest::RunResult made = qbtest::run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key_, "-out", cert_,
         "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    data_ = (temp_.path() / "data").string();
  }
  qbtest::TempDir temp_{"qbtls"};
  std::string cert_, key_, data_;
};

// A server that cannot listen says so alone, without the banner that says it
// listens; TLS files that cannot be read or loaded are named with the reason.
TEST_F(ServerHttps, AServerThatCannotListenNamesWhatFailed) {
  // A port that is taken: the bind fails once the TLS files are loaded.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));
  const std::string missing = (temp_.path() / "none.pem").string();
  const std::string folder = temp_.path().string();
  const std::string prefix = "quillbeckd: cannot serve on 127.0.0.1:" + port + ": ";
  struct Case {
    std::vector<std::string> tls;
    std::string error;  // the start of the line on stderr after prefix
  };
  const std::vector<Case> cases = {
      {{"--tls-cert", missing, "--tls-key", key_},
       "cannot read the TLS certificate " + missing + ": No such file or directory\n"},
      {{"--tls-cert", folder, "--tls-key", key_},
       "cannot read the TLS certificate " + folder + ": Is a directory\n"},
      {{"--tls-cert", cert_, "--tls-key", missing},
       "cannot read the TLS key " + missing + ": No such file or directory\n"},
      {{"--tls-cert", cert_, "--tls-key", cert_}, "cannot load the TLS key " + cert_ + ": "},
      {{"--tls-cert", key_, "--tls-key", key_}, "cannot load the TLS certificate " + key_ + ": "},
      {{"--tls-cert", cert_, "--tls-key", key_}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--bind", "127.0.0.1", "--port", port, "--data-dir", data_};
    args.insert(args.end(), c.tls.begin(), c.tls.end());
    const qbtest::RunResult r = qbserver::runProgram(args);
    const std::string which = c.tls.empty() ? "plain" : c.tls[1] + " " + c.tls[3];
    EXPECT_EQ(r.exitCode, 1) << which;
    EXPECT_EQ(r.out.find("listening on"), std::string::npos) << which << ": " << r.out;
    EXPECT_EQ(r.err.rfind(prefix + c.error, 0), 0u) << which << ": " << r.err;
  }
  ::close(taken);
}

TEST_F(ServerHttps, ServesOverTlsWithTheGivenCertificate) {
  std::string admin = qbserver::mintToken(data_, "root", "admin");
  // Enough channels for a large kept list.
  std::filesystem::create_directories(std::filesystem::path(data_) / "channels");
  for (int c = 0; c < 1500; ++c) {
    char name[32];
    std::snprintf(name, sizeof name, "channels/many-%04d.json", c);
    std::ofstream(std::filesystem::path(data_) / name)
        << R"({"build":"","created_at":"2025-01-01T00:00:00Z","engine":"wendle",)"
        << R"("schema_version":1})";
  }
  Server::Options options;
  options.args = {"--rate-limit", "off"};
  options.dataDir = data_;
  options.tls = true;
  options.tlsCert = cert_;
  options.tlsKey = key_;
  Server server(options);
  EXPECT_NE(server.output().find(
                "  listening on https://127.0.0.1:" + std::to_string(server.port()) + "\n"),
            std::string::npos)
      << server.output();

  qbserver::HttpRequest request;
  request.url = server.url("/api/me");
  request.headers = {"Authorization: Bearer " + admin};
  request.caFile = cert_;
  HttpResult me = qbserver::http(request);
  ASSERT_EQ(me.status, 200) << me.error;
  EXPECT_EQ(me.json()["name"].asString(), "root");
  request.url = server.url("/api/channels");
  HttpResult list = qbserver::http(request);
  ASSERT_EQ(list.status, 200) << list.error;
  EXPECT_GT(list.body.size(), 100u * 1024);
  ASSERT_EQ(list.json()["channels"].size(), 1500u);
  EXPECT_EQ(list.json()["channels"][1499]["channel"].asString(), "many-1499");

  // Without trusting the certificate the client refuses the connection.
  request.caFile.clear();
  EXPECT_EQ(qbserver::http(request).status, 0);
  // Plain HTTP gets no answer from a TLS listener.
  std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/version";
  EXPECT_NE(qbserver::get(plain).status, 200);
  EXPECT_TRUE(server.running());
}

TEST_F(ServerHttps, CertificateAndKeyComeTogetherAndMustLoad) {
  qbtest::RunResult half =
      qbserver::runProgram({"--tls-cert", cert_, "--data-dir", data_, "--port", "1"});
  EXPECT_EQ(half.exitCode, 1);
  EXPECT_EQ(half.err, "--tls-cert and --tls-key must be given together\n");

  qbtest::writeFile(temp_.path() / "broken.pem", "not a key");
  qbtest::RunResult broken = qbserver::runProgram(
      {"--tls-cert", cert_, "--tls-key", (temp_.path() / "broken.pem").string(), "--data-dir",
       data_, "--bind", "127.0.0.1", "--port", "0"});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_NE(
      broken.err.find("cannot load the TLS key " + (temp_.path() / "broken.pem").string() + ": "),
      std::string::npos)
      << broken.err;
}

}  // namespace
