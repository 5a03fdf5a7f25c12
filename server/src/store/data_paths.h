// Where each record lives in the data directory:
//   users/<name>.json  tokens/<name>.json  groups/<name>.json  channels/<name>.json
//   invites/<hash>.json  access-requests/<name>.json
//   builds/<id>/files/<path>  builds/<id>/manifest.json  builds/<id>/state.json
//   varn.json  sso.json  backup.json  backup-state.json  backup.key
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace server {

namespace fs = std::filesystem;

// Every folder the store creates (the data directory included).
constexpr mode_t kFolderMode = 0700;

class DataPaths {
 public:
  explicit DataPaths(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }

  fs::path users() const { return root_ / "users"; }
  fs::path user(const std::string& name) const { return users() / (name + ".json"); }
  fs::path tokens() const { return root_ / "tokens"; }
  fs::path token(const std::string& name) const { return tokens() / (name + ".json"); }
  fs::path groups() const { return root_ / "groups"; }
  fs::path group(const std::string& name) const { return groups() / (name + ".json"); }
  fs::path channels() const { return root_ / "channels"; }
  fs::path channel(const std::string& name) const { return channels() / (name + ".json"); }
  fs::path invites() const { return root_ / "invites"; }
  fs::path accessRequests() const { return root_ / "access-requests"; }
  fs::path builds() const { return root_ / "builds"; }
  fs::path build(const std::string& id) const { return builds() / id; }
  fs::path buildFiles(const std::string& id) const { return build(id) / "files"; }
  fs::path buildManifest(const std::string& id) const { return build(id) / "manifest.json"; }
  fs::path buildState(const std::string& id) const { return build(id) / "state.json"; }
  // Who uploaded first into a build.
  fs::path buildUploader(const std::string& id) const { return build(id) / "uploader.json"; }
  // Unfinished uploads of a build, outside files/.
  fs::path buildIncoming(const std::string& id) const { return build(id) / ".incoming"; }
  // Folders on their way out: a record folder is moved here in one rename
  // and removed from here, so that a removal that stops half-way never
  // leaves half a record in its place.
  fs::path removals() const { return root_ / ".removals"; }
  fs::path varnConfig() const { return root_ / "varn.json"; }
  fs::path backupConfig() const { return root_ / "backup.json"; }

  // The record folders in the order start-up creates them.
  static const std::vector<std::string>& recordFolders();
  // Creates the data directory (mode 0700) and every missing record folder;
  // failures are ignored, because every writer creates the folders it needs.
  void createRecordFolders() const;

 private:
  fs::path root_;
};

// Creates a folder and its missing ancestors with mode 0700; true when the
// folder exists afterwards.
bool makeFolders(const fs::path& dir);

// What the server and every offline command check before they use a data
// directory. kMissing: nothing there yet (its first write creates it).
// kRefused: something else than a folder this process can read and search;
// reason is the line to print ("data dir <dir> is not a folder", or
// "cannot read data dir <dir>: " and the system's reason).
enum class DataFolder { kUsable, kMissing, kRefused };
DataFolder checkDataFolder(const fs::path& dir, std::string& reason);

// The record documents (*.json) of a record folder, for a listing that must
// not pass a failure off as an empty list: a folder that does not exist has
// none; any other failure to read it gives false and the system's reason.
bool listRecordFolder(const fs::path& dir, std::vector<fs::path>& records, std::string& reason);

}  // namespace server
