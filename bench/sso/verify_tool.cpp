// Verifies one ID token over and over on one thread for a few seconds, the
// whole check a sign-in makes (parse, key look-up, RS256, claims), and
// prints the verifications per second.
//
//   sso-verify-bench <modulus-hex> <token> [seconds]
//
// The token must be signed by the RSA key with that modulus and exponent
// 65537, with iss "https://bench.example", aud "qb" and nonce "n".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sso/id_token.h"
#include "sso/json_text.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: sso-verify-bench <modulus-hex> <token> [seconds]\n");
    return 2;
  }
  const std::string hex = argv[1];
  std::string modulus;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    modulus += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  // Several keys, the token's last: the look-up by kid is part of the work.
  std::vector<sso::Jwk> keys = {{"other-1", "AQAB", "AQAB"},
                                {"other-2", "AQAB", "AQAB"},
                                {"bench", sso::base64UrlEncode(modulus), "AQAB"}};
  const std::string token = argv[2];
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3.0;
  const sso::Config config{"https://bench.example", "qb", "", "", Json::Value()};
  const sso::Sha256Digest sha256;
  Json::Value claims;
  std::string error;
  if (!sso::verifyIdToken(token, keys, claims, error, sha256) ||
      !sso::checkIdTokenClaims(claims, config, "n", error)) {
    std::fprintf(stderr, "sso-verify-bench: the token does not verify: %s\n", error.c_str());
    return 1;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  long count = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 50; ++i) {
      if (!sso::verifyIdToken(token, keys, claims, error, sha256) ||
          !sso::checkIdTokenClaims(claims, config, "n", error)) {
        std::fprintf(stderr, "sso-verify-bench: verification failed: %s\n", error.c_str());
        return 1;
      }
    }
    count += 50;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.1f\n", count / elapsed);
  return 0;
}
