/*
 * Turns the bucket record of varn.json or of a request into a varn::S3Config and back, and checks
 * that the bucket answers. Both parsers take the same path: check the types, read the members,
 * check that none needed is empty, and only then assign, so the caller's config is unchanged on
 * failure. Request credentials must also be well-formed UTF-8. When loading from disk fails, the
 * path is examined again to tell missing settings from unreadable ones.
 */
#include "storage_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "exchange/http_types.h"
#include "json_text.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn_engine.h"

namespace server {

namespace {

constexpr const char* kNotConfigured = "varn storage not configured (missing data-dir varn.json)";
constexpr const char* kProbePrefix = "quillbeck-probe-does-not-exist/";

// The members of a bucket record, in the order their type is checked.
constexpr const char* kS3Members[] = {"endpoint", "region", "bucket", "access_key", "secret_key"};

// The name of the first member that is present but not a string, or null.
const char* firstNonString(const Json::Value& record) {
  // The record must be an object or null, as indexing other types by name is an error. An absent
  // member reads as null and passes, like an explicit null; isComplete catches it later. With
  // {"region": null, "bucket": 7} the result is "bucket".
  for (const char* name : kS3Members) {
    const Json::Value& value = record[name];
    if (!value.isNull() && !value.isString()) return name;
  }
  return nullptr;
}

// Reads the five members; the caller has checked their types.
varn::S3Config readS3Members(const Json::Value& record) {
  varn::S3Config config;
  config.endpoint = record.get("endpoint", "").asString();
  config.region = record.get("region", "").asString();
  config.bucket = record.get("bucket", "").asString();
  config.accessKey = record.get("access_key", "").asString();
  config.secretKey = record.get("secret_key", "").asString();
  // Absent, null and empty regions all become "auto", which is why isComplete does not ask for a
  // region.
  if (config.region.empty()) config.region = "auto";
  return config;
}

bool isComplete(const varn::S3Config& config) {
  return !config.endpoint.empty() && !config.bucket.empty() && !config.accessKey.empty() &&
         !config.secretKey.empty();
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

fs::path varnConfigPath(const fs::path& dataDir) { return DataPaths(dataDir).varnConfig(); }

// err may be null when the caller has no use for the reason; docName only goes into the messages.
bool parseS3Settings(const Json::Value& record, varn::S3Config& config, std::string* err,
                     const std::string& docName) {
  if (!record.isObject()) {
    if (err) *err = docName + ": not a JSON object";
    return false;
  }
  if (const char* bad = firstNonString(record)) {
    if (err) *err = docName + ": " + bad + " must be a string";
    return false;
  }
  varn::S3Config read = readS3Members(record);
  if (!isComplete(read)) {
    if (err) *err = docName + " missing endpoint/bucket/access_key/secret_key";
    return false;
  }
  config = std::move(read);
  return true;
}

// Explains why a load failed, so it is meant to be called after one: it does not parse the file
// itself. Empty when nothing is at the path. The open is non-blocking so that it cannot hang if a
// pipe takes the file's place after the status check.
std::string unreadableSettingsText(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before ec, because a missing path can set ec as well and would then be reported as
  // unreadable.
  if (status.type() == fs::file_type::not_found) return {};
  std::string reason;
  if (ec) {
    reason = ec.message();
  } else if (status.type() == fs::file_type::directory) {
    reason = "a folder, not a file";
  } else if (status.type() != fs::file_type::regular) {
    reason = "not a regular file";
  } else if (const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd < 0) {
    reason = std::strerror(errno);
  } else {
    ::close(fd);
    // Reached by elimination: a regular file that opens but did not load, which includes an empty
    // one.
    reason = "not valid JSON";
  }
  return path.string() + " cannot be read (" + reason + ") - fix or remove it";
}

bool loadVarnStorageConfig(const fs::path& dataDir, varn::S3Config& config, std::string* err) {
  Json::Value doc;
  if (!loadJsonDocument(varnConfigPath(dataDir), doc)) {
    // Settings that are there but do not read are never taken for none.
    const std::string unreadable = unreadableSettingsText(varnConfigPath(dataDir));
    if (err) *err = unreadable.empty() ? std::string(kNotConfigured) : unreadable;
    return false;
  }
  return parseS3Settings(doc, config, err, "varn.json");
}

Json::Value s3SettingsJson(const varn::S3Config& config) {
  Json::Value doc(Json::objectValue);
  doc["endpoint"] = config.endpoint;
  // The same default as in reading, so a config built without a region is stored as it would be
  // read back.
  doc["region"] = config.region.empty() ? std::string("auto") : config.region;
  doc["bucket"] = config.bucket;
  doc["access_key"] = config.accessKey;
  doc["secret_key"] = config.secretKey;
  return doc;
}

// Replaces the whole record without comparing versions. The file gets the secret mode because the
// keys are stored in it as plain text.
bool saveVarnStorageConfig(const fs::path& dataDir, const varn::S3Config& config) {
  if (!makeFolders(dataDir)) return false;
  return writeJsonDocument(varnConfigPath(dataDir), s3SettingsJson(config), kSecretFileMode);
}

bool parseStorageCredentials(const Json::Value& body, varn::S3Config& config, std::string& err) {
  if (!body.isObject()) {
    err = "JSON object required";
    return false;
  }
  if (const char* bad = firstNonString(body)) {
    err = std::string(bad) + " must be a string";
    return false;
  }
  // A broken byte would be stored as another character: a key or secret
  // that is not the one the admin gave.
  for (const char* name : kS3Members) {
    const Json::Value& value = body[name];
    // Null and absent members are skipped here and left to the completeness check.
    if (value.isString() && !isWellFormedUtf8(value.asString())) {
      err = std::string(name) + " must be UTF-8 text";
      return false;
    }
  }
  varn::S3Config read = readS3Members(body);
  if (!isComplete(read)) {
    err = "endpoint, bucket, access_key and secret_key are required";
    return false;
  }
  config = std::move(read);
  return true;
}

bool probeBucket(const varn::S3Config& config, std::string& err,
                 const varn::TransferLimits& limits) {
  if (config.endpoint.rfind("http://", 0) != 0 && config.endpoint.rfind("https://", 0) != 0) {
    err = "endpoint must start with https:// (or http:// for a local test server)";
    return false;
  }
  std::vector<varn::ObjectInfo> listed;
  std::string e;
  // Success means that the listing call worked; what it listed is not looked at, so an empty
  // result is fine.
  if (engine::bucketStore(config, limits)->list(kProbePrefix, listed, &e)) return true;
  // The cause is picked out of the error text, with access problems tested first: a message
  // holding both "AccessDenied" and "404" is reported as denied access. The original text is kept
  // in each case.
  if (contains(e, "403") || contains(e, "InvalidAccessKeyId") ||
      contains(e, "SignatureDoesNotMatch") || contains(e, "Credential") ||
      contains(e, "AccessDenied")) {
    err = "access denied - check the access key and secret (" + e + ")";
  } else if (contains(e, "404") || contains(e, "NoSuchBucket")) {
    err = "bucket not found - check the bucket name and endpoint (" + e + ")";
  } else {
    err = "could not reach the bucket - check the endpoint: " + e;
  }
  return false;
}

std::string accessKeyHint(const std::string& accessKey) {
  // A key of four characters or fewer would be shown whole, so it gives only the dots; "ABCD1234"
  // gives "...1234".
  if (accessKey.size() <= 4) return "...";
  return "..." + accessKey.substr(accessKey.size() - 4);
}

}  // namespace server
