#include "build_routes.h"

#include <algorithm>
#include <array>
#include <functional>
#include <shared_mutex>

#include "api_records.h"
#include "daemon_options.h"
#include "route_support.h"
#include "store.h"
#include "tokens.h"
#include "user_records.h"

namespace server {

namespace {

// Uploads into a build run side by side; finalising and deleting it wait
// until none is running, so that a manifest lists only whole files and no
// upload lands in a build that is going away.
constexpr std::size_t kBuildLockStripes = 64;

std::shared_mutex& buildLock(const std::string& id) {
  static std::array<std::shared_mutex, kBuildLockStripes> locks;
  return locks[std::hash<std::string>{}(id) % kBuildLockStripes];
}

// Who uploaded first into a build: only that user and admins may add to it
// and finalise it.
fs::path uploaderPath(const std::string& id) { return buildDir(id) / "uploader.json"; }

// Unfinished uploads are written here, outside files/, and moved into place
// when complete, so that nothing partial is ever part of a build.
fs::path incomingDir(const std::string& id) { return buildDir(id) / ".incoming"; }

bool buildId(const Request& request, const Answer& answer, std::string& id) {
  id = request.param("id");
  if (!isValidName(id)) {
    answer(jsonError(400, "invalid build id"));
    return false;
  }
  return true;
}

bool pathQuery(const Request& request, const Answer& answer, std::string& path) {
  path = request.query("path");
  if (!isSafeRelativePath(path)) {
    answer(jsonError(400, "missing or invalid ?path= parameter"));
    return false;
  }
  return true;
}

enum class Scope { kAllowed, kRefused, kUnrecorded };

// Whether the caller may add to or finalise the build. With record set, the
// first caller of a build without an uploader becomes its uploader.
Scope uploaderScope(const Request& request, const std::string& id, bool record) {
  std::shared_ptr<const Json::Value> user = requestUser(request);
  if (!user) return Scope::kRefused;
  const std::string name = asText(member(*user, "name"));
  const bool admin = asText(member(*user, "role")) == "admin";
  const fs::path path = uploaderPath(id);
  auto lock = lockDocument(path);
  Json::Value uploader;
  if (loadObject(path, uploader)) {
    return admin || asText(member(uploader, "user")) == name ? Scope::kAllowed : Scope::kRefused;
  }
  if (!record) return admin ? Scope::kAllowed : Scope::kRefused;
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["user"] = name;
  doc["created_at"] = isoTimeNow();
  return writeJsonFile(path, doc) ? Scope::kAllowed : Scope::kUnrecorded;
}

// Writes the bytes through a new file of the build's incoming folder that is
// then moved over the target; on any failure the new file is removed and the
// target keeps what it held.
bool storeUpload(const std::string& id, const fs::path& target, const std::string& bytes) {
  return writeFileAtomic(target, bytes, kPlainFileMode, incomingDir(id));
}

Json::Value textArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

}  // namespace

void handleUploadBuildFile(const Request& request, const Answer& answer) {
  if (varnOnly) {
    answer(jsonError(403, "this server is Varn-only: Wendle uploads are not accepted"));
    return;
  }
  std::string id, path;
  if (!buildId(request, answer, id) || !pathQuery(request, answer, path)) return;
  std::shared_lock<std::shared_mutex> lock(buildLock(id));
  if (isBuildFinalized(id)) {
    answer(jsonError(409, "build is finalized and immutable"));
    return;
  }
  switch (uploaderScope(request, id, true)) {
    case Scope::kAllowed:
      break;
    case Scope::kRefused:
      answer(jsonError(403, "outside this publisher's scope"));
      return;
    case Scope::kUnrecorded:
      answer(jsonError(500, "could not store file"));
      return;
  }
  const std::string& body = request.body();
  if (!storeUpload(id, buildFilesDir(id) / path, body)) {
    answer(jsonError(500, "could not store file"));
    return;
  }
  Json::Value receipt(Json::objectValue);
  receipt["build"] = id;
  receipt["path"] = path;
  receipt["size"] = static_cast<Json::UInt64>(body.size());
  answer(jsonResponse(receipt));
}

void handleFinalizeBuild(const Request& request, const Answer& answer) {
  std::string id;
  if (!buildId(request, answer, id)) return;
  std::unique_lock<std::shared_mutex> lock(buildLock(id));
  if (isBuildFinalized(id)) {
    answer(jsonError(409, "build already finalized"));
    return;
  }
  const fs::path filesDir = buildFilesDir(id);
  std::error_code ec;
  if (!fs::is_directory(filesDir, ec)) {
    answer(jsonError(404, "build has no files"));
    return;
  }
  if (uploaderScope(request, id, false) != Scope::kAllowed) {
    answer(jsonError(403, "outside this publisher's scope"));
    return;
  }

  struct Entry {
    std::string path;
    std::uintmax_t size;
  };
  std::vector<Entry> entries;
  const fs::path base = fs::weakly_canonical(filesDir, ec);
  for (fs::recursive_directory_iterator it(filesDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    std::error_code sizeError;
    std::uintmax_t size = it->file_size(sizeError);
    if (sizeError) continue;
    fs::path relative = fs::weakly_canonical(it->path(), typeError).lexically_relative(base);
    entries.push_back({relative.generic_string(), size});
  }
  if (ec) {
    answer(jsonError(500, "could not write manifest"));
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  Json::Value files(Json::arrayValue);
  std::uint64_t total = 0;
  for (const Entry& entry : entries) {
    Json::Value file(Json::objectValue);
    file["path"] = entry.path;
    file["size"] = static_cast<Json::UInt64>(entry.size);
    files.append(std::move(file));
    total += entry.size;
  }
  Json::Value manifest(Json::objectValue);
  manifest["schema_version"] = 1;
  manifest["build"] = id;
  manifest["created_at"] = isoTimeNow();
  manifest["file_count"] = static_cast<Json::UInt>(entries.size());
  manifest["total_size"] = static_cast<Json::UInt64>(total);
  manifest["files"] = std::move(files);
  if (!writeJsonFile(buildManifestPath(id), manifest)) {
    answer(jsonError(500, "could not write manifest"));
    return;
  }
  // No upload runs now and none will be taken: leftovers of uploads that
  // never finished (a stopped server) can go.
  fs::remove_all(incomingDir(id), ec);
  answer(jsonResponse(manifest));
}

void handleGetBuild(const Request& request, const Answer& answer) {
  std::string id;
  if (!buildId(request, answer, id)) return;
  Json::Value manifest;
  if (!loadObject(buildManifestPath(id), manifest)) {
    answer(jsonError(404, "build not found"));
    return;
  }
  manifest["disabled"] = isBuildDisabled(id);
  manifest["channels"] = textArray(channelsOnBuild(id));
  answer(jsonResponse(manifest));
}

void handleDownloadBuildFile(const Request& request, const Answer& answer) {
  std::string id, path;
  if (!buildId(request, answer, id) || !pathQuery(request, answer, path)) return;
  const fs::path file = buildFilesDir(id) / path;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    answer(jsonError(404, "file not found"));
    return;
  }
  // The file goes out from the disk as it is (sendfile), never through memory.
  Response r;
  r.filePath = file.string();
  r.attachmentName = file.filename().string();
  answer(std::move(r));
}

void handleListBuilds(const Request&, const Answer& answer) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(dataDir() / "builds", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) ids.push_back(it->path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  Json::Value items(Json::arrayValue);
  for (const std::string& id : ids) {
    Json::Value manifest;
    if (!loadObject(buildManifestPath(id), manifest)) continue;
    items.append(buildSummary(id, manifest, isBuildDisabled(id), channelsOnBuild(id)));
  }
  answer(jsonResponse(listRecord("builds", std::move(items))));
}

void handleSetBuildDisabled(const Request& request, const Answer& answer) {
  std::string id;
  if (!buildId(request, answer, id)) return;
  // A promotion checks the flag under the same lock.
  auto store = lockStore();
  if (!isBuildFinalized(id)) {
    answer(jsonError(404, "build not found"));
    return;
  }
  const bool disabled = request.query("value") != "false";
  Json::Value state(Json::objectValue);
  state["schema_version"] = 1;
  state["disabled"] = disabled;
  if (!writeJsonFile(buildStatePath(id), state)) {
    answer(jsonError(500, "could not update build state"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["build"] = id;
  result["disabled"] = disabled;
  answer(jsonResponse(result));
}

void handleDeleteBuild(const Request& request, const Answer& answer) {
  std::string id;
  if (!buildId(request, answer, id)) return;
  // Running uploads finish first; promotions wait on the store lock.
  std::unique_lock<std::shared_mutex> lock(buildLock(id));
  auto store = lockStore();
  const fs::path dir = buildDir(id);
  if (!fileExists(dir)) {
    answer(jsonError(404, "build not found"));
    return;
  }
  std::vector<std::string> channels = channelsOnBuild(id);
  if (!channels.empty()) {
    std::string names;
    for (const std::string& channel : channels) names += (names.empty() ? "" : ", ") + channel;
    answer(jsonError(409, "build is still on channel(s): " + names + " - promote them away first"));
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec || fileExists(dir)) {
    answer(jsonError(500, "could not delete build"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["deleted"] = id;
  answer(jsonResponse(result));
}

}  // namespace server
