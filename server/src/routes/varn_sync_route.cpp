#include "routes/varn_sync_route.h"

#include "records/channel_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "storage_settings.h"
#include "store/text_rules.h"
#include "varn/descriptor.h"
#include "varn/s3.h"
#include "varn/storage.h"
#include "varn_engine.h"

namespace server {

namespace {

constexpr std::int32_t kDefaultLinkLifetimeSeconds = 300;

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
    if (asked >= 1) lifetime = asked;
  }

  // Reading the manifest waits on the bucket: that happens on a thread of its
  // own, within the engine's transfer time limits, and answers from there.
  state.network.run([answer, config, channel, lifetime] {
    std::unique_ptr<varn::StorageProvider> store =
        server::engine::bucketStore(config, server::engine::servingBucketLimits());
    std::string descriptor;
    std::string failure;
    if (!varn::makeSyncDescriptor(store.get(), config, channel, lifetime, descriptor, &failure)) {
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
