// BLAKE3 content hashes as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn {

// Unkeyed BLAKE3, 32-byte output, as 64 lower-case hex digits.
std::string blake3Hex(const void* data, std::size_t size);
std::string blake3Hex(std::string_view bytes);

}  // namespace varn
