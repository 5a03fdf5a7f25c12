// Hexadecimal text of bytes: the one encoder and the strict decoder of the
// engine (hashes, keys, signatures, request signing).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varn {

// Two lower-case digits per byte.
std::string hexEncode(std::string_view bytes);

// The same text; the name under which keys and signatures are written.
inline std::string toHex(std::string_view bytes) { return hexEncode(bytes); }

// Strict hex: exactly 2 * expectedBytes digits of either case, nothing else.
bool fromHexExact(const std::string& hex, std::size_t expectedBytes, std::string& out);

// True for exactly 64 lower-case hex digits: the form of a chunk hash.
bool isChunkHash(std::string_view text);

}  // namespace varn
