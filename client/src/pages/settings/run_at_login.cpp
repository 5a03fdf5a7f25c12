#include "pages/settings/run_at_login.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/whole_file.h"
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
    // Written whole or not at all: an entry a full disk cut short would
    // start nothing, and the one before it stays.
    QDir().mkpath(QFileInfo(path).absolutePath());
    std::string why;
    if (platform::replaceFile(
            QFile::encodeName(path).toStdString(),
            std::string_view(entry.constData(), static_cast<size_t>(entry.size())), false, &why)) {
      return true;
    }
    reason = QStringLiteral("%1: %2").arg(path, QString::fromStdString(why));
  }
  if (err) *err = reason;
  return false;
}
