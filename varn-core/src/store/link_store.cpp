// The read-only store of presigned links.
#include "varn/link_store.h"

#include "varn/http.h"

namespace varn {

namespace {

constexpr const char* kManifestTail = "/manifest.json";
constexpr const char* kSignatureTail = "/manifest.json.sig";

// The length is compared first, because the subtraction would wrap around for a string shorter
// than the tail.
bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The tail has to end the key: "channels/a/manifest.json" matches, while
// "channels/a/manifest.json.sig" does not and is left to isSignatureKey.
bool isManifestKey(const std::string& key) {
  return key.rfind("channels/", 0) == 0 && endsWith(key, kManifestTail);
}

bool isSignatureKey(const std::string& key) {
  return key.rfind("channels/", 0) == 0 && endsWith(key, kSignatureTail);
}

// Returns false in each case, so a caller can set the message and fail in one statement.
bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// Answers reads from presigned links first and hands what they do not cover to an optional
// fallback store. Writes and deletes fail here and never reach the fallback. HEAD and LIST know
// nothing of the links: they describe what the fallback holds, or fail without one.
class LinkStore final : public StorageProvider {
 public:
  LinkStore(SyncLinks links, std::unique_ptr<StorageProvider> fallback,
            const TransferLimits& limits)
      : links_(std::move(links)), fallback_(std::move(fallback)), limits_(limits) {}

  bool put(const std::string& key, const std::string&, std::string* err) override {
    return fail(err, "PUT " + key + ": a store of presigned links is read-only");
  }

  bool putIf(const std::string& key, const std::string&, const PutCondition&, PutReceipt& receipt,
             std::string* err) override {
    receipt = PutReceipt{};
    return fail(err, "PUT " + key + ": a store of presigned links is read-only");
  }

  bool remove(const std::string& key, std::string* err) override {
    return fail(err, "DELETE " + key + ": a store of presigned links is read-only");
  }

  bool removeIf(const std::string& key, const std::string&, bool& refused,
                std::string* err) override {
    // The failure comes from the store being read-only, not from a changed object, so it must not
    // look like a lost condition.
    refused = false;
    return remove(key, err);
  }

  HeadResult head(const std::string& key, std::string* err) override {
    if (fallback_) return fallback_->head(key, err);
    fail(err, "HEAD " + key + ": a store of presigned links answers no HEAD");
    return HeadResult{};
  }

  bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) override {
    if (fallback_) return fallback_->list(prefix, out, err);
    return fail(err, "LIST: a store of presigned links cannot be listed");
  }

  // With chunk links the base class names the chunk, because getWithin looks up the part after the
  // last slash in chunkUrls. The fallback's own naming counts only when the fallback is the one to
  // serve the chunk.
  std::string chunkKey(const std::string& hash) override {
    if (links_.chunkUrls.empty() && fallback_) return fallback_->chunkKey(hash);
    return StorageProvider::chunkKey(hash);
  }

  bool get(const std::string& key, std::string& out, std::string* err) override {
    // The size is only an upper bound here. The false makes a fallback be asked through get, which
    // picks its own limit, instead of getChunk.
    return getWithin(key, kMaxChunkObjectBytes, out, err, false);
  }

  bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                std::string* err) override {
    return getWithin(key, chunkBytes, out, err, true);
  }

 private:
  // A chunk's link is held to what the object of a chunk of chunkBytes may
  // be; documents to a document's budget.
  bool getWithin(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                 std::string* err, bool sizeKnown) {
    // The order matters: links are tried before the fallback, so a linked manifest is never
    // replaced by the bucket's copy.
    if (!links_.manifestUrl.empty() && isManifestKey(key))
      return fetch(links_.manifestUrl, "manifest URL", documentBudget(limits_), out, err);
    if (isSignatureKey(key)) {
      if (!links_.signatureUrl.empty())
        return fetch(links_.signatureUrl, "signature URL", documentBudget(limits_), out, err);
      // A manifest taken from a link is checked only against a signature
      // taken from a link, never against one in the bucket.
      if (!links_.manifestUrl.empty()) return fail(err, "no signature link");
    }
    // Once there are chunk links, a chunk missing among them is an error and is not looked for in
    // the fallback.
    if (!links_.chunkUrls.empty() && key.rfind("chunks/", 0) == 0) {
      // For a key "chunks/ab/abcd" the last slash is at 9, so the lookup uses "abcd".
      const std::string hash = key.substr(key.rfind('/') + 1);
      auto it = links_.chunkUrls.find(hash);
      if (it == links_.chunkUrls.end()) return fail(err, "no presigned URL for chunk " + hash);
      return fetch(it->second, "chunk URL " + hash, chunkBudget(limits_, chunkBytes), out, err);
    }
    if (fallback_) {
      return sizeKnown ? fallback_->getChunk(key, chunkBytes, out, err)
                       : fallback_->get(key, out, err);
    }
    return fail(err, "GET " + key + ": no link for it");
  }

  // A link's object; an answer outside 2xx reads "<what> -> HTTP <status>".
  bool fetch(const std::string& url, const std::string& what, const TransferBudget& budget,
             std::string& out, std::string* err) const {
    long status = 0;
    // The empty token keeps an Authorization header off the request; a presigned link carries its
    // authorization in the URL.
    if (!httpGet(url, &out, &status, err, "", &budget, limits_)) return false;
    // httpGet succeeds for any status, so it is judged here: 206 / 100 is 2 and passes, 403 / 100
    // is 4 and fails.
    if (status / 100 != 2) {
      // What arrived is the server's error text, which must not be taken for the object.
      out.clear();
      return fail(err, what + " -> HTTP " + std::to_string(status));
    }
    return true;
  }

  const SyncLinks links_;
  const std::unique_ptr<StorageProvider> fallback_;
  const TransferLimits limits_;
};

}  // namespace

// Takes ownership of the fallback, which may be null: keys without a link then fail.
std::unique_ptr<StorageProvider> makeLinkStore(SyncLinks links,
                                               std::unique_ptr<StorageProvider> fallback,
                                               const TransferLimits& limits) {
  return std::make_unique<LinkStore>(std::move(links), std::move(fallback), limits);
}

}  // namespace varn
