// Sync descriptors: presigned links to a channel's manifest, its signature
// and every chunk it uses.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "varn/storage.h"

namespace varn {

bool makeSyncDescriptor(StorageProvider* store, const S3Config& config, const std::string& channel,
                        std::int32_t lifetimeSeconds, std::string& descriptor,
                        std::string* err = nullptr);

bool parseSyncDescriptor(const std::string& text, std::string* manifestUrl,
                         std::string* signatureUrl, std::map<std::string, std::string>& chunkUrls,
                         std::string* err = nullptr);

}  // namespace varn
