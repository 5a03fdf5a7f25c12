// Where the snapshots of the data directory go and how they are sealed: the
// settings document "backup.json", the backup key files and the composition
// of the backup store.
//
// backup.json holds the bucket (endpoint, region, bucket, access_key,
// secret_key), key_file (a key file's path or the key's 64 hex characters),
// prefix (only when not empty; "backups/" when the backups share the build
// bucket) and the schedule (daily_at "HH:MM" or empty, keep).
#pragma once

#include <json/value.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "varn/s3.h"
#include "varn/storage.h"

namespace server {

namespace fs = std::filesystem;

struct BackupSettings {
  varn::S3Config s3;
  std::string keyFile;
  std::string prefix;
};

struct BackupSchedule {
  std::string dailyAt;    // "HH:MM" in local time, empty for no scheduled backups
  std::int32_t keep = 0;  // snapshots kept after each run; 0 never prunes
};

// Where a set-up keeps the snapshots unless told otherwise: a folder of
// the bucket, which may then hold a build store too.
inline constexpr const char* kDefaultBackupPrefix = "backups/";

inline constexpr const char* kBackupsNotConfigured =
    "backups not configured - run: quillbeckd backup init ...";

// <data dir>/backup.json and <data dir>/backup.key
fs::path backupConfigPath(const fs::path& dataDir);
fs::path backupKeyPath(const fs::path& dataDir);

// False with kBackupsNotConfigured when backup.json is missing, with
// unreadableSettingsText when it is there but does not parse, with "backup.json: <member> must be
// ..." when a member has another JSON type, with the bucket message of parseS3Settings, or with
// "backup.json has no key_file".
bool loadBackupSettings(const fs::path& dataDir, BackupSettings& settings, std::string* err);

// False when backup.json is missing, does not parse or holds daily_at or keep
// of another JSON type (the message then names the member); absent members
// read as the empty text and 0.
bool loadBackupSchedule(const fs::path& dataDir, BackupSchedule& schedule,
                        std::string* err = nullptr);

// Reads daily_at and keep of a backup.json document: absent members read as
// the empty text and 0; false with "backup.json: <member> must be ..." when
// one has another JSON type.
bool parseBackupSchedule(const Json::Value& doc, BackupSchedule& schedule, std::string* err);

// Sets the schedule's members in a backup.json document.
void writeBackupSchedule(const BackupSchedule& schedule, Json::Value& doc);

// Sets daily_at and keep in backup.json and keeps every other member:
// kBackupsNotConfigured when it cannot be read, "cannot write backup.json"
// when the write failed. daily_at is not checked here.
bool saveBackupSchedule(const fs::path& dataDir, const BackupSchedule& schedule,
                        std::string* err = nullptr);

// Writes backup.json as the set-up does: the bucket, key_file and the prefix
// when it is not empty. Owner-only from the first byte.
bool writeBackupSettings(const fs::path& dataDir, const BackupSettings& settings);

// Empty, or exactly "HH:MM" with hours below 24 and minutes below 60.
bool isValidDailyAt(const std::string& text);

enum class KeyFileResult { Created, Exists, Failed };

// Creates the key file exclusively, owner-only from its first byte, holding
// the 64 hex characters and a line feed. Exists when a file is there already
// (nothing is changed); Failed when it could not be written (nothing is left).
KeyFileResult createKeyFile(const fs::path& path, const std::string& hexKey);

// Why a key named by its file's path cannot be used: the file is missing
// (named as missing when the name has a folder in it; a missing name
// without one is not repeated, as it may be a mistyped key), is a folder,
// or cannot be opened. False for a key
// given as hex digits (the key's own reading judges it) and for a file that
// opens.
// whereNamed says what named the file, for the message of a missing one.
bool keyFileProblem(const std::string& key, std::string& err,
                    const std::string& whereNamed = "backup.json's key_file");
// True, with the message, when the key file named by key (not the hex key
// itself) could be changed by someone else: it is writable by its group or
// by others, or owned by a user other than this process's and the system
// administrator's. A run seals its snapshot with no such key: whoever
// changes it would read every later snapshot, and the key kept from the
// set-up would open none of them.
bool keyFileOpenToOthers(const std::string& key, std::string& err);

// The backup store over the bucket, sealed with the key (64 hex characters
// or a key file's path) and under the prefix when it is not empty. Empty
// with the key message when the key cannot be read (keyFileProblem first). Sends nothing; its
// requests are held to limits.
std::unique_ptr<varn::StorageProvider> openBackupStore(const varn::S3Config& bucket,
                                                       const std::string& key, std::string& err,
                                                       const std::string& prefix,
                                                       const varn::TransferLimits& limits = {});

}  // namespace server
