// Publishing a folder (or a file) to a channel of a Varn store.
#pragma once

#include <cstdint>
#include <string>

namespace varn {

class StorageProvider;

struct PublishStats {
  std::uint64_t uniqueChunks = 0;
  std::uint64_t alreadyPresent = 0;
  std::uint64_t uploaded = 0;
  std::int64_t bytesRaw = 0;
  std::int64_t bytesStored = 0;
  std::string build;
  bool unchanged = false;  // the channel already held this build
};

// Uploads the chunks the store lacks (zstd level 12 when smaller), then the
// manifest, then with a signing key (128 hex digits) its ".sig".
bool publish(StorageProvider* store, const std::string& folder, const std::string& channel,
             bool force, const std::string& signingKey, PublishStats* stats = nullptr,
             std::string* err = nullptr);

}  // namespace varn
