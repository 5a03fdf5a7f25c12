/*
 * Small text helpers for the module: forgiving access to JSON members, base64url in both
 * directions, percent-encoding for forms, and taking URLs apart. Parsing goes to the server's
 * reader through store::readJson, so its nesting limit holds here too. Failures are reported by a
 * return value or flag, and the functions share nothing but constant tables and one constant null
 * value.
 */
#include "sso/json_text.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "sso/store_adapter.h"

namespace sso {

namespace {

constexpr char kBase64UrlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each byte in the alphabet; -1 for bytes outside it.
constexpr std::array<signed char, 256> kBase64UrlValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  // Indexed by the unsigned byte, as a plain char above 127 could be negative.
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64UrlAlphabet[i])] = i;
  return values;
}();

// Empty text counts as digits; urlHost relies on this when a URL has no port.
bool allDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Never throws on a document that is not an object and never adds a member. The result refers into
// doc, or to a shared null when nothing is found, so it must not outlive doc.
const Json::Value& member(const Json::Value& doc, const char* key) {
  static const Json::Value kNull;
  if (!doc.isObject()) return kNull;
  const Json::Value* found = doc.find(key, key + std::char_traits<char>::length(key));
  return found ? *found : kNull;
}

// Null, arrays and objects give empty text; for the last two asString would throw.
std::string readText(const Json::Value& value) {
  if (value.isString()) return value.asString();
  if (value.isBool() || value.isNumeric()) return value.asString();
  return {};
}

bool parseJson(std::string_view text, Json::Value& out) {
  bool tooDeep = false;
  return store::readJson(text, out, tooDeep);
}

bool parseJson(std::string_view text, Json::Value& out, bool& tooDeep) {
  return store::readJson(text, out, tooDeep);
}

std::string base64UrlEncode(std::string_view bytes) {
  std::string out;
  // The exact length without padding: 1, 2 or 3 bytes give 2, 3 or 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Going through unsigned char keeps a byte above 127 from spreading its sign over the other
    // bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
    out += kBase64UrlAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two characters, the second padded with zero bits: 0xFF gives the values 63 and
  // 48, "_w". No '=' is added.
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kBase64UrlAlphabet[(v >> 18) & 63];
    out += kBase64UrlAlphabet[(v >> 12) & 63];
    out += kBase64UrlAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Reads up to the first '=' and ignores the rest, so padded and unpadded text both work. On
// failure out is empty. Bytes are written straight into out, so text must not be a view of it.
bool base64UrlDecodeInto(std::string_view text, std::string& out) {
  const std::size_t end = std::min(text.find('='), text.size());
  // Room for the whole result: 6 characters give 4 bytes, three from the full group and one from
  // the two left over.
  out.resize(end * 3 / 4);
  auto* write = reinterpret_cast<unsigned char*>(out.data());
  const auto* read = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Whole groups of four characters: a negative value anywhere marks the
  // group as bad.
  for (; i + 4 <= end; i += 4) {
    const int a = kBase64UrlValues[read[i]], b = kBase64UrlValues[read[i + 1]],
              c = kBase64UrlValues[read[i + 2]], d = kBase64UrlValues[read[i + 3]];
    // An invalid character has the value -1, whose sign bit survives the OR, so one test covers
    // all four.
    if ((a | b | c | d) < 0) {
      out.clear();
      return false;
    }
    const unsigned v = (unsigned(a) << 18) | (unsigned(b) << 12) | (unsigned(c) << 6) | unsigned(d);
    *write++ = static_cast<unsigned char>(v >> 16);
    *write++ = static_cast<unsigned char>(v >> 8);
    *write++ = static_cast<unsigned char>(v);
  }
  // The last two or three characters give one or two bytes; left-over bits
  // are dropped.
  unsigned buffer = 0;
  int bits = 0;
  for (; i < end; ++i) {
    const int value = kBase64UrlValues[read[i]];
    if (value < 0) {
      out.clear();
      return false;
    }
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    // For "_w" the buffer holds 12 bits, 4080. Shifting out the lower 4 leaves 255, the one byte
    // encoded.
    if (bits >= 8) {
      bits -= 8;
      *write++ = static_cast<unsigned char>((buffer >> bits) & 0xFF);
    }
  }
  out.resize(static_cast<std::size_t>(write - reinterpret_cast<unsigned char*>(out.data())));
  return true;
}

// Empty text decodes to an empty result with ok true, so ok, not the result, tells failure.
std::string base64UrlDecode(std::string_view text, bool& ok) {
  std::string out;
  ok = base64UrlDecodeInto(text, out);
  return out;
}

std::string formEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // isalnum depends on the locale, so the second test makes sure bytes beyond ASCII are always
    // encoded. A blank becomes %20, not '+'.
    if (std::isalnum(c) && c < 0x80) {
      out += ch;
    } else if (ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool splitUrl(const std::string& url, std::string& origin, std::string& path) {
  if (url.size() < 3) return false;
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) {
    origin = url;
    path = "/";
  } else {
    origin = url.substr(0, slash);
    path = url.substr(slash);
  }
  return true;
}

// scheme and host keep their case and may be set even when this returns false.
bool urlHost(std::string_view url, std::string& scheme, std::string& host) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  scheme = std::string(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // User information is refused, so the text before an '@' cannot be taken for the host.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for behind the bracket:
  // "[::1]:8080" gives the host "[::1]", brackets included, and the port "8080".
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  return !host.empty() && allDigits(port) && port.size() <= 5;
}

}  // namespace sso
