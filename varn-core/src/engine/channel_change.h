// A sync that could not fetch a chunk because the channel moved on: a new
// build was pushed (or the channel deleted) and a gc removed the chunks of
// the build the sync had begun with. Its message says so.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "varn/storage.h"

namespace varn {

// Passes every call on to the store it watches and notes whether a chunk
// could not be fetched.
class FetchWatch final : public StorageProvider {
 public:
  explicit FetchWatch(StorageProvider* store) : store_(store) {}

  bool fetchFailed() const { return fetchFailed_.load(); }

  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    return store_->put(key, bytes, err);
  }
  bool putIf(const std::string& key, const std::string& bytes, const PutCondition& condition,
             PutReceipt& receipt, std::string* err) override {
    return store_->putIf(key, bytes, condition, receipt, err);
  }
  bool get(const std::string& key, std::string& out, std::string* err) override {
    return store_->get(key, out, err);
  }
  bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                std::string* err) override {
    if (store_->getChunk(key, chunkBytes, out, err)) return true;
    fetchFailed_ = true;
    return false;
  }
  bool putFile(const std::string& key, FileUpload& file, std::string* err) override {
    return store_->putFile(key, file, err);
  }
  HeadResult head(const std::string& key, std::string* err) override {
    return store_->head(key, err);
  }
  bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) override {
    return store_->list(prefix, out, err);
  }
  bool remove(const std::string& key, std::string* err) override {
    return store_->remove(key, err);
  }
  bool removeIf(const std::string& key, const std::string& etag, bool& refused,
                std::string* err) override {
    return store_->removeIf(key, etag, refused, err);
  }
  std::string chunkKey(const std::string& hash) override { return store_->chunkKey(hash); }

 private:
  StorageProvider* store_;
  std::atomic<bool> fetchFailed_{false};
};

// After a sync of build from channel failed to fetch a chunk: when the
// channel now holds another build, or none, err becomes "channel '<c>'
// changed while this sync ran (it now holds build <id>) - sync again (<err>)"
// or "... (it was deleted) - ...". Otherwise err stays as it is.
void explainChannelChange(StorageProvider* store, const std::string& channel,
                          const std::string& build, std::string* err);

// After a sync failed on a chunk object whose bytes are not the chunk's
// (decodeChunk's "chunk <hash> failed to decode/verify ...", or, in an
// encrypted store, "<key>: not an encrypted object ..." and "<key>:
// decryption failed ..." for a chunk of a manifest that opened with the
// same key): err goes on to
// name the object in the store and the push that uploads it again. A push
// finds the object present and never replaces it by itself, so every sync
// of a build that uses it would fail alike. Any other err stays as it is.
void explainDamagedChunk(StorageProvider* store, std::string* err);

}  // namespace varn
