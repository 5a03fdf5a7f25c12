/*
 * Verifies RS256-signed ID tokens against a provider's RSA keys and checks the claims they carry.
 * verifyIdToken splits the token, checks its header, tries the keys that may fit and decodes the
 * payload once a signature holds. The claims it returns must then go through checkIdTokenClaims,
 * as a valid signature says nothing about issuer, audience, expiry or nonce. Decoding buffers and
 * OpenSSL contexts live in one Scratch per thread, so threads need no lock, but each call
 * overwrites what the last one on its thread left there.
 */
#include "sso/id_token.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <string_view>

#include "sso/json_text.h"

namespace sso {

namespace {

struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// What verifications on one thread reuse: decoding buffers, the context
// that builds RSA keys (so the key type is looked up once) and the digest
// context. None of them keeps a key from one call to the next.
struct Scratch {
  std::string header, payload, signature, n, e;
  // This pointer and digest are null when OpenSSL cannot create them; buildRsaKey and verifiesWith
  // check before use.
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> rsaBuilder{
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)};
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> digest{EVP_MD_CTX_new()};
};

// Built at a thread's first use and freed when the thread ends, so the reference must not be
// handed to another thread.
Scratch& scratch() {
  thread_local Scratch perThread;
  return perThread;
}

// On false, buffer and out may already have been overwritten.
bool decodeObject(std::string_view part, std::string& buffer, Json::Value& out) {
  return base64UrlDecodeInto(part, buffer) && parseJson(buffer, out) && out.isObject();
}

// The three parts of a compact token, as views into it.
bool splitParts(std::string_view token, std::string_view& header, std::string_view& payload,
                std::string_view& signature) {
  // Exactly two dots and three non-empty parts are needed. For "a.b.c" the dots are at 1 and 3,
  // which gives "a", "b" and "c"; "a..c" fails on its empty payload. The views are valid as long
  // as the token's text is.
  if (token.empty()) return false;
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos || first + 1 >= token.size()) return false;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  if (token.find('.', second + 1) != std::string_view::npos) return false;
  header = token.substr(0, first);
  payload = token.substr(first + 1, second - first - 1);
  signature = token.substr(second + 1);
  return !header.empty() && !payload.empty() && !signature.empty();
}

// Turns big-endian bytes, in place, into the native-endian unsigned integer
// that a parameter of the key data takes.
void toNativeEndian(std::string& bytes) {
  // A JWK holds its numbers big-endian, while OSSL_PARAM wants the machine's order: on a
  // little-endian machine the bytes 01 02 become 02 01.
  if constexpr (std::endian::native == std::endian::little)
    std::reverse(bytes.begin(), bytes.end());
}

// Returns null on any failure; otherwise the caller owns the key. The modulus and exponent are
// decoded into work, replacing those of the previous key.
RsaPublicKey buildRsaKey(const Jwk& jwk, Scratch& work) {
  if (!work.rsaBuilder || !base64UrlDecodeInto(jwk.n, work.n) ||
      !base64UrlDecodeInto(jwk.e, work.e) || work.n.empty() || work.e.empty()) {
    return nullptr;
  }
  toNativeEndian(work.n);
  toNativeEndian(work.e);
  // The parameters point into work.n and work.e, so both must stay unchanged until
  // EVP_PKEY_fromdata returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N,
                              reinterpret_cast<unsigned char*>(work.n.data()), work.n.size()),
      OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E,
                              reinterpret_cast<unsigned char*>(work.e.data()), work.e.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = work.rsaBuilder.get();
  // The reused context has to be initialised again for each key.
  if (EVP_PKEY_fromdata_init(ctx) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return RsaPublicKey(key);
}

bool verifiesWith(const Jwk& jwk, std::string_view signingInput, const std::string& signature,
                  const EVP_MD* sha256, Scratch& work) {
  RsaPublicKey key = buildRsaKey(jwk, work);
  if (!key || !work.digest) return false;
  EVP_MD_CTX* ctx = work.digest.get();
  // Clears what an earlier verification left, flags included, so the flag below has to be set
  // after it.
  EVP_MD_CTX_reset(ctx);
  // One verification per initialisation: the final step may work on the
  // context itself instead of a copy of it.
  EVP_MD_CTX_set_flags(ctx, EVP_MD_CTX_FLAG_FINALISE);
  if (EVP_DigestVerifyInit(ctx, nullptr, sha256, nullptr, key.get()) != 1) return false;
  // Success is exactly 1: a wrong signature gives 0 and other errors may give a negative value,
  // which must not count as true.
  const bool verified =
      EVP_DigestVerify(
          ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
          reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
  // The context lets go of the key before the key goes.
  EVP_MD_CTX_reset(ctx);
  return verified;
}

// Whether the member read as text is expected; a string is compared where
// it is stored.
bool readsAs(const Json::Value& value, std::string_view expected) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (value.isString() && value.getString(&begin, &end)) {
    return std::string_view(begin, static_cast<std::size_t>(end - begin)) == expected;
  }
  // Numbers and booleans are compared by their text, so the number 5 equals "5".
  return readText(value) == expected;
}

// exp as whole seconds: fractions are cut toward zero; anything that is not
// a number in the signed 64-bit range counts as 0.
std::int64_t expirySeconds(const Json::Value& exp) {
  // The order matters: whole numbers in the signed range leave here, larger unsigned ones count as
  // 0 on the next line, and fractions go on. 1700000000.9 becomes 1700000000.
  if (exp.isInt64()) return exp.asInt64();
  if (exp.isUInt64()) return 0;
  if (exp.isDouble()) {
    const double value = std::trunc(exp.asDouble());
    // The upper bound is strict because 2^63 itself does not fit, and casting a double out of
    // range is undefined. NaN fails both comparisons.
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
      return static_cast<std::int64_t>(value);
    }
  }
  return 0;
}

}  // namespace

void EvpKeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

bool splitJwt(const std::string& token, std::string& header, std::string& payload,
              std::string& signature) {
  std::string_view h, p, sig;
  if (!splitParts(token, h, p, sig)) return false;
  header = h;
  payload = p;
  signature = sig;
  return true;
}

// Reads the header without checking any signature, so the result is a hint for choosing keys and
// no proof. A malformed token and a missing kid both give empty text.
std::string tokenKid(const std::string& token) {
  std::string_view header, payload, signature;
  Json::Value doc;
  if (!splitParts(token, header, payload, signature) ||
      !decodeObject(header, scratch().header, doc)) {
    return {};
  }
  return readText(member(doc, "kid"));
}

RsaPublicKey rsaKeyFromJwk(const Jwk& jwk) { return buildRsaKey(jwk, scratch()); }

// Fetched once here so that verifications need not look the algorithm up each time. If the fetch
// fails, get falls back to EVP_sha256, which is not ours to free.
Sha256Digest::Sha256Digest() : fetched_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}

Sha256Digest::~Sha256Digest() { EVP_MD_free(fetched_); }

const EVP_MD* Sha256Digest::get() const { return fetched_ ? fetched_ : EVP_sha256(); }

// On true claims is set; on false error is set and claims keeps its former value.
bool verifyIdToken(const std::string& token, const std::vector<Jwk>& keys, Json::Value& claims,
                   std::string& error, const Sha256Digest& sha256) {
  Scratch& work = scratch();
  std::string_view header, payload, signaturePart;
  if (!splitParts(token, header, payload, signaturePart)) {
    error = "token is not a JWT";
    return false;
  }
  Json::Value headerDoc;
  if (!decodeObject(header, work.header, headerDoc)) {
    error = "bad token header";
    return false;
  }
  // The algorithm is fixed here before any key is tried; the token's header cannot choose another
  // one.
  if (!readsAs(member(headerDoc, "alg"), "RS256")) {
    error = "token alg is not RS256";
    return false;
  }
  const std::string kid = readText(member(headerDoc, "kid"));
  if (!base64UrlDecodeInto(signaturePart, work.signature) || work.signature.empty()) {
    error = "bad token signature encoding";
    return false;
  }
  // The signature covers the encoded text with the dot between the parts, not the decoded bytes:
  // with a header of 20 and a payload of 50 characters, the first 71 characters.
  const std::string_view signingInput =
      std::string_view(token).substr(0, header.size() + 1 + payload.size());
  for (const Jwk& key : keys) {
    // A key is skipped when both sides name a kid and these differ. If either has none, the key is
    // tried.
    if (!kid.empty() && !key.kid.empty() && key.kid != kid) continue;
    // A failed key does not end the search, since several keys may fit the kid.
    if (!verifiesWith(key, signingInput, work.signature, sha256.get(), work)) continue;
    Json::Value doc;
    // Decoded after the signature holds. A failure here ends the call, as another key would not
    // change the payload.
    if (!decodeObject(payload, work.payload, doc)) {
      error = "bad token payload";
      return false;
    }
    claims = std::move(doc);
    return true;
  }
  error = kid.empty() ? "token signature invalid" : "token signature invalid (kid " + kid + ")";
  return false;
}

bool checkIdTokenClaims(const Json::Value& claims, const Config& config,
                        const std::string& expectedNonce, std::int64_t now, std::string& error) {
  if (!readsAs(member(claims, "iss"), config.issuer)) {
    error = "token issuer mismatch";
    return false;
  }
  // The audience may be one text or a list; in a list one matching entry is enough.
  const Json::Value& aud = member(claims, "aud");
  bool audienceOk = false;
  if (aud.isString()) {
    audienceOk = readsAs(aud, config.client_id);
  } else if (aud.isArray() || aud.isObject()) {
    for (const Json::Value& entry : aud) {
      if (readsAs(entry, config.client_id)) {
        audienceOk = true;
        break;
      }
    }
  }
  if (!audienceOk) {
    error = "token audience mismatch";
    return false;
  }
  // A token is still accepted in the second it expires: exp 100 passes at now 100 and fails at
  // 101. A missing or unreadable exp counts as 0 and so as long expired.
  if (expirySeconds(member(claims, "exp")) < now) {
    error = "token expired";
    return false;
  }
  if (!readsAs(member(claims, "nonce"), expectedNonce)) {
    error = "token nonce mismatch";
    return false;
  }
  return true;
}

bool checkIdTokenClaims(const Json::Value& claims, const Config& config,
                        const std::string& expectedNonce, std::string& error) {
  // The system clock is needed because exp counts seconds since the Unix epoch, which a steady
  // clock does not.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return checkIdTokenClaims(claims, config, expectedNonce, static_cast<std::int64_t>(now), error);
}

}  // namespace sso
