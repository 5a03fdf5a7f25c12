#include "routes/build_routes.h"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "records/api_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

std::optional<Response> buildId(const Request& request, std::string& id) {
  id = request.param("id");
  if (!isValidName(id)) return jsonError(400, "invalid build id");
  return std::nullopt;
}

std::optional<Response> pathQuery(const Request& request, std::string& path) {
  path = request.query("path");
  if (!isSafeRelativePath(path)) return jsonError(400, "missing or invalid ?path= parameter");
  return std::nullopt;
}

// The ?path= of an upload: the path rule, and no segment longer than a file
// system takes for a name (255 bytes).
std::optional<Response> uploadPathQuery(const Request& request, std::string& path) {
  if (auto refusal = pathQuery(request, path)) return refusal;
  constexpr std::size_t kMaxSegmentBytes = 255;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end - start > kMaxSegmentBytes) {
      return jsonError(400, "?path= has a segment longer than 255 bytes");
    }
    if (slash == std::string::npos) return std::nullopt;
    start = slash + 1;
  }
}

// What of the build stands where the path must go, as the refusal that names
// it: a file where the path needs a folder, or a folder where it needs a file.
std::optional<Response> pathClash(const fs::path& filesDir, const std::string& path) {
  fs::path at = filesDir;
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    at /= path.substr(start, slash == std::string::npos ? slash : slash - start);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(at, ec);
    if (ec || !fs::exists(status)) return std::nullopt;
    if (slash == std::string::npos) {
      if (!fs::is_directory(status)) return std::nullopt;
      return jsonError(409, "'" + path + "' is a folder of this build - it cannot also be a file");
    }
    if (!fs::is_directory(status)) {
      return jsonError(409, "'" + path.substr(0, slash) +
                                "' is a file of this build - it cannot also be a folder");
    }
    start = slash + 1;
  }
}

bool isBuildFinalized(ServerState& state, const std::string& id) {
  return fileExists(state.paths.buildManifest(id));
}

// Whether the caller may add to or finalise the build: nothing when it may,
// else the answer to send. With record set, the first caller of a build
// without an uploader becomes its uploader. An uploader record that is there
// but cannot be read makes nobody the uploader: it stays as it is, and the
// answer says why.
std::optional<Response> uploaderRefusal(ServerState& state, const Request& request,
                                        const std::string& id, bool record) {
  const Response refused = jsonError(403, "outside this publisher's scope");
  std::shared_ptr<const UserRecord> user = requestUser(state, request);
  if (!user) return refused;
  const std::string& name = user->name;
  const bool admin = user->isAdmin();
  bool allowed = false;
  ChangeOptions options;
  options.make = true;
  const ChangeResult changed = state.docs.changeDocument(
      state.paths.buildUploader(id),
      [&](Json::Value& uploader) {
        if (!uploader.isNull()) {
          allowed = admin || asText(member(uploader, "user")) == name;
          return Edit::kKeep;
        }
        if (!record) {
          allowed = admin;
          return Edit::kKeep;
        }
        uploader = Json::Value(Json::objectValue);
        uploader["schema_version"] = 1;
        uploader["user"] = name;
        uploader["created_at"] = isoTimeNow();
        allowed = true;
        return Edit::kStore;
      },
      options);
  if (changed.outcome == Changed::kUnreadable) return jsonError(500, changed.problem);
  if (changed.outcome == Changed::kFailed) {
    return storeFailure(changed.error, "could not store file");
  }
  if (!allowed) return refused;
  return std::nullopt;
}

// Takes a build's folder away in one rename, into a folder of its own in
// the removals folder, which is returned (empty when the folder could not be
// moved; the build is then untouched).
fs::path takeBuildAway(const DataPaths& paths, const fs::path& dir) {
  const fs::path removals = paths.removals();
  if (!makeFolders(removals)) return {};
  std::string aside = (removals / "XXXXXX").string();
  if (!::mkdtemp(aside.data())) return {};
  std::error_code ec;
  fs::rename(dir, fs::path(aside) / dir.filename(), ec);
  if (ec) {
    fs::remove(aside, ec);
    return {};
  }
  return aside;
}

// Takes a build's folder away, then removes it: the build is gone whole at
// once, and what a failed removal leaves lies in the removals folder, which
// every later removal sweeps. False when the folder could not be moved.
bool removeBuildFolder(const DataPaths& paths, const fs::path& dir) {
  if (takeBuildAway(paths, dir).empty()) return false;
  std::error_code ec;
  for (fs::directory_iterator it(paths.removals(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code removeError;
    fs::remove_all(it->path(), removeError);
  }
  return true;
}

// Whether a build's folder holds nothing an upload placed: no manifest and
// no file below files/ (empty folders there are what a failed placement
// made). What else may be there is the server's own: the record of the first
// uploader, and temporary files of uploads and writes that are no longer
// under way. Anything else keeps the folder.
bool buildHoldsNoFile(const DataPaths& paths, const std::string& id) {
  std::error_code ec;
  for (fs::directory_iterator it(paths.build(id), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code typeError;
    if (name == "files") {
      for (fs::recursive_directory_iterator file(it->path(), ec), last; !ec && file != last;
           file.increment(ec)) {
        if (!file->is_directory(typeError)) return false;
      }
    } else if (name != ".incoming" && name != "uploader.json" && !isTempFileName(name)) {
      return false;
    }
    if (ec) return false;
  }
  return !ec;
}

// Removes a build's folder when no upload is under way and the build holds
// no file: what uploads that failed or were given up left. Never waits: when
// the build is busy (finalised or deleted right now) the folder stays.
void removeEmptyBuild(ServerState& state, const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(state.buildLocks.of(id), std::try_to_lock);
  if (!lock.owns_lock()) return;
  fs::path aside;
  state.buildLocks.whenIdle(id, [&] {
    const fs::path dir = state.paths.build(id);
    if (fileExists(dir) && buildHoldsNoFile(state.paths, id))
      aside = takeBuildAway(state.paths, dir);
  });
  // Only what was taken away here goes now: it holds no file, so its removal
  // is short. What else the removals folder holds waits for a build's deletion.
  std::error_code ec;
  if (!aside.empty()) fs::remove_all(aside, ec);
}

// Holds an upload into the build as under way while the object lives; the
// last one of the build to go removes the build's folder if it holds no file.
std::shared_ptr<void> holdUpload(ServerState& state, const std::string& id) {
  class Upload {
   public:
    Upload(ServerState& state, std::string id) : state_(state), id_(std::move(id)) {
      state_.buildLocks.beginUpload(id_);
    }
    ~Upload() {
      if (state_.buildLocks.endUpload(id_)) removeEmptyBuild(state_, id_);
    }
    Upload(const Upload&) = delete;
    Upload& operator=(const Upload&) = delete;

   private:
    ServerState& state_;
    std::string id_;
  };
  return std::make_shared<Upload>(state, id);
}

Json::Value textArray(const std::vector<std::string>& items) {
  Json::Value array(Json::arrayValue);
  for (const std::string& item : items) array.append(item);
  return array;
}

}  // namespace

Response handleUploadBuildFile(ServerState& state, const Request& request) {
  if (state.settings.varnOnly) {
    return jsonError(403, "this server is Varn-only: Wendle uploads are not accepted");
  }
  std::string id, path;
  if (auto refusal = buildId(request, id)) return *refusal;
  if (auto refusal = uploadPathQuery(request, path)) return *refusal;
  // Whatever this upload makes of the build goes again if it places no file.
  const std::shared_ptr<void> upload = holdUpload(state, id);
  std::shared_lock<std::shared_mutex> lock(state.buildLocks.of(id));
  if (isBuildFinalized(state, id)) return jsonError(409, "build is finalized and immutable");
  if (auto refusal = uploaderRefusal(state, request, id, true)) return *refusal;
  const fs::path filesDir = state.paths.buildFiles(id);
  if (auto clash = pathClash(filesDir, path)) return *clash;
  // The body is in a new file of the build's incoming folder (written as it
  // arrived, or here), which is moved over the target; on any failure the new
  // file is removed and the target keeps what it held.
  const fs::path target = filesDir / path;
  std::uint64_t size = 0;
  bool stored = false;
  if (!request.bodyFile().empty()) {
    size = request.bodyFileSize();
    stored = placeTempFile(request.bodyFile(), target, kPlainFileMode);
  } else {
    size = request.body().size();
    stored = writeFileAtomic(target, request.body(), kPlainFileMode, state.paths.buildIncoming(id));
  }
  if (!stored) {
    const int error = errno;
    // Another upload may have put a file or folder in the way meanwhile.
    if (auto clash = pathClash(filesDir, path)) return *clash;
    return storeFailure(error, "could not store file");
  }
  Json::Value receipt(Json::objectValue);
  receipt["build"] = id;
  receipt["path"] = path;
  receipt["size"] = static_cast<Json::UInt64>(size);
  return jsonResponse(receipt);
}

// Whether the build already has an uploader other than the caller, who is no
// admin: a look without a lock, which the handler repeats under it.
bool uploaderIsSomeoneElse(ServerState& state, const Request& request, const std::string& id) {
  std::shared_ptr<const UserRecord> user = requestUser(state, request);
  if (!user) return true;
  if (user->isAdmin()) return false;
  Json::Value uploader;
  if (!state.docs.loadObject(state.paths.buildUploader(id), uploader)) return false;
  return asText(member(uploader, "user")) != user->name;
}

BodyPlace uploadFolder(ServerState& state, const Request& request) {
  // An upload that the handler refuses whatever its body holds gets no
  // place: it is answered from its head and its body is never read.
  std::string id, path;
  if (state.settings.varnOnly || buildId(request, id) || uploadPathQuery(request, path)) return {};
  if (isBuildFinalized(state, id) || uploaderIsSomeoneElse(state, request, id)) return {};
  if (pathClash(state.paths.buildFiles(id), path)) return {};
  return BodyPlace{state.paths.buildIncoming(id), holdUpload(state, id)};
}

Response handleFinalizeBuild(ServerState& state, const Request& request) {
  std::string id;
  if (auto refusal = buildId(request, id)) return *refusal;
  std::unique_lock<std::shared_mutex> lock(state.buildLocks.of(id));
  if (isBuildFinalized(state, id)) return jsonError(409, "build already finalized");
  const fs::path filesDir = state.paths.buildFiles(id);
  std::error_code ec;
  if (!fs::is_directory(filesDir, ec)) return jsonError(404, "build has no files");
  if (auto refusal = uploaderRefusal(state, request, id, false)) return *refusal;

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
  if (ec) return jsonError(500, "could not write manifest");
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
  if (state.docs.create(state.paths.buildManifest(id), manifest) != Created::kCreated) {
    return storeFailure(errno, "could not write manifest");
  }
  // No upload runs now and none will be taken: leftovers of uploads that
  // never finished (a stopped server) can go.
  fs::remove_all(state.paths.buildIncoming(id), ec);
  return jsonResponse(manifest);
}

Response handleGetBuild(ServerState& state, const Request& request) {
  std::string id;
  if (auto refusal = buildId(request, id)) return *refusal;
  Json::Value manifest;
  if (!state.docs.loadObject(state.paths.buildManifest(id), manifest)) {
    return jsonError(404, "build not found");
  }
  manifest["disabled"] = isBuildDisabled(state, id);
  manifest["channels"] = textArray(channelsOnBuild(state, id));
  return jsonResponse(manifest);
}

Response handleDownloadBuildFile(ServerState& state, const Request& request) {
  std::string id, path;
  if (auto refusal = buildId(request, id)) return *refusal;
  if (auto refusal = pathQuery(request, path)) return *refusal;
  const fs::path file = state.paths.buildFiles(id) / path;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return jsonError(404, "file not found");
  // The file goes out from the disk as it is (sendfile), never through memory.
  Response r;
  r.filePath = file.string();
  r.attachmentName = file.filename().string();
  return r;
}

Response handleListBuilds(ServerState& state, const Request&) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(state.paths.builds(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    if (it->is_directory(typeError)) ids.push_back(it->path().filename().string());
  }
  std::sort(ids.begin(), ids.end());
  Json::Value items(Json::arrayValue);
  for (const std::string& id : ids) {
    Json::Value manifest;
    if (!state.docs.loadObject(state.paths.buildManifest(id), manifest)) continue;
    items.append(
        buildSummary(id, manifest, isBuildDisabled(state, id), channelsOnBuild(state, id)));
  }
  return jsonResponse(listRecord("builds", std::move(items)));
}

Response handleSetBuildDisabled(ServerState& state, const Request& request) {
  std::string id;
  if (auto refusal = buildId(request, id)) return *refusal;
  // A promotion checks the flag under the same lock.
  auto store = state.docs.lockStore();
  if (!isBuildFinalized(state, id)) return jsonError(404, "build not found");
  const bool disabled = request.query("value") != "false";
  // A state document that is there but cannot be read stays as it is.
  ChangeOptions options;
  options.make = true;
  const ChangeResult changed = state.docs.changeDocument(
      state.paths.buildState(id),
      [&](Json::Value& doc) {
        if (doc.isNull()) doc = Json::Value(Json::objectValue);
        doc["schema_version"] = 1;
        doc["disabled"] = disabled;
        return Edit::kStore;
      },
      options);
  if (changed.outcome == Changed::kUnreadable) return jsonError(500, changed.problem);
  if (changed.outcome != Changed::kStored) {
    return storeFailure(changed.error, "could not update build state");
  }
  Json::Value result(Json::objectValue);
  result["build"] = id;
  result["disabled"] = disabled;
  return jsonResponse(result);
}

Response handleDeleteBuild(ServerState& state, const Request& request) {
  std::string id;
  if (auto refusal = buildId(request, id)) return *refusal;
  // Running uploads finish first; promotions wait on the store lock.
  std::unique_lock<std::shared_mutex> lock(state.buildLocks.of(id));
  auto store = state.docs.lockStore();
  const fs::path dir = state.paths.build(id);
  if (!fileExists(dir)) return jsonError(404, "build not found");
  std::vector<std::string> channels = channelsOnBuild(state, id);
  if (!channels.empty()) {
    std::string names;
    for (const std::string& channel : channels) names += (names.empty() ? "" : ", ") + channel;
    return jsonError(409, "build is still on channel(s): " + names + " - promote them away first");
  }
  if (!removeBuildFolder(state.paths, dir)) return jsonError(500, "could not delete build");
  Json::Value result(Json::objectValue);
  result["deleted"] = id;
  return jsonResponse(result);
}

void sweepBuildFolders(ServerState& state) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(state.paths.builds(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code typeError;
    const std::string id = it->path().filename().string();
    if (it->is_directory(typeError) && isValidName(id)) ids.push_back(id);
  }
  for (const std::string& id : ids) {
    // No upload runs yet: every temporary file of one is left over.
    std::vector<fs::path> leftovers = {state.paths.buildIncoming(id)};
    for (fs::directory_iterator entry(state.paths.build(id), ec), last; !ec && entry != last;
         entry.increment(ec)) {
      if (isTempFileName(entry->path().filename().native())) {
        leftovers.push_back(entry->path());
      }
    }
    for (const fs::path& leftover : leftovers) {
      std::error_code ignored;
      fs::remove_all(leftover, ignored);
    }
    removeEmptyBuild(state, id);
  }
}

}  // namespace server
