// BLAKE3 content hashes as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn {

// Unkeyed BLAKE3, 32-byte output, as 64 lower-case hex digits.
std::string blake3Hex(const void* data, std::size_t size);
std::string blake3Hex(std::string_view bytes);

// The same digest over bytes that arrive in pieces: update any number of
// times, then finishHex, after which the hasher starts over empty.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void update(const void* data, std::size_t size);
  std::string finishHex();

 private:
  // Room for the library's hasher state, which is kept out of this header.
  alignas(8) unsigned char state_[1920];
};

}  // namespace varn
