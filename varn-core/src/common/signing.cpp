/*
 * Creates key pairs and makes and checks detached signatures with libsodium, taking and returning
 * keys and signatures as hex text. fromHexExact settles the length of each decoded key or
 * signature before libsodium gets a bare pointer to it. Raw secret key bytes are wiped after use;
 * the hex form stays with the caller.
 */
#include "varn/signing.h"

#include <sodium.h>

namespace varn {
namespace {

void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

// Overwrites a buffer that held secret bytes before it is released.
void wipe(std::string& s) {
  // The bytes go before clear(), which sets the size to zero and would leave nothing to overwrite.
  // Unlike a plain memset, sodium_memzero is not dropped by the optimiser.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

}  // namespace

bool generateSigningKeyPair(SigningKeyPair& pair, std::string* err) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  if (crypto_sign_keypair(pk, sk) != 0) {
    sodium_memzero(sk, sizeof sk);
    setErr(err, "keypair generation failed");
    return false;
  }
  pair.publicHex = toHex(std::string_view(reinterpret_cast<const char*>(pk), sizeof pk));
  // libsodium's secret key also contains the public key: 64 bytes, so 128 hex digits.
  pair.secretHex = toHex(std::string_view(reinterpret_cast<const char*>(sk), sizeof sk));
  sodium_memzero(sk, sizeof sk);
  return true;
}

bool signDetached(const std::string& secretKeyHex, std::string_view message,
                  std::string& signatureHex, std::string* err) {
  std::string sk;
  if (!fromHexExact(secretKeyHex, crypto_sign_SECRETKEYBYTES, sk)) {
    setErr(err,
           "bad secret key (need " + std::to_string(crypto_sign_SECRETKEYBYTES) + "-byte hex)");
    return false;
  }
  unsigned char sig[crypto_sign_BYTES];
  int rc =
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), reinterpret_cast<const unsigned char*>(sk.data()));
  // Wiping before rc is examined covers both the failed and the successful outcome.
  wipe(sk);
  if (rc != 0) {
    setErr(err, "signing failed");
    return false;
  }
  signatureHex = toHex(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  return true;
}

bool verifyDetached(const std::string& publicKeyHex, std::string_view message,
                    const std::string& signatureHex, std::string* err) {
  std::string pk;
  if (!fromHexExact(publicKeyHex, crypto_sign_PUBLICKEYBYTES, pk)) {
    setErr(err, "bad public key");
    return false;
  }
  std::string sig;
  // Text of the wrong length or with other characters than hex digits gets its own message, apart
  // from a well-formed signature that does not match.
  if (!fromHexExact(signatureHex, crypto_sign_BYTES, sig)) {
    setErr(err, "bad signature");
    return false;
  }
  // Zero means the signature matches exactly this message under this public key; a change to any
  // of the three ends here.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(),
                                  reinterpret_cast<const unsigned char*>(pk.data())) != 0) {
    setErr(err, "signature does not verify");
    return false;
  }
  return true;
}

}  // namespace varn
