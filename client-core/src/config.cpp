#include "quillbeck/config.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QtGlobal>

#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"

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

QJsonObject loadConfig() { return ConfigStore().readJson(); }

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

bool saveConfig(const QJsonObject& config) { return ConfigStore().writeJson(config); }

QJsonArray configServers(const QJsonObject& config) {
  return config.value(QStringLiteral("servers")).toArray();
}

QJsonObject findServer(const QJsonObject& config, const QString& server) {
  const Config records = parseConfig(config);
  const ServerEntry* entry = records.findServer(server);
  return entry ? serverEntryJson(*entry) : QJsonObject();
}

QJsonObject findSubscription(const QJsonObject& config, const QString& name) {
  const Config records = parseConfig(config);
  const Subscription* sub = records.findSubscription(name);
  return sub ? subscriptionJson(*sub) : QJsonObject();
}

QString uniqueSubscriptionName(const QJsonObject& config, const QString& base) {
  return uniqueSubscriptionName(parseConfig(config), base);
}

void upsertServer(QJsonObject& config, const QString& server, const QString& token,
                  const QString& installRoot) {
  Config records = parseConfig(config);
  upsertServer(records, server, token, installRoot);
  config = configJson(records);
}

bool ensureServerEntries(Config& config) {
  bool added = false;
  for (const Subscription& sub : QList<Subscription>(config.subscriptions)) {
    if (sub.server.isEmpty() || config.findServer(sub.server)) continue;
    upsertServer(config, sub.server, QString(), QString());
    added = true;
  }
  return added;
}

bool ensureServerEntries(QJsonObject& config) {
  Config records = parseConfig(config);
  if (!ensureServerEntries(records)) return false;
  config = configJson(records);
  return true;
}

int setInstallRoot(Config& config, const QString& server, const QString& installRoot) {
  const ServerEntry* entry = config.findServer(server);
  upsertServer(config, server, entry ? entry->token : QString(), installRoot);
  const QDir root(effectiveInstallRoot(installRoot));
  int count = 0;
  for (Subscription& sub : config.subscriptions) {
    if (!sameServer(sub.server, server)) continue;
    sub.dir = root.absoluteFilePath(sub.channel);
    ++count;
  }
  return count;
}

int setInstallRoot(QJsonObject& config, const QString& server, const QString& installRoot) {
  Config records = parseConfig(config);
  const int count = setInstallRoot(records, server, installRoot);
  config = configJson(records);
  return count;
}

ServerRemoval removeServer(Config& config, const QString& server) {
  ServerRemoval removal;
  QList<Subscription> kept;
  for (const Subscription& sub : config.subscriptions) {
    if (!sameServer(sub.server, server)) {
      kept.append(sub);
      continue;
    }
    removal.removedNames.append(sub.name);
    for (const QJsonValue& t : sub.stored.value(QStringLiteral("launch_targets")).toArray()) {
      if (t.toObject().value(QStringLiteral("favorite")).toBool()) ++removal.favoriteCount;
    }
  }
  config.subscriptions = kept;
  QList<ServerEntry> keptServers;
  for (const ServerEntry& entry : config.servers) {
    if (sameServer(entry.server, server)) {
      removal.serverRemoved = true;
    } else {
      keptServers.append(entry);
    }
  }
  config.servers = keptServers;
  return removal;
}

ServerRemoval removeServer(QJsonObject& config, const QString& server) {
  Config records = parseConfig(config);
  const ServerRemoval removal = removeServer(records, server);
  config = configJson(records);
  return removal;
}

QString defaultInstallRoot() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::HomeLocation) +
                         QStringLiteral("/Quillbeck-Builds"));
}

QString effectiveInstallRoot(const QString& installRoot) {
  if (installRoot.isEmpty()) return defaultInstallRoot();
  return QDir::cleanPath(QDir(installRoot).absolutePath());
}

QString findPublicChannelSubscription(const QJsonObject& config, const QString& channel) {
  for (const Subscription& sub : parseConfig(config).subscriptions) {
    if (sameServer(sub.server, publicServerUrl()) && sub.channel == channel) return sub.name;
  }
  return {};
}

QJsonObject publicChannelSubscription(const QString& channel) {
  Subscription sub;
  sub.name = QStringLiteral("quillbeck-") + channel;
  sub.server = publicServerUrl();
  sub.channel = channel;
  sub.dir = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                            QStringLiteral("/builds/") + channel);
  return subscriptionJson(sub);
}

}  // namespace quillbeck
