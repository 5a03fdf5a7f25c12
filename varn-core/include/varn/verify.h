// Comparing an installed folder with a channel's manifest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "varn/manifest.h"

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

struct VerifyOptions {
  std::string channel;
  std::string folder;       // the install to check
  std::string verifyKey;    // public key, 64 hex digits; empty for no signature check
  BadFileCallback onBad;    // may be empty
  VerifyProgress progress;  // may be empty
  bool quick = false;       // sizes only, no byte read
};

// Loads the channel's manifest from the store (loadManifest) and checks the
// folder against it. False only when loading failed or the manifest cannot
// be installed (an unsafe or colliding path); bad files are results.
bool verifyChannel(StorageProvider* store, const VerifyOptions& options,
                   VerifyStats* stats = nullptr, std::string* err = nullptr);

// The same against a manifest already loaded; options.channel and
// options.verifyKey are not used.
bool verifyInstall(const Manifest& manifest, const VerifyOptions& options,
                   VerifyStats* stats = nullptr, std::string* err = nullptr);

}  // namespace varn
