#include "sso/id_token.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <chrono>
#include <cmath>

#include "sso/json_text.h"

namespace sso {

namespace {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct ParamBuildDeleter {
  void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
};
struct KeyContextDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::unique_ptr<BIGNUM, BnDeleter> bigNumber(const std::string& bytes) {
  return std::unique_ptr<BIGNUM, BnDeleter>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<int>(bytes.size()), nullptr));
}

bool decodeObject(const std::string& part, Json::Value& out) {
  bool ok = false;
  const std::string text = base64UrlDecode(part, ok);
  return ok && parseJson(text, out) && out.isObject();
}

bool verifiesWith(const Jwk& jwk, const std::string& signingInput, const std::string& signature,
                  const EVP_MD* sha256) {
  RsaPublicKey key = rsaKeyFromJwk(jwk);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, sha256, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(
             ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
             reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size()) == 1;
}

// exp as whole seconds: fractions are cut toward zero; anything that is not
// a number in the signed 64-bit range counts as 0.
std::int64_t expirySeconds(const Json::Value& exp) {
  if (exp.isInt64()) return exp.asInt64();
  if (exp.isUInt64()) return 0;
  if (exp.isDouble()) {
    const double value = std::trunc(exp.asDouble());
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
  if (token.empty()) return false;
  const std::size_t first = token.find('.');
  if (first == std::string::npos || first + 1 >= token.size()) return false;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string::npos) return false;
  if (token.find('.', second + 1) != std::string::npos) return false;
  header = token.substr(0, first);
  payload = token.substr(first + 1, second - first - 1);
  signature = token.substr(second + 1);
  return !header.empty() && !payload.empty() && !signature.empty();
}

std::string tokenKid(const std::string& token) {
  std::string header, payload, signature;
  Json::Value doc;
  if (!splitJwt(token, header, payload, signature) || !decodeObject(header, doc)) return {};
  return readText(member(doc, "kid"));
}

RsaPublicKey rsaKeyFromJwk(const Jwk& jwk) {
  bool nOk = false, eOk = false;
  const std::string n = base64UrlDecode(jwk.n, nOk);
  const std::string e = base64UrlDecode(jwk.e, eOk);
  if (!nOk || !eOk || n.empty() || e.empty()) return nullptr;
  auto modulus = bigNumber(n);
  auto exponent = bigNumber(e);
  if (!modulus || !exponent) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBuildDeleter> build(OSSL_PARAM_BLD_new());
  if (!build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(build.get()));
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, KeyContextDeleter> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return RsaPublicKey(key);
}

Sha256Digest::Sha256Digest() : fetched_(EVP_MD_fetch(nullptr, "SHA256", nullptr)) {}

Sha256Digest::~Sha256Digest() { EVP_MD_free(fetched_); }

const EVP_MD* Sha256Digest::get() const { return fetched_ ? fetched_ : EVP_sha256(); }

bool verifyIdToken(const std::string& token, const std::vector<Jwk>& keys, Json::Value& claims,
                   std::string& error, const Sha256Digest& sha256) {
  std::string header, payload, signaturePart;
  if (!splitJwt(token, header, payload, signaturePart)) {
    error = "token is not a JWT";
    return false;
  }
  Json::Value headerDoc;
  if (!decodeObject(header, headerDoc)) {
    error = "bad token header";
    return false;
  }
  if (readText(member(headerDoc, "alg")) != "RS256") {
    error = "token alg is not RS256";
    return false;
  }
  const std::string kid = readText(member(headerDoc, "kid"));
  bool ok = false;
  const std::string signature = base64UrlDecode(signaturePart, ok);
  if (!ok || signature.empty()) {
    error = "bad token signature encoding";
    return false;
  }
  const std::string signingInput = token.substr(0, header.size() + 1 + payload.size());
  for (const Jwk& key : keys) {
    if (!kid.empty() && !key.kid.empty() && key.kid != kid) continue;
    if (!verifiesWith(key, signingInput, signature, sha256.get())) continue;
    Json::Value doc;
    if (!decodeObject(payload, doc)) {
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
  if (readText(member(claims, "iss")) != config.issuer) {
    error = "token issuer mismatch";
    return false;
  }
  const Json::Value& aud = member(claims, "aud");
  bool audienceOk = false;
  if (aud.isString()) {
    audienceOk = aud.asString() == config.client_id;
  } else if (aud.isArray() || aud.isObject()) {
    for (const Json::Value& entry : aud) {
      if (readText(entry) == config.client_id) {
        audienceOk = true;
        break;
      }
    }
  }
  if (!audienceOk) {
    error = "token audience mismatch";
    return false;
  }
  if (expirySeconds(member(claims, "exp")) < now) {
    error = "token expired";
    return false;
  }
  if (readText(member(claims, "nonce")) != expectedNonce) {
    error = "token nonce mismatch";
    return false;
  }
  return true;
}

bool checkIdTokenClaims(const Json::Value& claims, const Config& config,
                        const std::string& expectedNonce, std::string& error) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return checkIdTokenClaims(claims, config, expectedNonce, static_cast<std::int64_t>(now), error);
}

}  // namespace sso
