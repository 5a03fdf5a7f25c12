// The encrypted store: a wrapper that seals every object with secretbox under
// a 32-byte store key and names chunks by a keyed hash.
//
// Stored form of every object: "VARNENC1", 24-byte nonce, 16-byte tag, ciphertext.
#pragma once

#include <memory>
#include <string>

namespace varn {

class StorageProvider;

// The key must be exactly 32 bytes; the wrapper owns the inner provider.
// Returns an empty pointer when the key has another length or inner is empty.
std::unique_ptr<StorageProvider> makeEncryptedProvider(std::unique_ptr<StorageProvider> inner,
                                                       const std::string& key);

// 64 hex digits, or the path of a file holding them. Error: "encryption key
// must be 64 hex chars (or a file containing them)".
bool parseEncryptionKey(const std::string& text, std::string& key, std::string* err = nullptr);

// 32 random bytes as 64 lower-case hex digits.
std::string generateEncryptionKey();

}  // namespace varn
