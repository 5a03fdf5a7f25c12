// The build storage of the server: the settings document "varn.json" of the
// data directory (read anew on every use), the credentials body of the
// administration routes, and the bucket probe that says in plain words what
// is wrong with a credential.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

#include "varn/s3.h"
#include "varn/storage.h"

namespace server {

namespace fs = std::filesystem;

// <data dir>/varn.json
fs::path varnConfigPath(const fs::path& dataDir);

// The five bucket members of a stored settings document ("varn.json",
// "backup.json" or a file given to restore). A member of another JSON type
// fails with "<docName>: <member> must be a string"; an empty endpoint,
// bucket, access_key or secret_key with "<docName> missing
// endpoint/bucket/access_key/secret_key". An absent or empty region is
// "auto".
bool parseS3Settings(const Json::Value& record, varn::S3Config& config, std::string* err,
                     const std::string& docName);

// "<path> cannot be read (<reason>) - fix or remove it": a settings file
// that is there (no JSON, a folder in its place, no permission) but cannot
// be read. Empty when nothing is at path.
std::string unreadableSettingsText(const fs::path& path);

// Reads varn.json. False with "varn storage not configured (missing data-dir
// varn.json)" when it is missing, with unreadableSettingsText when it is
// there but does not read, else with the message of parseS3Settings.
bool loadVarnStorageConfig(const fs::path& dataDir, varn::S3Config& config, std::string* err);

// The five members as stored (region "auto" when empty).
Json::Value s3SettingsJson(const varn::S3Config& config);

// Writes varn.json owner-only from its first byte; false when it failed.
bool saveVarnStorageConfig(const fs::path& dataDir, const varn::S3Config& config);

// Checks and reads a credentials body: "JSON object required", "<member>
// must be a string", "endpoint, bucket, access_key and secret_key are
// required".
bool parseStorageCredentials(const Json::Value& body, varn::S3Config& config, std::string& err);

// Lists the bucket under a prefix that holds nothing; true when it answered.
// Else a message with advice (access denied, bucket not found, could not
// reach).
// Its requests are held to limits.
bool probeBucket(const varn::S3Config& config, std::string& err,
                 const varn::TransferLimits& limits = {});

// "..." and the last four characters of the access key ("..." alone for a
// key of four characters or fewer).
std::string accessKeyHint(const std::string& accessKey);

}  // namespace server
