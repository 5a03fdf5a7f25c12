// The requests of the commands that talk to a quillbeckd server: one blocking
// call per request that sends it, waits for the reply and judges it. A failed
// request has been printed (through printError) when the call returns.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "session.h"

class QNetworkReply;

namespace cli {

using QueryItems = QList<QPair<QString, QString>>;

QJsonObject restGet(Session& session, const QString& server, const QString& path, bool& ok);
QJsonObject restDelete(Session& session, const QString& server, const QString& path,
                       const QueryItems& query, const QString& words, bool& ok);
QJsonObject restPostJson(Session& session, const QString& server, const QString& path,
                         const QJsonObject& body, const QString& words, bool& ok);
QJsonObject restPostEmpty(Session& session, const QString& server, const QString& path,
                          const QueryItems& query, const QString& words, bool& ok);
QJsonObject restPutJson(Session& session, const QString& server, const QString& path,
                        const QJsonObject& body, const QString& words, bool& ok);

// Runs a local event loop until the reply has finished; returns it.
QNetworkReply* waitForReply(QNetworkReply* reply);

// The server without trailing "/" followed by the path.
QUrl joinUrl(const QString& server, const QString& path);

// The configuration's top-level member under the key; when it is empty,
// prints "'key' is not configured (...)" and returns an empty string.
QString requireConfigValue(Session& session, const QString& key);

// Takes "--server <url>" out of args, else the configured server; sets the
// session's active token from that server's entry. Returns the server as
// given (empty when none is configured; the message has been printed).
QString resolveServer(Session& session, QStringList& args);

// The token a request to the server carries when the command has none of
// its own: QUILLBECK_TOKEN when it is set, else the configuration's default
// token, but that one only for the configured default server.
QString fallbackToken(const QString& server);

// The active token, else the fallback token for the server.
QString requestToken(const Session& session, const QString& server);

}  // namespace cli
