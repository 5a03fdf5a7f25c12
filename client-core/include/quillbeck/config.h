// The client configuration, config.json: the servers a machine knows and the
// channels it follows. Every function works on a whole configuration object
// in memory; only saveConfig writes the file.
//
// Server addresses are kept without trailing "/" and compared that way, so
// "https://team.example/" and "https://team.example" name one server.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace quillbeck {

struct Config;

// Result of removeServer.
struct ServerRemoval {
  QStringList removedNames;  // removed subscriptions, in their stored order
  int favoriteCount = 0;     // their own launch targets marked favourite
  bool serverRemoved = false;
};

// The address of the public build server that the client follows without a
// sign-in: "QUILLBECK_PUBLIC_SERVER_URL" when it is set and not empty, else
// the build setting of the client.
QString publicServerUrl();

// A server address as it is stored and compared: every trailing "/" removed.
QString normalizedServer(const QString& server);
// Whether two stored addresses name one server entry.
bool sameServer(const QString& a, const QString& b);

// "QUILLBECK_CONFIG_DIR" + "/config.json" when that variable is set and not
// empty, else the per-user application configuration folder's config.json.
QString configPath();

// The configuration at configPath(), migrated to schema 2; a missing or
// unreadable file gives {"schema_version": 2, "subscriptions": []}. Kept for
// the callers that still hold the document; ConfigStore reads the records.
QJsonObject loadConfig();
// A document of schema 2 as it is; one without "schema_version" that holds
// "subscriptions", "servers" or "theme" is schema 2 and gets the version; any
// other is the old single-server layout (server, channel, download-dir) and
// becomes schema 2.
QJsonObject migrateConfig(const QJsonObject& config);

// Writes the object whole (indented) to configPath(), readable by the current
// user only, atomically. A file there that is not a JSON object is first kept
// beside it as "config.json.bad" (with a warning on standard error). False
// when the folder cannot be made or the file cannot be written. Holds the
// file's lock while it writes (ConfigStore::writeJson).
bool saveConfig(const QJsonObject& config);

QJsonArray configServers(const QJsonObject& config);
QJsonObject findServer(const QJsonObject& config, const QString& server);
QJsonObject findSubscription(const QJsonObject& config, const QString& name);
QString uniqueSubscriptionName(const QJsonObject& config, const QString& base);

void upsertServer(QJsonObject& config, const QString& server, const QString& token,
                  const QString& installRoot);
bool ensureServerEntries(QJsonObject& config);
int setInstallRoot(QJsonObject& config, const QString& server, const QString& installRoot);
ServerRemoval removeServer(QJsonObject& config, const QString& server);

// The same on the records: a server entry for every subscription's server;
// a new install root for the server with its subscriptions' folders
// repointed (their count); the server's entry and subscriptions removed.
bool ensureServerEntries(Config& config);
int setInstallRoot(Config& config, const QString& server, const QString& installRoot);
ServerRemoval removeServer(Config& config, const QString& server);

// home + "/Quillbeck-Builds"
QString defaultInstallRoot();
// The install root that an entry's "install_root" stands for: the default
// root when it is empty, else the root made absolute.
QString effectiveInstallRoot(const QString& installRoot);

QString findPublicChannelSubscription(const QJsonObject& config, const QString& channel);
QJsonObject publicChannelSubscription(const QString& channel);

}  // namespace quillbeck
