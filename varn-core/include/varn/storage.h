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

// The source of a put that reads an open regular file from its start as the
// bytes are sent. bytes receives the number of bytes stored; unreadable is set
// when it was the file, not the store, that failed (a read error, a file that
// shrank while it was sent, or one larger than a store that holds the whole
// object in memory takes).
struct FileUpload {
  int fd = -1;
  std::uint64_t bytes = 0;
  bool unreadable = false;
};

// The most a store that must hold an object whole in memory (to seal it, for
// instance) takes from a file: the size of the largest document.
constexpr std::uint64_t kMaxInMemoryUploadBytes = 256ull << 20;

struct ObjectInfo {
  std::string key;
  std::int64_t size = 0;
  std::int64_t lastModified = -1;  // Unix seconds as the listing gives them; -1 when it gives none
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
  // put of the bytes of a file. By default the file is read into memory (at
  // most kMaxInMemoryUploadBytes) and handed to put; a store that can send a
  // file as it reads it does so.
  virtual bool putFile(const std::string& key, FileUpload& file, std::string* err);
  virtual HeadResult head(const std::string& key, std::string* err) = 0;
  virtual bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) = 0;
  virtual bool remove(const std::string& key, std::string* err) = 0;
  // "chunks/" + first two characters of hash + "/" + hash
  virtual std::string chunkKey(const std::string& hash);
};

}  // namespace varn
