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
#include <functional>

#include "session.h"

class QNetworkReply;

namespace cli {

using QueryItems = QList<QPair<QString, QString>>;

// One request to the server's API with the request token of the session.
struct RestCall {
  QByteArray method;
  QString path;  // "/api/...", path arguments already in (see routePath)
  QueryItems query;
  const QJsonObject* body = nullptr;  // JSON body; none when null
  bool emptyBody = false;             // an empty octet-stream body
  QString words;                      // the operation words of a failure
};

// Sends the call and waits for its reply. A failure gives ok false and the
// failure text (replyErrorText with the call's words): printed through
// printError, or handed back in failure instead when that is not null.
QJsonObject restCall(Session& session, const QString& server, const RestCall& call, bool& ok,
                     QString* failure = nullptr);

// The address of the route on the server with the query items, each name
// and value percent-encoded whole.
QUrl requestUrl(const QString& server, const QString& path, const QueryItems& query);

// The route with its one path argument put in as a single path segment, so
// that a name can never reach another route ("a/b", "x?y" stay one name).
QString routePath(const char* pattern, const QString& argument);

QJsonObject restGet(Session& session, const QString& server, const QString& path, bool& ok);
// A GET whose failure begins with words instead of the path.
QJsonObject restGet(Session& session, const QString& server, const QString& path,
                    const QString& words, bool& ok);
QJsonObject restDelete(Session& session, const QString& server, const QString& path,
                       const QueryItems& query, const QString& words, bool& ok);
QJsonObject restPostJson(Session& session, const QString& server, const QString& path,
                         const QJsonObject& body, const QString& words, bool& ok);
QJsonObject restPostEmpty(Session& session, const QString& server, const QString& path,
                          const QueryItems& query, const QString& words, bool& ok);
QJsonObject restPutJson(Session& session, const QString& server, const QString& path,
                        const QJsonObject& body, const QString& words, bool& ok);

// A command about the thing its first positional argument names: the
// request it makes once its arguments are counted.
struct NamedRequest {
  QByteArray method;  // a POST goes with an empty body
  const char* path;   // %1 stands for the first positional argument
  QueryItems query;
  QString words;
};

// Resolves the server (resolveServer), wants exactly count positional
// arguments (else the usage), makes the request and reports its answer
// (reportAnswer) with the text printer. The exit code.
int namedRequest(
    Session& session, QStringList& args, int count,
    const std::function<NamedRequest(const QStringList& positional)>& make,
    const std::function<void(const QStringList& positional, const QJsonObject& answer)>& text);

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

// For the commands that never use a servers[] entry's token: "--server
// <url>" taken out of args, else the configured server; the session's active
// token is left empty so that requests carry the fallback token. Empty when
// no server is given or configured (the message has been printed).
QString givenServer(Session& session, QStringList& args);

// The active token, else the fallback token for the server.
QString requestToken(const Session& session, const QString& server);

}  // namespace cli
