// Running a launch target until the launch panel brings the full version.
#include <QDesktopServices>
#include <QDir>
#include <QJsonObject>
#include <QMessageBox>
#include <QUrl>

#include "quillbeck/launch_targets.h"
#include "ui/main_window.h"

// Builds the one-line text shown for a target: the executable, the user's first arguments, the
// channel's arguments unless "ignore_server" is set, then the user's last arguments. Blank parts
// are dropped and the rest trimmed, so no double spaces appear. With exe "a.exe", pre_args "-x ",
// admin_args "-s" and an empty post_args the text is "a.exe -x -s"; with ignore_server it is
// "a.exe -x".
QString launchCommandLine(const QJsonObject& target) {
  QStringList parts;
  // The key's presence decides, not its content: an empty "pre_args" still wins over an old
  // "args".
  parts << (target.contains(QStringLiteral("pre_args"))
                ? target.value(QStringLiteral("pre_args")).toString()
                : target.value(QStringLiteral("args")).toString());
  if (!target.value(QStringLiteral("ignore_server")).toBool()) {
    parts << target.value(QStringLiteral("admin_args")).toString();
  }
  parts << target.value(QStringLiteral("post_args")).toString();
  QStringList kept;
  for (const QString& part : parts) {
    if (!part.trimmed().isEmpty()) kept << part.trimmed();
  }
  const QString exe = target.value(QStringLiteral("exe")).toString();
  QString text = exe.isEmpty() ? QStringLiteral("(no file set)") : exe;
  if (!kept.isEmpty()) text += QLatin1Char(' ') + kept.join(QLatin1Char(' '));
  return text;
}

void MainWindow::launchTarget(const QJsonObject& subscription, const QJsonObject& target) {
  const quillbeck::ResolvedLaunch resolved =
      quillbeck::resolveLaunchTarget(subscription, target, {});
  // A target that does not resolve ends here, before its program is used.
  if (!resolved.ok) {
    QMessageBox::warning(this, QStringLiteral("Run"),
                         QStringLiteral("Cannot run this launch target: %1").arg(resolved.error));
    return;
  }
  // Executables and scripts are started with their resolved launch; any other file is opened by
  // the desktop's handler for its type.
  const bool started = resolved.isExecutable || resolved.isScript
                           ? quillbeck::startLaunchTarget(resolved)
                           : QDesktopServices::openUrl(QUrl::fromLocalFile(resolved.program));
  if (!started) {
    QMessageBox::warning(
        this, QStringLiteral("Run"),
        QStringLiteral("Could not launch:\n%1").arg(QDir::toNativeSeparators(resolved.program)));
  }
}
