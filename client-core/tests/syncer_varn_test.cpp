// Varn syncs against the real quillbeckd and moto's S3 server, with builds
// pushed by quillbeck-varn: install, self-heal levels and repair, resuming
// into the staging folder, descriptors that are not what they should be,
// and several syncs at once.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include "client_testing.h"
#include "quillbeck/install_state.h"
#include "quillbeck/syncer.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;
using qbclient::TestListener;
using Files = std::map<std::string, std::string>;

// The two binaries are made from the same arguments, 3 << 20 = 3,145,728 bytes each, while the
// three text files come to 70,009 bytes together. The 1.0 MB limit in the tests below lies between
// the two: fetching a binary goes over it, fetching only the text files stays well under.
const Files kBuild = {{"bin/tool", qbtest::randomBytes(3 << 20, 7)},
                      {"bin/copy", qbtest::randomBytes(3 << 20, 7)},
                      {"data/a.txt", std::string(70000, 'a')},
                      {"data/b.txt", "bee"},
                      {"readme.txt", "hello\n"}};

class ClientVarnSync : public ::testing::Test {
 protected:
  void SetUp() override {
    member_ = QString::fromStdString(team_.token("mem"));
    qbclient::writeTree(work_ / "build", kBuild);
    // A failed ASSERT inside a helper returns only from that helper. This wrapper ends SetUp as
    // well, and the test body is then not run.
    ASSERT_NO_FATAL_FAILURE(team_.pushVarn("tool", work_ / "build"));
  }

  QString dir(const std::string& leaf = "tool") const {
    return QString::fromStdString((work_ / "apps" / leaf).string());
  }
  // The suffix follows the leaf directly: ".staging.build" for "tool" is
  // apps/.quillbeck/tool.staging.build.
  fs::path state(const std::string& suffix, const std::string& leaf = "tool") const {
    return work_ / "apps" / ".quillbeck" / (leaf + suffix);
  }
  // A self_heal of -1 leaves the level to the syncer's defaultSelfHeal; 0 and above overrule it.
  QJsonObject sub(int selfHeal = -1, const std::string& leaf = "tool") const {
    QJsonObject s = qbclient::subscription("v", team_.url(), "tool", dir(leaf), member_);
    s["self_heal"] = selfHeal;
    return s;
  }
  double megabytesOf(const qbclient::SyncOutcome& r) const {
    static const QRegularExpression mb("\\(([0-9.]+) MB\\)");
    double last = 0;
    for (const QString& line : r.progress) {
      auto m = mb.match(line);
      // Later lines replace earlier ones, so the result is the last amount reported: "(6.4 MB)"
      // gives 6.4. It is 0 when no line names an amount.
      if (m.hasMatch()) last = m.captured(1).toDouble();
    }
    return last;
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir work_{"qbvarn"};
  QString member_;
  quillbeck::Syncer syncer_;
};

TEST_F(ClientVarnSync, InstallsThenChecksAtEachSelfHealLevel) {
  qbclient::SyncOutcome first = qbclient::runSync(syncer_, sub());
  ASSERT_EQ(first.end, "finished") << str(first.message);
  EXPECT_TRUE(first.downloaded);
  // This marker outlives the install, unlike the staging folder itself. It gives the build id that
  // the message and the install record are compared with.
  const std::string build = qbtest::readFile(state(".staging.build"));
  EXPECT_EQ(build.size(), 64u);
  EXPECT_EQ(str(first.message),
            "'v': synced build " + build + " -> " + str(QDir::toNativeSeparators(dir())));
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild);
  EXPECT_EQ(str(first.progress[0]), "'v': checking channel 'tool' ...");
  EXPECT_EQ(str(first.progress[1]), "'v': checking Varn channel 'tool' ...");
  EXPECT_EQ(str(first.progress[2]), "'v': downloading Varn build ...");
  ASSERT_FALSE(first.percents.empty());
  // Strictly rising: a percentage must not be reported twice.
  for (size_t i = 1; i < first.percents.size(); ++i)
    EXPECT_LT(first.percents[i - 1], first.percents[i]);
  EXPECT_EQ(first.percents.back(), 100);
  EXPECT_FALSE(fs::exists(state(".staged.json")));
  EXPECT_FALSE(fs::exists(state(".staging")));
  EXPECT_EQ(
      quillbeck::InstallRecord::read(QString::fromStdString(state(".installed.json").string()))
          .build,
      QString::fromStdString(build));

  struct Case {
    int level;
    int ownerDefault;
    const char* progress;  // nullptr: no check runs
    const char* message;
  };
  // Level 0 runs no check even where the owner's default is 1. Level 1 checks and level 2
  // verifies, and 7 acts like 1, not like 2. The two rows with -1 take the level from
  // ownerDefault.
  const Case cases[] = {
      {0, 1, nullptr, "'v' is up to date"},
      {1, 0, "'v': checking install ...", "'v' is up to date (checked)"},
      {7, 0, "'v': checking install ...", "'v' is up to date (checked)"},
      {2, 0, "'v': verifying install ...", "'v' is up to date (verified)"},
      {-1, 2, "'v': verifying install ...", "'v' is up to date (verified)"},
      {-1, 0, nullptr, "'v' is up to date"},
  };
  for (const Case& c : cases) {
    // The same syncer and install serve all rows, so the default must be set before each run.
    syncer_.defaultSelfHeal = c.ownerDefault;
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(c.level));
    EXPECT_EQ(r.end, "finished") << c.level;
    EXPECT_FALSE(r.downloaded) << c.level;
    EXPECT_EQ(str(r.message), c.message) << c.level;
    EXPECT_EQ(r.progress.contains(c.progress ? c.progress : "?"), c.progress != nullptr) << c.level;
  }
}

TEST_F(ClientVarnSync, RepairsWhatTheCheckFinds) {
  ASSERT_EQ(qbclient::runSync(syncer_, sub()).end, "finished");
  fs::remove(fs::path(str(dir())) / "data" / "a.txt");
  fs::remove(fs::path(str(dir())) / "readme.txt");
  // A look at names and sizes would pass this file; only comparing its content finds it. That is
  // why the repair runs at level 2, and why it counts as corrupt and not as missing.
  qbtest::writeFile(fs::path(str(dir())) / "data" / "b.txt", "BEE");  // same size, other bytes
  qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(2));
  ASSERT_EQ(r.end, "finished") << str(r.message);
  EXPECT_TRUE(r.downloaded);
  EXPECT_TRUE(r.progress.contains("'v': 2 file(s) missing, 1 corrupt - repairing ..."))
      << str(r.progress.join("\n"));
  // The share shown is of what had to be downloaded: the chunks in place
  // already (the whole of bin/copy, which comes first) count for nothing.
  ASSERT_FALSE(r.percents.empty());
  // The first share must be 0. If chunks already in place were counted, the share would start
  // higher.
  EXPECT_EQ(r.percents.front(), 0) << str(r.progress.join("\n"));
  EXPECT_EQ(r.percents.back(), 100);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild);
  // Only the damaged data came over the wire.
  EXPECT_LT(megabytesOf(r), 1.0);

  // Forced: downloaded and activated again without a check.
  qbclient::SyncOutcome forced = qbclient::runSync(syncer_, sub(2), true);
  EXPECT_TRUE(forced.downloaded);
  EXPECT_FALSE(forced.progress.join("\n").contains("verifying"));

  // A missing install folder is downloaded again although the record names the build.
  fs::remove_all(str(dir()));
  // Level 0 runs no check, so the syncer has to notice the missing folder before it trusts the
  // record.
  qbclient::SyncOutcome again = qbclient::runSync(syncer_, sub(0));
  EXPECT_TRUE(again.downloaded) << str(again.message);
  EXPECT_EQ(qbclient::tree(str(dir())), kBuild);
}

TEST_F(ClientVarnSync, ResumesOnlyIntoStagingOfTheSameBuild) {
  ASSERT_EQ(qbclient::runSync(syncer_, sub(0, "first")).end, "finished");
  // The finished install of "first" supplies both a complete tree and the right build id for the
  // staging folders made below.
  const std::string build = qbtest::readFile(state(".staging.build", "first"));
  // A staging folder that holds the whole build already, marked with a line end.
  for (const auto& [marker, fetchesAgain] :
       std::vector<std::pair<std::string, bool>>{{build + "\n", false}, {"another-build", true}}) {
    // The install record of the first round stays in place for the second; removing the folder is
    // what makes the syncer fetch or resume again.
    fs::remove_all(work_ / "apps" / "second");
    fs::remove_all(state(".staging", "second"));
    fs::create_directories(work_ / "apps" / ".quillbeck");
    fs::copy(str(dir("first")), state(".staging", "second"), fs::copy_options::recursive);
    // With the right id, even with a line end after it, the staged files are used and little is
    // downloaded. With another id the same complete files must not be relied on, and the build is
    // fetched again.
    qbtest::writeFile(state(".staging.build", "second"), marker);
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, sub(0, "second"));
    ASSERT_EQ(r.end, "finished") << str(r.message);
    EXPECT_EQ(qbclient::tree(str(dir("second"))), kBuild);
    EXPECT_EQ(megabytesOf(r) > 1.0, fetchesAgain) << marker << " " << str(r.progress.join("\n"));
    // Whatever the marker held before, it ends as the plain build id without the line end.
    EXPECT_EQ(qbtest::readFile(state(".staging.build", "second")), build);
  }
}

TEST_F(ClientVarnSync, DescriptorsThatAreNotRight) {
  // The reply to every request other than the one for the descriptor. It names the engine but an
  // empty build, so the build id has to come from the descriptor.
  const std::string pointer = TestListener::answer(200, R"({"engine":"varn","build":""})");
  // A manifest address on a port from closedPort(). The cases that use it get past the descriptor
  // and then fail, or skip the check, at the manifest.
  const std::string dead = "http://127.0.0.1:" + std::to_string(qbclient::closedPort()) + "/m";
  struct Case {
    const char* label;
    std::string descriptor;
    bool installed;  // the install is up to date with build "b1"
    std::string message;
    std::string marker;  // expected ".staging.build" ("" when none)
  };
  const Case cases[] = {
      {"not JSON", TestListener::answer(200, "<html>"), false, "'v': bad Varn descriptor: ", ""},
      {"refused", TestListener::answer(401, R"({"error":"missing or invalid token"})"), false,
       "'v': Varn sync failed (HTTP 401): missing or invalid token", ""},
      {"build from created",
       TestListener::answer(200, R"({"created":1234,"manifest_url":")" + dead + R"("})"), false,
       "'v': Varn sync: ", "1234"},
      {"no build at all", TestListener::answer(200, R"({"manifest_url":")" + dead + R"("})"), false,
       "'v': Varn sync: ", "0"},
      {"check cannot run",
       TestListener::answer(200, R"({"build":"b1","manifest_url":")" + dead + R"("})"), true,
       "'v' is up to date (check skipped: ", ""},
  };
  for (const Case& c : cases) {
    TestListener listener([&](const std::string& request) {
      // The space after "tool" ends the request's target, so a longer path or one with a query
      // gets the other reply.
      return request.find("GET /api/varn/sync/tool ") == 0 ? c.descriptor : pointer;
    });
    // The cases share one install folder, so the install, its record and the marker of the case
    // before must go.
    fs::remove_all(work_ / "apps");
    if (c.installed) {
      // The install folder has to exist: with a record alone the syncer would download again
      // instead of reporting it up to date.
      qbtest::writeFile(fs::path(str(dir())) / "file", "x");
      const quillbeck::InstallRecord installed{"b1", "tool", 0, false, {}, {}};
      ASSERT_TRUE(installed.write(quillbeck::statePath(dir(), ".installed.json")));
    }
    QJsonObject s =
        qbclient::subscription("v", QString::fromStdString(listener.url()), "tool", dir(), "t");
    qbclient::SyncOutcome r = qbclient::runSync(syncer_, s);
    EXPECT_NE(r.end, "") << c.label;
    // Only the start is compared, because some messages go on with details of the failure that the
    // table does not fix.
    EXPECT_EQ(str(r.message).substr(0, c.message.size()), c.message)
        << c.label << ": " << str(r.message);
    EXPECT_EQ(fs::exists(state(".staging.build")) ? qbtest::readFile(state(".staging.build")) : "",
              c.marker)
        << c.label;
  }
}

// Several syncers at once, each with its own subscription, of both engines.
TEST_F(ClientVarnSync, ConcurrentSyncs) {
  const Files wendle = {{"w.bin", qbtest::randomBytes(500000, 3)}, {"w.txt", "w"}};
  team_.publish("plain", "p1", wendle);
  std::vector<std::unique_ptr<quillbeck::Syncer>> syncers;
  int ended = 0;
  std::vector<std::string> ends(6);
  QEventLoop loop;
  for (int i = 0; i < 6; ++i) {
    auto syncer = std::make_unique<quillbeck::Syncer>();
    // The loop index is captured by value, since the slot runs long after this round. A sync that
    // ends without a download leaves its message in ends, where the check below shows it.
    QObject::connect(syncer.get(), &quillbeck::Syncer::finished, [&, i](bool d, const QString& m) {
      ends[i] = d ? "downloaded" : str(m);
      if (++ended == 6) loop.quit();
    });
    QObject::connect(syncer.get(), &quillbeck::Syncer::failed, [&, i](const QString& m) {
      ends[i] = str(m);
      if (++ended == 6) loop.quit();
    });
    syncers.push_back(std::move(syncer));
  }
  // Started only after all six are connected, so no end goes uncounted. Each has its own folder,
  // c0 to c5; the first four sync the Varn build and the last two the channel "plain".
  for (int i = 0; i < 6; ++i) {
    const std::string leaf = "c" + std::to_string(i);
    QJsonObject s = sub(1, leaf);
    if (i >= 4) s["channel"] = "plain";
    syncers[i]->start(quillbeck::parseSubscription(s), false);
  }
  // Ends the wait after 120 seconds if a sync hangs; its entry in ends is then still empty, and
  // the check below fails for that index.
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  loop.exec();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ends[i], "downloaded") << i;
    EXPECT_EQ(qbclient::tree(str(dir("c" + std::to_string(i)))), i >= 4 ? wendle : kBuild) << i;
  }
}

}  // namespace
