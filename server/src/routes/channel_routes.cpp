#include "routes/channel_routes.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "records/api_records.h"
#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

constexpr Json::ArrayIndex kMaxLaunchTargets = 32;
constexpr std::size_t kMaxLabelBytes = 128;
constexpr std::size_t kMaxArgsBytes = 1024;

// The channel named in the path; a refusal when it breaks the name rule.
std::optional<Response> channelName(const Request& request, std::string& name) {
  name = request.param("channel");
  if (!isValidName(name)) return jsonError(400, "invalid channel name");
  return std::nullopt;
}

// A change of the channel named in the path: the stored channel, with its
// version, is the answer; a request that names the version it read
// (If-Match) changes nothing when the channel changed since.
DocumentChange channelChange(ServerState& state, const Request& request, const std::string& name,
                             const std::string& notFound) {
  return DocumentChange{state.paths.channel(name), notFound, "could not update channel",
                        "channel '" + name + "'", ifMatch(request)};
}

// The one way the channel routes change a channel record.
template <typename EditChannel>
Response changeChannel(ServerState& state, const Request& request, const std::string& name,
                       EditChannel edit) {
  return changeRecordAndAnswer(state.docs, channelChange(state, request, name, "channel not found"),
                               parseChannelRecord, writeChannelRecord, edit);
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
bool readLaunchTarget(const Json::Value& item, int& primaries, LaunchTarget& target,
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
  if (!isWellFormedUtf8(label)) {
    failure = jsonError(400, "launch target 'label' must be UTF-8 text");
    return false;
  }
  // A label is one line of a button, and the args become a program's
  // command line: neither holds a NUL, a line end or another control
  // character.
  if (holdsControlCharacter(label)) {
    failure = jsonError(400, "launch target 'label' must not hold control characters");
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
  if (!isWellFormedUtf8(args)) {
    failure = jsonError(400, "launch target 'args' must be UTF-8 text");
    return false;
  }
  if (holdsControlCharacter(args)) {
    failure = jsonError(400, "launch target 'args' must not hold control characters");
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
  target = {label, exe, args, primary};
  return true;
}

// A channel list is read on up to this many threads, each reading at least
// this many channel documents.
constexpr std::size_t kRenderingThreads = 4;
constexpr std::size_t kChannelsPerPart = 1000;

// Reads every channel document (and the manifest of each current build)
// into a new snapshot; number and generation are taken before anything is
// read.
std::shared_ptr<ChannelListCache::Snapshot> renderChannelList(ServerState& state,
                                                              std::uint64_t number) {
  ChannelListCache& cache = state.channelList;
  FolderWatch& watch = cache.watch;
  auto snapshot = std::make_shared<ChannelListCache::Snapshot>();
  snapshot->number = number;
  snapshot->generation = watch.generation();
  // Every folder is watched before anything in it is read, so a change
  // made while this answer is made shows as a newer generation.
  bool watched = watch.watch(state.paths.root()) && watch.watchIfPresent(state.paths.channels()) &&
                 watch.watchIfPresent(state.paths.builds());
  const std::shared_ptr<const std::vector<fs::path>> paths =
      state.docs.listShared(state.paths.channels());
  // Names are ASCII, so byte order of the file names is the order of their
  // code units; the ".json" ending takes part, which puts "a-b" before "a".
  std::vector<std::pair<std::string, const fs::path*>> order;
  order.reserve(paths->size());
  for (const fs::path& path : *paths) order.emplace_back(path.filename().native(), &path);
  std::sort(order.begin(), order.end());
  // A long list is read in parts on a few threads at once: the first
  // rendering after a start reads every document from disk, and on a busy
  // machine one thread alone takes seconds for it.
  std::vector<Json::Value> entries(order.size());
  const std::size_t parts =
      std::clamp<std::size_t>(order.size() / kChannelsPerPart, 1, kRenderingThreads);
  std::vector<char> partWatched(parts, 1);
  std::vector<std::exception_ptr> partFailed(parts);
  auto readPart = [&](std::size_t part) {
    try {
      const std::size_t end = order.size() * (part + 1) / parts;
      for (std::size_t i = order.size() * part / parts; i < end; ++i) {
        const fs::path& path = *order[i].second;
        const StoredDocument stored = state.docs.read(path);
        ChannelRecord channel;
        std::string error;
        if (!stored.doc || !parseChannelRecord(*stored.doc, channel, error)) continue;
        std::shared_ptr<const Json::Value> manifest;
        const std::string& build = channel.currentBuild();
        if (isValidName(build)) {
          if (!watch.watchIfPresent(state.paths.build(build))) partWatched[part] = 0;
          manifest = state.docs.loadShared(state.paths.buildManifest(build));
        }
        entries[i] = channelInfo(path.stem().string(), channel, manifest.get());
        // The version of the channel as listed: a change made over this
        // listing may name it in If-Match.
        entries[i]["etag"] = stored.version;
      }
    } catch (...) {
      partFailed[part] = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(readPart, part);
    } catch (const std::system_error&) {
      readPart(part);  // no thread to spare: this one reads it
    }
  }
  readPart(0);
  for (std::thread& helper : helpers) helper.join();
  for (const std::exception_ptr& failure : partFailed) {
    if (failure) std::rethrow_exception(failure);
  }
  Json::Value items(Json::arrayValue);
  for (Json::Value& entry : entries) {
    if (!entry.isNull()) items.append(std::move(entry));
  }
  for (char partWasWatched : partWatched) watched = watched && partWasWatched;
  snapshot->watched = watched;
  snapshot->body =
      std::make_shared<const KeptBody>(compactJson(listRecord("channels", std::move(items))));
  return snapshot;
}

// The channel list for a request: the kept one while nothing changed since
// it was made; else one made after the request began, by this request or by
// the rendering it waited for.
std::shared_ptr<const KeptBody> channelListBody(ServerState& state) {
  ChannelListCache& cache = state.channelList;
  const std::uint64_t begunBefore = cache.renderings.load();
  const std::uint64_t generation = cache.watch.generation();
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.last && cache.last->watched && cache.last->generation == generation) {
      return cache.last->body;
    }
  }
  // Rendering reads every channel document: never on an event loop, whose
  // other connections would wait meanwhile; the request goes on a worker.
  if (!LockWaitScope::mayWait()) throw LockBusy();
  std::unique_lock<std::timed_mutex> rendering = LockWaitScope::take(cache.rendering);
  {
    // What was made while this request waited serves it when its rendering
    // began after the request did, or nothing changed since it began.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.last && (cache.last->number > begunBefore ||
                       (cache.last->watched && cache.last->generation >= generation))) {
      return cache.last->body;
    }
  }
  std::shared_ptr<const ChannelListCache::Snapshot> snapshot =
      renderChannelList(state, cache.renderings.fetch_add(1) + 1);
  {
    std::lock_guard<std::mutex> lock(cache.mutex);
    cache.last = snapshot;
  }
  return snapshot->body;
}

// The refusal of a name that a channel has: it tells the engine of the
// channel that is there, so that a publisher whose builds go out by the
// other engine learns that members will not get them. A document that
// does not read claims no engine.
Response channelExists(ServerState& state, const fs::path& path) {
  Response refusal = existingAnswer(state.docs, path, "channel already exists", isChannelDocument);
  Json::Value doc;
  ChannelRecord channel;
  std::string error;
  if (state.docs.loadObject(path, doc) && parseChannelRecord(doc, channel, error)) {
    Json::Value body(Json::objectValue);
    body["error"] = "channel already exists";
    body["engine"] = channel.engineName();
    refusal = jsonResponse(body, 409);
  }
  return refusal;
}

}  // namespace

Response handleListChannels(ServerState& state, const Request&) {
  return sharedAnswer(channelListBody(state), kJsonContentType);
}

void prepareChannelList(ServerState& state) { channelListBody(state); }

Response handleGetChannel(ServerState& state, const Request& request) {
  std::string name;
  if (auto refusal = channelName(request, name)) return *refusal;
  const StoredDocument stored = state.docs.read(state.paths.channel(name));
  if (stored.state == StoredDocument::State::kUnreadable) return jsonError(500, stored.problem);
  if (!stored.doc || !stored.doc->isObject()) return jsonError(404, "channel not found");
  // A document of members of the wrong type is no channel to show.
  std::string error;
  if (!isChannelDocument(*stored.doc, error)) {
    return jsonError(500, state.docs.unreadableText(state.paths.channel(name), error));
  }
  return versionedResponse(*stored.doc, stored.version);
}

Response handleCreateChannel(ServerState& state, const Request& request) {
  std::string name;
  if (auto refusal = channelName(request, name)) return *refusal;
  std::string engine = request.query("engine");
  if (engine.empty()) engine = "wendle";
  if (engine != "wendle" && engine != "varn") {
    return jsonError(400, "engine must be 'wendle' or 'varn'");
  }
  if (state.settings.varnOnly && engine == "wendle") {
    return jsonError(403,
                     "this server is Varn-only: create the channel with engine=varn and publish "
                     "with quillbeck-varn");
  }
  ChannelRecord channel;
  channel.creationId = newChannelId();
  channel.engine = engine;
  channel.build = "";
  channel.createdAt = isoTimeNow();
  Json::Value doc(Json::objectValue);
  writeChannelRecord(channel, doc);
  // While an earlier channel of this name is being removed, its groups and
  // followers are still dropping the name: a new channel would lose what is
  // given to it. Removals begin under the store lock.
  auto store = state.docs.lockStore();
  if (removalUnderWay(state.paths.channels(), name)) {
    return jsonError(409, "channel '" + name + "' is still being deleted");
  }
  const fs::path path = state.paths.channel(name);
  switch (state.docs.create(path, doc)) {
    case Created::kCreated:
      return jsonResponse(doc);
    case Created::kExists:
      return channelExists(state, path);
    case Created::kFailed:
      break;
  }
  return storeFailure(errno, "could not create channel");
}

namespace {

// What a channel's removal changed; or, when a group or a follower could
// not be read (or written), that problem: it may still hold the name, so
// the removal mark stays and the name is refused until a removal ends whole
// (the next deletion, or the next start).
struct ChannelRemoval {
  int groups = 0;
  int users = 0;
  std::string problem;
};

// The rest of a channel's removal once its document is gone: the groups and
// followers drop the name, then the removal mark goes.
ChannelRemoval finishChannelRemoval(ServerState& state, const std::string& name) {
  ChannelRemoval removal;
  const Dropped groups = dropFromRecords(state.docs, state.paths.groups(), parseGroupRecord,
                                         writeGroupRecord, [&](GroupRecord& group) {
                                           auto& list = group.channels;
                                           const auto kept =
                                               std::remove(list.begin(), list.end(), name);
                                           const bool held = kept != list.end();
                                           list.erase(kept, list.end());
                                           return held;
                                         });
  const Dropped users =
      dropFromRecords(state.docs, state.paths.users(), parseUserRecord, writeUserRecord,
                      [&](UserRecord& user) { return removeFromList(user.follows, name); });
  // A publisher's allow-list names the channel that is going, not a channel
  // of the same name created later.
  const Dropped publishers =
      dropFromRecords(state.docs, state.paths.users(), parseUserRecord, writeUserRecord,
                      [&](UserRecord& user) { return removeFromAllowList(user, name); });
  removal.groups = groups.changed;
  removal.users = users.changed;
  for (const Dropped* dropped : {&groups, &users, &publishers}) {
    if (removal.problem.empty()) removal.problem = dropped->problem;
  }
  if (removal.problem.empty() && !removeFile(removalMark(state.paths.channels(), name))) {
    removal.problem = "could not delete channel";
  }
  return removal;
}

// The first record that may hold a channel's name and cannot be read.
std::string unreadableChannelHolder(ServerState& state) {
  std::string problem = firstUnreadableRecord(state.docs, state.paths.groups(), parseGroupRecord);
  if (problem.empty()) {
    problem = firstUnreadableRecord(state.docs, state.paths.users(), parseUserRecord);
  }
  return problem;
}

}  // namespace

Response handleDeleteChannel(ServerState& state, const Request& request) {
  std::string name;
  if (auto refusal = channelName(request, name)) return *refusal;
  // A group or follower that cannot be read may hold the name: the channel
  // stays until it can be read, so that a later channel of the name is
  // never handed to it.
  if (std::string problem = unreadableChannelHolder(state); !problem.empty()) {
    return jsonError(500, problem);
  }
  // Once the channel is gone the groups and users that hold it are changed
  // one by one, without the store lock.
  RecordRemoval removal{state.paths.channels(),     name,
                        "channel not found",        "could not delete channel",
                        "channel '" + name + "'",   ifMatch(request),
                        readsAs(parseChannelRecord)};
  if (auto refusal = beginRemoval(state.docs, removal)) return *refusal;
  const ChannelRemoval removed = finishChannelRemoval(state, name);
  if (!removed.problem.empty()) return jsonError(500, removed.problem);
  Json::Value result(Json::objectValue);
  result["deleted"] = name;
  result["unassigned_from_groups"] = removed.groups;
  result["unfollowed_by_users"] = removed.users;
  return jsonResponse(result);
}

void resumeChannelRemovals(ServerState& state) {
  for (const std::string& name : marksIn(state.paths.channels())) {
    state.storeWork.run([&state, name] {
      // A record that cannot be read keeps the removal waiting: told once,
      // here; the next deletion of the name finishes it.
      const ChannelRemoval removal = finishChannelRemoval(state, name);
      if (!removal.problem.empty()) {
        std::fprintf(stderr, "quillbeckd: the deletion of channel '%s' waits: %s\n", name.c_str(),
                     removal.problem.c_str());
      }
    });
  }
}

Response handlePromote(ServerState& state, const Request& request) {
  std::string name;
  if (auto refusal = channelName(request, name)) return *refusal;
  const std::string build = request.query("build");
  if (!isValidName(build)) return jsonError(400, "missing or invalid ?build= parameter");
  // The build must not be deleted or disabled between the checks and the
  // write: those changes hold the store lock too.
  auto store = state.docs.lockStore();
  const std::string notFound = "channel '" + name +
                               "' does not exist - create it first (quillbeck channel create " +
                               name + ")";
  return changeAndAnswer(
      state.docs, channelChange(state, request, name, notFound),
      [&](Json::Value& doc) -> std::optional<Response> {
        ChannelRecord channel;
        std::string error;
        if (!parseChannelRecord(doc, channel, error)) {
          return jsonError(500, state.docs.unreadableText(state.paths.channel(name), error));
        }
        // A publisher promotes only into the channel its allow-list was
        // given for, judged again here, where a channel's deletion cannot
        // begin meanwhile: not into one that took the name since.
        const std::shared_ptr<const UserRecord> caller = requestUser(state, request);
        if (!caller || (!caller->isAdmin() && !allowListHolds(*caller, name, channel))) {
          return jsonError(403, "outside this publisher's scope");
        }
        // Members of a Varn channel sync it from the bucket: a whole-file
        // build put into it would end the channel's engine, and what the
        // next push sends would reach nobody.
        if (channel.engineName() == "varn") {
          return jsonError(409, "'" + name +
                                    "' is a Varn channel - publish it with "
                                    "quillbeck-varn push");
        }
        if (!fileExists(state.paths.buildManifest(build))) {
          return jsonError(404, "build not found or not finalized");
        }
        if (isBuildDisabled(state, build)) {
          return jsonError(409, "build is disabled and cannot be promoted");
        }
        // A promotion writes a whole-file channel anew: every member but
        // these goes.
        ChannelRecord promoted;
        promoted.creationId = channel.creationId;
        promoted.build = build;
        promoted.promotedAt = isoTimeNow();
        promoted.createdAt = channel.createdAt;
        promoted.isPublic = channel.isPublic;
        promoted.launchTargets = channel.launchTargets;
        doc = Json::Value(Json::objectValue);
        writeChannelRecord(promoted, doc);
        return std::nullopt;
      });
}

Response handleSetChannelPublic(ServerState& state, const Request& request) {
  std::string name;
  if (auto refusal = channelName(request, name)) return *refusal;
  const std::string value = request.query("value");
  if (value != "true" && value != "false") {
    return jsonError(400, "?value= must be true or false");
  }
  return changeChannel(state, request, name,
                       [&](ChannelRecord& channel) -> std::optional<Response> {
                         channel.isPublic = value == "true";
                         return std::nullopt;
                       });
}

Response handleSetLaunchTargets(ServerState& state, const Request& request) {
  std::string name;
  if (auto refusal = channelName(request, name)) return *refusal;
  return changeChannel(
      state, request, name, [&](ChannelRecord& channel) -> std::optional<Response> {
        Json::Value body;
        if (!request.jsonBody(body) || !body.isObject() || !body["launch_targets"].isArray()) {
          return jsonError(400, R"(body must be JSON {"launch_targets": [ ... ]})");
        }
        const Json::Value& items = body["launch_targets"];
        if (items.size() > kMaxLaunchTargets) {
          return jsonError(400, "at most 32 launch targets per channel");
        }
        std::vector<LaunchTarget> targets;
        int primaries = 0;
        for (const Json::Value& item : items) {
          LaunchTarget target;
          Response failure;
          if (!readLaunchTarget(item, primaries, target, failure)) return failure;
          targets.push_back(std::move(target));
        }
        channel.launchTargets = std::move(targets);
        return std::nullopt;
      });
}

}  // namespace server
