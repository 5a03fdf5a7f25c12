#include "channel_routes.h"

#include <algorithm>
#include <ctime>
#include <mutex>

#include "api_records.h"
#include "daemon_options.h"
#include "folder_watch.h"
#include "route_support.h"
#include "store.h"
#include "user_records.h"

namespace server {

namespace {

constexpr Json::ArrayIndex kMaxLaunchTargets = 32;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::size_t kMaxArgsBytes = 1024;

// The channel named in the path; false after answering when it breaks the
// name rule.
bool channelName(const Request& request, const Answer& answer, std::string& name) {
  name = request.param("channel");
  if (!isValidName(name)) {
    answer(jsonError(400, "invalid channel name"));
    return false;
  }
  return true;
}

void storeChannel(const fs::path& path, const Json::Value& doc, const Answer& answer) {
  if (!writeJsonFile(path, doc)) {
    answer(jsonError(500, "could not update channel"));
    return;
  }
  answer(jsonResponse(doc));
}

// Text of a launch target member as the JSON reader gives it: null is empty
// text and a number or a boolean its written form. Arrays and objects have no
// text form.
bool scalarText(const Json::Value& value, std::string& text) {
  if (value.isArray() || value.isObject()) return false;
  text = value.asString();
  return true;
}

// One element of a launch-target request, checked and in its stored form;
// false with the failure answer when it breaks a rule.
bool readLaunchTarget(const Json::Value& item, int& primaries, Json::Value& target,
                      Response& failure) {
  if (!item.isObject()) {
    failure = jsonError(400, "each launch target must be an object");
    return false;
  }
  std::string label, exe, args;
  if (!scalarText(item["label"], label) || label.empty() || label.size() > kMaxLabelBytes) {
    failure = jsonError(400, "launch target 'label' must be 1..128 characters");
    return false;
  }
  if (!scalarText(item["exe"], exe) || !isSafeRelativePath(exe)) {
    failure = jsonError(400,
                        "launch target 'exe' must be a safe install-relative path (no '..', no "
                        "drive, forward slashes)");
    return false;
  }
  if (item.isMember("args") && !scalarText(item["args"], args)) {
    failure = jsonError(400, "launch target 'args' must be text");
    return false;
  }
  if (args.size() > kMaxArgsBytes) {
    failure = jsonError(400, "launch target 'args' too long");
    return false;
  }
  bool primary = false;
  if (item.isMember("primary")) {
    const Json::Value& flag = item["primary"];
    if (!flag.isNull() && !flag.isBool() && !flag.isNumeric()) {
      failure = jsonError(400, "launch target 'primary' must be true or false");
      return false;
    }
    primary = flag.asBool();
  }
  if (primary && ++primaries > 1) {
    failure = jsonError(400, "at most one launch target can be marked primary");
    return false;
  }
  target = Json::Value(Json::objectValue);
  target["label"] = label;
  target["exe"] = exe;
  target["args"] = args;
  target["primary"] = primary;
  return true;
}

// The rendered channel list and the change count of the watched folders
// when its rendering began. Lists are read far more often than channels
// change, so an answer is made once and sent again until anything changes
// in the channels folder, the builds folder or the folder of a build that a
// channel points at (or in the data directory, where those folders appear).
struct ChannelListSnapshot {
  std::uint64_t generation = 0;
  std::string body;
};

FolderWatch& channelListWatch() {
  static FolderWatch* watch = new FolderWatch;  // lives as long as the process
  return *watch;
}

std::mutex& snapshotMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const ChannelListSnapshot>& currentSnapshot() {
  static std::shared_ptr<const ChannelListSnapshot> snapshot;
  return snapshot;
}

std::string channelListBody() {
  FolderWatch& watch = channelListWatch();
  const std::uint64_t generation = watch.generation();
  {
    std::lock_guard<std::mutex> lock(snapshotMutex());
    const auto& last = currentSnapshot();
    if (last && last->generation == generation) return last->body;
  }

  // Every folder is watched before anything in it is read, so a change
  // made while this answer is made shows as a newer generation.
  bool watched = watch.watch(dataDir()) && watch.watchIfPresent(channelsDir()) &&
                 watch.watchIfPresent(dataDir() / "builds");
  std::vector<fs::path> paths = *listRecordsShared(channelsDir());
  // Names are ASCII, so byte order of the file names is the order of their
  // code units; the ".json" ending takes part, which puts "a-b" before "a".
  std::sort(paths.begin(), paths.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  Json::Value items(Json::arrayValue);
  for (const fs::path& path : paths) {
    std::shared_ptr<const Json::Value> pointer = loadJsonShared(path);
    if (!pointer) continue;
    std::shared_ptr<const Json::Value> manifest;
    const std::string build = asText(member(*pointer, "build"));
    if (isValidName(build)) {
      watched = watch.watchIfPresent(buildDir(build)) && watched;
      manifest = loadJsonShared(buildManifestPath(build));
    }
    items.append(channelInfo(path.stem().string(), *pointer, manifest.get()));
  }
  auto snapshot = std::make_shared<ChannelListSnapshot>();
  snapshot->generation = generation;
  snapshot->body = compactJson(listRecord("channels", std::move(items)));
  if (watched) {
    std::lock_guard<std::mutex> lock(snapshotMutex());
    auto& last = currentSnapshot();
    if (!last || last->generation <= generation) last = snapshot;
  }
  return snapshot->body;
}

}  // namespace

void handleListChannels(const Request&, const Answer& answer) {
  Response r;
  r.contentType = "application/json; charset=utf-8";
  r.body = channelListBody();
  answer(std::move(r));
}

void handleGetChannel(const Request& request, const Answer& answer) {
  std::string name;
  if (!channelName(request, answer, name)) return;
  std::shared_ptr<const Json::Value> pointer = loadJsonShared(channelPath(name));
  if (!pointer || !pointer->isObject()) {
    answer(jsonError(404, "channel not found"));
    return;
  }
  answer(jsonResponse(*pointer));
}

void handleCreateChannel(const Request& request, const Answer& answer) {
  std::string name;
  if (!channelName(request, answer, name)) return;
  std::string engine = request.query("engine");
  if (engine.empty()) engine = "wendle";
  if (engine != "wendle" && engine != "varn") {
    answer(jsonError(400, "engine must be 'wendle' or 'varn'"));
    return;
  }
  if (varnOnly && engine == "wendle") {
    answer(jsonError(403,
                     "this server is Varn-only: create the channel with engine=varn and publish "
                     "with quillbeck-varn"));
    return;
  }
  const fs::path path = channelPath(name);
  auto lock = lockDocument(path);
  if (fileExists(path)) {
    answer(jsonError(409, "channel already exists"));
    return;
  }
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["engine"] = engine;
  doc["build"] = "";
  doc["created_at"] = isoTimeNow();
  if (!writeJsonFile(path, doc)) {
    answer(jsonError(500, "could not create channel"));
    return;
  }
  answer(jsonResponse(doc));
}

void handleDeleteChannel(const Request& request, const Answer& answer) {
  std::string name;
  if (!channelName(request, answer, name)) return;
  const fs::path path = channelPath(name);
  auto store = lockStore();
  if (!fileExists(path)) {
    answer(jsonError(404, "channel not found"));
    return;
  }
  // Drops the name from the array member of every document of a folder that
  // holds it; counts the documents.
  auto dropEverywhere = [&name](const fs::path& folder, const char* key) {
    int count = 0;
    for (const fs::path& doc : listRecords(folder)) {
      bool held = false;
      updateJsonFile(doc, [&](Json::Value& value) {
        if (!value.isObject() || !jsonArrayContains(value[key], name)) return false;
        value[key] = jsonArrayWithout(value[key], name);
        held = true;
        return true;
      });
      if (held) ++count;
    }
    return count;
  };
  const int groups = dropEverywhere(groupsDir(), "channels");
  // A publisher's own allow-list stays: it names what it may publish, and a
  // channel of the same name created later is within its scope again.
  const int users = dropEverywhere(usersDir(), "follows");
  if (!removeFile(path)) {
    answer(jsonError(500, "could not delete channel"));
    return;
  }
  Json::Value result(Json::objectValue);
  result["deleted"] = name;
  result["unassigned_from_groups"] = groups;
  result["unfollowed_by_users"] = users;
  answer(jsonResponse(result));
}

void handlePromote(const Request& request, const Answer& answer) {
  std::string name;
  if (!channelName(request, answer, name)) return;
  const std::string build = request.query("build");
  if (!isValidName(build)) {
    answer(jsonError(400, "missing or invalid ?build= parameter"));
    return;
  }
  // The build must not be deleted or disabled between the checks and the
  // write: those changes hold the store lock too.
  auto store = lockStore();
  const fs::path path = channelPath(name);
  Json::Value old;
  if (!loadObject(path, old)) {
    answer(jsonError(404, "channel '" + name +
                              "' does not exist - create it first (quillbeck channel create " +
                              name + ")"));
    return;
  }
  if (!isBuildFinalized(build)) {
    answer(jsonError(404, "build not found or not finalized"));
    return;
  }
  if (isBuildDisabled(build)) {
    answer(jsonError(409, "build is disabled and cannot be promoted"));
    return;
  }
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["build"] = build;
  doc["promoted_at"] = isoTimeNow();
  for (const char* kept : {"created_at", "public", "launch_targets"}) {
    if (old.isMember(kept)) doc[kept] = old[kept];
  }
  storeChannel(path, doc, answer);
}

void handleSetChannelPublic(const Request& request, const Answer& answer) {
  std::string name;
  if (!channelName(request, answer, name)) return;
  const std::string value = request.query("value");
  if (value != "true" && value != "false") {
    answer(jsonError(400, "?value= must be true or false"));
    return;
  }
  const fs::path path = channelPath(name);
  auto lock = lockDocument(path);
  Json::Value doc;
  if (!loadObject(path, doc)) {
    answer(jsonError(404, "channel not found"));
    return;
  }
  doc["public"] = value == "true";
  storeChannel(path, doc, answer);
}

void handleSetLaunchTargets(const Request& request, const Answer& answer) {
  std::string name;
  if (!channelName(request, answer, name)) return;
  const fs::path path = channelPath(name);
  auto lock = lockDocument(path);
  Json::Value doc;
  if (!loadObject(path, doc)) {
    answer(jsonError(404, "channel not found"));
    return;
  }
  Json::Value body;
  if (!request.jsonBody(body) || !body.isObject() || !body["launch_targets"].isArray()) {
    answer(jsonError(400, R"(body must be JSON {"launch_targets": [ ... ]})"));
    return;
  }
  const Json::Value& items = body["launch_targets"];
  if (items.size() > kMaxLaunchTargets) {
    answer(jsonError(400, "at most 32 launch targets per channel"));
    return;
  }
  Json::Value targets(Json::arrayValue);
  int primaries = 0;
  for (const Json::Value& item : items) {
    Json::Value target;
    Response failure;
    if (!readLaunchTarget(item, primaries, target, failure)) {
      answer(std::move(failure));
      return;
    }
    targets.append(std::move(target));
  }
  doc["launch_targets"] = std::move(targets);
  storeChannel(path, doc, answer);
}

}  // namespace server
