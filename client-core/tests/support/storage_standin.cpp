/*
 * Answers the storage and backups routes in place of the real server, keeping saved settings in
 * varn.json rather than in memory. A request passes the token check, then is routed under the
 * mutex, so a save with its bucket probe finishes before the next request is looked at. Planned
 * refusals are used up before planned late answers, and an ordinary save comes last. A late reply
 * only carries its delay: StandInHttp waits it out after handle has returned and released the
 * mutex.
 */
#include "storage_standin.h"

#include "server_harness.h"

namespace qbclient {

namespace {

HttpReply jsonError(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  return {status, compactJson(body), 0};
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A listing under a prefix where nothing is expected, made with the
// credential's endpoint and bucket; the message says what is wrong.
bool probeBucket(const std::string& endpoint, const std::string& bucket, std::string* error) {
  // rfind with position 0 matches at the very start or not at all, so this is a test for the
  // prefix.
  if (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0) {
    *error = "endpoint must start with https:// (or http:// for a local test server)";
    return false;
  }
  const qbserver::HttpResult listed = qbserver::get(
      endpoint + "/" + bucket + "?list-type=2&prefix=quillbeck-probe-does-not-exist/");
  if (listed.status / 100 == 2) return true;
  // Status 0 means that no HTTP answer came, and the transfer's own error is used. Otherwise the
  // text holds the status and at most 300 characters of the answer, for example "LIST -> HTTP 404
  // ...".
  const std::string e = listed.status == 0 ? listed.error
                                           : "LIST -> HTTP " + std::to_string(listed.status) + " " +
                                                 listed.body.substr(0, 300);
  // The words are looked for in the whole text, status and answer body alike, and the access group
  // is tried first: an answer that holds both "AccessDenied" and "404" is reported as access
  // denied.
  if (contains(e, "403") || contains(e, "InvalidAccessKeyId") ||
      contains(e, "SignatureDoesNotMatch") || contains(e, "Credential") ||
      contains(e, "AccessDenied")) {
    *error = "access denied - check the access key and secret (" + e + ")";
  } else if (contains(e, "404") || contains(e, "NoSuchBucket")) {
    *error = "bucket not found - check the bucket name and endpoint (" + e + ")";
  } else {
    *error = "could not reach the bucket - check the endpoint: " + e;
  }
  return false;
}

}  // namespace

StorageStandIn::StorageStandIn(Options options) : options_(std::move(options)) {
  // The server starts last because its threads call handle() as soon as a request comes. http_ is
  // also the last member, so it is destroyed first and its threads are joined while the mutex and
  // the options still exist.
  http_ = std::make_unique<StandInHttp>([this](const HttpExchange& e) { return handle(e); });
}

void StorageStandIn::refuseSaves(int times, int status, const std::string& message) {
  // The test's thread sets these while worker threads may be in handle(), hence the lock here and
  // in the two setters below.
  std::lock_guard<std::mutex> lock(mutex_);
  refusals_ = times;
  refusalStatus_ = status;
  refusalMessage_ = message;
}

void StorageStandIn::answerSavesLate(int times, int delayMs, bool apply) {
  std::lock_guard<std::mutex> lock(mutex_);
  lateSaves_ = times;
  lateMs_ = delayMs;
  lateApply_ = apply;
}

void StorageStandIn::setBackups(int status, bool shared) {
  std::lock_guard<std::mutex> lock(mutex_);
  backupsStatus_ = status;
  backupsShared_ = shared;
}

HttpReply StorageStandIn::handle(const HttpExchange& exchange) {
  // The header must match in full, including the "Bearer " prefix; a missing header reads as ""
  // and is refused.
  if (exchange.header("authorization") != "Bearer " + options_.adminToken) {
    return jsonError(401, "missing or invalid token");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (exchange.method == "GET" && exchange.path == "/api/storage") return storageInfo();
  if (exchange.method == "GET" && exchange.path == "/api/backups") {
    if (backupsStatus_ != 200)
      return jsonError(backupsStatus_, "this operation requires the admin role");
    Json::Value body(Json::objectValue);
    body["schema_version"] = 1;
    body["configured"] = backupsShared_;
    body["running"] = false;
    body["shared"] = backupsShared_;
    body["snapshots"] = Json::Value(Json::arrayValue);
    return {200, compactJson(body), 0};
  }
  if (exchange.method == "PUT" && exchange.path == "/api/storage") {
    if (refusals_ > 0) {
      --refusals_;
      return jsonError(refusalStatus_, refusalMessage_);
    }
    if (lateSaves_ > 0) {
      --lateSaves_;
      // Without apply nothing is saved and the late answer is a 500. With it varn.json is written
      // at once, so a client that gives up waiting may still have had its save carried out.
      HttpReply reply = lateApply_ ? save(exchange.body) : jsonError(500, "late");
      reply.delayMs = lateMs_;
      return reply;
    }
    return save(exchange.body);
  }
  return jsonError(404, "no such route");
}

HttpReply StorageStandIn::save(const std::string& text) {
  Json::Value body;
  if (text.empty() || !parseJson(text, &body))
    return jsonError(400, "JSON body required");
  if (!body.isObject()) return jsonError(400, "JSON object required");
  for (const char* name : {"endpoint", "region", "bucket", "access_key", "secret_key"}) {
    // A missing field passes here and becomes "" below, but an explicit null is refused because it
    // is not a string. After this loop asString cannot meet an object or array.
    if (body.isMember(name) && !body[name].isString()) {
      return jsonError(400, std::string(name) + " must be a string");
    }
  }
  Json::Value doc(Json::objectValue);
  for (const char* name : {"endpoint", "region", "bucket", "access_key", "secret_key"}) {
    doc[name] = body.get(name, "").asString();
  }
  // Region is the one field that may be left out or empty.
  if (doc["region"].asString().empty()) doc["region"] = "auto";
  for (const char* name : {"endpoint", "bucket", "access_key", "secret_key"}) {
    if (doc[name].asString().empty()) {
      return jsonError(400, "endpoint, bucket, access_key and secret_key are required");
    }
  }
  std::string probe;
  if (!probeBucket(doc["endpoint"].asString(), doc["bucket"].asString(), &probe)) {
    return jsonError(400, probe);
  }
  // Written only once every check and the probe have passed, so a refused save leaves the earlier
  // settings in place.
  qbserver::writeDocument(options_.dataDir, "varn.json", doc);
  Json::Value info(Json::objectValue);
  info["schema_version"] = 1;
  info["configured"] = true;
  // The answer repeats the endpoint, region and bucket but neither of the keys.
  info["endpoint"] = doc["endpoint"];
  info["region"] = doc["region"];
  info["bucket"] = doc["bucket"];
  return {200, compactJson(info), 0};
}

HttpReply StorageStandIn::storageInfo() const {
  // Read anew for each request, so the answer follows the file even when something else has
  // written it.
  const Json::Value doc = qbserver::readDocument(options_.dataDir, "varn.json");
  Json::Value info(Json::objectValue);
  info["schema_version"] = 1;
  bool configured = doc.isObject();
  for (const char* name : {"endpoint", "bucket", "access_key", "secret_key"}) {
    // The left side comes first so that get is not called on a value that is not an object.
    configured = configured && !doc.get(name, "").asString().empty();
  }
  info["configured"] = configured;
  if (configured) {
    info["endpoint"] = doc["endpoint"];
    info["region"] = doc.get("region", "auto");
    info["bucket"] = doc["bucket"];
    const std::string key = doc["access_key"].asString();
    // Shows the last four characters: "abcdefgh" gives "...efgh". A key of four characters or
    // fewer gives just "...", as the hint would otherwise show all of it.
    info["access_key_hint"] = "..." + (key.size() > 4 ? key.substr(key.size() - 4) : "");
  }
  return {200, compactJson(info), 0};
}

}  // namespace qbclient
