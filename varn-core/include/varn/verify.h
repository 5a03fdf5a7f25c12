// Comparing an installed folder with a channel's manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

namespace varn {

class StorageProvider;

struct VerifyStats {
  std::uint64_t files = 0;
  std::uint64_t ok = 0;
  std::uint64_t missing = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t chunksChecked = 0;
  std::int64_t bytesChecked = 0;
};

// (manifest path, reason): "missing", "size mismatch", "truncated or unreadable",
// "chunk hash mismatch"
using BadFileCallback = std::function<void(const std::string&, const std::string&)>;
// (slots accounted, slots in the manifest, bytes checked)
using VerifyProgress = std::function<void(std::uint64_t, std::uint64_t, std::int64_t)>;

bool verifyChannel(StorageProvider* store, const std::string& channel, const std::string& folder,
                   const std::string& verifyKey, const std::string& manifestUrl,
                   const std::string& signatureUrl, const BadFileCallback& onBad,
                   VerifyStats* stats = nullptr, std::string* err = nullptr,
                   const VerifyProgress& progress = {}, bool quick = false);

bool verifyInstall(const std::string& folder, const Json::Value& manifest,
                   const BadFileCallback& onBad, VerifyStats* stats = nullptr,
                   std::string* err = nullptr, const VerifyProgress& progress = {},
                   bool quick = false);

}  // namespace varn
