// Which entries of config.json a join or a sign-in at an address stands
// for. Two addresses are one server only when they prove one identity
// (server_identity.h): then the entry kept under the other address moves to
// the address just used, with every subscription, and no channel is
// installed twice. An address whose identity is not known (a server that
// states none, or one that did not answer) is never taken for the joined
// server: its subscriptions that follow channels of the same names are only
// named, with the way to move them (moveServer) when the person knows better.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

#include "quillbeck/config_store.h"

namespace quillbeck {

class ApiClient;

// An entry that may be the joined server: this machine cannot tell.
struct LookAlike {
  QString server;             // as config.json holds it
  QStringList subscriptions;  // those that follow one of the join's channels
  QString why;                // why it cannot be told (its IdentityCheck::problem)
};

// What a join or sign-in found of the server it reached.
struct ServerMatch {
  QString joined;    // the address, normalized
  QString serverId;  // the identity it proved; empty when none
  QString problem;   // why none
  // Entries under other addresses whose server proved that identity (when
  // it was stored, or just now), as config.json holds them.
  QStringList sameServer;
  // Identities proved just now by the addresses of entries that had none,
  // by normalized address.
  QHash<QString, QString> learned;
  // The identity config.json kept for the joined address itself when the
  // server there proved another one: another server at that address.
  QString replacedId;
  QList<LookAlike> lookAlikes;
  // Entries the person said are the joined server (of lookAlikes): they
  // move as those of sameServer do, unless they proved another identity
  // meanwhile.
  QStringList confirmedSame;
};

// Asks the joined address and, at once, the address of every other entry
// that has no identity yet for their identities (without a token), and
// matches the entries: channels are the channels the join's account gets.
ServerMatch matchServer(const ApiClient& api, const Config& config, const QString& joined,
                        const QStringList& channels);

// What storing a join, a sign-in or a move did beyond the token.
struct ServerChanges {
  struct Moved {
    QString from;               // the entry's address as config.json held it
    QStringList subscriptions;  // its subscriptions, now the joined server's
    bool proven = true;         // by its identity; false: as the person said
  };
  QList<Moved> moved;
  // Managed subscriptions dropped because one that moved follows the same
  // channel: name and the one that stays.
  QList<std::pair<QString, QString>> retired;
  QStringList droppedTokens;  // addresses whose own token is no longer kept
  QString copy;               // config.json as it was before, kept when a token went
};

// Moves the entry of from into the entry of to (which must exist): every
// subscription of from follows to with to's token, a managed subscription
// of either that duplicates the other's channel is dropped (the one of to
// when both are managed; subscriptions the user made are never dropped),
// from's entry goes and a default server of from becomes to. Records the
// move in changes; false, with nothing changed, when either has no entry.
bool moveServer(Config& config, const QString& from, const QString& to, ServerChanges& changes);

// The change of config.json for a new token at server (TokenSource) after
// match: identities learned are kept, the token is stored (storeServerToken,
// spellings merged), the server's identity is kept in its entry, and every
// other entry that config.json holds with that identity now moves into it,
// as does every entry of match.confirmedSame that has no other identity.
// Sets keepCopy when a token that may still work went.
void storeMatchedToken(Config& config, const QString& server, const QString& token,
                       TokenSource source, const ServerMatch& match, ServerChanges& changes,
                       bool& keepCopy);

// Stores the new token at server (storeMatchedToken) in one change of
// config.json, keeping the file as it was beside it first when a token that
// may still work goes; the entry's install root is then what installRoot
// makes of the configuration as read, and the top-level "server" is set
// when it is empty. False with the store's words when config.json cannot be
// saved; changes (when given) receives what became of other entries.
bool storeGrant(const ConfigStore& store, const QString& server, const QString& token,
                TokenSource source, const std::function<QString(const Config&)>& installRoot,
                const ServerMatch* match, ServerChanges* changes, QString* error);

// The label of the copy of config.json kept before such a change.
inline const QString kBeforeMergeLabel = QStringLiteral("before-merge");

// The lines that tell the person what the change made of other entries,
// and of those that may be the same server, in that order.
QStringList serverChangeLines(const ServerMatch& match, const ServerChanges& changes);

}  // namespace quillbeck
