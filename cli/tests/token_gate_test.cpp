// A server's token leaves the machine only as the person's plain-http
// answers allow: every command run against a plain-http address of this
// machine that is not loopback (a relay that records what arrives and
// passes it on to the real quillbeckd), after a No and with a record that
// cannot be read, sends nothing that carries it; a server nobody was asked
// about is asked about once on a terminal, and elsewhere the person is told
// how to keep an answer. The same relay shows the token of a server's entry
// going to every command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include "cli_testing.h"
#include "cloudflare_standin.h"
#include "quillbeck/cloudflare_api.h"
#include "recording_relay.h"

namespace {

using qbcli::Cli;
using qbcli::RecordingRelay;
using qbtest::RunResult;
namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

int portOf(const QString& url) { return QUrl(url).port(); }

// The answer kept for the server in the record beside config.json; "none"
// when there is none.
std::string keptAnswer(const Cli& cli, const std::string& server) {
  const QString path = QFileInfo(cli.config().file()).absolutePath() + "/plain-http.json";
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "none";
  const QJsonObject servers =
      QJsonDocument::fromJson(file.readAll()).object().value("servers").toObject();
  return servers.value(QString::fromStdString(server)).toString("none").toStdString();
}

void writeRecord(const Cli& cli, const std::string& text) {
  fs::create_directories(QFileInfo(cli.config().file()).absolutePath().toStdString());
  const QString path = QFileInfo(cli.config().file()).absolutePath() + "/plain-http.json";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(text.data(), static_cast<qint64>(text.size())),
            static_cast<qint64>(text.size()));
}

class TokenGate : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = qbcli::nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address but loopback";
    relay_ = std::make_unique<RecordingRelay>(address, portOf(team_.url()));
    ASSERT_TRUE(relay_->listening());
    team_.publish("app", "b1", {{"go.sh", "#!/bin/sh\nexit 0\n"}});
    // An install of "app" that run can start without asking the server.
    const fs::path app = work_ / "app";
    fs::create_directories(app);
    qbtest::writeFile((app / "go.sh").string(), "#!/bin/sh\nexit 0\n");
    ::chmod((app / "go.sh").c_str(), 0755);
    fs::create_directories(work_ / "push");
    qbtest::writeFile((work_ / "push" / "a.txt").string(), "pushed bytes\n");
  }

  std::string url() const { return relay_->url(); }
  QString qurl() const { return QString::fromStdString(url()); }

  // config.json as join leaves it for the relayed server, with the token
  // also as the default one, a subscription that was installed and one
  // that was not.
  void configure(const Cli& cli, const std::string& token) const {
    const QString t = QString::fromStdString(token);
    cli.writeConfig(QJsonObject{
        {"schema_version", 2},
        {"server", qurl()},
        {"token", t},
        {"servers", QJsonArray{QJsonObject{{"server", qurl()},
                                           {"token", t},
                                           {"install_root", QString::fromStdString(work_.str())}}}},
        {"subscriptions",
         QJsonArray{QJsonObject{{"name", "app"},
                                {"server", qurl()},
                                {"channel", "app"},
                                {"dir", QString::fromStdString((work_ / "app").string())},
                                {"admin_launch_targets",
                                 QJsonArray{QJsonObject{
                                     {"label", "go"}, {"exe", "go.sh"}, {"primary", true}}}}},
                    QJsonObject{{"name", "fresh"},
                                {"server", qurl()},
                                {"channel", "app"},
                                {"dir", QString::fromStdString((work_ / "fresh").string())}}}}});
  }

  Env cloudflare() const {
    return {{"CLOUDFLARE_API_TOKEN", cf_->apiToken()},
            {quillbeck::kCloudflareApiEnv, cf_->apiBase()},
            {quillbeck::kR2EndpointEnv, s3_.endpoint}};
  }

  struct Command {
    std::vector<std::string> args;
    int exitAfterNo;  // the exit code when the token is held back
    bool cloudflare = false;
  };
  // Every kind of sender of the command line: the request functions, the
  // listings, push's uploads, the Syncer, run's look-up of its targets,
  // the reconcile and the R2 set-up's calls to the server.
  std::vector<Command> commands() const {
    return {
        {{"whoami"}, 2},
        {{"users"}, 2},
        {{"channels"}, 2},
        {{"builds"}, 2},
        {{"build", "b1"}, 2},
        {{"channel", "create", "x"}, 2},
        {{"channel", "launch", "add", "app", "--label", "L", "--exe", "go.sh"}, 2},
        {{"promote", "app", "b1"}, 2},
        {{"push", (work_ / "push").string(), "--channel", "app", "--build", "b2"}, 2},
        {{"sync", "--name", "fresh"}, 2},
        {{"run", "app", "--wait"}, 0},
        {{"reconcile"}, 0},
        {{"backups"}, 2},
        {{"storage", "init", "--yes"}, 2, true},
    };
  }

  qbclient::Team team_;
  qbtest::TempDir work_{"qbgate"};
  std::unique_ptr<RecordingRelay> relay_;
  qbtest::S3Server s3_ = qbtest::motoServer();
  std::unique_ptr<qbclient::CloudflareStandIn> cf_ = std::make_unique<qbclient::CloudflareStandIn>(
      qbclient::CloudflareStandIn::Options{"cf-gate-51c0", s3_.endpoint});
};

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// After the person's No, and with a record that cannot be read, no command
// sends the server anything: each says that nothing was sent and why.
TEST_F(TokenGate, NoCommandSendsTheTokenAfterANoOrWithAnUnreadableRecord) {
  const struct {
    const char* what;
    std::string record;
    const char* why;
  } records[] = {
      {"no", R"({"schema_version":1,"servers":{")" + url() + R"(":"no"}})",
       "you chose not to send its token over plain http"},
      {"cut short", R"({"schema_version":1,"servers":{")" + url() + R"(":"n)", "cannot be read: "},
  };
  for (const auto& r : records) {
    for (const Command& c : commands()) {
      SCOPED_TRACE(std::string(r.what) + ": " + joined(c.args));
      Cli cli;
      configure(cli, team_.adminToken());
      writeRecord(cli, r.record);
      relay_->forget();
      const RunResult run = cli.run(c.args, c.cloudflare ? cloudflare() : Env{});
      EXPECT_EQ(relay_->authorizationLines(), std::vector<std::string>());
      EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
      EXPECT_EQ(run.exitCode, c.exitAfterNo) << run.out << run.err;
      if (c.exitAfterNo != 0) {
        EXPECT_NE(run.err.find("nothing was sent to " + url() + " - "), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find(r.why), std::string::npos) << run.err;
      }
    }
  }
}

// The same commands after a Yes: every one of them does carry the token
// through the relay, which shows that the relay sees it where it goes.
TEST_F(TokenGate, AfterAYesEveryCommandSendsTheToken) {
  for (const Command& c : commands()) {
    SCOPED_TRACE(joined(c.args));
    Cli cli;
    configure(cli, team_.adminToken());
    writeRecord(cli, R"({"schema_version":1,"servers":{")" + url() + R"(":"yes"}})");
    relay_->forget();
    const RunResult run = cli.run(c.args, c.cloudflare ? cloudflare() : Env{});
    const std::vector<std::string> sent = relay_->authorizationLines();
    ASSERT_FALSE(sent.empty()) << run.out << run.err;
    for (const std::string& line : sent)
      EXPECT_EQ(line, "Authorization: Bearer " + team_.adminToken());
    EXPECT_EQ(run.err.find("nothing was sent"), std::string::npos) << run.err;
  }
}

// A server nobody was asked about: on a terminal the first command that
// would send its token asks, keeps the answer and never asks again.
TEST_F(TokenGate, ANeverAskedServerIsAskedOnceOnATerminal) {
  const std::string question = "Send the token to " + url() + "? [y/N] ";
  {
    SCOPED_TRACE("no");
    Cli cli;
    configure(cli, team_.adminToken());
    relay_->forget();
    const RunResult first = cli.runOnTerminal({"whoami"}, {"n"});
    EXPECT_NE(first.err.find(question), std::string::npos) << first.err;
    EXPECT_NE(first.err.find("nothing was sent to " + url() +
                             " - you chose not to send its token over plain http"),
              std::string::npos)
        << first.err;
    EXPECT_EQ(first.exitCode, 2);
    EXPECT_EQ(keptAnswer(cli, url()), "no");
    const RunResult again = cli.runOnTerminal({"sync", "--name", "fresh"}, {});
    EXPECT_EQ(again.err.find("[y/N]"), std::string::npos) << again.err;
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
  }
  {
    SCOPED_TRACE("yes");
    Cli cli;
    configure(cli, team_.adminToken());
    relay_->forget();
    const RunResult first = cli.runOnTerminal({"whoami"}, {"y"});
    EXPECT_NE(first.err.find(question), std::string::npos) << first.err;
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(keptAnswer(cli, url()), "yes");
    const RunResult again = cli.runOnTerminal({"whoami"}, {});
    EXPECT_EQ(again.err.find("[y/N]"), std::string::npos) << again.err;
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(relay_->authorizationLines(),
              std::vector<std::string>(2, "Authorization: Bearer " + team_.adminToken()));
  }
  {
    SCOPED_TRACE("the input ends");
    Cli cli;
    configure(cli, team_.adminToken());
    relay_->forget();
    const RunResult ended = cli.runOnTerminal({"whoami"}, {});
    EXPECT_NE(ended.err.find(question), std::string::npos) << ended.err;
    EXPECT_EQ(ended.exitCode, 2);
    EXPECT_EQ(keptAnswer(cli, url()), "none");
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
  }
}

// Storing a token for such a server asks at once, before anything is sent.
TEST_F(TokenGate, StoringATokenForANeverAskedServerAsksOnATerminal) {
  const struct {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"set-token", {"server", "set-token", "", "t-new"}},
      {"subscribe", {"subscribe", "", "other", "--dir", "", "--token", "t-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cli cli;
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg.empty()) arg = url();
    }
    if (args.front() == "subscribe") args[4] = (work_ / "other").string();
    relay_->forget();
    const RunResult stored = cli.runOnTerminal(args, {"no"});
    EXPECT_EQ(stored.exitCode, 0) << stored.err;
    EXPECT_NE(stored.err.find("Send the token to " + url() + "? [y/N] "), std::string::npos)
        << stored.err;
    EXPECT_EQ(keptAnswer(cli, url()), "no");
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
  }
}

// Without a terminal nobody is asked: the token goes as it did, and the
// person is told that it goes unencrypted and how to keep an answer; the
// kept No then holds it back.
TEST_F(TokenGate, WithoutATerminalThePersonIsToldHowToKeepAnAnswer) {
  Cli cli;
  configure(cli, team_.adminToken());
  relay_->forget();
  const RunResult told = cli.run({"whoami"});
  EXPECT_EQ(told.exitCode, 0) << told.err;
  EXPECT_EQ(told.err, url() +
                          " is reached over plain http: its token goes unencrypted and can be "
                          "read on the way. Keep an answer with 'quillbeck server plain-http " +
                          url() +
                          " yes' (send it) or '... no' (never send it), or use its https:// "
                          "address.\n");
  EXPECT_EQ(relay_->authorizationLines().size(), 1u);
  EXPECT_EQ(keptAnswer(cli, url()), "none");

  const RunResult kept = cli.run({"server", "plain-http", url() + "/", "no"});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  EXPECT_EQ(keptAnswer(cli, url()), "no");
  relay_->forget();
  const RunResult refused = cli.run({"whoami"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());

  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* err;
  } bad[] = {
      {{"server", "plain-http", url(), "maybe"},
       1,
       "server plain-http: 'maybe' is neither yes nor no\n\n"},
      {{"server", "plain-http", "https://builds.example", "yes"},
       1,
       "https://builds.example is not reached over plain http to another machine - its token "
       "goes without asking\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(joined(b.args));
    const RunResult r = cli.run(b.args);
    EXPECT_EQ(r.exitCode, b.exitCode);
    EXPECT_EQ(r.err, b.err);
  }
}

// Every command sends the token of the target server's entry (as join or
// login leave it) where it has one: push, promote, builds, channels and
// channel create too, and subscribe keeps it for the subscription.
TEST_F(TokenGate, EveryCommandUsesTheTokenOfTheServersEntry) {
  Cli cli;
  const QString server = team_.url();
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"server", server},
      {"servers", QJsonArray{QJsonObject{{"server", server},
                                         {"token", QString::fromStdString(team_.adminToken())}}}}});
  const std::vector<std::vector<std::string>> commands = {
      {"builds"},
      {"channels"},
      {"channel", "create", "entry"},
      {"push", (work_ / "push").string(), "--channel", "entry", "--build", "b-entry"},
      {"promote", "app", "b-entry"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(joined(args));
    const RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  ASSERT_EQ(
      cli.run({"subscribe", server.toStdString(), "app", "--dir", (work_ / "s").string()}).exitCode,
      0);
  const QJsonObject subscription =
      cli.readConfig().value("subscriptions").toArray().at(0).toObject();
  EXPECT_EQ(subscription.value("token").toString().toStdString(), team_.adminToken());
  const RunResult synced = cli.run({"sync", "--name", "app"});
  EXPECT_EQ(synced.exitCode, 0) << synced.out << synced.err;
}

// A token the server does not take: every command's failure says how to
// give it one.
TEST_F(TokenGate, EveryRefusedTokenNamesSetTokenAndTheEnvironment) {
  Cli cli;
  const std::string server = team_.url().toStdString();
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"server", team_.url()},
      {"servers", QJsonArray{QJsonObject{{"server", team_.url()}, {"token", "not-a-token"}}}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "app"},
                              {"server", team_.url()},
                              {"channel", "app"},
                              {"dir", QString::fromStdString((work_ / "s401").string())}}}}});
  const std::string hint =
      " (HTTP 401): missing or invalid token - store a token for this server "
      "with 'quillbeck server set-token " +
      server + " <token>', or set QUILLBECK_TOKEN\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"whoami"}, "/api/me failed" + hint},
      {{"builds"}, "builds failed" + hint},
      {{"channel", "create", "c"}, "channel create failed" + hint},
      {{"push", (work_ / "push").string(), "--channel", "app", "--build", "b401"},
       "upload of a.txt failed" + hint},
      {{"sync", "--name", "app"}, "'app': sync failed" + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
  }
}

// The way to a token the server takes fits how the entry got its own: a
// sign-in runs out daily (login again), an invite's token stays refused once
// its user was disabled (a new invite), and a typed one is typed again.
TEST_F(TokenGate, ARefusedTokenNamesTheWayThatFitsHowTheEntryGotIt) {
  const std::string server = team_.url().toStdString();
  const struct {
    const char* mark;  // the entry's member, or none
    std::string advice;
  } cases[] = {
      {"sso", " - a sign-in holds for a day: sign in again with 'quillbeck login " + server + "'"},
      {"invite",
       " - the token this machine got when it joined is no longer taken (a user disabled once "
       "keeps its old tokens refused): ask for a new invite and run 'quillbeck join " +
           server + " <code>'"},
      {nullptr, " - store a token for this server with 'quillbeck server set-token " + server +
                    " <token>', or set QUILLBECK_TOKEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark ? c.mark : "typed");
    Cli cli;
    QJsonObject entry{{"server", team_.url()}, {"token", "not-a-token"}};
    if (c.mark) entry[c.mark] = true;
    cli.writeConfig(QJsonObject{
        {"schema_version", 2},
        {"server", team_.url()},
        {"servers", QJsonArray{entry}},
        {"subscriptions",
         QJsonArray{QJsonObject{{"name", "app"},
                                {"server", team_.url()},
                                {"channel", "app"},
                                {"token", "not-a-token"},
                                {"dir", QString::fromStdString((work_ / "s401").string())}}}}});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"whoami"}, std::vector<std::string>{"sync"}}) {
      const RunResult r = cli.run(args);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_NE(r.err.find("(HTTP 401): missing or invalid token" + c.advice + "\n"),
                std::string::npos)
          << r.err;
    }
    // A subscription that takes the entry's token leaves the entry as it
    // got it; one given a token of its own makes that the entry's token,
    // which came from neither a sign-in nor an invite, and is typed anew.
    const std::string dir = (work_ / "s401-more").string();
    const auto advised = [&](const std::string& advice) {
      const RunResult r = cli.run({"whoami"});
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_NE(r.err.find("(HTTP 401): missing or invalid token" + advice + "\n"),
                std::string::npos)
          << r.err;
    };
    ASSERT_EQ(
        cli.run({"subscribe", server, "app", "--dir", dir + "/same", "--name", "same"}).exitCode,
        0);
    advised(c.advice);
    ASSERT_EQ(cli.run({"subscribe", server, "app", "--dir", dir + "/own", "--name", "own",
                       "--token", "typed-but-refused"})
                  .exitCode,
              0);
    advised(cases[2].advice);
  }
}

// A large whole-file push shows on a terminal how many bytes have gone
// while a file uploads; without one it shows nothing of the kind.
TEST_F(TokenGate, PushShowsItsBytesOnATerminal) {
  Cli cli;
  cli.writeConfig(QJsonObject{{"schema_version", 2},
                              {"server", team_.url()},
                              {"token", QString::fromStdString(team_.adminToken())}});
  const fs::path big = work_ / "big";
  fs::create_directories(big);
  constexpr long long kSize = 24ll << 20;
  qbtest::writeFile((big / "big.bin").string(), std::string(static_cast<std::size_t>(kSize), 'q'));
  const RunResult shown =
      cli.runOnTerminal({"push", big.string(), "--channel", "app", "--build", "b-big"}, {});
  ASSERT_EQ(shown.exitCode, 0) << shown.out << shown.err;
  static const QRegularExpression line(
      QStringLiteral("big\\.bin: (\\d+) of %1 bytes \\((\\d+)%\\)").arg(kSize));
  std::vector<long long> counts;
  for (auto it = line.globalMatch(QString::fromStdString(shown.err)); it.hasNext();)
    counts.push_back(it.next().captured(1).toLongLong());
  ASSERT_FALSE(counts.empty()) << shown.err;
  EXPECT_TRUE(std::any_of(counts.begin(), counts.end(), [](long long n) {
    return n > 0 && n < kSize;
  })) << shown.err;
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_NE(shown.out.find("  big.bin (" + std::to_string(kSize) + " bytes)"), std::string::npos);

  const RunResult quiet = cli.run({"push", big.string(), "--channel", "app", "--build", "b-quiet"});
  ASSERT_EQ(quiet.exitCode, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
}

// A No holds for the server however its address is written: another
// spelling of the same scheme, host and port reaches the same machine over
// the same wire. A later answer under another spelling of the address
// replaces it, kept as the address is written in config.json, and the
// server's entry gives the token that then goes.
TEST_F(TokenGate, ANoHoldsForEverySpellingOfTheServer) {
  const QUrl relay(qurl());
  const quint32 ip4 = QHostAddress(relay.host()).toIPv4Address();
  const std::string port = std::to_string(relay.port());
  char mappedHex[32];
  std::snprintf(mappedHex, sizeof mappedHex, "%x:%x", ip4 >> 16, ip4 & 0xffff);
  const std::vector<std::string> spellings = {
      "HTTP://" + relay.host().toStdString() + ":" + port + "/",
      url() + "/x/..",
      "http://" + std::to_string(ip4) + ":" + port,
      // An IPv4 address written as an IPv6 one is that IPv4 address.
      "http://[::ffff:" + relay.host().toStdString() + "]:" + port,
      "http://[::ffff:" + std::string(mappedHex) + "]:" + port,
  };
  Cli cli;
  configure(cli, team_.adminToken());
  writeRecord(cli, R"({"schema_version":1,"servers":{")" + url() + R"(":"no"}})");
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    relay_->forget();
    const RunResult run = cli.run({"whoami", "--server", spelling}, {{"QUILLBECK_TOKEN", "t-env"}});
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("you chose not to send its token over plain http"), std::string::npos)
        << run.err;
  }
  const RunResult yes = cli.run({"server", "plain-http", spellings.front(), "yes"});
  ASSERT_EQ(yes.exitCode, 0) << yes.err;
  EXPECT_EQ(keptAnswer(cli, url()), "yes");
  relay_->forget();
  const RunResult sent =
      cli.run({"whoami", "--server", spellings.front()}, {{"QUILLBECK_TOKEN", "t-env"}});
  EXPECT_EQ(relay_->authorizationLines(),
            std::vector<std::string>{"Authorization: Bearer " + team_.adminToken()})
      << sent.err;
}

// join and login carry a credential of their own (the invite code, the
// sign-in's handoff) and bring a token back: after a No they send the
// server nothing at all and store nothing; with a record that cannot be
// read neither. A server nobody was asked about is asked about on a
// terminal before the code goes, and a No there sends nothing either.
TEST_F(TokenGate, JoinAndLoginSendNothingAfterANo) {
  ASSERT_EQ(team_.call("POST", "/api/users/ann").status, 200);
  const auto invite = [&] {
    return team_.call("POST", "/api/invites?user=ann").json()["code"].asString();
  };
  const std::string refusal = "you chose not to send credentials to " + url() +
                              " over plain http - use its https:// address or 'quillbeck "
                              "server plain-http " +
                              url() + " yes'\n";
  const std::string root = (work_ / "joined").string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"join", url(), invite(), "--install-root", root},
        std::vector<std::string>{"login", url(), "--no-browser", "--install-root", root}}) {
    SCOPED_TRACE(args.front());
    Cli cli;
    writeRecord(cli, R"({"schema_version":1,"servers":{")" + url() + R"(":"no"}})");
    relay_->forget();
    RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, refusal);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(cli.configFile()));

    writeRecord(cli, R"({"schema_version":1,"servers":{")" + url() + R"(":"n)");
    r = cli.run(args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind("nothing was sent to " + url() + " - ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("cannot be read: "), std::string::npos) << r.err;
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(cli.configFile()));
  }

  const std::string question = "Send the token to " + url() + "? [y/N] ";
  {
    SCOPED_TRACE("asked on a terminal, No");
    Cli cli;
    relay_->forget();
    const RunResult r = cli.runOnTerminal({"join", url(), invite(), "--install-root", root}, {"n"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(question), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
    EXPECT_EQ(keptAnswer(cli, url()), "no");
    EXPECT_FALSE(fs::exists(cli.configFile()));
  }
  {
    SCOPED_TRACE("asked on a terminal, Yes");
    Cli cli;
    relay_->forget();
    const RunResult r = cli.runOnTerminal({"join", url(), invite(), "--install-root", root}, {"y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Asked once, before the code went.
    EXPECT_EQ(r.err, url() +
                         " is reached over plain http: its token would travel unencrypted and "
                         "could be read on the way.\n" +
                         question + "y\n");
    ASSERT_FALSE(relay_->requestLines().empty());
    EXPECT_EQ(relay_->requestLines().front().rfind("POST /api/invites/redeem?", 0), 0u);
    EXPECT_EQ(keptAnswer(cli, url()), "yes");
  }
}

// What a command says after a No where it would otherwise claim something
// it does not know: run without stored targets names the held-back token,
// not "no launch targets"; reconcile names the server it did not ask, not
// "already match"; storing a token says it will not be sent.
TEST_F(TokenGate, AfterANoMessagesSayTheTokenWasHeldBack) {
  Cli cli;
  configure(cli, team_.adminToken());
  writeRecord(cli, R"({"schema_version":1,"servers":{")" + url() + R"(":"no"}})");
  const std::string heldBack =
      "nothing was sent to " + url() + " - you chose not to send its token over plain http";
  relay_->forget();
  RunResult r = cli.run({"run", "fresh"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "'fresh' has no launch targets stored, and its server was not asked for them: " +
                       heldBack + "\n");

  r = cli.run({"reconcile"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, url() + ": reconcile skipped: " + heldBack + "\n");
  r = cli.run({"reconcile", "--json"});
  EXPECT_EQ(qbcli::jsonLine(r.out)["changes"].toArray().size(), 1);

  const std::string notSent = url() +
                              ": the token is stored, but it is not sent - you chose not to send "
                              "its token over plain http ('quillbeck server plain-http " +
                              url() + " yes' sends it)\n";
  const std::vector<std::vector<std::string>> stores = {
      {"server", "set-token", url(), "t-new"},
      {"subscribe", url(), "other", "--dir", (work_ / "other").string(), "--token", "t-new"},
      {"config", "set", "token", "t-new"},
  };
  for (const auto& args : stores) {
    SCOPED_TRACE(joined(args));
    r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, notSent);
  }
  EXPECT_EQ(relay_->requestLines(), std::vector<std::string>());
}

// Without a terminal, the note that a never-asked server's token goes
// unencrypted comes once per run, however many subscriptions of the server
// a sync goes through.
TEST_F(TokenGate, TheNoteOnANeverAskedServerComesOncePerRun) {
  Cli cli;
  configure(cli, team_.adminToken());
  QJsonObject config = cli.readConfig();
  QJsonArray subscriptions;
  for (const char* name : {"first", "second", "third"}) {
    subscriptions.append(QJsonObject{{"name", name},
                                     {"server", qurl()},
                                     {"channel", "app"},
                                     {"dir", QString::fromStdString((work_ / name).string())}});
  }
  config["subscriptions"] = subscriptions;
  cli.writeConfig(config);
  const RunResult r = cli.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string note = url() + " is reached over plain http: its token goes unencrypted";
  std::size_t count = 0;
  for (std::size_t at = r.err.find(note); at != std::string::npos; at = r.err.find(note, at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << r.err;
  EXPECT_GE(relay_->authorizationLines().size(), 3u);
}

}  // namespace
