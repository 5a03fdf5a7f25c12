// Sync descriptors: presigned links to a channel's manifest, its signature
// and every chunk it uses.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "varn/s3.h"
#include "varn/storage.h"

namespace varn {

// chunk hash -> presigned GET link
using ChunkUrlMap = std::map<std::string, std::string>;

// Reads the channel's manifest through the store and writes a descriptor of
// links signed with config, each valid for lifetimeSeconds: "manifest_url",
// "manifest_sig_url", "chunks" (hash -> link to the store's chunkKey of it),
// and "build", "created", "channel" copied from the manifest.
bool makeSyncDescriptor(StorageProvider* store, const S3Config& config, const std::string& channel,
                        std::int32_t lifetimeSeconds, std::string& descriptor,
                        std::string* err = nullptr);

// Takes the links out of a descriptor. Absent members give empty links and
// add nothing to chunkUrls; entries already in chunkUrls stay unless the
// descriptor names the same hash. A descriptor that is not a JSON object, or
// whose links are not texts, is refused and changes no output.
bool parseSyncDescriptor(const std::string& text, std::string* manifestUrl,
                         std::string* signatureUrl, ChunkUrlMap& chunkUrls,
                         std::string* err = nullptr);

}  // namespace varn
