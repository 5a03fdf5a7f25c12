#include "quillbeck/config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtGlobal>
#include <cstdio>

#include "quillbeck/install_state.h"

namespace quillbeck {

namespace {

constexpr QFile::Permissions kOwnerOnlyFile = QFile::ReadOwner | QFile::WriteOwner;
constexpr QFile::Permissions kOwnerOnlyFolder =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

bool sameServer(const QJsonValue& stored, const QString& server) {
  return quillbeck::sameServer(stored.toString(), server);
}

// Creates the folder and its missing parents; every folder made here is
// readable by the current user only.
bool makeOwnerFolder(const QString& folder) {
  QStringList missing;
  QDir dir(folder);
  while (!dir.exists()) {
    missing.prepend(dir.absolutePath());
    if (!dir.cdUp()) break;
  }
  for (const QString& path : missing) {
    if (!QDir().mkdir(path) && !QDir(path).exists()) return false;
    QFile::setPermissions(path, kOwnerOnlyFolder);
  }
  return QDir(folder).exists();
}

// A config.json that is there but holds no JSON object is kept beside it
// before the first save replaces it.
void keepUnreadableConfig(const QString& path) {
  QFile file(path);
  if (!file.exists() || !file.open(QIODevice::ReadOnly)) return;
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
  file.close();
  if (doc.isObject()) return;
  const QString bad = path + ".bad";
  QFile::remove(bad);
  if (QFile::rename(path, bad)) {
    std::fprintf(stderr, "quillbeck: %s is not a valid configuration; it was kept as %s\n",
                 qPrintable(QDir::toNativeSeparators(path)),
                 qPrintable(QDir::toNativeSeparators(bad)));
  }
}

}  // namespace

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

QJsonObject loadConfig() { return migrateConfig(readJsonObjectFile(configPath())); }

QJsonObject migrateConfig(const QJsonObject& config) {
  if (config.value(QStringLiteral("schema_version")).toInt(1) >= 2) return config;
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

bool saveConfig(const QJsonObject& config) {
  const QString path = configPath();
  if (!makeOwnerFolder(QFileInfo(path).absolutePath())) return false;
  keepUnreadableConfig(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.setPermissions(kOwnerOnlyFile);
  file.write(QJsonDocument(config).toJson(QJsonDocument::Indented));
  if (!file.commit()) return false;
  return QFile::setPermissions(path, kOwnerOnlyFile);
}

QJsonArray configServers(const QJsonObject& config) {
  return config.value(QStringLiteral("servers")).toArray();
}

QJsonArray configSubscriptions(const QJsonObject& config) {
  return config.value(QStringLiteral("subscriptions")).toArray();
}

QJsonObject findServer(const QJsonObject& config, const QString& server) {
  for (const QJsonValue& v : configServers(config)) {
    const QJsonObject entry = v.toObject();
    if (sameServer(entry.value(QStringLiteral("server")), server)) return entry;
  }
  return {};
}

QJsonObject findSubscription(const QJsonObject& config, const QString& name) {
  for (const QJsonValue& v : configSubscriptions(config)) {
    const QJsonObject sub = v.toObject();
    if (sub.value(QStringLiteral("name")).toString() == name) return sub;
  }
  return {};
}

QString uniqueSubscriptionName(const QJsonObject& config, const QString& base) {
  auto taken = [&config](const QString& name) {
    for (const QJsonValue& v : configSubscriptions(config)) {
      if (v.toObject().value(QStringLiteral("name")).toString() == name) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  for (int n = 2;; ++n) {
    const QString name = base + QStringLiteral("-%1").arg(n);
    if (!taken(name)) return name;
  }
}

void upsertServer(QJsonObject& config, const QString& server, const QString& token,
                  const QString& installRoot) {
  QJsonArray servers = configServers(config);
  for (qsizetype i = 0; i < servers.size(); ++i) {
    QJsonObject entry = servers.at(i).toObject();
    if (!sameServer(entry.value(QStringLiteral("server")), server)) continue;
    entry[QStringLiteral("server")] = normalizedServer(server);
    entry[QStringLiteral("token")] = token;
    entry[QStringLiteral("install_root")] = installRoot;
    servers[i] = entry;
    config[QStringLiteral("servers")] = servers;
    return;
  }
  QJsonObject entry;
  entry[QStringLiteral("server")] = normalizedServer(server);
  entry[QStringLiteral("token")] = token;
  entry[QStringLiteral("install_root")] = installRoot;
  servers.append(entry);
  config[QStringLiteral("servers")] = servers;
}

bool ensureServerEntries(QJsonObject& config) {
  bool added = false;
  for (const QJsonValue& v : configSubscriptions(config)) {
    const QString server = v.toObject().value(QStringLiteral("server")).toString();
    if (server.isEmpty() || !findServer(config, server).isEmpty()) continue;
    upsertServer(config, server, QString(), QString());
    added = true;
  }
  return added;
}

int setInstallRoot(QJsonObject& config, const QString& server, const QString& installRoot) {
  const QString token = findServer(config, server).value(QStringLiteral("token")).toString();
  upsertServer(config, server, token, installRoot);
  const QDir root(effectiveInstallRoot(installRoot));
  QJsonArray subscriptions = configSubscriptions(config);
  int count = 0;
  for (qsizetype i = 0; i < subscriptions.size(); ++i) {
    QJsonObject sub = subscriptions.at(i).toObject();
    if (!sameServer(sub.value(QStringLiteral("server")), server)) continue;
    sub[QStringLiteral("dir")] =
        root.absoluteFilePath(sub.value(QStringLiteral("channel")).toString());
    subscriptions[i] = sub;
    ++count;
  }
  config[QStringLiteral("subscriptions")] = subscriptions;
  return count;
}

ServerRemoval removeServer(QJsonObject& config, const QString& server) {
  ServerRemoval removal;
  QJsonArray keptSubscriptions;
  for (const QJsonValue& v : configSubscriptions(config)) {
    const QJsonObject sub = v.toObject();
    if (!sameServer(sub.value(QStringLiteral("server")), server)) {
      keptSubscriptions.append(v);
      continue;
    }
    removal.removedNames.append(sub.value(QStringLiteral("name")).toString());
    for (const QJsonValue& t : sub.value(QStringLiteral("launch_targets")).toArray()) {
      if (t.toObject().value(QStringLiteral("favorite")).toBool()) ++removal.favoriteCount;
    }
  }
  config[QStringLiteral("subscriptions")] = keptSubscriptions;
  QJsonArray keptServers;
  for (const QJsonValue& v : configServers(config)) {
    if (sameServer(v.toObject().value(QStringLiteral("server")), server)) {
      removal.serverRemoved = true;
    } else {
      keptServers.append(v);
    }
  }
  config[QStringLiteral("servers")] = keptServers;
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
  for (const QJsonValue& v : configSubscriptions(config)) {
    const QJsonObject sub = v.toObject();
    if (sameServer(sub.value(QStringLiteral("server")), publicServerUrl()) &&
        sub.value(QStringLiteral("channel")).toString() == channel) {
      return sub.value(QStringLiteral("name")).toString();
    }
  }
  return {};
}

QJsonObject publicChannelSubscription(const QString& channel) {
  QJsonObject sub;
  sub[QStringLiteral("name")] = QStringLiteral("quillbeck-") + channel;
  sub[QStringLiteral("server")] = publicServerUrl();
  sub[QStringLiteral("channel")] = channel;
  sub[QStringLiteral("dir")] =
      QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                      QStringLiteral("/builds/") + channel);
  sub[QStringLiteral("interval_seconds")] = -1;
  sub[QStringLiteral("self_heal")] = -1;
  sub[QStringLiteral("token")] = QString();
  return sub;
}

}  // namespace quillbeck
