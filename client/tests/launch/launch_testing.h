// Test support for running launch targets: the log of the small windowed
// test program, a channel on the real quillbeckd whose launch target is that
// program, and a main window on a configuration that follows it.
#pragma once

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

#include "client_testing.h"
#include "desktop_testing.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "window/main_window.h"

inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QStringList& list, std::ostream* os) {
  *os << '[' << list.join("|").toStdString() << ']';
}

namespace qblaunch {

// The two builds of the test program: one that closes when asked, one that
// refuses.
QString politeProgram();
QString stubbornProgram();

// One line of the program's log: "start", "shown", "closing" or "refused".
struct ProgramEvent {
  QString kind;
  qint64 pid = 0;
  QString workingDir;     // start only
  QString build;          // start only
  QStringList arguments;  // start only
};

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Publishes the program as build of channel: bin/viewer and bin/build.txt,
  // bin/wrap.sh, a launcher script that runs bin/viewer as its child with
  // its own arguments, and bin/leave.sh, one that runs it in a session of
  // its own from the root folder (setsid) and waits for it.
  void publishProgram(const std::string& channel, const std::string& build, const QString& program);
  // A subscription of channel named name, with an own launch target
  // "Viewer" that runs exe with arguments.
  QJsonObject followChannel(const QString& name, const std::string& channel,
                            const QString& exe = "bin/viewer");
  // Writes config.json with the team's server and these subscriptions.
  void writeConfig(const QJsonArray& subscriptions);
  QString installDir(const QString& name) const;
  // Queues one sync of the subscription and waits for its end.
  bool syncOnce(const QString& name);
  std::unique_ptr<MainWindow> makeWindow();
  // A real system tray on the display (trayer), ended with the test.
  void startTray();

  // Runs the subscription's first launch target, as its Run button does.
  void launch(MainWindow& window, const QString& name);

  std::vector<ProgramEvent> events() const;
  // The program's starts in the subscription's install folder, oldest first.
  std::vector<ProgramEvent> startsIn(const QString& name) const;
  // Waits for the n-th (from 1) event of that kind and returns it.
  bool waitForEvent(const QString& kind, int n, ProgramEvent* out, int timeoutMs = 30000);
  int countEvents(const QString& kind) const;

  QProcess trayer_;
  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::TempDir temp_{"qblaunch"};
  QString log_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
  std::string member_;
  QStringList followed_;
};

}  // namespace qblaunch
