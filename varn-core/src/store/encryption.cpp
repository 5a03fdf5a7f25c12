#include "varn/encryption.h"

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "varn/fileio.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace varn {
namespace {

constexpr char kMagic[] = "VARNENC1";
constexpr std::size_t kMagicLen = 8;
constexpr std::size_t kNonceLen = crypto_secretbox_NONCEBYTES;             // 24
constexpr std::size_t kHeaderLen = kMagicLen + kNonceLen;                  // 32
constexpr std::size_t kOverhead = kHeaderLen + crypto_secretbox_MACBYTES;  // 48
constexpr std::size_t kKeyLen = crypto_secretbox_KEYBYTES;                 // 32

static_assert(kOverhead == 48 && kKeyLen == 32 && crypto_generichash_KEYBYTES_MAX >= kKeyLen);

// A key file is 64 digits and a line end; anything near this size is not one.
constexpr std::size_t kMaxKeyFileBytes = 1 << 20;

const char kBadKey[] = "encryption key must be 64 hex chars (or a file containing them)";

void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

void wipe(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

const unsigned char* bytesOf(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Seals every object on the way in and opens it on the way out; chunk names
// become a keyed hash of the chunk hash so the bucket learns nothing from them.
class EncryptedProvider final : public StorageProvider {
 public:
  EncryptedProvider(std::unique_ptr<StorageProvider> inner, const std::string& key)
      : inner_(std::move(inner)) {
    std::memcpy(key_.data(), key.data(), kKeyLen);
  }

  ~EncryptedProvider() override { sodium_memzero(key_.data(), key_.size()); }

  EncryptedProvider(const EncryptedProvider&) = delete;
  EncryptedProvider& operator=(const EncryptedProvider&) = delete;

  bool put(const std::string& key, const std::string& bytes, std::string* err) override {
    return inner_->put(key, seal(bytes), err);
  }

  // The condition is about the sealed object, whose tag head passes on.
  bool putIf(const std::string& key, const std::string& bytes, const PutCondition& condition,
             PutReceipt& receipt, std::string* err) override {
    return inner_->putIf(key, seal(bytes), condition, receipt, err);
  }

  // The stored form: magic, a fresh random nonce, then the secretbox output.
  std::string seal(const std::string& bytes) const {
    std::string sealed(bytes.size() + kOverhead, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(out, kMagic, kMagicLen);
    randombytes_buf(out + kMagicLen, kNonceLen);
    // The combined form writes the authenticator and then the ciphertext.
    crypto_secretbox_easy(out + kHeaderLen, bytesOf(bytes), bytes.size(), out + kMagicLen,
                          key_.data());
    return sealed;
  }

  bool get(const std::string& key, std::string& out, std::string* err) override {
    out.clear();  // the sealed object arrives in out, which keeps its room
    if (!inner_->get(key, out, err)) return false;
    return openInPlace(key, out, err);
  }

  bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                std::string* err) override {
    out.clear();
    if (!inner_->getChunk(key, chunkBytes, out, err)) return false;
    return openInPlace(key, out, err);
  }

  // Opens the sealed object in the buffer it arrived in: the plain bytes take
  // the place of the header, so no second buffer of the object's size is
  // made. The buffer is emptied when it does not open.
  bool openInPlace(const std::string& key, std::string& bytes, std::string* err) const {
    if (bytes.size() < kOverhead || std::memcmp(bytes.data(), kMagic, kMagicLen) != 0) {
      bytes.clear();
      setErr(err, key + ": not an encrypted object (wrong store, or written without a key)");
      return false;
    }
    unsigned char nonce[kNonceLen];
    std::memcpy(nonce, bytes.data() + kMagicLen, kNonceLen);
    auto* at = reinterpret_cast<unsigned char*>(bytes.data());
    // The library moves the ciphertext to the output's place when the two overlap.
    if (crypto_secretbox_open_easy(at, at + kHeaderLen, bytes.size() - kHeaderLen, nonce,
                                   key_.data()) != 0) {
      bytes.clear();
      setErr(err, key + ": decryption failed (wrong key, or the object is corrupt)");
      return false;
    }
    bytes.resize(bytes.size() - kOverhead);
    return true;
  }

  HeadResult head(const std::string& key, std::string* err) override {
    return inner_->head(key, err);
  }

  bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) override {
    return inner_->list(prefix, out, err);
  }

  bool remove(const std::string& key, std::string* err) override {
    return inner_->remove(key, err);
  }

  bool storeTime(std::int64_t& now, std::string* err) override {
    return inner_->storeTime(now, err);
  }

  // The tag is the sealed object's, as head passes it on.
  bool removeIf(const std::string& key, const std::string& etag, bool& refused,
                std::string* err) override {
    return inner_->removeIf(key, etag, refused, err);
  }

  std::string chunkKey(const std::string& hash) override {
    unsigned char digest[32];
    crypto_generichash(digest, sizeof digest, bytesOf(hash), hash.size(), key_.data(), key_.size());
    std::string name =
        toHex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return "chunks/" + name.substr(0, 2) + "/" + name;
  }

 private:
  std::unique_ptr<StorageProvider> inner_;
  std::array<unsigned char, kKeyLen> key_{};
};

}  // namespace

std::unique_ptr<StorageProvider> makeEncryptedProvider(std::unique_ptr<StorageProvider> inner,
                                                       const std::string& key) {
  if (!inner || key.size() != kKeyLen) return nullptr;
  return std::make_unique<EncryptedProvider>(std::move(inner), key);
}

bool parseEncryptionKey(const std::string& text, std::string& key, std::string* err) {
  std::string hex;
  // a longer file cannot hold a key: it is refused below
  if (!readWholeFile(text, hex, kMaxKeyFileBytes + 1)) hex = text;
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) {
    hex.back() = '\0';
    hex.pop_back();
  }
  std::string raw;
  bool ok = fromHexExact(hex, kKeyLen, raw);
  wipe(hex);
  if (!ok) {
    setErr(err, kBadKey);
    return false;
  }
  key.assign(raw);
  wipe(raw);
  return true;
}

std::string generateEncryptionKey() {
  unsigned char raw[kKeyLen];
  randombytes_buf(raw, sizeof raw);
  std::string hex = toHex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  sodium_memzero(raw, sizeof raw);
  return hex;
}

}  // namespace varn
