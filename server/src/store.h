// The data directory: one JSON document per record, written whole and
// atomically, and the small text rules that every route shares (names,
// relative paths, free-text fields, time stamps, the error answer).
//
// Layout under the data directory:
//   users/<name>.json  tokens/<name>.json  groups/<name>.json  channels/<name>.json
//   invites/<hash>.json  access-requests/<name>.json
//   builds/<id>/files/<path>  builds/<id>/manifest.json  builds/<id>/state.json
//   varn.json  sso.json  backup.json  backup-state.json  backup.key
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http_types.h"

namespace server {

namespace fs = std::filesystem;

// Mode of a document that holds a secret or the hash of one (tokens,
// invites, settings with keys); every other document is written 0644.
constexpr mode_t kSecretFileMode = 0600;
constexpr mode_t kPlainFileMode = 0644;
// Every folder the store creates (the data directory included).
constexpr mode_t kFolderMode = 0700;

// The data directory, set once at start-up before any request is served.
void setDataDir(const fs::path& dir);
const fs::path& dataDir();

// The record folders in the order start-up creates them.
const std::vector<std::string>& recordFolders();
// Creates the data directory (mode 0700) and every missing record folder;
// failures are ignored, because every writer creates the folders it needs.
void createRecordFolders();

fs::path usersDir();
fs::path tokensDir();
fs::path groupsDir();
fs::path channelsDir();
fs::path channelPath(const std::string& name);
fs::path invitesDir();
fs::path accessRequestsDir();
fs::path buildDir(const std::string& id);
fs::path buildFilesDir(const std::string& id);
fs::path buildManifestPath(const std::string& id);
fs::path buildStatePath(const std::string& id);
bool isBuildFinalized(const std::string& id);
fs::path backupConfigPath();

// Creates a folder and its missing ancestors with mode 0700; true when the
// folder exists afterwards.
bool makeFolders(const fs::path& dir);

// Stores the bytes as the whole content of the file: a unique temporary file
// in the same folder is written, flushed to disk, given the mode and renamed
// over the target, and the folder is flushed after the rename. Readers see
// the old or the new content, never a part. A failed write removes its
// temporary file and leaves the target as it was. Missing folders are made.
// With tempFolder the temporary file is made there instead (on the same file
// system), so that a write cut short never leaves it beside the target.
bool writeFileAtomic(const fs::path& path, const void* bytes, std::size_t length,
                     mode_t mode = kPlainFileMode, const fs::path& tempFolder = {});
bool writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode = kPlainFileMode,
                     const fs::path& tempFolder = {});

// The stored JSON style: jsoncpp's styled output (a tab per level, keys in
// byte order, a line feed at the end), written with writeFileAtomic.
std::string styledJson(const Json::Value& value);
bool writeJsonFile(const fs::path& path, const Json::Value& value, mode_t mode = kPlainFileMode);

// False when the file cannot be opened or does not parse; a missing and a
// damaged document look alike.
bool loadJsonFile(const fs::path& path, Json::Value& out);

// The parsed document of a file, shared between callers and parsed again
// only when the file changed: a file is taken as unchanged while its inode,
// size and modification and change times are the same and it was not
// changed within a second of being read (a change in the same clock tick
// would not show in the times). Null when the file does not load.
std::shared_ptr<const Json::Value> loadJsonShared(const fs::path& path);

// Serialises the read-change-write cycles of one document between the
// request threads (and the backup worker). Hold at most one document lock at
// a time; a change that spans several documents takes lockStore() first.
// Both are recursive, so a thread may take the same lock again.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lockDocument(const fs::path& path);
[[nodiscard]] std::unique_lock<std::recursive_mutex> lockStore();

// Loads the document (null when it does not load), hands it to change and,
// when change returns true, writes it back - all under the document's lock.
// False when the write failed; true when it succeeded or nothing was written.
bool updateJsonFile(const fs::path& path, const std::function<bool(Json::Value&)>& change,
                    mode_t mode = kPlainFileMode);

// The records of a folder: regular files whose extension is exactly ".json",
// in the order the file system lists them. A folder that cannot be opened
// gives an empty list.
std::vector<fs::path> listRecords(const fs::path& dir);
// The same list, shared; read again only when the folder's entries changed
// (by the same test on the folder that loadJsonShared makes on a file).
std::shared_ptr<const std::vector<fs::path>> listRecordsShared(const fs::path& dir);

// The error answer: {"error": message} with the status.
Response jsonError(int status, const std::string& message);

std::string isoTimeNow();
std::string formatIsoTime(std::int64_t secondsSinceEpoch);  // "invalid" when out of range

bool isValidName(std::string_view name);
bool isReservedDeviceName(std::string_view text);
bool isSafeRelativePath(std::string_view text);
bool isSnapshotName(std::string_view text);

// Whether path is prefix + one non-empty segment without "/" + suffix; the
// segment goes to segment when given.
bool matchSegmentRoute(std::string_view path, std::string_view prefix, std::string_view suffix,
                       std::string* segment = nullptr);

// At most 256 bytes, and every byte below 32 replaced by a blank.
std::string sanitizeField(std::string_view text);

// Reads of stored documents that never throw, whatever a document holds:
// member() is a null value when doc is not an object or lacks the key;
// asText() is jsoncpp's text form of a scalar and empty for an array or an
// object; asFlag() is true for true and for a non-zero number.
const Json::Value& member(const Json::Value& doc, const char* key);
std::string asText(const Json::Value& value);
bool asFlag(const Json::Value& value);

bool jsonArrayContains(const Json::Value& array, const std::string& text);
Json::Value jsonArrayWithout(const Json::Value& array, const std::string& text);

}  // namespace server
