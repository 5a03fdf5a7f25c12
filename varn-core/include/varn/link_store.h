// A read-only store made of presigned links (a sync descriptor's, or a
// manifest link given on its own), so that sync, verification and the dry
// run read a channel through links exactly as they read it from a bucket.
#pragma once

#include <memory>
#include <string>

#include "varn/descriptor.h"
#include "varn/http.h"
#include "varn/storage.h"

namespace varn {

struct SyncLinks {
  std::string manifestUrl;   // the channel's manifest; empty: from the fallback
  std::string signatureUrl;  // its ".sig"; empty: none when manifestUrl is set
  ChunkUrlMap chunkUrls;     // every chunk; empty: chunks from the fallback
};

// get of a manifest key ("channels/<any>/manifest.json") fetches manifestUrl
// ("manifest URL -> HTTP <status>" for an answer outside 2xx), of its ".sig"
// signatureUrl, and of a chunk key the link of that chunk ("no presigned URL
// for chunk <hash>", "chunk URL <hash> -> HTTP <status>"). What has no link
// goes to the fallback store when one is given. put and remove fail, head
// answers from the fallback only, and list goes to the fallback. The store
// holds the links of one channel: the manifest's own "channel" member is
// what loading checks.
// Its transfers are held to limits.
std::unique_ptr<StorageProvider> makeLinkStore(SyncLinks links,
                                               std::unique_ptr<StorageProvider> fallback = {},
                                               const TransferLimits& limits = TransferLimits{});

}  // namespace varn
