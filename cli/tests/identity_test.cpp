// Who holds an address, an origin or a server: two real quillbeckd, a real
// nginx in front of both (one ingress by host name, and by path), and the
// real quillbeck joining, subscribing and syncing. A second holder of an
// address is another entry whose token never goes to the first; the same
// server under a second address is one entry, whatever the address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <cerrno>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "cli_testing.h"
#include "qbtest/qt_process.h"
#include "reverse_proxy.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;

const std::map<std::string, std::string> kFiles = {{"readme.txt", "one"}};

int portOf(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

std::string str(const QString& s) { return s.toStdString(); }

// The entries of config.json by address.
std::map<std::string, QJsonObject> entriesOf(const QJsonObject& config) {
  std::map<std::string, QJsonObject> entries;
  for (const QJsonValue& value : config["servers"].toArray()) {
    entries[str(value.toObject()["server"].toString())] = value.toObject();
  }
  return entries;
}

std::map<std::string, QJsonObject> subscriptionsOf(const QJsonObject& config) {
  std::map<std::string, QJsonObject> subscriptions;
  for (const QJsonValue& value : config["subscriptions"].toArray()) {
    subscriptions[str(value.toObject()["name"].toString())] = value.toObject();
  }
  return subscriptions;
}

// The folders below root but the state folder.
std::set<std::string> installed(const fs::path& root) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(root, ec)) {
    if (item.path().filename() != ".quillbeck") names.insert(item.path().filename());
  }
  return names;
}

class SecondHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(proxy_.port(), 0);
    for (qbclient::Team* team : {&a_, &b_}) {
      team->publish("game", team == &a_ ? "a-1" : "b-1",
                    {{"readme.txt", team == &a_ ? "from a" : "from b"}});
      ASSERT_EQ(team->call("POST", "/api/groups/eng").status, 200);
      ASSERT_EQ(team->call("POST", "/api/groups/eng/channels?channel=game").status, 200);
    }
  }
  // An invite of the team for user (made when new), in the group eng.
  std::string invite(qbclient::Team& team, const std::string& user) {
    team.call("POST", "/api/users/" + user);
    const qbserver::HttpResult r = team.call("POST", "/api/invites?user=" + user + "&groups=eng");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["code"].asString();
  }
  // A join of A as ann, installing below root; its exit code.
  int joinA(const Cli& member, const fs::path& root) {
    return run(member, {"join", aDirect_, invite(a_, "ann"), "--install-root", root.string()})
        .exitCode;
  }
  // Its account disabled and enabled again: its earlier tokens are refused.
  void refuseEarlierTokens(qbclient::Team& team, const std::string& user) {
    ASSERT_EQ(team.call("POST", "/api/users/" + user + "/disabled?value=true").status, 200);
    ASSERT_EQ(team.call("POST", "/api/users/" + user + "/disabled?value=false").status, 200);
  }
  // quillbeck with the names of the proxy's sites resolving to loopback.
  RunResult run(const Cli& cli, const std::vector<std::string>& args,
                std::map<std::string, std::string> env = {}) {
    env.insert(hosts_.begin(), hosts_.end());
    return cli.run(args, env);
  }
  qbclient::Team a_;
  qbclient::Team b_;
  const int aPort_ = portOf(str(a_.url()));
  const int bPort_ = portOf(str(b_.url()));
  qbcli::ReverseProxy proxy_{{{"a.test", "/", aPort_, "a"},
                              {"b.test", "/", bPort_, "b"},
                              {"paths.test", "/a/", aPort_, "a"},
                              {"paths.test", "/b/", bPort_, "b"}}};
  const std::map<std::string, std::string> hosts_ = {
      {"LD_PRELOAD", QB_HOSTS_RESOLVER_PATH},
      {"QBTEST_HOST_ALIASES", "a.test=127.0.0.1,b.test=127.0.0.1,paths.test=127.0.0.1"}};
  qbtest::TempDir work_{"qbholders"};
  const std::string aDirect_ = str(a_.url());
  const std::string bDirect_ = str(b_.url());
};

// A person who follows server A under one address joins a second time
// under another: of another server behind the same proxy (host name, or
// path), of another server at another port, of A itself through the proxy,
// under a name instead of an IP, or after A refused the earlier token.
TEST_F(SecondHolders, AJoinUnderASecondAddressIsOneEntryOnlyForTheSameServer) {
  struct Row {
    std::string what;
    std::string first;   // A, as the first join reached it
    std::string second;  // the second join's address
    bool sameServer;     // the second address reaches A too
    bool refused;        // A refuses the first join's token by then
  };
  const Row rows[] = {
      {"another server at the same address and port (host names)", proxy_.url("a.test"),
       proxy_.url("b.test"), false, true},
      {"another server at the same origin (paths)", proxy_.url("paths.test", "/a"),
       proxy_.url("paths.test", "/b"), false, true},
      {"another server at another port", aDirect_, bDirect_, false, true},
      {"the same server through the proxy and directly", aDirect_, proxy_.url("a.test"), true,
       false},
      {"the same server under a name and an IP", aDirect_,
       "http://localhost:" + std::to_string(aPort_), true, false},
      {"the same server directly after the proxy, its earlier token refused", proxy_.url("a.test"),
       aDirect_, true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row runs whole even when an earlier one failed.
    [&] {
      const std::string user = "u" + std::to_string(++n);
      Cli member;
      const fs::path root = work_ / ("builds-" + std::to_string(n));
      RunResult r =
          run(member, {"join", row.first, invite(a_, user), "--install-root", root.string()});
      ASSERT_EQ(r.exitCode, 0) << r.err;
      ASSERT_EQ(run(member, {"sync"}).exitCode, 0);
      const QString firstToken =
          member.readConfig()["servers"].toArray().at(0).toObject()["token"].toString();
      if (row.refused) refuseEarlierTokens(a_, user);

      qbclient::Team& second = row.sameServer ? a_ : b_;
      const RunResult joined =
          run(member, {"join", row.second, invite(second, user), "--install-root", root.string()});
      ASSERT_EQ(joined.exitCode, 0) << joined.err;
      EXPECT_EQ(joined.out.rfind(
                    "Joined " + row.second + " as '" + user + "' (member)\nGroups: eng\n", 0),
                0u)
          << joined.out;
      const QJsonObject config = member.readConfig();
      const auto entries = entriesOf(config);
      const auto subscriptions = subscriptionsOf(config);
      const std::string build = "a-" + std::to_string(n + 1);
      a_.publish("game", build, {{"readme.txt", build}});
      r = run(member, {"sync", "--json"});
      const QJsonArray results = qbcli::jsonLine(r.out)["results"].toArray();

      if (row.sameServer) {
        // One entry, now under the address just used; every subscription
        // moved to it with its token, and nothing is installed twice.
        ASSERT_EQ(entries.size(), 1u) << qbclient::compact(config);
        ASSERT_EQ(entries.count(row.second), 1u) << qbclient::compact(config);
        const QString token = entries.at(row.second)["token"].toString();
        EXPECT_EQ(entries.at(row.second)["server_id"].toString().size(), 64);
        EXPECT_NE(joined.out.find(row.second + " is the server this machine knew as " + row.first +
                                  " (it proved the same identity): its subscriptions (game) moved "
                                  "to " +
                                  row.second + " and use its token\n"),
                  std::string::npos)
            << joined.out;
        ASSERT_EQ(subscriptions.size(), 1u) << qbclient::compact(config);
        EXPECT_EQ(str(subscriptions.at("game")["server"].toString()), row.second);
        EXPECT_EQ(subscriptions.at("game")["token"].toString(), token);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        ASSERT_EQ(results.size(), 1);
        EXPECT_EQ(results.at(0).toObject()["result"].toString(), "synced")
            << str(results.at(0).toObject()["message"].toString());
        EXPECT_EQ(qbtest::readFile(root / "game" / "readme.txt"), build);
        EXPECT_EQ(installed(root), (std::set<std::string>{"game"}));
        return;
      }
      // Two entries: the first keeps its own token, the second server's
      // token is only the second's, and its channel comes in beside.
      ASSERT_EQ(entries.size(), 2u) << qbclient::compact(config);
      ASSERT_EQ(entries.count(row.first), 1u) << qbclient::compact(config);
      ASSERT_EQ(entries.count(row.second), 1u) << qbclient::compact(config);
      EXPECT_EQ(entries.at(row.first)["token"].toString(), firstToken);
      const QString secondToken = entries.at(row.second)["token"].toString();
      EXPECT_NE(secondToken, firstToken);
      EXPECT_EQ(qbserver::get(bDirect_ + "/api/me", str(secondToken)).json()["name"].asString(),
                user);
      EXPECT_EQ(str(subscriptions.at("game")["server"].toString()), row.first);
      EXPECT_EQ(subscriptions.at("game")["token"].toString(), firstToken);
      ASSERT_EQ(subscriptions.count("game-2"), 1u) << qbclient::compact(config);
      EXPECT_EQ(str(subscriptions.at("game-2")["server"].toString()), row.second);
      EXPECT_EQ(subscriptions.at("game-2")["token"].toString(), secondToken);
      EXPECT_EQ(qbtest::readFile(root / "game-2" / "readme.txt"), "from b") << r.out << r.err;
      // The second server's token never reached the first.
      EXPECT_EQ(proxy_.log("a").find(str(secondToken)), std::string::npos);
    }();
  }
}

// The default token belongs to the default server: its whole address, the
// path included. Another server published under another path of the same
// host (or at another port) gets neither the configured token nor
// QUILLBECK_TOKEN, and subscribe does not store it as that server's; the
// default server itself still gets it.
TEST_F(SecondHolders, TheDefaultTokenGoesOnlyToTheDefaultServer) {
  ASSERT_EQ(b_.call("POST", "/api/channels/game/public?value=true").status, 200);
  ASSERT_EQ(a_.call("POST", "/api/channels/game/public?value=true").status, 200);
  const std::string defaultToken = a_.adminToken();
  struct Row {
    std::string what;
    std::string subscribed;  // the server of the new subscription
    bool fromEnvironment;    // the token comes from QUILLBECK_TOKEN, not config.json
    bool isDefault;          // the subscribed server is the default server
    std::string log;         // the proxy's log of the subscribed server ("" when direct)
  };
  const std::string defaultServer = proxy_.url("paths.test", "/a");
  const Row rows[] = {
      {"another server at the same origin", proxy_.url("paths.test", "/b"), false, false, "b"},
      {"another server at the same origin, QUILLBECK_TOKEN", proxy_.url("paths.test", "/b"), true,
       false, "b"},
      {"another server at another port", bDirect_, false, false, ""},
      {"the default server under another spelling", proxy_.url("PATHS.test", "/a/"), false, true,
       "a"},
      {"the default server, QUILLBECK_TOKEN", defaultServer, true, true, "a"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    [&] {
      Cli cli;
      ASSERT_EQ(run(cli, {"config", "set", "server", defaultServer}).exitCode, 0);
      std::map<std::string, std::string> env;
      if (row.fromEnvironment) {
        env["QUILLBECK_TOKEN"] = defaultToken;
      } else {
        ASSERT_EQ(run(cli, {"config", "set", "token", defaultToken}).exitCode, 0);
      }
      const std::string logBefore = row.log.empty() ? "" : proxy_.log(row.log);
      const fs::path dir = work_ / ("default-" + std::to_string(++n)) / "game";
      RunResult r = run(cli, {"subscribe", row.subscribed, "game", "--dir", dir.string()}, env);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      const QJsonObject sub = cli.readConfig()["subscriptions"].toArray().at(0).toObject();
      EXPECT_EQ(str(sub["token"].toString()), row.isDefault ? defaultToken : "");
      r = run(cli, {"sync"}, env);
      EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
      EXPECT_EQ(qbtest::readFile(dir / "readme.txt"), row.isDefault ? "from a" : "from b");
      if (!row.log.empty()) {
        const std::string sent = proxy_.log(row.log).substr(logBefore.size());
        EXPECT_NE(sent.find("/api/channels/game"), std::string::npos) << sent;
        EXPECT_EQ(sent.find(defaultToken) != std::string::npos, row.isDefault) << sent;
      }
    }();
  }
}

// An entry whose server cannot say who it is (no answer at its address) and
// whose subscription follows a channel of the same name is never taken for
// the joined server: it is named, with the way to move it, and the move it
// names makes one entry whose subscription syncs in its own folder.
TEST_F(SecondHolders, AnEntryThatCannotTellIsNamedAndMovesOnlyWhenAsked) {
  const std::string gone = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  const fs::path root = work_ / "builds";
  Cli member;
  member.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"servers",
       QJsonArray{QJsonObject{{"server", QString::fromStdString(gone)}, {"token", "old-token"}}}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "game"},
                              {"server", QString::fromStdString(gone)},
                              {"channel", "game"},
                              {"dir", QString::fromStdString((root / "game").string())},
                              {"token", "old-token"}}}}});
  RunResult r = run(member, {"join", aDirect_, invite(a_, "ann"), "--install-root", root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string advice =
      aDirect_ + " may be the server this machine follows as " + gone + " - that cannot be told (" +
      gone +
      ": the identity check failed: Connection refused): its subscriptions 'game' follow "
      "channels of the same names, which " +
      aDirect_ + " gets as subscriptions of its own. If " + gone +
      " is this server, move them with 'quillbeck server move " + gone + " " + aDirect_ + "'\n";
  EXPECT_NE(r.out.find(advice), std::string::npos) << r.out;
  QJsonObject config = member.readConfig();
  ASSERT_EQ(entriesOf(config).size(), 2u) << qbclient::compact(config);
  EXPECT_EQ(entriesOf(config).at(gone)["token"].toString(), "old-token");
  EXPECT_EQ(str(subscriptionsOf(config).at("game")["server"].toString()), gone);
  ASSERT_EQ(subscriptionsOf(config).count("game-2"), 1u);

  // The advice, followed: one entry, the server's own copy of the channel
  // retired, the earlier token kept in a copy of config.json.
  r = run(member, {"server", "move", gone, aDirect_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string copy = member.configFile() + ".before-merge";
  EXPECT_EQ(r.out, aDirect_ + " is the server this machine knew as " + gone +
                       " (as you said): its subscriptions (game) moved to " + aDirect_ +
                       " and use its token\nretired 'game-2' (it follows the same channel as "
                       "'game'; files kept)\nthe token kept for " +
                       gone + " is no longer used - config.json as it was is kept in " + copy +
                       "\n");
  ASSERT_TRUE(fs::is_regular_file(copy));
  EXPECT_NE(qbtest::readFile(copy).find("old-token"), std::string::npos);
  EXPECT_EQ(qbclient::modeOf(QString::fromStdString(copy)), 0600);
  config = member.readConfig();
  ASSERT_EQ(entriesOf(config).size(), 1u) << qbclient::compact(config);
  const QString token = entriesOf(config).at(aDirect_)["token"].toString();
  const auto subscriptions = subscriptionsOf(config);
  ASSERT_EQ(subscriptions.size(), 1u) << qbclient::compact(config);
  EXPECT_EQ(str(subscriptions.at("game")["server"].toString()), aDirect_);
  EXPECT_EQ(subscriptions.at("game")["token"].toString(), token);
  r = run(member, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbtest::readFile(root / "game" / "readme.txt"), "from a");
  EXPECT_EQ(installed(root), (std::set<std::string>{"game"}));
}

// What server move refuses, each with its own message and exit code, and
// without a change: two servers that prove two identities above all.
TEST_F(SecondHolders, ServerMoveRefusals) {
  Cli cli;
  ASSERT_EQ(run(cli, {"server", "set-token", aDirect_, "ta"}).exitCode, 0);
  ASSERT_EQ(run(cli, {"server", "set-token", bDirect_, "tb"}).exitCode, 0);
  const QJsonObject before = cli.readConfig();
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"server", "move", aDirect_, bDirect_},
       1,
       aDirect_ + " and " + bDirect_ +
           " are two servers: they prove two identities - nothing "
           "moved\n"},
      {{"server", "move", aDirect_, aDirect_ + "/"},
       1,
       aDirect_ + " and " + aDirect_ + "/ are one address - nothing to move\n"},
      {{"server", "move", nowhere, aDirect_},
       1,
       "no such server in the client config: " + nowhere + "\n"},
      {{"server", "move", aDirect_, "builds"},
       1,
       "'builds' is not a server address - it needs http:// or https:// in front, such as "
       "http://builds\n"},
      {{"server", "move", aDirect_}, 1, "server move: missing <to-url>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = run(cli, c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(cli.readConfig()["servers"], before["servers"]);
    EXPECT_EQ(cli.readConfig()["subscriptions"], before["subscriptions"]);
  }
}

// A server that claims the identity of one this machine follows, with a
// proof it took from that server's answer to another challenge, is not
// taken for it: its join is an entry of its own, and the followed server's
// entry, token and subscription stay as they were.
TEST_F(SecondHolders, AServerClaimingAnotherOnesIdentityIsNotTakenForIt) {
  const fs::path root = work_ / "builds";
  Cli member;
  ASSERT_EQ(joinA(member, root), 0);
  const QJsonObject before = member.readConfig();
  const QString aToken = entriesOf(before).at(aDirect_)["token"].toString();
  const Json::Value claimed =
      qbserver::get(aDirect_ + "/api/version?identity_challenge=" + std::string(64, 'c')).json();
  ASSERT_TRUE(claimed.isMember("server_proof"));
  const std::string version =
      "{\"name\":\"quillbeckd\",\"version\":\"x\",\"schema_version\":1,"
      "\"server_id\":\"" +
      claimed["server_id"].asString() + "\",\"server_proof\":\"" +
      claimed["server_proof"].asString() + "\"}";
  qbclient::TestListener impostor([&](const std::string& request) {
    if (request.rfind("POST /api/invites/redeem", 0) == 0) {
      return qbclient::TestListener::answer(
          200, R"({"token":"impostor-token","user":"ann","role":"member","groups":["eng"],)"
               R"("channels":["game"]})");
    }
    if (request.rfind("GET /api/version", 0) == 0)
      return qbclient::TestListener::answer(200, version);
    if (request.rfind("GET /api/me", 0) == 0) {
      return qbclient::TestListener::answer(200, R"({"name":"ann","channels":[]})");
    }
    return qbclient::TestListener::answer(404, R"({"error":"no"})");
  });
  const RunResult r =
      run(member, {"join", impostor.url(), "code", "--install-root", root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("is the server this machine knew as"), std::string::npos) << r.out;
  const QJsonObject config = member.readConfig();
  const auto entries = entriesOf(config);
  ASSERT_EQ(entries.size(), 2u) << qbclient::compact(config);
  EXPECT_EQ(entries.at(aDirect_), entriesOf(before).at(aDirect_));
  EXPECT_FALSE(entries.at(impostor.url()).contains("server_id"));
  EXPECT_EQ(subscriptionsOf(config).at("game"), subscriptionsOf(before).at("game"));
  for (const std::string& request : impostor.requests()) {
    EXPECT_EQ(request.find(str(aToken)), std::string::npos) << request;
  }
}

// An older client kept one server under two spellings, the second with an
// admin token beside the member's: a new token under either command leaves
// one entry, and the admin token that goes is kept in a copy of
// config.json, said so.
TEST_F(SecondHolders, TheTokenOfASecondEntryThatGoesIsKept) {
  const std::string admin = a_.adminToken();
  const std::string second = "HTTP://127.0.0.1:" + std::to_string(aPort_) + "/";
  struct Case {
    std::string what;
    std::function<std::vector<std::string>()> args;
  };
  const Case cases[] = {
      {"set-token",
       [&] {
         return std::vector<std::string>{"server", "set-token", aDirect_, a_.token("m1")};
       }},
      {"join",
       [&] {
         return std::vector<std::string>{"join", aDirect_, invite(a_, "m2"), "--install-root",
                                         (work_ / "b").string()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cli cli;
    cli.writeConfig(QJsonObject{
        {"schema_version", 2},
        {"servers", QJsonArray{QJsonObject{{"server", QString::fromStdString(aDirect_)},
                                           {"token", "member-token"}},
                               QJsonObject{{"server", QString::fromStdString(second)},
                                           {"token", QString::fromStdString(admin)}}}}});
    const RunResult r = run(cli, c.args());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string copy = cli.configFile() + ".before-merge";
    EXPECT_NE(r.out.find("the token kept for " + second +
                         " is no longer used - config.json as it was is kept in " + copy + "\n"),
              std::string::npos)
        << r.out;
    ASSERT_TRUE(fs::is_regular_file(copy));
    EXPECT_NE(qbtest::readFile(copy).find(admin), std::string::npos);
    EXPECT_EQ(qbclient::modeOf(QString::fromStdString(copy)), 0600);
    ASSERT_EQ(cli.readConfig()["servers"].toArray().size(), 1);
  }
}

// A server that takes each request and never answers it, and tells whether
// the requests it holds are still open.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback port";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard<std::mutex> hold(mutex_);
        held_.push_back(connection);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (const int fd : held_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Requests taken so far that their client has not given up.
  int open() {
    std::lock_guard<std::mutex> hold(mutex_);
    int count = 0;
    for (const int fd : held_) {
      char byte;
      // Whatever the request sent is read and dropped; an end means the
      // client closed it.
      ssize_t got;
      while ((got = ::recv(fd, &byte, 1, MSG_DONTWAIT)) > 0) {
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ++count;
    }
    return count;
  }
  // Closes every request taken, as a server going away does.
  void hangUp() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const int fd : held_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// A join prints the new server's subscriptions as soon as config.json holds
// them, while a server elsewhere in config.json that never answers still
// holds the walk with its request open; the walk's end follows once that
// server hangs up.
TEST_F(SecondHolders, AJoinTellsItsSubscriptionsWhileAnotherServerIsSilent) {
  SilentServer silent;
  Cli member;
  member.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", QString::fromStdString(silent.url())},
                                         {"token", "t"},
                                         {"server_id", QString(64, 'a')}}}}});
  QProcess join;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUILLBECK_CONFIG_DIR", member.config().dir());
  env.insert("QUILLBECK_TOKEN", "");
  join.setProcessEnvironment(env);
  qbtest::dieWithTest(join);
  join.start(QString::fromStdString(qbcli::programPath()),
             {"join", QString::fromStdString(aDirect_), QString::fromStdString(invite(a_, "ann")),
              "--install-root", QString::fromStdString((work_ / "builds").string())});
  ASSERT_TRUE(join.waitForStarted());
  const QString line = "subscribed 'game' (game @ " + a_.url() + ")\n";
  QString printed;
  while (!printed.contains(line) && join.state() == QProcess::Running) {
    join.waitForReadyRead(-1);
    printed += QString::fromUtf8(join.readAllStandardOutput());
  }
  ASSERT_TRUE(printed.contains(line)) << printed.toStdString();
  EXPECT_EQ(silent.open(), 1) << "the silent server's request is still open";
  EXPECT_EQ(join.state(), QProcess::Running);
  silent.hangUp();
  ASSERT_TRUE(join.waitForFinished(-1));
  EXPECT_EQ(join.exitCode(), 0);
  printed += QString::fromUtf8(join.readAllStandardOutput());
  EXPECT_EQ(printed.count(line), 1) << printed.toStdString();
  EXPECT_TRUE(printed.contains(QString::fromStdString(silent.url() + ": reconcile failed: ")))
      << printed.toStdString();
}

// Two joins of one server at once, under two addresses, by two quillbeck
// processes beside the entry of a first join: whichever stores last, one
// entry remains, with the one subscription on its token.
TEST_F(SecondHolders, TwoJoinsOfOneServerAtOnceLeaveOneEntry) {
  const fs::path root = work_ / "builds";
  Cli member;
  ASSERT_EQ(joinA(member, root), 0);
  const std::string addresses[] = {proxy_.url("a.test"),
                                   "http://localhost:" + std::to_string(aPort_)};
  std::vector<std::unique_ptr<QProcess>> joins;
  for (const std::string& address : addresses) {
    auto join = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLBECK_CONFIG_DIR", member.config().dir());
    env.insert("QUILLBECK_TOKEN", "");
    for (const auto& [name, value] : hosts_) {
      env.insert(QString::fromStdString(name), QString::fromStdString(value));
    }
    join->setProcessEnvironment(env);
    qbtest::dieWithTest(*join);
    join->setProgram(QString::fromStdString(qbcli::programPath()));
    join->setArguments({"join", QString::fromStdString(address),
                        QString::fromStdString(invite(a_, "ann")), "--install-root",
                        QString::fromStdString(root.string())});
    joins.push_back(std::move(join));
  }
  for (auto& join : joins) join->start();
  for (auto& join : joins) {
    ASSERT_TRUE(join->waitForFinished(-1));
    EXPECT_EQ(join->exitCode(), 0) << join->readAllStandardError().toStdString();
  }
  const QJsonObject config = member.readConfig();
  const auto entries = entriesOf(config);
  ASSERT_EQ(entries.size(), 1u) << qbclient::compact(config);
  const QString token = entries.begin()->second["token"].toString();
  EXPECT_EQ(qbserver::get(aDirect_ + "/api/me", str(token)).json()["name"].asString(), "ann");
  const auto subscriptions = subscriptionsOf(config);
  ASSERT_EQ(subscriptions.size(), 1u) << qbclient::compact(config);
  EXPECT_EQ(subscriptions.at("game")["token"].toString(), token);
  EXPECT_EQ(str(subscriptions.at("game")["server"].toString()), entries.begin()->first);
}

}  // namespace
