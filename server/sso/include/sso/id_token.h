// Whether the provider's ID token may be trusted: its compact form, an RS256
// signature by one of the provider's RSA keys, and the claims that bind it
// to this server and this sign-in (issuer, audience, expiry, nonce).
// Free of shared state; any thread may call these.
#pragma once

#include <json/value.h>
#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sso/config.h"
#include "sso/provider_client.h"

namespace sso {

struct EvpKeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using RsaPublicKey = std::unique_ptr<EVP_PKEY, EvpKeyDeleter>;

bool splitJwt(const std::string& token, std::string& header, std::string& payload,
              std::string& signature);
// The kid of the token's header; empty when there is none or the header
// does not read.
std::string tokenKid(const std::string& token);
// Null when n or e do not decode or the key cannot be built.
RsaPublicKey rsaKeyFromJwk(const Jwk& key);

// SHA-256 fetched from the default provider once, for all verifications
// that share it: an implicit fetch at every verification costs about a tenth
// of it. The handle is never changed, so any thread may use it.
class Sha256Digest {
 public:
  Sha256Digest();
  ~Sha256Digest();
  Sha256Digest(const Sha256Digest&) = delete;
  Sha256Digest& operator=(const Sha256Digest&) = delete;
  const EVP_MD* get() const;

 private:
  EVP_MD* fetched_;
};

bool verifyIdToken(const std::string& token, const std::vector<Jwk>& keys, Json::Value& claims,
                   std::string& error, const Sha256Digest& sha256);
// now: seconds since 1970-01-01 UTC; exp must not be before it.
bool checkIdTokenClaims(const Json::Value& claims, const Config& config,
                        const std::string& expectedNonce, std::int64_t now, std::string& error);
bool checkIdTokenClaims(const Json::Value& claims, const Config& config,
                        const std::string& expectedNonce, std::string& error);

}  // namespace sso
