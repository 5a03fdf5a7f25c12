// The part of the storage interface that every store shares: the chunk key
// layout, and chunk reads that know no more than a plain get.
#include "varn/storage.h"

namespace varn {

std::string StorageProvider::chunkKey(const std::string& hash) {
  return "chunks/" + hash.substr(0, 2) + "/" + hash;
}

bool StorageProvider::getChunk(const std::string& key, std::uint64_t, std::string& out,
                               std::string* err) {
  return get(key, out, err);
}

}  // namespace varn
