// What one run of quillbeck carries from start-up to exit: the output mode,
// the token of the server the command talks to, the configuration store, the
// API client and the two output streams.
// main owns the one Session and hands it to the command it runs.
#pragma once

#include <QHash>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>
#include <QTextStream>
#include <memory>

#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/sendable_token.h"

namespace cli {

class Session {
 public:
  Session();
  ~Session();  // flushes both streams
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True when "--json" stood on the command line.
  bool jsonOutput = false;
  // How long a request of this run may wait for data, in milliseconds, from
  // QUILLBECK_TIMEOUT_MS when it holds a positive count; 0 leaves every
  // request its own default (60 s for the server, 30 s for Cloudflare).
  int requestTimeoutMs = 0;
  // The bearer token of the server the command resolved; empty until then.
  QString activeToken;
  // That server as the user or the configuration wrote it; empty until then.
  QString activeServer;
  // Set when a request was not sent because the person chose not to send
  // its server's token over plain http, and that was printed: the command
  // then exits 2.
  bool tokenHeldBack = false;
  // The tokens the plain-http record released in this run, by server and
  // token (releasedToken in server_requests.h): each is released once, before
  // the first request that carries it.
  QHash<QString, quillbeck::SendableToken> releasedTokens;
  // What became of the plain-http question about a server in this run when
  // no answer was kept (nobody could be asked, or the input ended), by the
  // server's address: the note or the question comes once per run, not
  // once per subscription or request.
  QHash<QString, quillbeck::PlainHttpReply> plainHttpReplies;
  // config.json: every command reads and changes it through the store.
  quillbeck::ConfigStore store;
  // The client of every request to a server.
  quillbeck::ApiClient& api();

  // The words of the command being run ("server set-root") and the items
  // typed after them, as the command line had them: what a usage error
  // names.
  QStringList commandWords;
  QStringList commandArgs;

  // The keys that "config get" and "config set" accept.
  const QStringList knownConfigKeys{QStringLiteral("server"), QStringLiteral("token")};

  QTextStream& out();  // standard output, UTF-8
  QTextStream& err();  // standard error, UTF-8

 private:
  std::unique_ptr<QTextStream> out_;
  std::unique_ptr<QTextStream> err_;
  std::unique_ptr<QNetworkAccessManager> network_;
  std::unique_ptr<quillbeck::ApiClient> api_;
};

// Names the time-out of every request of a run (Session::requestTimeoutMs).
inline constexpr char kTimeoutEnv[] = "QUILLBECK_TIMEOUT_MS";

// The application version that "version" prints and the usage text heads.
inline constexpr const char* kVersion = "0.7.10+g3f9c2ad";

// Not in JSON mode the message and a line feed on standard error; in JSON
// mode {"error": message} on standard output.
void printError(Session& session, const QString& message);
// The object as one compact JSON line on standard output.
void printJson(Session& session, const QJsonObject& object);
// A command line that does not fit its command (Session::commandWords):
// "<command words>: <why>" and a blank line on standard error, then the
// command's own lines of the usage text on standard output (also in JSON
// mode); always 1. Without why, what is wrong is read from the command's
// usage line and the words typed (an unknown option, an option without its
// value, a surplus or missing argument, a missing option the command needs),
// and nothing is said when they cannot tell. Before a command is known: the
// whole usage text, and nothing on standard error.
int printUsage(Session& session, const QString& why = QString());
// The usage text itself.
QString usageText();
// The usage lines of the command that the words begin (as many of its words
// as name lines of the usage text, so "push <dir>" gives the lines of push
// and "channel" those of every channel command), under "Usage:"; the whole
// usage text when the words name no command.
QString commandUsageText(const QStringList& words);

// Takes the first "name value" pair out of args and returns the value; the
// default when the name is absent or is the last item (the list then stays
// as it was).
QString takeOption(QStringList& args, const QString& name, const QString& fallback = {});
// Removes every item equal to the flag; true when at least one was there.
bool takeFlag(QStringList& args, const QString& flag);

// A secret typed as an argument, or read from standard input when it is
// "-" (one line, surrounding white space removed). False with a message when
// standard input held none; what names the secret in it ("token").
bool secretArgument(const QString& typed, QString& secret, QString& error,
                    const QString& what = QStringLiteral("token"));

// A path as the platform writes it.
QString native(const QString& path);

}  // namespace cli
