// Deleting channels and collecting the chunks that no manifest uses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace varn {

class StorageProvider;

struct GcStats {
  std::uint64_t manifests = 0;
  std::uint64_t referenced = 0;
  std::uint64_t chunkObjects = 0;
  std::uint64_t garbage = 0;
  std::uint64_t deleted = 0;
  std::int64_t garbageBytes = 0;
  // Chunk objects that no manifest uses but that are younger than the grace
  // period: neither garbage nor deleted.
  std::uint64_t kept = 0;
};

// (object key, listed size, deleted)
using GcProgress = std::function<void(const std::string&, std::int64_t, bool)>;

struct GcOptions {
  bool deleteGarbage = false;  // off: a dry run that only reports
  // A push uploads its chunks before the manifest that uses them, so a chunk
  // object that no manifest uses yet may belong to a push under way. One
  // whose listed time of change is less than this many seconds ago is kept,
  // and so is one listed without a time; 0 takes every unused chunk object.
  std::int64_t graceSeconds = 3600;
  GcProgress progress;  // called once for every garbage object
};

bool deleteChannel(StorageProvider* store, const std::string& channel, std::string* err = nullptr);

bool collectGarbage(StorageProvider* store, const GcOptions& options, GcStats* stats = nullptr,
                    std::string* err = nullptr);

// Every chunk object that no manifest uses, whatever its age (a grace of 0):
// for a store whose only writer runs its collections itself, one after its
// own publish.
bool collectGarbage(StorageProvider* store, bool deleteGarbage, const GcProgress& progress = {},
                    GcStats* stats = nullptr, std::string* err = nullptr);

}  // namespace varn
