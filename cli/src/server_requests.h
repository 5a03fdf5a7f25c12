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

// Takes "--server <url>" out of args, else the configured server; sets the
// session's active token from that server's entry. Returns the server as
// given (empty when none is configured; the message has been printed).
QString resolveServer(Session& session, QStringList& args);

// The token a request to the server carries when the command has none of
// its own: quillbeck::fallbackToken with the session's server as the one
// the command targets.
QString fallbackToken(const Session& session, const QString& server);

// For the commands that never use a servers[] entry's token: "--server
// <url>" taken out of args, else the configured server; the session's active
// token is left empty so that requests carry the fallback token. Empty when
// no server is given or configured (the message has been printed).
QString givenServer(Session& session, QStringList& args);

// The active token, else the fallback token for the server.
QString requestToken(const Session& session, const QString& server);

// Whether a request to the server may carry the token: false, with the
// reason printed or handed back in failure (as failed() does) and the
// session's tokenHeldBack set, when the token would travel over plain http
// and the consent record beside config.json says No (or cannot be read).
// Nothing is sent then.
bool tokenMayBeSent(Session& session, const QString& server, const QString& token,
                    QString* failure = nullptr);

// restCall with the answer read as its record (quillbeck::readAnswer): false
// when the request failed or its answer does not have the record's shape,
// the failure printed or handed back as restCall does. object, when given,
// gets the answer's object as it came.
template <typename Record>
bool restCallAs(Session& session, const QString& server, const quillbeck::ApiRequest& request,
                const QString& words, Record& record, QString* failure = nullptr,
                QJsonObject* object = nullptr) {
  quillbeck::ApiAnswer answer;
  QString error;
  const QString token = requestToken(session, server);
  if (!tokenMayBeSent(session, server, token, failure)) return false;
  const bool ok =
      quillbeck::callAs(session.api(), server, token, request, words, record, error, &answer);
  if (object) *object = answer.json;
  return ok || failed(session, error, failure);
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
