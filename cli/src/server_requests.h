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

#include "commands.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "session.h"

namespace cli {

using QueryItems = quillbeck::QueryItems;

// Sends the request (a route of quillbeck::api) with the request token of the
// session and waits for its answer. A failure gives ok false and the failure
// text ("<words> failed ...", words being the route's path when empty):
// printed through printError, or handed back in failure instead when that is
// not null.
QJsonObject restCall(Session& session, const QString& server, const quillbeck::ApiRequest& request,
                     const QString& words, bool& ok, QString* failure = nullptr);

// Hands a failure back in failure when that is not null, else prints it.
// Always false.
bool failed(Session& session, const QString& error, QString* failure);

// A command about the thing its first positional argument names: the
// request it makes once its arguments are counted.
struct NamedRequest {
  quillbeck::ApiRequest request;
  QString words;
};

// Resolves the server (resolveServer), wants exactly count positional
// arguments (else the usage), makes the request and reports its answer
// (reportAnswer) with the text printer. The exit code.
int namedRequest(
    Session& session, QStringList& args, int count,
    const std::function<NamedRequest(const QStringList& positional)>& make,
    const std::function<void(const QStringList& positional, const QJsonObject& answer)>& text);

// The server of a command about a named thing (resolveServer), its
// positional arguments counted: empty, with the exit code in code, when the
// command stops there (no server, or the usage printed).
QString namedServer(Session& session, QStringList& args, int count, int& code);

// The server without trailing "/" followed by the path.
QUrl joinUrl(const QString& server, const QString& path);

// The configuration's top-level member under the key; when it is empty,
// prints "'key' is not configured (...)" and returns an empty string.
QString requireConfigValue(Session& session, const QString& key);

// Whether the server is written as an address a request can go to: false,
// with the reason printed, when it lacks its http:// or https:// (as
// "127.0.0.1:8080" does) or has more than a server address holds.
bool checkServerAddress(Session& session, const QString& server);

// Takes "--server <url>" out of args, else the configured server; sets the
// session's active token from that server's entry. Returns the server as
// given (empty when none is configured or it is no server address, as
// checkServerAddress says; the message has been printed).
QString resolveServer(Session& session, QStringList& args);

// Makes the server the one the command targets: the session's active token
// is that of its entry (empty when it has none).
void useServer(Session& session, const QString& server);

// The token a request to the server carries when the command has none of
// its own: quillbeck::fallbackToken with the session's server as the one
// the command targets.
QString fallbackToken(const Session& session, const QString& server);

// The token of a request to the server: the active token, else that of the
// server's entry, else the fallback token.
QString requestToken(const Session& session, const QString& server);

// The request token of the server as this run's requests carry it: handed
// out by the plain-http record beside config.json once per run and server
// (the person is asked on a terminal when nobody was asked about the server
// yet), so that every request of a command goes out under one answer. False
// when the token is held back: the command must then send that server
// nothing. "nothing was sent to <server> - <why>" is then handed back in
// failure, or else printed and the session's tokenHeldBack set.
bool releasedToken(Session& session, const QString& server, quillbeck::SendableToken& token,
                   QString* failure = nullptr);

// A failed request's text; for an answer 401 it also says how to give the
// command a token the server takes, the way that fits how the server's entry
// got its token (login for a sign-in, a new invite for a join, set-token
// otherwise); for an answer 412 (the record changed after the command read
// it) that nothing was changed and to run it again.
QString failureText(const Session& session, const QString& server, const QString& error,
                    int status);

// restCall with the answer read as its record (quillbeck::readAnswer): false
// when the request failed or its answer does not have the record's shape,
// the failure printed or handed back as restCall does. object, when given,
// gets the answer's object as it came.
template <typename Record>
bool restCallAs(Session& session, const QString& server, const quillbeck::ApiRequest& request,
                const QString& words, Record& record, QString* failure = nullptr,
                QJsonObject* object = nullptr) {
  quillbeck::SendableToken token;
  if (!request.anonymous && !releasedToken(session, server, token, failure)) return false;
  quillbeck::ApiAnswer answer;
  QString error;
  const bool ok =
      quillbeck::callAs(session.api(), server, token, request, words, record, error, &answer);
  if (object) *object = answer.json;
  return ok || failed(session, failureText(session, server, error, answer.status), failure);
}

// One request whose answer is reported (reportAnswer): as it came under
// --json, else by the text printer from its record. The exit code.
template <typename Record>
int requestAs(Session& session, const QString& server, const quillbeck::ApiRequest& request,
              const QString& words, const std::function<void(const Record& answer)>& text) {
  Record record;
  QJsonObject answer;
  const bool ok = restCallAs(session, server, request, words, record, nullptr, &answer);
  return reportAnswer(session, ok, answer, [&] { text(record); });
}

// namedRequest with the answer read as its record for the text printer.
template <typename Record>
int namedRequestAs(
    Session& session, QStringList& args, int count,
    const std::function<NamedRequest(const QStringList& positional)>& make,
    const std::function<void(const QStringList& positional, const Record& answer)>& text) {
  int code = 0;
  const QString server = namedServer(session, args, count, code);
  if (server.isEmpty()) return code;
  const NamedRequest r = make(args);
  return requestAs<Record>(session, server, r.request, r.words,
                           [&](const Record& answer) { text(args, answer); });
}

}  // namespace cli
