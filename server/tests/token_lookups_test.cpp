// What a request with a token costs the server: an unknown token reads no
// token document while the tokens folder stays as it is, and a token added
// meanwhile, by an offline command or through the API, is found at once.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;
using qbteam::TeamServer;

constexpr int kStoredTokens = 300;

// Counts the openings of token documents (files ending ".json" in the
// tokens folder) from the moment it is made.
class TokenReads {
 public:
  explicit TokenReads(const std::string& folder) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    watch_ = ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
  }
  ~TokenReads() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool watching() const { return watch_ >= 0; }
  // The openings reported so far.
  int count() {
    alignas(inotify_event) char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        const std::string name = event->len ? event->name : "";
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int watch_ = -1;
  int count_ = 0;
};

// A server with the test flags and kStoredTokens token documents besides the
// team's.
class TokenServer : public TeamServer {
 protected:
  void startWithTokens(std::vector<std::string> testFlags) {
    start({}, std::move(testFlags));
    for (int i = 0; i < kStoredTokens; ++i) {
      Json::Value token(Json::objectValue);
      token["schema_version"] = 1;
      token["name"] = "stored-" + std::to_string(i);
      token["user"] = "mem";
      token["token_hash"] = std::string(60, '0') + std::to_string(1000 + i);
      token["created_at"] = "2025-01-01T00:00:00Z";
      put("tokens/stored-" + std::to_string(i) + ".json", token);
    }
  }

  HttpResult me(const std::string& token) { return call(token, "GET", "/api/me"); }

  // Tokens added by another process and by the server itself, and one
  // removed again, each seen at the next request.
  void expectChangesSeenAtOnce() {
    EXPECT_EQ(me("unknown").status, 401);
    qbtest::RunResult offline = qbserver::runProgram(
        {"token", "create", "late-offline", "--user", "mem", "--data-dir", data_});
    ASSERT_EQ(offline.exitCode, 0) << offline.err;
    const std::string offlineToken = offline.out.substr(offline.out.rfind(' ') + 1);
    const std::string offlineText = offlineToken.substr(0, offlineToken.find('\n'));
    HttpResult first = me(offlineText);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["name"].asString(), "mem");

    EXPECT_EQ(me("unknown-again").status, 401);
    ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
    Json::Value minted = ok("admin", "POST", "/api/users/ci/tokens?name=late-api");
    HttpResult second = me(minted["token"].asString());
    EXPECT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(second.json()["name"].asString(), "ci");

    qbtest::RunResult removed =
        qbserver::runProgram({"token", "delete", "late-offline", "--data-dir", data_});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(me(offlineText).status, 401);
  }
};

class TokenLookups : public TokenServer {
 protected:
  void SetUp() override {
    // The server's clock stands far behind the files' times, so it takes
    // every document as just written and reads it anew whenever it looks at
    // it: each look at a token document shows as an opening.
    startWithTokens({"--test-store-clock-offset", "-1000000000"});
  }
};

TEST_F(TokenLookups, AnUnknownTokenReadsNoTokenDocumentWhileTheFolderIsUnchanged) {
  EXPECT_EQ(me("unknown-first").status, 401);
  EXPECT_EQ(me("unknown-second").status, 401);
  TokenReads reads(data_ + "/tokens");
  ASSERT_TRUE(reads.watching());
  for (int i = 0; i < 20; ++i) {
    HttpResult r = me("made-up-" + std::to_string(i));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.errorText(), "missing or invalid token");
  }
  EXPECT_EQ(reads.count(), 0) << "token documents read for unknown tokens";
  // Known tokens are still resolved.
  EXPECT_EQ(me("mem").status, 200);
}

TEST_F(TokenLookups, ATokenAddedMeanwhileIsFound) { expectChangesSeenAtOnce(); }

// A change of one token costs a reading of that document, not of them all:
// the requests after a mint read the minted document and those of the
// tokens they carry, never the whole folder.
TEST_F(TokenLookups, AChangeOfOneTokenReadsThatDocumentOnly) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
  EXPECT_EQ(me("mem").status, 200);
  EXPECT_EQ(me("unknown-first").status, 401);
  for (int round = 0; round < 3; ++round) {
    TokenReads reads(data_ + "/tokens");
    ASSERT_TRUE(reads.watching());
    const Json::Value minted =
        ok("admin", "POST", "/api/users/ci/tokens?name=minted-" + std::to_string(round));
    EXPECT_EQ(me(minted["token"].asString()).status, 200) << round;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(me("mem").status, 200) << round << " " << i;
      EXPECT_EQ(me("made-up-" + std::to_string(i)).status, 401) << round << " " << i;
    }
    // The admin's token, the minted one, the member's: a few readings each.
    EXPECT_LT(reads.count(), kStoredTokens / 4) << "round " << round << ": the folder was read";
  }
}

// The connections waiting to be taken on the loopback port, from the
// kernel's table of sockets (the receive queue of a listening socket).
int listenQueue(int port) {
  std::ifstream in("/proc/net/tcp");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;
    if (address == local && state == "0A") {
      return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

// A server builds its listener while it reads every token document, and
// takes the first connection once they are all read: its port takes
// connections while that reading is held back, a request that comes
// meanwhile waits in the listen queue, and its answer comes after every
// document was read, with the token known; no first request waits on its
// event loop for thousands of documents.
TEST_F(TokenLookups, TheListenerOpensWhileTheTokensAreReadAndAcceptsOnceRead) {
  constexpr int kMany = 5000;
  server_.reset();
  for (int i = kStoredTokens; i < kMany; ++i) {
    qbtest::writeFile(path("tokens/stored-" + std::to_string(i) + ".json"),
                      "{\"name\": \"stored-" + std::to_string(i) +
                          "\", \"user\": \"mem\", \"token_hash\": \"" + std::string(56, '1') +
                          std::to_string(10000000 + i) + "\"}");
  }
  const fs::path gate = fs::path(data_).parent_path() / "reading-gate";
  options_.testFlags.insert(options_.testFlags.end(), {"--test-token-reading-gate", gate.string()});
  TokenReads reads(data_ + "/tokens");
  ASSERT_TRUE(reads.watching());
  // Returns once the port takes connections; a server that read its tokens
  // before it built its listener would never get there.
  server_ = std::make_unique<qbserver::Server>(options_);
  EXPECT_LT(reads.count(), kMany) << "the tokens were read before the listener was open";
  HttpResult first;
  std::thread request([&] { first = me(member_); });
  EXPECT_TRUE(qbteam::eventually([&] { return listenQueue(server_->port()) >= 1; }))
      << "the request was taken before the tokens were read";
  qbtest::writeFile(gate, "");
  request.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_GE(reads.count(), kMany) << "token documents read by the time of the first answer";
}

// Tokens minted and revoked while other clients keep the server busy with
// valid and made-up tokens: each change holds for the very next request,
// whichever loop serves it, and the other clients' answers never waver.
class TokenChangesUnderLoad : public TokenServer {
 protected:
  void SetUp() override { startWithTokens({}); }
};

TEST_F(TokenChangesUnderLoad, MintedAndRevokedTokensHoldAtOnce) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, answered{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 4; ++t) {
    load.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const bool valid = (i + t) % 2 == 0;
        const long status =
            me(valid ? member_ : "made-up-" + std::to_string(t * 100000 + i)).status;
        wrong += status != (valid ? 200 : 401);
        ++answered;
      }
    });
  }
  // Another process adds and removes token documents the whole time.
  std::thread other([&] {
    for (int i = 0; !stop; ++i) {
      const std::string name = "tokens/other-" + std::to_string(i % 5) + ".json";
      if (i % 2 == 0) {
        Json::Value token(Json::objectValue);
        token["schema_version"] = 1;
        token["name"] = "other";
        token["user"] = "mem";
        token["token_hash"] = std::string(58, 'a') + std::to_string(100000 + i);
        put(name, token);
      } else {
        fs::remove(path(name));
      }
    }
  });
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race-" + std::to_string(round);
    const Json::Value minted = ok("admin", "POST", "/api/users/ci/tokens?name=" + name);
    const std::string token = minted["token"].asString();
    HttpResult first = me(token);
    EXPECT_EQ(first.status, 200) << round << ": a minted token failed at once: " << first.body;
    qbtest::RunResult removed =
        qbserver::runProgram({"token", "delete", name, "--data-dir", data_});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(me(token).status, 401) << round << ": a revoked token still worked";
  }
  stop = true;
  other.join();
  for (std::thread& t : load) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << answered.load() << " answers to the other clients";
}

// The same server without any folder watch (as when the account's watches
// are used up): it says so at start, and the tokens folder's own stamp keeps
// the index whole. A damaged document, which is never kept parsed, is read
// again by every scan of the folder: no scan, no reading.
class TokenLookupsWithoutWatch : public TokenServer {
 protected:
  void SetUp() override {
    // The server's clock stands ahead, so that the folders' stamps count as
    // settled at once.
    startWithTokens({"--test-no-folder-watch", "--test-store-clock-offset", "5"});
    qbtest::writeFile(path("tokens/damaged.json"), "{not json");
  }
};

TEST_F(TokenLookupsWithoutWatch, UnknownTokensCostNoScanAndChangesAreSeenAtOnce) {
  EXPECT_NE(server_->output().find("  folder watch unavailable ("), std::string::npos)
      << server_->output();
  EXPECT_EQ(me("unknown-first").status, 401);
  {
    TokenReads reads(data_ + "/tokens");
    ASSERT_TRUE(reads.watching());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(me("made-up-" + std::to_string(i)).status, 401);
    EXPECT_EQ(reads.count(), 0) << "token documents read for unknown tokens";
  }
  EXPECT_EQ(me("mem").status, 200);

  expectChangesSeenAtOnce();
}

}  // namespace
