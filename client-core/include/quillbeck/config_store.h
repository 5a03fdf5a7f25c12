// config.json as records: the servers a machine knows and the channels it
// follows, read by one parser and written by one writer, and the store that
// does every read-change-write of the file under its lock.
//
// Members a record does not know are kept as they were read and written back
// unchanged; a member the file did not hold is written only when its value is
// not the default (a new record writes its whole member set).
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "quillbeck/install_state.h"

namespace platform {
class FileLock;
}

namespace quillbeck {

// One "servers" entry.
struct ServerEntry {
  QString server;       // "server", without trailing "/"
  QString token;        // "token"
  QString installRoot;  // "install_root"; empty: the default root
  bool sso = false;     // "sso": the token came from the browser sign-in
  bool invite = false;  // "invite": the token came from a redeemed invite (join)
  // "server_id": the identity the server at this address proved (see
  // server_identity.h); empty while none is known. Written only once known.
  QString serverId;
  // "former_servers": the addresses this entry had before it moved to
  // this one (a join of the same server under another address, quillbeck
  // server move), so that its subscriptions' installs, whose records name
  // the address of the sync that made them, stay theirs. Written only when
  // there are any.
  QStringList formerServers;
  QJsonObject stored;  // the entry as read (unknown members); empty for a new one
};

// One "subscriptions" entry.
struct Subscription {
  QString name;
  QString server;
  QString channel;
  QString dir;               // the install folder
  int intervalSeconds = -1;  // "interval_seconds": -1 the global default, 0 manual
  int selfHeal = -1;         // "self_heal": -1 the default, 0 none, 1 quick, 2 full
  QString token;
  QString engine;        // "engine" the channel names; empty: none (written only when set)
  bool managed = false;  // added by reconcile for a channel the server assigns
  QJsonObject stored;    // the entry as read (launch targets and the like)
};

// The whole configuration, schema 2.
struct Config {
  QString server;  // the default server, "server"
  QString token;   // the default token, "token"
  QString theme;   // "theme" the user chose; empty when missing or not a string
                   // (written only when set)
  QList<ServerEntry> servers;
  QList<Subscription> subscriptions;
  QJsonObject stored;  // the document as read

  ServerEntry* findServer(const QString& server);
  const ServerEntry* findServer(const QString& server) const;
  Subscription* findSubscription(const QString& name);
  const Subscription* findSubscription(const QString& name) const;
};

// The records of a configuration object (already migrated to schema 2), and
// the object of the records.
Config parseConfig(const QJsonObject& json);
QJsonObject configJson(const Config& config);
Subscription parseSubscription(const QJsonObject& json);
QJsonObject subscriptionJson(const Subscription& subscription);
ServerEntry parseServerEntry(const QJsonObject& json);
QJsonObject serverEntryJson(const ServerEntry& entry);

// Result of removeServer.
struct ServerRemoval {
  QStringList removedNames;  // removed subscriptions, in their stored order
  int favoriteCount = 0;     // their own launch targets marked favourite
  bool serverRemoved = false;
};

// The server of a subscription of config as its installs' records may name
// it: the address and the entry's former ones.
InstallServer installServerOf(const Config& config, const QString& server);

// A server entry for every subscription's server; true when one was added.
bool ensureServerEntries(Config& config);
// A new install root for the server, with its subscriptions' folders
// repointed below it; their count.
int setInstallRoot(Config& config, const QString& server, const QString& installRoot);
// The server's entry and subscriptions removed.
ServerRemoval removeServer(Config& config, const QString& server);

// Adds or replaces the server's entry (token and install root); its other
// members (such as "sso") stay.
void upsertServer(Config& config, const QString& server, const QString& token,
                  const QString& installRoot);

// How a server's token came to the machine, as its entry remembers it: a
// refused token is then told the way to a new one.
enum class TokenSource {
  Typed,   // stored as it was given (server set-token, a typed token)
  SignIn,  // the organisation's browser sign-in ("sso")
  Invite,  // a redeemed invite ("invite")
};
TokenSource tokenSource(const ServerEntry& entry);

// Stores a new token for the server: its entry (made when missing, with the
// default install root) gets the token and its source, and every
// subscription of that server gets it too, since each carries its own copy
// of its server's token: join, the sign-in and set-token store through this.
// Entries of the server under other spellings (an older client's) become
// that one entry: it keeps its place and takes the members it lacks from
// them, and every subscription of the server names it as it is written.
// The addresses of those other entries whose own token (another than this
// one) went with them, in config.json's order: a caller keeps a copy of the
// file before the change and says so, since such a token may still work
// (an admin's beside a member's).
QStringList storeServerToken(Config& config, const QString& server, const QString& token,
                             TokenSource source);

// The name itself when no subscription has it, else the first free
// "<name>-2", "<name>-3", ...
QString uniqueSubscriptionName(const Config& config, const QString& base);

// Whether the folder is the folder of a subscription, lies inside one or
// holds one; the first such subscription's name in owner.
bool folderTaken(const Config& config, const QString& folder, QString* owner = nullptr);

// The rule's text when subscription name may not write folder because
// subscription owner (earlier in config.json) owns it, lies inside it or
// holds it.
QString folderSharedMessage(const QString& name, const QString& folder, const QString& owner);

// Empty when the server's subscriptions can move below a new install root;
// otherwise why not: the folder one of them would get is taken by another
// subscription (folderTaken, of any server), with folderSharedMessage about
// the subscription that would move.
QString installRootRefusal(const Config& config, const QString& server, const QString& installRoot);

// Adds a subscription with the defaults of every member that the caller left
// as it is in a new Subscription; the server is stored without trailing "/".
// - An empty dir is the channel's folder below the server's install root;
//   when that folder is taken (folderTaken, or a folder on the disk that a
//   sync of the new subscription would not replace:
//   installFolderIsReplaceable), the name and the folder both become the
//   first free "<channel>-2", "<channel>-3", ...
// - A given dir is made absolute; when it is taken the first free
//   "<dir>-2", "<dir>-3", ... is used.
// - An empty name is the channel's (made unique).
// False with error when the name is taken, the folder lies inside another
// subscription's folder, or the channel or folder bears the state folder's
// name (checkInstallNames). added receives the stored record.
bool addSubscription(Config& config, Subscription subscription, QString& error,
                     Subscription* added = nullptr);
// Adds each subscription as addSubscription does, one after another, in time
// that grows with the number of subscriptions, not with its square.
struct AddedSubscription {
  bool ok = false;
  QString error;       // why it was refused
  Subscription added;  // the stored record when ok
};
QList<AddedSubscription> addSubscriptions(Config& config, const QList<Subscription>& subscriptions);

// The name of the first subscription that follows the channel on the
// public build server; empty when none does.
QString findPublicChannelSubscription(const Config& config, const QString& channel);
// A new subscription of the channel on the public build server, named
// "quillbeck-<channel>", installed below the application's data folder.
Subscription publicChannelSubscription(const QString& channel);

// Creates the folder and every missing parent; each folder made here is
// readable by the current user only. False when the folder is not there
// afterwards, with the system's reason in error.
bool makeOwnerFolder(const QString& folder, QString* error = nullptr);

// The bytes of a configuration file. True with empty text when nothing is
// there; false with "could not read <path>: <the system's reason>" when the
// file is there but cannot be opened or read, or "<path> is not a file" when
// it is a folder, a pipe or a device (a pipe never blocks the look).
bool readConfigFile(const QString& path, QByteArray* text, QString* error);

// Reads and writes one config.json. Every change of the file goes through
// update, which holds "config.json.lock" beside it (an advisory lock that
// every writer takes) from the read to the write.
class ConfigStore {
 public:
  // configPath() when path is empty.
  explicit ConfigStore(const QString& path = QString());

  const QString& path() const { return path_; }

  // Called, on a thread of its own, when an update has waited a second for
  // the lock that another process holds; not called when none is set.
  std::function<void()> onLockWait;
  // Called on the updating thread, still under the lock, with the bytes an
  // update read and the bytes it wrote once the file holds them; not called
  // when none is set. Lets a watcher of the file tell this store's writes
  // from other programs', and notice another program's change that a write
  // of this store carried on before the watcher saw it.
  std::function<void(const QByteArray& read, const QByteArray& written)> onWritten;

  // The configuration, migrated to schema 2; a missing (or empty) file gives
  // an empty one. A file that is there but cannot be read, is not a regular
  // file or holds no configuration (no JSON object, or a "schema_version"
  // that is no whole number: "<path> is not a valid configuration (<why>) -
  // correct it or move it aside") gives an empty one as well, with the
  // message in error.
  Config read(QString* error = nullptr) const;
  // Empty when the file is missing or holds a configuration; otherwise why
  // not (read's message).
  QString readProblem() const;

  // Under the lock: reads the file, hands the records to change and, when
  // change returns true, writes them whole. A file of the old layout is
  // first kept as it was ("config.json.before-migration"). False with error when the lock
  // cannot be taken, the file is there but holds no configuration that can
  // be read (read's message; change is not called) or the file cannot be
  // written ("could not write <path>: <the system's reason>"); the file then
  // stays as it was.
  bool update(const std::function<bool(Config&)>& change, QString* error = nullptr) const;
  // As update; when change sets keepCopy, the file as it was read is kept
  // beside it first, as "config.json.<label>" (or "<label>-2", "-3", ...
  // when a copy of other bytes has that name), readable by the current user
  // only, and *copy gets its path: for a change that drops something a
  // person may still need, such as a token that still works. When that copy
  // cannot be written nothing is written and error says why.
  bool updateKeepingCopy(const std::function<bool(Config&, bool& keepCopy)>& change,
                         const QString& label, QString* copy, QString* error = nullptr) const;
  // Removes the copies of config.json that a writer killed half-way left
  // beside it, unless another process holds the lock now (each update
  // removes them too). For a program's start.
  void removeInterruptedWrites() const;

 private:
  bool lockNoticingWait(platform::FileLock& lock, const std::string& path,
                        std::string& error) const;
  QString path_;
};

struct ServerMatch;
struct ServerChanges;

// Stores the token that redeeming an invite gave (the desktop's Join dialog
// and quillbeck join): storeMatchedToken (same_server.h) with the invite as
// its source and the match the join found (none: nothing but the joined
// address is looked at), the entry's install root set to installRoot (made
// absolute; empty: the default root), and the top-level "server" when it is
// empty. config.json as it was is kept beside it first when a token that
// may still work goes. False with the store's words when config.json cannot
// be saved. changes (when given) receives what became of other entries.
bool storeJoin(const ConfigStore& store, const QString& server, const QString& token,
               const QString& installRoot, QString* error = nullptr,
               const ServerMatch* match = nullptr, ServerChanges* changes = nullptr);

}  // namespace quillbeck
