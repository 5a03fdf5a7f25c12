// The encrypted store over a real S3 server: what lands in the bucket is read
// back with boto3 and opened with libsodium directly.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>
#include <sstream>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/hex.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace {

// Objects written through the encrypted store are fetched from the bucket by a separate tool and
// opened with libsodium, so an error made alike in sealing and opening cannot hide. The fixture
// gives each test a bucket of its own, with store_ encrypting over it and plain_ reaching the same
// bucket without a key. Other tests go the opposite way: they place prepared or damaged bytes in
// the bucket directly and read them through the encrypted store. Chunk names, error messages and
// key lengths are checked too.
const bool kInit = (varn::coreInit(), true);

const unsigned char* u8(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string hex(const unsigned char* p, std::size_t n) {
  // sodium_bin2hex also writes a terminating zero, so 32 bytes need room for 65 characters; the
  // last one is dropped afterwards.
  std::string s(2 * n + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}

// Tests that need a second key pass another seed and count on getting different bytes from it.
std::string rawKey(std::uint64_t seed) { return qbtest::randomBytes(32, seed); }

class EncryptedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto moto = qbtest::motoServer();
    config_.endpoint = moto.endpoint;
    config_.region = moto.region;
    config_.bucket = qbtest::makeBucket("enc");
    config_.accessKey = "test";
    config_.secretKey = "test";
    key_ = rawKey(1);
    store_ = open(key_);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use store_
    // without checking it.
    ASSERT_TRUE(store_);
    plain_ = varn::makeS3Provider(config_);
  }

  // Makes a new S3 provider on each call, so stores with different keys can work on the same
  // bucket. The result is null when the key is not 32 bytes long.
  std::unique_ptr<varn::StorageProvider> open(const std::string& key) {
    return varn::makeEncryptedProvider(varn::makeS3Provider(config_), key);
  }

  // key -> size, as boto3 lists the bucket
  std::map<std::string, std::int64_t> bucketListing() {
    std::string out;
    EXPECT_EQ(qbtest::s3util(config_.bucket, {"ls"}, &out), 0);
    std::map<std::string, std::int64_t> objects;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      auto tab = line.find('\t');
      // A line is the key, a tab and the size; lines without a tab are skipped.
      if (tab != std::string::npos) objects[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
    }
    return objects;
  }

  // Returns the bytes as they are stored, still sealed, since the encrypted store takes no part in
  // the read.
  std::string bucketObject(const std::string& key) {
    qbtest::TempDir dir;
    auto file = dir / "object";
    EXPECT_EQ(qbtest::s3util(config_.bucket, {"get", key, file.string()}), 0) << key;
    return qbtest::readFile(file);
  }

  // Writes past the encrypted store, so a test decides every byte that lands in the bucket.
  // ASSERT_EQ works here because the function returns void; on failure it leaves this function
  // only, not the calling test.
  void putRaw(const std::string& key, const std::string& bytes) {
    qbtest::TempDir dir;
    qbtest::writeFile(dir / "object", bytes);
    ASSERT_EQ(qbtest::s3util(config_.bucket, {"put", key, (dir / "object").string()}), 0);
  }

  // Opens a stored object with libsodium's own secretbox call.
  bool sodiumOpen(const std::string& stored, const std::string& key, std::string& plain) {
    // A stored object is an 8-byte tag, a 24-byte nonce, a 16-byte authenticator and then the
    // ciphertext, which is as long as the plaintext. The fixed parts add up to 48 bytes, so
    // anything shorter cannot be an object, and the subtraction below cannot wrap.
    if (stored.size() < 48 || stored.compare(0, 8, "VARNENC1") != 0) return false;
    plain.assign(stored.size() - 48, '\0');
    // The sealed box starts at offset 32, authenticator first, and the nonce at offset 8. The call
    // takes no key length, so the key must hold 32 bytes.
    return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                      u8(stored) + 32, stored.size() - 32, u8(stored) + 8,
                                      u8(key)) == 0;
  }

  varn::S3Config config_;
  std::string key_;
  std::unique_ptr<varn::StorageProvider> store_;
  std::unique_ptr<varn::StorageProvider> plain_;
};

TEST_F(EncryptedStore, ObjectsAreSealedInTheBucketAndOpenAgain) {
  const std::string manifest = "{\n  \"schema\" : 1\n}";
  const std::string chunk = qbtest::randomBytes(200000, 3);
  const std::string chunkKey = store_->chunkKey(std::string(64, 'a'));
  std::string err;
  ASSERT_TRUE(store_->put("channels/beta/manifest.json", manifest, &err)) << err;
  ASSERT_TRUE(store_->put(chunkKey, chunk, &err)) << err;

  auto listing = bucketListing();
  ASSERT_EQ(listing.size(), 2u);
  // The 18-byte manifest must take 66 bytes in the bucket.
  EXPECT_EQ(listing["channels/beta/manifest.json"],
            static_cast<std::int64_t>(manifest.size() + 48));
  EXPECT_EQ(listing[chunkKey], static_cast<std::int64_t>(chunk.size() + 48));

  for (const auto& [key, plain] : {std::pair{std::string("channels/beta/manifest.json"), manifest},
                                   std::pair{chunkKey, chunk}}) {
    std::string stored = bucketObject(key);
    EXPECT_EQ(stored.substr(0, 8), "VARNENC1") << key;
    // Finding the first 16 bytes of the plaintext anywhere in the object would mean that it was
    // stored in the clear.
    EXPECT_EQ(stored.find(plain.substr(0, 16)), std::string::npos) << key;
    std::string opened;
    ASSERT_TRUE(sodiumOpen(stored, key_, opened)) << key;
    EXPECT_EQ(opened, plain) << key;

    std::string got;
    ASSERT_TRUE(store_->get(key, got, &err)) << err;
    EXPECT_EQ(got, plain);
    varn::HeadResult h = store_->head(key, &err);
    EXPECT_TRUE(h.exists);
    EXPECT_EQ(h.status, 200);
    // head gives the sealed size, 48 more than the number of bytes get returns; list does the same
    // below.
    EXPECT_EQ(h.size, static_cast<std::int64_t>(plain.size() + 48));
  }

  std::vector<varn::ObjectInfo> listed;
  ASSERT_TRUE(store_->list("", listed, &err)) << err;
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& o : listed) EXPECT_EQ(o.size, listing[o.key]) << o.key;

  ASSERT_TRUE(store_->remove(chunkKey, &err)) << err;
  listing = bucketListing();
  EXPECT_EQ(listing.count(chunkKey), 0u);
  EXPECT_EQ(listing.size(), 1u);
}

TEST_F(EncryptedStore, EverySealingDrawsAFreshNonce) {
  const std::string bytes = "same bytes";
  std::string err;
  ASSERT_TRUE(store_->put("a", bytes, &err)) << err;
  ASSERT_TRUE(store_->put("b", bytes, &err)) << err;
  std::string a = bucketObject("a"), b = bucketObject("b");
  // Bytes 8 to 31 are the nonce. A nonce used twice under one key would let the two ciphertexts
  // reveal how their plaintexts differ.
  EXPECT_NE(a.substr(8, 24), b.substr(8, 24));
  EXPECT_NE(a, b);
  std::string pa, pb;
  ASSERT_TRUE(sodiumOpen(a, key_, pa));
  ASSERT_TRUE(sodiumOpen(b, key_, pb));
  EXPECT_EQ(pa, bytes);
  EXPECT_EQ(pb, bytes);
}

TEST_F(EncryptedStore, AnEmptyObjectSealsToFortyEightBytes) {
  std::string err;
  ASSERT_TRUE(store_->put("empty", "", &err)) << err;
  EXPECT_EQ(bucketListing()["empty"], 48);
  std::string got;
  ASSERT_TRUE(store_->get("empty", got, &err)) << err;
  EXPECT_EQ(got, "");
  // Filled beforehand, so the empty result must come from opening the object.
  std::string opened = "junk";
  EXPECT_TRUE(sodiumOpen(bucketObject("empty"), key_, opened));
  EXPECT_EQ(opened, "");
}

TEST_F(EncryptedStore, ChunkNamesAreKeyedHashesOfTheChunkHash) {
  const std::string hash = "0f" + std::string(62, 'e');
  unsigned char digest[32];
  // The hashed input is the 64-character hex text, not the 32 bytes it stands for, and the store's
  // key serves as the BLAKE2b key.
  crypto_generichash(digest, sizeof digest, u8(hash), hash.size(), u8(key_), key_.size());
  const std::string name = hex(digest, sizeof digest);
  // The directory comes from the keyed name. Taking it from the chunk hash, as the plain store
  // does with "0f" below, would give away two digits of that hash.
  const std::string expected = "chunks/" + name.substr(0, 2) + "/" + name;

  EXPECT_EQ(store_->chunkKey(hash), expected);
  EXPECT_EQ(store_->chunkKey(hash), store_->chunkKey(hash));
  EXPECT_NE(open(rawKey(2))->chunkKey(hash), expected);
  EXPECT_NE(store_->chunkKey(hash), plain_->chunkKey(hash));
  EXPECT_EQ(plain_->chunkKey(hash), "chunks/0f/" + hash);

  // only the keyed name reaches the bucket, and list hands back that name
  std::string err;
  ASSERT_TRUE(store_->put(store_->chunkKey(hash), "chunk", &err)) << err;
  auto listing = bucketListing();
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing.begin()->first, expected);
  std::vector<varn::ObjectInfo> listed;
  ASSERT_TRUE(store_->list("chunks/", listed, &err)) << err;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].key, expected);
  EXPECT_EQ(listed[0].size, 5 + 48);
}

// Known answers worked out outside the project, for the key 00 01 02 ... 1f:
// keyed names with Python's hashlib.blake2b(text, digest_size=32, key=key),
// and one object sealed with PyNaCl's SecretBox(key).encrypt(text, nonce) for
// the nonce 64 65 ... 7b and the text "Varn sealed object\n", behind "VARNENC1".
TEST_F(EncryptedStore, KnownAnswersFromOutside) {
  std::string key;
  // The key begins with a zero byte, so it is built byte by byte rather than from a C string.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  auto store = open(key);
  ASSERT_TRUE(store);
  const struct {
    std::string hash;
    std::string name;
  } names[] = {
      {"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "d2152d910a801dc330b271ac101e9022c1991e458dade1a9d8e27d61964f4044"},
      {std::string(64, '0'), "6a0f28ed5ee54b2f423e694484d4e24a938e3ee27d5a3ebd79ffbd393ecc3800"},
  };
  for (const auto& n : names)
    EXPECT_EQ(store->chunkKey(n.hash), "chunks/" + n.name.substr(0, 2) + "/" + n.name);

  std::string sealed;
  // 67 bytes are the 48 of overhead and the 19 of the text, line feed included.
  ASSERT_TRUE(varn::fromHexExact(
      "5641524e454e43316465666768696a6b6c6d6e6f707172737475767778797a7bc0cfdb912e5182d7e3c2a2ac92"
      "5f0aea54d8eba71ac5ab88dc9847b458e6c97d5dde32",
      67, sealed));
  // The object is placed without the store's own put, so only its opening is tested against the
  // outside answer.
  putRaw("channels/known/manifest.json", sealed);
  std::string opened, err;
  ASSERT_TRUE(store->get("channels/known/manifest.json", opened, &err)) << err;
  EXPECT_EQ(opened, "Varn sealed object\n");
}

TEST_F(EncryptedStore, ObjectsThatDoNotOpenAreRefused) {
  const std::string notEncrypted =
      ": not an encrypted object (wrong store, or written without a key)";
  const std::string decryptFailed = ": decryption failed (wrong key, or the object is corrupt)";
  std::string err;
  ASSERT_TRUE(store_->put("sealed", "payload bytes", &err)) << err;
  std::string sealed = bucketObject("sealed");
  std::string flipped = sealed;
  // Offset 40 lies within the authenticator, at 32 to 47, so the ciphertext is intact and the
  // check alone must fail.
  flipped[40] ^= 0x01;

  ASSERT_TRUE(open(rawKey(9))->put("other-key", "payload bytes", &err)) << err;
  putRaw("short", "VARNENC1" + std::string(39, 'x'));           // 47 bytes
  // Just long enough and rightly tagged, so it gets as far as decryption, while the 47-byte object
  // above is refused by its length.
  putRaw("tag-only", "VARNENC1" + qbtest::randomBytes(40, 4));  // 48 bytes
  // At 58 bytes this is long enough to be an object, so it is the missing tag that gets it
  // refused.
  putRaw("plain", "{\"schema\": 1, \"build\": \"0123456789abcdef0123456789abcdef\"}");
  putRaw("flipped", flipped);
  putRaw("truncated", sealed.substr(0, sealed.size() - 1));
  putRaw("other-tag", "VARNENC2" + sealed.substr(8));

  struct Case {
    const char* key;
    std::string message;
  } cases[] = {
      {"short", notEncrypted},      {"plain", notEncrypted},    {"other-tag", notEncrypted},
      {"tag-only", decryptFailed},  {"flipped", decryptFailed}, {"truncated", decryptFailed},
      {"other-key", decryptFailed},
  };
  for (const auto& c : cases) {
    std::string out = "junk", why;
    EXPECT_FALSE(store_->get(c.key, out, &why)) << c.key;
    // The message starts with the object's key, so "short" gives "short: not an encrypted object"
    // and so on.
    EXPECT_EQ(why, c.key + c.message);
    if (c.message == decryptFailed) {
      // Bytes that failed authentication must not reach the caller, and the earlier "junk" must be
      // gone as well.
      EXPECT_EQ(out, "") << c.key;
    }
  }
  // the untouched object still opens
  std::string out;
  EXPECT_TRUE(store_->get("sealed", out, &err)) << err;
  EXPECT_EQ(out, "payload bytes");
}

TEST_F(EncryptedStore, FailuresOfTheInnerStorePassThroughUnchanged) {
  std::string wrapped, plain, out;
  EXPECT_FALSE(store_->get("channels/none/manifest.json", out, &wrapped));
  EXPECT_FALSE(plain_->get("channels/none/manifest.json", out, &plain));
  EXPECT_FALSE(plain.empty());
  // Both stores ask for the same key in the same bucket, so the wrapper must add nothing to the
  // inner message.
  EXPECT_EQ(wrapped, plain);
  EXPECT_NE(wrapped.find("404"), std::string::npos) << wrapped;

  varn::HeadResult h = store_->head("channels/none/manifest.json", &wrapped);
  EXPECT_FALSE(h.exists);
  EXPECT_EQ(h.status, 404);

  varn::S3Config gone = config_;
  gone.bucket = "no-such-bucket-" + config_.bucket;
  auto missingBucket = varn::makeEncryptedProvider(varn::makeS3Provider(gone), key_);
  ASSERT_TRUE(missingBucket);
  EXPECT_FALSE(missingBucket->put("k", "v", &wrapped));
  EXPECT_FALSE(varn::makeS3Provider(gone)->put("k", "v", &plain));
  // the store's error document differs only in its request id
  auto upToRequestId = [](const std::string& s) { return s.substr(0, s.find("<RequestId>")); };
  // Without the marker, find returns npos and the whole message is compared.
  EXPECT_EQ(upToRequestId(wrapped), upToRequestId(plain));
  EXPECT_NE(wrapped.find("NoSuchBucket"), std::string::npos) << wrapped;
  // rfind from position 0 matches only at the start, so this tests for a prefix.
  EXPECT_EQ(wrapped.rfind("PUT k -> HTTP ", 0), 0u) << wrapped;
}

TEST_F(EncryptedStore, OnlyThirtyTwoByteKeysMakeAStore) {
  // One byte less and one byte more than 32 are both refused; a key is neither padded nor cut to
  // fit.
  EXPECT_FALSE(open(std::string(31, 'k')));
  EXPECT_FALSE(open(std::string(33, 'k')));
  EXPECT_FALSE(open(""));
  EXPECT_FALSE(varn::makeEncryptedProvider(nullptr, key_));
  EXPECT_TRUE(open(std::string(32, 'k')));
}

}  // namespace
