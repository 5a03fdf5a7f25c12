// The S3-compatible store: its settings, taken from the environment, and the
// provider made from them.
#pragma once

#include <memory>
#include <string>

#include "varn/http.h"
#include "varn/storage.h"

namespace varn {

struct S3Config {
  std::string endpoint;  // scheme, host, optional port, optionally one "/"
  std::string region;    // empty means "auto"
  std::string bucket;
  std::string accessKey;
  std::string secretKey;
};

// How a store reaches its bucket: the limits of its transfers, and the key
// that seals every object (see makeEncryptedProvider).
struct StoreOptions {
  TransferLimits limits;
  std::string storeKey;  // empty: objects are stored as they are; else 32 raw bytes
};

// An S3Provider holding a copy of the settings, wrapped in the encrypted store
// when options name a store key; never fails, no network access.
std::unique_ptr<StorageProvider> makeS3Provider(const S3Config& config,
                                                const StoreOptions& options = StoreOptions{});

// Fills the settings from VARN_S3_ENDPOINT, VARN_S3_REGION, VARN_S3_BUCKET,
// VARN_S3_KEY and VARN_S3_SECRET. Error: "missing env vars: VARN_S3_..." .
bool s3ConfigFromEnv(S3Config& config, std::string* err);

}  // namespace varn
