// Ed25519 detached signatures of manifests, and signing keys.
#pragma once

#include <string>
#include <string_view>

#include "varn/hex.h"

namespace varn {

struct SigningKeyPair {
  std::string secretHex;  // 128 hex digits (seed + public key)
  std::string publicHex;  // 64 hex digits
};

bool generateSigningKeyPair(SigningKeyPair& pair, std::string* err = nullptr);
bool signDetached(const std::string& secretKeyHex, std::string_view message,
                  std::string& signatureHex, std::string* err = nullptr);
bool verifyDetached(const std::string& publicKeyHex, std::string_view message,
                    const std::string& signatureHex, std::string* err = nullptr);
}  // namespace varn
