/*
 * Gives tests the records' look-ups and changes on a whole JSON document. Apart from
 * configServers, which reads its array directly, the look-ups and changes parse the document into
 * Config records, run the records' own operation and turn the outcome back into JSON. Only
 * loadConfig and saveConfig touch the file, so a changed document stays in memory until it is
 * saved.
 */
#include "config_document.h"

#include "quillbeck/install_state.h"

namespace quillbeck {

QJsonObject loadConfig() { return migrateConfig(readJsonObjectFile(configPath())); }

bool saveConfig(const QJsonObject& config) {
  return ConfigStore().update([&config](Config& records) {
    // The records the store hands in are replaced whole, so whatever another writer put into the
    // file since this document was loaded is lost.
    records = parseConfig(config);
    return true;
  });
}

QJsonArray configServers(const QJsonObject& config) {
  return config.value(QStringLiteral("servers")).toArray();
}

QJsonObject findServer(const QJsonObject& config, const QString& server) {
  const Config records = parseConfig(config);
  const ServerEntry* entry = records.findServer(server);
  // An unknown server gives an empty object, which a test can tell by isEmpty().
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

bool ensureServerEntries(QJsonObject& config) {
  Config records = parseConfig(config);
  // When the records report no change, the document is left exactly as it was, not rewritten in
  // the form configJson gives.
  if (!ensureServerEntries(records)) return false;
  config = configJson(records);
  return true;
}

int setInstallRoot(QJsonObject& config, const QString& server, const QString& installRoot) {
  Config records = parseConfig(config);
  const int count = setInstallRoot(records, server, installRoot);
  config = configJson(records);
  return count;
}

ServerRemoval removeServer(QJsonObject& config, const QString& server) {
  Config records = parseConfig(config);
  const ServerRemoval removal = removeServer(records, server);
  config = configJson(records);
  return removal;
}

QString findPublicChannelSubscription(const QJsonObject& config, const QString& channel) {
  return findPublicChannelSubscription(parseConfig(config), channel);
}

}  // namespace quillbeck
