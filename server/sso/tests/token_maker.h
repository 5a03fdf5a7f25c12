// RSA keys made with the openssl command line and compact tokens signed
// with them, for the tests of ID-token checks and of sign-in callbacks.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

#include "sso/provider_client.h"

namespace ssotest {

class TestKey {
 public:
  // Generates a 2048-bit RSA key in folder (files name.pem and name.pub).
  TestKey(const std::filesystem::path& folder, const std::string& name, const std::string& kid);

  const sso::Jwk& jwk() const { return jwk_; }
  // The key as a member of a JSON Web Key Set.
  Json::Value jwkJson(const std::string& use = "sig") const;

  // header and claims are JSON texts; the signature is openssl's RS256.
  std::string sign(const std::string& headerJson, const std::string& claimsJson) const;
  // The signature of the signing input by the openssl command line.
  std::string signBytes(const std::string& input) const;
  // Whether openssl dgst -verify accepts the token's signature.
  bool opensslVerifies(const std::string& token) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path pem_;
  std::filesystem::path pub_;
  sso::Jwk jwk_;
};

std::string b64(const std::string& text);
// A token with the given parts (header and claims as JSON text) and signature.
std::string rawToken(const std::string& headerJson, const std::string& claimsJson,
                     const std::string& signature);

}  // namespace ssotest
