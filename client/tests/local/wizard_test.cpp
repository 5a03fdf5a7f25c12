// "Set up a local server": the probe of the four ports from the demo
// server's port upward, the choice among waiting servers, and the claim,
// against real quillbeckd processes in claim mode.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <memory>
#include <random>

#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "local/local_environments.h"
#include "local/setup_wizard.h"
#include "local_fixture.h"
#include "pages/servers/servers_page.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace qblocal {
namespace {

// Whether a server could listen on the loopback port now. A port whose last
// connection still waits out its close counts as free: servers bind with
// SO_REUSEADDR.
bool portFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The first of four free consecutive ports. They are looked for below the
// range the system hands out for outgoing connections and for servers that
// ask for any port, which a busy machine may hold almost whole.
int freePortRun() {
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> below(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = attempt % 2 == 0 ? below(pick) : qbtest::closedLoopbackPort();
    if (base > 65000) continue;
    if (portFree(base) && portFree(base + 1) && portFree(base + 2) && portFree(base + 3)) {
      return base;
    }
  }
  return 0;
}

class WizardTest : public LocalTest {
 protected:
  // A quillbeckd on the port: claimable with the PIN unless pin is empty.
  void startServer(int port, const std::string& pin, bool claimed = false) {
    auto data = std::make_unique<qbtest::TempDir>("qbwizard");
    std::vector<std::string> argv = {
        quillbeckdPath().toStdString(), "--data-dir", data->str(), "--port",
        std::to_string(port),           "--bind",     "127.0.0.1"};
    if (!pin.empty()) {
      argv.insert(argv.end(), {"--claimable", "--claimpin", pin});
    }
    servers_.push_back(std::make_unique<qbtest::BackgroundProcess>(argv));
    dirs_.push_back(std::move(data));
    const QString url = QString("http://127.0.0.1:%1").arg(port);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !portFree(port); }, 20000));
    if (claimed) {
      const qbtest::RunResult r =
          qbtest::run({"curl", "-s", "-X", "POST",
                       (url + "/api/claim?pin=" + QString::fromStdString(pin)).toStdString()});
      ASSERT_NE(r.out.find("token"), std::string::npos) << r.out;
    }
  }

  // Runs the wizard; act answers the choice dialog (null: no dialog came).
  QString runWizard(MainWindow& window, std::function<void(QDialog*)> act) {
    auto boxText = std::make_shared<QString>();
    auto watchBox = [boxText] {
      qbdesktop::answerNextBox([boxText](QMessageBox* box) {
        *boxText = box->text();
        box->accept();
      });
    };
    if (act) {
      // The probe's progress dialog comes first; the choice is the one after.
      auto answerChoice = std::make_shared<std::function<void(QDialog*)>>();
      *answerChoice = [act, watchBox, answerChoice](QDialog* dialog) {
        if (qobject_cast<QProgressDialog*>(dialog) || qobject_cast<QMessageBox*>(dialog)) {
          QTimer::singleShot(20, [answerChoice] { qbdesktop::answerNextDialog(*answerChoice); });
          return;
        }
        watchBox();
        act(dialog);
        *answerChoice = nullptr;
      };
      qbdesktop::answerNextDialog(*answerChoice);
    } else {
      watchBox();
    }
    window.local()->wizard()->setUpLocalServer();
    EXPECT_TRUE(qbdesktop::waitFor(
        [&] { return !window.local()->wizard()->isSettingUpLocalServer(); }, 120000));
    return *boxText;
  }

  std::vector<std::unique_ptr<qbtest::TempDir>> dirs_;
  std::vector<std::unique_ptr<qbtest::BackgroundProcess>> servers_;
};

void fillAndAccept(QDialog* dialog, const QString& pin, const QString& location,
                   const QString& server = {}) {
  auto edits = dialog->findChildren<QLineEdit*>();
  for (QLineEdit* edit : edits) {
    if (edit->placeholderText() == "claim PIN") {
      edit->setText(pin);
    } else {
      edit->setText(location);
    }
  }
  if (auto* combo = dialog->findChild<QComboBox*>(); combo && !server.isEmpty()) {
    combo->setCurrentIndex(combo->findText(server));
  }
  for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
    if (button->text() == "Set up") button->click();
  }
}

TEST_F(WizardTest, NothingWaitingAndOnlyClaimedServers) {
  const int base = freePortRun();
  ASSERT_NE(base, 0);
  QSettings().setValue("fennick/serverPort", base);
  auto window = makeWindow();
  EXPECT_EQ(runWizard(*window, nullptr),
            "No local Quillbeck server waiting to be set up was found on 127.0.0.1.\n\nStart the "
            "Fennick demo environment first, then try again.");
  // A server without claim mode is ignored; a claimed one is reported.
  startServer(base, "");
  EXPECT_TRUE(runWizard(*window, nullptr).startsWith("No local Quillbeck server waiting"));
  startServer(base + 2, "pin-for-test", true);
  EXPECT_EQ(runWizard(*window, nullptr),
            "A local Quillbeck server is running but it's already set up. It should be in your "
            "Servers list.");
}

TEST_F(WizardTest, ChoosesAmongWaitingServersAndClaimsTheChosenOne) {
  const int base = freePortRun();
  ASSERT_NE(base, 0);
  QSettings().setValue("fennick/serverPort", base);
  startServer(base + 1, "pin-one-0001");
  startServer(base + 3, "pin-three-03");
  startServer(base, "pin-zero-000", true);
  auto window = makeWindow();
  // The Admin page exists before the claims: each claim must switch it.
  AdminPage* admin = window->page<AdminPage>();

  QStringList items;
  QString intro;
  // A wrong PIN: the server's own message.
  QString box = runWizard(*window, [&](QDialog* dialog) {
    auto* combo = dialog->findChild<QComboBox*>();
    for (int i = 0; combo && i < combo->count(); ++i) items.append(combo->itemText(i));
    intro = dialog->findChildren<QLabel*>().first()->text();
    fillAndAccept(dialog, "wrong-pin-00", "", QString("127.0.0.1:%1").arg(base + 3));
  });
  EXPECT_EQ(items, QStringList({QString("127.0.0.1:%1").arg(base + 1),
                                QString("127.0.0.1:%1").arg(base + 3)}));
  EXPECT_TRUE(intro.startsWith("Found more than one local Quillbeck server"));
  EXPECT_EQ(box, "invalid claim pin");

  // An empty PIN is refused before anything is sent.
  box = runWizard(*window, [&](QDialog* dialog) { fillAndAccept(dialog, "  ", ""); });
  EXPECT_EQ(box, "Enter the claim PIN.");

  // The right PIN for the chosen server; an empty location is the default root.
  box = runWizard(*window, [&](QDialog* dialog) {
    fillAndAccept(dialog, " pin-three-03 ", "", QString("127.0.0.1:%1").arg(base + 3));
  });
  const QString address = QString("http://127.0.0.1:%1").arg(base + 3);
  EXPECT_EQ(box, QString("You are now admin of the local server at 127.0.0.1:%1.\n\nOpen the "
                         "Admin tab to manage it.")
                     .arg(base + 3));
  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_EQ(config.value("server").toString(), address);
  const QJsonObject entry = quillbeck::findServer(config, address);
  EXPECT_FALSE(entry.value("token").toString().isEmpty());
  EXPECT_EQ(entry.value("install_root").toString(), defaultBuildsRoot());
  EXPECT_EQ(admin->server(), address);

  // One server left waiting: no combo, its address in bold; a relative
  // location is made absolute.
  bool hadCombo = true;
  box = runWizard(*window, [&](QDialog* dialog) {
    hadCombo = dialog->findChild<QComboBox*>() != nullptr;
    intro = dialog->findChildren<QLabel*>().first()->text();
    fillAndAccept(dialog, "pin-one-0001", "relative/builds");
  });
  EXPECT_FALSE(hadCombo);
  EXPECT_EQ(intro, QString("Found a local Quillbeck server at <b>127.0.0.1:%1</b> that needs "
                           "setting up. Enter its claim PIN to become its admin.")
                       .arg(base + 1));
  EXPECT_EQ(
      quillbeck::findServer(quillbeck::loadConfig(), QString("http://127.0.0.1:%1").arg(base + 1))
          .value("install_root")
          .toString(),
      QDir::current().absoluteFilePath("relative/builds"));
  EXPECT_EQ(admin->server(), QString("http://127.0.0.1:%1").arg(base + 1));
}

// What a claim-mode server says of itself.
QString claimStatus(int port) {
  return QString::fromStdString(
      qbtest::run({"curl", "-s", QString("http://127.0.0.1:%1/api/claim").arg(port).toStdString()})
          .out);
}

// Whether the token is an admin's on the server.
bool adminThere(const QString& address, const QString& token) {
  const qbtest::RunResult r =
      qbtest::run({"curl", "-s", "-H", ("Authorization: Bearer " + token).toStdString(),
                   (address + "/api/me").toStdString()});
  return r.out.find("\"admin\"") != std::string::npos;
}

// The set-up claims over no entry it did not store: a server the person
// stored at the port (or at the "localhost" form of it) keeps its token,
// install root and subscription, and the server there still waits for its
// admin. Once that entry is removed on the Servers page, as the refusal
// advises, the claim goes through. An entry the set-up stored itself names a
// server that has been reset since: it takes the new token, and so does the
// subscription that carried the old one.
TEST_F(WizardTest, AServerStoredAtThePortIsNeverClaimedOver) {
  const int base = freePortRun();
  ASSERT_NE(base, 0);
  QSettings().setValue("fennick/serverPort", base);
  const int port = base + 1;
  startServer(port, "pin-one-0001");
  const QString address = QString("http://127.0.0.1:%1").arg(port);
  const auto store = [](const QString& at, const QString& token, const QString& root) {
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      config.servers.clear();
      config.subscriptions.clear();
      quillbeck::upsertServer(config, at, token, root);
      quillbeck::Subscription sub;
      sub.name = "tools";
      sub.server = at;
      sub.channel = "tools";
      sub.dir = "/nonexistent/tools";
      sub.token = token;
      sub.intervalSeconds = 0;
      config.subscriptions.append(sub);
      return true;
    }));
  };
  auto window = makeWindow();
  const auto claimWithPin = [&](const QString& pin) {
    return runWizard(*window, [&](QDialog* dialog) { fillAndAccept(dialog, pin, ""); });
  };
  const QString localhostForm = QString("http://localhost:%1").arg(port);
  for (const QString& at : {address, localhostForm}) {
    SCOPED_TRACE(at.toStdString());
    store(at, "their-token", "/their/root");
    EXPECT_EQ(claimWithPin("pin-one-0001"),
              QString("%1 is already one of your servers, and this set-up did not add it: "
                      "claiming the server there would replace its token and install root. "
                      "Remove that server on the Servers page first, then set it up again.")
                  .arg(displayServerUrl(at)));
    const QJsonObject config = quillbeck::loadConfig();
    const QJsonObject entry = quillbeck::findServer(config, at);
    EXPECT_EQ(entry.value("token").toString(), "their-token");
    EXPECT_EQ(entry.value("install_root").toString(), "/their/root");
    EXPECT_EQ(quillbeck::findSubscription(config, "tools").value("token").toString(),
              "their-token");
    EXPECT_EQ(quillbeck::loadConfig().value("servers").toArray().size(), 1);
    EXPECT_TRUE(claimStatus(port).contains("\"claimed\":false")) << claimStatus(port).toStdString();
  }

  // The advice followed: the entry removed on the Servers page.
  auto* servers = window->showPage<ServersPage>();
  servers->refreshServerList();
  servers->selectServer(localhostForm);
  qbdesktop::answerNextBox([](QMessageBox* box) {
    for (QAbstractButton* button : box->buttons())
      if (button->text() == "Remove server") button->click();
  });
  servers->removeServer();
  ASSERT_TRUE(quillbeck::findServer(quillbeck::loadConfig(), localhostForm).isEmpty());
  EXPECT_EQ(claimWithPin("pin-one-0001"),
            QString("You are now admin of the local server at 127.0.0.1:%1.\n\nOpen the Admin "
                    "tab to manage it.")
                .arg(port));
  const QString first =
      quillbeck::findServer(quillbeck::loadConfig(), address).value("token").toString();
  ASSERT_TRUE(adminThere(address, first));

  // The server is reset (a new one on the port, waiting again); the set-up's
  // own entry and a subscription with its token follow the new claim.
  store(address, first, "/chosen/root");
  servers_.clear();
  dirs_.clear();
  startServer(port, "pin-two-0002");
  EXPECT_TRUE(claimWithPin("pin-two-0002").startsWith("You are now admin"));
  const QJsonObject config = quillbeck::loadConfig();
  const QString second = quillbeck::findServer(config, address).value("token").toString();
  EXPECT_NE(second, first);
  EXPECT_TRUE(adminThere(address, second));
  EXPECT_EQ(quillbeck::findSubscription(config, "tools").value("token").toString(), second);

  // Reset once more; the person stores a server at the address while the
  // claim is on its way. It keeps its entry, and the new token, which
  // exists nowhere else, is shown once.
  servers_.clear();
  dirs_.clear();
  startServer(port, "pin-three-003");
  const QString box = runWizard(*window, [&](QDialog* dialog) {
    QObject::connect(dialog, &QObject::destroyed,
                     [&] { store(address, "their-token", "/their/root"); });
    fillAndAccept(dialog, "pin-three-003", "");
  });
  const QString prefix = QString(
                             "Claimed, but 127.0.0.1:%1 is already one of your servers and "
                             "this set-up did not add it - it was left as it is. Save your "
                             "token: ")
                             .arg(port);
  ASSERT_TRUE(box.startsWith(prefix)) << box.toStdString();
  EXPECT_TRUE(adminThere(address, box.mid(prefix.size())));
  const QJsonObject after = quillbeck::loadConfig();
  EXPECT_EQ(quillbeck::findServer(after, address).value("token").toString(), "their-token");
  EXPECT_EQ(quillbeck::findServer(after, address).value("install_root").toString(), "/their/root");
  EXPECT_EQ(quillbeck::findSubscription(after, "tools").value("token").toString(), "their-token");
}

TEST_F(WizardTest, APortThatNeverAnswersDoesNotHoldUpTheSearch) {
  const int base = freePortRun();
  ASSERT_NE(base, 0);
  QSettings().setValue("fennick/serverPort", base);
  // The first port takes connections and never answers them.
  const int hung = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hung, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(base));
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(hung, 8), 0);
  std::shared_ptr<void> closeHung(nullptr, [hung](void*) { ::close(hung); });
  startServer(base + 1, "pin-after-hung");
  auto window = makeWindow();

  QString intro;
  const QString box = runWizard(*window, [&](QDialog* dialog) {
    intro = dialog->findChildren<QLabel*>().first()->text();
    fillAndAccept(dialog, "wrong-pin-00", "");
  });
  EXPECT_EQ(intro, QString("Found a local Quillbeck server at <b>127.0.0.1:%1</b> that needs "
                           "setting up. Enter its claim PIN to become its admin.")
                       .arg(base + 1));
  EXPECT_EQ(box, "invalid claim pin");
}

// The ports are asked from the event loop: the call returns while they are
// asked, with the search's progress in sight, and ports that take the
// question and never answer end it after their time with the box.
TEST_F(WizardTest, TheSearchRunsFromTheEventLoop) {
  const int base = freePortRun();
  ASSERT_NE(base, 0);
  QSettings().setValue("fennick/serverPort", base);
  std::vector<int> silent;
  std::shared_ptr<void> closeAll(nullptr, [&silent](void*) {
    for (int fd : silent) ::close(fd);
  });
  for (int port = base; port < base + 4; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
  }
  auto window = makeWindow();
  QString box;
  qbdesktop::answerNextBox([&](QMessageBox* shown) {
    box = shown->text();
    shown->accept();
  });
  SetupWizard* wizard = window->local()->wizard();
  wizard->setUpLocalServer();
  EXPECT_TRUE(wizard->isSettingUpLocalServer());
  EXPECT_NE(qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()), nullptr);
  EXPECT_EQ(box, "");
  // A second start while one runs starts nothing.
  wizard->setUpLocalServer();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !wizard->isSettingUpLocalServer(); }, 60000));
  EXPECT_TRUE(qbdesktop::waitFor([&] { return !box.isEmpty(); }, 5000));
  EXPECT_EQ(box,
            "No local Quillbeck server waiting to be set up was found on 127.0.0.1.\n\n"
            "Start the Fennick demo environment first, then try again.");
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  // Every port was asked.
  for (int fd : silent) {
    pollfd ready{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 0), 1);
  }
}

}  // namespace
}  // namespace qblocal
