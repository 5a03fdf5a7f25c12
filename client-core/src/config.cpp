#include "quillbeck/config.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QStandardPaths>
#include <QtGlobal>

namespace quillbeck {

QString publicServerUrl() {
  const QString configured = qEnvironmentVariable("QUILLBECK_PUBLIC_SERVER_URL");
  return configured.isEmpty() ? QStringLiteral(QB_PUBLIC_SERVER_URL) : configured;
}

QString normalizedServer(const QString& server) {
  QString s = server;
  while (s.endsWith(QLatin1Char('/'))) s.chop(1);
  return s;
}

bool sameServer(const QString& a, const QString& b) {
  return normalizedServer(a) == normalizedServer(b);
}

QString configPath() {
  const QString dir = qEnvironmentVariable("QUILLBECK_CONFIG_DIR");
  if (!dir.isEmpty()) return dir + QStringLiteral("/config.json");
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
         QStringLiteral("/config.json");
}

QJsonObject migrateConfig(const QJsonObject& config) {
  if (config.value(QStringLiteral("schema_version")).toInt(1) >= 2) return config;
  // Without a version, a member that only schema 2 has (a file written by
  // hand, or by an older client that left the version out) makes it one,
  // unless the old layout's own members are there: the desktop client wrote
  // its theme into old files too.
  const bool oldMembers =
      config.contains(QStringLiteral("channel")) || config.contains(QStringLiteral("download-dir"));
  if (!config.contains(QStringLiteral("schema_version")) && !oldMembers) {
    for (const char* member : {"subscriptions", "servers", "theme"}) {
      if (!config.contains(QLatin1String(member))) continue;
      QJsonObject current = config;
      current[QStringLiteral("schema_version")] = 2;
      return current;
    }
  }
  QJsonObject out;
  out[QStringLiteral("schema_version")] = 2;
  const QString server = config.value(QStringLiteral("server")).toString();
  const QString channel = config.value(QStringLiteral("channel")).toString();
  const QString downloadDir = config.value(QStringLiteral("download-dir")).toString();
  if (!server.isEmpty()) out[QStringLiteral("server")] = normalizedServer(server);
  QJsonArray subscriptions;
  if (!server.isEmpty() && !channel.isEmpty() && !downloadDir.isEmpty()) {
    QJsonObject sub;
    sub[QStringLiteral("name")] = channel;
    sub[QStringLiteral("server")] = normalizedServer(server);
    sub[QStringLiteral("channel")] = channel;
    sub[QStringLiteral("dir")] = QDir(downloadDir).filePath(channel);
    sub[QStringLiteral("interval_seconds")] = 60;
    sub[QStringLiteral("token")] = QString();
    subscriptions.append(sub);
  }
  out[QStringLiteral("subscriptions")] = subscriptions;
  return out;
}

QString defaultInstallRoot() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::HomeLocation) +
                         QStringLiteral("/Quillbeck-Builds"));
}

QString effectiveInstallRoot(const QString& installRoot) {
  if (installRoot.isEmpty()) return defaultInstallRoot();
  return QDir::cleanPath(QDir(installRoot).absolutePath());
}

namespace {

// The folder as one path, links resolved where it exists.
QString resolvedFolder(const QString& folder) {
  const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
  const QString canonical = QFileInfo(absolute).canonicalFilePath();
  return canonical.isEmpty() ? absolute : canonical;
}

}  // namespace

QString homeInstallRootRefusal(const QString& root) {
  const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  if (root.isEmpty() || home.isEmpty() || resolvedFolder(root) != resolvedFolder(home)) return {};
  return QStringLiteral(
             "%1 is your home folder - an install root there would put every channel straight "
             "into it (a channel named bin would become %2); choose a folder below it, such as %3")
      .arg(QDir::toNativeSeparators(QDir::cleanPath(home)),
           QDir::toNativeSeparators(QDir::cleanPath(home) + QStringLiteral("/bin")),
           QDir::toNativeSeparators(defaultInstallRoot()));
}

QString installFolderName(const QString& channel) {
  QString name = channel;
  for (qsizetype i = 0; i < name.size() && name.at(i) == QLatin1Char('.'); ++i)
    name[i] = QLatin1Char('_');
  return name;
}

}  // namespace quillbeck
