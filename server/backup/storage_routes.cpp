/*
 * Answers the requests that show, replace, remove and try out the bucket settings kept in
 * varn.json. A new record is parsed, then tried against the bucket, and only then stored through
 * the document store, whose version check and lock settle races between admins. No successful
 * answer carries the secret key; reading the settings adds just a hint of the access key.
 */
#include "storage_routes.h"

#include "exchange/http_types.h"
#include "routes/route_support.h"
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

Response handleGetStorage(DocumentStore& docs, const fs::path& dataDir, const Request& request) {
  if (!callerIsAdmin(request)) return jsonError(403, kAdminRequired);
  const StoredDocument stored = docs.read(varnConfigPath(dataDir));
  // Settings that cannot be read are told, never shown as unset: an admin
  // would enter new ones over them as over nothing.
  if (stored.state == StoredDocument::State::kUnreadable) return jsonError(500, stored.problem);
  varn::S3Config config;
  // The state is tested first because stored.doc is dereferenced only for a document that was
  // read.
  if (stored.state != StoredDocument::State::kRead ||
      !parseS3Settings(*stored.doc, config, nullptr, "varn.json")) {
    return jsonResponse(storageInfo(false));
  }
  Json::Value info = storageInfo(true);
  addBucket(info, config);
  info["access_key_hint"] = accessKeyHint(config.accessKey);
  return versionedResponse(info, stored.version);
}

Response handleSetStorage(DocumentStore& docs, const fs::path& dataDir, const Request& request) {
  Json::Value body;
  if (!request.jsonBody(body)) return jsonError(400, "JSON body required");
  bool firstSetUp = false;
  // Comes before the bucket is contacted, so a refused precondition costs no network call.
  if (auto refusal = ifNoneMatch(request, firstSetUp)) return std::move(*refusal);
  varn::S3Config config;
  std::string err;
  if (!parseStorageCredentials(body, config, err)) return jsonError(400, err);
  // Settings that cannot list the bucket end here with 400 and leave varn.json as it was.
  if (!probeBucket(config, err, engine::servingBucketLimits())) return jsonError(400, err);
  if (!makeFolders(dataDir)) return jsonError(500, "could not write varn.json");
  // The version is checked and the settings stored under varn.json's lock,
  // after the probe: a change made meanwhile is never written over, and a
  // first set-up never replaces settings another admin saved meanwhile.
  std::optional<Response> refusal;
  ChangeOptions options;
  options.mode = kSecretFileMode;
  options.make = true;
  options.expected = ifMatch(request);
  const ChangeResult result = docs.changeDocument(
      varnConfigPath(dataDir),
      [&](Json::Value& doc) {
        // The callback can return only an Edit, so the 412 answer leaves through the captured
        // refusal. A null doc means there is no record yet.
        if (firstSetUp && !doc.isNull()) {
          refusal = outdatedAnswer("the storage settings");
          return Edit::kKeep;
        }
        doc = s3SettingsJson(config);
        return Edit::kStore;
      },
      options);
  // Has to come before the switch: a refused first set-up keeps the document, and kKept would go
  // on to answer success with settings that were never stored.
  if (refusal) return std::move(*refusal);
  switch (result.outcome) {
    case Changed::kStored:
    case Changed::kKept:
      break;
    case Changed::kOutdated:
    case Changed::kMissing:
      return outdatedAnswer("the storage settings");
    case Changed::kUnreadable:
      return jsonError(500, result.problem);
    case Changed::kFailed:
      return storeFailure(result.error, "could not write varn.json");
  }
  Json::Value info = storageInfo(true);
  addBucket(info, config);
  // The version is that of the record just stored, so the client can send it in If-Match for its
  // next change without another GET.
  return versionedResponse(info, result.version);
}

Response handleForgetStorage(DocumentStore& docs, const fs::path& dataDir, const Request& request) {
  // A value here is the finished error answer; an empty optional means the removal went through.
  if (auto refusal = removeSettingsDocument(docs, varnConfigPath(dataDir), request,
                                            "the storage settings", "could not remove varn.json")) {
    return std::move(*refusal);
  }
  return jsonResponse(storageInfo(false));
}

Response handleTestStorage(const fs::path& dataDir, const Request& request) {
  Json::Value body;
  varn::S3Config config;
  std::string err;
  // A body with an endpoint member is tested as given, even {"endpoint": null}, which then fails
  // as incomplete. A body with only a bucket falls back to the stored settings. isObject comes
  // first because isMember may not be asked of other JSON types.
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
