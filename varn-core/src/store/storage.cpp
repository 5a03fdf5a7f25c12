// The part of the storage interface that every store shares: the chunk key
// layout, and chunk reads that know no more than a plain get.
#include "varn/storage.h"

#include <string>

#include "varn/fileio.h"

namespace varn {

// Groups chunks by the first two characters of their hash, so "ab12" lands at "chunks/ab/ab12",
// and builds the conditional and whole-file operations out of head, put and remove. putIf and
// removeIf ask head for the object, compare what it reports and then act; a condition that does
// not hold sets a refused flag, which sets it apart from a failed call. putFile gathers the file
// in memory and hands it to put.
std::string StorageProvider::chunkKey(const std::string& hash) {
  return "chunks/" + hash.substr(0, 2) + "/" + hash;
}

bool StorageProvider::putIf(const std::string& key, const std::string& bytes,
                            const PutCondition& condition, PutReceipt& receipt, std::string* err) {
  receipt = PutReceipt{};
  if (condition.kind != PutCondition::Kind::kAny) {
    const HeadResult seen = head(key, err);
    // Status 0 is treated as a failed call: refused stays false and err is left as head set it.
    if (seen.status == 0) return false;
    // Only a 404 counts as absence. Taking a 403 or 500 for it would let a kAbsent write go ahead
    // over an existing object.
    if (!seen.exists && seen.status != 404) {
      if (err) *err = "HEAD " + key + " -> HTTP " + std::to_string(seen.status);
      return false;
    }
    const bool holds = condition.kind == PutCondition::Kind::kAbsent
                           ? !seen.exists
                           : seen.exists && !seen.etag.empty() && seen.etag == condition.etag;
    if (!holds) {
      receipt.refused = true;
      if (err)
        *err = "PUT " + key + " -> HTTP 412 " +
               (seen.exists ? "the object is not the one that was seen" : "there is no object");
      return false;
    }
  }
  return put(key, bytes, err);
}

bool StorageProvider::removeIf(const std::string& key, const std::string& etag, bool& refused,
                               std::string* err) {
  refused = false;
  const HeadResult seen = head(key, err);
  if (seen.status == 0) return false;
  if (!seen.exists && seen.status != 404) {
    if (err) *err = "HEAD " + key + " -> HTTP " + std::to_string(seen.status);
    return false;
  }
  // An empty etag is refused, so a caller that never saw the object cannot delete it through here.
  if (!seen.exists || etag.empty() || seen.etag != etag) {
    refused = true;
    if (err)
      *err = "DELETE " + key + " -> HTTP 412 " +
             (seen.exists ? "the object is not the one that was seen" : "there is no object");
    return false;
  }
  return remove(key, err);
}

bool StorageProvider::storeTime(std::int64_t&, std::string* err) {
  if (err) *err = "the store tells no time";
  return false;
}

bool StorageProvider::getChunk(const std::string& key, std::uint64_t, std::string& out,
                               std::string* err) {
  return get(key, out, err);
}

bool StorageProvider::putFile(const std::string& key, FileUpload& file, std::string* err) {
  std::string bytes;
  // The extra byte lets the size check below tell a file of exactly the limit from a longer one.
  if (!readWholeFd(file.fd, bytes, kMaxInMemoryUploadBytes + 1)) {
    file.unreadable = true;
    if (err) err->clear();
    return false;
  }
  if (bytes.size() > kMaxInMemoryUploadBytes) {
    file.unreadable = true;
    if (err)
      *err = "larger than " + std::to_string(kMaxInMemoryUploadBytes) +
             " bytes, the most this store takes in one object";
    return false;
  }
  file.bytes = bytes.size();
  return put(key, bytes, err);
}

}  // namespace varn
