/*
 * Settles which server a command talks to, sends one blocking request under the token for that
 * server and turns a failure into words. resolveServer comes first: through useServer it leaves
 * the active server and token in the session, where requestToken and fallbackToken pick them up.
 * restCall then passes through releasedToken, which keeps each token it was given in the session
 * so that later requests reuse it. Errors run through failureText for advice and through failed,
 * which either prints them or hands them to the caller.
 */
#include "server_requests.h"

#include "commands.h"
#include "plain_http_question.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/requests.h"

namespace cli {

QJsonObject restCall(Session& session, const QString& server, const quillbeck::ApiRequest& request,
                     const QString& words, bool& ok, QString* failure) {
  quillbeck::SendableToken token;
  // An anonymous request stops at the first test, so no token is looked up, nobody is asked about
  // plain http, and the call gets the token as default-constructed.
  if (!request.anonymous && !releasedToken(session, server, token, failure)) {
    ok = false;
    return QJsonObject();
  }
  const quillbeck::ApiAnswer answer = session.api().call(server, token, request, words);
  // failed always returns false, so the right-hand side reports the error and leaves ok false in
  // one expression.
  ok = answer.ok ||
       failed(session, failureText(session, server, answer.error, answer.status), failure);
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
  // make may index its arguments freely: namedServer has taken out --server and checked that
  // exactly count entries are left.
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
  // Every key other than "token" reads the server, so a new key needs its own branch here.
  const QString value = key == QLatin1String("token") ? config.token : config.server;
  if (value.isEmpty()) {
    printError(session,
               QStringLiteral("'%1' is not configured (quillbeck config set %1 <value>)").arg(key));
  }
  return value;
}

QString resolveServer(Session& session, QStringList& args) {
  // A trailing --server without a value stays in args, so a caller that counts its arguments sees
  // one too many. An empty value counts as not given and leads to the configured server.
  QString server = takeOption(args, QStringLiteral("--server"));
  if (server.isEmpty()) server = requireConfigValue(session, QStringLiteral("server"));
  // What the command's advice names (set-token, login, join) must be an
  // address those commands take.
  if (!server.isEmpty() && !checkServerAddress(session, server)) server.clear();
  // This runs for an empty server too, so the session does not keep the server of an earlier call.
  useServer(session, server);
  return server;
}

void useServer(Session& session, const QString& server) {
  const quillbeck::Config config = session.store.read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  // The token is copied into the session while config, which the entry was looked up in, is still
  // alive.
  session.activeToken = entry ? entry->token : QString();
  session.activeServer = server;
}

QString fallbackToken(const Session& session, const QString& server) {
  return quillbeck::fallbackToken(session.store.read(), server, session.activeServer);
}

QString requestToken(const Session& session, const QString& server) {
  // The active token and server come from useServer; without that call first, a server given by
  // --server has no influence here.
  return quillbeck::requestToken(session.store.read(), server, session.activeToken,
                                 session.activeServer);
}

bool releasedToken(Session& session, const QString& server, quillbeck::SendableToken& token,
                   QString* failure) {
  const QString value = requestToken(session, server);
  // The token is part of the key, so another token for the same server is put to the consent
  // record again instead of passing under the earlier answer.
  const QString key = quillbeck::normalizedServer(server) + QLatin1Char('\n') + value;
  const auto kept = session.releasedTokens.constFind(key);
  if (kept != session.releasedTokens.constEnd()) {
    token = *kept;
    return true;
  }
  QString note;
  const std::optional<quillbeck::SendableToken> released =
      quillbeck::PlainHttpConsent(session.store.path())
          .release(server, value, plainHttpAsker(session), &note);
  if (!released) {
    // A caller that takes the failure decides what it means for the command.
    if (!failure) session.tokenHeldBack = true;
    return failed(session, QStringLiteral("nothing was sent to %1 - %2").arg(server, note),
                  failure);
  }
  // The note goes to the error stream, which keeps standard output parseable under --json. Later
  // requests with the same key return above and do not repeat it.
  if (!note.isEmpty()) session.err() << server << ": " << note << '\n';
  // Only a release is remembered. After a refusal the next request goes through the consent record
  // again.
  session.releasedTokens.insert(key, *released);
  token = *released;
  return true;
}

QString failureText(const Session& session, const QString& server, const QString& error,
                    int status) {
  if (status == 412) {
    // The server's own advice ("reload it and try again") is what this
    // command's own words say for the command line.
    QString changed = error;
    const QString serverAdvice = QStringLiteral(" - reload it and try again");
    // "list changed - reload it and try again" becomes "list changed" before the new ending is
    // added; a text with another ending is kept whole.
    if (changed.endsWith(serverAdvice)) changed.chop(serverAdvice.size());
    return changed + QStringLiteral(
                         " - someone changed it while this command ran, so nothing "
                         "was saved: run the command again");
  }
  if (status != 401) return error;
  const QString key = quillbeck::normalizedServer(server);
  const quillbeck::Config config = session.store.read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  // A server without an entry is treated like a typed token and gets the general set-token advice
  // after the switch.
  switch (entry ? quillbeck::tokenSource(*entry) : quillbeck::TokenSource::Typed) {
    case quillbeck::TokenSource::SignIn:
      return error +
             QStringLiteral(" - a sign-in holds for a day: sign in again with 'quillbeck login %1'")
                 .arg(key);
    case quillbeck::TokenSource::Invite:
      return error + QStringLiteral(
                         " - the token this machine got when it joined is no longer taken (a "
                         "user disabled once keeps its old tokens refused): ask for a new invite "
                         "and run 'quillbeck join %1 <code>'")
                         .arg(key);
    case quillbeck::TokenSource::Typed:
      break;
  }
  return error + QStringLiteral(
                     " - store a token for this server with 'quillbeck server set-token %1 "
                     "<token>', or set QUILLBECK_TOKEN")
                     .arg(key);
}

bool checkServerAddress(Session& session, const QString& server) {
  const QUrl url(server);
  const QString scheme = url.scheme().toLower();
  const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
  if (web && !url.host().isEmpty()) {
    // A port and a path are accepted, while a bare "?" or "#" with nothing behind it is already
    // refused.
    if (url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment()) return true;
    printError(session, QStringLiteral("'%1' is not a server address - it has a part a server "
                                       "address has none of (a user name, a ? or a #)")
                            .arg(server));
    return false;
  }
  const QString rest = server.section(QStringLiteral("://"), -1);
  if (web || rest.isEmpty()) {
    // The scheme is there (or nothing else is): what is missing is the
    // server itself.
    printError(session, QStringLiteral("'%1' is not a server address - it names no server, such as "
                                       "http://quillbeck.example.org:8080")
                            .arg(server));
    return false;
  }
  printError(session, QStringLiteral("'%1' is not a server address - it needs http:// or "
                                     "https:// in front, such as http://%2")
                          .arg(server, server.section(QStringLiteral("://"), -1)));
  return false;
}

}  // namespace cli
