// Ed25519 detached signatures of manifests, and signing keys.
#pragma once

#include <string>
#include <string_view>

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
std::string toHex(std::string_view bytes);

// Strict hex: exactly 2 * expectedBytes digits of either case, nothing else.
bool fromHexExact(const std::string& hex, std::size_t expectedBytes, std::string& out);

// Writes a file that holds a secret (a signing key, a store key): the text goes
// into a new file in the same folder that is created with mode 0600 before
// anything is written to it, and that file then replaces path. An earlier file
// at path (and every handle still open on it) never sees the secret.
// Error: "cannot write " + path + ": " + the system's reason.
bool writeSecretFile(const std::string& path, std::string_view text, std::string* err = nullptr);

}  // namespace varn
