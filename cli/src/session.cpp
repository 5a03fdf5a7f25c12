/*
 * Carries what one run of the command line shares: the output streams, the API client and the
 * request timeout, along with printing, usage texts and argument parsing. The streams and the
 * client are made on first use, and the timeout is read from the environment in the constructor,
 * before api() passes it on. takeOption and takeFlag remove what they recognise from the argument
 * list, so that callers can count the rest as positional arguments. The usage text is also data:
 * commandUsageText picks a command's help out of it by prefix and indentation.
 */
#include "session.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <cstdio>

#include "commands.h"

namespace cli {

Session::Session() {
  // Another quillbeck process (or the desktop client) may hold config.json
  // for a while; a command that waits for it says so instead of hanging
  // without a word.
  store.onLockWait = [] {
    // This writes to stderr directly, not through err(), so the callback needs no session and the
    // text does not sit in a stream buffer during the wait. It also keeps standard output free for
    // JSON.
    std::fputs("waiting for another quillbeck process to release the configuration ...\n", stderr);
    std::fflush(stderr);
  };
  bool valid = false;
  const int ms = parseCount(qEnvironmentVariable(kTimeoutEnv), valid);
  // An unset, unreadable, zero or negative value leaves requestTimeoutMs as it was.
  if (valid && ms > 0) requestTimeoutMs = ms;
}

Session::~Session() {
  // The members are tested directly because out() and err() would create a stream just to flush
  // it. Text still buffered is written here, standard output first.
  if (out_) out_->flush();
  if (err_) err_->flush();
}

// Makes the client on the first call and returns the same one afterwards. The timeout is read only
// at that moment, so a change to requestTimeoutMs after the first request has no effect.
quillbeck::ApiClient& Session::api() {
  if (!api_) {
    // The client is given the manager by reference, so network_ has to exist before api_ and must
    // not be replaced while api_ is in use.
    network_ = std::make_unique<QNetworkAccessManager>();
    quillbeck::ApiOptions options;
    // With no positive timeout the default of ApiOptions stays in force.
    if (requestTimeoutMs > 0) options.noDataTimeoutMs = requestTimeoutMs;
    api_ = std::make_unique<quillbeck::ApiClient>(*network_, options);
  }
  return *api_;
}

QTextStream& Session::out() {
  // The stream has its own buffer and a '\n' does not flush it. Text written to stdout by other
  // means can therefore overtake text written here.
  if (!out_) out_ = std::make_unique<QTextStream>(stdout);
  return *out_;
}

QTextStream& Session::err() {
  // Buffered like out(), so a message that must be seen before a long wait or a question needs a
  // flush of its own.
  if (!err_) err_ = std::make_unique<QTextStream>(stderr);
  return *err_;
}

// Under --json the error goes to standard output as an object such as {"error":"no token on
// standard input"}, so a program reading that stream finds the failure where it expects the
// answer. Otherwise it is plain text on the error stream.
void printError(Session& session, const QString& message) {
  if (session.jsonOutput) {
    printJson(session, QJsonObject{{QStringLiteral("error"), message}});
  } else {
    session.err() << message << '\n';
  }
}

void printJson(Session& session, const QJsonObject& object) {
  // Compact form has no line breaks, and those inside strings are escaped, so each object takes
  // exactly one line and output can be read line by line.
  session.out() << QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)) << '\n';
}

// commandUsageText depends on the layout of these lines: a command starts with two blanks and
// "quillbeck ", and a line that continues it starts with at least twelve blanks. Neighbouring
// literals without a comma between them form one line, so a comma lost between two entries would
// merge two commands.
QString usageText() {
  static const char* const kLines[] = {
      "Usage:",
      "  quillbeck config list",
      "  quillbeck config get server|token",
      "  quillbeck config set server <url>       default server for push etc.",
      "  quillbeck config set token <token>      default auth token",
      "  quillbeck subscribe <server> <channel> --dir <path>",
      "            [--name <name>] [--interval <seconds|manual|default>]",
      "            [--self-heal <none|quick|full|default>] [--token <token>]",
      "  quillbeck unsubscribe <name>",
      "  quillbeck subscriptions",
      "  quillbeck subscription set-interval <name> <seconds|manual|default>",
      "  quillbeck subscription set-self-heal <name> <none|quick|full|default>",
      "            Varn channels: check an up-to-date install against the manifest",
      "  quillbeck push <dir> --channel <name> [--build <id>] [--server <url>]",
      "  quillbeck builds [--server <url>]",
      "  quillbeck build <id> [--server <url>]            show one build's files",
      "  quillbeck build delete <id> [--server <url>]",
      "  quillbeck build disable|enable <id> [--server <url>]",
      "  quillbeck channels [--server <url>]",
      "  quillbeck channel create <name> [--server <url>]",
      "  quillbeck channel delete <name> [--server <url>]",
      "  quillbeck channel launch list <channel> [--server <url>]",
      "  quillbeck channel launch add <channel> --label <l> --exe <rel-path> [--args <a>] "
      "[--primary] [--server <url>]",
      "  quillbeck channel launch remove <channel> <label> [--server <url>]",
      "  quillbeck channel launch primary <channel> (<label> | --clear) [--server <url>]",
      "  quillbeck channel launch clear <channel> [--server <url>]",
      "  quillbeck channel public <name> true|false [--server <url>]",
      "  quillbeck promote <channel> (<build-id> | --from <channel>) [--server <url>]",
      "  quillbeck whoami [--server <url>]",
      "  quillbeck users [--server <url>]",
      "  quillbeck user create <name> [--role admin|member|publisher] [--service] [--server "
      "<url>]",
      "  quillbeck user join-group <user> <group> [--server <url>]",
      "  quillbeck user leave-group <user> <group> [--server <url>]",
      "  quillbeck user follow <user> <channel> [--server <url>]     direct channel access, on "
      "top of groups",
      "  quillbeck user unfollow <user> <channel> [--server <url>]",
      "  quillbeck user disable|enable <user> [--server <url>]",
      "  quillbeck token create <name> --user <service-account> [--server <url>]",
      "  quillbeck user delete <user> [--server <url>]",
      "  quillbeck user set-role <name> admin|member|publisher [--channels <a,b>] [--server "
      "<url>]",
      "  quillbeck groups [--server <url>]",
      "  quillbeck group create <name> [--server <url>]",
      "  quillbeck group delete <name> [--server <url>]",
      "  quillbeck group assign-channel <group> <channel> [--server <url>]",
      "  quillbeck group unassign-channel <group> <channel> [--server <url>]",
      "  quillbeck invite create <user> [--groups <a,b>] [--days <n>] [--new-user] [--server "
      "<url>]",
      "  quillbeck invites [--server <url>]",
      "  quillbeck invite revoke <id> [--server <url>]",
      "  quillbeck request-access <server> --name <user> --email <addr> [--message <text>]   "
      "ask an admin for an invite (no token)",
      "  quillbeck requests [--server <url>]                     pending access requests "
      "(admin)",
      "  quillbeck request approve <id> [--groups <a,b>] [--days <n>] [--server <url>]   mint "
      "the invite, print the mail to send",
      "  quillbeck request decline <id> [--server <url>]",
      "  quillbeck join <server> <code> [--install-root <path>] [--machine <name>]",
      "  quillbeck login <server> [--install-root <path>] [--no-browser]   sign in with your "
      "organisation (SSO); opens the browser",
      "  quillbeck reconcile",
      "  quillbeck server-version [--server <url>]",
      "  quillbeck server set-root <url> <path>            new install root; repoints that "
      "server's subscriptions",
      "  quillbeck server set-token <url> <token>          store/replace the token for a joined "
      "server",
      "  quillbeck server plain-http <url> yes|no         whether the token for a plain-http "
      "server may be sent",
      "  quillbeck server move <from-url> <to-url>        the subscriptions of one entry follow "
      "the other (one server under two addresses)",
      "  quillbeck backup [--server <url>]                start an encrypted server backup "
      "(admin)",
      "  quillbeck backups [--server <url>]               backup status + snapshots (admin)",
      "  quillbeck backup schedule <HH:MM|off> [--keep <N>] [--server <url>]",
      "  quillbeck backup init --shared | --endpoint <url> --bucket <b> --access-key <k> "
      "--secret-key <s> [--region <r>]  [--server <url>]",
      "  quillbeck backup forget [--server <url>]         remove the backup target (key + "
      "snapshots stay)",
      "  quillbeck storage show|test [--server <url>]     build storage (Varn) of the server "
      "(admin)",
      "  quillbeck storage set --endpoint <url> --bucket <b> --access-key <k> --secret-key <s> "
      "[--region <r>] [--server <url>]",
      "  quillbeck storage forget [--server <url>]",
      "  quillbeck storage init [--bucket <name>] [--jurisdiction eu|us|none] [--single-token]",
      "            [--account-id <id>] [--token-file <path>] [--server <url>]",
      "            [--yes] [--ci-secret-file <path>]",
      "            Cloudflare R2 onboarding; token from CLOUDFLARE_API_TOKEN or --token-file",
      "            without --yes it only reports what it would do",
      "  quillbeck sso show|test|clear [--server <url>]     single sign-on (OIDC) of the server "
      "(admin)",
      "  quillbeck sso set --issuer <url> --client-id <id> --client-secret <s> [--scopes "
      "\"openid profile email groups\"] [--server <url>]",
      "  quillbeck sso map list [--server <url>]              claim -> role/group mapping",
      "  quillbeck sso map role <idp-role> admin|publisher|member",
      "  quillbeck sso map group <idp-group> <quillbeck-group>",
      "  quillbeck sso map remove <idp-role-or-group>",
      "  quillbeck sso map default admin|publisher|member      role for people with no mapped "
      "role",
      "  quillbeck sso map claims --roles <claim> --groups <claim>   claim names (default roles "
      "/ groups)",
      "  quillbeck sync [--name <subscription> | --server <url>] [--force]",
      "  quillbeck run <subscription> [--target <label>] [--wait] [-- <extra args>]",
      "            start a launch target (the Run button): primary by default",
      "",
      "Global:",
      "  --json         machine-readable output (same exit codes)",
      "  <token> as -   read the token from standard input (or set QUILLBECK_TOKEN) rather than "
      "typing it",
      "  <s> as -       read a secret (--secret-key, --client-secret) from standard input rather "
      "than typing it",
  };
  QString text =
      QStringLiteral("Quillbeck CLI ") + QLatin1String(kVersion) + QStringLiteral("\n\n");
  // The loop runs over the array itself, so a new line needs no count adjusted.
  for (const char* line : kLines) text += QString::fromUtf8(line) + QLatin1Char('\n');
  return text;
}

// Tries the words as typed and then drops them one by one from the end, so the most specific help
// wins. For "build delete 7" the three words match nothing, and "build delete" then finds its
// single line. "user enable" begins no line, since the text has "disable|enable", so it falls back
// to "user" and gives all the user lines.
QString commandUsageText(const QStringList& words) {
  const QStringList lines = usageText().split(QLatin1Char('\n'));
  // A line continues the command line above it when it is indented further.
  const QString continued = QStringLiteral("            ");
  // With no words the loop does not run and the whole usage text is returned.
  for (qsizetype count = words.size(); count > 0; --count) {
    const QString prefix =
        QStringLiteral("  quillbeck ") + words.mid(0, count).join(QLatin1Char(' '));
    QString text;
    bool inCommand = false;
    for (const QString& line : lines) {
      // inCommand stays true across several continuation lines, so "storage init" brings along all
      // four lines below it. Continuations of a command that did not match fall through to the
      // prefix test and fail it.
      if (inCommand && line.startsWith(continued)) {
        text += line + QLatin1Char('\n');
        continue;
      }
      // The words end where the line has a blank or "|" after them.
      const QChar next = line.size() > prefix.size() ? line.at(prefix.size()) : QChar();
      // The check of the next character keeps "build" from matching "builds", and "|" lets "user
      // disable" match "user disable|enable". A line that ends with the prefix, such as that of
      // "reconcile", counts by its size, as it has no next character.
      inCommand = line.startsWith(prefix) && (line.size() == prefix.size() ||
                                              next == QLatin1Char(' ') || next == QLatin1Char('|'));
      if (inCommand) text += line + QLatin1Char('\n');
    }
    // Stopping at the first count with a match keeps the broader lines of shorter prefixes out of
    // the answer.
    if (!text.isEmpty()) return QStringLiteral("Usage:\n") + text;
  }
  return usageText();
}

// Takes the first occurrence of the option and its value out of args: from "a --server u b" it
// returns "u" and leaves "a b". A repeated option stays in args.
QString takeOption(QStringList& args, const QString& name, const QString& fallback) {
  const qsizetype at = args.indexOf(name);
  // An option that comes last has no value, so it is left in args and the fallback is returned,
  // just as when the option is absent.
  if (at < 0 || at + 1 >= args.size()) return fallback;
  // The value is copied before the removal, since at() only gives a reference into the list.
  const QString value = args.at(at + 1);
  args.remove(at, 2);
  return value;
}

// Repeats of the flag are all removed together, so a second call for the same flag returns false.
bool takeFlag(QStringList& args, const QString& flag) { return args.removeAll(flag) > 0; }

// Passes a typed value through unchanged, even an empty one, and reads standard input only for a
// lone "-". error is written only when false is returned, with what as the name of the secret in
// the message.
bool secretArgument(const QString& typed, QString& secret, QString& error, const QString& what) {
  if (typed != QLatin1String("-")) {
    secret = typed;
    return true;
  }
  QFile input;
  if (!input.open(stdin, QIODevice::ReadOnly)) {
    error = QStringLiteral("could not read the %1 from standard input").arg(what);
    return false;
  }
  // Only the first line is used. Trimming drops its line ending, which would otherwise become part
  // of the secret, and also blanks at either end.
  secret = QString::fromUtf8(input.readLine()).trimmed();
  // A closed input and a blank first line both end here; secret has then already been overwritten
  // with an empty string.
  if (secret.isEmpty()) {
    error = QStringLiteral("no %1 on standard input").arg(what);
    return false;
  }
  return true;
}

// Turns "/" into a backslash on Windows and changes nothing on systems that use "/" themselves.
QString native(const QString& path) { return QDir::toNativeSeparators(path); }

}  // namespace cli
