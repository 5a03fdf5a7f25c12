// sync and run against the real quillbeckd: whole-file and Varn channels,
// results and exit codes, a build that a running program blocks, and launch
// targets started detached or waited for.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "cli_testing.h"
#include "qbtest/qt_process.h"
#include "recording_relay.h"
#include "standin_http.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;
using Files = std::map<std::string, std::string>;

const Files kBuild1 = {{"bin/game", qbtest::randomBytes(200000, 1)}, {"readme.txt", "first"}};
const Files kBuild2 = {{"bin/game", qbtest::randomBytes(150000, 2)}, {"readme.txt", "second"}};

// Bounded polling for a state that another process brings about.
bool eventually(const std::function<bool()>& check, int timeoutMs = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The state letter of a process ("R", "S", "T" for one stopped, ...);
// empty once it is gone.
std::string processState(qint64 pid) {
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  std::error_code ec;
  if (!fs::exists(stat, ec)) return {};
  const std::string text = qbtest::readFile(stat);
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? std::string()
                                                                : text.substr(close + 2, 1);
}

class CliSync : public ::testing::Test {
 protected:
  qbclient::Team team_;
  Cli cli_;
  qbtest::TempDir work_{"qbclisync"};
  std::string member_ = team_.token("mem");

  std::string dir(const std::string& name) const { return (work_ / "games" / name).string(); }
  void subscribe(const std::string& channel, const std::string& name,
                 const std::string& server = "") {
    const RunResult r = cli_.run({"subscribe", server.empty() ? team_.url().toStdString() : server,
                                  channel, "--name", name, "--dir", dir(name), "--token", member_});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  // quillbeck sync with args started to stop itself at the pause point
  // (QUILLBECK_TEST_PAUSE_AT), on a file system that refuses the rename
  // flags named ("" for none); true once it has stopped there.
  bool startPaused(QProcess& sync, const QString& pauseAt, const QString& refused,
                   const QStringList& args) const {
    qbtest::dieWithTest(sync);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUILLBECK_CONFIG_DIR", cli_.config().dir());
    env.remove("QUILLBECK_TOKEN");
    env.insert("QUILLBECK_TEST_PAUSE_AT", pauseAt);
    if (!refused.isEmpty()) env.insert("QUILLBECK_TEST_RENAME_FLAGS", refused);
    sync.setProcessEnvironment(env);
    sync.start(QString::fromStdString(qbcli::programPath()), args);
    return sync.waitForStarted() &&
           eventually([&] { return processState(sync.processId()) == "T"; }, 60000);
  }
};

TEST_F(CliSync, InstallsThenReportsCurrent) {
  team_.publish("game", "b1", kBuild1);
  subscribe("game", "game");
  RunResult r = cli_.run({"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string native =
      QDir::toNativeSeparators(QString::fromStdString(dir("game"))).toStdString();
  EXPECT_EQ(r.out.rfind("'game': checking channel 'game' ...\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("'game': synced build b1 (2 files, 200005 bytes) -> " + native + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild1);

  r = cli_.run({"sync", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "{\"results\":[{\"message\":\"'game' is up to date (build b1)\",\"name\":\"game\","
            "\"result\":\"current\"}]}\n");

  // --force downloads again; --name picks one; --server picks by server.
  r = cli_.run({"--json", "sync", "--force", "--name", "game"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(qbcli::jsonLine(r.out).value("results").toArray().at(0).toObject().value("result"),
            "synced");
  r = cli_.run({"sync", "--server", team_.url().toStdString()});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("'game' is up to date (build b1)"), std::string::npos);
  // A trailing "/" names the same server.
  r = cli_.run({"sync", "--server", team_.url().toStdString() + "/"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("'game' is up to date (build b1)"), std::string::npos);
  r = cli_.run({"sync", "--server", team_.url().toStdString() + ":1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no subscriptions on " + team_.url().toStdString() + ":1\n");
  r = cli_.run({"sync", "--name", "nope", "--server", "ignored"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no subscription named 'nope'\n");
  // A word the command does not know is named, with the command's own usage.
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"sync", "extra"}, "unexpected argument 'extra'"},
           {{"sync", "--bogus"}, "unknown option '--bogus'"},
           {{"sync", "--name"}, "--name needs a value"}}) {
    SCOPED_TRACE(why);
    r = cli_.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "sync: " + why + "\n\n");
    EXPECT_EQ(r.out, qbcli::usageOf("sync"));
  }
}

// A channel with no build yet is neither current nor synced: --json says
// so in its own word.
TEST_F(CliSync, AChannelWithoutABuildIsNotReportedCurrent) {
  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  subscribe("game", "game");
  const RunResult r = cli_.run({"--json", "sync"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"results\":[{\"message\":\"'game' has no build yet\",\"name\":\"game\","
            "\"result\":\"no_build\"}]}\n");
}

// A Varn channel made before its first push (the order CI follows) reads as
// a whole-file channel without a build does: no build yet, exit 0; once a
// build is pushed the same subscription installs it.
TEST_F(CliSync, AVarnChannelNothingWasPushedToHasNoBuildYet) {
  qbtest::TempDir build("qbclivarnempty");
  const Files files = {{"bin/tool", qbtest::randomBytes(300000, 9)}, {"notes.txt", "n"}};
  qbclient::writeTree(build.path(), files);
  team_.pushVarn("tools", build.path());  // the server's bucket, with another channel in it
  ASSERT_EQ(team_.call("POST", "/api/channels/nightly?engine=varn").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  subscribe("nightly", "nightly");
  subscribe("game", "game");
  RunResult r = cli_.run({"--json", "sync"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"results\":[{\"message\":\"'nightly' has no build yet\",\"name\":\"nightly\","
            "\"result\":\"no_build\"},{\"message\":\"'game' has no build yet\",\"name\":"
            "\"game\",\"result\":\"no_build\"}]}\n");
  EXPECT_FALSE(fs::exists(dir("nightly")));
  r = cli_.run({"sync", "--name", "nightly"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "'nightly': checking channel 'nightly' ...\n'nightly': checking Varn channel 'nightly' "
            "...\n'nightly' has no build yet\n");
  EXPECT_EQ(r.err, "");

  team_.pushVarn("nightly", build.path());
  r = cli_.run({"--json", "sync", "--name", "nightly"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbcli::jsonLine(r.out).value("results").toArray().at(0).toObject().value("result"),
            "synced")
      << r.out;
  EXPECT_EQ(qbclient::tree(dir("nightly")), files);
}

// On a file system whose rename takes no flags (a FUSE or non-native one),
// the first install goes into place with a plain rename where nothing
// stands, and later builds are swapped in by two moves.
TEST_F(CliSync, WithoutRenameFlagsBuildsStillGoInPlace) {
  team_.publish("game", "b1", kBuild1);
  subscribe("game", "game");
  const std::map<std::string, std::string> noFlags = {{"QUILLBECK_TEST_RENAME_FLAGS", "none"}};
  RunResult r = cli_.run({"sync"}, noFlags);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild1);
  team_.publish("game", "b2", kBuild2);
  r = cli_.run({"sync"}, noFlags);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild2);
  EXPECT_FALSE(fs::exists(work_ / "games" / ".quillbeck" / "game.old"));
  EXPECT_FALSE(fs::exists(work_ / "games" / ".quillbeck" / "game.staging"));
}

// A sync stopped (killed) between any two steps of its activation, for a
// first install, an update by exchange and an update by two moves: the
// install folder holds one whole build (between the two moves the previous
// one is in ".old"), the record never names a build that is not in place,
// and the next sync finishes or redoes the step, so that a channel rolled
// back afterwards brings the previous build back instead of calling the
// new files "up to date".
TEST_F(CliSync, ASyncStoppedBetweenTwoStepsIsFinishedByTheNextOne) {
  struct Scenario {
    const char* name;
    bool update;
    const char* refused;  // QUILLBECK_TEST_RENAME_FLAGS
    std::vector<const char*> stops;
  };
  const std::vector<const char*> common = {"activation-staged", "activation-unmarked",
                                           "activation-swapped", "activation-recorded"};
  const Scenario scenarios[] = {
      {"first install", false, "", common},
      {"update by exchange", true, "", common},
      {"update by two moves",
       true,
       "no-exchange",
       {"activation-unmarked", "activation-moved-aside", "activation-swapped",
        "activation-recorded"}},
  };
  const fs::path state = work_ / "games" / ".quillbeck";
  // The build the install record of the subscription names ("" for none).
  const auto recorded = [&](const std::string& name) {
    const fs::path path = state / (name + ".installed.json");
    if (!fs::exists(path)) return std::string();
    return QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(path)))
        .object()
        .value("build")
        .toString()
        .toStdString();
  };
  int round = 0;
  for (const Scenario& sc : scenarios) {
    for (const char* stop : sc.stops) {
      SCOPED_TRACE(std::string(sc.name) + ", stopped at " + stop);
      const std::string name = "g" + std::to_string(++round);
      const std::string channel = "c" + std::to_string(round);
      const std::string previous = "p" + std::to_string(round);
      const std::string next = "n" + std::to_string(round);
      subscribe(channel, name);
      std::map<std::string, std::string> env = {{"QUILLBECK_TEST_STOP_AT", stop}};
      if (*sc.refused) env["QUILLBECK_TEST_RENAME_FLAGS"] = sc.refused;
      if (sc.update) {
        team_.publish(channel, previous, kBuild1);
        ASSERT_EQ(cli_.run({"sync", "--name", name}).exitCode, 0);
      }
      team_.publish(channel, next, kBuild2);
      const RunResult stopped = cli_.run({"sync", "--name", name}, env);
      ASSERT_EQ(stopped.exitCode, -1) << "not stopped: " << stopped.out << stopped.err;

      const bool betweenMoves = std::string(stop) == "activation-moved-aside";
      const Files there =
          qbclient::tree(betweenMoves ? state / (name + ".old") : fs::path(dir(name)));
      EXPECT_TRUE(there == kBuild2 || (sc.update ? there == kBuild1 : there.empty()))
          << "no whole build in place";
      if (recorded(name) == next) {
        EXPECT_EQ(there, kBuild2) << "the record names a build that is not in place";
      }

      if (sc.update) {
        // Rolled back: the previous build comes back, whatever the files
        // in place are.
        ASSERT_EQ(
            team_.call("POST", "/api/channels/" + channel + "/promote?build=" + previous).status,
            200);
        const RunResult back = cli_.run({"sync", "--name", name});
        EXPECT_EQ(back.exitCode, 0) << back.out << back.err;
        EXPECT_EQ(qbclient::tree(dir(name)), kBuild1);
        EXPECT_EQ(recorded(name), previous);
        ASSERT_EQ(team_.call("POST", "/api/channels/" + channel + "/promote?build=" + next).status,
                  200);
      }
      const RunResult done = cli_.run({"sync", "--name", name});
      EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
      EXPECT_EQ(qbclient::tree(dir(name)), kBuild2);
      EXPECT_EQ(recorded(name), next);
      for (const char* left : {".old", ".staging", ".staged.json"})
        EXPECT_FALSE(fs::exists(state / (name + left))) << left;
    }
  }
}

TEST(CliSyncAlone, NoSubscriptions) {
  Cli cli;
  RunResult r = cli.run({"sync"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no subscriptions (quillbeck subscribe <server> <channel> --dir <path>)\n");
  r = cli.run({"sync", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"no subscriptions (quillbeck subscribe <server> <channel> --dir "
            "<path>)\"}\n");
}

// A subscription typed with a trailing "/" is stored without it and found by
// the server's address either way.
TEST_F(CliSync, ServerTypedWithTrailingSlashIsOneServer) {
  team_.publish("game", "b1", kBuild1);
  subscribe("game", "game", team_.url().toStdString() + "/");
  EXPECT_EQ(cli_.readConfig().value("subscriptions").toArray().at(0).toObject().value("server"),
            team_.url());
  for (const std::string& server : {team_.url().toStdString(), team_.url().toStdString() + "/"}) {
    SCOPED_TRACE(server);
    const RunResult r = cli_.run({"--json", "sync", "--server", server});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbcli::jsonLine(r.out).value("results").toArray().size(), 1) << r.out;
  }
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild1);
}

// A subscription whose channel or folder bears the state folder's name (one
// written by hand or by an older client) is never synced: the sync fails
// before it asks the server or makes any folder.
TEST(CliSyncAlone, StateFolderNameIsNeverSynced) {
  Cli cli;
  qbtest::TempDir work("qbstatesync");
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  const QString games = QString::fromStdString((work / "games").string());
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"subscriptions",
       QJsonArray{qbclient::subscription("hidden", closed, ".quillbeck", games + "/.quillbeck"),
                  qbclient::subscription("folder", closed, "game", games + "/.quillbeck")}}});
  const RunResult hidden = cli.run({"sync", "--name", "hidden"});
  EXPECT_EQ(hidden.exitCode, 2);
  EXPECT_EQ(hidden.err,
            "'hidden': a channel named '.quillbeck' cannot be installed: '.quillbeck' is the name "
            "of the install state folder\n");
  const RunResult folder = cli.run({"--json", "sync", "--name", "folder"});
  EXPECT_EQ(folder.exitCode, 2);
  const QJsonObject result =
      qbcli::jsonLine(folder.out).value("results").toArray().at(0).toObject();
  EXPECT_EQ(result.value("result").toString(), "failed");
  EXPECT_EQ(result.value("message").toString(),
            "'folder': the folder " + games +
                "/.quillbeck cannot be an install folder: '.quillbeck' is the name of the "
                "install state folder");
  EXPECT_FALSE(fs::exists(work / "games"));
}

// A folder that another subscription owns, of another server too, is never
// written: the sync fails before it asks any server.
TEST(CliSyncAlone, AnotherSubscriptionsFolderIsNeverWritten) {
  Cli cli;
  qbtest::TempDir work("qbowned");
  const QString game = QString::fromStdString((work / "game").string());
  const QString closed = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  cli.writeConfig(
      QJsonObject{{"schema_version", 2},
                  {"subscriptions",
                   QJsonArray{qbclient::subscription("game", closed, "game", game),
                              qbclient::subscription("other", closed + "/", "game", game),
                              qbclient::subscription("inner", closed, "tools", game + "/tools")}}});
  for (const char* name : {"other", "inner"}) {
    SCOPED_TRACE(name);
    const RunResult r = cli.run({"sync", "--name", name});
    EXPECT_EQ(r.exitCode, 2);
    const QString folder = std::string(name) == "inner" ? game + "/tools" : game;
    EXPECT_EQ(r.err, QString("'%1': the folder %2 belongs to subscription 'game' - give '%1' a "
                             "folder of its own\n")
                         .arg(name, folder)
                         .toStdString());
  }
  // Its own folder is its own: the sync goes on to ask the server.
  const RunResult r = cli.run({"sync", "--name", "game"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "'game': sync failed: Connection refused\n");
}

// One subscription blocked by a running program, one failing, one with no
// folder: all are reported, blocked wins, the old build stays byte for byte
// and the update completes once the program has ended.
TEST_F(CliSync, BlockedWinsOverFailedAndCompletesLater) {
  team_.publish("game", "b1", kBuild1);
  subscribe("game", "game");
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  subscribe("game", "gone", "http://127.0.0.1:" + std::to_string(qbclient::closedPort()));
  QJsonObject config = cli_.readConfig();
  QJsonArray subs = config.value("subscriptions").toArray();
  subs.append(QJsonObject{{"name", "nodir"}, {"server", team_.url()}, {"channel", "game"}});
  config["subscriptions"] = subs;
  cli_.writeConfig(config);

  QProcess holder;
  holder.setWorkingDirectory(QString::fromStdString(dir("game") + "/bin"));
  qbtest::dieWithTest(holder);
  holder.start("sleep", {"600"});
  ASSERT_TRUE(holder.waitForStarted());
  team_.publish("game", "b2", kBuild2);

  RunResult r = cli_.run({"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("'game': build b2 is downloaded and ready, but files in"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("'gone': sync failed: Connection refused\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("subscription 'nodir' is incomplete (needs server, channel, dir)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild1);

  r = cli_.run({"sync", "--json"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const QJsonArray results = qbcli::jsonLine(r.out).value("results").toArray();
  ASSERT_EQ(results.size(), 3);
  EXPECT_EQ(results.at(0).toObject().value("result"), "blocked");
  EXPECT_EQ(results.at(0).toObject().value("build"), "b2");
  EXPECT_EQ(results.at(1).toObject().value("result"), "failed");
  EXPECT_FALSE(results.at(1).toObject().contains("build"));
  EXPECT_EQ(results.at(2).toObject().value("name"), "nodir");
  EXPECT_EQ(results.at(2).toObject().value("result"), "failed");
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild1);

  // Only the failing one: 2.
  r = cli_.run({"sync", "--name", "gone"});
  EXPECT_EQ(r.exitCode, 2);

  holder.kill();
  holder.waitForFinished();
  r = cli_.run({"sync", "--name", "game"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbclient::tree(dir("game")), kBuild2);
}

// Two syncs of one subscription at once: the second says that the first is
// writing and leaves the folders alone; once the first has ended, the next
// sync runs.
TEST(CliSyncAlone, ASecondSyncOfTheSameSubscriptionSaysTheFirstIsWriting) {
  qbtest::TempDir work("qbclisync");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> channelRequests{0};
  // The channel's answer is held until the test lets it go: the first sync
  // is then certainly running.
  qbclient::StandInHttp server([&](const qbclient::HttpExchange& e) {
    if (e.path != "/api/channels/game") return qbclient::HttpReply(404, "{}");
    ++channelRequests;
    released.wait();
    return qbclient::HttpReply(404, "{\"error\":\"no such channel\"}");
  });
  Cli cli;
  const std::string dir = (work / "games/game").string();
  ASSERT_EQ(
      cli.run({"subscribe", server.url(), "game", "--name", "game", "--dir", dir, "--token", "tok"})
          .exitCode,
      0);

  RunResult first;
  std::thread firstSync([&] { first = cli.run({"sync"}); });
  const bool held = eventually([&] { return channelRequests == 1; });
  RunResult second;
  if (held) second = cli.run({"sync", "--name", "game"});
  release.set_value();
  firstSync.join();
  ASSERT_TRUE(held) << first.err;
  EXPECT_EQ(second.exitCode, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "'game': another sync is writing into " + dir + "\n");
  EXPECT_EQ(channelRequests, 1) << "the second sync asked the server";
  EXPECT_EQ(first.exitCode, 2);
  EXPECT_NE(first.err.find("no such channel"), std::string::npos) << first.err;

  // The first has ended: the next one runs.
  const RunResult third = cli.run({"sync"});
  EXPECT_EQ(third.exitCode, 2);
  EXPECT_NE(third.err.find("no such channel"), std::string::npos) << third.err;
  EXPECT_EQ(channelRequests, 2);
}

// Several syncs of one subscription started together on the real server:
// each either brings the build or says that another one is writing; none
// fails otherwise, and the folder ends as the build.
TEST_F(CliSync, SyncsStartedTogetherNeverFailSpuriously) {
  Files build = kBuild1;
  build["data/big.bin"] = qbtest::randomBytes(24 << 20, 9);
  team_.publish("game", "b1", build);
  subscribe("game", "game");
  constexpr int kSyncs = 4;
  std::vector<RunResult> results(kSyncs);
  std::vector<std::thread> syncs;
  for (int i = 0; i < kSyncs; ++i)
    syncs.emplace_back([&, i] { results[i] = cli_.run({"sync", "--name", "game"}); });
  for (std::thread& t : syncs) t.join();

  const std::string busy = "'game': another sync is writing into " + dir("game") + "\n";
  int synced = 0;
  for (const RunResult& r : results) {
    if (r.exitCode == 2) {
      EXPECT_EQ(r.err, busy);
      continue;
    }
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    if (r.out.find("'game': synced build b1") != std::string::npos) ++synced;
  }
  EXPECT_EQ(synced, 1) << "the build was installed more than once, or never";
  EXPECT_EQ(qbclient::tree(dir("game")), build);
}

// sync run from a shell that works inside the install folder: the shell
// itself holds the folder, and the message names it; a shell elsewhere is
// not named, but the program that holds the folder is, with what completes
// the update.
TEST_F(CliSync, ABlockedSyncNamesTheShellItWasStartedFromWhenThatHoldsTheFolder) {
  team_.publish("game", "b1", kBuild1);
  subscribe("game", "game");
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  team_.publish("game", "b2", kBuild2);
  const std::string shellPid = (work_ / "shell.pid").string();
  const std::string blocked = "'game': build b2 is downloaded and ready, but files in " +
                              dir("game") +
                              " are in use - the update will complete once they are closed";
  struct Case {
    const char* name;
    std::string shellFolder;
    bool named;
  };
  const Case cases[] = {{"a shell in the install folder", dir("game") + "/bin", true},
                        {"a shell elsewhere, a program in the folder", work_.str(), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<QProcess> holder;
    if (!c.named) {
      holder.emplace();
      holder->setWorkingDirectory(QString::fromStdString(dir("game")));
      qbtest::dieWithTest(*holder);
      holder->start("sleep", {"600"});
      ASSERT_TRUE(holder->waitForStarted());
    }
    // The shell stays the command's parent: it runs it, then ends itself.
    const RunResult r = qbtest::run(
        {"sh", "-c", "echo $$ > \"$1\"; cd \"$2\" && \"$3\" sync; exit $?", "sh", shellPid,
         c.shellFolder, qbcli::programPath()},
        {{"QUILLBECK_CONFIG_DIR", cli_.config().dir().toStdString()}, {"QUILLBECK_TOKEN", ""}});
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    std::string pid = qbtest::readFile(shellPid);
    if (!pid.empty() && pid.back() == '\n') pid.pop_back();
    const std::string note = " (the shell this command was started from, process " + pid +
                             ", works in " + dir("game") +
                             "/bin - leave that folder and sync again)";
    const std::string held = holder ? " (held by sleep (process " +
                                          std::to_string(holder->processId()) +
                                          ") - the update completes at the first sync after it "
                                          "ends)"
                                    : "";
    EXPECT_NE(r.out.find(blocked + (c.named ? note : "") + held + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(qbclient::tree(dir("game")), kBuild1);
  }
}

TEST_F(CliSync, VarnChannel) {
  qbtest::TempDir build("qbclivarn");
  const Files files = {{"bin/tool", qbtest::randomBytes(700000, 5)}, {"data/a.txt", "aaa"}};
  qbclient::writeTree(build.path(), files);
  team_.pushVarn("vgame", build.path());
  subscribe("vgame", "v");
  RunResult r = cli_.run({"--json", "sync"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbcli::jsonLine(r.out).value("results").toArray().at(0).toObject().value("result"),
            "synced")
      << r.out;
  EXPECT_EQ(qbclient::tree(dir("v")), files);
}

// A whole-file build's programs run as installed: a launcher script that
// starts a second program of the build (a real ELF image) works straight
// from the install folder, and files that are no program stay unrunnable.
TEST_F(CliSync, ProgramsOfAWholeFileBuildCanRun) {
  const std::string echo = qbtest::readFile("/bin/echo");
  ASSERT_EQ(echo.rfind("\x7f"
                       "ELF",
                       0),
            0u);
  const Files build = {
      {"start.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/game.x86_64\" launched \"$@\"\n"},
      {"bin/game.x86_64", echo},
      {"readme.txt", "#not a program\n"},
      {"data/level.bin", qbtest::randomBytes(4096, 9)}};
  team_.publish("game", "b1", build);
  subscribe("game", "game");
  const RunResult synced = cli_.run({"sync"});
  ASSERT_EQ(synced.exitCode, 0) << synced.err;
  EXPECT_EQ(qbclient::tree(dir("game")), build);

  const RunResult launched = qbtest::run({dir("game") + "/start.sh", "with", "args"});
  EXPECT_EQ(launched.exitCode, 0) << launched.err;
  EXPECT_EQ(launched.out, "launched with args\n");
  for (const auto& [path, runnable] : std::map<std::string, bool>{{"start.sh", true},
                                                                  {"bin/game.x86_64", true},
                                                                  {"readme.txt", false},
                                                                  {"data/level.bin", false}}) {
    const fs::perms mode = fs::status(dir("game") + "/" + path).permissions();
    EXPECT_EQ((mode & fs::perms::owner_exec) != fs::perms::none, runnable) << path;
  }
}

// A program started in the install folder after the sync's first look at
// what running programs hold, while the staged files are still being
// flushed, and before the swap: the sync looks again right before it, so
// the update waits (exit 3) and the program's folder and build stay as they
// were; once the program has ended, the next sync swaps the build in. For
// the swap by exchange and by two moves, and for a program that works in
// the install folder and one that runs from it. A look lists the processes
// and then reads each: a program started while the others are read (here
// while the sync is held right after the listing of its last look) is in
// the listing taken again, and is seen all the same.
TEST_F(CliSync, AProgramStartedAfterTheFirstLookIsSeenRightBeforeTheSwap) {
  const std::string sleeper = qbtest::readFile("/bin/sleep");
  const Files first = {{"bin/sleeper", sleeper}, {"readme.txt", "first"}};
  const Files second = {{"bin/sleeper", sleeper}, {"readme.txt", "second"}};
  struct Case {
    const char* name;
    const char* refused;  // QUILLBECK_TEST_RENAME_FLAGS
    bool runsFromIt;      // the program's executable is in the install folder, else its folder
    const char* pauseAt;  // where the sync is held while the program starts
    bool passBy;          // the sync goes on from there once before it is held
  };
  const Case cases[] = {
      {"exchange, working folder", "", false, "activation-scanned", false},
      {"exchange, executable", "", true, "activation-scanned", false},
      {"two moves, working folder", "no-exchange", false, "activation-scanned", false},
      {"two moves, executable", "no-exchange", true, "activation-scanned", false},
      // Once the build is staged the sync looks twice: the look that decides
      // whether to go on, and the one right before the swap.
      {"exchange, during the last look", "", false, "in-use-listed", true},
      {"two moves, during the last look", "no-exchange", false, "in-use-listed", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "p" + std::to_string(++round);
    team_.publish(name, name + "-1", first);
    subscribe(name, name);
    ASSERT_EQ(cli_.run({"sync", "--name", name}).exitCode, 0);
    team_.publish(name, name + "-2", second);

    QProcess sync;
    ASSERT_TRUE(
        startPaused(sync, c.pauseAt, c.refused, {"sync", "--name", QString::fromStdString(name)}))
        << "the sync did not stop at " << c.pauseAt << ": " << sync.readAll().toStdString();
    // What the sync wrote while the test let it go on; between its two
    // looks it says that it activates the build.
    std::string early;
    if (c.passBy) {
      const qint64 pid = sync.processId();
      ::kill(static_cast<pid_t>(pid), SIGCONT);
      ASSERT_TRUE(eventually(
          [&] {
            sync.waitForReadyRead(10);
            early += sync.readAllStandardOutput().toStdString();
            return early.find("activating build") != std::string::npos && processState(pid) == "T";
          },
          60000))
          << "the sync did not stop in its last look: " << early;
    }

    QProcess program;
    qbtest::dieWithTest(program);
    const std::string install = dir(name);
    if (c.runsFromIt) {
      program.setWorkingDirectory(QString::fromStdString(work_.str()));
      program.start(QString::fromStdString(install + "/bin/sleeper"), {"600"});
    } else {
      program.setWorkingDirectory(QString::fromStdString(install + "/bin"));
      program.start("sleep", {"600"});
    }
    ASSERT_TRUE(program.waitForStarted());
    const std::string held =
        "/proc/" + std::to_string(program.processId()) + (c.runsFromIt ? "/exe" : "/cwd");
    const std::string heldPath = c.runsFromIt ? install + "/bin/sleeper" : install + "/bin";
    const auto holds = [&] {
      std::error_code ec;
      return fs::read_symlink(held, ec).string() == heldPath;
    };
    ASSERT_TRUE(eventually(holds));

    ::kill(static_cast<pid_t>(sync.processId()), SIGCONT);
    ASSERT_TRUE(sync.waitForFinished(120000));
    const std::string out = early + sync.readAllStandardOutput().toStdString();
    EXPECT_EQ(sync.exitCode(), 3) << out << sync.readAllStandardError().toStdString();
    EXPECT_NE(
        out.find("'" + name + "': build " + name + "-2 is downloaded and ready, but files in"),
        std::string::npos)
        << out;
    EXPECT_TRUE(holds()) << "the program's " << (c.runsFromIt ? "executable" : "folder")
                         << " is gone from " << heldPath;
    EXPECT_TRUE(qbclient::tree(install) == first) << "the first build is not whole in place";

    program.kill();
    program.waitForFinished();
    const RunResult done = cli_.run({"sync", "--name", name});
    EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
    EXPECT_TRUE(qbclient::tree(install) == second) << "the second build is not in place";
  }
}

// Where the file system cannot exchange two folders, both moves of the swap
// are decided on the look taken right before the first: while the install
// folder is missing between them, the sync looks at no process (a look
// takes as long as there are processes to read), so a program that appears
// meanwhile, here one working in the staged build, changes nothing. The
// sync is stopped between its moves and let go once the program runs.
TEST_F(CliSync, BetweenItsTwoMovesTheSwapLooksAtNothing) {
  team_.publish("game", "b1", kBuild1);
  subscribe("game", "game");
  ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  team_.publish("game", "b2", kBuild2);

  QProcess sync;
  ASSERT_TRUE(startPaused(sync, "activation-moved-aside", "no-exchange", {"sync"}))
      << "the sync did not stop between its moves: " << sync.readAll().toStdString();
  ASSERT_FALSE(fs::exists(dir("game")));

  QProcess program;
  qbtest::dieWithTest(program);
  const std::string staged = (work_ / "games" / ".quillbeck" / "game.staging" / "bin").string();
  program.setWorkingDirectory(QString::fromStdString(staged));
  program.start("sleep", {"600"});
  ASSERT_TRUE(program.waitForStarted());
  const std::string cwd = "/proc/" + std::to_string(program.processId()) + "/cwd";
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink(cwd, ec).string() == staged;
  }));

  ::kill(static_cast<pid_t>(sync.processId()), SIGCONT);
  ASSERT_TRUE(sync.waitForFinished(120000));
  const std::string out = sync.readAllStandardOutput().toStdString();
  EXPECT_EQ(sync.exitCode(), 0) << out << sync.readAllStandardError().toStdString();
  EXPECT_NE(out.find("'game': synced build b2"), std::string::npos) << out;
  EXPECT_TRUE(qbclient::tree(dir("game")) == kBuild2) << "the second build is not in place";
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(cwd, ec).string(), dir("game") + "/bin");
  program.kill();
  program.waitForFinished();
}

// Subscriptions whose copies of the token the server refuses, while the
// server's entry holds one it takes: the first one's sync tries the entry's
// and keeps it for all of them, and each later one goes with the token
// config.json holds for it when its turn comes. The refused copy reaches
// the server once, not once for every subscription (each counts against
// the server's limit on refused tokens, past which whole syncs fail with
// 429).
TEST_F(CliSync, ATokenTheFirstSubscriptionKeptIsTheOneTheOthersSend) {
  team_.publish("game", "b1", kBuild1);
  qbcli::RecordingRelay relay("127.0.0.1", QUrl(team_.url()).port());
  ASSERT_TRUE(relay.listening());
  const QString server = QString::fromStdString(relay.url());
  QJsonArray subscriptions;
  for (const char* name : {"a", "b", "c"}) {
    subscriptions.append(QJsonObject{{"name", name},
                                     {"server", server},
                                     {"channel", "game"},
                                     {"dir", QString::fromStdString(dir(name))},
                                     {"token", "dead-copy"}});
  }
  cli_.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"servers",
       QJsonArray{QJsonObject{{"server", server}, {"token", QString::fromStdString(member_)}}}},
      {"subscriptions", subscriptions}});

  const RunResult r = cli_.run({"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  for (const char* name : {"a", "b", "c"})
    EXPECT_TRUE(qbclient::tree(dir(name)) == kBuild1) << name << " is not installed";
  int refused = 0;
  for (const std::string& line : relay.authorizationLines())
    refused += line.find("dead-copy") != std::string::npos;
  EXPECT_EQ(refused, 1) << r.out;
  for (const QJsonValue& sub : cli_.readConfig().value("subscriptions").toArray())
    EXPECT_EQ(sub.toObject().value("token").toString().toStdString(), member_);
}

// Launch targets of a channel with real small programs.
class CliRun : public CliSync {
 protected:
  void SetUp() override {
    team_.publish("tools", "t1",
                  {{"bin/tool",
                    "#!/bin/sh\nif [ -n \"$QB_MARK\" ]; then echo \"$PWD $*\" > \"$QB_MARK\"; "
                    "else echo \"tool:$*\"; fi\nexit 7\n"},
                   {"bin/crash", "#!/bin/sh\nkill -9 $$\n"},
                   {"bin/broken", "this is not a program\n"},
                   {"bin/setup.bat", "@echo off\r\nexit /b 3\r\n"},
                   {"bin/setup.ps1", "exit 3\r\n"},
                   // A launcher that starts the build's second program, a
                   // real ELF image.
                   {"start.sh", "#!/bin/sh\nexec ./bin/Game.x86_64 launched \"$@\"\n"},
                   {"bin/Game.x86_64", qbtest::readFile("/bin/echo")},
                   {"readme.txt", "read me"}});
    setTargets(R"([{"label":"Tool","exe":"bin/tool","args":"-a \"b c\"","primary":true},
                   {"label":"Readme","exe":"readme.txt"},
                   {"label":"Crash","exe":"bin/crash"},
                   {"label":"Broken","exe":"bin/broken"},
                   {"label":"Missing","exe":"bin/missing"},
                   {"label":"Folder","exe":"bin"},
                   {"label":"Batch","exe":"bin/setup.bat"},
                   {"label":"PowerShell","exe":"bin/setup.ps1"},
                   {"label":"Start","exe":"start.sh"},
                   {"label":"Game","exe":"bin/Game.x86_64"}])");
    subscribe("tools", "tools");
    ASSERT_EQ(cli_.run({"sync"}).exitCode, 0);
  }
  void setTargets(const std::string& targets) {
    const auto r =
        team_.call("POST", "/api/channels/tools/launch", "{\"launch_targets\":" + targets + "}");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::string program(const std::string& rel) const {
    return QDir::toNativeSeparators(QString::fromStdString(dir("tools") + "/" + rel)).toStdString();
  }
};

TEST_F(CliRun, WaitReturnsTheProgramsExitCode) {
  RunResult r = cli_.run({"run", "tools", "--wait", "--", "-windowed", "--json", "--target", "x"});
  EXPECT_EQ(r.exitCode, 7) << r.err;
  EXPECT_EQ(r.out, "tool:-a b c -windowed --json --target x\n");
  r = cli_.run({"--json", "run", "--wait", "tools", "--target", "Tool"});
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "tool:-a b c\n{\"exe\":\"" + dir("tools") + "/bin/tool\",\"exit_code\":7}\n");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"run", "tools", "--target", "Readme"},
       1,
       "'" + dir("tools") +
           "/readme.txt' is a document, not a program - the client opens it "
           "with its associated app; the CLI does not\n"},
      {{"run", "tools", "--target", "Nope"}, 1, "no launch target labelled 'Nope'\n"},
      {{"run", "tools", "--target", "Missing"},
       1,
       "cannot run 'Missing': not found: " + program("bin/missing") +
           " (has this subscription synced yet?)\n"},
      {{"run", "tools", "--wait", "--target", "Crash"},
       2,
       "could not start " + dir("tools") + "/bin/crash\n"},
      {{"run", "tools", "--wait", "--target", "Broken"},
       2,
       "could not start " + dir("tools") + "/bin/broken\n"},
      {{"run", "tools", "--wait", "--target", "Folder"},
       2,
       "could not start " + dir("tools") + "/bin\n"},
      {{"run", "tools", "--target", "Folder"}, 2, "could not start " + dir("tools") + "/bin\n"},
      // Batch files need the Windows command interpreter, waited for or not.
      {{"run", "tools", "--wait", "--target", "Batch"},
       2,
       "cannot run " + dir("tools") +
           "/bin/setup.bat: .bat scripts need the Windows command interpreter\n"},
      {{"run", "tools", "--target", "Batch"},
       2,
       "cannot run " + dir("tools") +
           "/bin/setup.bat: .bat scripts need the Windows command interpreter\n"},
      // PowerShell scripts need pwsh, which no folder on this run's PATH has.
      {{"run", "tools", "--wait", "--target", "PowerShell"},
       2,
       "cannot run " + dir("tools") + "/bin/setup.ps1: PowerShell (pwsh) is not installed\n"},
      {{"run", "tools", "--target", "PowerShell"},
       2,
       "cannot run " + dir("tools") + "/bin/setup.ps1: PowerShell (pwsh) is not installed\n"},
      {{"run", "nope"}, 1, "no subscription named 'nope'\n"},
  };
  const std::string noPwsh = (work_ / "empty-path").string();
  fs::create_directories(noPwsh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = cli_.run(c.args, {{"PATH", noPwsh}});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err, c.err);
  }
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"run"}, "missing <subscription>"},
           {{"run", "a", "b"}, "unexpected argument 'b'"},
           {{"run", "--", "tools"}, "missing <subscription>"}}) {
    SCOPED_TRACE(why);
    r = cli_.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "run: " + why + "\n\n");
    EXPECT_EQ(r.out, qbcli::usageOf("run"));
  }
}

// Builds carry no file modes: every program of the build can run once it is
// installed, whatever its name, and a document stays one.
TEST_F(CliRun, ALauncherScriptStartsTheBuildsSecondProgram) {
  struct Case {
    const char* target;
    std::string out;
  };
  for (const Case& c : {Case{"Start", "launched -x y\n"}, Case{"Game", "-x y\n"}}) {
    SCOPED_TRACE(c.target);
    const RunResult r = cli_.run({"run", "tools", "--wait", "--target", c.target, "--", "-x", "y"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  for (const char* file : {"start.sh", "bin/Game.x86_64", "bin/tool", "readme.txt", "bin/broken"}) {
    SCOPED_TRACE(file);
    const fs::perms mode = fs::status(dir("tools") + "/" + file).permissions();
    const bool program = std::string(file) != "readme.txt" && std::string(file) != "bin/broken";
    EXPECT_EQ((mode & fs::perms::owner_exec) != fs::perms::none, program);
  }
}

// The file a detached program writes, once it is there (the bound is for a
// program that never writes it, however loaded the machine).
bool waitForFile(const fs::path& path) {
  return eventually(
      [&] {
        std::error_code ec;
        return fs::exists(path, ec) && fs::file_size(path, ec) > 0;
      },
      120000);
}

TEST_F(CliRun, StartsDetachedAndUsesStoredTargetsWhenTheServerIsAway) {
  const fs::path mark = work_ / "mark.txt";
  RunResult r = cli_.run({"run", "tools", "--", "x"}, {{"QB_MARK", mark.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Started Tool: " + program("bin/tool") + " -a b c x  (pid ", 0), 0u)
      << r.out;
  ASSERT_TRUE(waitForFile(mark));
  EXPECT_EQ(qbtest::readFile(mark), dir("tools") + " -a b c x\n");

  // Two targets and no primary: the user must pick.
  setTargets(R"([{"label":"Tool","exe":"bin/tool"},{"label":"Readme","exe":"readme.txt"}])");
  r = cli_.run({"run", "tools"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "'tools' has 2 launch targets and no primary - pick one with --target <label>\n");

  // The server gone: the targets stored in the configuration serve.
  QJsonObject config = cli_.readConfig();
  QJsonArray subs = config.value("subscriptions").toArray();
  QJsonObject sub = subs.at(0).toObject();
  sub["server"] = QString("http://127.0.0.1:%1").arg(qbclient::closedPort());
  sub["admin_launch_targets"] =
      QJsonArray{QJsonObject{{"label", "Stored"}, {"exe", "bin/tool"}, {"args", "-s"}}};
  subs[0] = sub;
  config["subscriptions"] = subs;
  cli_.writeConfig(config);
  fs::remove(mark);
  r = cli_.run({"--json", "run", "tools"}, {{"QB_MARK", mark.string()}});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  const QJsonObject started = qbcli::jsonLine(r.out);
  EXPECT_EQ(started.value("exe").toString().toStdString(), dir("tools") + "/bin/tool");
  EXPECT_GE(started.value("pid").toInteger(), 1);
  ASSERT_TRUE(waitForFile(mark));
  EXPECT_EQ(qbtest::readFile(mark), dir("tools") + " -s\n");
}

}  // namespace
