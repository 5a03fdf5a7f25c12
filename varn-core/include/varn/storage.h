// The object-store interface of the engine. Every store (the S3 provider,
// the encrypted store, the read-only store of presigned links, the server's
// prefixed store) implements it, and the engine's operations see nothing else.
//
// Bucket layout of every Varn store:
//   chunks/<first two characters of the chunk's key name>/<key name>
//   channels/<channel>/manifest.json, and its ".sig"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varn {

struct HeadResult {
  bool exists = false;      // status 200..299
  std::int64_t size = -1;   // reported length, -1 when none or no answer
  std::int32_t status = 0;  // HTTP status, 0 when no answer came
};

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
};

class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  virtual bool put(const std::string& key, const std::string& bytes, std::string* err) = 0;
  virtual bool get(const std::string& key, std::string& out, std::string* err) = 0;
  // get of the object of a chunk that is chunkBytes long once decoded (its
  // "n" in a manifest): a store that transfers it may refuse an answer longer
  // or slower than such an object can be. By default a plain get.
  virtual bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                        std::string* err);
  virtual HeadResult head(const std::string& key, std::string* err) = 0;
  virtual bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) = 0;
  virtual bool remove(const std::string& key, std::string* err) = 0;
  // "chunks/" + first two characters of hash + "/" + hash
  virtual std::string chunkKey(const std::string& hash);
};

}  // namespace varn
