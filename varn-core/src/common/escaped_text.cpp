/*
 * Makes control bytes visible as hex escapes, so a line feed becomes \x0a, while other bytes,
 * backslashes and UTF-8 included, pass unchanged.
 */
#include "varn/escaped_text.h"

#include <cstdio>

namespace varn {

std::string escapedText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7f) {
      // Four characters and the terminating NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace varn
