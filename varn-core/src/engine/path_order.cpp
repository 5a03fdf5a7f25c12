#include "engine/path_order.h"

#include <algorithm>
#include <cstdint>

namespace varn {
namespace {

// UTF-8 to UTF-16 code units. A byte that does not start a well-formed
// sequence becomes a lone low surrogate carrying the byte, so that names which
// are not valid UTF-8 still get a fixed place.
void appendUtf16(const std::string& s, std::size_t from, std::size_t to, std::u16string& out) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i) { return i < to && (byte(i) & 0xC0) == 0x80; };
  std::size_t i = from;
  while (i < to) {
    std::uint8_t b0 = byte(i);
    std::uint32_t cp = 0;
    std::size_t len = 0;
    if (b0 < 0x80) {
      cp = b0;
      len = 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && cont(i + 1)) {
      cp = ((b0 & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b0 & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) len = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b0 & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
           (byte(i + 3) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) len = 4;
    }
    if (len == 0) {
      out.push_back(static_cast<char16_t>(0xDC00 | b0));
      ++i;
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
      i += len;
    } else {
      out.push_back(static_cast<char16_t>(cp));
      i += len;
    }
  }
}

}  // namespace

PathKey pathKey(const std::string& path) {
  PathKey parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string::npos ? path.size() : slash;
    parts.emplace_back();
    appendUtf16(path, start, end, parts.back());
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool pathLess(const std::string& a, const std::string& b) {
  const PathKey ea = pathKey(a);
  const PathKey eb = pathKey(b);
  if (ea != eb) return std::lexicographical_compare(ea.begin(), ea.end(), eb.begin(), eb.end());
  // Different byte strings that map to the same units keep a fixed order.
  return a < b;
}

}  // namespace varn
