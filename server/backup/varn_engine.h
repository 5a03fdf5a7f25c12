// The one place where the backup and storage code calls the Varn engine:
// stores, keys, publish, sync, channel deletion and garbage collection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "varn/gc.h"
#include "varn/publish.h"
#include "varn/s3.h"
#include "varn/storage.h"
#include "varn/sync.h"

namespace server::engine {

// Starts the engine's libraries; harmless when repeated.
void start();

// The limits of the bucket requests made while the server serves (the sync
// descriptor's manifest read, backups, the storage probe): they give up on a
// bucket that does not connect or stops sending, instead of holding their
// thread. Offline subcommands keep the engine's defaults.
varn::TransferLimits servingBucketLimits();

// A store over the bucket, its requests held to limits; sends nothing.
std::unique_ptr<varn::StorageProvider> bucketStore(const varn::S3Config& bucket,
                                                   const varn::TransferLimits& limits = {});

// The sealed store: encrypted over (prefixed when prefix is not empty) over
// the bucket. key is 32 bytes (see parseKey).
std::unique_ptr<varn::StorageProvider> sealedStore(const varn::S3Config& bucket,
                                                   const std::string& key,
                                                   const std::string& prefix,
                                                   const varn::TransferLimits& limits = {});

// 64 hex characters, or the path of a file holding them, into 32 bytes.
bool parseKey(const std::string& text, std::string& key, std::string& err);
// 32 fresh random bytes as 64 lower-case hex characters.
std::string newKeyHex();

// Chunks a backup run checks, prepares and uploads side by side, and a
// restore fetches side by side.
inline constexpr std::size_t kParallelChunks = 8;

// Publishes every regular file under folder as the channel (not forced,
// unsigned), learning the chunks the store holds from one listing and
// uploading kParallelChunks at once.
bool publishFolder(varn::StorageProvider& store, const std::string& folder,
                   const std::string& channel, varn::PublishStats& stats, std::string& err);
bool deleteChannel(varn::StorageProvider& store, const std::string& channel, std::string& err);
// Deletes every chunk that no manifest of the store references and that
// changed at least graceSeconds ago: a backup run uploads its chunks before
// the manifest that uses them, and another holder of the bucket (a second
// data directory, a restored copy) may be in the middle of one. Those that a
// run under way records as its own are counted in stats.claimed, other
// younger ones in stats.kept.
bool collectGarbage(varn::StorageProvider& store, std::int64_t graceSeconds, varn::GcStats& stats,
                    std::string& err);
// Writes the channel's files into dest, reading the store directly and
// checking every chunk against its hash; kParallelChunks chunks are fetched
// side by side. The caller holds dest's run lock (RunLock) for the whole call.
bool syncChannel(varn::StorageProvider& store, const std::string& channel, const std::string& dest,
                 varn::SyncStats& stats, std::string& err);

}  // namespace server::engine
