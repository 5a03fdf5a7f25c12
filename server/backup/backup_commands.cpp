#include "backup_commands.h"

#include <json/value.h>
#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "backup_runs.h"
#include "backup_settings.h"
#include "daemon_options.h"
#include "exchange/http_types.h"
#include "json_text.h"
#include "restore_target.h"
#include "storage_settings.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn/manifest.h"
#include "varn_engine.h"

namespace server {

namespace {

namespace fs = std::filesystem;

// Where a command prints.
struct Console {
  std::FILE* out;
  std::FILE* err;

  int fail(const std::string& message) const {
    std::fprintf(err, "%s\n", message.c_str());
    return 1;
  }
};

fs::path absolutePath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal();
}

varn::S3Config bucketFromOptions(const BackupCommandOptions& o) {
  varn::S3Config config;
  config.endpoint = o.endpoint;
  config.region = o.region.empty() ? std::string("auto") : o.region;
  config.bucket = o.bucket;
  config.accessKey = o.accessKey;
  config.secretKey = o.secretKey;
  return config;
}

// 64 hexadecimal characters: a key given as text.
bool isHexKey(const std::string& text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// Reads the secrets given as "-" from the input, one line each, in the
// order their options stood on the command line. Only a restore reads its
// --key so: the key read is a key, never the name of a file, and neither it
// nor any other line read is ever printed.
bool readSecretsFromInput(BackupCommandOptions& o, bool restoring, const Console& con) {
  // The options to read, in the order they stood; one given as "-" that the
  // order does not name comes after them.
  std::vector<std::string> order = o.fromInput;
  for (const char* name : {"--secret-key", "--key"}) {
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  }
  std::vector<std::string> reads;
  for (const std::string& name : order) {
    const bool isKey = name == "--key";
    if ((isKey ? o.key : o.secretKey) == "-" && (restoring || !isKey)) reads.push_back(name);
  }
  for (std::size_t line = 0; line < reads.size(); ++line) {
    const bool isKey = reads[line] == "--key";
    std::string& value = isKey ? o.key : o.secretKey;
    if (!readSecretFromInput(value, o.input)) {
      std::string missing =
          std::string("no ") + (isKey ? "key" : "secret key") + " on standard input";
      if (reads.size() > 1) {
        missing += " - " + reads[line] + " is line " + std::to_string(line + 1) +
                   " (secrets given as - are read one line each, in the order of their options)";
      }
      con.fail(missing);
      return false;
    }
    if (isKey && !isHexKey(value)) {
      con.fail("--key read from standard input is not a 64-character key");
      return false;
    }
  }
  return true;
}

bool hasBucket(const varn::S3Config& c) {
  return !c.endpoint.empty() && !c.bucket.empty() && !c.accessKey.empty() && !c.secretKey.empty();
}

int backupInit(const BackupCommandOptions& o, const Console& con) {
  BackupSettings settings;
  settings.s3 = bucketFromOptions(o);
  if (!hasBucket(settings.s3)) {
    return con.fail(
        "backup init needs --endpoint --bucket --access-key --secret-key (a SEPARATE bucket with "
        "its own credential)");
  }
  // The snapshots keep to a folder of the bucket, so that they never share
  // its top with a build store's chunks and manifests, where the garbage
  // collection of each would take the other's objects.
  settings.prefix = o.prefixGiven ? o.prefix : std::string(kDefaultBackupPrefix);
  const fs::path dataDir = absolutePath(o.dataDir);
  const fs::path keyPath =
      o.key.empty() ? dataDir.parent_path() / "quillbeckd-backup.key" : absolutePath(o.key);
  const std::string keyExists = "key file " + keyPath.string() +
                                " already exists - refusing to overwrite (a replaced key makes "
                                "every existing snapshot unreadable)";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(keyPath, ec))) return con.fail(keyExists);

  // The bucket must answer a listing before anything is written.
  engine::start();
  std::string probeErr;
  if (!probeBucket(settings.s3, probeErr)) {
    return con.fail("cannot reach the backup bucket: " + probeErr);
  }

  makeFolders(dataDir);
  const std::string key = engine::newKeyHex();
  switch (createKeyFile(keyPath, key)) {
    case KeyFileResult::Exists:
      return con.fail(keyExists);
    case KeyFileResult::Failed:
      return con.fail("cannot write " + keyPath.string());
    case KeyFileResult::Created:
      break;
  }
  settings.keyFile = keyPath.string();
  if (!writeBackupSettings(dataDir, settings)) {
    fs::remove(keyPath, ec);  // a key without settings would only block the next set-up
    return con.fail("cannot write " + backupConfigPath(dataDir).string());
  }
  const std::string where = settings.prefix.empty()
                                ? std::string(", at the top of the bucket (no prefix)")
                                : ", under the prefix '" + settings.prefix + "'";
  std::fprintf(con.out,
               "Backups configured: bucket '%s' at %s%s\nEncryption key written to %s\n\n  %s\n\n"
               "STORE THIS KEY SOMEWHERE SAFE (password manager). It is shown only now.\n"
               "Every snapshot is encrypted with it; without it a backup cannot be\n"
               "restored - not by you, not by us. Now run: quillbeckd backup\n",
               settings.s3.bucket.c_str(), settings.s3.endpoint.c_str(), where.c_str(),
               keyPath.c_str(), key.c_str());
  return 0;
}

int backupNow(const BackupCommandOptions& o, const Console& con) {
  // The settings say first whether there is anything to do: a data
  // directory without them (or without the folder itself) is not configured.
  BackupSettings settings;
  std::string err;
  if (!loadBackupSettings(o.dataDir, settings, &err)) return con.fail("backup failed: " + err);
  engine::start();
  RunLock lock;
  if (!lock.acquire(o.dataDir, err)) return con.fail("backup failed: " + err);
  BackupRunResult result;
  BackupRunOptions run;
  run.lockWait = o.lockWait;
  if (!runBackup(o.dataDir, lock, "", result, err, run)) {
    return con.fail("backup failed: " + err +
                    (result.unrecorded.empty() ? "" : "; " + result.unrecorded));
  }
  // The snapshot stands; what the server shows as the last result does not.
  if (!result.unrecorded.empty()) std::fprintf(con.err, "warning: %s\n", result.unrecorded.c_str());
  const varn::PublishStats& s = result.stats;
  std::fprintf(con.out,
               "backup %s: %llu chunk(s), %llu new (%lld bytes -> %lld stored, encrypted), %llu "
               "already in the bucket\n",
               result.snapshot.c_str(), static_cast<unsigned long long>(s.uniqueChunks),
               static_cast<unsigned long long>(s.uploaded), static_cast<long long>(s.bytesRaw),
               static_cast<long long>(s.bytesStored),
               static_cast<unsigned long long>(s.alreadyPresent));
  return 0;
}

int backupSchedule(const BackupCommandOptions& o, const std::string& word, const Console& con) {
  // A running server may change the schedule at the same moment: both take
  // the settings document's lock, which holds across processes.
  DocumentStore docs;
  docs.shareLocks(o.dataDir);
  std::string err;
  if (!docs.sharedLocksHold(err)) return con.fail(err);
  auto lock = docs.lockDocument(backupConfigPath(o.dataDir));
  BackupSchedule schedule;
  if (!loadBackupSchedule(o.dataDir, schedule, &err)) return con.fail(err);
  schedule.dailyAt = word == "off" ? std::string() : word;
  if (!isValidDailyAt(schedule.dailyAt)) {
    return con.fail("time must be HH:MM (24h, server local) or 'off'");
  }
  if (o.keep >= 0) schedule.keep = o.keep;
  if (!saveBackupSchedule(o.dataDir, schedule, &err)) return con.fail(err);
  if (schedule.dailyAt.empty()) {
    std::fprintf(con.out, "scheduled backups: off\n");
  } else {
    std::fprintf(con.out,
                 "scheduled backups: daily at %s (server local time), keep %d snapshot(s)%s\n",
                 schedule.dailyAt.c_str(), schedule.keep, schedule.keep < 1 ? " (no pruning)" : "");
  }
  std::fprintf(con.out, "The running server picks this up within a minute (restart not needed).\n");
  return 0;
}

// The settings and the sealed store of the data directory's backups.
std::unique_ptr<varn::StorageProvider> openConfiguredStore(const BackupCommandOptions& o,
                                                           BackupSettings& settings,
                                                           const Console& con) {
  std::string err;
  if (!loadBackupSettings(o.dataDir, settings, &err)) {
    con.fail(err);
    return nullptr;
  }
  engine::start();
  auto store = openBackupStore(settings.s3, settings.keyFile, err, settings.prefix);
  if (!store) con.fail(err);
  return store;
}

int backupList(const BackupCommandOptions& o, const Console& con) {
  BackupSettings settings;
  auto store = openConfiguredStore(o, settings, con);
  if (!store) return 1;
  std::vector<std::string> names;
  std::string err;
  if (!listSnapshots(*store, names, err)) return con.fail("list: " + err);
  for (const std::string& name : names) {
    SnapshotStats stats;
    std::string files = "?", bytes = "?";
    if (readSnapshotStats(*store, name, stats, err) == ManifestRead::Ok) {
      files = std::to_string(stats.files);
      bytes = std::to_string(stats.totalBytes);
    }
    std::fprintf(con.out, "  %s  %s file(s), %s bytes\n", name.c_str(), files.c_str(),
                 bytes.c_str());
  }
  if (names.empty()) {
    std::fprintf(con.out, "no snapshots in bucket '%s'\n", settings.s3.bucket.c_str());
  } else {
    std::fprintf(con.out, "%zu snapshot(s) in bucket '%s'\n", names.size(),
                 settings.s3.bucket.c_str());
  }
  return 0;
}

int backupPrune(const BackupCommandOptions& o, const Console& con) {
  if (o.keep < 1) return con.fail("backup prune needs --keep <N> (N >= 1)");
  BackupSettings settings;
  auto store = openConfiguredStore(o, settings, con);
  if (!store) return 1;
  RunLock lock;
  std::string err;
  if (!lock.acquire(o.dataDir, err)) return con.fail("backup prune: " + err);
  PruneOptions prune;
  prune.keep = o.keep;
  if (o.graceSeconds) prune.graceSeconds = *o.graceSeconds;
  prune.onRemoved = [&con](const std::string& name) {
    std::fprintf(con.out, "  removed %s\n", name.c_str());
  };
  PruneReport report;
  if (!pruneSnapshots(*store, lock, prune, report, err)) {
    switch (report.failedAt) {
      case PruneStage::List:
        return con.fail("list: " + err);
      case PruneStage::Delete:
        return con.fail("delete " + report.failedSnapshot + ": " + err);
      case PruneStage::Collect:
        return con.fail("gc: " + err);
    }
  }
  std::fprintf(con.out, "kept %zu snapshot(s); removed %zu; swept %llu chunk(s) (%lld bytes)\n",
               report.kept, report.removed, static_cast<unsigned long long>(report.gc.garbage),
               static_cast<long long>(report.gc.garbageBytes));
  if (report.gc.claimed > 0) {
    std::fprintf(con.out, "kept %llu unused chunk(s): a backup under way uses them\n",
                 static_cast<unsigned long long>(report.gc.claimed));
  }
  if (report.gc.kept > 0) {
    std::fprintf(con.out,
                 "kept %llu unused chunk(s): younger than %lld second(s), a backup may be about "
                 "to use them (--grace 0 takes them too)\n",
                 static_cast<unsigned long long>(report.gc.kept),
                 static_cast<long long>(prune.graceSeconds));
  }
  return 0;
}

// Gives one entry exactly the mode, whatever the umask made of it.
bool protectEntry(const fs::path& path, mode_t mode) { return ::chmod(path.c_str(), mode) == 0; }

// The process's file mode mask, changed for as long as the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  const mode_t saved_;
};

// The sizes of the regular files under dir, added up: the measure the
// snapshot list gives as its bytes.
std::int64_t bytesOfFiles(const fs::path& dir) {
  std::int64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (it->is_regular_file(typeError) && !it->is_symlink(typeError))
      total += static_cast<std::int64_t>(it->file_size(typeError));
  }
  return total;
}

// Makes every folder under dir owner-only (0700) and every file readable and
// writable by its owner only (0600): the restored data directory holds the
// bucket and sign-in secrets, the backup key and the token hashes. Links
// are left as they are. False with the entry that could not be changed.
bool protectTree(const fs::path& dir, fs::path& failed) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    const fs::file_status st = it->symlink_status(typeError);
    mode_t mode = 0;
    if (fs::is_directory(st)) {
      mode = kFolderMode;
    } else if (fs::is_regular_file(st)) {
      mode = kSecretFileMode;
    } else {
      continue;
    }
    if (!protectEntry(it->path(), mode)) {
      failed = it->path();
      return false;
    }
  }
  if (ec) failed = dir;
  return !ec;
}

// The restored backup.json names its key as the data dir it was made of had
// it, perhaps in a folder of another machine. When that name does not give
// the key that opened the snapshot here, key_file is pointed at backup.key
// in the data dir: the one restored with it when that holds the key, or,
// when the snapshot holds none (backups set up offline keep their key
// beside the data dir), one the restore writes with the key it was given.
// So the next backup runs. Anything else stays as it was restored.
bool pointAtRestoredKey(const fs::path& into, const fs::path& dataDir, const std::string& key,
                        std::string& note, std::string& err) {
  const fs::path settingsPath = backupConfigPath(into);
  Json::Value doc;
  if (!loadJsonDocument(settingsPath, doc) || !doc.isObject() || !doc["key_file"].isString()) {
    return true;
  }
  const std::string named = doc["key_file"].asString();
  const fs::path target = backupKeyPath(dataDir);
  std::string wanted, restored, stored, ignored;
  if (named == target.string() || !engine::parseKey(key, wanted, ignored)) return true;
  if (!keyFileProblem(named, ignored) && engine::parseKey(named, stored, ignored) &&
      stored == wanted) {
    return true;
  }
  std::string how = "the key restored with it";
  std::error_code ec;
  if (fs::symlink_status(backupKeyPath(into), ec).type() == fs::file_type::not_found) {
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, reinterpret_cast<const unsigned char*>(wanted.data()),
                   wanted.size());
    if (wanted.size() != 32 || createKeyFile(backupKeyPath(into), hex) != KeyFileResult::Created) {
      err = "cannot write " + backupKeyPath(into).string() + ": " + writeFailureReason(errno);
      return false;
    }
    how = "the key this restore was given, written there";
  } else if (!engine::parseKey(backupKeyPath(into).string(), restored, ignored) ||
             restored != wanted) {
    return true;
  }
  doc["key_file"] = target.string();
  if (!writeJsonDocument(settingsPath, doc, kSecretFileMode)) {
    err = "cannot write backup.json: " + writeFailureReason(errno);
    return false;
  }
  note = "backup.json's key_file now names " + target.string() + ", " + how + " (it named " +
         named + ")";
  return true;
}

// Where to look when the bucket holds no snapshot of the name under prefix:
// the snapshots it holds there, or the other places a server keeps them
// (the "backups/" of a set-up, or the top of a bucket of its own).
// unprefixed is the prefix a restore without --prefix reads (the --from
// file's, or none), so that the advice, followed, reads the place named.
std::string whereSnapshotsAre(const varn::S3Config& bucket, const std::string& key,
                              const std::string& prefix, const std::string& unprefixed) {
  auto describe = [](const std::vector<std::string>& names) {
    return std::to_string(names.size()) + " snapshot(s), the newest " + names.back();
  };
  std::string err;
  std::vector<std::string> names;
  auto here = openBackupStore(bucket, key, err, prefix);
  if (here && listSnapshots(*here, names, err) && !names.empty()) {
    return "it holds " + describe(names) + (prefix.empty() ? "" : " under '" + prefix + "'");
  }
  std::vector<std::string> others;
  for (const std::string& other : {std::string(kDefaultBackupPrefix), std::string()}) {
    if (other != prefix) others.push_back(other);
  }
  for (const std::string& other : others) {
    names.clear();
    auto there = openBackupStore(bucket, key, err, other);
    if (!there || !listSnapshots(*there, names, err) || names.empty()) continue;
    const std::string how = other == unprefixed ? std::string("no --prefix")
                            : other.empty()     ? std::string("--prefix ''")
                                                : "--prefix " + other;
    return "the bucket holds its backups under " +
           (other.empty() ? std::string("no prefix") : "the prefix '" + other + "'") + ": " +
           describe(names) + " - restore with " + how;
  }
  std::string places = "'" + prefix + "'";
  for (const std::string& other : others) places += " or '" + other + "'";
  return "it holds no snapshots under " + places + " - check the bucket, the prefix and the key";
}

int restore(const BackupCommandOptions& o, const std::string& snapshot, const Console& con) {
  if (!isSnapshotName(snapshot)) {
    return con.fail("restore needs a snapshot name (snap-YYYYMMDD-HHMMSS)");
  }
  if (o.key.empty()) return con.fail("restore needs --key <key-file|hex>");
  varn::S3Config bucket;
  std::string prefix, err;
  // The prefix read without --prefix: the --from file's, or none.
  std::string unprefixed;
  if (!o.from.empty()) {
    Json::Value doc;
    if (!loadJsonDocument(o.from, doc)) return con.fail("cannot read " + o.from);
    if (!parseS3Settings(doc, bucket, &err, o.from)) return con.fail(err);
    const Json::Value& p = doc["prefix"];
    if (!p.isNull() && !p.isString()) return con.fail(o.from + ": prefix must be a string");
    prefix = unprefixed = p.isString() ? p.asString() : std::string();
    // A prefix given on the command line is where the snapshots are looked
    // for, whatever the file says: it is what the advice below names.
    if (o.prefixGiven) prefix = o.prefix;
  } else {
    bucket = bucketFromOptions(o);
    prefix = o.prefix;
    if (!hasBucket(bucket)) {
      return con.fail(
          "restore needs --from <backup.json> or --endpoint --bucket --access-key --secret-key");
    }
  }
  const fs::path dataDir = absolutePath(o.dataDir);
  if (!restoreTargetUsable(dataDir, err)) return con.fail(err);

  // The key's file is the one named on this command line.
  if (keyFileProblem(o.key, err, "--key")) return con.fail(err);
  engine::start();
  auto store = openBackupStore(bucket, o.key, err, prefix);
  if (!store) return con.fail(err);
  // A name that is no snapshot of the bucket stops here, before anything is
  // written.
  const std::string manifest = varn::manifestKey(snapshot);
  const varn::HeadResult head = store->head(manifest, &err);
  if (head.status == 404) {
    // On a new machine there is no data dir to list the snapshots from: the
    // message says what the bucket holds.
    return con.fail("restore failed: there is no snapshot " + snapshot + " in bucket '" +
                    bucket.bucket + "'" + (prefix.empty() ? "" : " under '" + prefix + "'") +
                    " - " + whereSnapshotsAre(bucket, o.key, prefix, unprefixed));
  }
  if (!head.exists) {
    return con.fail(
        "restore failed: " +
        (head.status == 0 ? err : "HEAD " + manifest + " -> HTTP " + std::to_string(head.status)));
  }

  // Everything made from here on is its owner's alone from its first byte.
  const ScopedUmask privateFiles(077);
  RestoreTarget target;
  if (!target.begin(dataDir, snapshot, err)) return con.fail(err);
  const fs::path into = target.folder();
  varn::SyncStats stats;
  bool ok = engine::syncChannel(*store, snapshot, into.string(), stats, err);
  std::string keyNote;
  if (ok) ok = pointAtRestoredKey(into, dataDir, o.key, keyNote, err);
  if (ok) {
    for (const std::string& folder : DataPaths::recordFolders()) makeFolders(into / folder);
    fs::path unprotected;
    if (!protectTree(into, unprotected)) {
      err = "cannot make " + unprotected.string() + " private";
      ok = false;
    }
  }
  if (ok && !target.finish(err)) {
    std::string left;
    if (!target.discard(left)) err += "; " + left;
    return con.fail(err);
  }
  if (!ok) {
    std::string left;
    err = "restore failed: " + err;
    err += target.discard(left) ? "; nothing of it was kept" : "; " + left;
    return con.fail(err);
  }
  std::fprintf(con.out, "restored %s -> %s: %llu file(s), %lld bytes in files (verified)\n%s\n",
               snapshot.c_str(), dataDir.c_str(), static_cast<unsigned long long>(stats.files),
               static_cast<long long>(bytesOfFiles(dataDir)),
               keyNote.empty()
                   ? "Check backup.json's key_file path on this machine before the next backup."
                   : keyNote.c_str());
  return 0;
}

}  // namespace

bool isBackupCommand(const std::vector<std::string>& w) {
  // "restore" alone is one, to be told what it lacks.
  if (w.size() == 1) return w[0] == "backup" || w[0] == "restore";
  if (w.size() == 2) {
    return (w[0] == "backup" && (w[1] == "init" || w[1] == "list" || w[1] == "prune")) ||
           w[0] == "restore";
  }
  return w.size() == 3 && w[0] == "backup" && w[1] == "schedule";
}

int runBackupCommand(const BackupCommandOptions& options, std::FILE* out, std::FILE* err) {
  const Console con{out, err};
  const std::vector<std::string>& w = options.words;
  if (!isBackupCommand(w)) return con.fail("unknown command");
  BackupCommandOptions o = options;
  const bool restoring = w[0] == "restore";
  // "backup init" writes the key it makes into the file --key names.
  if (w.size() == 2 && w[0] == "backup" && w[1] == "init" && o.key == "-") {
    return con.fail("backup init writes the new key to the file --key names - give a path, not -");
  }
  if (!readSecretsFromInput(o, restoring, con)) return 1;
  if (restoring) return restore(o, w.size() == 2 ? w[1] : std::string(), con);
  if (w.size() == 1) return backupNow(o, con);
  if (w[1] == "init") return backupInit(o, con);
  if (w[1] == "list") return backupList(o, con);
  if (w[1] == "prune") return backupPrune(o, con);
  return backupSchedule(o, w[2], con);
}

}  // namespace server
