// config.json as one JSON document, for tests: a test writes a document
// whole, reads it back and looks into it without the records. Saving goes
// through the clients' own ConfigStore, so the file is written as the
// programs write it (under its lock, whole, readable by the owner only).
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace quillbeck {

// The configuration at configPath(), migrated to schema 2; a missing or
// unreadable file gives {"schema_version": 2, "subscriptions": []}.
QJsonObject loadConfig();
// Replaces config.json with the document through ConfigStore::update;
// false when the store could not write it.
bool saveConfig(const QJsonObject& config);

// The same look-ups and changes as the records' own, on a document.
QJsonArray configServers(const QJsonObject& config);
QJsonObject findServer(const QJsonObject& config, const QString& server);
QJsonObject findSubscription(const QJsonObject& config, const QString& name);
QString uniqueSubscriptionName(const QJsonObject& config, const QString& base);
void upsertServer(QJsonObject& config, const QString& server, const QString& token,
                  const QString& installRoot);
bool ensureServerEntries(QJsonObject& config);
int setInstallRoot(QJsonObject& config, const QString& server, const QString& installRoot);
ServerRemoval removeServer(QJsonObject& config, const QString& server);
QString findPublicChannelSubscription(const QJsonObject& config, const QString& channel);

}  // namespace quillbeck
