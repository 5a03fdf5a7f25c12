#include "varn/hex.h"

#include <sodium.h>

namespace varn {
namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// libsodium's encoder takes the same time whatever the bytes, which matters
// for the keys that pass through here.
std::string hexEncode(std::string_view bytes) {
  std::string hex(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size());
  hex.pop_back();  // the terminating NUL that sodium_bin2hex writes
  return hex;
}

bool fromHexExact(const std::string& hex, std::size_t expectedBytes, std::string& out) {
  if (hex.size() != expectedBytes * 2) return false;
  for (char c : hex) {
    if (!isHexDigit(c)) return false;
  }
  std::string bytes(expectedBytes, '\0');
  std::size_t written = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), hex.data(),
                     hex.size(), nullptr, &written, nullptr) != 0 ||
      written != expectedBytes) {
    sodium_memzero(bytes.data(), bytes.size());
    return false;
  }
  out.swap(bytes);
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  return true;
}

bool isChunkHash(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace varn
