// The local test server: the real quillbeckd started by the client, its
// admin made by its own subcommands, its demo content seeded with the real
// quillbeck, the sealed token, the menu and the button.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <filesystem>

#include "common/server_helpers.h"
#include "local/local_environments.h"
#include "local/token_vault.h"
#include "local_fixture.h"
#include "quillbeck/config.h"

namespace qblocal {
namespace {

namespace fs = std::filesystem;

const QString kBuildOne = "Welcome to Quillbeck — this is build ONE.\r\n";
const QString kBuildTwo = "Welcome to Quillbeck — this is build TWO (the update).\r\n";

QJsonObject getJson(const QString& url, const QString& token) {
  QNetworkAccessManager network;
  QNetworkRequest request{QUrl(url)};
  request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
  QNetworkReply* reply = network.get(request);
  waitForReply(reply);
  const QJsonObject out = QJsonDocument::fromJson(reply->readAll()).object();
  delete reply;
  return out;
}

QString fileText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QStringList menuTexts(MainWindow& window) {
  QMenu menu;
  window.local()->showLocalServerMenu(&menu);
  QStringList texts;
  for (QAction* action : menu.actions()) {
    texts.append(action->isSeparator() ? QString("---")
                                       : action->text() + (action->isEnabled() ? "" : " (off)"));
  }
  return texts;
}

using LocalServerTest = LocalTest;

TEST_F(LocalServerTest, FirstStartSeedsSubscribesAndPromotes) {
  auto window = makeWindow();
  const int port = qbclient::closedPort();
  QDir(window->local()->localServerDataDir()).removeRecursively();
  EXPECT_EQ(menuTexts(*window),
            QStringList({"Run a local server…", "Open data folder", "Start fresh (erase data)…",
                         "---", "Copy admin token (off)"}));
  window->local()->startLocalServer(port, false);
  const QString address = QString("http://localhost:%1").arg(port);
  ASSERT_NE(window->local()->runningLocalServer(), nullptr);
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server running on " + address);
  EXPECT_EQ(window->navigation()->currentRow(), 4);
  EXPECT_TRUE(isLocalServerUrl(address));
  EXPECT_FALSE(isLocalServerUrl(""));
  EXPECT_EQ(QSettings().value("localserver/port").toInt(), port);

  // The token: in config.json for the server, sealed in the settings.
  const QString token =
      quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString();
  ASSERT_FALSE(token.isEmpty());
  const QString stored = QSettings().value("localserver/token").toString();
  EXPECT_TRUE(stored.startsWith("sealed:v1:"));
  EXPECT_FALSE(stored.contains(token));
  EXPECT_EQ(window->local()->localServerToken(), token);
  struct stat st {};
  ASSERT_EQ(::stat(secretKeyFile().toLocal8Bit().constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(getJson(address + "/api/me", token).value("role").toString(), "admin");
  EXPECT_TRUE(fs::exists((window->local()->localServerDataDir() + "/server.log").toStdString()));

  // The seeded channel: at build ONE, with build TWO on the server and one
  // primary launch target.
  const QJsonObject channel = getJson(address + "/api/channels/demo", token);
  EXPECT_EQ(channel.value("build").toString(), "demo-build-1");
  EXPECT_EQ(channel.value("launch_targets").toArray(),
            (QJsonArray{QJsonObject{
                {"args", ""}, {"exe", "Welcome.txt"}, {"label", "Run demo"}, {"primary", true}}}));
  EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"quillbeck-demo-build*"}, QDir::Dirs).isEmpty());

  // The demo subscription syncs build ONE.
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), "demo");
  EXPECT_EQ(sub.value("server").toString(), address);
  EXPECT_EQ(sub.value("engine").toString(), "wendle");
  EXPECT_TRUE(QSettings().value("localserver/hasDemo").toBool());
  const QString welcome = sub.value("dir").toString() + "/Welcome.txt";
  ASSERT_TRUE(qbdesktop::waitFor([&] { return fileText(welcome).startsWith(kBuildOne); }, 60000));

  EXPECT_EQ(
      menuTexts(*window),
      QStringList({"Stop local server", "Promote the demo update", "Copy server URL",
                   "Open data folder", "Start fresh (erase data)…", "---", "Copy admin token"}));
  window->local()->promoteLocalDemoUpdate();
  EXPECT_EQ(window->statusBar()->currentMessage(),
            "Promoted 'demo' to the update — re-syncing (close Welcome.txt if it's open).");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return fileText(welcome).startsWith(kBuildTwo); }, 60000));

  // Stop, then a start on another port: no new admin, the old entry goes.
  window->local()->stopLocalServer();
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->local()->runningLocalServer() == nullptr; }, 10000));
  EXPECT_EQ(window->statusBar()->currentMessage(), "Local server stopped");
  const int port2 = qbclient::closedPort();
  const QString address2 = QString("http://localhost:%1").arg(port2);
  window->local()->startLocalServer(port2, false);
  ASSERT_NE(window->local()->runningLocalServer(), nullptr);
  const QJsonObject config = quillbeck::loadConfig();
  // The old port's entry loses its admin token (config.json keeps an empty
  // entry for the demo subscription that still names that address).
  EXPECT_TRUE(quillbeck::findServer(config, address).value("token").toString().isEmpty());
  EXPECT_EQ(quillbeck::findServer(config, address2).value("token").toString(), token);
  EXPECT_EQ(getJson(address2 + "/api/channels/demo", token).value("build").toString(),
            "demo-build-2");
  EXPECT_EQ(quillbeck::configSubscriptions(config).size(), 1);

  // The port-in-use answer.
  window->local()->stopLocalServer();
  qbclient::TestListener busy([](const std::string&) { return std::string(); });
  QString warning;
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    warning = box->text();
    box->accept();
  });
  window->local()->startLocalServer(busy.port(), false);
  EXPECT_EQ(warning, QString("quillbeckd exited immediately — port %1 may be in use. Try another "
                             "port.")
                         .arg(busy.port()));
  EXPECT_EQ(window->local()->runningLocalServer(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_FALSE(quillbeck::findServer(quillbeck::loadConfig(), address2).isEmpty());

  // Start fresh while running: a new admin and token.
  window->local()->startLocalServer(port2, false);
  ASSERT_NE(window->local()->runningLocalServer(), nullptr);
  qbdesktop::answerNextBox([](QMessageBox* box) { box->button(QMessageBox::Yes)->click(); });
  window->local()->startLocalServerFresh();
  ASSERT_NE(window->local()->runningLocalServer(), nullptr);
  EXPECT_NE(window->local()->localServerToken(), token);
  EXPECT_EQ(getJson(address2 + "/api/me", token).value("role").toString(), "");
  window->local()->stopLocalServer();
}

TEST_F(LocalServerTest, SealedTokenIsReadOnlyWithAPrivateKeyAndPlainValuesStillCount) {
  auto window = makeWindow();
  QSettings().setValue("localserver/token", "plain-old-token");
  EXPECT_EQ(window->local()->localServerToken(), "plain-old-token");

  QString sealed;
  ASSERT_TRUE(sealSecret("s3cret", sealed));
  QString again;
  ASSERT_TRUE(sealSecret("s3cret", again));
  EXPECT_NE(sealed, again);  // a fresh nonce each time
  QSettings().setValue("localserver/token", sealed);
  EXPECT_EQ(window->local()->localServerToken(), "s3cret");

  // A damaged value or a key others can read opens nothing.
  QString opened, error;
  EXPECT_FALSE(openSecret(sealed.left(sealed.size() - 4) + "AAAA", opened, &error));
  ASSERT_EQ(::chmod(secretKeyFile().toLocal8Bit().constData(), 0644), 0);
  EXPECT_FALSE(openSecret(sealed, opened, &error));
  EXPECT_TRUE(error.contains("not private")) << error.toStdString();
  EXPECT_EQ(window->local()->localServerToken(), "");
}

TEST_F(LocalServerTest, DialogButtonAndMissingProgram) {
  auto window = makeWindow();
  window->show();
  window->pages()->setCurrentIndex(3);
  ASSERT_NE(window->localServerStartButton(), nullptr);
  EXPECT_EQ(window->localServerStartButton()->text(), "Run a local server…");
  EXPECT_EQ(window->localServerStartButton()->toolTip(),
            "Start a local quillbeckd for testing — no admin, no install.");

  // The dialog offers the last port; Start runs the server there.
  const int port = qbclient::closedPort();
  QSettings().setValue("localserver/port", port);
  QDir(window->local()->localServerDataDir()).removeRecursively();
  window->local()->siblingProgramDir = QString::fromStdString(home_.str());
  QString dialogTitle, warning;
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    dialogTitle = dialog->windowTitle();
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == "Start") b->click();
    }
  });
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    warning = box->text();
    box->accept();
  });
  window->localServerStartButton()->click();
  EXPECT_EQ(dialogTitle, "Run a local server");
  EXPECT_EQ(warning, "Couldn't find quillbeckd next to the app.");
  EXPECT_EQ(window->local()->runningLocalServer(), nullptr);

  window->local()->siblingProgramDir = buildProgramDir();
  qbdesktop::answerNextDialog([&](QDialog* dialog) {
    for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
      if (b->text() == "Start") b->click();
    }
  });
  window->localServerStartButton()->click();
  ASSERT_NE(window->local()->runningLocalServer(), nullptr);
  EXPECT_EQ(window->localServerStartButton()->text(),
            QString("Local server: localhost:%1").arg(port));
  EXPECT_EQ(window->localServerStartButton()->toolTip(),
            "Running — click to open its data folder; use ▾ to stop or for more actions.");
  window->local()->stopLocalServer();
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->local()->runningLocalServer() == nullptr; }, 10000));
  EXPECT_EQ(window->localServerStartButton()->text(), "Run a local server…");
}

}  // namespace
}  // namespace qblocal
