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
};

// (object key, listed size, deleted)
using GcProgress = std::function<void(const std::string&, std::int64_t, bool)>;

bool deleteChannel(StorageProvider* store, const std::string& channel, std::string* err = nullptr);

bool collectGarbage(StorageProvider* store, bool deleteGarbage, const GcProgress& progress = {},
                    GcStats* stats = nullptr, std::string* err = nullptr);

}  // namespace varn
