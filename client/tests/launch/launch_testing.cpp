/*
 * Runs windowed test programs as real processes and ties what they do back to the subscription
 * that launched them. A test publishes a build, writes a configuration that follows its channel,
 * syncs it into a folder under temp_ and launches it from there. The programs report through one
 * shared log file, which the event methods read afresh on each call, so waiting for a program
 * means polling that file. Teardown relies on the same layout: it ends launches by subscription
 * name first, then looks for processes whose executable lies under temp_.
 */
#include "launch_testing.h"

#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pages/launch/launcher.h"
#include "platform/process_handle.h"
#include "qbtest/qt_process.h"
#include "quillbeck/config.h"
#include "quillbeck/launch_targets.h"

namespace qblaunch {

QString politeProgram() { return QString::fromStdString(qbtest::inBuild(QB_WINDOW_PROGRAM)); }
QString stubbornProgram() {
  return QString::fromStdString(qbtest::inBuild(QB_STUBBORN_WINDOW_PROGRAM));
}

void LaunchTest::SetUp() {
  // The path goes into this process's environment, which child processes inherit, so it has to be
  // set before a test launches a program.
  log_ = QString::fromStdString(temp_.str()) + "/program.log";
  ::setenv("QB_WINDOW_PROGRAM_LOG", log_.toUtf8().constData(), 1);
  member_ = team_.token("mem");
}

namespace {

// The processes that run a program of the test's folder.
std::vector<pid_t> programsOf(const std::string& folder) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries are process ids; others, such as "self", would make std::stoi throw.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // With ec, a process that ended since the listing, or whose link may not be read, is skipped
    // instead of throwing.
    const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
    // The added slash keeps /tmp/a from matching /tmp/ab/viewer. A running script is not found
    // this way, since its exe link names the interpreter.
    if (!ec && exe.rfind(folder + "/", 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace

void LaunchTest::TearDown() {
  if (trayer_.state() != QProcess::NotRunning) {
    trayer_.kill();
    trayer_.waitForFinished();
  }
  // Whatever a test left running is ended, with what it started, through
  // the handles it is held by.
  for (const QString& name : followed_) {
    const RunningLaunch launch = scheduler_.runningLaunches()->value(name);
    if (!launch.process) continue;
    // What left the session (a script that runs its program with setsid)
    // is held while it is still the session's child, and ended with it.
    std::vector<std::shared_ptr<platform::ProcessHandle>> departed;
    for (const auto& [id, session] : launch.process->departedProcesses()) {
      if (auto held = platform::ProcessHandle::hold(id, session)) departed.push_back(held);
    }
    launch.process->killSession();
    for (const auto& held : departed) {
      held->killSession();
      held->kill();
    }
    // The result is not checked here: a program still alive after ten seconds is caught by the
    // search of /proc below.
    qbdesktop::waitFor(
        [&] {
          if (launch.process->sessionRunning()) return false;
          for (const auto& held : departed)
            if (held->isRunning()) return false;
          return true;
        },
        10000);
  }
  // A program of the test that the handles no longer reach (one that
  // started a session of its own) is the test's too: it is ended, and named.
  const std::vector<pid_t> left = programsOf(temp_.str());
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_TRUE(left.empty()) << left.size() << " program(s) of the test were still running";
  // SIGKILL takes effect asynchronously, so the processes may outlive the call for a moment.
  qbdesktop::waitFor([&] { return programsOf(temp_.str()).empty(); }, 10000);
}

void LaunchTest::publishProgram(const std::string& channel, const std::string& build,
                                const QString& program) {
  const QByteArray bytes = qbdesktop::fileBytes(program);
  // A failed assertion leaves only this method: nothing is published, and the calling test goes on
  // unless it checks HasFatalFailure().
  ASSERT_FALSE(bytes.isEmpty()) << program.toStdString();
  // leave.sh works out its folder before cd, so it needs to be started by an absolute path. Its
  // wait keeps the script alive as the parent of the viewer that setsid moved to another session.
  team_.publish(channel, build,
                {{"bin/viewer", bytes.toStdString()},
                 {"bin/build.txt", build},
                 {"bin/wrap.sh", "#!/bin/sh\n\"$(dirname \"$0\")/viewer\" \"$@\"\n"},
                 {"bin/leave.sh",
                  "#!/bin/sh\nd=$(dirname \"$0\")\ncd /\nsetsid \"$d/viewer\" \"$@\" &\nwait\n"}});
}

QJsonObject LaunchTest::followChannel(const QString& name, const std::string& channel,
                                      const QString& exe) {
  QJsonObject sub = qbclient::subscription(name, team_.url(), QString::fromStdString(channel),
                                           installDir(name), QString::fromStdString(member_));
  sub.insert("interval_seconds", 0);
  // TearDown ends launches by the names in this list; a subscription built without this method is
  // not in it.
  followed_ << name;
  sub.insert("launch_targets", QJsonArray{QJsonObject{{"label", "Viewer"},
                                                      {"exe", exe},
                                                      {"pre_args", "--level 3"},
                                                      {"post_args", "\"two words\""},
                                                      {"favorite", true}}});
  return sub;
}

void LaunchTest::writeConfig(const QJsonArray& subscriptions) {
  QJsonObject config{{"schema_version", 2},
                     {"servers", QJsonArray{QJsonObject{{"server", team_.url()},
                                                        {"token", QString::fromStdString(member_)},
                                                        {"install_root", ""}}}},
                     {"subscriptions", subscriptions}};
  cfg_.write(QJsonDocument(config).toJson().toStdString());
  // The reload comes after the write, so that the scheduler sees the new file.
  scheduler_.reload();
}

QString LaunchTest::installDir(const QString& name) const {
  // Staying under temp_ lets TearDown find leftover programs, and startsIn compares this exact
  // string with the logged working folder.
  return QString::fromStdString(temp_.str()) + "/builds/" + name;
}

bool LaunchTest::syncOnce(const QString& name) {
  // The spy exists before the sync is queued, so an early end is not missed. Only the name is
  // compared: true means the sync ended, not that it succeeded.
  QSignalSpy ended(&scheduler_, &SyncScheduler::syncEnded);
  scheduler_.enqueue(name, false);
  return qbdesktop::waitFor(
      [&] {
        for (const auto& args : ended) {
          if (args.at(0).toString() == name) return true;
        }
        return false;
      },
      120000);
}

void LaunchTest::startTray() {
  qbtest::dieWithTest(trayer_);
  trayer_.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request",
                           "--height", "28", "--SetDockType", "true"});
  ASSERT_TRUE(trayer_.waitForStarted());
  // A started process need not have its window yet, so the display is polled until xdotool prints
  // a window id.
  ASSERT_TRUE(qbdesktop::waitFor(
      [] {
        QProcess search;
        qbtest::dieWithTest(search);
        search.start("xdotool", {"search", "--class", "trayer"});
        search.waitForFinished(30000);
        return !search.readAllStandardOutput().trimmed().isEmpty();
      },
      20000));
}

std::unique_ptr<MainWindow> LaunchTest::makeWindow() {
  // The window gets pointers to the fixture's own members, so it must be destroyed before the
  // fixture is.
  return std::make_unique<MainWindow>(&scheduler_, &reconciler_);
}

std::vector<ProgramEvent> LaunchTest::events() const {
  std::vector<ProgramEvent> out;
  QFile file(log_);
  // No log yet counts as no events, which lets the waiting methods poll before the program has
  // written anything.
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.isEmpty()) continue;
    const QStringList fields = QString::fromUtf8(line).split('\t');
    ProgramEvent e;
    e.kind = fields.value(0);
    e.pid = fields.value(1).toLongLong();
    if (e.kind == "start") {
      e.workingDir = fields.value(2);
      e.build = fields.value(3);
      // Arguments are the tab-separated fields from the fifth on, so one with a space stays whole:
      // "start", "42", "/b", "b1", "--level", "3" gives the two arguments "--level" and "3".
      e.arguments = fields.mid(4);
    }
    out.push_back(e);
  }
  return out;
}

void LaunchTest::launch(MainWindow& window, const QString& name) {
  // The subscription is read from the saved configuration, so writeConfig has to come first, and
  // it needs at least one launch target for at(0).
  const QJsonObject sub = quillbeck::findSubscription(quillbeck::loadConfig(), name);
  window.launcher()->launchTarget(sub, quillbeck::effectiveLaunchTargets(sub).at(0).toObject());
}

std::vector<ProgramEvent> LaunchTest::startsIn(const QString& name) const {
  std::vector<ProgramEvent> starts;
  for (const ProgramEvent& e : events()) {
    if (e.kind == "start" && e.workingDir == installDir(name)) starts.push_back(e);
  }
  return starts;
}

int LaunchTest::countEvents(const QString& kind) const {
  int n = 0;
  for (const ProgramEvent& e : events()) n += e.kind == kind;
  return n;
}

bool LaunchTest::waitForEvent(const QString& kind, int n, ProgramEvent* out, int timeoutMs) {
  return qbdesktop::waitFor(
      [&] {
        int seen = 0;
        for (const ProgramEvent& e : events()) {
          // seen grows only on a matching kind: with start, shown, start in the log, n = 2 picks
          // the third line. On a timeout out is left untouched.
          if (e.kind == kind && ++seen == n) {
            if (out) *out = e;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
}

}  // namespace qblaunch
