#include "pages/launch/launch_commands.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QPainter>
#include <QThread>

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

// Waits until no process of the program's session runs, at most ms; with
// keepAlive the client's events are handled between short waits, so that the
// window stays drawn.
bool waitForSessionEnd(const platform::ProcessHandle& process, int ms, bool keepAlive) {
  QElapsedTimer clock;
  clock.start();
  for (;;) {
    if (!process.sessionRunning()) return true;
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
  const std::vector<long> session = process.sessionProcesses();
  if (session.empty()) return true;
  // Every window of the session is asked, so that a launcher script's
  // program closes as the user would close it; a session without windows is
  // asked to end.
  int asked = 0;
  for (long id : session) asked += platform::askWindowsToClose(id);
  if (asked == 0) process.terminateSession();
  if (waitForSessionEnd(process, timeoutMs, true)) return true;
  process.killSession();
  return waitForSessionEnd(process, 2000, false);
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
