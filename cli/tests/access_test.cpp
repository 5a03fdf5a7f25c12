// join, login and reconcile against the real quillbeckd, and the server's
// sign-in set-up (sso) with the real OpenID Connect provider of the "oidc"
// fixture; login is followed through the provider by a scripted browser
// that opens the address quillbeck prints.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <set>

#include "cli_testing.h"
#include "qbtest/qt_process.h"
#include "signin_browser.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;

// Trailing newlines and spaces are stripped because the values are glued into larger strings and
// compared whole, such as issuer + "/auth". The empty check comes first: back() on an empty string
// is undefined, so a file of nothing but newlines ends as "". Other trailing characters, a tab or
// '\r' for instance, stay.
std::string fixtureValue(const std::string& name) {
  std::string text = qbtest::readFile(fs::path(qbtest::stateDir()) / "oidc" / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// googletest builds a new object for each TEST_F, so a test starts with its own server, two
// separate client configurations and an empty work folder. admin_ is pointed at the server with
// the admin token; member_ knows no server until a test joins, logs in or subscribes, which is why
// tests can check that its config file does not exist.
class CliAccess : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an admin_
  // that cannot reach the server.
  void SetUp() override { ASSERT_TRUE(admin_.useServer(server_, team_.adminToken())); }
  Json::Value get(const std::string& path) { return team_.call("GET", path).json(); }
  // Group eng follows channel game; ann is in eng; an invite code for ann.
  std::string teamWithInvite() {
    // These are EXPECT, not ASSERT, because ASSERT returns without a value and does not compile in
    // a function that returns a string. The order counts: channel and group exist before they are
    // linked, and ann before the invite that names her. The caller gets an unspent code that works
    // for one join.
    EXPECT_EQ(team_.call("POST", "/api/channels/game").status, 200);
    EXPECT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
    EXPECT_EQ(team_.call("POST", "/api/groups/eng/channels?channel=game").status, 200);
    EXPECT_EQ(team_.call("POST", "/api/users/ann").status, 200);
    return post("/api/invites?user=ann&groups=eng")["code"].asString();
  }
  // The HTTP status is dropped here. An answer without the field asked for reads as null, whose
  // asString() is "", so a failed request shows up as an empty code or token in the caller.
  Json::Value post(const std::string& path) { return team_.call("POST", path).json(); }
  // Where the browser's walk ends: quillbeck's loopback listener.
  static std::string loopback(const std::string& address) {
    return "http://127.0.0.1:" + ssotest::queryParam(address, "port") + "/";
  }
  // Sets the fixture's provider up on the server: roles dev -> member,
  // group g-eng -> eng.
  void configureSso() {
    qbtest::writeOidcAccounts();
    // The "-" makes the command take the secret from standard input, the last argument of run, so
    // that it does not stand on the command line. SsoSettingsAndMapping covers the form with the
    // secret as an argument.
    RunResult r = admin_.run({"sso", "set", "--issuer", fixtureValue("issuer"), "--client-id",
                              fixtureValue("client_id"), "--client-secret", "-"},
                             {}, fixtureValue("client_secret") + "\n");
    // An ASSERT in this helper leaves the helper, not the test that called it: the failure is
    // recorded and the test body goes on.
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The order is needed. A mapping is refused with HTTP 409 until a provider is set, and mapping
    // to a group that does not exist gives 404, so eng is created before g-eng is mapped to it.
    // The first element spells out its type so that the braced list has one to deduce; the others
    // convert to it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"group", "create", "eng"},
                                                 {"sso", "map", "role", "dev", "member"},
                                                 {"sso", "map", "group", "g-eng", "eng"}}) {
      r = admin_.run(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    }
  }

  // Members are built in declaration order and destroyed in reverse. team_ has to stay first:
  // server_ below is initialised from its url(), and the server is still up while the clients and
  // the work folder go away.
  qbclient::Team team_;
  Cli admin_;
  Cli member_;
  qbtest::TempDir work_{"qbcliaccess"};
  // The address as text without a trailing slash. Tests append "/" themselves where they want
  // another spelling, and they expect the configuration to hold this form.
  std::string server_ = team_.url().toStdString();
};

TEST_F(CliAccess, JoinStoresTheTokenAndSubscribesTheAssignedChannels) {
  const std::string code = teamWithInvite();
  const std::string root = (work_ / "builds").string();
  RunResult r = member_.run({"join", server_, code, "--install-root", root, "--machine", "box-1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The whole output is compared, so wording, line order and the closing hint are fixed. "eng"
  // comes from the invite's groups, and 'game' follows from eng being linked to that channel in
  // teamWithInvite.
  EXPECT_EQ(r.out, "Joined " + server_ + " as 'ann' (member)\nGroups: eng\n" +
                       "subscribed 'game' (game @ " + server_ + ")\n" +
                       "Run 'quillbeck sync' or let the client pick them up.\n");
  const QJsonObject config = member_.readConfig();
  const QJsonObject entry = config["servers"].toArray().at(0).toObject();
  const std::string token = entry["token"].toString().toStdString();
  // The stored token is tried on the server rather than checked for being non-empty: /api/me
  // answers with the name of the user it belongs to.
  EXPECT_EQ(qbserver::get(server_ + "/api/me", token).json()["name"].asString(), "ann");
  EXPECT_EQ(entry["install_root"].toString().toStdString(), root);
  EXPECT_EQ(config["server"].toString().toStdString(), server_);
  const QJsonObject sub = config["subscriptions"].toArray().at(0).toObject();
  EXPECT_EQ(sub["channel"].toString(), "game");
  EXPECT_EQ(sub["dir"].toString().toStdString(), root + "/game");
  // "managed" marks a subscription that came from an assignment of the server, as opposed to one
  // made with the subscribe command.
  EXPECT_TRUE(sub["managed"].toBool());

  // The code is spent; nothing changes.
  r = member_.run({"join", server_, code});
  EXPECT_EQ(r.exitCode, 2);
  // rfind(prefix, 0) == 0 means "starts with", since a search from position 0 backwards can match
  // only there. The status number and the server's text after it are left open.
  EXPECT_EQ(r.err.rfind("join " + server_ + " failed (HTTP ", 0), 0u) << r.err;
  // The whole configuration is compared with the copy taken after the first join, so a refused
  // join must not touch the token, the install root or the subscriptions.
  EXPECT_EQ(member_.readConfig(), config);

  // A second invite, joined as JSON with the default root: the token is not
  // printed, the root is reset.
  const std::string again = post("/api/invites?user=ann")["code"].asString();
  // This invite names no group, yet "changes" has to come out empty: ann is still in eng from the
  // first invite, so 'game' is neither subscribed again nor retired. Leaving out --install-root
  // replaces the root given earlier with the default one.
  r = member_.run({"join", server_, again, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject answer = qbcli::jsonLine(r.out);
  EXPECT_FALSE(answer.contains("token"));
  EXPECT_EQ(answer["user"].toString(), "ann");
  EXPECT_EQ(answer["changes"].toArray(), QJsonArray());
  const QJsonObject rejoined = member_.readConfig()["servers"].toArray().at(0).toObject();
  EXPECT_EQ(rejoined["install_root"].toString(),
            QDir::cleanPath(QDir::homePath() + "/Quillbeck-Builds"));
  // The raw output is searched for the token's text as well, which catches it under another key or
  // outside the JSON.
  EXPECT_EQ(r.out.find(rejoined["token"].toString().toStdString()), std::string::npos);
}

TEST_F(CliAccess, JoinWithoutChannelsAndRefusals) {
  ASSERT_EQ(team_.call("POST", "/api/users/bo").status, 200);
  const std::string code = post("/api/invites?user=bo")["code"].asString();
  // out is compared whole, err only as a prefix, so a row can stop before text that varies, as
  // "(HTTP 4" does. An empty err would match anything; each row therefore has one.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string port = server_.substr(server_.rfind(':') + 1);
  const std::string dead = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  // Exit code 1 stands for what the client refuses by itself, such as bad arguments or an address
  // without a scheme, and 2 for a refusal by the server or a failed connection. The rows share
  // bo's one valid code, and none may use it up, because the join into the blocked folder below
  // still needs it.
  const std::vector<Case> cases = {
      {{"join", server_}, 1, qbcli::usageOf("join"), "join: missing <code>\n"},
      {{"join", server_, code, "extra"},
       1,
       qbcli::usageOf("join"),
       "join: unexpected argument 'extra'\n"},
      {{"join", server_, code, "--install-root", ""},
       1,
       qbcli::usageOf("join"),
       "join: --install-root needs a value\n"},
      {{"join", server_, "wrong-code"}, 2, "", "join " + server_ + " failed (HTTP 4"},
      // The address is all a person has to check when nothing answers.
      {{"join", "127.0.0.1:" + port, code},
       1,
       "",
       "'127.0.0.1:" + port +
           "' is not a server address - it needs http:// or https:// in "
           "front, such as http://127.0.0.1:" +
           port + "\n"},
      {{"join", dead, code}, 2, "", "join " + dead + " failed: Connection refused\n"},
      {{"join", "http://", code},
       1,
       "",
       "'http://' is not a server address - it names no server, such as "
       "http://quillbeck.example.org:8080\n"},
      {{"join", "https://:8080", code},
       1,
       "",
       "'https://:8080' is not a server address - it names no server, such as "
       "http://quillbeck.example.org:8080\n"},
      {{"login"}, 1, qbcli::usageOf("login"), "login: missing <server>\n"},
      {{"login", server_, "extra"},
       1,
       qbcli::usageOf("login"),
       "login: unexpected argument 'extra'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = member_.run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // None of the refusals may leave a configuration behind, not even an empty file.
  EXPECT_FALSE(fs::exists(member_.configFile()));

  // A configuration that cannot be written: the token is shown to be kept.
  const fs::path blocked = work_ / "blocked";
  // A regular file in place of the parent folder makes creating "cfg" fail for any user, root
  // included, which removing write permission would not do.
  qbtest::writeFile(blocked, "a file where the folder should be");
  // The program is run directly, not through member_, because it needs a configuration folder of
  // its own. The empty QUILLBECK_TOKEN overrides one that the environment of the test may hold.
  RunResult r =
      qbtest::run({qbcli::programPath(), "join", server_, code},
                  {{"QUILLBECK_CONFIG_DIR", (blocked / "cfg").string()}, {"QUILLBECK_TOKEN", ""}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "") << "a join that was not saved is not announced";
  // By the time saving fails the invite has been redeemed, so this error line holds the only copy
  // of the token. The path is escaped because its dots would match any character, the system's
  // reason is left open as [^\n]+, and the last group captures the token for the check below.
  const QRegularExpression saveIt("^could not write " +
                                  QRegularExpression::escape(QString::fromStdString(
                                      (blocked / "cfg" / "config.json").string())) +
                                  ": [^\n]+ - your token \\(save it!\\): (\\S+)\n$");
  const auto match = saveIt.match(QString::fromStdString(r.err));
  ASSERT_TRUE(match.hasMatch()) << r.err;
  EXPECT_EQ(
      qbserver::get(server_ + "/api/me", match.captured(1).toStdString()).json()["name"].asString(),
      "bo");

  // bo has no channels yet.
  const std::string code2 = post("/api/invites?user=bo")["code"].asString();
  r = member_.run({"join", server_, code2});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Joined " + server_ + " as 'bo' (member)\nGroups: (none)\n" +
                       "No channels assigned yet - subscriptions will appear automatically once "
                       "your groups get assignments.\n");
}

// The home folder itself never becomes an install root (join, server
// set-root) nor an install folder (subscribe --dir): each is refused with
// its reason and nothing is saved. A folder below it is fine, one named
// folder for one channel too.
TEST_F(CliAccess, TheHomeFolderIsNoInstallRoot) {
  const fs::path home = work_ / "home";
  fs::create_directories(home);
  // The refusals are written out in full with the paths of this test, because the advice in them
  // (what a channel named bin would become, which folder to choose) is part of what is checked.
  const std::string rootRefusal =
      home.string() +
      " is your home folder - an install root there would put every channel straight into it (a "
      "channel named bin would become " +
      (home / "bin").string() + "); choose a folder below it, such as " +
      (home / "Quillbeck-Builds").string() + "\n";
  const std::string dirRefusal = "--dir " + home.string() +
                                 " is your home folder - a sync would make it the channel's "
                                 "build; give the channel a folder of its own, such as " +
                                 (home / "game").string() + "\n";
  const std::string code = teamWithInvite();
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // empty: accepted
  };
  // The rows run in this order on one configuration. The forms "/" and "/." show that a path is
  // normalised before it is compared with the home folder. The two accepted rows come last, so the
  // subscriptions they add do not disturb the refusals. No channel tools exists on this server:
  // subscribe takes the name all the same.
  const Case cases[] = {
      {{"join", server_, code, "--install-root", home.string()}, rootRefusal},
      {{"server", "set-root", server_, home.string() + "/"}, rootRefusal},
      {{"subscribe", server_, "game", "--dir", home.string()}, dirRefusal},
      {{"subscribe", server_, "game", "--dir", home.string() + "/."}, dirRefusal},
      {{"subscribe", server_, "game", "--dir", (home / "game").string()}, ""},
      {{"subscribe", server_, "tools", "--dir", (home / "Games" / "tools").string()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    // A configuration file that does not exist counts as an empty object, so the comparison before
    // and after a refused command also works for the first rows, when nothing has been saved yet.
    const auto config = [&] {
      return fs::exists(member_.configFile()) ? member_.readConfig() : QJsonObject();
    };
    const QJsonObject before = config();
    // HOME is replaced for the child process alone, which keeps the real home folder of whoever
    // runs the tests out of it.
    const RunResult r = member_.run(c.args, {{"HOME", home.string()}});
    if (c.refusal.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_EQ(config(), before);
  }
  // The folder below the home folder is the channel's.
  EXPECT_EQ(member_.readConfig()["subscriptions"].toArray().at(0).toObject()["dir"].toString(),
            QString::fromStdString((home / "game").string()));
}

// A file (or a pipe) where the install root should be is refused at join,
// login and server set-root, before anything is asked of the server or
// saved: the invite stays unused.
TEST_F(CliAccess, AFileIsNoInstallRoot) {
  const fs::path file = work_ / "notes.txt";
  qbtest::writeFile(file, "mine\n");
  const fs::path pipe = work_ / "pipe";
  // A named pipe exists but is neither a regular file nor a folder, so the check has to ask "is it
  // a folder" and not "is it a file".
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  const std::string code = teamWithInvite();
  for (const fs::path& root : {file, pipe}) {
    const std::string refusal = root.string() +
                                " is not a folder - an install root holds a folder for each "
                                "channel; choose a folder\n";
    // Both rounds reuse one invite code, so a join that reached the server before checking the
    // root would spend it. No provider is set up in this test either: login has to give this same
    // refusal, not one about the sign-in.
    const std::vector<std::string> cases[] = {
        {"join", server_, code, "--install-root", root.string()},
        {"login", server_, "--install-root", root.string(), "--no-browser"},
        {"server", "set-root", server_, root.string()},
    };
    for (const auto& args : cases) {
      SCOPED_TRACE(args.front() + " " + root.filename().string());
      const RunResult r = member_.run(args);
      EXPECT_EQ(r.exitCode, 1) << r.out;
      EXPECT_EQ(r.err, refusal);
      EXPECT_FALSE(fs::exists(member_.configFile()));
    }
  }
  // The refused commands must leave the file that stood in the way as it was.
  EXPECT_EQ(qbtest::readFile(file), "mine\n");
  // The same code now joins with a proper folder, which proves that neither of the two refused
  // joins redeemed it.
  const RunResult joined =
      member_.run({"join", server_, code, "--install-root", (work_ / "builds").string()});
  EXPECT_EQ(joined.exitCode, 0) << joined.err;
}

// The way back after a disable: the user is enabled again and re-invited.
// The join with the new invite brings every subscription of the server to
// the new token, so that the next sync of each earlier one works, those the
// server assigns and the one the person made; before it, each refused sync
// names the way that fits a token that came with an invite.
TEST_F(CliAccess, ARejoinBringsEveryEarlierSubscriptionToTheNewToken) {
  // The builds share one set of files and differ in their ids: "game-1" is published first and
  // "game-2" after the disable, so the last sync has a newer build to fetch.
  const std::map<std::string, std::string> files = {{"readme.txt", "one"}};
  for (const char* channel : {"game", "nightly"})
    team_.publish(channel, std::string(channel) + "-1", files);
  ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
  for (const char* channel : {"game", "nightly"}) {
    ASSERT_EQ(team_.call("POST", std::string("/api/groups/eng/channels?channel=") + channel).status,
              200);
  }
  ASSERT_EQ(team_.call("POST", "/api/users/ann").status, 200);
  const std::string root = (work_ / "builds").string();
  // A code works once, so each call makes a new invite for the same user and group.
  const auto invite = [&] { return post("/api/invites?user=ann&groups=eng")["code"].asString(); };
  RunResult r = member_.run({"join", server_, invite(), "--install-root", root});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A second subscription to channel game, made by hand with its own name and folder. It is the
  // one that no assignment of the server would restore, so the re-join has to find it in the
  // configuration.
  r = member_.run({"subscribe", server_, "game", "--name", "mine", "--dir",
                   (work_ / "mine" / "game").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // This sync shows that all three subscriptions work with the first token; the later refusals
  // then come from the disable and nothing else.
  r = member_.run({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // Enabling restores the account but not its tokens: those issued before the disable stay
  // refused, so a new join is needed.
  ASSERT_EQ(admin_.run({"user", "disable", "ann"}).exitCode, 0);
  ASSERT_EQ(admin_.run({"user", "enable", "ann"}).exitCode, 0);
  for (const char* channel : {"game", "nightly"})
    team_.publish(channel, std::string(channel) + "-2", files);
  r = member_.run({"sync"});
  EXPECT_EQ(r.exitCode, 2);
  const std::string advice =
      " - the token this machine got when it joined is no longer taken (a user disabled once "
      "keeps its old tokens refused): ask for a new invite and run 'quillbeck join " +
      server_ + " <code>'\n";
  // Each subscription's message is searched for separately, so each must carry the full advice
  // while the order of the lines stays free.
  for (const char* name : {"game", "nightly", "mine"}) {
    EXPECT_NE(r.err.find(std::string("'") + name +
                         "': sync failed (HTTP 401): missing or invalid "
                         "token" +
                         advice),
              std::string::npos)
        << r.err;
  }

  r = member_.run({"join", server_, invite(), "--install-root", root});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject config = member_.readConfig();
  const QString token = config["servers"].toArray().at(0).toObject()["token"].toString();
  const QJsonArray subscriptions = config["subscriptions"].toArray();
  ASSERT_EQ(subscriptions.size(), 3);
  // config.json keeps a copy of the token in each subscription beside the one in the server entry.
  // A join that renewed just the entry would leave these syncs failing with 401.
  for (const QJsonValue& subscription : subscriptions) {
    EXPECT_EQ(subscription.toObject()["token"].toString(), token)
        << subscription.toObject()["name"].toString().toStdString();
  }
  r = member_.run({"sync", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const QJsonArray results = qbcli::jsonLine(r.out)["results"].toArray();
  ASSERT_EQ(results.size(), 3);
  // "synced" is asked for, not just exit code 0, so a subscription that was skipped or left as it
  // was does not pass.
  for (const QJsonValue& result : results) {
    EXPECT_EQ(result.toObject()["result"].toString(), "synced")
        << result.toObject()["message"].toString().toStdString();
  }
}

// The way back under another spelling of the same server: each re-invite
// after a disable is printed with the address the admin typed. Spellings of
// one address are one entry; under a name that is truly another (localhost,
// a name of a hosts file) the server proves the identity of the existing
// entry, which moves to that name, said so. After every join each earlier
// subscription syncs with the one entry's token, and no channel is
// installed twice.
TEST_F(CliAccess, ARejoinUnderAnotherSpellingKeepsOneEntry) {
  const std::map<std::string, std::string> files = {{"readme.txt", "one"}};
  ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
  for (const char* channel : {"game", "nightly"}) {
    team_.publish(channel, std::string(channel) + "-0", files);
    ASSERT_EQ(team_.call("POST", std::string("/api/groups/eng/channels?channel=") + channel).status,
              200);
  }
  ASSERT_EQ(team_.call("POST", "/api/users/ann").status, 200);
  const std::string port = server_.substr(server_.rfind(':') + 1);
  const fs::path root = work_ / "builds";
  const auto invite = [&] { return post("/api/invites?user=ann&groups=eng")["code"].asString(); };
  // "builds.corp" as a hosts file would list it.
  const std::map<std::string, std::string> hosts = {
      {"LD_PRELOAD", QB_HOSTS_RESOLVER_PATH},
      {"QBTEST_HOST_ALIASES", "builds.corp=127.0.0.1,localhost=127.0.0.1"}};
  RunResult r = member_.run({"join", server_, invite(), "--install-root", root.string()}, hosts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = member_.run({"subscribe", server_, "game", "--name", "mine", "--dir",
                   (work_ / "mine" / "game").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = member_.run({"sync"}, hosts);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  const struct {
    std::string server;
    bool anotherName;  // said to be the server known under the first address
  } spellings[] = {
      {"HTTP://127.0.0.1:" + port + "/", false},
      {"http://[::ffff:127.0.0.1]:" + port, false},
      {"http://localhost:" + port, true},
      {"http://builds.corp:" + port + "/", true},
  };
  int round = 0;
  std::string entry = server_;  // the one entry's address, as it moves
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.server);
    ++round;
    ASSERT_EQ(admin_.run({"user", "disable", "ann"}).exitCode, 0);
    ASSERT_EQ(admin_.run({"user", "enable", "ann"}).exitCode, 0);
    // The build ids carry the round, "game-1" to "game-4" after the first "game-0", so each
    // round's sync has something new to install.
    for (const char* channel : {"game", "nightly"})
      team_.publish(channel, std::string(channel) + "-" + std::to_string(round), files);
    r = member_.run({"sync"}, hosts);
    EXPECT_EQ(r.exitCode, 2) << "the earlier token is refused: " << r.out;

    r = member_.run({"join", spelling.server, invite(), "--install-root", root.string()}, hosts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::string now = entry;
    if (spelling.anotherName) {
      now = spelling.server;
      while (now.back() == '/') now.pop_back();
    }
    // Two truth values are compared, so one check covers both directions: the line must be there
    // for another name and must be missing for a mere spelling.
    EXPECT_EQ(r.out.find(" is the server this machine knew as " + entry +
                         " (it proved the same identity): its subscriptions (game, nightly, "
                         "mine) moved to " +
                         now + " and use its token\n") != std::string::npos,
              spelling.anotherName)
        << r.out;
    entry = now;
    // The greeting repeats the address as it was typed, trailing slash included, while the
    // configuration holds the normalised one.
    EXPECT_EQ(r.out.rfind("Joined " + spelling.server + " as 'ann' (member)\nGroups: eng\n", 0), 0u)
        << r.out;

    const QJsonObject config = member_.readConfig();
    const QJsonArray servers = config["servers"].toArray();
    ASSERT_EQ(servers.size(), 1) << qbclient::compact(config);
    EXPECT_EQ(servers.at(0).toObject()["server"].toString().toStdString(), entry);
    const QString token = servers.at(0).toObject()["token"].toString();
    // The test asks under server_, not under the entry's address: the aliases exist only in the
    // child processes that got the preloaded library.
    EXPECT_EQ(qbserver::get(server_ + "/api/me", token.toStdString()).json()["name"].asString(),
              "ann");
    QStringList names;
    for (const QJsonValue& value : config["subscriptions"].toArray()) {
      const QJsonObject subscription = value.toObject();
      names.append(subscription["name"].toString());
      EXPECT_EQ(subscription["token"].toString(), token);
      EXPECT_EQ(subscription["server"].toString().toStdString(), entry);
    }
    // The list fixes the order and the number too: a re-join must not append a second 'game' for
    // the moved server.
    EXPECT_EQ(names, QStringList({"game", "nightly", "mine"}));

    r = member_.run({"sync", "--json"}, hosts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const QJsonArray results = qbcli::jsonLine(r.out)["results"].toArray();
    ASSERT_EQ(results.size(), 3) << r.out;
    for (const QJsonValue& result : results) {
      EXPECT_EQ(result.toObject()["result"].toString(), "synced")
          << result.toObject()["message"].toString().toStdString();
    }
    // Nothing came in a second time beside the first installs.
    std::set<std::string> installed;
    // A second install would show as a further folder beside these, since a name already taken
    // gets a suffix such as "game-2". The set makes the comparison independent of the order in
    // which the folder is listed, and ".quillbeck" is left out as it is no channel's folder.
    for (const auto& item : fs::directory_iterator(root)) {
      if (item.path().filename() != ".quillbeck") installed.insert(item.path().filename());
    }
    EXPECT_EQ(installed, (std::set<std::string>{"game", "nightly"}));
  }
}

// A config.json of an older client that holds the server twice, under two
// spellings, each entry with its own (now refused) token and a subscription:
// a re-join under a third spelling leaves one entry, whose token every
// subscription takes, and the next sync brings both up to date without a
// second install; a typed token then goes to that one entry too.
TEST_F(CliAccess, TwoSpellingsOfTheServerFromAnOlderClientBecomeOneEntry) {
  const std::map<std::string, std::string> files = {{"readme.txt", "one"}};
  ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
  for (const char* channel : {"game", "nightly"}) {
    team_.publish(channel, std::string(channel) + "-0", files);
    ASSERT_EQ(team_.call("POST", std::string("/api/groups/eng/channels?channel=") + channel).status,
              200);
  }
  ASSERT_EQ(team_.call("POST", "/api/users/ann").status, 200);
  const std::string port = server_.substr(server_.rfind(':') + 1);
  // An address that equals server_ once it is normalised, but differs as text, so that it can
  // stand as a second entry in a hand-written configuration.
  const std::string shouted = "HTTP://127.0.0.1:" + port + "/";
  const fs::path root = work_ / "builds";
  const auto invite = [&] { return post("/api/invites?user=ann&groups=eng")["code"].asString(); };
  RunResult r = member_.run({"join", server_, invite(), "--install-root", root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(member_.run({"sync"}).exitCode, 0);

  // What the older client wrote: "nightly" under the second spelling, whose
  // entry holds a token of its own.
  QJsonObject config = member_.readConfig();
  QJsonArray servers = config["servers"].toArray();
  ASSERT_EQ(servers.size(), 1);
  // The copy keeps the other fields of the real entry, so the second one differs in address and
  // token alone.
  QJsonObject second = servers.at(0).toObject();
  second["server"] = QString::fromStdString(shouted);
  // Its token came from a join of its own.
  second["token"] = QString::fromStdString(
      post("/api/invites/redeem?code=" + invite() + "&machine=older")["token"].asString());
  // post drops the status, so a failed redeem would give an empty token here and the test would go
  // on with an entry that never worked.
  ASSERT_FALSE(second["token"].toString().isEmpty());
  servers.append(second);
  config["servers"] = servers;
  QJsonArray subscriptions = config["subscriptions"].toArray();
  // Qt's JSON types are values: toObject() and toArray() return copies. Each changed object has to
  // be put back into its array, and the array into the configuration, or the edit is lost.
  for (qsizetype i = 0; i < subscriptions.size(); ++i) {
    QJsonObject sub = subscriptions.at(i).toObject();
    if (sub["name"] != "nightly") continue;
    sub["server"] = second["server"];
    sub["token"] = second["token"];
    subscriptions[i] = sub;
  }
  config["subscriptions"] = subscriptions;
  member_.writeConfig(config);

  // One disable ends both tokens, since both belong to ann. Neither entry can then prove itself
  // with a token that still works.
  ASSERT_EQ(admin_.run({"user", "disable", "ann"}).exitCode, 0);
  ASSERT_EQ(admin_.run({"user", "enable", "ann"}).exitCode, 0);
  for (const char* channel : {"game", "nightly"})
    team_.publish(channel, std::string(channel) + "-1", files);
  r = member_.run({"sync"});
  EXPECT_EQ(r.exitCode, 2) << "the earlier tokens are refused: " << r.out;

  // A third spelling, with just a slash added. Both old entries match it, and the one that remains
  // must hold the address without the slash.
  r = member_.run({"join", server_ + "/", invite(), "--install-root", root.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  config = member_.readConfig();
  servers = config["servers"].toArray();
  ASSERT_EQ(servers.size(), 1) << qbclient::compact(config);
  EXPECT_EQ(servers.at(0).toObject()["server"].toString().toStdString(), server_);
  const QString token = servers.at(0).toObject()["token"].toString();
  EXPECT_EQ(qbserver::get(server_ + "/api/me", token.toStdString()).json()["name"].asString(),
            "ann");
  for (const QJsonValue& value : config["subscriptions"].toArray()) {
    SCOPED_TRACE(value.toObject()["name"].toString().toStdString());
    EXPECT_EQ(value.toObject()["token"].toString(), token);
    EXPECT_EQ(value.toObject()["server"].toString().toStdString(), server_);
  }
  // Both subscriptions survive the merge, and 'nightly' is not added a second time for being found
  // under the other spelling.
  EXPECT_EQ(config["subscriptions"].toArray().size(), 2);
  r = member_.run({"sync", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const QJsonValue& result : qbcli::jsonLine(r.out)["results"].toArray()) {
    EXPECT_EQ(result.toObject()["result"].toString(), "synced") << r.out;
  }
  std::set<std::string> installed;
  for (const auto& item : fs::directory_iterator(root)) {
    if (item.path().filename() != ".quillbeck") installed.insert(item.path().filename());
  }
  EXPECT_EQ(installed, (std::set<std::string>{"game", "nightly"}));

  // The token is set under the upper-case spelling. If the lookup compared plain text it would
  // find no entry and add one, and the count would be 2.
  r = member_.run({"server", "set-token", shouted, token.toStdString()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(member_.readConfig()["servers"].toArray().size(), 1);
}

// What is not taken for the joined server under another name: a server on
// another port whose earlier token is refused. What is: an entry of the
// same server under another name whose token the server still takes, which
// moves to the name the join used.
TEST_F(CliAccess, ARejoinTakesNoEntryOfAnotherServerButThatOfTheSameOne) {
  // A second server on a port of its own. Both get the same channel, group and user names, so
  // nothing but the server's identity can tell their entries apart.
  qbclient::Team other;
  for (qbclient::Team* team : {&team_, &other}) {
    ASSERT_EQ(team->call("POST", "/api/channels/game").status, 200);
    ASSERT_EQ(team->call("POST", "/api/groups/eng").status, 200);
    ASSERT_EQ(team->call("POST", "/api/groups/eng/channels?channel=game").status, 200);
    ASSERT_EQ(team->call("POST", "/api/users/ann").status, 200);
  }
  const auto invite = [](qbclient::Team& team) {
    return team.call("POST", "/api/invites?user=ann&groups=eng").json()["code"].asString();
  };
  const std::string root = (work_ / "builds").string();
  const std::string port = server_.substr(server_.rfind(':') + 1);
  RunResult r =
      member_.run({"join", other.url().toStdString(), invite(other), "--install-root", root});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // This goes through the API of the second server because admin_ is signed in to the first.
  // Afterwards the token stored for it is refused, as after any disable.
  ASSERT_EQ(other.call("POST", "/api/users/ann/disabled?value=true").status, 200);
  ASSERT_EQ(other.call("POST", "/api/users/ann/disabled?value=false").status, 200);

  const std::map<std::string, std::string> hosts = {{"LD_PRELOAD", QB_HOSTS_RESOLVER_PATH},
                                                    {"QBTEST_HOST_ALIASES", "localhost=127.0.0.1"}};
  r = member_.run({"join", server_, invite(team_), "--install-root", root}, hosts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A refused token alone must not make an entry count as the server being joined. The entry of
  // the other server stays, and the new one is added beside it.
  EXPECT_EQ(r.out.find("is the server this machine knew as"), std::string::npos) << r.out;
  EXPECT_EQ(member_.readConfig()["servers"].toArray().size(), 2);

  const std::string localhost = "http://localhost:" + port;
  // Here nobody was disabled, so the token in the entry for server_ is still accepted when the
  // client joins under localhost.
  r = member_.run({"join", localhost, invite(team_), "--install-root", root}, hosts);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The subscription is called "game-2" because the other server's subscription, made first,
  // already has the name "game".
  EXPECT_NE(r.out.find(localhost + " is the server this machine knew as " + server_ +
                       " (it proved the same identity): its subscriptions (game-2) moved to " +
                       localhost + " and use its token\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("knew as " + other.url().toStdString()), std::string::npos) << r.out;
  const QJsonArray servers = member_.readConfig()["servers"].toArray();
  ASSERT_EQ(servers.size(), 2);
  // The moved entry keeps its place: the other server is still first and untouched, and the second
  // one changed its address where it stood.
  EXPECT_EQ(servers.at(0).toObject()["server"].toString(), other.url());
  EXPECT_EQ(servers.at(1).toObject()["server"].toString().toStdString(), localhost);
}

TEST_F(CliAccess, ReconcileFollowsTheAssignments) {
  // A client without any server has nothing to compare, so reconcile succeeds at once. The surplus
  // word "extra" is ignored here, unlike in join and login, where it is an error.
  Cli empty;
  RunResult r = empty.run({"reconcile", "extra"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Subscriptions already match all server assignments.\n");
  r = empty.run({"reconcile", "--json"});
  EXPECT_EQ(r.out, "{\"changes\":[]}\n");

  const std::string code = teamWithInvite();
  ASSERT_EQ(member_.run({"join", server_, code, "--install-root", (work_ / "b").string()}).exitCode,
            0);
  // One channel is added to the group and one is taken away before a single reconcile, so its
  // output shows both kinds of change and their order: retired first, then subscribed.
  ASSERT_EQ(admin_.run({"channel", "create", "tools"}).exitCode, 0);
  ASSERT_EQ(admin_.run({"group", "assign-channel", "eng", "tools"}).exitCode, 0);
  ASSERT_EQ(admin_.run({"group", "unassign-channel", "eng", "game"}).exitCode, 0);
  r = member_.run({"reconcile"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "retired 'game' (no longer assigned; files kept)\nsubscribed 'tools' (tools @ " +
                       server_ + ")\n");
  // A second run right after the first finds nothing to do, so reconcile can be repeated without
  // piling up changes.
  r = member_.run({"reconcile", "--json"});
  EXPECT_EQ(r.out, "{\"changes\":[]}\n");
  // A server that cannot be reached is a change line, not a failure.
  QJsonObject config = member_.readConfig();
  // Nothing listens at this address, so the token "t" is never judged by a server. The reachable
  // server stays in the list, and its exit code must not suffer from the dead one.
  QJsonArray servers = config["servers"].toArray();
  servers.append(QJsonObject{
      {"server",
       QString::fromStdString("http://127.0.0.1:" + std::to_string(qbclient::closedPort()))},
      {"token", "t"}});
  config["servers"] = servers;
  member_.writeConfig(config);
  r = member_.run({"reconcile"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find(": reconcile failed: "), std::string::npos) << r.out;
}

// login --no-browser: the browser is the test, following the printed
// address through the provider's pages back to quillbeck's loopback port.
TEST_F(CliAccess, LoginThroughTheProvider) {
  configureSso();
  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  ASSERT_EQ(admin_.run({"group", "assign-channel", "eng", "game"}).exitCode, 0);

  // A QProcess is needed because login has to keep running while the test signs in; a call that
  // waits for the end would never return. The token variable is removed so that a value from
  // outside cannot stand in for the sign-in.
  QProcess login;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QUILLBECK_CONFIG_DIR", member_.config().dir());
  env.remove("QUILLBECK_TOKEN");
  login.setProcessEnvironment(env);
  const QString root = QString::fromStdString((work_ / "sso-builds").string());
  qbtest::dieWithTest(login);
  login.start(
      QString::fromStdString(qbcli::programPath()),
      {"login", QString::fromStdString(server_ + "/"), "--no-browser", "--install-root", root});
  ASSERT_TRUE(login.waitForStarted());
  QString printed;
  // Output can arrive in pieces. The link stands on an indented line of its own, so the text is
  // complete once it holds "\n  " and ends with a newline; stopping at the first of these alone
  // could cut the address short.
  while (!printed.contains("\n  ") || !printed.endsWith('\n')) {
    ASSERT_TRUE(login.waitForReadyRead(30000)) << printed.toStdString();
    printed += QString::fromUtf8(login.readAllStandardOutput());
  }
  // No browser is opened, and none is promised.
  const QString head =
      "To sign in at " + QString::fromStdString(server_) + ", open this link in a browser:\n  ";
  ASSERT_TRUE(printed.startsWith(head)) << printed.toStdString();
  const std::string address = printed.mid(head.size()).trimmed().toStdString();
  EXPECT_EQ(address.rfind(server_ + "/api/sso/start?port=", 0), 0u) << address;

  std::string landed, error;
  // The walk ends with an address on the loopback port in landed. Fetching it is what hands the
  // result to the waiting login, so waitForFinished may come only after that request.
  ASSERT_TRUE(ssotest::browseSignin(address, "alice", loopback(address), landed, error)) << error;
  EXPECT_NE(qbserver::get(landed).body.find("Signed in"), std::string::npos);
  ASSERT_TRUE(login.waitForFinished(60000));
  const QString out = printed + QString::fromUtf8(login.readAllStandardOutput());
  EXPECT_EQ(login.exitCode(), 0) << login.readAllStandardError().toStdString();
  // The provider account "alice" becomes the user 'alice.smith'. Her role comes from dev -> member
  // and her group from g-eng -> eng, both mapped in configureSso, and eng brings the channel.
  EXPECT_TRUE(out.endsWith("Signed in to " + QString::fromStdString(server_) +
                           " as 'alice.smith' (member)\nGroups: eng\nsubscribed 'game' (game @ " +
                           QString::fromStdString(server_) + ")\n"))
      << out.toStdString();

  const QJsonObject config = member_.readConfig();
  const QJsonObject entry = config["servers"].toArray().at(0).toObject();
  EXPECT_EQ(entry["server"].toString().toStdString(), server_);
  EXPECT_EQ(entry["install_root"].toString(), root);
  // The server itself is asked for the group, with the stored token, so the check covers the token
  // and the mapping together.
  EXPECT_EQ(qbserver::get(server_ + "/api/me", entry["token"].toString().toStdString())
                .json()["groups"][0]
                .asString(),
            "eng");
  EXPECT_EQ(config["subscriptions"].toArray().at(0).toObject()["dir"].toString(), root + "/game");
}

// A sign-in under another name of the server (an address a hosts file
// lists) after the account was disabled and enabled again: the entry this
// machine has, whose token the server now refuses, takes the new token, and
// no channel comes in a second time.
TEST_F(CliAccess, ALoginUnderAnotherNameKeepsOneEntry) {
  configureSso();
  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  team_.publish("game", "game-0", {{"readme.txt", "one"}});
  ASSERT_EQ(admin_.run({"group", "assign-channel", "eng", "game"}).exitCode, 0);
  const std::string port = server_.substr(server_.rfind(':') + 1);
  const QString root = QString::fromStdString((work_ / "sso-builds").string());
  const std::map<std::string, std::string> hosts = {
      {"LD_PRELOAD", QB_HOSTS_RESOLVER_PATH}, {"QBTEST_HOST_ALIASES", "builds.corp=127.0.0.1"}};
  // One sign-in through the provider at the address given; its output.
  const auto login = [&](const std::string& at) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLBECK_CONFIG_DIR", member_.config().dir());
    env.remove("QUILLBECK_TOKEN");
    for (const auto& [name, value] : hosts)
      env.insert(QString::fromStdString(name), QString::fromStdString(value));
    process.setProcessEnvironment(env);
    qbtest::dieWithTest(process);
    process.start(QString::fromStdString(qbcli::programPath()),
                  {"login", QString::fromStdString(at), "--no-browser", "--install-root", root});
    EXPECT_TRUE(process.waitForStarted());
    QString printed;
    while (!printed.contains("\n  ") || !printed.endsWith('\n')) {
      if (!process.waitForReadyRead(30000)) break;
      printed += QString::fromUtf8(process.readAllStandardOutput());
    }
    // The test's own walk goes to the server's own address.
    std::string address = printed.mid(printed.indexOf("\n  ") + 3).trimmed().toStdString();
    const std::string start = address.substr(0, address.find("/api/"));
    address.replace(0, start.size(), server_);
    std::string landed, error;
    EXPECT_TRUE(ssotest::browseSignin(address, "alice", loopback(address), landed, error)) << error;
    EXPECT_NE(qbserver::get(landed).body.find("Signed in"), std::string::npos);
    EXPECT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    return printed + QString::fromUtf8(process.readAllStandardOutput());
  };
  QString out = login(server_);
  ASSERT_TRUE(out.contains("subscribed 'game'")) << out.toStdString();
  RunResult r = member_.run({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;

  // The user is named as the server knows it, alice.smith, not by the provider's account name. The
  // newer build published next gives the final sync something to bring in.
  ASSERT_EQ(admin_.run({"user", "disable", "alice.smith"}).exitCode, 0);
  ASSERT_EQ(admin_.run({"user", "enable", "alice.smith"}).exitCode, 0);
  team_.publish("game", "game-1", {{"readme.txt", "two"}});
  r = member_.run({"sync"});
  ASSERT_EQ(r.exitCode, 2) << "the earlier token is refused: " << r.out;

  const std::string other = "http://builds.corp:" + port;
  out = login(other);
  EXPECT_TRUE(out.contains(
      QString::fromStdString(other + " is the server this machine knew as " + server_ +
                             " (it proved the same identity): its subscriptions (game) moved to " +
                             other + " and use its token\n")))
      << out.toStdString();
  const QJsonObject config = member_.readConfig();
  const QJsonArray servers = config["servers"].toArray();
  ASSERT_EQ(servers.size(), 1) << qbclient::compact(config);
  EXPECT_EQ(servers.at(0).toObject()["server"].toString().toStdString(), other);
  // The entry that moved is still marked as one that came from a sign-in.
  EXPECT_TRUE(servers.at(0).toObject()["sso"].toBool());
  const QJsonArray subscriptions = config["subscriptions"].toArray();
  ASSERT_EQ(subscriptions.size(), 1) << qbclient::compact(config);
  // The subscription has to carry the same new token as the entry, or the sync that follows would
  // be refused again.
  EXPECT_EQ(subscriptions.at(0).toObject()["token"], servers.at(0).toObject()["token"]);
  r = member_.run({"sync"}, hosts);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // The new content stands in the folder of the first install, so the build was updated in place
  // under the new name.
  EXPECT_EQ(qbtest::readFile(fs::path(root.toStdString()) / "game" / "readme.txt"), "two");
}

// Without --no-browser the address goes to xdg-open as its one argument;
// without any xdg-open the printed link is the way and nothing fails.
TEST_F(CliAccess, LoginOpensTheBrowserWithTheAddressAsOneArgument) {
  configureSso();
  const fs::path bin = work_ / "bin";
  const fs::path seen = work_ / "opened";
  qbtest::writeFile(bin / "xdg-open",
                    "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > " + seen.string() + "\n");
  // A file just written is not executable, and a search of PATH would pass over it.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  for (const std::string& path :
       {bin.string() + ":" + qgetenv("PATH").toStdString(), (work_ / "nothing").string()}) {
    QProcess login;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLBECK_CONFIG_DIR", member_.config().dir());
    env.insert("PATH", QString::fromStdString(path));
    login.setProcessEnvironment(env);
    qbtest::dieWithTest(login);
    login.start(QString::fromStdString(qbcli::programPath()),
                {"login", QString::fromStdString(server_), "--json"});
    ASSERT_TRUE(login.waitForStarted());
    QString printed;
    while (!printed.contains("\n  ") || !printed.endsWith('\n')) {
      ASSERT_TRUE(login.waitForReadyRead(30000)) << printed.toStdString();
      printed += QString::fromUtf8(login.readAllStandardOutput());
    }
    const std::string address = printed.mid(printed.indexOf("\n  ") + 3).trimmed().toStdString();
    if (path.rfind(bin.string(), 0) == 0) {
      // The opener runs detached: its record is waited for, not a time.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (!fs::exists(seen) && std::chrono::steady_clock::now() < deadline) QThread::msleep(50);
      EXPECT_EQ(qbtest::readFile(seen), "1\n" + address + "\n");
    }
    std::string landed, error;
    // Both rounds sign in by the printed link, so login has to print it and wait for the answer
    // whether or not a browser was opened.
    ASSERT_TRUE(ssotest::browseSignin(address, "bob", loopback(address), landed, error)) << error;
    qbserver::get(landed);
    ASSERT_TRUE(login.waitForFinished(60000));
    EXPECT_EQ(login.exitCode(), 0) << login.readAllStandardError().toStdString();
    // With --json the prompt still goes to standard output, ahead of the JSON, so the answer is
    // picked out of the text of both reads together.
    const QJsonObject answer =
        qbcli::jsonLine(printed.toStdString() + login.readAllStandardOutput().toStdString());
    EXPECT_EQ(answer["user"].toString(), "bob");
    EXPECT_FALSE(answer.contains("token"));
    EXPECT_TRUE(answer.contains("changes"));
  }
}

TEST_F(CliAccess, SsoSettingsAndMapping) {
  // The checks up to the first successful set need a server without a provider, so they have to
  // stay ahead of it: show, the 409 of a mapping made too early, and the list, which still works
  // and says that it shows defaults.
  RunResult r = admin_.run({"sso", "show"});
  EXPECT_EQ(r.out, "SSO: not configured on " + server_ + "\n");
  r = admin_.run({"sso", "map", "role", "dev", "member"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "sso map failed (HTTP 409): set the provider first (PUT /api/sso/config)\n");
  r = admin_.run({"sso", "map", "list"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind("SSO mapping on " + server_ + " (provider not set - defaults):\n", 0), 0u)
      << r.out;

  const std::string issuer = fixtureValue("issuer");
  r = admin_.run({"sso", "test", "--issuer", issuer});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Provider reachable: " + issuer + "\n  sign-in at " + issuer + "/auth\n");
  // The client itself reports the missing option and exits with 1, before a provider is stored.
  r = admin_.run({"sso", "set", "--issuer", issuer, "--client-id", "cid"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sso set needs --issuer --client-id --client-secret\n");
  // The secret is a text that appears nowhere else in the output, so the search after show can
  // prove that only "set" is printed in its place.
  r = admin_.run({"sso", "set", "--issuer", issuer, "--client-id", "cid", "--client-secret",
                  "s3cr3t", "--scopes", "openid email"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "SSO configured: " + issuer + "\n  sign-in at " + issuer + "/auth\n");
  r = admin_.run({"sso", "show"});
  EXPECT_EQ(r.out, "SSO on " + server_ + ":\n  issuer:    " + issuer +
                       "\n  client id: cid\n  scopes:    openid email\n  secret:    set\n");
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(get("/api/sso/config")["client_id"].asString(), "cid");

  ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
  // "ops" is mapped as a role and as a group on purpose, for the remove below. eng is created just
  // before, since a mapping to an unknown group is refused. Each change is its own command, and
  // the later ones must keep what the earlier ones saved.
  for (const std::vector<std::string>& change :
       {std::vector<std::string>{"role", "dev", "publisher"},
        {"role", "ops", "admin"},
        {"group", "g-eng", "eng"},
        {"group", "ops", "eng"},
        {"default", "publisher"},
        {"claims", "--roles", "app_roles"}}) {
    std::vector<std::string> args{"sso", "map"};
    args.insert(args.end(), change.begin(), change.end());
    r = admin_.run(args);
    EXPECT_EQ(r.exitCode, 0) << change.front() << r.err;
    EXPECT_EQ(r.out, "Mapping saved.\n");
  }
  // ops is a role and a group: remove takes both.
  ASSERT_EQ(admin_.run({"sso", "map", "remove", "ops"}).exitCode, 0);
  // Read once and used twice: to check the saved changes here, and further down as the state that
  // the refused commands must leave as it is.
  const Json::Value mapping = get("/api/sso/mapping")["mapping"];
  EXPECT_EQ(mapping["roles"]["dev"].asString(), "publisher");
  EXPECT_FALSE(mapping["roles"].isMember("ops"));
  EXPECT_FALSE(mapping["groups"].isMember("ops"));
  EXPECT_EQ(mapping["groups"]["g-eng"].asString(), "eng");
  EXPECT_EQ(mapping["default_role"].asString(), "publisher");
  EXPECT_EQ(mapping["roles_claim"].asString(), "app_roles");
  r = admin_.run({"sso", "map", "list"});
  // The groups claim was never set in this test, so its default is taken from the server's answer
  // instead of being written out here.
  EXPECT_EQ(r.out,
            "SSO mapping on " + server_ +
                ":\n  claims:       roles=app_roles  groups=" + mapping["groups_claim"].asString() +
                "\n  default role: publisher\n  role   dev -> publisher\n  group  g-eng -> eng\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The rows rely on the state reached above: 'ops' has just been removed, so removing it again is
  // an error. As with join, exit code 1 is a refusal by the client and 2 an answer of the server,
  // whose text is left open after the status.
  const std::vector<Case> cases = {
      {{"sso", "map", "remove", "ops"}, 1, "", "'ops' is not mapped\n"},
      {{"sso", "map", "group", "x", "nogroup"}, 2, "", "sso map failed (HTTP 404): "},
      {{"sso", "map", "role", "x", "king"}, 2, "", "sso map failed (HTTP 400): "},
      {{"sso", "map", "claims"},
       1,
       qbcli::usageOf("sso map claims"),
       "sso map claims: missing --roles <claim>\n"},
      {{"sso", "map", "rename", "a"},
       1,
       qbcli::usageOf("sso map"),
       "sso map: unknown word 'rename' (one of: list, role, group, remove, default, claims)\n"},
      {{"sso", "map"},
       1,
       qbcli::usageOf("sso map"),
       "sso map: missing one of: list, role, group, remove, default, claims\n"},
      {{"sso"}, 1, qbcli::usageOf("sso"), "sso: missing one of: show, test, clear, set, map\n"},
      {{"sso", "frob"},
       1,
       qbcli::usageOf("sso"),
       "sso: unknown word 'frob' (one of: show, test, clear, set, map)\n"},
      {{"sso", "set", "--issuer", issuer, "--client-id", "c", "--client-secret", "s", "x"},
       1,
       qbcli::usageOf("sso set"),
       "sso set: unexpected argument 'x'\n"},
      {{"sso", "test", "--issuer", "http://127.0.0.1:1"}, 2, "", "sso test failed (HTTP 400): "},
  };
  for (const Case& c : cases) {
    // The trace shows the third word where there is one, such as "rename", and otherwise the last,
    // so that {"sso"} has a label too.
    SCOPED_TRACE(c.args.size() > 2 ? c.args.at(2) : c.args.back());
    r = admin_.run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // The whole mapping is compared with the earlier copy, so a command that failed after saving a
  // part would be noticed.
  EXPECT_EQ(get("/api/sso/mapping")["mapping"], mapping);

  r = admin_.run({"sso", "clear", "--json"});
  // clear prints its plain sentence with --json too.
  EXPECT_EQ(r.out, "SSO cleared on " + server_ + "\n");
  EXPECT_FALSE(get("/api/sso/config")["configured"].asBool());
}

}  // namespace
