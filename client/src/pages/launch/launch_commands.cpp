#include "pages/launch/launch_commands.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QPainter>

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

// Waits for the process to end, at most ms; with keepAlive the client's
// events are handled between short waits, so that the window stays drawn.
bool waitForEnd(const platform::ProcessHandle& process, int ms, bool keepAlive) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    if (keepAlive) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const int left = ms - static_cast<int>(clock.elapsed());
    if (process.waitForExit(keepAlive ? qBound(0, left, 30) : qMax(0, left))) return true;
  }
  return !process.isRunning();
}

}  // namespace

bool closeProcessWindows(const platform::ProcessHandle& process, int timeoutMs) {
  if (!process.isRunning()) return true;
  // The process is ours and not yet reaped, so its id cannot have passed to
  // another program while the windows are looked up.
  if (platform::askWindowsToClose(process.processId()) == 0) process.terminate();
  if (waitForEnd(process, timeoutMs, true)) return true;
  process.kill();
  return waitForEnd(process, 2000, false);
}

void notifyShellOfInstall(const QString&) {}
