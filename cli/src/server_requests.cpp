#include "server_requests.h"

#include "commands.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/requests.h"

namespace cli {

QJsonObject restCall(Session& session, const QString& server, const quillbeck::ApiRequest& request,
                     const QString& words, bool& ok, QString* failure) {
  const QString token = requestToken(session, server);
  if (!tokenMayBeSent(session, server, token, failure)) {
    ok = false;
    return QJsonObject();
  }
  const quillbeck::ApiAnswer answer = session.api().call(server, token, request, words);
  ok = answer.ok || failed(session, answer.error, failure);
  return ok ? answer.json : QJsonObject();
}

bool failed(Session& session, const QString& error, QString* failure) {
  if (failure) {
    *failure = error;
  } else {
    printError(session, error);
  }
  return false;
}

int namedRequest(
    Session& session, QStringList& args, int count,
    const std::function<NamedRequest(const QStringList& positional)>& make,
    const std::function<void(const QStringList& positional, const QJsonObject& answer)>& text) {
  int code = 0;
  const QString server = namedServer(session, args, count, code);
  if (server.isEmpty()) return code;
  const NamedRequest r = make(args);
  bool ok = false;
  const QJsonObject answer = restCall(session, server, r.request, r.words, ok);
  return reportAnswer(session, ok, answer, [&] { text(args, answer); });
}

QString namedServer(Session& session, QStringList& args, int count, int& code) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) {
    code = 1;
    return server;
  }
  if (args.size() == count) return server;
  code = printUsage(session);
  return QString();
}

QUrl joinUrl(const QString& server, const QString& path) { return quillbeck::apiUrl(server, path); }

QString requireConfigValue(Session& session, const QString& key) {
  const quillbeck::Config config = session.store.read();
  const QString value = key == QLatin1String("token") ? config.token : config.server;
  if (value.isEmpty()) {
    printError(session,
               QStringLiteral("'%1' is not configured (quillbeck config set %1 <value>)").arg(key));
  }
  return value;
}

QString resolveServer(Session& session, QStringList& args) {
  QString server = takeOption(args, QStringLiteral("--server"));
  if (server.isEmpty()) server = requireConfigValue(session, QStringLiteral("server"));
  const quillbeck::Config config = session.store.read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  session.activeToken = entry ? entry->token : QString();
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

QString fallbackToken(const Session& session, const QString& server) {
  return quillbeck::fallbackToken(session.store.read(), server, session.activeServer);
}

QString requestToken(const Session& session, const QString& server) {
  return session.activeToken.isEmpty() ? fallbackToken(session, server) : session.activeToken;
}

bool tokenMayBeSent(Session& session, const QString& server, const QString& token,
                    QString* failure) {
  if (token.isEmpty()) return true;
  const quillbeck::PlainHttpConsent consent(session.store.path());
  if (consent.allowsToken(server)) return true;
  session.tokenHeldBack = true;
  QString unreadable;
  if (!consent.readable(&unreadable)) {
    return failed(session,
                  QStringLiteral("nothing was sent to %1 - %2, so no token is sent over plain http")
                      .arg(server, unreadable),
                  failure);
  }
  return failed(session,
                QStringLiteral("nothing was sent to %1 - you chose not to send its token over "
                               "plain http")
                    .arg(server),
                failure);
}

}  // namespace cli
