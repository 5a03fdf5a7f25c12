// The rules for names, install-relative paths and free-text fields: what a
// rule lets through has the shape it promises, and the text cleaners always
// give well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/tokens.h"
#include "store/text_rules.h"

namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale, and bytes above 127 simply
// fail every test.
bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (server::isValidName(text)) {
    // The dot names need their own test because the character check below would accept them.
    if (text.empty() || text.size() > 128 || text == "." || text == "..") std::abort();
    for (char c : text) {
      if (!isNameCharacter(c)) std::abort();
    }
    // Checked in one direction only: a valid name must also pass as a token name.
    if (!server::isValidTokenName(text)) std::abort();
  }
  if (server::isSafeRelativePath(text)) {
    if (!server::isWellFormedUtf8(text) || text.front() == '/' || text.back() == '/' ||
        text.find('\\') != std::string::npos || text.find("//") != std::string::npos) {
      std::abort();
    }
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string::npos) end = text.size();
      const std::string segment = text.substr(start, end - start);
      if (segment == "." || segment == "..") std::abort();
      // For "a/b" the segments start at 0 and 2; start then becomes 4, past the size of 3, and the
      // loop ends.
      start = end + 1;
    }
  }
  const std::string cleaned = server::toWellFormedUtf8(text);
  if (!server::isWellFormedUtf8(cleaned)) std::abort();
  // Cleaning may alter malformed input only; well-formed text must come back byte for byte.
  if (server::isWellFormedUtf8(text) && cleaned != text) std::abort();
  const std::string field = server::sanitizeField(text);
  if (!server::isWellFormedUtf8(field)) std::abort();
  for (char c : field) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and abort
    // wrongly.
    if (static_cast<unsigned char>(c) < 32) std::abort();
  }
  // The results are dropped: these two calls only have to return without crashing.
  server::isSnapshotName(text);
  server::isReservedDeviceName(text);
  return 0;
}
