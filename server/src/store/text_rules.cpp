/*
 * Checks and repairs text byte by byte, and reads JSON values and numbers so that odd input gives
 * a fallback result rather than an exception. The rules for well-formed UTF-8, device names and
 * portable paths are passed on to the varn library, while the repair of broken UTF-8 is done here,
 * one character at a time. Apart from one constant null value the functions share no state, so
 * they can be called in any order.
 */
#include "store/text_rules.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "varn/portable_path.h"

namespace server {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

bool isWellFormedUtf8(std::string_view text) { return varn::isWellFormedUtf8(text); }

bool holdsControlCharacter(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      // The lead byte decides: C2 85 is the control U+0085, but C3 85 is an ordinary letter
      // although it holds the same second byte.
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string isoTimeNow() { return formatIsoTime(static_cast<std::int64_t>(std::time(nullptr))); }

bool isIsoTimeText(const std::string& text) {
  static constexpr char kForm[] = "dddd-dd-ddTdd:dd:ddZ";
  // The terminating NUL of kForm is not counted, so 20 characters are required. Only the form is
  // compared: "2025-99-99T99:99:99Z" passes too.
  if (text.size() != sizeof kForm - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = isDigit(text[i]);
    if (kForm[i] == 'd' ? !digit : text[i] != kForm[i]) return false;
  }
  return true;
}

std::string formatIsoTime(std::int64_t secondsSinceEpoch) {
  std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm parts{};
  if (::gmtime_r(&t, &parts) == nullptr) return "invalid";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) return "invalid";
  return text;
}

bool isReservedDeviceName(std::string_view text) { return varn::isReservedDeviceName(text); }

bool isValidName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (char c : name) {
    if (!isAsciiLetter(c) && !isDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  // Both consist of permitted characters, so the loop lets them through, yet as path components
  // they mean a folder itself and its parent.
  if (name == "." || name == "..") return false;
  return !isReservedDeviceName(name);
}

bool isSafeRelativePath(std::string_view text) { return varn::isPortablePath(text); }

bool isSnapshotName(std::string_view text) {
  return text.size() == 20 && text.compare(0, 5, "snap-") == 0;
}

bool matchSegmentRoute(std::string_view path, std::string_view prefix, std::string_view suffix,
                       std::string* segment) {
  // Requiring more than the two lengths together keeps the segment non-empty, stops prefix and
  // suffix from sharing characters, and keeps the subtractions below from wrapping around.
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (path.compare(0, prefix.size(), prefix) != 0) return false;
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string_view middle = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (middle.find('/') != std::string_view::npos) return false;
  if (segment) *segment = std::string(middle);
  return true;
}

namespace {

// The length of the well-formed character at text[i], or of the longest
// start of one there that could still go on (at least 1) with *whole false.
std::size_t characterAt(std::string_view text, std::size_t i, bool* whole) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  *whole = true;
  if (c < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  // C0 and C1 could only begin overlong forms, and 80 to BF only continue a character, so none of
  // them is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // no overlong forms
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;  // nothing beyond U+10FFFF
  } else {
    *whole = false;
    return 1;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // Past the end a 0 stands in, which never fits, so a cut character ends here. For E2 82 41 the
    // third byte fails at k = 2: the broken part is 2 bytes long and 41 is read afresh as "A".
    const unsigned char next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    const bool fits = k == 1 ? next >= low && next <= high : (next & 0xC0) == 0x80;
    if (!fits) {
      *whole = false;
      return k;
    }
  }
  return length;
}

}  // namespace

std::string toWellFormedUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool whole = false;
    const std::size_t length = characterAt(text, i, &whole);
    if (whole) {
      out.append(text.substr(i, length));
    } else {
      out.append("\xEF\xBF\xBD");  // U+FFFD for each broken sequence
    }
    // The length is at least 1 even for a broken sequence, so the loop always advances.
    i += length;
  }
  return out;
}

std::string sanitizeField(std::string_view text) {
  // The cut comes before the repair because it can split a character. The result may exceed 256
  // bytes, since one broken byte grows to three.
  std::string out(text.substr(0, 256));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 32) c = ' ';
  }
  // Stored and answered alike: the documents and the answers are UTF-8 JSON.
  return toWellFormedUtf8(out);
}

const Json::Value& member(const Json::Value& doc, const char* key) {
  // Static, so that the returned reference outlives the call; a found member's reference lasts
  // only as long as doc keeps it.
  static const Json::Value kNull;
  if (!doc.isObject()) return kNull;
  const Json::Value* found = doc.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : kNull;
}

std::string asText(const Json::Value& value) {
  if (value.isArray() || value.isObject()) return {};
  return value.asString();
}

bool asFlag(const Json::Value& value) {
  if (value.isBool()) return value.asBool();
  // Whole numbers are tested before isDouble, which accepts them as well; negative ones reach the
  // signed test, and 0.5 reaches the last.
  if (value.isUInt64()) return value.asUInt64() != 0;
  if (value.isInt64()) return value.asInt64() != 0;
  if (value.isDouble()) return value.asDouble() != 0.0;
  return false;
}

bool jsonArrayContains(const Json::Value& array, const std::string& text) {
  if (!array.isArray()) return false;
  for (const Json::Value& element : array) {
    // Arrays and objects are passed over because asString throws on them. Other scalars compare by
    // their text form, so the number 5 matches "5".
    if (!element.isArray() && !element.isObject() && element.asString() == text) return true;
  }
  return false;
}

Json::Value jsonArrayWithout(const Json::Value& array, const std::string& text) {
  Json::Value out(Json::arrayValue);
  if (!array.isArray()) return out;
  for (const Json::Value& element : array) {
    // Every match is dropped, not just the first; nested arrays and objects are kept, and the
    // order stays.
    if (!element.isArray() && !element.isObject() && element.asString() == text) continue;
    out.append(element);
  }
  return out;
}

std::optional<std::int32_t> leadingInt32(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so an older ERANGE would otherwise reject a good number.
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return std::nullopt;
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t leadingInt32Clamped(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return 0;
  // A value too large even for long long arrives as that type's nearest limit, so these two tests
  // clamp it as well.
  if (value < INT32_MIN) return INT32_MIN;
  if (value > INT32_MAX) return INT32_MAX;
  return static_cast<std::int32_t>(value);
}

}  // namespace server
