#include "server_requests.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>
#include <memory>

#include "commands.h"
#include "quillbeck/config.h"
#include "quillbeck/requests.h"

namespace cli {

QJsonObject restCall(Session& session, const QString& server, const RestCall& call, bool& ok,
                     QString* failure) {
  const QUrl url = requestUrl(server, call.path, call.query);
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
    const QString text = quillbeck::replyErrorText(reply.get(), call.words);
    if (failure) {
      *failure = text;
    } else {
      printError(session, text);
    }
    ok = false;
    return {};
  }
  ok = true;
  return QJsonDocument::fromJson(reply->readAll()).object();
}

QUrl requestUrl(const QString& server, const QString& path, const QueryItems& query) {
  QUrl url = quillbeck::apiUrl(server, path);
  if (query.isEmpty()) return url;
  // Every item encoded whole: a "+", "&" or "%" in a name or a file's path
  // reaches the server as typed.
  QUrlQuery items;
  for (const auto& [name, value] : query) {
    items.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(name)),
                       QString::fromLatin1(QUrl::toPercentEncoding(value)));
  }
  url.setQuery(items);
  return url;
}

QString routePath(const char* pattern, const QString& argument) {
  return QString::fromLatin1(pattern).arg(quillbeck::pathSegment(argument));
}

QJsonObject restGet(Session& session, const QString& server, const QString& path, bool& ok) {
  return restGet(session, server, path, path, ok);
}

QJsonObject restGet(Session& session, const QString& server, const QString& path,
                    const QString& words, bool& ok) {
  return restCall(session, server, RestCall{"GET", path, {}, nullptr, false, words}, ok);
}

QJsonObject restDelete(Session& session, const QString& server, const QString& path,
                       const QueryItems& query, const QString& words, bool& ok) {
  return restCall(session, server, RestCall{"DELETE", path, query, nullptr, false, words}, ok);
}

QJsonObject restPostJson(Session& session, const QString& server, const QString& path,
                         const QJsonObject& body, const QString& words, bool& ok) {
  return restCall(session, server, RestCall{"POST", path, {}, &body, false, words}, ok);
}

QJsonObject restPostEmpty(Session& session, const QString& server, const QString& path,
                          const QueryItems& query, const QString& words, bool& ok) {
  return restCall(session, server, RestCall{"POST", path, query, nullptr, true, words}, ok);
}

QJsonObject restPutJson(Session& session, const QString& server, const QString& path,
                        const QJsonObject& body, const QString& words, bool& ok) {
  return restCall(session, server, RestCall{"PUT", path, {}, &body, false, words}, ok);
}

int namedRequest(
    Session& session, QStringList& args, int count,
    const std::function<NamedRequest(const QStringList& positional)>& make,
    const std::function<void(const QStringList& positional, const QJsonObject& answer)>& text) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (args.size() != count) return printUsage(session);
  const NamedRequest r = make(args);
  QString path = QString::fromLatin1(r.path);
  if (path.contains(QLatin1String("%1"))) path = routePath(r.path, args.at(0));
  bool ok = false;
  const QJsonObject answer = restCall(
      session, server, RestCall{r.method, path, r.query, nullptr, r.method == "POST", r.words}, ok);
  return reportAnswer(session, ok, answer, [&] { text(args, answer); });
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
  session.activeServer = server;
  return server;
}

QString givenServer(Session& session, QStringList& args) {
  QString server = takeOption(args, QStringLiteral("--server"));
  if (server.isEmpty()) server = requireConfigValue(session, QStringLiteral("server"));
  session.activeToken.clear();
  session.activeServer = server;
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
