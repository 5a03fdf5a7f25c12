// Our signatures against libsodium's own Ed25519 API, in both directions.
#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/signing.h"

namespace {

const bool kInit = (varn::coreInit(), true);

using Bytes = std::vector<unsigned char>;

// Decoded with libsodium directly, not through the engine's hex reader.
Bytes unhex(const std::string& hex) {
  Bytes out(hex.size() / 2);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, &end) != 0 ||
      end != hex.data() + hex.size()) {
    ADD_FAILURE() << "not hex: " << hex;
    return {};
  }
  out.resize(len);
  return out;
}

std::string hex(const unsigned char* p, std::size_t n) {
  std::string s(2 * n + 1, '\0');
  sodium_bin2hex(s.data(), s.size(), p, n);
  s.pop_back();
  return s;
}

const unsigned char* u8(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::vector<std::string> messages() {
  return {"", "x", "{\n  \"schema\" : 1\n}", qbtest::randomBytes(1 << 20, 5)};
}

TEST(SodiumInterop, OurSignaturesVerifyWithCryptoSignVerifyDetached) {
  varn::SigningKeyPair pair;
  std::string err;
  ASSERT_TRUE(varn::generateSigningKeyPair(pair, &err)) << err;
  Bytes pk = unhex(pair.publicHex);
  Bytes sk = unhex(pair.secretHex);
  ASSERT_EQ(pk.size(), crypto_sign_PUBLICKEYBYTES);
  ASSERT_EQ(sk.size(), crypto_sign_SECRETKEYBYTES);
  // the generated secret key is a real libsodium key whose public half is pk
  unsigned char derived[crypto_sign_PUBLICKEYBYTES];
  ASSERT_EQ(crypto_sign_ed25519_sk_to_pk(derived, sk.data()), 0);
  EXPECT_EQ(Bytes(derived, derived + sizeof derived), pk);

  for (const std::string& m : messages()) {
    std::string sigHex;
    ASSERT_TRUE(varn::signDetached(pair.secretHex, m, sigHex, &err)) << err;
    Bytes sig = unhex(sigHex);
    ASSERT_EQ(sig.size(), crypto_sign_BYTES);
    EXPECT_EQ(crypto_sign_verify_detached(sig.data(), u8(m), m.size(), pk.data()), 0)
        << "message of " << m.size() << " bytes";
    // and it is exactly the signature libsodium itself makes with that key
    unsigned char own[crypto_sign_BYTES];
    ASSERT_EQ(crypto_sign_detached(own, nullptr, u8(m), m.size(), sk.data()), 0);
    EXPECT_EQ(sigHex, hex(own, sizeof own));
    // a changed message does not verify with libsodium either
    std::string changed = m + "!";
    EXPECT_NE(crypto_sign_verify_detached(sig.data(), u8(changed), changed.size(), pk.data()), 0);
  }
}

TEST(SodiumInterop, CryptoSignDetachedSignaturesVerifyWithOurs) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  ASSERT_EQ(crypto_sign_keypair(pk, sk), 0);
  const std::string pkHex = hex(pk, sizeof pk);
  for (const std::string& m : messages()) {
    unsigned char sig[crypto_sign_BYTES];
    ASSERT_EQ(crypto_sign_detached(sig, nullptr, u8(m), m.size(), sk), 0);
    std::string err;
    EXPECT_TRUE(varn::verifyDetached(pkHex, m, hex(sig, sizeof sig), &err)) << err;
    sig[0] ^= 0x80;
    EXPECT_FALSE(varn::verifyDetached(pkHex, m, hex(sig, sizeof sig), &err));
    EXPECT_EQ(err, "signature does not verify");
  }
  // a libsodium secret key, written as hex, signs through the engine too
  std::string sigHex, err;
  ASSERT_TRUE(varn::signDetached(hex(sk, sizeof sk), "abc", sigHex, &err)) << err;
  Bytes sig = unhex(sigHex);
  EXPECT_EQ(crypto_sign_verify_detached(sig.data(), u8("abc"), 3, pk), 0);
}

}  // namespace
