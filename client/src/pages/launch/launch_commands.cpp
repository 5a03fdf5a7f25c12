#include "pages/launch/launch_commands.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QPainter>
#include <QThread>
#include <memory>
#include <vector>

#include "platform/close_windows.h"
#include "ui/painted_icons.h"

QIcon favoriteStarIcon(bool favorite) {
  return paintedIcon(16, [favorite](QPainter& p) {
    if (!favorite) return;
    p.setPen(QColor(240, 180, 41));
    p.setFont(QFont(QStringLiteral("Segoe UI"), 11));
    p.drawText(QRect(0, 0, 16, 16), Qt::AlignCenter, QString(QChar(0x2605)));
  });
}

QString launchCommandLine(const QJsonObject& target) {
  auto text = [&target](const char* key) {
    return target.value(QLatin1String(key)).toString().trimmed();
  };
  QStringList parts;
  parts << (target.contains(QStringLiteral("pre_args")) ? text("pre_args") : text("args"));
  if (!target.value(QStringLiteral("ignore_server")).toBool()) parts << text("admin_args");
  parts << text("post_args");
  parts.removeAll(QString());
  QString exe = target.value(QStringLiteral("exe")).toString();
  if (exe.isEmpty()) exe = QStringLiteral("(no file set)");
  return parts.isEmpty() ? exe : exe + QLatin1Char(' ') + parts.join(QLatin1Char(' '));
}

bool startResolvedLaunch(const quillbeck::ResolvedLaunch& resolved, const QString& label,
                         RunningLaunch* launch, QString* error) {
  *launch = RunningLaunch{};
  if (!resolved.isExecutable) {
    return quillbeck::startLaunchTarget(resolved, nullptr, error);
  }
  QString program;
  QStringList arguments;
  if (!quillbeck::launchCommand(resolved, program, arguments, error)) return false;
  platform::DetachedStart start;
  start.program = QDir::toNativeSeparators(program).toStdString();
  for (const QString& argument : arguments) start.arguments.push_back(argument.toStdString());
  start.workingFolder = resolved.workingDir.toStdString();
  std::string err;
  auto process = platform::ProcessHandle::start(start, &err);
  if (!process) {
    if (error) *error = QString::fromStdString(err);
    return false;
  }
  *launch = RunningLaunch{std::move(process), resolved.program, resolved.arguments,
                          resolved.workingDir, label};
  return true;
}

namespace {

using HeldProcesses = std::vector<std::shared_ptr<platform::ProcessHandle>>;

// Whether the program's session, or a process that left it, still runs.
bool anyRunning(const platform::ProcessHandle& process, const HeldProcesses& departed) {
  if (process.sessionRunning()) return true;
  for (const auto& held : departed) {
    if (held->isRunning() || held->sessionRunning()) return true;
  }
  return false;
}

// Waits until none of them runs, at most ms; with keepAlive the client's
// events are handled between short waits, so that the window stays drawn.
bool waitForEnd(const platform::ProcessHandle& process, const HeldProcesses& departed, int ms,
                bool keepAlive) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (!anyRunning(process, departed)) return true;
    const int left = ms - static_cast<int>(clock.elapsed());
    if (left <= 0) return false;
    if (keepAlive) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    // The session is looked at again every few milliseconds; while the
    // program itself runs, its end cuts the pause short.
    const int pause = qBound(0, left, 30);
    if (process.waitForExit(pause)) QThread::msleep(static_cast<unsigned long>(pause));
  }
}

}  // namespace

bool closeProcessWindows(const platform::ProcessHandle& process, int timeoutMs) {
  // What the program started and that left its session (a launcher script
  // that runs its program with setsid) is the program too: it is told now,
  // while it is still a child of the session, and held from here on.
  HeldProcesses departed;
  for (const auto& [id, session] : process.departedProcesses()) {
    if (auto held = platform::ProcessHandle::hold(id, session)) departed.push_back(held);
  }
  std::vector<long> ids = process.sessionProcesses();
  for (const auto& held : departed) ids.push_back(held->processId());
  if (ids.empty()) return true;
  // Every window of the session is asked, so that a launcher script's
  // program closes as the user would close it; a session without windows is
  // asked to end.
  int asked = 0;
  for (long id : ids) asked += platform::askWindowsToClose(id);
  if (asked == 0) {
    process.terminateSession();
    for (const auto& held : departed) held->terminate();
  }
  if (waitForEnd(process, departed, timeoutMs, true)) return true;
  process.killSession();
  for (const auto& held : departed) {
    held->killSession();
    held->kill();
  }
  return waitForEnd(process, departed, 2000, false);
}

QString describeHolders(const std::vector<platform::FolderHolder>& holders) {
  QStringList named;
  for (const platform::FolderHolder& holder : holders) {
    named << QStringLiteral("%1 (process %2)")
                 .arg(QFile::decodeName(QByteArray::fromStdString(holder.program)))
                 .arg(holder.id);
  }
  return named.join(QStringLiteral(", "));
}

void notifyShellOfInstall(const QString&) {}
