// The sign-in readers on anything an identity provider (or someone posing
// as one) may send: the first byte picks the reader, the rest is the answer.
//   D  a discovery document     K  a key set     A  a token answer
//   T  an ID token, verified against a fixed key set and its claims checked
// Nothing may crash them, and what they accept keeps their promises.
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "sso/config.h"
#include "sso/id_token.h"
#include "sso/json_text.h"
#include "sso/provider_client.h"

namespace {

constexpr const char* kIssuer = "https://id.example.com";

// The public half of an RSA key made for these seeds (the corpus's ID token
// is signed with its private half, which is not kept).
const std::vector<sso::Jwk>& fixedKeys() {
  static const std::vector<sso::Jwk> keys = {
      {"k1",
       "z8_dVeI38wb-LHk4CWPfPHPvdUW-Jx0YNteZKlRFCcInvVbXeeBd-X-"
       "dmoHkYkJVWVWfgAwEHZL5T0KxLekBDzlFcfzIuYcTUNc8okbTvbiXdPEiQy-dh9m55gSpXTKB17po0LNUCf_"
       "BIu8pc24BEe0Up9Gn-f8qSHK5lHcG6WMcOT4URon_1ctrynzD7Nx0XfcbvYibJpcx6Vh7bo_"
       "H6AXXsxYMNpIv0WhpZqNMv1AgBHJGTXQ1mhx11SuTyR7Fc72jemLmizWIWjnXaTRxxHsBuHvCTmgWRPjNLpt3fzL3pi"
       "H12eMMR9kEtg4xPM2j33G5znekdBysHzpnSvlrMw",
       "AQAB"}};
  return keys;
}

void checkToken(const std::string& token) {
  std::string header, payload, signature;
  sso::splitJwt(token, header, payload, signature);
  sso::tokenKid(token);
  static const sso::Sha256Digest sha256;
  Json::Value claims;
  std::string error;
  if (!sso::verifyIdToken(token, fixedKeys(), claims, error, sha256)) return;
  if (!claims.isObject()) std::abort();
  sso::Config config;
  config.issuer = kIssuer;
  config.client_id = "qb";
  sso::checkIdTokenClaims(claims, config, "abc", 1700000100, error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char kind = static_cast<char>(data[0]);
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string error;
  switch (kind) {
    case 'D': {
      sso::Discovery discovery;
      if (sso::readDiscovery(kIssuer, 200, body, discovery, error)) {
        // The endpoints end up in requests and in the browser's redirect:
        // https (the issuer is), and nothing that could end a header line.
        for (const std::string* url :
             {&discovery.authorization_endpoint, &discovery.token_endpoint, &discovery.jwks_uri}) {
          if (url->rfind("https://", 0) != 0) std::abort();
          for (char c : *url) {
            if (static_cast<unsigned char>(c) < 32 || c == 127) std::abort();
          }
        }
      }
      break;
    }
    case 'K': {
      std::vector<sso::Jwk> keys;
      if (sso::readKeySet(200, body, keys, error)) {
        for (const sso::Jwk& key : keys) sso::rsaKeyFromJwk(key);
      }
      break;
    }
    case 'A': {
      std::string idToken;
      if (sso::readTokenAnswer(200, body, idToken, error)) checkToken(idToken);
      break;
    }
    case 'T':
      checkToken(body);
      break;
    default:
      break;
  }
  return 0;
}
