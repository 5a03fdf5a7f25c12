#include "server_requests.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <memory>

#include "quillbeck/config.h"
#include "quillbeck/requests.h"

namespace cli {

namespace {

struct Call {
  QByteArray method;
  QString path;
  QueryItems query;
  const QJsonObject* body = nullptr;  // JSON body; none when null
  bool emptyBody = false;             // an empty octet-stream body
  QString words;
};

QJsonObject send(Session& session, const QString& server, const Call& call, bool& ok) {
  QUrl url = quillbeck::apiUrl(server, call.path);
  if (!call.query.isEmpty()) {
    QUrlQuery query;
    query.setQueryItems(call.query);
    url.setQuery(query);
  }
  QNetworkRequest request = quillbeck::authorizedRequest(url, requestToken(session, server));
  QByteArray payload;
  if (call.body) {
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    payload = QJsonDocument(*call.body).toJson(QJsonDocument::Compact);
  } else if (call.emptyBody) {
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/octet-stream"));
  }
  QNetworkAccessManager network;
  std::unique_ptr<QNetworkReply> reply(waitForReply(
      (call.body || call.emptyBody) ? network.sendCustomRequest(request, call.method, payload)
                                    : network.sendCustomRequest(request, call.method)));
  if (reply->error() != QNetworkReply::NoError) {
    printError(session, quillbeck::replyErrorText(reply.get(), call.words));
    ok = false;
    return {};
  }
  ok = true;
  return QJsonDocument::fromJson(reply->readAll()).object();
}

}  // namespace

QJsonObject restGet(Session& session, const QString& server, const QString& path, bool& ok) {
  return send(session, server, Call{"GET", path, {}, nullptr, false, path}, ok);
}

QJsonObject restDelete(Session& session, const QString& server, const QString& path,
                       const QueryItems& query, const QString& words, bool& ok) {
  return send(session, server, Call{"DELETE", path, query, nullptr, false, words}, ok);
}

QJsonObject restPostJson(Session& session, const QString& server, const QString& path,
                         const QJsonObject& body, const QString& words, bool& ok) {
  return send(session, server, Call{"POST", path, {}, &body, false, words}, ok);
}

QJsonObject restPostEmpty(Session& session, const QString& server, const QString& path,
                          const QueryItems& query, const QString& words, bool& ok) {
  return send(session, server, Call{"POST", path, query, nullptr, true, words}, ok);
}

QJsonObject restPutJson(Session& session, const QString& server, const QString& path,
                        const QJsonObject& body, const QString& words, bool& ok) {
  return send(session, server, Call{"PUT", path, {}, &body, false, words}, ok);
}

QNetworkReply* waitForReply(QNetworkReply* reply) {
  if (!reply->isFinished()) {
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return reply;
}

QUrl joinUrl(const QString& server, const QString& path) { return quillbeck::apiUrl(server, path); }

QString requireConfigValue(Session& session, const QString& key) {
  const QString value = quillbeck::loadConfig().value(key).toString();
  if (value.isEmpty()) {
    printError(session,
               QStringLiteral("'%1' is not configured (quillbeck config set %1 <value>)").arg(key));
  }
  return value;
}

QString resolveServer(Session& session, QStringList& args) {
  QString server = takeOption(args, QStringLiteral("--server"));
  if (server.isEmpty()) server = requireConfigValue(session, QStringLiteral("server"));
  const QJsonObject entry = quillbeck::findServer(quillbeck::loadConfig(), server);
  session.activeToken = entry.value(QStringLiteral("token")).toString();
  return server;
}

QString fallbackToken(const QString& server) {
  // A token in the environment was handed to this run for the server it
  // names; the stored default token stays with the default server.
  const QString fromEnvironment = qEnvironmentVariable("QUILLBECK_TOKEN");
  if (!fromEnvironment.isEmpty()) return fromEnvironment;
  return quillbeck::defaultServerToken(quillbeck::loadConfig(), server);
}

QString requestToken(const Session& session, const QString& server) {
  return session.activeToken.isEmpty() ? fallbackToken(server) : session.activeToken;
}

}  // namespace cli
