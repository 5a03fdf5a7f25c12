#include "pages/settings/run_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include "shell/link_scheme.h"

QString runAtLoginEntryPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
         QStringLiteral("/autostart/") + QCoreApplication::applicationName() +
         QStringLiteral(".desktop");
}

bool runAtLoginEnabled() { return QFile::exists(runAtLoginEntryPath()); }

bool setRunAtLogin(bool on, QString* err) {
  const QString path = runAtLoginEntryPath();
  QString reason;
  if (!on) {
    if (!QFile::exists(path) || QFile::remove(path)) return true;
    reason = QStringLiteral("cannot remove %1").arg(path);
  } else {
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    const QByteArray entry = QStringLiteral(
                                 "[Desktop Entry]\n"
                                 "Type=Application\n"
                                 "Name=%1\n"
                                 "Exec=%2\n"
                                 "Terminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n")
                                 .arg(escapeValue(QCoreApplication::applicationName()),
                                      escapeValue(quoteExecArgument(program)))
                                 .toUtf8();
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(entry) == entry.size() && file.commit()) {
      return true;
    }
    reason = QStringLiteral("%1: %2").arg(path, file.errorString());
  }
  if (err) *err = reason;
  return false;
}
