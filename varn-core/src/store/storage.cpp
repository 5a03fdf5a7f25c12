// The part of the storage interface that every store shares: the chunk key
// layout.
#include "varn/storage.h"

namespace varn {

std::string StorageProvider::chunkKey(const std::string& hash) {
  return "chunks/" + hash.substr(0, 2) + "/" + hash;
}

}  // namespace varn
