// The object-store interface of the engine, the bucket settings, and the
// S3-compatible provider.
//
// Bucket layout of every Varn store:
//   chunks/<first two characters of the chunk's key name>/<key name>
//   channels/<channel>/manifest.json, and its ".sig"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varn {

struct HeadResult {
  bool exists = false;      // status 200..299
  std::int64_t size = -1;   // reported length, -1 when none or no answer
  std::int32_t status = 0;  // HTTP status, 0 when no answer came
};

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
};

struct S3Config {
  std::string endpoint;  // scheme, host, optional port, optionally one "/"
  std::string region;    // empty means "auto"
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
};

class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual bool put(const std::string& key, const std::string& bytes, std::string* err) = 0;
  virtual bool get(const std::string& key, std::string& out, std::string* err) = 0;
  virtual HeadResult head(const std::string& key, std::string* err) = 0;
  virtual bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) = 0;
  virtual bool remove(const std::string& key, std::string* err) = 0;
  // "chunks/" + first two characters of hash + "/" + hash
  virtual std::string chunkKey(const std::string& hash);
};

// An S3Provider holding a copy of the settings; never fails, no network access.
std::unique_ptr<StorageProvider> makeS3Provider(const S3Config& config);

// Fills the settings from VARN_S3_ENDPOINT, VARN_S3_REGION, VARN_S3_BUCKET,
// VARN_S3_KEY and VARN_S3_SECRET. Error: "missing env vars: VARN_S3_..." .
bool s3ConfigFromEnv(S3Config& config, std::string* err);

}  // namespace varn
