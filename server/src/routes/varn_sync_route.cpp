#include "routes/varn_sync_route.h"

#include <algorithm>
#include <vector>

#include "records/channel_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "storage_settings.h"
#include "store/text_rules.h"
#include "varn/descriptor.h"
#include "varn/manifest.h"
#include "varn/s3.h"
#include "varn/s3_signing.h"
#include "varn/storage.h"
#include "varn_engine.h"

namespace server {

namespace {

constexpr std::int32_t kDefaultLinkLifetimeSeconds = 300;

enum class Manifest { Absent, Present, Unknown };

// Whether the bucket holds the channel's manifest, as its listing says: a
// bucket that answers and lists no manifest is a channel nothing was pushed
// to yet; a bucket that does not answer, or does not exist, says nothing.
Manifest listedManifest(varn::StorageProvider& store, const std::string& channel) {
  const std::string key = varn::manifestKey(channel);
  std::vector<varn::ObjectInfo> listed;
  if (!store.list(key, listed, nullptr)) return Manifest::Unknown;
  for (const varn::ObjectInfo& object : listed) {
    if (object.key == key) return Manifest::Present;
  }
  return Manifest::Absent;
}

// The descriptor of a channel nothing was pushed to yet: no build and no
// links, so that every client reads it as a channel without a build.
Response noBuildYet(const std::string& channel) {
  Json::Value doc(Json::objectValue);
  doc["build"] = "";
  doc["created"] = 0;
  doc["channel"] = channel;
  doc["chunks"] = Json::Value(Json::objectValue);
  return jsonResponse(doc);
}

}  // namespace

void handleVarnSync(ServerState& state, const Request& request, const Answer& answer) {
  const std::string channel = request.param("channel");
  if (!isValidName(channel)) {
    answer(jsonError(400, "invalid channel name"));
    return;
  }
  Json::Value doc;
  ChannelRecord record;
  std::string error;
  if (!state.docs.loadObject(state.paths.channel(channel), doc) ||
      !parseChannelRecord(doc, record, error) || record.engineName() != "varn") {
    answer(jsonError(404, "no such Varn channel"));
    return;
  }
  // Storage settings that are there but cannot be read are told as such,
  // never as storage that is not configured.
  const StoredDocument settings = state.docs.read(varnConfigPath(state.paths.root()));
  if (settings.state == StoredDocument::State::kUnreadable) {
    answer(jsonError(500, settings.problem));
    return;
  }
  varn::S3Config config;
  std::string err;
  if (!loadVarnStorageConfig(state.paths.root(), config, &err)) {
    answer(jsonError(503, err));
    return;
  }
  std::int32_t lifetime = kDefaultLinkLifetimeSeconds;
  const std::string ttl = request.query("ttl");
  if (!ttl.empty()) {
    std::int32_t asked = leadingInt32Clamped(ttl);
    // Links longer-lived than a store takes would be refused when used.
    if (asked >= 1) lifetime = std::min(asked, varn::kMaxLinkLifetimeSeconds);
  }

  // Reading the manifest waits on the bucket: that happens on a thread of its
  // own, within the engine's transfer time limits, and answers from there.
  state.network.run([answer, config, channel, lifetime] {
    std::unique_ptr<varn::StorageProvider> store =
        server::engine::bucketStore(config, server::engine::servingBucketLimits());
    std::string descriptor;
    std::string failure;
    bool made =
        varn::makeSyncDescriptor(store.get(), config, channel, lifetime, descriptor, &failure);
    // Only a bucket that answered the read is asked for its listing: one
    // that does not answer would make the request wait its time limit twice.
    const bool answered = failure.rfind("GET " + varn::manifestKey(channel) + " -> HTTP ", 0) == 0;
    if (!made && answered) {
      const Manifest manifest = listedManifest(*store, channel);
      if (manifest == Manifest::Absent) {
        answer(noBuildYet(channel));
        return;
      }
      // A push that ended between the two looks is read once more.
      if (manifest == Manifest::Present) {
        failure.clear();
        made =
            varn::makeSyncDescriptor(store.get(), config, channel, lifetime, descriptor, &failure);
      }
    }
    if (!made) {
      answer(jsonError(502, "varn: " + failure));
      return;
    }
    Response r;
    r.contentType = "application/json";
    r.body = std::move(descriptor);
    answer(std::move(r));
  });
}

}  // namespace server
