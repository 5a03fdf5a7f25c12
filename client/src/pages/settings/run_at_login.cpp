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
    // A client started with "--config-dir" starts the same configuration at
    // sign-in; the folder is made absolute, as the session starts elsewhere.
    QString exec =
        quoteExecArgument(QDir::toNativeSeparators(QCoreApplication::applicationFilePath()));
    if (const QString dir = qEnvironmentVariable("QUILLBECK_CONFIG_DIR"); !dir.isEmpty()) {
      exec += QStringLiteral(" --config-dir ") +
              quoteExecArgument(QDir::toNativeSeparators(QFileInfo(dir).absoluteFilePath()));
    }
    const QByteArray entry =
        QStringLiteral(
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=%1\n"
            "Exec=%2\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n")
            .arg(escapeValue(QCoreApplication::applicationName()), escapeValue(exec))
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
