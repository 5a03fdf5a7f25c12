/*
 * Presents one folder of a store as if it were a whole store. Keys get the prefix on their way to
 * the inner store, and a listing loses it again on the way back, so callers see only relative
 * keys. With the prefix "team", the key "a/b" is stored as "team/a/b" and listed as "a/b".
 * Results, errors and conditions come from the inner store unchanged, so its messages may name the
 * full key.
 */
#include <utility>
#include <vector>

#include "varn/prefixed.h"

namespace varn {

namespace {

class PrefixedProvider final : public StorageProvider {
 public:
  PrefixedProvider(std::unique_ptr<StorageProvider> inner, std::string prefix)
      : inner_(std::move(inner)), prefix_(std::move(prefix)) {
    // back() needs a non-empty string, which makePrefixedProvider ensures. The slash keeps "app"
    // from also covering the keys of "app2/".
    if (prefix_.back() != '/') prefix_ += '/';
  }

  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    return inner_->put(prefix_ + key, bytes, err);
  }
  bool putIf(const std::string& key, const std::string& bytes, const PutCondition& condition,
             PutReceipt& receipt, std::string* err) override {
    return inner_->putIf(prefix_ + key, bytes, condition, receipt, err);
  }
  bool putFile(const std::string& key, FileUpload& file, std::string* err) override {
    return inner_->putFile(prefix_ + key, file, err);
  }
  bool get(const std::string& key, std::string& out, std::string* err) override {
    return inner_->get(prefix_ + key, out, err);
  }
  bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                std::string* err) override {
    return inner_->getChunk(prefix_ + key, chunkBytes, out, err);
  }
  HeadResult head(const std::string& key, std::string* err) override {
    return inner_->head(prefix_ + key, err);
  }
  bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) override {
    // The caller's vector may already hold entries. Only those the inner store appends from this
    // index on are shortened.
    const std::size_t first = out.size();
    if (!inner_->list(prefix_ + prefix, out, err)) return false;
    for (std::size_t i = first; i < out.size(); ++i) {
      std::string& key = out[i].key;
      if (key.compare(0, prefix_.size(), prefix_) == 0) key.erase(0, prefix_.size());
    }
    return true;
  }
  bool remove(const std::string& key, std::string* err) override {
    return inner_->remove(prefix_ + key, err);
  }
  bool removeIf(const std::string& key, const std::string& etag, bool& refused,
                std::string* err) override {
    return inner_->removeIf(prefix_ + key, etag, refused, err);
  }
  // The clock belongs to the store as a whole, so no prefix is involved.
  bool storeTime(std::int64_t& now, std::string* err) override {
    return inner_->storeTime(now, err);
  }

 private:
  std::unique_ptr<StorageProvider> inner_;
  std::string prefix_;  // never empty, always ends with "/"
};

}  // namespace

std::unique_ptr<StorageProvider> makePrefixedProvider(std::unique_ptr<StorageProvider> inner,
                                                      const std::string& prefix) {
  // Without a prefix the inner store is returned unwrapped, and a null store stays null instead of
  // being wrapped and called later.
  if (prefix.empty() || !inner) return inner;
  return std::make_unique<PrefixedProvider>(std::move(inner), prefix);
}

}  // namespace varn
