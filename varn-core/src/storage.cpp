// The parts of the storage interface that every store shares: the chunk key
// layout, the bucket settings from the environment, and the S3 provider's
// factory.
#include "varn/storage.h"

#include <cstdlib>

#include "s3_provider.h"

namespace varn {

std::string StorageProvider::chunkKey(const std::string& hash) {
  return "chunks/" + hash.substr(0, 2) + "/" + hash;
}

std::unique_ptr<StorageProvider> makeS3Provider(const S3Config& config) {
  return std::make_unique<S3Provider>(config);
}

bool s3ConfigFromEnv(S3Config& config, std::string* err) {
  auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  config.endpoint = read("VARN_S3_ENDPOINT");
  config.region = read("VARN_S3_REGION");
  config.bucket = read("VARN_S3_BUCKET");
  config.accessKey = read("VARN_S3_KEY");
  config.secretKey = read("VARN_S3_SECRET");

  std::string missing;
  if (config.endpoint.empty()) missing += " VARN_S3_ENDPOINT";
  if (config.bucket.empty()) missing += " VARN_S3_BUCKET";
  if (config.accessKey.empty()) missing += " VARN_S3_KEY";
  if (config.secretKey.empty()) missing += " VARN_S3_SECRET";
  if (!missing.empty()) {
    if (err) *err = "missing env vars:" + missing;
    return false;
  }
  if (config.region.empty()) config.region = "auto";
  return true;
}

}  // namespace varn
