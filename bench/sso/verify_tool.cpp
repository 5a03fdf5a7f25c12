// Verifies one ID token over and over on one thread for a few seconds of
// its CPU time, the whole check a sign-in makes (parse, key look-up, RS256,
// claims), and prints the verifications per second of user CPU time, the
// measure that `openssl speed` reports.
//
//   sso-verify-bench <modulus-hex> <token> [seconds]
//
// The token must be signed by the RSA key with that modulus and exponent
// 65537, with iss "https://bench.example", aud "qb" and nonce "n".
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sso/id_token.h"
#include "sso/json_text.h"

namespace {

// The user CPU time of the process so far.
double userCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
}

}  // namespace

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
  const double start = userCpuSeconds();
  long count = 0;
  while (userCpuSeconds() - start < seconds) {
    for (int i = 0; i < 50; ++i) {
      if (!sso::verifyIdToken(token, keys, claims, error, sha256) ||
          !sso::checkIdTokenClaims(claims, config, "n", error)) {
        std::fprintf(stderr, "sso-verify-bench: verification failed: %s\n", error.c_str());
        return 1;
      }
    }
    count += 50;
  }
  std::printf("%.1f\n", count / (userCpuSeconds() - start));
  return 0;
}
