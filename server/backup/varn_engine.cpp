#include "varn_engine.h"

#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/prefixed.h"
#include "varn/s3.h"

namespace server::engine {

void start() { varn::coreInit(); }

namespace {

constexpr long kBucketConnectSeconds = 10;
constexpr long kBucketStallSeconds = 15;

}  // namespace

varn::TransferLimits servingBucketLimits() {
  varn::TransferLimits limits;
  limits.connectTimeoutSeconds = kBucketConnectSeconds;
  limits.lowSpeedTimeSeconds = kBucketStallSeconds;
  return limits;
}

std::unique_ptr<varn::StorageProvider> bucketStore(const varn::S3Config& bucket,
                                                   const varn::TransferLimits& limits) {
  return varn::makeS3Provider(bucket, {limits, ""});
}

std::unique_ptr<varn::StorageProvider> sealedStore(const varn::S3Config& bucket,
                                                   const std::string& key,
                                                   const std::string& prefix,
                                                   const varn::TransferLimits& limits) {
  return varn::makeEncryptedProvider(
      varn::makePrefixedProvider(varn::makeS3Provider(bucket, {limits, ""}), prefix), key);
}

bool parseKey(const std::string& text, std::string& key, std::string& err) {
  return varn::parseEncryptionKey(text, key, &err);
}

std::string newKeyHex() { return varn::generateEncryptionKey(); }

bool publishFolder(varn::StorageProvider& store, const std::string& folder,
                   const std::string& channel, varn::PublishStats& stats, std::string& err) {
  varn::PublishOptions options;
  options.folder = folder;
  options.channel = channel;
  // Only backup runs write and collect the backup store, and they hold the
  // data directory's lock while they do: its listing is the truth.
  options.listChunks = true;
  options.parallelChunks = kParallelChunks;
  return varn::publish(&store, options, &stats, &err);
}

bool deleteChannel(varn::StorageProvider& store, const std::string& channel, std::string& err) {
  return varn::deleteChannel(&store, channel, &err);
}

bool collectGarbage(varn::StorageProvider& store, std::int64_t graceSeconds, varn::GcStats& stats,
                    std::string& err) {
  varn::GcOptions options;
  options.deleteGarbage = true;
  options.graceSeconds = graceSeconds;
  return varn::collectGarbage(&store, options, &stats, &err);
}

bool syncChannel(varn::StorageProvider& store, const std::string& channel, const std::string& dest,
                 varn::SyncStats& stats, std::string& err) {
  varn::SyncOptions options;
  options.channel = channel;
  options.destination = dest;
  // The caller holds the data directory's run lock, which is the same lock
  // a sync takes on its destination.
  options.callerHoldsFolderLock = true;
  // A restore fetches everything it writes: the chunks come side by side.
  options.parallelFetches = kParallelChunks;
  return varn::syncChannel(&store, options, &stats, &err);
}

}  // namespace server::engine
