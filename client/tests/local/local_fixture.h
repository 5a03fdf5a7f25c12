// Test support for the local environments: the stand-in `docker` first on
// PATH with a state folder of its own, free ports for the demo's addresses,
// an isolated home, configuration and desktop settings, and the main window
// on them.
#pragma once

#include <gtest/gtest.h>

#include <QDialog>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_testing.h"
#include "desktop_testing.h"
#include "local/local_environments.h"
#include "qbtest/process.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join("|").toStdString() << ']';
}

namespace qblocal {

// One recorded run of the stand-in.
struct DockerCall {
  QStringList args;
  QString cwd;
  QStringList env;  // names passed with -e
};

// What the set-up dialog showed when its Close button came on.
struct SetupOutcome {
  QStringList marks;
  QStringList texts;
  bool closeEnabled = false;
  bool cancelEnabled = false;
};

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::unique_ptr<MainWindow> makeWindow();
  // Every docker call so far, in order.
  std::vector<DockerCall> calls() const;
  // The argument lists quillbeckd was run with inside the demo's container.
  std::vector<QStringList> containerArgs() const;
  void clearCalls() const;
  // Asks Docker afresh through the Fennick page and waits until the page
  // shows the answer.
  void askDocker(MainWindow& window) const;
  // The Fennick step of the Settings page; built into the window when it is
  // not there yet.
  QWidget* demoPage(MainWindow& window) const;
  // Waits until the Fennick step runs no compose command.
  void waitUntilIdle(MainWindow& window) const;
  // Asks Docker, clicks the Fennick step's Start and waits until it ends.
  void startEnvironment(MainWindow& window) const;
  // A stand-in switch ("engine-stopped", "offline", "hang").
  void setSwitch(const QString& name, bool on) const;
  // Stops whatever the stand-in started and wipes its volumes.
  void downEnvironment() const;
  QString standinDataDir() const;

  // Runs the set-up to its end (Close enabled or a 240 s limit) and closes
  // the dialog. answerExisting, when not empty, is the button clicked in the
  // "already exists" question.
  SetupOutcome runSetup(MainWindow& window, const QString& answerExisting = {});
  // The demo server's entry token in config.json.
  QString demoToken() const;

  qbclient::ConfigDir cfg_;
  qbdesktop::ShortTempDir home_{"qblocalhome"};
  qbtest::TempDir docker_{"qbdocker"};
  QByteArray oldPath_, oldHome_, oldTmp_;
  // The environment's ports, each held by the fixture until TearDown.
  int serverPort_ = 0, s3Port_ = 0, viewPort_ = 0;
  int holdLoopbackPort();
  std::vector<int> heldPorts_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
};

// While set, "localhost" leads to the address alone in this process and in
// the programs it starts, as on a machine whose hosts file lists it first.
// Only test programs built with the resolver (QB_LOCALHOST_RESOLVER_PATH)
// use it.
#ifdef QB_LOCALHOST_RESOLVER_PATH
class LocalhostLeadsTo {
 public:
  explicit LocalhostLeadsTo(const char* address)
      : oldPreload_(qgetenv("LD_PRELOAD")), hadPreload_(qEnvironmentVariableIsSet("LD_PRELOAD")) {
    qputenv("QBTEST_LOCALHOST_ADDRESS", address);
    qputenv("LD_PRELOAD", QB_LOCALHOST_RESOLVER_PATH);
  }
  ~LocalhostLeadsTo() {
    qunsetenv("QBTEST_LOCALHOST_ADDRESS");
    if (hadPreload_) {
      qputenv("LD_PRELOAD", oldPreload_);
    } else {
      qunsetenv("LD_PRELOAD");
    }
  }
  LocalhostLeadsTo(const LocalhostLeadsTo&) = delete;
  LocalhostLeadsTo& operator=(const LocalhostLeadsTo&) = delete;

 private:
  QByteArray oldPreload_;
  bool hadPreload_;
};
#endif

// Another program on [::1]:port that answers every request as a server of
// its own would (its user is "squatter") and keeps each request's head.
class Ipv6Squatter {
 public:
  explicit Ipv6Squatter(int port);
  ~Ipv6Squatter();
  Ipv6Squatter(const Ipv6Squatter&) = delete;
  Ipv6Squatter& operator=(const Ipv6Squatter&) = delete;
  bool listening() const { return listening_; }
  std::vector<std::string> requests() const;

 private:
  void serve();
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// root's child of that type and object name; a test without it fails.
template <class W = QPushButton>
W* named(const QObject& root, const QString& name) {
  W* child = root.findChild<W*>(name);
  if (!child) throw std::runtime_error("no " + name.toStdString() + " in the window");
  return child;
}

// What the Fennick step's log shows.
QString demoLog(const QObject& window);

// The build folder's programs.
QString buildProgramDir();
QString quillbeckdPath();

// The texts of the dialog's step rows (mark and text labels), in order.
SetupOutcome readSetupDialog(QDialog* dialog);

}  // namespace qblocal
