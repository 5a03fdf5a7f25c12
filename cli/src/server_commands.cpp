// The commands about server entries that the frame carries out itself
// (set-root, set-token, version), and whoami.
#include <QDir>
#include <QJsonArray>

#include "commands.h"
#include "plain_http_question.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/same_server.h"
#include "quillbeck/server_identity.h"
#include "server_requests.h"

namespace cli {

// With no items the result is whenEmpty, so whoami prints "Groups: (none)" instead of a bare
// label; the items "a" and "b" give "a, b".
QString joinedList(const QStringList& items, const QString& whenEmpty) {
  return items.isEmpty() ? whenEmpty : items.join(QStringLiteral(", "));
}

// Maps the outcome of a request to an exit code. On failure it returns 2 and prints nothing
// itself. With --json the text callback never runs, so it must hold output only and no work that
// the command depends on, as promoteCmd's callback does.
int reportAnswer(Session& session, bool ok, const QJsonObject& answer,
                 const std::function<void()>& text) {
  if (!ok) return 2;
  if (session.jsonOutput) {
    printJson(session, answer);
  } else {
    text();
  }
  return 0;
}

// The root is tested twice: on its own before the store is touched, then inside the update against
// the config as it stands at that moment. Bad input, an unknown server or a refused folder exits
// 1; a store that failed exits 2.
int serverSetRootCmd(Session& session, QStringList args) {
  if (args.size() != 2) return printUsage(session);
  if (!checkServerAddress(session, args.at(0))) return 1;
  const QString key = quillbeck::normalizedServer(args.at(0));
  // A relative folder is resolved against the current directory now, so the stored root means the
  // same wherever a later command runs: "apps" given in /srv becomes /srv/apps.
  const QString root = native(QDir(args.at(1)).absolutePath());
  if (const QString refused = quillbeck::installRootRefusal(root); !refused.isEmpty()) {
    printError(session, refused);
    return 1;
  }
  // The callback below fills known, refused and count, and the code after the update reads them to
  // tell which case occurred.
  bool known = false;
  QString refused;
  int count = 0;
  QString error;
  const bool saved = session.store.update(
      [&](quillbeck::Config& config) {
        quillbeck::ensureServerEntries(config);
        known = config.findServer(key) != nullptr;
        if (!known) return false;
        // Two subscriptions never share a folder, whichever server each follows.
        refused = quillbeck::installRootRefusal(config, key, root);
        // Returning before setInstallRoot leaves the roots in the config as they were.
        if (!refused.isEmpty()) return false;
        count = quillbeck::setInstallRoot(config, key, root);
        return true;
      },
      &error);
  // saved can be true although the callback declined the change, so the reasons for declining are
  // tested together with it. Only a false saved means that error holds the message.
  if (saved && !known) {
    printError(session, QStringLiteral("no such server in the client config: %1").arg(key));
    return 1;
  }
  if (saved && !refused.isEmpty()) {
    printError(session, refused);
    return 1;
  }
  if (!saved) {
    printError(session, error);
    return 2;
  }
  session.out() << "Install root for " << key << " is now " << root << " (" << count
                << " subscription(s) repointed; nothing moved - the next sync reuses what is "
                   "there)."
                << '\n';
  return 0;
}

// The token is stored first and the question about plain http comes afterwards, so an answer of
// "no" still leaves the token in the config and the exit code at 0. The checks before the update
// each exit 1 with nothing stored.
int serverSetTokenCmd(Session& session, QStringList args) {
  if (args.size() != 2) return printUsage(session);
  // A token kept under text that is no address would be a second entry of
  // the server that no request ever uses.
  if (!checkServerAddress(session, args.at(0))) return 1;
  const QString key = quillbeck::normalizedServer(args.at(0));
  QString token;
  QString error;
  // The typed text is still intact here: main blanks it in argv only, and the argument list holds
  // its own copies.
  if (!secretArgument(args.at(1), token, error)) {
    printError(session, error);
    return 1;
  }
  // An empty word (a variable a script left unset) would blank the token of
  // the entry and of every subscription of the server.
  if (token.trimmed().isEmpty()) {
    printError(session, QStringLiteral("no token given for %1 - nothing was stored (give the "
                                       "token, or - to read it from standard input)")
                            .arg(key));
    return 1;
  }
  // A second entry of the server (an older client's other spelling) goes,
  // and its token with it: config.json as it was is kept.
  quillbeck::ServerChanges merged;
  const bool saved = session.store.updateKeepingCopy(
      [&](quillbeck::Config& config, bool& keepCopy) {
        merged.droppedTokens =
            quillbeck::storeServerToken(config, key, token, quillbeck::TokenSource::Typed);
        // A copy of the earlier config is asked for only when storing this token drops another
        // one.
        keepCopy = !merged.droppedTokens.isEmpty();
        return true;
      },
      quillbeck::kBeforeMergeLabel, &merged.copy, &error);
  if (!saved) {
    printError(session, error);
    return 2;
  }
  askAboutStoredToken(session, key, token);
  session.out() << "Token stored for " << key << '\n';
  // No identity was checked here, so the match carries just the address; the lines printed come
  // from what merged recorded.
  quillbeck::ServerMatch none;
  none.joined = key;
  for (const QString& line : quillbeck::serverChangeLines(none, merged)) {
    session.out() << line << '\n';
  }
  return 0;
}

// Works in three stages: a first read to refuse hopeless moves, identity requests over the
// network, then an update that repeats the decisive checks on the config as it is by then. The
// requests stay outside the update callback. Refusals exit 1, a failed store 2.
int serverMoveCmd(Session& session, QStringList args) {
  if (args.size() != 2) return printUsage(session);
  if (!checkServerAddress(session, args.at(0)) || !checkServerAddress(session, args.at(1))) {
    return 1;
  }
  const QString from = quillbeck::normalizedServer(args.at(0));
  const QString to = quillbeck::normalizedServer(args.at(1));
  // Compared after normalizing, so two spellings of one address are caught; the message shows them
  // as they were typed.
  if (from == to) {
    printError(
        session,
        QStringLiteral("%1 and %2 are one address - nothing to move").arg(args.at(0), args.at(1)));
    return 1;
  }
  const quillbeck::Config before = session.store.read();
  // The lookups in before further down use findServer's result without a null test and rely on
  // this loop having found both entries.
  for (const QString& server : {from, to}) {
    if (!before.findServer(server)) {
      printError(session, QStringLiteral("no such server in the client config: %1").arg(server));
      return 1;
    }
  }
  // Two addresses that prove two identities are two servers, whatever the
  // person takes them for: the subscriptions of one would get the channels
  // of another server of the same names.
  QStringList unknown;
  for (const QString& server : {from, to}) {
    if (before.findServer(server)->serverId.isEmpty()) unknown.append(server);
  }
  quillbeck::ServerMatch learned;
  learned.joined = to;
  quillbeck::ApiClient probe = session.api();
  // The wait for data is capped at 10 seconds and the whole request at twice the wait: a session
  // timeout of 3000 gives 3000 and 6000, while 0 or 60000 gives 10000 and 20000.
  probe.options.noDataTimeoutMs =
      session.requestTimeoutMs > 0 ? std::min(session.requestTimeoutMs, 10000) : 10000;
  probe.options.deadlineMs = 2 * probe.options.noDataTimeoutMs;
  for (const quillbeck::IdentityCheck& check : quillbeck::checkIdentities(probe, unknown)) {
    // A server that yields no identity is left out, so idOf returns an empty string for it.
    if (!check.id.isEmpty()) learned.learned.insert(check.server, check.id);
  }
  const auto idOf = [&](const QString& server) {
    const QString stored = before.findServer(server)->serverId;
    return stored.isEmpty() ? learned.learned.value(server) : stored;
  };
  // Only two known, differing identities stop the move. If either is still empty, the person's
  // word decides and the move goes on.
  if (!idOf(from).isEmpty() && !idOf(to).isEmpty() && idOf(from) != idOf(to)) {
    printError(session, QStringLiteral("%1 and %2 are two servers: they prove two identities - "
                                       "nothing moved")
                            .arg(from, to));
    return 1;
  }
  quillbeck::ServerChanges changes;
  bool moved = false;
  QString error;
  QString copy;
  const bool saved = session.store.updateKeepingCopy(
      [&](quillbeck::Config& config, bool& keepCopy) {
        changes = quillbeck::ServerChanges();
        // Learned identities are filled in before the comparison below, which then sees them. An
        // entry that was not asked gets an empty value and stays as it was.
        for (quillbeck::ServerEntry& entry : config.servers) {
          if (entry.serverId.isEmpty()) {
            entry.serverId = learned.learned.value(quillbeck::normalizedServer(entry.server));
          }
        }
        // As read now: another program may have changed either meanwhile.
        const quillbeck::ServerEntry* source = config.findServer(from);
        const quillbeck::ServerEntry* target = config.findServer(to);
        if (!source || !target ||
            (!source->serverId.isEmpty() && !target->serverId.isEmpty() &&
             source->serverId != target->serverId)) {
          return false;
        }
        moved = quillbeck::moveServer(config, from, to, changes);
        // Every move made by this command is marked unproven, even when both identities are known
        // and equal.
        if (moved) changes.moved.last().proven = false;
        keepCopy = !changes.droppedTokens.isEmpty();
        return moved;
      },
      quillbeck::kBeforeMergeLabel, &copy, &error);
  if (!saved) {
    printError(session, error);
    return 2;
  }
  // The store worked but the callback declined: an entry vanished, the identities now differ, or
  // moveServer moved nothing.
  if (!moved) {
    printError(session, QStringLiteral("%1 or %2 changed meanwhile - nothing moved; run the "
                                       "command again")
                            .arg(from, to));
    return 1;
  }
  changes.copy = copy;
  const QStringList lines = quillbeck::serverChangeLines(learned, changes);
  if (session.jsonOutput) {
    printJson(session,
              QJsonObject{{QStringLiteral("from"), from},
                          {QStringLiteral("to"), to},
                          {QStringLiteral("moved"),
                           QJsonArray::fromStringList(changes.moved.first().subscriptions)},
                          {QStringLiteral("changes"), QJsonArray::fromStringList(lines)}});
    return 0;
  }
  for (const QString& line : lines) session.out() << line << '\n';
  return 0;
}

// Records the answer without sending anything or looking the server up in the config, so it can be
// given before a token is stored. The word is lowercased first, so "YES" counts as yes.
int serverPlainHttpCmd(Session& session, QStringList args) {
  if (args.size() != 2) return printUsage(session);
  const QString key = quillbeck::normalizedServer(args.at(0));
  const QString word = args.at(1).toLower();
  if (word != QLatin1String("yes") && word != QLatin1String("no")) {
    return printUsage(session, QStringLiteral("'%1' is neither yes nor no").arg(args.at(1)));
  }
  const bool yes = word == QLatin1String("yes");
  if (!quillbeck::needsPlainHttpConsent(key)) {
    printError(session, QStringLiteral("%1 is not reached over plain http to another machine - "
                                       "its token goes without asking")
                            .arg(key));
    return 1;
  }
  QString error;
  if (!quillbeck::PlainHttpConsent(session.store.path())
           .record(key, yes ? quillbeck::PlainHttpAnswer::Yes : quillbeck::PlainHttpAnswer::No,
                   &error)) {
    printError(session, error);
    return 2;
  }
  session.out() << (yes ? "The token for " + key + " is sent over plain http"
                        : "The token for " + key + " is never sent over plain http")
                << '\n';
  return 0;
}

// Further words are ignored. dispatch has already refused an unreadable config.json, so even this
// command does not run on one.
int versionCmd(Session& session, QStringList) {
  if (session.jsonOutput) {
    printJson(session, QJsonObject{{QStringLiteral("version"), QLatin1String(kVersion)}});
  } else {
    session.out() << kVersion << '\n';
  }
  return 0;
}

// resolveServer works on args first; anything still left in it is unexpected and gets the usage
// text before a request is made.
int whoamiCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  if (!args.isEmpty()) return printUsage(session);
  quillbeck::MeRecord me;
  if (!restCallAs(session, server, quillbeck::api::me(), {}, me)) return 2;
  if (session.jsonOutput) {
    printJson(session, me.json);
    return 0;
  }
  session.out() << "On " << server << " you are '" << me.name << "' (" << me.role << ")" << '\n'
                << "Groups: " << joinedList(me.groups, QStringLiteral("(none)")) << '\n'
                << "Assigned channels: " << joinedList(me.channels, QStringLiteral("(none)"))
                << '\n';
  return 0;
}

}  // namespace cli
