// Making a folder hold a channel's build, and the dry run of it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <json/value.h>

namespace varn {

class StorageProvider;

struct ChunkRef {
  std::string file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// chunk hash -> first place on disk where it was found
using LocalIndex = std::map<std::string, ChunkRef>;

// chunk hash -> presigned GET link
using ChunkUrlMap = std::map<std::string, std::string>;

struct SyncStats {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t reused = 0;
  std::uint64_t downloaded = 0;
  std::int64_t bytesUnpacked = 0;
  std::int64_t bytesOnWire = 0;
};

struct SyncPlan {
  std::uint64_t files = 0;
  std::uint64_t chunkSlots = 0;
  std::uint64_t uniqueChunks = 0;
  std::uint64_t alreadyLocal = 0;
  std::uint64_t toDownload = 0;
  std::int64_t bytesToDownload = 0;
};

// (slots written so far, slots in the manifest, bytes on the wire so far)
using SyncProgress = std::function<void(std::uint64_t, std::uint64_t, std::int64_t)>;
// (manifest path, attempt from 1, wait seconds)
using SyncWait = std::function<void(const std::string&, int, int)>;

// True when a manifest path is relative and stays inside the destination: not
// empty, no backslash, no leading "/", no drive, no empty, "." or ".." element.
bool isSafeManifestPath(const std::string& path);

// Adds the chunks of every file under folder to the index (first place wins).
void buildLocalIndex(const std::string& folder, LocalIndex& index);

bool syncChannel(StorageProvider* store, const std::string& channel, const std::string& dest,
                 const std::string& verifyKey, const std::string& manifestUrl,
                 const std::string& signatureUrl, const ChunkUrlMap& chunkUrls,
                 SyncStats* stats = nullptr, std::string* err = nullptr,
                 const SyncProgress& progress = {}, int waitSeconds = 0,
                 const SyncWait& onWait = {}, const std::string& baseFolder = "");

bool planSync(StorageProvider* store, const std::string& channel, const std::string& dest,
              const std::string& verifyKey, const std::string& manifestUrl,
              const std::string& signatureUrl, SyncPlan* plan = nullptr,
              std::string* err = nullptr);

bool planFromManifest(const std::string& dest, const Json::Value& manifest,
                      SyncPlan* plan = nullptr);

}  // namespace varn
