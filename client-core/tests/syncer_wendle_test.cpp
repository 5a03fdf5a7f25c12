// Whole-file syncs against the real quillbeckd: install, up to date, forced,
// tokens, what an install folder may hold before a sync replaces it, the
// swap that a running program blocks, and the answers of servers that
// misbehave or try to hold a download for ever.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QProcess>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "client_testing.h"
#include "qbtest/qt_process.h"
#include "quillbeck/install_state.h"
#include "quillbeck/syncer.h"
#include "standin_http.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;
using qbclient::TestListener;
using Files = std::map<std::string, std::string>;

const Files kBuild1 = {{"bin/game", qbtest::randomBytes(300000, 1)},
                       {"data/levels/one.txt", "level one\n"},
                       {"readme.txt", "first"}};
const Files kBuild2 = {{"bin/game", qbtest::randomBytes(200000, 2)}, {"readme.txt", "second"}};

class ClientWendleSync : public ::testing::Test {
 protected:
  void SetUp() override { member_ = QString::fromStdString(team_.token("mem")); }

  QString dir() const { return QString::fromStdString((work_ / "games" / "game").string()); }
  fs::path state(const std::string& suffix) const {
    return work_ / "games" / ".quillbeck" / ("game" + suffix);
  }
  QJsonObject sub(const QString& token) const {
    return qbclient::subscription("g", team_.url(), "game", dir(), token);
  }
  // The install folder holds keep.txt, and its record says that this
  // channel's sync put it there.
  void writeInstalledFolder() const {
    qbtest::writeFile(fs::path(str(dir())) / "keep.txt", "installed");
    const quillbeck::InstallRecord installed{"b0", "game", 0, false, {}, {}};
    ASSERT_TRUE(installed.write(quillbeck::statePath(dir(), ".installed.json")));
  }
  // What the state folder holds; the lock file of the subscription's syncs
  // stays there between them.
  std::vector<std::string> stateItems() const {
    std::vector<std::string> items;
    for (const auto& e : fs::directory_iterator(work_ / "games" / ".quillbeck")) {
      items.push_back(e.path().filename().string());
    }
    std::sort(items.begin(), items.end());
    return items;
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qbwendle"};
  QString member_;
  quillbeck::Syncer syncer_;
};

TEST_F(ClientWendleSync, InstallsUpdatesAndKnowsWhenUpToDate) {
  team_.publish("game", "b1", kBuild1);
  qbclient::SyncOutcome first = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(first.end, "finished") << str(first.message);
  EXPECT_TRUE(first.downloaded);
  EXPECT_EQ(str(first.message), "'g': synced build b1 (3 files, 300015 bytes) -> " +
                                    str(QDir::toNativeSeparators(dir())));
  EXPECT_EQ(first.percents, (std::vector<int>{0, 33, 66}));
  EXPECT_EQ(str(first.progress.first()), "'g': checking channel 'game' ...");
  EXPECT_TRUE(first.progress.contains("'g': fetching manifest of build b1 ..."));
  EXPECT_TRUE(first.progress.contains("'g': fetching 2/3: data/levels/one.txt"));
  EXPECT_TRUE(first.progress.contains("'g': activating build b1 ..."));
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
  EXPECT_EQ(stateItems(), (std::vector<std::string>{"game.installed.json", "game.staging.build",
                                                    "game.sync.lock"}));
  // The staged record, moved into place: it also names the bytes and the
  // folder that the build arrived in.
  QJsonObject record =
      QJsonDocument::fromJson(QByteArray::fromStdString(qbtest::readFile(state(".installed.json"))))
          .object();
  EXPECT_FALSE(record.take("folder_id").toString().isEmpty());
  EXPECT_EQ(record, (QJsonObject{{"schema_version", 1},
                                 {"build", "b1"},
                                 {"channel", "game"},
                                 {"server", team_.url()},
                                 {"total_size", 300015}}));

  qbclient::SyncOutcome again = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(again.end, "finished");
  EXPECT_FALSE(again.downloaded);
  EXPECT_EQ(str(again.message), "'g' is up to date (build b1)");

  // Forced, the same build comes again.
  qbtest::writeFile(fs::path(str(dir())) / "readme.txt", "changed by hand");
  qbclient::SyncOutcome forced = qbclient::runSync(syncer_, sub(member_), true);
  EXPECT_TRUE(forced.downloaded) << str(forced.message);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);

  // A new build replaces the old one whole.
  team_.publish("game", "b2", kBuild2);
  qbclient::SyncOutcome second = qbclient::runSync(syncer_, sub(member_));
  EXPECT_TRUE(second.downloaded) << str(second.message);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild2);
  EXPECT_EQ(stateItems(), (std::vector<std::string>{"game.installed.json", "game.staging.build",
                                                    "game.sync.lock"}));

  // The whole-file road trusts the installed record, not the folder.
  fs::remove_all(str(dir()));
  EXPECT_EQ(str(qbclient::runSync(syncer_, sub(member_)).message), "'g' is up to date (build b2)");
}

// A body many times the reply's read window arrives whole and in order, and
// the manifest's size check still holds for it.
TEST_F(ClientWendleSync, LargeFilesArriveWhole) {
  const Files build = {{"big.pak", qbtest::randomBytes(24 << 20, 3)},
                       {"data/second.pak", qbtest::randomBytes((5 << 20) + 17, 4)},
                       {"readme.txt", "large"}};
  team_.publish("game", "b1", build);
  qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(r.end, "finished") << str(r.message);
  EXPECT_EQ(str(r.message), "'g': synced build b1 (3 files, " +
                                std::to_string((24 << 20) + (5 << 20) + 17 + 5) + " bytes) -> " +
                                str(QDir::toNativeSeparators(dir())));
  EXPECT_EQ(r.percents, (std::vector<int>{0, 33, 66}));
  EXPECT_EQ(qbclient::tree(str(dir())), build);
}

TEST_F(ClientWendleSync, EmptyChannelHasNoBuildYet) {
  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  for (bool force : {false, true}) {
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_), force);
    EXPECT_EQ(r.end, "finished");
    EXPECT_FALSE(r.downloaded);
    EXPECT_EQ(str(r.message), "'g' has no build yet");
  }
}

TEST_F(ClientWendleSync, FallbackTokenGoesOnlyToTheDefaultServer) {
  team_.publish("game", "b1", kBuild1);
  const std::string unauthorized = "'g': sync failed (HTTP 401): missing or invalid token";
  struct Case {
    const char* label;
    QString defaultServer;
    QString configToken;
    QString envToken;
    std::string expected;  // "finished" or the failure text
  };
  const Case cases[] = {
      {"top-level token to the default server", team_.url() + "/", member_, "", "finished"},
      {"QUILLBECK_TOKEN before the top-level token", team_.url(), "wrong", member_, "finished"},
      {"no fallback for another server", "http://127.0.0.1:1", member_, member_, unauthorized},
      {"no token at all", team_.url(), "", "", unauthorized},
  };
  for (const Case& c : cases) {
    QJsonObject config{
        {"schema_version", 2}, {"server", c.defaultServer}, {"token", c.configToken}};
    cfg_.write(QJsonDocument(config).toJson().toStdString());
    ::setenv("QUILLBECK_TOKEN", c.envToken.toUtf8().constData(), 1);
    fs::remove_all(work_ / "games");
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(""));
    EXPECT_EQ(r.end == "finished" ? r.end : str(r.message), c.expected) << c.label;
  }
  ::unsetenv("QUILLBECK_TOKEN");

  // What goes on the wire: the header only to the default server.
  TestListener listener([](const std::string&) {
    return TestListener::answer(404, R"({"error":"channel not found"})");
  });
  const QString url = QString::fromStdString(listener.url());
  for (const QString& defaultServer : {url, QString("http://127.0.0.1:1")}) {
    cfg_.write(
        QJsonDocument(
            QJsonObject{{"server", defaultServer}, {"token", "fallback"}, {"schema_version", 2}})
            .toJson()
            .toStdString());
    qbclient::SyncOutcome r =
        qbclient::runSync(syncer_, qbclient::subscription("g", url, "game", dir()));
    EXPECT_EQ(str(r.message), "'g': sync failed (HTTP 404): channel not found");
  }
  const std::vector<std::string> seen = listener.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("Authorization: Bearer fallback\r\n"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[1].find("Authorization"), std::string::npos) << seen[1];
}

TEST_F(ClientWendleSync, RefusedStarts) {
  qbclient::SyncOutcome incomplete = qbclient::runSync(syncer_, QJsonObject{{"channel", "game"}});
  EXPECT_EQ(incomplete.end, "failed");
  EXPECT_EQ(str(incomplete.message), "subscription '?' is incomplete (needs server, channel, dir)");

  team_.publish("game", "b1", kBuild1);
  QStringList ends;
  QObject::connect(&syncer_, &quillbeck::Syncer::failed,
                   [&](const QString& m) { ends << "failed: " + m; });
  qbclient::SyncOutcome first;
  // The second start is refused at once; the first sync still ends its own way.
  QObject::connect(&syncer_, &quillbeck::Syncer::progress, [&](const QString& m) {
    if (m.contains("checking channel"))
      syncer_.start(quillbeck::parseSubscription(sub(member_)), false);
  });
  first = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(ends, QStringList{"failed: a sync is already running"});
  EXPECT_EQ(first.end, "failed");  // runSync saw the refusal first
  QEventLoop loop;
  bool finished = false;
  QObject::connect(&syncer_, &quillbeck::Syncer::finished, [&](bool downloaded, const QString&) {
    finished = downloaded;
    loop.quit();
  });
  loop.exec();
  EXPECT_TRUE(finished);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
}

// What stands at the install folder, and whether a sync may replace it.
struct FolderCase {
  const char* label;
  std::function<void(const fs::path& folder, const fs::path& state)> prepare;
  bool replaced;
};

// Everything at a path, links and files included, for comparison.
std::string describe(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (fs::is_symlink(st)) {
    const fs::path target = fs::read_symlink(path);
    return "link to " + target.string() + ": " + describe(target);
  }
  if (fs::is_regular_file(st)) return "file: " + qbtest::readFile(path);
  if (!fs::is_directory(st)) return "nothing";
  std::string text = "folder:";
  for (const auto& [rel, bytes] : qbclient::tree(path)) text += " " + rel + "=" + bytes;
  return text;
}

// A folder that no sync of this subscription installed is never moved or
// deleted: the sync fails before it downloads anything, saying why, and
// leaves it byte for byte. An empty folder, or one whose install record
// names this channel (and this server, or none as older clients wrote it),
// is replaced.
TEST_F(ClientWendleSync, OnlyWhatThisSubscriptionInstalledIsReplaced) {
  team_.publish("game", "b1", kBuild1);
  const Files mine = {{"thesis/chapter1.txt", "chapter one"}, {".hidden", "settings"}};
  const auto record = [](const fs::path& file, const QJsonObject& fields) {
    QJsonObject o = fields;
    o["schema_version"] = 1;
    qbtest::writeFile(file, QJsonDocument(o).toJson().toStdString());
  };
  const fs::path elsewhere = work_ / "elsewhere";
  const QString server = team_.url();
  const FolderCase cases[] = {
      {"a user's folder", [&](const fs::path& f, const fs::path&) { qbclient::writeTree(f, mine); },
       false},
      {"another channel's install",
       [&](const fs::path& f, const fs::path& st) {
         qbclient::writeTree(f, mine);
         record(st / "game.installed.json", {{"build", "t1"}, {"channel", "tools"}});
       },
       false},
      {"this channel's install from another server",
       [&](const fs::path& f, const fs::path& st) {
         qbclient::writeTree(f, mine);
         record(st / "game.installed.json",
                {{"build", "x1"}, {"channel", "game"}, {"server", "http://127.0.0.1:1"}});
       },
       false},

      {"a file", [&](const fs::path& f, const fs::path&) { qbtest::writeFile(f, "notes"); }, false},
      {"a link to a folder with this channel's record",
       [&](const fs::path& f, const fs::path& st) {
         qbclient::writeTree(elsewhere, mine);
         fs::create_directory_symlink(elsewhere, f);
         record(st / "game.installed.json", {{"build", "b0"}, {"channel", "game"}});
       },
       false},
      {"an empty folder", [](const fs::path& f, const fs::path&) { fs::create_directories(f); },
       true},
      {"a folder claimed for this channel (a record without a build)",
       [&](const fs::path& f, const fs::path&) {
         qbclient::writeTree(f, mine);
         ASSERT_TRUE(
             quillbeck::claimInstallFolder(QString::fromStdString(f.string()), server, "game"));
       },
       true},
      {"this subscription's install",
       [&](const fs::path& f, const fs::path& st) {
         qbclient::writeTree(f, mine);
         record(st / "game.installed.json",
                {{"build", "b0"}, {"channel", "game"}, {"server", server + "/"}});
       },
       true},
      {"an install recorded by an older client",
       [&](const fs::path& f, const fs::path& st) {
         qbclient::writeTree(f, mine);
         record(st / "game.installed.json", {{"build", "b0"}, {"channel", "game"}});
       },
       true},
      {"an install with its record beside it, as older clients kept it",
       [&](const fs::path& f, const fs::path&) {
         qbclient::writeTree(f, mine);
         record(f.string() + ".installed.json", {{"build", "b0"}, {"channel", "game"}});
       },
       true},
  };
  const std::string refused = "'g': " + str(QDir::toNativeSeparators(dir())) +
                              " exists and was not installed by this subscription - it is left "
                              "as it is; empty it or give 'g' another folder";
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(work_ / "games");
    fs::remove_all(elsewhere);
    fs::create_directories(work_ / "games" / ".quillbeck");
    c.prepare(str(dir()), work_ / "games" / ".quillbeck");
    const std::string before = describe(str(dir()));
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_));
    if (c.replaced) {
      EXPECT_EQ(r.end, "finished") << str(r.message);
      EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
      continue;
    }
    EXPECT_EQ(r.end, "failed");
    EXPECT_EQ(str(r.message), refused);
    EXPECT_EQ(describe(str(dir())), before);
    EXPECT_FALSE(r.progress.join("\n").contains("fetching")) << str(r.progress.join("\n"));
    EXPECT_FALSE(fs::exists(state(".staging")));
    EXPECT_FALSE(fs::exists(state(".old")));
  }
}

// A user's folder that appears at the install folder while the build
// downloads is left alone too: the build waits, staged, and goes in once
// the folder is gone.
TEST_F(ClientWendleSync, AFolderThatAppearsDuringTheDownloadIsLeftAlone) {
  const fs::path install = str(dir());
  qbclient::StandInHttp server([&](const qbclient::HttpExchange& e) {
    if (e.path.rfind("/api/channels/", 0) == 0)
      return qbclient::HttpReply(200, R"({"build":"b9"})");
    if (e.path == "/api/builds/b9") {
      return qbclient::HttpReply(200, R"({"build":"b9","files":[{"path":"a.bin","size":3}]})");
    }
    if (e.path == "/api/builds/b9/files") {
      // The user makes the folder while the file is on its way.
      qbtest::writeFile(install / "thesis.txt", "my thesis");
      return qbclient::HttpReply(200, "abc");
    }
    return qbclient::HttpReply(404, "{}");
  });
  const QJsonObject s =
      qbclient::subscription("g", QString::fromStdString(server.url()), "game", dir(), "t");
  qbclient::SyncOutcome r = qbclient::runSync(syncer_, s);
  EXPECT_EQ(r.end, "failed");
  EXPECT_EQ(str(r.message), "'g': " + install.string() +
                                " exists and was not installed by this subscription - it is left "
                                "as it is; empty it or give 'g' another folder");
  EXPECT_EQ(qbclient::tree(install), (Files{{"thesis.txt", "my thesis"}}));
  EXPECT_EQ(qbclient::tree(state(".staging")), (Files{{"a.bin", "abc"}}));

  fs::rename(install, work_ / "thesis-moved");
  qbclient::SyncOutcome again = qbclient::runSync(syncer_, s);
  ASSERT_EQ(again.end, "finished") << str(again.message);
  EXPECT_TRUE(again.progress.contains("'g': build b9 is already staged - retrying activation ..."));
  EXPECT_EQ(qbclient::tree(install), (Files{{"a.bin", "abc"}}));
  EXPECT_EQ(qbclient::tree(work_ / "thesis-moved"), (Files{{"thesis.txt", "my thesis"}}));
}

TEST_F(ClientWendleSync, RunningProgramBlocksTheSwapUntilItEnds) {
  team_.publish("game", "b1", kBuild1);
  ASSERT_EQ(qbclient::runSync(syncer_, sub(member_)).end, "finished");
  QProcess holder;
  holder.setWorkingDirectory(dir() + "/data/levels");
  qbtest::dieWithTest(holder);
  holder.start("sleep", {"600"});
  ASSERT_TRUE(holder.waitForStarted());

  team_.publish("game", "b2", kBuild2);
  qbclient::SyncOutcome blocked = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(blocked.end, "blocked") << str(blocked.message);
  EXPECT_EQ(str(blocked.buildId), "b2");
  EXPECT_EQ(str(blocked.message),
            "'g': build b2 is downloaded and ready, but files in " +
                str(QDir::toNativeSeparators(dir())) +
                " are in use - the update will complete once they are closed");
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
  EXPECT_EQ(qbclient::tree(state(".staging")), kBuild2);
  EXPECT_EQ(
      quillbeck::InstallRecord::read(QString::fromStdString(state(".staged.json").string())).build,
      "b2");

  // Still held: the next sync only retries the activation.
  qbclient::SyncOutcome still = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(still.end, "blocked");
  EXPECT_TRUE(still.progress.contains("'g': build b2 is already staged - retrying activation ..."));
  EXPECT_FALSE(still.progress.join("\n").contains("fetching"));

  holder.kill();
  holder.waitForFinished();
  qbclient::SyncOutcome done = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(done.end, "finished") << str(done.message);
  EXPECT_EQ(str(done.message), "'g': synced build b2 -> " + str(QDir::toNativeSeparators(dir())));
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild2);
  EXPECT_EQ(stateItems(), (std::vector<std::string>{"game.installed.json", "game.staging.build",
                                                    "game.sync.lock"}));
}

TEST_F(ClientWendleSync, InterruptedSwapNeverLosesThePreviousInstall) {
  team_.publish("game", "b1", kBuild1);
  ASSERT_EQ(qbclient::runSync(syncer_, sub(member_)).end, "finished");
  // A swap that stopped after moving the install aside.
  fs::rename(str(dir()), state(".old"));
  QProcess holder;
  holder.setWorkingDirectory(QString::fromStdString(state(".old").string()));
  qbtest::dieWithTest(holder);
  holder.start("sleep", {"600"});
  ASSERT_TRUE(holder.waitForStarted());

  team_.publish("game", "b2", kBuild2);
  qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(r.end, "failed");
  EXPECT_TRUE(r.message.startsWith("'g': the previous install in ")) << str(r.message);
  EXPECT_EQ(qbclient::tree(state(".old")), kBuild1);

  holder.kill();
  holder.waitForFinished();
  qbclient::SyncOutcome done = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(done.end, "finished") << str(done.message);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild2);
  EXPECT_FALSE(fs::exists(state(".old")));
}

// "<install>.old" and "<install>.staging" beside the install folder are an
// older client's left-overs only when a record of that older layout beside
// the install names this subscription (and ".old" only while the install
// itself is missing); a user's folders of those names are never moved or
// deleted, even beside an install this subscription made.
TEST_F(ClientWendleSync, AUsersOldFolderBesideTheInstallIsLeftAlone) {
  team_.publish("game", "b1", kBuild1);
  const fs::path install = str(dir());
  const fs::path besideOld = install.string() + ".old";
  const fs::path besideStaging = install.string() + ".staging";
  const Files mine = {{"notes.txt", "my own copy"}};
  Files renamed = kBuild1;
  renamed["notes.txt"] = "my notes";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    fs::path beside;
    Files stays;  // empty: the folder was taken and is gone
  };
  const auto synced = [&] { ASSERT_EQ(qbclient::runSync(syncer_, sub(member_)).end, "finished"); };
  const std::vector<Case> cases = {
      {"beside this subscription's install",
       [&] {
         synced();
         qbclient::writeTree(besideOld, mine);
       },
       besideOld, mine},
      {"where nothing is installed yet", [&] { qbclient::writeTree(besideOld, mine); }, besideOld,
       mine},
      {"beside a missing install of another channel",
       [&] {
         qbclient::writeTree(besideOld, mine);
         qbtest::writeFile(install.string() + ".installed.json",
                           R"({"schema_version":1,"build":"t1","channel":"tools"})");
       },
       besideOld, mine},
      {"the install renamed by the user, its record in the state folder",
       [&] {
         synced();
         fs::rename(install, besideOld);
         qbtest::writeFile(besideOld / "notes.txt", "my notes");
       },
       besideOld, renamed},
      {"a staging folder of the user's beside this subscription's install",
       [&] {
         synced();
         qbclient::writeTree(besideStaging, mine);
       },
       besideStaging, mine},
      {"left by an older client's interrupted swap",
       [&] {
         qbclient::writeTree(besideOld, mine);
         qbtest::writeFile(install.string() + ".installed.json",
                           R"({"schema_version":1,"build":"b0","channel":"game"})");
       },
       besideOld,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_ / "games");
    fs::create_directories(work_ / "games");
    c.prepare();
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_), true);
    ASSERT_EQ(r.end, "finished") << str(r.message);
    EXPECT_EQ(qbclient::tree(install), kBuild1);
    EXPECT_FALSE(fs::exists(state(".old")));
    EXPECT_FALSE(fs::exists(state(".staging")));
    if (c.stays.empty()) {
      EXPECT_FALSE(fs::exists(c.beside));
    } else {
      EXPECT_EQ(qbclient::tree(c.beside), c.stays);
    }
  }
}

// A program started from the install folder at any moment finds a whole
// build there: a reader looks for a file of the build without pause while
// sync after sync swaps a new one in.
TEST_F(ClientWendleSync, TheInstallFolderIsNeverMissingDuringASwap) {
  team_.publish("game", "b1", kBuild1);
  ASSERT_EQ(qbclient::runSync(syncer_, sub(member_)).end, "finished");
  const std::string readme = str(dir()) + "/readme.txt";
  std::atomic<bool> stop{false};
  std::atomic<long> looks{0};
  std::atomic<long> missing{0};
  std::thread reader([&] {
    while (!stop.load()) {
      struct stat st;
      if (::lstat(readme.c_str(), &st) != 0) ++missing;
      ++looks;
    }
  });
  constexpr int kSwaps = 16;
  for (int i = 0; i < kSwaps; ++i) {
    const long before = looks.load();
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_), true);
    EXPECT_EQ(r.end, "finished") << str(r.message);
    // The reader looked while this swap ran, however loaded the machine.
    while (looks.load() == before) std::this_thread::yield();
  }
  stop = true;
  reader.join();
  EXPECT_EQ(missing.load(), 0) << "of " << looks.load() << " looks";
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
  EXPECT_EQ(stateItems(), (std::vector<std::string>{"game.installed.json", "game.staging.build",
                                                    "game.sync.lock"}));
}

// Answers of a server that misbehaves on one of the three requests.
TEST_F(ClientWendleSync, ServersThatMisbehave) {
  const std::string manifest =
      R"({"schema_version":1,"build":"b9","files":[{"path":"a.bin","size":10},{"path":"b.bin","size":4}]})";
  struct Case {
    const char* label;
    std::string channel;   // answer to the channel request
    std::string manifest;  // answer to the manifest request
    std::string file;      // answer to every file request ("" stalls)
    std::string expected;
  };
  const std::string pointer = TestListener::answer(200, R"({"build":"b9"})");
  const Case cases[] = {
      {"channel answers HTML", TestListener::answer(200, "<html>login</html>", "text/html"), "", "",
       "'g': sync failed: the answer is not a channel pointer"},
      {"channel answers a list", TestListener::answer(200, "[]"), "", "",
       "'g': sync failed: the answer is not a channel pointer"},
      {"channel answers nothing", "HTTP/1.1 204 No Content\r\n\r\n", "", "",
       "'g': sync failed: the answer is not a channel pointer"},
      {"channel build is no text", TestListener::answer(200, R"({"build":7})"), "", "",
       "'g': sync failed: the answer is not a channel pointer"},
      {"newer channel", TestListener::answer(200, R"({"build":"b9","schema_version":2})"), "", "",
       "'g': this channel was written by a newer Quillbeck - please update"},
      {"manifest answers HTML", pointer, TestListener::answer(200, "<html/>", "text/html"), "",
       "'g': manifest fetch failed: the answer is not a JSON object"},
      {"manifest cut short", pointer, TestListener::answer(200, R"({"files":[{"path":"a")"), "",
       "'g': manifest fetch failed: the answer is not a JSON object"},
      {"manifest not UTF-8", pointer,
       TestListener::answer(200, "{\"files\":[{\"path\":\"a\xff\",\"size\":1}]}"), "",
       "'g': manifest fetch failed: the answer is not a JSON object"},
      {"manifest number past a double", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a","size":1e400}]})"), "",
       "'g': manifest fetch failed: the answer is not a JSON object"},
      {"member name written with escapes", pointer,
       TestListener::answer(200, R"({"files":[{"pa\u0074h":"../escape.txt","size":1}]})"), "",
       "'g': manifest contains an unsafe path: ../escape.txt"},
      {"manifest without files", pointer, TestListener::answer(200, R"({"files":{}})"), "",
       "'g': build b9 has an empty manifest"},
      {"no size", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a.bin","size":1},{"path":"b.bin"}]})"),
       TestListener::answer(200, "x"), "'g': file b.bin has no valid size"},
      {"size as text", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a.bin","size":"1"}]})"),
       TestListener::answer(200, "x"), "'g': file a.bin has no valid size"},
      {"negative size", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a.bin","size":-1}]})"),
       TestListener::answer(200, "x"), "'g': file a.bin has no valid size"},
      {"fractional size", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a.bin","size":1.5}]})"),
       TestListener::answer(200, "x"), "'g': file a.bin has no valid size"},
      {"newer manifest", pointer, TestListener::answer(200, R"({"schema_version":3,"files":[1]})"),
       "", "'g': this build was made by a newer Quillbeck - please update"},
      {"unsafe path", pointer,
       TestListener::answer(200, R"({"files":[{"path":"../escape.txt","size":1}]})"), "",
       "'g': manifest contains an unsafe path: ../escape.txt"},
      {"escaped NUL in a path", pointer,
       TestListener::answer(200, R"({"files":[{"path":"run.sh\u0000.txt","size":1}]})"), "",
       "'g': manifest contains an unsafe path: run.sh\\u0000.txt"},
      {"escaped line end in a path", pointer,
       TestListener::answer(200, R"({"files":[{"path":"bin/a\nb","size":1}]})"), "",
       "'g': manifest contains an unsafe path: bin/a\\u000ab"},
      {"path listed twice", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a.bin","size":1},{"path":"b.bin","size":1},)"
                                 R"({"path":"a.bin","size":1}]})"),
       TestListener::answer(200, "x"), "'g': manifest lists a.bin twice"},
      {"part that ends with a dot", pointer,
       TestListener::answer(200, R"({"files":[{"path":"data./a.bin","size":1}]})"), "",
       "'g': manifest contains an unsafe path: data./a.bin"},
      {"part that ends with a blank", pointer,
       TestListener::answer(200, R"({"files":[{"path":"a.bin ","size":1}]})"), "",
       "'g': manifest contains an unsafe path: a.bin "},
      {"device name", pointer,
       TestListener::answer(200, R"({"files":[{"path":"bin/con.txt","size":1}]})"), "",
       "'g': manifest contains an unsafe path: bin/con.txt"},
      {"delete character in a path", pointer,
       TestListener::answer(200, R"({"files":[{"path":"x\u007f","size":1}]})"), "",
       "'g': manifest contains an unsafe path: x\\u007f"},
      {"size differs", pointer, TestListener::answer(200, manifest),
       TestListener::answer(200, "12345"),
       "'g': download of a.bin failed: received 5 bytes, the manifest lists 10"},
      {"truncated body", pointer, TestListener::answer(200, manifest),
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345",
       "'g': download of a.bin failed (HTTP 200): "},
      {"file refused", pointer, TestListener::answer(200, manifest),
       TestListener::answer(403, R"({"error":"no access"})"),
       "'g': download of a.bin failed (HTTP 403): no access"},
      {"stalled file", pointer, TestListener::answer(200, manifest), "",
       "'g': download of a.bin failed: "},
  };
  for (const Case& c : cases) {
    TestListener listener([&c](const std::string& request) {
      if (request.find("GET /api/channels/") == 0) return c.channel;
      if (request.find("GET /api/builds/b9/files") == 0) return c.file;
      if (request.find("GET /api/builds/b9") == 0) return c.manifest;
      return TestListener::answer(404, "{}");
    });
    fs::remove_all(work_ / "games");
    writeInstalledFolder();
    quillbeck::Syncer syncer;
    // The no-data limit is long enough that the answers before a stalled
    // file are never taken for a stall on a loaded machine.
    syncer.transferTimeoutMs = 3000;
    qbclient::SyncOutcome r = qbclient::runSync(
        syncer,
        qbclient::subscription("g", QString::fromStdString(listener.url()), "game", dir(), "t"));
    EXPECT_NE(r.end, "") << c.label;
    EXPECT_FALSE(r.downloaded) << c.label;
    EXPECT_EQ(str(r.message).substr(0, c.expected.size()), c.expected)
        << c.label << ": " << str(r.message);
    EXPECT_EQ(qbclient::tree(str(dir())), (Files{{"keep.txt", "installed"}})) << c.label;
    EXPECT_FALSE(fs::exists(work_ / "games" / ".quillbeck" / "escape.txt")) << c.label;
    EXPECT_FALSE(fs::exists(state(".staged.json"))) << c.label;
    EXPECT_FALSE(fs::exists(state(".staging"))) << c.label;
    // A file is asked for only once the manifest has passed.
    const std::vector<std::string> asked = listener.requests();
    const bool filesAsked = std::any_of(asked.begin(), asked.end(), [](const std::string& r) {
      return r.find("GET /api/builds/b9/files") == 0;
    });
    EXPECT_EQ(filesAsked, c.expected.rfind("'g': download of", 0) == 0) << c.label;
  }
}

// A server that answers the channel and the manifest of build b9 (one file,
// a.bin, of the given size) and the file with the given reply.
class HostileFileServer {
 public:
  HostileFileServer(qint64 listedSize, qbclient::HttpReply file)
      : manifest_(R"({"schema_version":1,"build":"b9","files":[{"path":"a.bin","size":)" +
                  std::to_string(listedSize) + "}]}"),
        file_(std::move(file)) {}
  QString url() const { return QString::fromStdString(http_.url()); }
  std::size_t bodyBytesSent() const { return http_.bodyBytesSent(); }

 private:
  qbclient::HttpReply answer(const qbclient::HttpExchange& e) const {
    if (e.path.rfind("/api/channels/", 0) == 0) return {200, R"({"build":"b9"})"};
    if (e.path == "/api/builds/b9/files") return file_;
    if (e.path == "/api/builds/b9") return {200, manifest_};
    return {404, "{}"};
  }
  const std::string manifest_;
  const qbclient::HttpReply file_;
  qbclient::StandInHttp http_{[this](const qbclient::HttpExchange& e) { return answer(e); }};
};

qbclient::HttpReply repeated(std::string block, int everyMs,
                             std::vector<std::string> headers = {}) {
  qbclient::HttpReply reply(200, std::move(block));
  reply.repeat = true;
  reply.repeatMs = everyMs;
  reply.headers = std::move(headers);
  return reply;
}

// A file's download ends as soon as it passes the manifest's size, goes
// quiet or runs past its deadline; the sync then fails saying which, and
// nothing of the file is installed.
TEST_F(ClientWendleSync, FileDownloadsStayWithinTheirBounds) {
  struct Case {
    const char* label;
    qint64 listedSize;
    qbclient::HttpReply file;
    std::string expected;  // after "'g': download of a.bin failed"; %s the server
  };
  qbclient::HttpReply silent(200, "never sent", 600000);
  qbclient::HttpReply endlessError = repeated(std::string(64 << 10, 'x'), 0);
  endlessError.status = 500;
  qbclient::HttpReply endlessChunkedError = endlessError;
  endlessChunkedError.chunked = true;
  const Case cases[] = {
      {"endless body of a 3-byte file", 3, repeated(std::string(64 << 10, 'x'), 0),
       ": received more than the 3 bytes the manifest lists"},
      {"body longer than listed", 3, qbclient::HttpReply(200, "12345"),
       ": the server announced 5 bytes, the manifest lists 3"},
      {"announced longer than listed", 3,
       repeated(std::string(64 << 10, 'x'), 0, {"Content-Length: 3865470566"}),
       ": the server announced 3865470566 bytes, the manifest lists 3"},
      {"one byte at a time", 1000, repeated("x", 100), ": less than 64 KiB from %s in 4 s"},
      {"no answer", 10, silent, ": no data from %s for 3 s"},
      {"endless error answer", 10, endlessError, " (HTTP 500): the server answered with an error"},
      {"endless chunked error answer", 10, endlessChunkedError,
       " (HTTP 500): the server answered with an error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HostileFileServer server(c.listedSize, c.file);
    fs::remove_all(work_ / "games");
    writeInstalledFolder();
    quillbeck::Syncer syncer;
    // The no-data limit is long enough that the channel and manifest
    // answers are never taken for a stall on a loaded machine.
    syncer.transferTimeoutMs = 3000;
    syncer.progressWindowMs = 4000;
    qbclient::SyncOutcome r =
        qbclient::runSync(syncer, qbclient::subscription("g", server.url(), "game", dir(), "t"));
    std::string expected = "'g': download of a.bin failed" + c.expected;
    if (const auto at = expected.find("%s"); at != std::string::npos) {
      expected.replace(at, 2, str(server.url()));
    }
    EXPECT_EQ(r.end, "failed");
    EXPECT_EQ(str(r.message), expected);
    EXPECT_EQ(qbclient::tree(str(dir())), (Files{{"keep.txt", "installed"}}));
    EXPECT_FALSE(fs::exists(state(".staged.json")));
    EXPECT_EQ(
        quillbeck::InstallRecord::read(QString::fromStdString(state(".installed.json").string()))
            .build,
        "b0");
    // A whole-file download never resumes: what it staged is gone.
    EXPECT_FALSE(fs::exists(state(".staging")));
    EXPECT_FALSE(fs::exists(state(".staging.build")));
    // Reading stopped at once: what the server got out is what the
    // loopback link buffers, nowhere near an endless amount.
    EXPECT_LT(server.bodyBytesSent(), std::size_t(64) << 20);
  }
}

// A download that a server holds open fails at its deadline, and the next
// subscription syncs with the same Syncer, as the desktop's scheduler runs
// them one after another.
TEST_F(ClientWendleSync, AHeldDownloadGivesWayToTheNextSubscription) {
  team_.publish("game", "b1", kBuild1);
  HostileFileServer held(1 << 20, repeated("x", 200));
  syncer_.progressWindowMs = 1000;
  const qbclient::SyncOutcome stuck = qbclient::runSync(
      syncer_,
      qbclient::subscription("stuck", held.url(), "game",
                             QString::fromStdString((work_ / "other" / "stuck").string()), "t"));
  EXPECT_EQ(stuck.end, "failed");
  EXPECT_EQ(str(stuck.message), "'stuck': download of a.bin failed: less than 64 KiB from " +
                                    str(held.url()) + " in 1 s");
  const qbclient::SyncOutcome next = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(next.end, "finished") << str(next.message);
  EXPECT_TRUE(next.downloaded);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
}

TEST_F(ClientWendleSync, NamesArePercentEncodedInRequests) {
  TestListener listener([](const std::string&) {
    return TestListener::answer(404, R"({"error":"channel not found"})");
  });
  qbclient::SyncOutcome r = qbclient::runSync(
      syncer_,
      qbclient::subscription("g", QString::fromStdString(listener.url()), "x/../y?z", dir(), "t"));
  EXPECT_EQ(str(r.message), "'g': sync failed (HTTP 404): channel not found");
  ASSERT_EQ(listener.requests().size(), 1u);
  EXPECT_EQ(listener.requests()[0].rfind("GET /api/channels/x%2F..%2Fy%3Fz HTTP/1.1\r\n", 0), 0u)
      << listener.requests()[0];
}

// What earlier runs left and no later run takes up goes at the next sync:
// a whole-file download that stopped half-way (it never resumes, not even
// when the channel's build is current) and the temporary files of records
// that a killed writer left. A complete staged build, and anything else in
// the state folder, stays.
TEST_F(ClientWendleSync, WhatAnEarlierRunLeftIsRemoved) {
  team_.publish("game", "b1", kBuild1);
  ASSERT_EQ(qbclient::runSync(syncer_, sub(member_)).end, "finished");
  const fs::path folder = work_ / "games" / ".quillbeck";
  qbclient::writeTree(state(".staging"), {{"bin/game", "half of it"}});
  qbtest::writeFile(state(".staging.build"), "b1");
  const std::vector<std::string> left = {"game.staging.build.tmp4242-1-99",
                                         "game.installed.json.tmp17-3-12345",
                                         "game.staged.json.tmp8-2-7"};
  const std::vector<std::string> kept = {"game.installed.json.tmp-notes", "game.notes.tmp1-2-3",
                                         "other.staged.json.tmp5-6-7"};
  for (const std::string& name : left) qbtest::writeFile(folder / name, "{");
  for (const std::string& name : kept) qbtest::writeFile(folder / name, "mine");

  const qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(str(r.message), "'g' is up to date (build b1)");
  EXPECT_FALSE(fs::exists(state(".staging")));
  for (const std::string& name : left) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const std::string& name : kept) EXPECT_EQ(qbtest::readFile(folder / name), "mine") << name;
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);
}

// A first install whose record cannot take its place (a folder stands
// where the record goes): the build is in place and the sync says that the
// next one records it; once the record can be written, the next sync does,
// and knows the install as this subscription's own.
TEST_F(ClientWendleSync, AFirstInstallThatCouldNotBeRecordedIsRecordedByTheNextSync) {
  team_.publish("game", "b1", kBuild1);
  qbtest::writeFile(state(".installed.json") / "in-the-way", "x");
  const qbclient::SyncOutcome first = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(first.end, "failed");
  EXPECT_EQ(str(first.message),
            "'g': build b1 is in " + str(QDir::toNativeSeparators(dir())) + ", but " +
                state(".installed.json").string() +
                " could not be written: Is a directory - the next sync records it");
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild1);

  fs::remove_all(state(".installed.json"));
  const qbclient::SyncOutcome next = qbclient::runSync(syncer_, sub(member_));
  EXPECT_EQ(str(next.message), "'g' is up to date (build b1)");
  EXPECT_EQ(quillbeck::installedBuild(dir()), "b1");
  EXPECT_EQ(stateItems(), (std::vector<std::string>{"game.installed.json", "game.sync.lock"}));

  team_.publish("game", "b2", kBuild2);
  const qbclient::SyncOutcome update = qbclient::runSync(syncer_, sub(member_));
  ASSERT_EQ(update.end, "finished") << str(update.message);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild2);
}

// A whole-file server that answers channel, manifest and one file of 1 MiB,
// whose first half it sends at once and whose second half only once the
// test lets it go: a download that shows how far it has come can be
// watched at that point.
class HalfwayServer {
 public:
  static constexpr std::size_t kSize = 1 << 20;
  HalfwayServer() : body_(qbtest::randomBytes(kSize, 5)) {
    fd_ = qbtest::listenOnLoopback(&port_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~HalfwayServer() {
    release();
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  const std::string& body() const { return body_; }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, std::size_t(n));
      }
      if (request.rfind("GET /api/channels/", 0) == 0) {
        send(client, TestListener::answer(200, R"({"build":"b9"})"));
      } else if (request.rfind("GET /api/builds/b9/files", 0) == 0) {
        send(client, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) +
                         "\r\nConnection: close\r\n\r\n" + body_.substr(0, kSize / 2));
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return released_; });
        lock.unlock();
        send(client, body_.substr(kSize / 2));
      } else if (request.rfind("GET /api/builds/b9", 0) == 0) {
        send(client, TestListener::answer(200, R"({"files":[{"path":"big.bin","size":)" +
                                                   std::to_string(kSize) + "}]}"));
      } else {
        send(client, TestListener::answer(404, "{}"));
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }
  static void send(int fd, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += std::size_t(n);
    }
  }
  const std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::thread thread_;
};

// A large file shows how far it has come while it downloads, in bytes and
// in the share of the build.
TEST_F(ClientWendleSync, ALargeFileShowsItsBytesWhileItDownloads) {
  HalfwayServer server;
  QStringList seen;
  const QString halfway = "'g': fetching 1/1: big.bin - 512.0 KB of 1.0 MB";
  QObject::connect(&syncer_, &quillbeck::Syncer::progress, [&](const QString& line) {
    seen << line;
    if (line == halfway) server.release();
  });
  const qbclient::SyncOutcome r =
      qbclient::runSync(syncer_, qbclient::subscription("g", server.url(), "game", dir(), "t"));
  ASSERT_EQ(r.end, "finished") << str(r.message) << "\n" << str(seen.join("\n"));
  EXPECT_TRUE(r.progress.contains(halfway)) << str(r.progress.join("\n"));
  EXPECT_EQ(r.percents, (std::vector<int>{0, 50}));
  EXPECT_EQ(qbclient::tree(str(dir())), (Files{{"big.bin", server.body()}}));
}

TEST(ClientSafeRelativePath, Cases) {
  struct Case {
    QString path;
    bool safe;
  };
  const Case cases[] = {
      {"a/b.txt", true},
      {QString(1024, 'a'), true},
      {QString(1025, 'a'), false},
      {"", false},
      {"a//b", false},
      {"a/", false},
      {"./a", false},
      {"a/../b", false},
      {"/a", false},
      {"a\\b", false},
      {"C:/a", false},
      {"a/file:stream", false},
      {"a b/ü.txt", true},
      {QString::fromUtf8("run.sh\0.txt", 11), false},
      {"a\tb", false},
      {"a\nb", false},
      {"bin/\x01", false},
      {"\x1f", false},
      {"a\x7f", false},
      // What the server refuses for a build's file, the client refuses too.
      {"a./b", false},
      {"a/b.", false},
      {"a /b", false},
      {" a", false},
      {"NUL", false},
      {"data/com1.log", false},
      {"a\"b", false},
      {"a?b", false},
      {"con-tent/aux-iliary.txt", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quillbeck::isSafeRelativePath(c.path), c.safe) << str(c.path.left(40));
  }
}

}  // namespace
