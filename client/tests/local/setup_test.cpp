// The demo set-up end to end through the stand-in docker (real quillbeckd
// and moto behind it), the claims, and the demo push and subscription.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLineEdit>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "local/demo_environment.h"
#include "local/demo_subscription.h"
#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "local/setup_wizard.h"
#include "local_fixture.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"

namespace qblocal {
namespace {

namespace fs = std::filesystem;

const QStringList kDone(7, QStringLiteral("✓"));

QString demoDir() { return fennickDemoSubscriptionDir(quillbeck::ConfigStore().read()); }

bool sameTree(const QString& a, const QString& b) {
  return qbclient::tree(a.toStdString()) == qbclient::tree(b.toStdString());
}

using SetupTest = LocalTest;

TEST_F(SetupTest, SevenStepsClaimPushAndSyncTheDemo) {
  auto window = makeWindow();
  const SetupOutcome first = runSetup(*window);
  ASSERT_EQ(first.marks, kDone) << first.texts.join(" | ").toStdString();
  EXPECT_EQ(first.texts.first(), "Update & start the containers");
  EXPECT_TRUE(first.closeEnabled);
  EXPECT_FALSE(first.cancelEnabled);

  // The server was claimed and pointed at the bucket.
  const QString token = demoToken();
  ASSERT_FALSE(token.isEmpty());
  const QString varnJson =
      QString::fromStdString(qbtest::readFile((standinDataDir() + "/varn.json").toStdString()));
  EXPECT_EQ(varnJson,
            QString("{\n  \"endpoint\": \"http://127.0.0.1:%1\",\n  \"region\": "
                    "\"garage\",\n  \"bucket\": \"quillbeck-demo\",\n  \"access_key\": "
                    "\"GK5b71e9a3c2f84d60a9e3b17c\",\n  \"secret_key\": "
                    "\"4f2a91c6e07b358d4f2a91c6e07b358d9e63b0a17cf245d89e63b0a17cf245d8\"\n}\n")
                .arg(s3Port_));

  // The argument lists, in order.
  const QStringList prefix = fennickComposeArgs(fennickComposeFile());
  auto storage = [&](const QStringList& words) {
    return fennickStorageArgs(fennickComposeFile(), words);
  };
  std::vector<QStringList> seen;
  for (const DockerCall& call : calls()) {
    if (call.args.value(0) == "version") continue;
    if (call.args == QStringList({"compose", "-p", "fennick", "ps", "-q"})) continue;
    if (!seen.empty() && seen.back() == call.args && call.args.contains("status")) continue;
    seen.push_back(call.args);
    EXPECT_EQ(call.cwd, fennickBundleDir());
    for (const QString& arg : call.args) {
      EXPECT_FALSE(arg.contains("4f2a91c6e07b358d4f2a91c6e07b358d9e63b0a17cf245d8") &&
                   !call.args.contains("import"))
          << arg.toStdString();
      EXPECT_FALSE(arg.contains(token));
    }
  }
  const QString backupScript =
      QString(
          "printf '%s\\n' \"$QB_DEMO_S3_SECRET\" | quillbeckd backup init --data-dir /data "
          "--key /keys/quillbeckd-backup.key --endpoint http://127.0.0.1:%1 --region garage "
          "--bucket quillbeck-backup --access-key GK5b71e9a3c2f84d60a9e3b17c --secret-key -")
          .arg(s3Port_);
  const std::vector<QStringList> expected = {
      prefix + QStringList{"pull"},
      prefix + QStringList{"up", "-d"},
      // waiting for storage and reading its node id (repeats folded into one)
      storage({"status"}),
      storage({"layout", "assign", "-z", "dc1", "-c", "1G", "563e1ac825ee3323"}),
      storage({"layout", "apply", "--version", "1"}),
      storage({"key", "import", "--yes", "-n", "quillbeck-key", "GK5b71e9a3c2f84d60a9e3b17c",
               "4f2a91c6e07b358d4f2a91c6e07b358d9e63b0a17cf245d89e63b0a17cf245d8"}),
      storage({"bucket", "create", "quillbeck-demo"}),
      storage({"bucket", "allow", "--read", "--write", "--owner", "quillbeck-demo", "--key",
               "quillbeck-key"}),
      storage({"bucket", "create", "quillbeck-backup"}),
      storage({"bucket", "allow", "--read", "--write", "--owner", "quillbeck-backup", "--key",
               "quillbeck-key"}),
      prefix + QStringList{"exec", "-T", "quillbeckd", "bash", "-c", "cat > /data/varn.json"},
      prefix + QStringList{"exec", "-T", "-e", "QB_DEMO_S3_SECRET", "quillbeckd", "sh", "-c",
                           backupScript},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i], expected[i]) << i;
  EXPECT_TRUE(fs::exists((docker_.path() / "state/volumes/quillbeck-keys/quillbeckd-backup.key")));
  // Inside the container quillbeckd took the secret from its input: the
  // backup was made, and no argument list of it holds the secret.
  const std::vector<QStringList> inside = containerArgs();
  ASSERT_FALSE(inside.empty());
  EXPECT_EQ(inside.front().mid(0, 2), QStringList({"backup", "init"}));
  for (const QStringList& args : inside) {
    EXPECT_FALSE(args.join(" ").contains("4f2a91c6e07b358d4f2a91c6e07b358d"))
        << args.join(" ").toStdString();
  }

  // The demo subscription follows the channel and syncs the build byte for byte.
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "demo");
  EXPECT_EQ(sub.value("server").toString(), fennickServerUrl());
  EXPECT_EQ(sub.value("engine").toString(), "varn");
  EXPECT_EQ(sub.value("interval_seconds").toInt(), 15);
  EXPECT_EQ(sub.value("token").toString(), token);
  EXPECT_EQ(sub.value("dir").toString(), defaultBuildsRoot() + "/fennick-demo");
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return QFile::exists(demoDir() + "/Welcome.txt"); }, 120000));
  EXPECT_TRUE(sameTree(fennickDemoBuildDir(), demoDir()));
  EXPECT_TRUE(QString::fromStdString(qbtest::readFile((demoDir() + "/Welcome.txt").toStdString()))
                  .startsWith("Welcome to your Quillbeck demo build.\r\n\r\n"));

  // The demo loop: an edited file, Push build, and the next sync carries it.
  demoPage(*window);
  askDocker(*window);
  EXPECT_FALSE(named<QWidget>(*window, "fennickDemoBox")->isHidden());
  QPushButton* push = named(*window, "fennickPushButton");
  EXPECT_TRUE(push->isEnabled());
  qbtest::writeFile((fennickDemoBuildDir() + "/Welcome.txt").toStdString(), "edited by me\n");
  qbtest::writeFile((fennickDemoBuildDir() + "/data/level1.bin").toStdString(),
                    qbtest::randomBytes(300000, 7));
  push->click();
  EXPECT_FALSE(push->isEnabled());
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        return demoLog(*window).contains("-> build pushed; syncing the demo subscription.") ||
               demoLog(*window).contains("!! push failed");
      },
      120000))
      << demoLog(*window).toStdString();
  EXPECT_TRUE(demoLog(*window).contains("varn push output:\n   "));
  EXPECT_TRUE(push->isEnabled());
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return sameTree(fennickDemoBuildDir(), demoDir()); }, 120000));

  // The backup button runs the server's backup in its container, then lists.
  QPushButton* backup = named(*window, "fennickBackupButton");
  ASSERT_TRUE(backup->isEnabled());
  backup->click();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return demoLog(*window).contains("Listing snapshots - "); },
                                 120000));
  EXPECT_TRUE(demoLog(*window).contains("Backing up the server - done."))
      << demoLog(*window).toStdString();
  EXPECT_TRUE(demoLog(*window).contains("Listing snapshots - done."));

  // A second run with Continue passes every step: the admin it holds the
  // token of is kept, nothing else is replaced.
  const SetupOutcome again = runSetup(*window, "Continue");
  EXPECT_EQ(again.marks, kDone) << again.texts.join(" | ").toStdString();
  EXPECT_EQ(demoToken(), token);
  EXPECT_EQ(qbclient::configSubscriptions(quillbeck::loadConfig()).size(), 1);

  // Start fresh wipes the volumes and the server's entry, then sets up anew.
  clearCalls();
  const SetupOutcome fresh = runSetup(*window, "Start fresh");
  EXPECT_EQ(fresh.marks, kDone) << fresh.texts.join(" | ").toStdString();
  EXPECT_NE(demoToken(), token);
  bool wiped = false;
  for (const DockerCall& call : calls()) wiped |= call.args == prefix + QStringList{"down", "-v"};
  EXPECT_TRUE(wiped);
  EXPECT_EQ(qbclient::configSubscriptions(quillbeck::loadConfig()).size(), 1);
}

TEST_F(SetupTest, ContinueWithAForeignAdminStopsAtTheClaim) {
  auto window = makeWindow();
  ASSERT_EQ(runSetup(*window).marks, kDone);
  // Another client's token: the stored one is no longer accepted.
  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(config, fennickServerUrl(), "not-our-token", defaultBuildsRoot());
  ASSERT_TRUE(quillbeck::saveConfig(config));
  const SetupOutcome outcome = runSetup(*window, "Continue");
  EXPECT_EQ(outcome.marks.mid(0, 5), QStringList(5, "✓"));
  EXPECT_EQ(outcome.marks[5], "✗");
  EXPECT_EQ(outcome.texts[5],
            "Claim this server as admin  -  already set up - an admin exists. "
            "Use Reset to start over, or Set token in Servers to sign in.");
  EXPECT_EQ(outcome.marks[6], "○");
  EXPECT_TRUE(outcome.closeEnabled);
  EXPECT_FALSE(outcome.cancelEnabled);
}

// "Start fresh" takes the environment down from the event loop: the window
// lets a `down` that waits go on, the set-up opens once it is down, and the
// server's entry is gone by then.
TEST_F(SetupTest, StartFreshTakesTheEnvironmentDownFromTheEventLoop) {
  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(config, fennickServerUrl(), "old-demo-token", defaultBuildsRoot());
  ASSERT_TRUE(quillbeck::saveConfig(config));
  storeClaimedDemoToken("old-demo-token");
  auto window = makeWindow();
  const fs::path state = docker_.path() / "state";
  setSwitch("down-gate", true);
  // The window opens the gate once `down` waits at it.
  QTimer opener;
  QObject::connect(&opener, &QTimer::timeout, [&] {
    for (const DockerCall& call : calls()) {
      if (call.args.contains("down")) setSwitch("down-gate", false);
    }
  });
  opener.start(20);
  bool entryGoneAtOpen = false;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == "Start fresh") button->click();
    }
    qbdesktop::answerNextDialog([&](QDialog* dialog) {
      entryGoneAtOpen =
          quillbeck::findServer(quillbeck::loadConfig(), fennickServerUrl()).isEmpty();
      dialog->reject();
    });
  });
  SetupWizard* wizard = window->local()->wizard();
  wizard->setUpDemo();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !wizard->isSettingUpDemo(); }, 120000));
  opener.stop();
  bool wiped = false;
  for (const DockerCall& call : calls())
    wiped |= call.args.mid(call.args.size() - 2) == QStringList{"down", "-v"};
  EXPECT_TRUE(wiped);
  EXPECT_FALSE(fs::exists(state / "down-gate"));
  EXPECT_FALSE(fs::exists(state / "down-waited-out"));
  EXPECT_TRUE(entryGoneAtOpen);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(SetupTest, FailuresStopAtTheirStepWithTheirReason) {
  auto window = makeWindow();
  // No docker: the start fails with the runner's text.
  qputenv("PATH", QByteArray("/nonexistent-folder"));
  SetupOutcome outcome = runSetup(*window);
  EXPECT_EQ(outcome.marks[0], "✗");
  EXPECT_EQ(outcome.texts[0], "Update & start the containers  -  could not run docker");
  EXPECT_EQ(outcome.marks.mid(1), QStringList(6, "○"));

  // A credential of the wrong form never reaches docker.
  qputenv("PATH", QByteArray::fromStdString((docker_.path() / "bin").string()) + ":" + oldPath_);
  QSettings().setValue("fennick/s3SecretKey", "not-hex");
  clearCalls();
  outcome = runSetup(*window);
  EXPECT_EQ(outcome.marks[0], "✗");
  EXPECT_TRUE(outcome.texts[0].contains("fennick/s3SecretKey")) << outcome.texts[0].toStdString();
  for (const DockerCall& call : calls())
    EXPECT_FALSE(call.args.contains("-f")) << call.args.join(" ").toStdString();
}

TEST_F(SetupTest, CancelWhileWaitingForStorageStopsTheAttempts) {
  auto window = makeWindow();
  // The storage node never answers: moto cannot start on a port in use.
  qbclient::TestListener blocker([](const std::string&) { return std::string(); });
  QSettings().setValue("fennick/s3Port", blocker.port());
  qbdesktop::answerNextDialog([](QDialog* dialog) {
    auto* poll = new QTimer(dialog);
    QObject::connect(poll, &QTimer::timeout, dialog, [dialog, poll] {
      if (readSetupDialog(dialog).marks.value(1) != "▸") return;
      poll->stop();
      dialog->reject();
    });
    poll->start(20);
  });
  window->local()->wizard()->setUpDemo();
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return !window->local()->wizard()->isSettingUpDemo(); }, 60000));
  const size_t callsAtClose = calls().size();
  qbdesktop::waitFor([] { return false; }, 2500);
  EXPECT_EQ(calls().size(), callsAtClose);
}

// Whether a demo exists already is asked off the window's thread: with a
// `docker compose` that hangs (as while Docker Desktop starts), the window
// answers while "Set up the demo…" waits for it, and the set-up opens once
// the wait is up.
TEST_F(SetupTest, TheWindowAnswersWhileTheSetUpAsksDockerForAnEarlierDemo) {
  auto window = makeWindow();
  // The demo's compose file is there, as after an earlier set-up.
  ASSERT_TRUE(writeFennickBundle());
  setSwitch("hang-compose", true);
  qbdesktop::EventLoopProbe probe;
  ASSERT_TRUE(probe.listening());
  bool opened = false;
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    opened = true;
    dialog->reject();
  });
  const auto asked = [&] {
    for (const DockerCall& call : calls())
      if (call.args.contains("ps")) return true;
    return false;
  };
  probe.reset();
  QElapsedTimer waiting;
  waiting.start();
  window->local()->wizard()->setUpDemo();
  ASSERT_TRUE(qbdesktop::waitFor(asked, 20000));
  const int before = probe.rounds();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return probe.rounds() >= before + 5 || opened; }, 20000));
  EXPECT_FALSE(opened) << "the question was answered too soon to be measured";
  ASSERT_TRUE(qbdesktop::waitFor([&] { return opened; }, 30000));
  const int slowest = probe.slowestMs();
  const int lasted = static_cast<int>(waiting.elapsed());
  EXPECT_GE(lasted, qbdesktop::kHeldWaitMs) << "the question was not waited for";
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return !window->local()->wizard()->isSettingUpDemo(); }, 30000));
  setSwitch("hang-compose", false);
  EXPECT_LT(slowest, qbdesktop::windowAnswerBoundMs(lasted))
      << "the wait lasted " << lasted << " ms";
}

using ClaimTest = LocalTest;

struct ClaimResult {
  bool done = false, ok = false;
  QString message;
};

ClaimResult claimDemo(MainWindow& window) {
  auto r = std::make_shared<ClaimResult>();
  window.local()->demo()->claim([r](bool ok, const QString& message) {
    EXPECT_FALSE(r->done) << "completion called twice";
    r->done = true;
    r->ok = ok;
    r->message = message;
  });
  qbdesktop::waitFor([&] { return r->done; }, 30000);
  return *r;
}

const QString kUnreachable = "couldn't reach the demo server - is it up?";

// GET /api/me with the token: the HTTP status.
int meStatus(const QString& server, const QString& token) {
  QNetworkAccessManager network;
  QNetworkRequest request(QUrl(server + "/api/me"));
  request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QNetworkReply* reply = network.get(request);
  qbdesktop::waitForReply(reply);
  const int status = qbdesktop::replyStatus(reply);
  delete reply;
  return status;
}

// Two clients of one user (two windows here) share the demo's folder: while
// one has set the demo up and runs it, the other runs no compose command on
// it and offers no "Start fresh"; it says which folder another client holds,
// and the first client's admin keeps working. Once the first has stopped
// the demo, the second may start it, and then the first is the one refused.
TEST_F(SetupTest, ASecondClientLeavesTheDemoAnotherRunsAlone) {
  auto first = makeWindow();
  ASSERT_EQ(runSetup(*first).marks, kDone);
  const QString token = demoToken();
  ASSERT_EQ(meStatus(fennickServerUrl(), token), 200);
  const QString held = "Another Quillbeck client runs the Fennick demo from " +
                       QDir::toNativeSeparators(fennickBundleDir()) + ": stop it there first.";
  const auto lastLogLine = [](const MainWindow& window) {
    const QStringList lines = demoLog(window).split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last();
  };
  const auto composeCalls = [&] {
    int n = 0;
    for (const DockerCall& call : calls()) n += call.args.contains("-f") ? 1 : 0;
    return n;
  };

  auto second = makeWindow();
  demoPage(*second);
  askDocker(*second);
  DemoEnvironment* demo = second->local()->demo();
  const struct {
    const char* what;
    std::function<QString()> act;
  } cases[] = {
      {"set up",
       [&] {
         QString text;
         qbdesktop::answerNextBox([&](QMessageBox* box) {
           // Not the question whose "Start fresh" wipes the first
           // client's demo.
           text = box->text();
           box->accept();
         });
         named(*second, "fennickSetupButton")->click();
         return text;
       }},
      {"stop",
       [&] {
         EXPECT_TRUE(named(*second, "fennickStopButton")->isEnabled());
         named(*second, "fennickStopButton")->click();
         return lastLogLine(*second);
       }},
      {"reset",
       [&] {
         qbdesktop::answerNextBox([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
         named(*second, "fennickResetButton")->click();
         return lastLogLine(*second);
       }},
      {"update",
       [&] {
         demo->update();
         return lastLogLine(*second);
       }},
      {"back up",
       [&] {
         demo->runCompose(
             {"exec", "-T", "quillbeckd", "quillbeckd", "backup", "--data-dir", "/data"},
             "Backing up the server");
         return lastLogLine(*second);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clearCalls();
    EXPECT_EQ(c.act(), held);
    waitUntilIdle(*second);
    EXPECT_EQ(composeCalls(), 0);
    EXPECT_EQ(meStatus(fennickServerUrl(), token), 200);
    EXPECT_EQ(demoToken(), token);
  }

  // The first client stops the demo and lets it go; the second may start it.
  demoPage(*first);
  askDocker(*first);
  named(*first, "fennickStopButton")->click();
  waitUntilIdle(*first);
  ASSERT_EQ(lastLogLine(*first), "Stopping the environment - done.");
  askDocker(*second);
  named(*second, "fennickStartButton")->click();
  waitUntilIdle(*second);
  EXPECT_EQ(lastLogLine(*second), "Starting the environment - done.");
  clearCalls();
  first->local()->demo()->runCompose({"down"}, "Stopping the environment");
  EXPECT_EQ(lastLogLine(*first), held);
  EXPECT_EQ(composeCalls(), 0);
  askDocker(*second);
  named(*second, "fennickStopButton")->click();
  waitUntilIdle(*second);
  EXPECT_EQ(lastLogLine(*second), "Stopping the environment - done.");
}

// The local test server ran on the demo's port: its entry at the demo's
// address holds its own token, and its demo subscription follows a channel
// named "demo" with that token. It is no demo: the set-up asks about no
// earlier demo, the claim leaves the local server's entry, its subscription
// and its synced install as they were (the demo's token is shown once), and
// the local server starts again on its data once the demo is down.
TEST_F(SetupTest, TheLocalServersEntryAtTheDemosAddressIsNotTheDemos) {
  auto window = makeWindow();
  QDir(window->local()->server()->dataDir()).removeRecursively();
  window->local()->server()->start(serverPort_, false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isStarting(); }, 180000));
  ASSERT_TRUE(window->local()->server()->isRunning());
  const QString address = fennickServerUrl();
  const QString localToken = window->local()->server()->adminToken();
  ASSERT_EQ(quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString(),
            localToken);
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "demo");
  ASSERT_EQ(sub.value("token").toString(), localToken);
  const QString welcome = sub.value("dir").toString() + "/Welcome.txt";
  ASSERT_TRUE(qbdesktop::waitFor([&] { return QFileInfo::exists(welcome); }, 180000));
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));

  bool asked = false;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    asked = true;
    box->reject();
  });
  const SetupOutcome outcome = runSetup(*window);
  EXPECT_FALSE(asked);
  EXPECT_EQ(outcome.marks.mid(0, 5), QStringList(5, "✓"));
  EXPECT_EQ(outcome.marks.value(5), "✗");
  const QString refused =
      QString(
          "Claim this server as admin  -  claimed, but %1 is already one of your servers and "
          "the demo set-up did not add it - it was left as it is; save your token: ")
          .arg(displayServerUrl(address));
  ASSERT_TRUE(outcome.texts.value(5).startsWith(refused)) << outcome.texts.value(5).toStdString();
  EXPECT_EQ(meStatus(address, outcome.texts.value(5).mid(refused.size())), 200);
  EXPECT_EQ(outcome.marks.value(6), "○");

  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_EQ(quillbeck::findServer(config, address).value("token").toString(), localToken);
  const QJsonObject kept = quillbeck::findSubscription(config, "demo");
  EXPECT_EQ(kept.value("token").toString(), localToken);
  EXPECT_EQ(kept.value("dir").toString(), sub.value("dir").toString());
  EXPECT_TRUE(QFileInfo::exists(welcome));
  EXPECT_EQ(qbclient::configSubscriptions(config).size(), 1);

  // With the demo down, the local server comes back on its port and data.
  downEnvironment();
  window->local()->server()->start(serverPort_, false);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isStarting(); }, 180000));
  ASSERT_TRUE(window->local()->server()->isRunning());
  EXPECT_EQ(meStatus(address, localToken), 200);
  window->local()->server()->stop();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isRunning(); }, 10000));
}

// "Start fresh" forgets the demo's own entry with the demo's data, and only
// that: a server the person stored at the demo's address keeps its entry and
// token, and the claim after the fresh start leaves it as it is.
TEST_F(SetupTest, StartFreshForgetsOnlyTheDemosOwnEntry) {
  auto window = makeWindow();
  startEnvironment(*window);
  storeClaimedDemoToken("the-demos-earlier-token");
  ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, fennickServerUrl(), "theirs", "/their/root");
    return true;
  }));
  const SetupOutcome outcome = runSetup(*window, "Start fresh");
  EXPECT_EQ(outcome.marks.mid(0, 5), QStringList(5, "✓"));
  EXPECT_EQ(outcome.marks.value(5), "✗");
  EXPECT_TRUE(outcome.texts.value(5).contains("is already one of your servers"))
      << outcome.texts.value(5).toStdString();
  const QJsonObject entry = quillbeck::findServer(quillbeck::loadConfig(), fennickServerUrl());
  EXPECT_EQ(entry.value("token").toString(), "theirs");
  EXPECT_EQ(entry.value("install_root").toString(), "/their/root");
}

TEST_F(ClaimTest, FennickClaimFailuresAndTheUnsavedToken) {
  auto window = makeWindow();
  ClaimResult r = claimDemo(*window);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, kUnreachable);

  // A server on the demo's port that does not offer claiming.
  {
    qbtest::TempDir data("qbplain");
    qbtest::BackgroundProcess plain({quillbeckdPath().toStdString(), "--data-dir", data.str(),
                                     "--port", std::to_string(serverPort_), "--bind", "127.0.0.1"});
    ASSERT_TRUE(qbdesktop::waitFor(
        [&] {
          r = claimDemo(*window);
          return r.message != kUnreachable;
        },
        20000));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "this server doesn't offer claiming - reset the demo and set it up again");
  }

  // The real demo server, with a config.json that cannot be written: the
  // claim fails and shows the token once.
  startEnvironment(*window);
  ASSERT_TRUE(QDir().mkpath(cfg_.file() + "/blocked"));
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        r = claimDemo(*window);
        return r.message != kUnreachable;
      },
      30000));
  EXPECT_FALSE(r.ok);
  const QString prefix = "claimed, but the config could not be saved - save your token: ";
  ASSERT_TRUE(r.message.startsWith(prefix)) << r.message.toStdString();
  const QString token = r.message.mid(prefix.size());
  EXPECT_EQ(meStatus(fennickServerUrl(), token), 200);
  EXPECT_EQ(meStatus(fennickServerUrl(), "wrong"), 401);
  QDir(cfg_.file()).removeRecursively();

  // A second claim: an admin exists, nothing is written.
  r = claimDemo(*window);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message,
            "already set up - an admin exists. Use Reset to start over, or Set token "
            "in Servers to sign in.");
  EXPECT_TRUE(demoToken().isEmpty());
}

// A server entry with its token and a subscription of its "demo" channel
// that carries the same token, as the demo set-up or the local test server
// stored them.
bool storeWithDemoSubscription(const QString& at, const QString& token, const fs::path& dir) {
  return quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
    quillbeck::upsertServer(config, at, token, QString());
    quillbeck::Subscription demo;
    demo.name = "demo";
    demo.server = at;
    demo.channel = "demo";
    demo.dir = QString::fromStdString(dir.string());
    demo.token = token;
    config.subscriptions.append(demo);
    return true;
  });
}

// Where "localhost" leads to ::1 first, a program listening there on the
// demo server's port hears nothing: the entry an earlier release stored as
// "localhost" moves, with its subscription, to the address the demo
// publishes on as the client starts, and the claim goes there.
TEST_F(ClaimTest, TheDemoServerIsReachedWhereItIsPublished) {
  const LocalhostLeadsTo ipv6("::1");
  const Ipv6Squatter squatter(serverPort_);
  ASSERT_TRUE(squatter.listening());
  EXPECT_EQ(fennickServerUrl(), QString("http://127.0.0.1:%1").arg(serverPort_));
  const QString old = QString("http://localhost:%1").arg(serverPort_);
  ASSERT_TRUE(storeWithDemoSubscription(old, "old-token", home_.path() / "demo"));
  auto window = makeWindow();
  EXPECT_TRUE(quillbeck::findServer(quillbeck::loadConfig(), old).isEmpty());
  EXPECT_EQ(demoToken(), "old-token");
  startEnvironment(*window);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return meStatus(fennickServerUrl(), "x") != 0; }, 20000));
  const ClaimResult r = claimDemo(*window);
  ASSERT_TRUE(r.ok) << r.message.toStdString();

  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_TRUE(quillbeck::findServer(config, old).isEmpty());
  const QString token = demoToken();
  EXPECT_EQ(meStatus(fennickServerUrl(), token), 200);
  const QJsonObject demo = quillbeck::findSubscription(config, "demo");
  EXPECT_EQ(demo.value("server").toString(), fennickServerUrl());
  EXPECT_EQ(demo.value("token").toString(), "old-token");
  EXPECT_EQ(squatter.requests(), std::vector<std::string>());
}

// An earlier release stored the local test server, run on the demo's port,
// as "localhost" with its demo subscription: as the client starts, it moves
// to the loopback address as the local server's, the demo adopts nothing of
// it, and the claim leaves it as it is.
TEST_F(ClaimTest, AnEarlierLocalServerEntryAtTheDemosPortIsNotAdopted) {
  const QString former = QString("http://localhost:%1").arg(serverPort_);
  QSettings().setValue("localserver/url", former);
  ASSERT_TRUE(storeWithDemoSubscription(former, "local-token", home_.path() / "demo"));
  auto window = makeWindow();
  const QString address = fennickServerUrl();
  EXPECT_EQ(QSettings().value("localserver/url").toString(), address);
  EXPECT_EQ(quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString(),
            "local-token");
  EXPECT_EQ(claimedDemoToken(), "");
  startEnvironment(*window);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return meStatus(address, "x") != 0; }, 20000));
  const ClaimResult r = claimDemo(*window);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.message.contains("is already one of your servers")) << r.message.toStdString();
  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_EQ(quillbeck::findServer(config, address).value("token").toString(), "local-token");
  EXPECT_EQ(quillbeck::findSubscription(config, "demo").value("token").toString(), "local-token");
}

// Only an entry that holds the token the demo's claim stored is the demo
// server's: the claim moves and replaces that one (its install's record
// follows its subscription to the new address), and leaves a server the
// person (or the local test server) stored at the demo's address, or at the
// "localhost" form of it, as it was, whatever its subscriptions follow.
TEST_F(ClaimTest, TheClaimReplacesOnlyTheDemosOwnEntry) {
  const QString demo = fennickServerUrl();
  const QString former = QString("http://localhost:%1").arg(serverPort_);
  const QString demoDir = QString::fromStdString((home_.path() / "demo").string());
  struct Case {
    const char* what;
    QString at;        // the stored entry's address
    QString token;     // its token
    QString subToken;  // the token its subscription carries
    QString channel;   // its subscription's channel
    QString sealed;    // the token an earlier claim kept
    bool demos;        // the entry is the demo's
    QString local;     // where the local test server was last started
  };
  const Case cases[] = {
      {"another server at the demo's address", demo, "theirs", "", "tools", "", false, ""},
      {"another server at the localhost form", former, "theirs", "", "tools", "", false, ""},
      {"another server whose token is not the claimed one", demo, "theirs", "", "tools", "earlier",
       false, ""},
      {"an entry that follows a channel named demo with its own token (the local test "
       "server's)",
       demo, "local", "local", "demo", "", false, ""},
      {"the same at the localhost form", former, "local", "local", "demo", "", false, former},
      {"the demo's entry at the localhost form", former, "old", "old", "demo", "old", true, ""},
      {"the entry the earlier claim stored", demo, "earlier", "", "demo", "earlier", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    downEnvironment();
    QSettings().remove("fennick/claimedToken");
    if (!c.sealed.isEmpty()) storeClaimedDemoToken(c.sealed);
    QSettings().setValue("localserver/url", c.local);
    QDir(demoDir).removeRecursively();
    auto window = makeWindow();
    // Stored once the window runs: the claim itself meets the entry.
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      config.servers.clear();
      config.subscriptions.clear();
      quillbeck::upsertServer(config, c.at, c.token, QString());
      quillbeck::Subscription sub;
      sub.name = c.channel;
      sub.server = c.at;
      sub.channel = c.channel;
      sub.dir = demoDir;
      sub.token = c.subToken;
      sub.intervalSeconds = 0;
      config.subscriptions.append(sub);
      return true;
    }));
    // The install its sync left.
    QDir().mkpath(demoDir);
    quillbeck::InstallRecord record;
    record.build = "b1";
    record.channel = c.channel;
    record.server = c.at;
    ASSERT_TRUE(record.write(quillbeck::statePath(demoDir, quillbeck::kInstalledSuffix)));

    startEnvironment(*window);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return meStatus(demo, "x") != 0; }, 20000));
    const ClaimResult r = claimDemo(*window);
    const QJsonObject config = quillbeck::loadConfig();
    const QJsonObject sub = quillbeck::findSubscription(config, c.channel);
    const QString recorded =
        quillbeck::InstallRecord::read(quillbeck::statePath(demoDir, quillbeck::kInstalledSuffix))
            .server;
    if (c.demos) {
      ASSERT_TRUE(r.ok) << r.message.toStdString();
      const QString token = demoToken();
      EXPECT_EQ(meStatus(demo, token), 200);
      EXPECT_EQ(claimedDemoToken(), token);
      EXPECT_TRUE(quillbeck::findServer(config, former).isEmpty());
      EXPECT_EQ(sub.value("server").toString(), demo);
      EXPECT_EQ(recorded, demo);
      continue;
    }
    // Moved or replaced nothing: the person's server keeps its entry, its
    // subscription and its install; the token granted is shown once.
    EXPECT_EQ(quillbeck::findServer(config, c.at).value("token").toString(), c.token);
    EXPECT_EQ(sub.value("server").toString(), c.at);
    EXPECT_EQ(recorded, c.at);
    if (c.at == demo) {
      EXPECT_FALSE(r.ok);
      const QString prefix =
          QString(
              "claimed, but %1 is already one of your servers and the demo set-up did not add "
              "it - it was left as it is; save your token: ")
              .arg(displayServerUrl(demo));
      ASSERT_TRUE(r.message.startsWith(prefix)) << r.message.toStdString();
      EXPECT_EQ(meStatus(demo, r.message.mid(prefix.size())), 200);
    } else {
      ASSERT_TRUE(r.ok) << r.message.toStdString();
      EXPECT_EQ(meStatus(demo, demoToken()), 200);
      // Nor does the next start move it.
      auto again = makeWindow();
      EXPECT_EQ(quillbeck::findServer(quillbeck::loadConfig(), c.at).value("token").toString(),
                c.token);
    }
  }
}

TEST_F(ClaimTest, ClaimButtonLogsAndShowsTheOutcome) {
  auto window = makeWindow();
  startEnvironment(*window);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return meStatus(fennickServerUrl(), "x") != 0; }, 20000));
  askDocker(*window);
  QPushButton* claim = named(*window, "fennickClaimButton");
  ASSERT_TRUE(claim->isEnabled());
  AdminPage* admin = window->page<AdminPage>();
  QString title, text;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  claim->click();
  EXPECT_FALSE(claim->isEnabled());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !title.isEmpty(); }, 30000));
  EXPECT_EQ(title, "Fennick");
  EXPECT_EQ(text, "claimed as admin - added to your servers");
  EXPECT_TRUE(demoLog(*window).endsWith(
      "-> claiming this server as admin...\n-> claimed as admin - added to your servers"));
  const QJsonObject entry = quillbeck::findServer(quillbeck::loadConfig(), fennickServerUrl());
  EXPECT_EQ(meStatus(fennickServerUrl(), entry.value("token").toString()), 200);
  EXPECT_EQ(entry.value("install_root").toString(), defaultBuildsRoot());
  EXPECT_EQ(admin->server(), fennickServerUrl());
  EXPECT_FALSE(named<QWidget>(*window, "fennickDemoBox")->isHidden());
  EXPECT_TRUE(claim->isEnabled());

  title.clear();
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  claim->click();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !title.isEmpty(); }, 30000));
  EXPECT_EQ(title, "Claim as admin");
  EXPECT_TRUE(demoLog(*window).endsWith("!! " + text));
}

// One server is one entry whatever its spelling: forgetting the demo's
// entry takes every spelling of its address that holds the demo's token,
// and leaves other servers, and another token at the address, alone.
TEST_F(ClaimTest, ForgetServerTakesEverySpellingOfItsServer) {
  const auto entry = [](const char* server, const char* token) {
    return QJsonObject{{"server", server}, {"token", token}};
  };
  const QJsonObject config{
      {"schema_version", 2},
      {"servers",
       QJsonArray{entry("http://localhost:48620", "demo"), entry("http://localhost:48621", "demo"),
                  entry("http://localhost:48620/", "demo"), entry("HTTP://LOCALHOST:48620", "demo"),
                  entry("http://localhost:48620", "theirs"),
                  entry("http://127.0.0.1:48620", "demo")}},
      {"theme", "light"}};
  quillbeck::Config records = quillbeck::parseConfig(config);
  SetupWizard::forgetServer(records, "http://localhost:48620", "demo");
  const QJsonObject out = quillbeck::configJson(records);
  EXPECT_EQ(out.value("servers").toArray(), (QJsonArray{entry("http://localhost:48621", "demo"),
                                                        entry("http://localhost:48620", "theirs"),
                                                        entry("http://127.0.0.1:48620", "demo")}));
  EXPECT_EQ(out.value("theme").toString(), "light");
  // Without a token nothing is the demo's.
  quillbeck::Config kept = quillbeck::parseConfig(config);
  SetupWizard::forgetServer(kept, "http://localhost:48620", "");
  EXPECT_EQ(quillbeck::configJson(kept).value("servers").toArray().size(), 6);
  quillbeck::Config none;
  SetupWizard::forgetServer(none, "x", "demo");
  EXPECT_EQ(quillbeck::configJson(none).value("servers").toArray(), QJsonArray());
}

using PushTest = LocalTest;

TEST_F(PushTest, PushFailuresAreReportedOnce) {
  auto window = makeWindow();
  DemoEnvironment* demo = window->local()->demo();
  SiblingPrograms& programs = window->local()->programs();

  // The storage node is down: the tool's own output is the message.
  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(config, fennickServerUrl(), "tok", "");
  ASSERT_TRUE(quillbeck::saveConfig(config));
  int calls = 0;
  QString message;
  bool ok = true;
  demo->pushBuild([&](bool success, const QString& text) {
    ++calls;
    ok = success;
    message = text;
  });
  ASSERT_TRUE(qbdesktop::waitFor([&] { return calls > 0; }, 60000));
  qbdesktop::waitFor([] { return false; }, 300);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ok);
  EXPECT_FALSE(message.isEmpty());
  // The Welcome file was written once, and no staging folder is left behind.
  EXPECT_TRUE(QFile::exists(fennickDemoBuildDir() + "/Welcome.txt"));
  EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"quillbeck-demo-push-*"}, QDir::Dirs).isEmpty());

  // Push build on the page of a running environment: each failure is said
  // once in a box and in the log, and the button comes back.
  startEnvironment(*window);
  askDocker(*window);
  QPushButton* push = named(*window, "fennickPushButton");
  ASSERT_TRUE(push->isEnabled());
  struct Case {
    QString programDir;
    QString token;
    QString expected;
  };
  const QString empty = QString::fromStdString(home_.str());
  int round = 0;
  for (const Case& c :
       std::vector<Case>{{empty, "tok", "quillbeck-varn not found next to the app"},
                         {buildProgramDir(), "", "no admin token - claim the server first"}}) {
    programs.setFolder(c.programDir);
    config = quillbeck::loadConfig();
    quillbeck::upsertServer(config, fennickServerUrl(), c.token, "");
    ASSERT_TRUE(quillbeck::saveConfig(config));
    QString boxText;
    int boxes = 0;
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      ++boxes;
      boxText = box->text();
      box->accept();
    });
    push->click();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !boxText.isEmpty(); }, 20000));
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(boxText, c.expected);
    EXPECT_TRUE(demoLog(*window).endsWith("!! push failed: " + c.expected));
    EXPECT_EQ(demoLog(*window).count("!! push failed: "), ++round);
    EXPECT_TRUE(push->isEnabled());
  }
}

TEST_F(PushTest, SiblingProgramsBesideTheClientOrInTheBuildTree) {
  auto window = makeWindow();
  SiblingPrograms& programs = window->local()->programs();
  const QString build = QString::fromStdString(qbtest::binaryDir());
  EXPECT_EQ(programs.varn(), build + "/quillbeck-varn/quillbeck-varn");
  EXPECT_EQ(programs.cli(), build + "/cli/quillbeck");
  EXPECT_EQ(programs.server(), build + "/server/quillbeckd");
  // A program beside the client wins.
  qbtest::TempDir beside("qbbeside");
  qbtest::writeFile(beside.path() / "quillbeck", "#!/bin/sh\n");
  programs.setFolder(QString::fromStdString(beside.str()));
  EXPECT_EQ(programs.cli(), QString::fromStdString(beside.str()) + "/quillbeck");
  EXPECT_EQ(programs.server(), "");
}

// The demo subscription written as the client writes it, through a store of
// the test's config.json and the test's scheduler.
class SubscriptionTest : public LocalTest {
 protected:
  SubscriptionTest() {
    context.scheduler = &scheduler_;
    context.config = &store;
  }
  quillbeck::ConfigStore store{cfg_.file()};
  ClientContext context;
  // Each write of the demo entry starts its sync: a step that moves the
  // builds root's folders waits until the syncs of the step before have
  // ended, however long a loaded machine takes for them.
  bool syncsEnded() {
    return qbdesktop::waitFor(
        [&] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); }, 60000);
  }
};

TEST_F(SubscriptionTest, DemoSubscriptionReplacesOnlyItsOwnEntryAndFolder) {
  auto window = makeWindow();
  const QString root = defaultBuildsRoot();
  // Other servers' subscriptions take "demo" and "demo-2"; a folder the
  // user keeps at root/demo is not this server's demo install.
  QJsonObject config = quillbeck::loadConfig();
  QJsonArray subs;
  subs.append(QJsonObject{{"name", "demo"},
                          {"server", "http://elsewhere:1"},
                          {"channel", "demo"},
                          {"dir", root + "/elsewhere"}});
  subs.append(QJsonObject{{"name", "demo-2"},
                          {"server", "http://elsewhere:2"},
                          {"channel", "demo"},
                          {"dir", root + "/elsewhere2"}});
  config["subscriptions"] = subs;
  ASSERT_TRUE(quillbeck::saveConfig(config));
  qbtest::writeFile((root + "/demo/mine.txt").toStdString(), "keep me");

  // The local server's demo subscription, as its first start writes it.
  // Each write starts a sync of the new entry (which fails: nothing listens
  // at that address); the folders are looked at and written once it ended,
  // not while it works in them.
  auto addLocalDemo = [&](const QString& token) {
    return addDemoSubscription(context, {"http://127.0.0.1:9", token, "wendle", "demo"}) &&
           qbdesktop::waitFor(
               [&] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); },
               60000);
  };
  ASSERT_TRUE(addLocalDemo("tok1"));
  QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "demo-3");
  EXPECT_EQ(sub.value("dir").toString(), root + "/demo-2");
  EXPECT_EQ(sub.value("engine").toString(), "wendle");
  EXPECT_EQ(sub.value("token").toString(), "tok1");
  EXPECT_TRUE(QFile::exists(root + "/demo/mine.txt"));

  // Written again: one entry for the server, its previous install removed.
  qbtest::writeFile((root + "/demo-2/old.txt").toStdString(), "old install");
  ASSERT_TRUE(quillbeck::claimInstallFolder(root + "/demo-2", "http://127.0.0.1:9", "demo"));
  ASSERT_TRUE(addLocalDemo("tok2"));
  const QJsonArray after = qbclient::configSubscriptions(quillbeck::loadConfig());
  ASSERT_EQ(after.size(), 3);
  EXPECT_EQ(after[2].toObject().value("name").toString(), "demo-3");
  EXPECT_EQ(after[2].toObject().value("dir").toString(), root + "/demo-2");
  EXPECT_FALSE(QFile::exists(root + "/demo-2/old.txt"));
  EXPECT_TRUE(QFile::exists(root + "/demo/mine.txt"));

  // An entry whose folder lies outside the builds root keeps its folder.
  qbtest::TempDir outside("qboutside");
  config = quillbeck::loadConfig();
  subs = qbclient::configSubscriptions(config);
  QJsonObject last = subs[2].toObject();
  last["dir"] = QString::fromStdString(outside.str());
  subs[2] = last;
  config["subscriptions"] = subs;
  ASSERT_TRUE(quillbeck::saveConfig(config));
  qbtest::writeFile(outside.path() / "precious.txt", "x");
  ASSERT_TRUE(addLocalDemo("tok3"));
  EXPECT_TRUE(fs::exists(outside.path() / "precious.txt"));

  // A save that fails is reported.
  ASSERT_TRUE(QFile::remove(cfg_.file()));
  ASSERT_TRUE(QDir().mkpath(cfg_.file() + "/blocked"));
  QString error;
  EXPECT_FALSE(window->local()->demo()->addDemoSubscription(&error));
  EXPECT_EQ(error, "the demo subscription could not be saved to config.json");
}

// The earlier demo entry named a folder below the builds root that it did
// not install (the user's own files, or a link in its place): the entry is
// replaced, the folder and what a link points at stay, and the new entry
// takes another folder.
TEST_F(SubscriptionTest, TheEarlierDemoFolderGoesOnlyWhenTheDemoInstalledIt) {
  const QString root = defaultBuildsRoot();
  const DemoSubscription demo{"http://127.0.0.1:9", "tok1", "wendle", "demo"};
  qbtest::TempDir elsewhere("qbelsewhere");
  qbtest::writeFile(elsewhere.path() / "precious.txt", "x");
  struct Case {
    const char* what;
    std::function<void(const QString& dir)> place;
    QString kept;  // the file that must still be there
  };
  const Case cases[] = {
      {"the user's files",
       [](const QString& dir) { qbtest::writeFile((dir + "/mine.txt").toStdString(), "keep me"); },
       "/mine.txt"},
      {"a link to the user's folder",
       [&](const QString& dir) {
         QDir().mkpath(QFileInfo(dir).path());
         ASSERT_TRUE(QFile::link(QString::fromStdString(elsewhere.str()), dir));
       },
       "/precious.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(syncsEnded());
    ASSERT_TRUE(QDir(root).removeRecursively());
    ASSERT_TRUE(addDemoSubscription(context, demo));
    const QString dir =
        quillbeck::findSubscription(quillbeck::loadConfig(), "demo").value("dir").toString();
    ASSERT_EQ(dir, root + "/demo");
    c.place(dir);

    ASSERT_TRUE(addDemoSubscription(context, {demo.server, "tok2", "wendle", "demo"}));
    const QJsonArray subs = qbclient::configSubscriptions(quillbeck::loadConfig());
    ASSERT_EQ(subs.size(), 1);
    EXPECT_EQ(subs[0].toObject().value("token").toString(), "tok2");
    EXPECT_EQ(subs[0].toObject().value("dir").toString(), root + "/demo-2");
    EXPECT_TRUE(QFile::exists(dir + c.kept));
    EXPECT_TRUE(fs::exists(elsewhere.path() / "precious.txt"));
  }
  EXPECT_TRUE(syncsEnded());
}

// The earlier demo entry's sync works in its folder when the entry is
// replaced: the folder stays until that sync has ended (the new entry takes
// another one), then goes, and the new entry is synced.
TEST_F(SubscriptionTest, TheEarlierDemoFolderGoesOnlyOnceItsSyncHasEnded) {
  const QString root = defaultBuildsRoot();
  auto server = std::make_unique<qbclient::TestListener>(
      [](const std::string&) { return std::string(); });  // holds every request
  const QString url = QString::fromStdString(server->url());
  ASSERT_TRUE(addDemoSubscription(context, {url, "tok1", "wendle", "demo"}));
  const QString dir = root + "/demo";
  ASSERT_EQ(quillbeck::findSubscription(quillbeck::loadConfig(), "demo").value("dir").toString(),
            dir);
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !server->requests().empty(); }, 60000));
  ASSERT_EQ(scheduler_.running(), QStringList{"demo"});
  qbtest::writeFile((dir + "/Welcome.txt").toStdString(), "installed");
  ASSERT_TRUE(quillbeck::claimInstallFolder(dir, url, "demo"));

  ASSERT_TRUE(addDemoSubscription(context, {url, "tok2", "wendle", "demo"}));
  const QJsonArray subs = qbclient::configSubscriptions(quillbeck::loadConfig());
  ASSERT_EQ(subs.size(), 1);
  EXPECT_EQ(subs[0].toObject().value("token").toString(), "tok2");
  EXPECT_EQ(subs[0].toObject().value("dir").toString(), root + "/demo-2");
  EXPECT_EQ(qbdesktop::fileBytes(dir + "/Welcome.txt"), "installed");

  // The held sync ends (its server goes): the earlier folder goes, and the
  // new entry is synced next.
  QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
  server.reset();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !QFileInfo::exists(dir); }, 60000));
  ASSERT_TRUE(qbdesktop::waitFor([&] { return ended.count() >= 2; }, 60000));
  EXPECT_EQ(ended.at(1).at(0).toString(), "demo");
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return scheduler_.running().isEmpty() && scheduler_.waiting().isEmpty(); }, 60000));
}

// The demo subscription's entry cannot be saved (a full disk): the earlier
// demo install, which config.json still names, keeps its folder.
TEST_F(SubscriptionTest, AFailedSaveOfTheDemoSubscriptionKeepsTheInstallItNames) {
  const QString root = defaultBuildsRoot();
  const DemoSubscription demo{"http://127.0.0.1:9", "tok1", "wendle", "demo"};
  ASSERT_TRUE(addDemoSubscription(context, demo));
  const QString dir =
      quillbeck::findSubscription(quillbeck::loadConfig(), "demo").value("dir").toString();
  ASSERT_EQ(dir, root + "/demo");
  qbtest::writeFile((dir + "/Welcome.txt").toStdString(), "installed");

  QString error;
  bool saved = true;
  {
    const qbtest::FileSizeLimit full(16);
    saved = addDemoSubscription(context, {demo.server, "tok2", "wendle", "demo"}, &error);
  }
  EXPECT_FALSE(saved);
  EXPECT_EQ(error, "the demo subscription could not be saved to config.json");
  const QJsonObject kept = quillbeck::findSubscription(quillbeck::loadConfig(), "demo");
  EXPECT_EQ(kept.value("dir").toString(), dir);
  EXPECT_EQ(kept.value("token").toString(), "tok1");
  EXPECT_EQ(qbdesktop::fileBytes(dir + "/Welcome.txt"), "installed");
}

}  // namespace
}  // namespace qblocal
