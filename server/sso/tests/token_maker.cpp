/*
 * Makes RSA keys and RS256 tokens by running the openssl program. A key writes its private and
 * public PEM files when it is constructed and takes its JWK from the modulus openssl prints;
 * signing and verifying read those files again, so the folder must last as long as the key is
 * used.
 */
#include "token_maker.h"

#include <gtest/gtest.h>
#include <qbtest/qbtest.h>

#include "sso/json_text.h"

namespace ssotest {

namespace {

std::string hexToBytes(const std::string& hex) {
  std::string out;
  // Takes two digits at a time, so "4F6B" gives the bytes 0x4F and 0x6B; an odd last digit is
  // dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string mustRun(const std::vector<std::string>& argv, const std::string& input = "") {
  const qbtest::RunResult r = qbtest::run(argv, {}, input);
  if (r.exitCode != 0) {
    // The failure is recorded but does not stop the test, and the caller still gets whatever was
    // printed.
    ADD_FAILURE() << argv[0] << " " << argv[1] << " failed: " << r.err;
  }
  return r.out;
}

}  // namespace

std::string b64(const std::string& text) { return sso::base64UrlEncode(text); }

std::string rawToken(const std::string& headerJson, const std::string& claimsJson,
                     const std::string& signature) {
  return b64(headerJson) + "." + b64(claimsJson) + "." + b64(signature);
}

TestKey::TestKey(const std::filesystem::path& folder, const std::string& name,
                 const std::string& kid)
    : folder_(folder), pem_(folder / (name + ".pem")), pub_(folder / (name + ".pub")) {
  mustRun({"openssl", "genrsa", "-out", pem_.string(), "2048"});
  mustRun({"openssl", "rsa", "-in", pem_.string(), "-pubout", "-out", pub_.string()});
  std::string modulus = mustRun({"openssl", "rsa", "-in", pem_.string(), "-noout", "-modulus"});
  // "Modulus=HEX\n"
  modulus = modulus.substr(modulus.find('=') + 1);
  while (!modulus.empty() && (modulus.back() == '\n' || modulus.back() == '\r')) modulus.pop_back();
  jwk_.kid = kid;
  // A 2048-bit modulus is 512 hex digits, which become 256 bytes before they are encoded.
  jwk_.n = b64(hexToBytes(modulus));
  // The exponent 65537 holds a zero byte, so the length is given; without it the string would end
  // after the first byte.
  jwk_.e = b64(std::string("\x01\x00\x01", 3));
}

Json::Value TestKey::jwkJson(const std::string& use) const {
  Json::Value key(Json::objectValue);
  key["kty"] = "RSA";
  if (!jwk_.kid.empty()) key["kid"] = jwk_.kid;
  if (!use.empty()) key["use"] = use;
  key["alg"] = "RS256";
  key["n"] = jwk_.n;
  key["e"] = jwk_.e;
  return key;
}

std::string TestKey::signBytes(const std::string& input) const {
  return mustRun({"openssl", "dgst", "-sha256", "-sign", pem_.string()}, input);
}

std::string TestKey::sign(const std::string& headerJson, const std::string& claimsJson) const {
  // The signature covers the two encoded parts and the dot between them, not the JSON texts.
  const std::string input = b64(headerJson) + "." + b64(claimsJson);
  return input + "." + b64(signBytes(input));
}

bool TestKey::opensslVerifies(const std::string& token) const {
  const std::size_t last = token.rfind('.');
  bool ok = false;
  // The signature is what follows the last dot; one that does not decode is rejected before
  // openssl is run.
  const std::string signature = sso::base64UrlDecode(token.substr(last + 1), ok);
  if (!ok) return false;
  qbtest::TempDir dir("sso-verify");
  qbtest::writeFile(dir / "sig", signature);
  qbtest::writeFile(dir / "input", token.substr(0, last));
  const qbtest::RunResult r =
      qbtest::run({"openssl", "dgst", "-sha256", "-verify", pub_.string(), "-signature",
                   (dir / "sig").string(), (dir / "input").string()});
  return r.exitCode == 0 && r.out.find("Verified OK") != std::string::npos;
}

}  // namespace ssotest
