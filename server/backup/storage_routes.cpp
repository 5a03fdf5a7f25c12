#include "storage_routes.h"

#include "exchange/http_types.h"
#include "storage_settings.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn_engine.h"

namespace server {

namespace {

Json::Value storageInfo(bool configured) {
  Json::Value info(Json::objectValue);
  info["schema_version"] = 1;
  info["configured"] = configured;
  return info;
}

void addBucket(Json::Value& info, const varn::S3Config& config) {
  info["endpoint"] = config.endpoint;
  info["region"] = config.region;
  info["bucket"] = config.bucket;
}

}  // namespace

Response handleGetStorage(const fs::path& dataDir, const Request& request) {
  if (!callerIsAdmin(request)) return jsonError(403, kAdminRequired);
  varn::S3Config config;
  if (!loadVarnStorageConfig(dataDir, config, nullptr)) return jsonResponse(storageInfo(false));
  Json::Value info = storageInfo(true);
  addBucket(info, config);
  info["access_key_hint"] = accessKeyHint(config.accessKey);
  return jsonResponse(info);
}

Response handleSetStorage(const fs::path& dataDir, const Request& request) {
  Json::Value body;
  if (!request.jsonBody(body)) return jsonError(400, "JSON body required");
  varn::S3Config config;
  std::string err;
  if (!parseStorageCredentials(body, config, err)) return jsonError(400, err);
  if (!probeBucket(config, err, engine::servingBucketLimits())) return jsonError(400, err);
  if (!saveVarnStorageConfig(dataDir, config)) return jsonError(500, "could not write varn.json");
  Json::Value info = storageInfo(true);
  addBucket(info, config);
  return jsonResponse(info);
}

Response handleForgetStorage(const fs::path& dataDir, const Request&) {
  std::error_code ec;
  fs::remove(varnConfigPath(dataDir), ec);
  return jsonResponse(storageInfo(false));
}

Response handleTestStorage(const fs::path& dataDir, const Request& request) {
  Json::Value body;
  varn::S3Config config;
  std::string err;
  if (request.jsonBody(body) && body.isObject() && body.isMember("endpoint")) {
    if (!parseStorageCredentials(body, config, err)) return jsonError(400, err);
  } else if (!loadVarnStorageConfig(dataDir, config, &err)) {
    return jsonError(400, err);
  }
  if (!probeBucket(config, err, engine::servingBucketLimits())) return jsonError(400, err);
  Json::Value answer(Json::objectValue);
  answer["schema_version"] = 1;
  answer["ok"] = true;
  answer["bucket"] = config.bucket;
  return jsonResponse(answer);
}

}  // namespace server
