/*
 * Reads, checks and writes the settings document that says where snapshots go, when they run and
 * which key seals them. Loaders parse the document once, pick members by name and fill a local
 * value that reaches the caller only when every member was accepted. The bucket settings and the
 * schedule share one document but load separately, so the timer can read the schedule without
 * judging the bucket. The key helpers tell a key typed as hex digits from a file path, and opening
 * the store runs the path check before the key is parsed. No state is kept between calls.
 */
#include "backup_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "exchange/http_types.h"
#include "json_text.h"
#include "storage_settings.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn_engine.h"

namespace server {

namespace {

constexpr const char* kDocName = "backup.json";

// The whole document; false with kBackupsNotConfigured when it cannot be read
// and with a message when it is not an object.
bool readBackupDocument(const fs::path& dataDir, Json::Value& doc, std::string* err) {
  if (!loadJsonDocument(backupConfigPath(dataDir), doc)) {
    // Settings that are there but do not read are never taken for none.
    const std::string unreadable = unreadableSettingsText(backupConfigPath(dataDir));
    // The two texts steer the scheduler: BackupService::tick stays silent on
    // kBackupsNotConfigured, but logs and records a skipped day for any other message.
    if (err) *err = unreadable.empty() ? std::string(kBackupsNotConfigured) : unreadable;
    return false;
  }
  if (!doc.isObject()) {
    if (err) *err = std::string(kDocName) + ": not a JSON object";
    return false;
  }
  return true;
}

// A string member: absent -> empty; another type -> false with the message.
bool readText(const Json::Value& doc, const char* name, std::string& out, std::string* err) {
  // The const lookup gives a null value for an absent member and inserts nothing, so an explicit
  // null in the document also reads as empty text.
  const Json::Value& value = doc[name];
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isString()) {
    if (err) *err = std::string(kDocName) + ": " + name + " must be a string";
    return false;
  }
  out = value.asString();
  return true;
}

}  // namespace

bool parseBackupSchedule(const Json::Value& doc, BackupSchedule& schedule, std::string* err) {
  // Filled apart from the caller's schedule, which stays untouched when a later member is refused.
  BackupSchedule read;
  if (!readText(doc, "daily_at", read.dailyAt, err)) return false;
  const Json::Value& keep = doc["keep"];
  if (!keep.isNull()) {
    // This tests type and int range only: a negative keep is accepted here, and pruning treats
    // anything below 1 as nothing to do.
    if (!keep.isInt()) {
      if (err) *err = std::string(kDocName) + ": keep must be an integer";
      return false;
    }
    read.keep = keep.asInt();
  }
  schedule = std::move(read);
  return true;
}

void writeBackupSchedule(const BackupSchedule& schedule, Json::Value& doc) {
  doc["daily_at"] = schedule.dailyAt;
  doc["keep"] = schedule.keep;
}

namespace {

// One write may take only part of the bytes: if 40 of 65 are taken, the next call starts at offset
// 40 with 25 left. An interrupted call is repeated, while a return of 0 counts as failure so that
// the loop cannot spin without progress.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

fs::path backupConfigPath(const fs::path& dataDir) { return DataPaths(dataDir).backupConfig(); }
fs::path backupKeyPath(const fs::path& dataDir) { return dataDir / "backup.key"; }

// The schedule members are not looked at, so a keep of the wrong type does not make these settings
// fail to load.
bool loadBackupSettings(const fs::path& dataDir, BackupSettings& settings, std::string* err) {
  Json::Value doc;
  if (!readBackupDocument(dataDir, doc, err)) return false;
  BackupSettings read;
  if (!parseS3Settings(doc, read.s3, err, kDocName)) return false;
  if (!readText(doc, "key_file", read.keyFile, err)) return false;
  if (read.keyFile.empty()) {
    if (err) *err = "backup.json has no key_file";
    return false;
  }
  if (!readText(doc, "prefix", read.prefix, err)) return false;
  settings = std::move(read);
  return true;
}

bool loadBackupSchedule(const fs::path& dataDir, BackupSchedule& schedule, std::string* err) {
  Json::Value doc;
  return readBackupDocument(dataDir, doc, err) && parseBackupSchedule(doc, schedule, err);
}

bool saveBackupSchedule(const fs::path& dataDir, const BackupSchedule& schedule, std::string* err) {
  Json::Value doc;
  // Starting from the document as read is what preserves the bucket and key members. With no
  // document to read, none is created that would hold a schedule alone.
  if (!readBackupDocument(dataDir, doc, err)) return false;
  writeBackupSchedule(schedule, doc);
  if (!writeJsonDocument(backupConfigPath(dataDir), doc, kSecretFileMode)) {
    if (err) *err = "cannot write backup.json";
    return false;
  }
  return true;
}

bool writeBackupSettings(const fs::path& dataDir, const BackupSettings& settings) {
  // The document is built afresh, not from the file, so a schedule saved earlier is not carried
  // over.
  Json::Value doc = s3SettingsJson(settings.s3);
  doc["key_file"] = settings.keyFile;
  if (!settings.prefix.empty()) doc["prefix"] = settings.prefix;
  return writeJsonDocument(backupConfigPath(dataDir), doc, kSecretFileMode);
}

bool isValidDailyAt(const std::string& text) {
  if (text.empty()) return true;
  // Both digits of the hour are required because tick compares this text with the local time as
  // "%H:%M": "07:30" gives 7 and 30 and passes, "7:30" has four characters and could never match.
  if (text.size() != 5 || text[2] != ':') return false;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  return hours < 24 && minutes < 60;
}

KeyFileResult createKeyFile(const fs::path& path, const std::string& hexKey) {
  // O_EXCL makes the existence test and the creation one step, so a key already there is never
  // truncated, even when two callers race.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kSecretFileMode);
  if (fd < 0) return errno == EEXIST ? KeyFileResult::Exists : KeyFileResult::Failed;
  // The umask may only take bits away; fchmod makes the mode exact.
  bool ok = ::fchmod(fd, kSecretFileMode) == 0 && writeAll(fd, hexKey + "\n") && ::fsync(fd) == 0;
  // A write error may be reported only at close, so a failed close also counts as a failed key
  // file.
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path.c_str());
    return KeyFileResult::Failed;
  }
  return KeyFileResult::Created;
}

bool keyFileProblem(const std::string& key, std::string& err, const std::string& whereNamed) {
  // Hex digits alone are a key given as text (perhaps mistyped, which the
  // key's own reading tells); anything else names a file.
  if (key.empty() || key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return false;
  }
  std::error_code ec;
  const fs::file_status status = fs::status(key, ec);
  // Tested before ec, because a missing file sets ec as well and would otherwise be reported as
  // unreadable.
  if (status.type() == fs::file_type::not_found) {
    // A value without a folder in it may be a key typed with a slip (a
    // letter too many, a pasted space): it is not repeated back.
    if (key.find('/') == std::string::npos) {
      err = whereNamed + " is not a 64-character key and names no file here - " + whereNamed +
            " must name this machine's copy of the key";
      return true;
    }
    err = "the backup key file " + key + " is missing - " + whereNamed +
          " must name this machine's copy of the key";
    return true;
  }
  if (ec) {
    err = "the backup key file " + key + " cannot be read: " + ec.message();
    return true;
  }
  // A folder can be opened read-only, so the open below would not catch it.
  if (status.type() == fs::file_type::directory) {
    err = "the backup key file " + key + " is a folder, not a key file";
    return true;
  }
  // Opening is the real test of access, and nothing is read. O_NONBLOCK keeps a named pipe without
  // a writer from hanging the call.
  const int fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    err = "the backup key file " + key + " cannot be read: " + std::strerror(errno);
    return true;
  }
  ::close(fd);
  return false;
}

bool keyFileOpenToOthers(const std::string& key, std::string& err) {
  if (key.empty() || key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    return false;
  }
  struct stat st {};
  if (::stat(key.c_str(), &st) != 0) return false;  // told by the key's reading
  std::string who;
  // Only write bits count: mode 0640 passes this test and 0660 does not. The owner is checked
  // next, since an owner can change the mode whatever it is now; uid 0 is accepted.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    who = "can be written by other users";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    who = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  } else {
    return false;
  }
  err = "the backup key file " + key + " " + who +
        " - no snapshot is sealed with a key someone else could change; make it the server's "
        "own and readable by it alone (chmod 600)";
  return true;
}

std::unique_ptr<varn::StorageProvider> openBackupStore(const varn::S3Config& bucket,
                                                       const std::string& key, std::string& err,
                                                       const std::string& prefix,
                                                       const varn::TransferLimits& limits) {
  // Gives the clearer message for a bad path before the key is parsed. Who else could change the
  // file is not asked here; that is keyFileOpenToOthers.
  if (keyFileProblem(key, err)) return nullptr;
  std::string keyBytes;
  if (!engine::parseKey(key, keyBytes, err)) return nullptr;
  return engine::sealedStore(bucket, keyBytes, prefix, limits);
}

}  // namespace server
