#include "quillbeck/config_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QStandardPaths>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/file_lock.h"
#include "platform/whole_file.h"
#include "quillbeck/config.h"
#include "quillbeck/install_state.h"
#include "quillbeck/same_server.h"

namespace quillbeck {

namespace {

constexpr QFile::Permissions kOwnerOnlyFolder =
    QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

const QString kServer = QStringLiteral("server");
const QString kToken = QStringLiteral("token");
const QString kServers = QStringLiteral("servers");
const QString kSubscriptions = QStringLiteral("subscriptions");
const QString kTheme = QStringLiteral("theme");
const QString kEngine = QStringLiteral("engine");
const QString kSso = QStringLiteral("sso");
const QString kInvite = QStringLiteral("invite");
const QString kServerId = QStringLiteral("server_id");
const QString kFormerServers = QStringLiteral("former_servers");

}  // namespace

bool makeOwnerFolder(const QString& folder, QString* error) {
  QStringList missing;
  QString path = QDir::cleanPath(QDir(folder).absolutePath());
  while (!QFileInfo::exists(path)) {
    missing.prepend(path);
    const QString parent = QFileInfo(path).path();
    if (parent == path) break;
    path = parent;
  }
  for (const QString& made : missing) {
    std::error_code why;
    if (!std::filesystem::create_directory(QFile::encodeName(made).toStdString(), why) &&
        !QDir(made).exists()) {
      if (error) *error = QString::fromStdString(why.message());
      return false;
    }
    QFile::setPermissions(made, kOwnerOnlyFolder);
  }
  if (QFileInfo(folder).isDir()) return true;
  if (error)
    *error = QString::fromStdString(std::make_error_code(std::errc::not_a_directory).message());
  return false;
}

namespace {

// The configuration that the bytes of config.json hold, migrated to schema 2:
// nothing (or only white space) is the empty one. False with why when they
// hold no configuration: no JSON object, or a "schema_version" that is no
// whole number (a version of "2" is not read as the old layout, whose
// migration would drop every server and token).
bool parseConfigText(const QString& path, const QByteArray& text, Config* config, QString* why,
                     bool* oldLayout = nullptr) {
  if (oldLayout) *oldLayout = false;
  const auto refuse = [&](const QString& reason) {
    if (why) {
      *why = QStringLiteral("%1 is not a valid configuration (%2) - correct it or move it aside")
                 .arg(QDir::toNativeSeparators(path), reason);
    }
    return false;
  };
  if (text.trimmed().isEmpty()) {
    if (config) *config = parseConfig(migrateConfig(QJsonObject()));
    return true;
  }
  QJsonParseError parse{};
  const QJsonDocument json = QJsonDocument::fromJson(text, &parse);
  if (parse.error != QJsonParseError::NoError) {
    return refuse(QStringLiteral("%1 at byte %2").arg(parse.errorString()).arg(parse.offset));
  }
  if (!json.isObject()) return refuse(QStringLiteral("not a JSON object"));
  const QJsonValue version = json.object().value(QStringLiteral("schema_version"));
  if (!version.isUndefined()) {
    const double number = version.toDouble(0.5);
    if (!version.isDouble() || number != std::floor(number) || number < INT_MIN ||
        number > INT_MAX) {
      return refuse(QStringLiteral("\"schema_version\" is not a whole number"));
    }
  }
  if (oldLayout) *oldLayout = !json.object().isEmpty() && hasOldLayout(json.object());
  if (config) *config = parseConfig(migrateConfig(json.object()));
  return true;
}

// Keeps the bytes of config.json as they were before a write that drops
// something of them: beside the file as "config.json.<label>" (or "-2",
// "-3", ... when an earlier copy of other bytes has that name), readable by
// the current user only; *kept gets the copy's path. False with "could not
// write <copy>: <the system's reason>" when no copy could be made.
bool keepCopyBefore(const QString& path, const QString& label, const QByteArray& bytes,
                    QString* error, QString* kept = nullptr) {
  const QString base = path + QLatin1Char('.') + label;
  QString copy = base;
  for (int n = 2;; ++n) {
    QByteArray earlier;
    if (!QFileInfo::exists(copy) && !QFileInfo(copy).isSymLink()) break;
    // The same bytes kept before: nothing to add.
    if (readConfigFile(copy, &earlier, nullptr) && QFileInfo(copy).isFile() && earlier == bytes) {
      if (kept) *kept = copy;
      return true;
    }
    copy = base + QStringLiteral("-%1").arg(n);
  }
  std::string why;
  if (platform::replaceFile(QFile::encodeName(copy).toStdString(), bytes.toStdString(), true,
                            &why)) {
    if (kept) *kept = copy;
    return true;
  }
  if (error) {
    *error = QStringLiteral("could not write %1: %2")
                 .arg(QDir::toNativeSeparators(copy), QString::fromStdString(why));
  }
  return false;
}

// Writes a member known to a record: always in a new record, else when the
// record held it or its value is not the default.
template <typename T>
void putMember(QJsonObject& out, const QJsonObject& stored, const QString& key, const T& value,
               bool isDefault) {
  if (stored.isEmpty() || stored.contains(key) || !isDefault) out[key] = value;
}

QString cleanAbsolute(const QString& path) { return QDir::cleanPath(QDir(path).absolutePath()); }

// Whether inner is outer or lies below it.
bool sameOrInside(const QString& inner, const QString& outer) {
  if (inner == outer) return true;
  const QString prefix = outer.endsWith(QLatin1Char('/')) ? outer : outer + QLatin1Char('/');
  return inner.startsWith(prefix);
}

}  // namespace

ServerEntry* Config::findServer(const QString& server) {
  for (ServerEntry& entry : servers) {
    if (sameServer(entry.server, server)) return &entry;
  }
  return nullptr;
}

const ServerEntry* Config::findServer(const QString& server) const {
  return const_cast<Config*>(this)->findServer(server);
}

Subscription* Config::findSubscription(const QString& name) {
  for (Subscription& s : subscriptions) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const Subscription* Config::findSubscription(const QString& name) const {
  return const_cast<Config*>(this)->findSubscription(name);
}

ServerEntry parseServerEntry(const QJsonObject& json) {
  ServerEntry entry;
  entry.server = json.value(kServer).toString();
  entry.token = json.value(kToken).toString();
  entry.installRoot = json.value(QStringLiteral("install_root")).toString();
  entry.sso = json.value(kSso).toBool();
  entry.invite = json.value(kInvite).toBool();
  entry.serverId = json.value(kServerId).toString();
  for (const QJsonValue& former : json.value(kFormerServers).toArray()) {
    if (former.isString() && !former.toString().isEmpty())
      entry.formerServers.append(former.toString());
  }
  entry.stored = json;
  return entry;
}

QJsonObject serverEntryJson(const ServerEntry& entry) {
  const QJsonObject& stored = entry.stored;
  QJsonObject out = stored;
  putMember(out, stored, kServer, entry.server, entry.server.isEmpty());
  putMember(out, stored, kToken, entry.token, entry.token.isEmpty());
  putMember(out, stored, QStringLiteral("install_root"), entry.installRoot,
            entry.installRoot.isEmpty());
  // Neither mark is part of a new entry's member set: each is written once
  // set, and kept (as false) once the file holds it.
  if (entry.sso || stored.contains(kSso)) out[kSso] = entry.sso;
  if (entry.invite || stored.contains(kInvite)) out[kInvite] = entry.invite;
  // Older clients read past it; an empty one leaves the stored member as
  // it is.
  if (!entry.serverId.isEmpty()) out[kServerId] = entry.serverId;
  if (!entry.formerServers.isEmpty() || stored.contains(kFormerServers)) {
    out[kFormerServers] = QJsonArray::fromStringList(entry.formerServers);
  }
  return out;
}

Subscription parseSubscription(const QJsonObject& json) {
  Subscription s;
  s.name = json.value(QStringLiteral("name")).toString();
  s.server = json.value(kServer).toString();
  s.channel = json.value(QStringLiteral("channel")).toString();
  s.dir = json.value(QStringLiteral("dir")).toString();
  s.intervalSeconds = json.value(QStringLiteral("interval_seconds")).toInt(-1);
  s.selfHeal = json.value(QStringLiteral("self_heal")).toInt(-1);
  s.token = json.value(kToken).toString();
  s.engine = json.value(kEngine).toString();
  s.managed = json.value(QStringLiteral("managed")).toBool();
  s.stored = json;
  return s;
}

QJsonObject subscriptionJson(const Subscription& s) {
  const QJsonObject& stored = s.stored;
  QJsonObject out = stored;
  putMember(out, stored, QStringLiteral("name"), s.name, s.name.isEmpty());
  putMember(out, stored, kServer, s.server, s.server.isEmpty());
  putMember(out, stored, QStringLiteral("channel"), s.channel, s.channel.isEmpty());
  putMember(out, stored, QStringLiteral("dir"), s.dir, s.dir.isEmpty());
  putMember(out, stored, QStringLiteral("interval_seconds"), s.intervalSeconds,
            s.intervalSeconds == -1);
  putMember(out, stored, QStringLiteral("self_heal"), s.selfHeal, s.selfHeal == -1);
  putMember(out, stored, kToken, s.token, s.token.isEmpty());
  // "engine" is not part of a new record's member set; an empty one leaves
  // the stored member as it is.
  if (!s.engine.isEmpty()) out[kEngine] = s.engine;
  // "managed" is only ever written by reconcile.
  if (s.managed || stored.contains(QStringLiteral("managed"))) {
    out[QStringLiteral("managed")] = s.managed;
  }
  return out;
}

Config parseConfig(const QJsonObject& json) {
  Config config;
  config.server = json.value(kServer).toString();
  config.token = json.value(kToken).toString();
  config.theme = json.value(kTheme).toString();
  for (const QJsonValue& v : json.value(kServers).toArray()) {
    if (v.isObject()) config.servers.append(parseServerEntry(v.toObject()));
  }
  for (const QJsonValue& v : json.value(kSubscriptions).toArray()) {
    if (v.isObject()) config.subscriptions.append(parseSubscription(v.toObject()));
  }
  config.stored = json;
  return config;
}

QJsonObject configJson(const Config& config) {
  QJsonObject out = config.stored;
  if (out.isEmpty() || out.contains(QStringLiteral("schema_version"))) {
    out[QStringLiteral("schema_version")] = 2;
  }
  if (!config.server.isEmpty() || out.contains(kServer)) out[kServer] = config.server;
  if (!config.token.isEmpty() || out.contains(kToken)) out[kToken] = config.token;
  // An empty theme leaves the stored member as it is.
  if (!config.theme.isEmpty()) out[kTheme] = config.theme;
  if (!config.servers.isEmpty() || out.contains(kServers)) {
    QJsonArray servers;
    for (const ServerEntry& entry : config.servers) servers.append(serverEntryJson(entry));
    out[kServers] = servers;
  }
  if (!config.subscriptions.isEmpty() || out.contains(kSubscriptions)) {
    QJsonArray subscriptions;
    for (const Subscription& s : config.subscriptions) subscriptions.append(subscriptionJson(s));
    out[kSubscriptions] = subscriptions;
  }
  return out;
}

void upsertServer(Config& config, const QString& server, const QString& token,
                  const QString& installRoot) {
  ServerEntry* entry = config.findServer(server);
  if (!entry) {
    config.servers.append(ServerEntry{});
    entry = &config.servers.last();
  }
  entry->server = normalizedServer(server);
  entry->token = token;
  entry->installRoot = installRoot;
  // An entry that was set is written with all three members.
  for (const char* key : {"server", "token", "install_root"}) {
    if (!entry->stored.contains(QLatin1String(key))) entry->stored[QLatin1String(key)] = QString();
  }
}

TokenSource tokenSource(const ServerEntry& entry) {
  if (entry.sso) return TokenSource::SignIn;
  if (entry.invite) return TokenSource::Invite;
  return TokenSource::Typed;
}

QStringList storeServerToken(Config& config, const QString& server, const QString& token,
                             TokenSource source) {
  const ServerEntry* known = config.findServer(server);
  upsertServer(config, server, token, known ? known->installRoot : QString());
  // An older client may have kept the server under two spellings: the
  // first entry takes the token and stays the one entry of the server; a
  // later one gives it the members it lacks and goes. Its token is most
  // likely the server's earlier one for this machine, which this one
  // replaces, but it may be another account's that still works: the caller
  // is told.
  QStringList dropped;
  ServerEntry* entry = config.findServer(server);
  for (qsizetype i = config.servers.size() - 1; i >= 0; --i) {
    const ServerEntry& other = config.servers.at(i);
    if (&other == entry || !sameServer(other.server, server)) continue;
    if (!other.token.isEmpty() && other.token != token) dropped.prepend(other.server);
    if (entry->installRoot.isEmpty()) entry->installRoot = other.installRoot;
    if (entry->serverId.isEmpty()) entry->serverId = other.serverId;
    for (auto it = other.stored.begin(); it != other.stored.end(); ++it) {
      if (!entry->stored.contains(it.key())) entry->stored.insert(it.key(), it.value());
    }
    config.servers.removeAt(i);
    entry = config.findServer(server);
  }
  entry->sso = source == TokenSource::SignIn;
  entry->invite = source == TokenSource::Invite;
  // A subscription that kept the server's earlier token would be refused
  // with it for ever; each names its server as the entry does.
  for (Subscription& sub : config.subscriptions) {
    if (!sameServer(sub.server, server)) continue;
    sub.token = token;
    sub.server = entry->server;
  }
  return dropped;
}

InstallServer installServerOf(const Config& config, const QString& server) {
  const ServerEntry* entry = config.findServer(server);
  return InstallServer(server, entry ? entry->formerServers : QStringList());
}

bool ensureServerEntries(Config& config) {
  bool added = false;
  for (const Subscription& sub : QList<Subscription>(config.subscriptions)) {
    if (sub.server.isEmpty() || config.findServer(sub.server)) continue;
    upsertServer(config, sub.server, QString(), QString());
    added = true;
  }
  return added;
}

int setInstallRoot(Config& config, const QString& server, const QString& installRoot) {
  const ServerEntry* entry = config.findServer(server);
  upsertServer(config, server, entry ? entry->token : QString(), installRoot);
  const QDir root(effectiveInstallRoot(installRoot));
  int count = 0;
  for (Subscription& sub : config.subscriptions) {
    if (!sameServer(sub.server, server)) continue;
    sub.dir = root.absoluteFilePath(installFolderName(sub.channel));
    ++count;
  }
  return count;
}

ServerRemoval removeServer(Config& config, const QString& server) {
  ServerRemoval removal;
  QList<Subscription> kept;
  for (const Subscription& sub : config.subscriptions) {
    if (!sameServer(sub.server, server)) {
      kept.append(sub);
      continue;
    }
    removal.removedNames.append(sub.name);
    for (const QJsonValue& t : sub.stored.value(QStringLiteral("launch_targets")).toArray()) {
      if (t.toObject().value(QStringLiteral("favorite")).toBool()) ++removal.favoriteCount;
    }
  }
  config.subscriptions = kept;
  QList<ServerEntry> keptServers;
  for (const ServerEntry& entry : config.servers) {
    if (sameServer(entry.server, server)) {
      removal.serverRemoved = true;
    } else {
      keptServers.append(entry);
    }
  }
  config.servers = keptServers;
  return removal;
}

QString uniqueSubscriptionName(const Config& config, const QString& base) {
  if (!config.findSubscription(base)) return base;
  for (int n = 2;; ++n) {
    const QString name = base + QStringLiteral("-%1").arg(n);
    if (!config.findSubscription(name)) return name;
  }
}

bool folderTaken(const Config& config, const QString& folder, QString* owner) {
  const QString mine = cleanAbsolute(folder);
  for (const Subscription& s : config.subscriptions) {
    if (s.dir.isEmpty()) continue;
    const QString other = cleanAbsolute(s.dir);
    if (sameOrInside(mine, other) || sameOrInside(other, mine)) {
      if (owner) *owner = s.name;
      return true;
    }
  }
  return false;
}

QString folderSharedMessage(const QString& name, const QString& folder, const QString& owner) {
  return QStringLiteral(
             "'%1': the folder %2 belongs to subscription '%3' - give '%1' a folder of "
             "its own")
      .arg(name, QDir::toNativeSeparators(folder), owner);
}

QString installRootRefusal(const Config& config, const QString& server,
                           const QString& installRoot) {
  Config after = config;
  setInstallRoot(after, server, installRoot);
  const QList<Subscription>& subs = after.subscriptions;
  for (qsizetype later = 0; later < subs.size(); ++later) {
    if (subs.at(later).dir.isEmpty()) continue;
    const QString mine = cleanAbsolute(subs.at(later).dir);
    for (qsizetype earlier = 0; earlier < later; ++earlier) {
      // Folders that the new root does not touch keep whatever they share.
      if (!sameServer(subs.at(later).server, server) &&
          !sameServer(subs.at(earlier).server, server))
        continue;
      if (subs.at(earlier).dir.isEmpty()) continue;
      const QString other = cleanAbsolute(subs.at(earlier).dir);
      if (!sameOrInside(mine, other) && !sameOrInside(other, mine)) continue;
      // Name the subscription that the new root moves.
      const bool laterMoves = sameServer(subs.at(later).server, server);
      const Subscription& moved = laterMoves ? subs.at(later) : subs.at(earlier);
      const Subscription& owner = laterMoves ? subs.at(earlier) : subs.at(later);
      return folderSharedMessage(moved.name, moved.dir, owner.name);
    }
  }
  return {};
}

namespace {

// The names and folders of a configuration's subscriptions, so that each
// of many additions asks about them in about constant time (folders by
// their cleaned absolute path, in order, so that the folders around and
// inside a folder are found by prefix).
class SubscriptionIndex {
 public:
  explicit SubscriptionIndex(const Config& config) {
    for (const Subscription& s : config.subscriptions) add(s);
  }
  void add(const Subscription& s) {
    names_.insert(s.name);
    if (!s.dir.isEmpty()) folders_.emplace(cleanAbsolute(s.dir), s.name);
  }
  bool hasName(const QString& name) const { return names_.contains(name); }

  // A subscription's folder that folder lies inside (not the folder itself).
  bool inside(const QString& folder, QString* owner) const {
    for (QString up = parentOf(folder); !up.isEmpty(); up = parentOf(up)) {
      if (found(up, owner)) return true;
    }
    return false;
  }
  // A subscription's folder that is folder, lies around it or inside it.
  bool taken(const QString& folder, QString* owner) const {
    if (found(folder, owner) || inside(folder, owner)) return true;
    const QString prefix = folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
    const auto below = folders_.lower_bound(prefix);
    if (below == folders_.end() || !below->first.startsWith(prefix)) return false;
    if (owner) *owner = below->second;
    return true;
  }

 private:
  static QString parentOf(const QString& folder) {
    if (folder == QLatin1String("/")) return {};
    const qsizetype slash = folder.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return {};
    return slash == 0 ? QStringLiteral("/") : folder.left(slash);
  }
  bool found(const QString& folder, QString* owner) const {
    const auto at = folders_.find(folder);
    if (at == folders_.end()) return false;
    if (owner) *owner = at->second;
    return true;
  }
  QSet<QString> names_;
  std::map<QString, QString> folders_;
};

bool addIndexed(Config& config, SubscriptionIndex& index, Subscription s, QString& error,
                Subscription* added) {
  s.stored = QJsonObject();
  s.server = normalizedServer(s.server);
  const bool namedByCaller = !s.name.isEmpty();
  if (namedByCaller && index.hasName(s.name)) {
    error = QStringLiteral("a subscription named '%1' already exists").arg(s.name);
    return false;
  }
  auto uniqueName = [&index](const QString& base) {
    if (!index.hasName(base)) return base;
    for (int n = 2;; ++n) {
      const QString name = base + QStringLiteral("-%1").arg(n);
      if (!index.hasName(name)) return name;
    }
  };
  QString owner;
  // Another subscription's folder, or a folder on the disk that holds
  // something this subscription did not install there.
  const InstallServer installOwner = installServerOf(config, s.server);
  const auto unusable = [&index, &s, &installOwner](const QString& folder) {
    return index.taken(folder, nullptr) ||
           !installFolderIsReplaceable(folder, installOwner, s.channel);
  };
  if (s.dir.isEmpty()) {
    const ServerEntry* entry = config.findServer(s.server);
    const QDir root(effectiveInstallRoot(entry ? entry->installRoot : QString()));
    if (!namedByCaller) s.name = uniqueName(s.channel);
    const QString folderName = installFolderName(s.channel);
    s.dir = cleanAbsolute(root.absoluteFilePath(folderName));
    if (index.inside(s.dir, &owner)) {
      error = QStringLiteral("the folder %1 lies inside the folder of subscription '%2'")
                  .arg(QDir::toNativeSeparators(s.dir), owner);
      return false;
    }
    // A folder that is not free: the new subscription is named, and
    // placed, as the first free "<channel>-<n>".
    for (int n = 2; unusable(s.dir); ++n) {
      const QString base = QStringLiteral("%1-%2").arg(s.channel).arg(n);
      if (!namedByCaller) {
        if (index.hasName(base)) continue;
        s.name = base;
      }
      s.dir = cleanAbsolute(root.absoluteFilePath(QStringLiteral("%1-%2").arg(folderName).arg(n)));
    }
  } else {
    const QString given = cleanAbsolute(s.dir);
    s.dir = given;
    if (index.inside(s.dir, &owner)) {
      error = QStringLiteral("the folder %1 lies inside the folder of subscription '%2'")
                  .arg(QDir::toNativeSeparators(s.dir), owner);
      return false;
    }
    for (int n = 2; unusable(s.dir); ++n) s.dir = given + QStringLiteral("-%1").arg(n);
    if (!namedByCaller) s.name = uniqueName(s.channel);
  }
  if (!checkInstallNames(s.channel, s.dir, &error)) return false;
  config.subscriptions.append(s);
  index.add(s);
  if (added) *added = s;
  return true;
}

}  // namespace

bool addSubscription(Config& config, Subscription s, QString& error, Subscription* added) {
  SubscriptionIndex index(config);
  return addIndexed(config, index, std::move(s), error, added);
}

QList<AddedSubscription> addSubscriptions(Config& config,
                                          const QList<Subscription>& subscriptions) {
  SubscriptionIndex index(config);
  QList<AddedSubscription> results;
  results.reserve(subscriptions.size());
  for (const Subscription& s : subscriptions) {
    AddedSubscription result;
    result.ok = addIndexed(config, index, s, result.error, &result.added);
    results.append(result);
  }
  return results;
}

QString findPublicChannelSubscription(const Config& config, const QString& channel) {
  for (const Subscription& sub : config.subscriptions) {
    if (sameServer(sub.server, publicServerUrl()) && sub.channel == channel) return sub.name;
  }
  return {};
}

Subscription publicChannelSubscription(const QString& channel) {
  Subscription sub;
  sub.name = QStringLiteral("quillbeck-") + channel;
  sub.server = publicServerUrl();
  sub.channel = channel;
  sub.dir = QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                            QStringLiteral("/builds/") + channel);
  return sub;
}

ConfigStore::ConfigStore(const QString& path) : path_(path.isEmpty() ? configPath() : path) {}

bool ConfigStore::lockNoticingWait(platform::FileLock& lock, const std::string& path,
                                   std::string& error) const {
  if (!onLockWait) return lock.lock(path, error);
  std::mutex mutex;
  std::condition_variable changed;
  bool taken = false;
  std::thread notice([&] {
    std::unique_lock<std::mutex> held(mutex);
    if (!changed.wait_for(held, std::chrono::seconds(1), [&] { return taken; })) onLockWait();
  });
  const bool locked = lock.lock(path, error);
  {
    std::lock_guard<std::mutex> held(mutex);
    taken = true;
  }
  changed.notify_one();
  notice.join();
  return locked;
}

bool readConfigFile(const QString& path, QByteArray* text, QString* error) {
  if (text) text->clear();
  auto fail = [&](const QString& why) {
    if (error) *error = why;
    return false;
  };
  const QString shown = QDir::toNativeSeparators(path);
  auto failWith = [&](int code) {
    return fail(QStringLiteral("could not read %1: %2")
                    .arg(shown, QString::fromLocal8Bit(std::strerror(code))));
  };
  // Opened without blocking, so that a pipe in its place never holds the
  // open; only a regular file is read.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    // No file there at all (or no folder for it): the empty configuration.
    if (code == ENOENT || code == ENOTDIR) return true;
    return failWith(code);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int code = errno;
    ::close(fd);
    return failWith(code);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(QStringLiteral("%1 is not a file").arg(shown));
  }
  QByteArray read;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int code = errno;
      ::close(fd);
      return failWith(code);
    }
    if (got == 0) break;
    read.append(buffer, got);
  }
  ::close(fd);
  if (text) *text = read;
  return true;
}

Config ConfigStore::read(QString* error) const {
  QByteArray text;
  if (error) error->clear();
  Config config;
  if (!readConfigFile(path_, &text, error) || !parseConfigText(path_, text, &config, error)) {
    return {};
  }
  return config;
}

QString ConfigStore::readProblem() const {
  QString why;
  read(&why);
  return why;
}

bool ConfigStore::update(const std::function<bool(Config&)>& change, QString* error) const {
  return updateKeepingCopy([&change](Config& config, bool&) { return change(config); }, QString(),
                           nullptr, error);
}

bool ConfigStore::updateKeepingCopy(const std::function<bool(Config&, bool& keepCopy)>& change,
                                    const QString& label, QString* copy, QString* error) const {
  if (copy) copy->clear();
  auto fail = [&](const QString& text) {
    if (error) *error = text;
    return false;
  };
  const QString couldNotWrite =
      QStringLiteral("could not write %1").arg(QDir::toNativeSeparators(path_));
  QString why;
  if (!makeOwnerFolder(QFileInfo(path_).absolutePath(), &why)) {
    return fail(couldNotWrite + QStringLiteral(": ") + why);
  }
  platform::FileLock lock;
  std::string lockError;
  if (!lockNoticingWait(lock, (path_ + QStringLiteral(".lock")).toStdString(), lockError)) {
    return fail(QStringLiteral("could not lock %1: %2")
                    .arg(QDir::toNativeSeparators(path_ + QStringLiteral(".lock")),
                         QString::fromStdString(lockError)));
  }
  // A writer that was killed before its move left its new file beside
  // config.json, with every token in it; under the lock no other is at work.
  platform::removeInterruptedReplacements(QFile::encodeName(path_).toStdString());
  // A file that is there but cannot be read, or holds no configuration, is
  // never replaced by what a change made of nothing.
  QByteArray before;
  QString unreadable;
  Config config;
  bool oldLayout = false;
  if (!readConfigFile(path_, &before, &unreadable) ||
      !parseConfigText(path_, before, &config, &unreadable, &oldLayout)) {
    return fail(unreadable);
  }
  bool keepCopy = false;
  if (!change(config, keepCopy)) return true;
  if (oldLayout &&
      !keepCopyBefore(path_, QStringLiteral("before-migration"), before, &unreadable)) {
    return fail(unreadable);
  }
  if (keepCopy && !label.isEmpty() && !keepCopyBefore(path_, label, before, &unreadable, copy)) {
    return fail(unreadable);
  }
  // The old file stays as it was unless the new one was written whole.
  std::string notWritten;
  const QByteArray bytes = QJsonDocument(configJson(config)).toJson(QJsonDocument::Indented);
  if (!platform::replaceFile(QFile::encodeName(path_).toStdString(), bytes.toStdString(), true,
                             &notWritten)) {
    return fail(couldNotWrite + QStringLiteral(": ") + QString::fromStdString(notWritten));
  }
  if (onWritten) onWritten(before, bytes);
  return true;
}

void ConfigStore::removeInterruptedWrites() const {
  platform::FileLock lock;
  std::string error;
  bool busy = false;
  if (!QFileInfo(path_).absoluteDir().exists()) return;
  if (!lock.tryLock(QFile::encodeName(path_ + QStringLiteral(".lock")).toStdString(), error,
                    busy)) {
    return;
  }
  platform::removeInterruptedReplacements(QFile::encodeName(path_).toStdString());
}

bool storeJoin(const ConfigStore& store, const QString& server, const QString& token,
               const QString& installRoot, QString* error, const ServerMatch* match,
               ServerChanges* changes) {
  const QString root = installRoot.isEmpty() ? QString() : cleanAbsolute(installRoot);
  return storeGrant(
      store, server, token, TokenSource::Invite, [&root](const Config&) { return root; }, match,
      changes, error);
}

}  // namespace quillbeck
