/*
 * Accepts only slash-separated relative paths in valid UTF-8 whose names also work on Windows.
 * isPortablePath applies the limits on the whole text first, then walks the segments and tests
 * each name, reserved device names included.
 */
#include "varn/portable_path.h"

#include <cstdint>
#include <string>

namespace varn {

bool isWellFormedUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t value;
    std::uint32_t minimum;
    if ((c & 0xE0) == 0xC0) {
      length = 2, value = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, value = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, value = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // The minimum catches overlong forms: C0 AF decodes to 0x2F, which is below 0x80. Surrogates
    // and values past the last code point fit the bit patterns too, so they are refused by value.
    if (value < minimum || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

bool isReservedDeviceName(std::string_view text) {
  // Only the part before the first dot counts, so "nul.txt" is reserved as well; without a dot the
  // whole name is the stem.
  std::string_view stem = text.substr(0, text.find('.'));
  std::string upper;
  for (char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0) &&
      upper[3] >= '1' && upper[3] <= '9') {
    return true;
  }
  return false;
}

bool isPortablePath(std::string_view text) {
  if (text.empty() || text.size() > 1024) return false;
  if (text.find('\\') != std::string_view::npos) return false;
  if (!isWellFormedUtf8(text)) return false;
  std::size_t start = 0;
  int segments = 0;
  while (true) {
    std::size_t end = text.find('/', start);
    std::string_view segment =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Counting before the test lets 32 segments pass and stops at the 33rd.
    if (++segments > 32) return false;
    // A leading, trailing or doubled slash yields an empty segment, so "/a" and "a//b" both fail
    // here.
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Windows drops trailing dots and blanks, so "a." and "a" would name the same file there.
    if (segment.front() == ' ' || segment.back() == ' ' || segment.back() == '.') return false;
    if (isReservedDeviceName(segment)) return false;
    for (char ch : segment) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 32 || c == 127) return false;
      // Refusing the colon also rules out drive prefixes such as "C:".
      if (std::string_view("\"*:<>?|").find(ch) != std::string_view::npos) return false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace varn
