/*
 * Finds out which stored servers are the one just joined under another address, and merges their
 * entries in the config. matchServer only reads: it asks for identities over the network and sorts
 * the other entries into proven matches and look-alikes. storeGrant then takes that match into one
 * update of the config, where storeMatchedToken stores the token and has moveServer carry
 * subscriptions over to the joined entry. ServerChanges collects what happened on the way, and
 * serverChangeLines words it for the person.
 */
#include "quillbeck/same_server.h"

#include <QDir>
#include <QSet>

#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/server_identity.h"

namespace quillbeck {

namespace {

QString quotedNames(const QStringList& names) {
  QStringList quoted;
  for (const QString& name : names) quoted.append(QLatin1Char('\'') + name + QLatin1Char('\''));
  return quoted.join(QStringLiteral(", "));
}

}  // namespace

ServerMatch matchServer(const ApiClient& api, const Config& config, const QString& joined,
                        const QStringList& channels) {
  ServerMatch match;
  match.joined = normalizedServer(joined);
  // The joined address first, then each other address whose identity is
  // not known yet, once.
  QStringList asked{joined};
  QSet<QString> seen{match.joined};
  for (const ServerEntry& entry : config.servers) {
    const QString key = normalizedServer(entry.server);
    // Skips an entry with a stored identity, one without an origin to ask, and a second spelling
    // of an address.
    if (!entry.serverId.isEmpty() || serverOrigin(entry.server).isEmpty() || seen.contains(key)) {
      continue;
    }
    seen.insert(key);
    asked.append(entry.server);
  }
  const QList<IdentityCheck> checks = checkIdentities(api, asked);
  // The checks come back in the order asked, so the joined server is at 0 and the loop below
  // starts at 1.
  match.serverId = checks.at(0).id;
  match.problem = checks.at(0).problem;
  QHash<QString, IdentityCheck> unknown;
  for (qsizetype i = 1; i < checks.size(); ++i) {
    const QString key = normalizedServer(checks.at(i).server);
    if (checks.at(i).id.isEmpty()) {
      unknown.insert(key, checks.at(i));
    } else {
      match.learned.insert(key, checks.at(i).id);
    }
  }

  const ServerEntry* own = config.findServer(joined);
  // Only two known identities that differ count as a replaced server: a failed check leaves
  // serverId empty and proves nothing.
  if (own && !own->serverId.isEmpty() && !match.serverId.isEmpty() &&
      own->serverId != match.serverId) {
    match.replacedId = own->serverId;
  }
  for (const ServerEntry& entry : config.servers) {
    if (sameServer(entry.server, joined)) continue;
    const QString key = normalizedServer(entry.server);
    // A stored identity goes before a learned one. With either the entry is settled here: equal to
    // the joined identity it is the same server, else it is passed over, also when the joined
    // server proved none.
    const QString id = entry.serverId.isEmpty() ? match.learned.value(key) : entry.serverId;
    if (!id.isEmpty()) {
      if (id == match.serverId && !match.sameServer.contains(entry.server)) {
        match.sameServer.append(entry.server);
      }
      continue;
    }
    // Not known. A server that answered without any identity is an older
    // one, which is never the joined server when that one proved an
    // identity.
    const IdentityCheck check = unknown.value(key);
    if (check.statesNone && !match.serverId.isEmpty()) continue;
    QStringList follows;
    for (const Subscription& sub : config.subscriptions) {
      if (sameServer(sub.server, entry.server) && channels.contains(sub.channel)) {
        follows.append(sub.name);
      }
    }
    if (follows.isEmpty()) continue;
    // An entry that was not asked has a default check with an empty problem, hence the fixed
    // words.
    match.lookAlikes.append(
        LookAlike{entry.server, follows,
                  check.problem.isEmpty() ? QStringLiteral("it cannot be asked") : check.problem});
  }
  return match;
}

// Moves the subscriptions of one entry to another and removes the entry they came from. Both
// entries must exist; on false, config and changes are untouched.
bool moveServer(Config& config, const QString& from, const QString& to, ServerChanges& changes) {
  if (sameServer(from, to)) return false;
  const ServerEntry* target = config.findServer(to);
  const ServerEntry* source = config.findServer(from);
  if (!target || !source) return false;
  // Copied out now: the entry that target points to is not to be relied on once config.servers is
  // changed below.
  const QString toServer = target->server;
  const QString toToken = target->token;
  ServerChanges::Moved moved{source->server, {}};
  // The installs of the subscriptions that move were recorded under the
  // addresses of the entry that goes: they stay the subscriptions' own.
  QStringList former = target->formerServers;
  for (const ServerEntry& entry : config.servers) {
    if (!sameServer(entry.server, from)) continue;
    for (const QString& address : QStringList{entry.server} + entry.formerServers) {
      // An address is added once at most, and not at all when it is the one the target has now.
      bool known = sameServer(address, toServer);
      for (const QString& kept : former) known = known || sameServer(kept, address);
      if (!known) former.append(normalizedServer(address));
    }
  }
  config.findServer(to)->formerServers = former;

  // The subscriptions of to before the move, by channel.
  QHash<QString, QStringList> present;
  // Taken before the loop, since a subscription that has moved would otherwise count as one the
  // target had.
  for (const Subscription& sub : config.subscriptions) {
    if (sameServer(sub.server, to)) present[sub.channel].append(sub.name);
  }
  QSet<QString> dropped;
  for (Subscription& sub : config.subscriptions) {
    if (!sameServer(sub.server, from)) continue;
    sub.server = toServer;
    sub.token = toToken;
    // Two subscriptions of one server that follow one channel would
    // install it twice: the server's own (managed) one goes, never one the
    // person made.
    bool keep = true;
    for (const QString& name : present.value(sub.channel)) {
      const Subscription* there = config.findSubscription(name);
      if (!there || dropped.contains(name)) continue;
      // If both are managed, the one already at the target goes and the moving one stays. If
      // neither is, both stay, though they follow one channel.
      if (there->managed) {
        dropped.insert(name);
        changes.retired.append({name, sub.name});
      } else if (sub.managed) {
        dropped.insert(sub.name);
        changes.retired.append({sub.name, name});
        keep = false;
        break;
      }
    }
    if (keep) moved.subscriptions.append(sub.name);
  }
  QList<Subscription> kept;
  for (const Subscription& sub : config.subscriptions) {
    if (!dropped.contains(sub.name)) kept.append(sub);
  }
  config.subscriptions = kept;

  QList<ServerEntry> servers;
  for (const ServerEntry& entry : config.servers) {
    if (!sameServer(entry.server, from)) {
      servers.append(entry);
      continue;
    }
    // A token is lost only if it is set and differs from the target's: with "a" here and "b"
    // there, "a" is noted as dropped.
    if (!entry.token.isEmpty() && entry.token != toToken)
      changes.droppedTokens.append(entry.server);
  }
  config.servers = servers;
  // The default server follows its entry.
  if (sameServer(config.server, from)) config.server = toServer;
  changes.moved.append(moved);
  return true;
}

void storeMatchedToken(Config& config, const QString& server, const QString& token,
                       TokenSource source, const ServerMatch& match, ServerChanges& changes,
                       bool& keepCopy) {
  for (ServerEntry& entry : config.servers) {
    if (entry.serverId.isEmpty())
      entry.serverId = match.learned.value(normalizedServer(entry.server));
  }
  // Stored before the moves: moveServer needs an entry for the server and hands that entry's token
  // to what it moves.
  changes.droppedTokens += storeServerToken(config, server, token, source);
  if (!match.serverId.isEmpty()) config.findServer(server)->serverId = match.serverId;
  // Entries move as config.json holds them now: another program may have
  // changed them since they were matched (a join of the same server under a
  // third address may have moved one there), so every entry that has the
  // proved identity now moves, and one the person named only while it has
  // no other identity.
  if (!match.serverId.isEmpty()) {
    // The addresses are gathered first, as moveServer replaces the list this loop runs over.
    QStringList same;
    for (const ServerEntry& entry : config.servers) {
      if (entry.serverId == match.serverId && !sameServer(entry.server, server)) {
        same.append(entry.server);
      }
    }
    for (const QString& other : same) moveServer(config, other, server, changes);
  }
  for (const QString& other : match.confirmedSame) {
    // An entry the loop above has moved is gone by now and is passed over.
    const ServerEntry* entry = config.findServer(other);
    if (!entry || sameServer(entry->server, server) ||
        !(entry->serverId.isEmpty() || entry->serverId == match.serverId)) {
      continue;
    }
    // moveServer appends to changes.moved only when it returns true, so last() is the move just
    // made.
    if (moveServer(config, other, server, changes)) changes.moved.last().proven = false;
  }
  // A copy of the file is asked for only when a token leaves the config.
  keepCopy = !changes.droppedTokens.isEmpty();
}

bool storeGrant(const ConfigStore& store, const QString& server, const QString& token,
                TokenSource source, const std::function<QString(const Config&)>& installRoot,
                const ServerMatch* match, ServerChanges* changes, QString* error) {
  // Without a match there are no identities to store and no entries to move, only the token.
  const ServerMatch none;
  ServerChanges made;
  QString copy;
  const bool saved = store.updateKeepingCopy(
      [&](Config& config, bool& keepCopy) {
        // Starts afresh on each run, so that made holds the changes of one run only.
        made = ServerChanges();
        // Worked out from the config as it was before the token and the moves.
        const QString root = installRoot(config);
        storeMatchedToken(config, server, token, source, match ? *match : none, made, keepCopy);
        upsertServer(config, server, token, root);
        if (config.server.isEmpty()) config.server = normalizedServer(server);
        return true;
      },
      kBeforeMergeLabel, &copy, error);
  made.copy = copy;
  // On failure the caller's changes stay as they were.
  if (saved && changes) *changes = made;
  return saved;
}

QStringList serverChangeLines(const ServerMatch& match, const ServerChanges& changes) {
  QStringList lines;
  const QString joined = match.joined;
  if (!match.replacedId.isEmpty()) {
    lines.append(QStringLiteral("%1 proved another identity than the server this machine knew "
                                "there: its subscriptions now follow the channels of the server "
                                "that answers there now")
                     .arg(joined));
  }
  for (const ServerChanges::Moved& moved : changes.moved) {
    const QString how = moved.proven ? QStringLiteral("it proved the same identity")
                                     : QStringLiteral("as you said");
    // The list is also empty when each moving subscription was retired as a duplicate.
    if (moved.subscriptions.isEmpty()) {
      lines.append(QStringLiteral("%1 is the server this machine knew as %2 (%3): that entry is "
                                  "now %1")
                       .arg(joined, moved.from, how));
    } else {
      lines.append(
          QStringLiteral("%1 is the server this machine knew as %2 (%3): its "
                         "subscriptions (%4) moved to %1 and use its token")
              .arg(joined, moved.from, how, moved.subscriptions.join(QStringLiteral(", "))));
    }
  }
  for (const auto& [name, stays] : changes.retired) {
    lines.append(QStringLiteral("retired '%1' (it follows the same channel as '%2'; files kept)")
                     .arg(name, stays));
  }
  for (const QString& server : changes.droppedTokens) {
    lines.append(QStringLiteral("the token kept for %1 is no longer used - config.json as it was "
                                "is kept in %2")
                     .arg(server, QDir::toNativeSeparators(changes.copy)));
  }
  for (const LookAlike& like : match.lookAlikes) {
    // All four values go in with one call, so a "%1" inside a server's error text is not filled
    // in.
    lines.append(QStringLiteral("%1 may be the server this machine follows as %2 - that cannot be "
                                "told (%2: %3): its subscriptions %4 follow channels of the same "
                                "names, which %1 gets as subscriptions of its own. If %2 is this "
                                "server, move them with 'quillbeck server move %2 %1'")
                     .arg(joined, like.server, like.why, quotedNames(like.subscriptions)));
  }
  return lines;
}

}  // namespace quillbeck
