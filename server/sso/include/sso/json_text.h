// Small JSON and text helpers of the sign-in code: reading members of
// documents that come from outside without ever throwing, and the encoders
// that the provider requests and the token checks share.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

namespace sso {

// The member of an object, or a null value when doc is not an object or has
// no such member.
const Json::Value& member(const Json::Value& doc, const char* key);

// A member read as text: a string gives its value; null gives empty text; a
// number or boolean its textual form; an array or object empty text.
std::string readText(const Json::Value& value);

// Parses with the server's one JSON reader, which refuses text nested
// deeper than its limit; false on any error. tooDeep tells whether the
// nesting alone was refused.
bool parseJson(std::string_view text, Json::Value& out);
bool parseJson(std::string_view text, Json::Value& out, bool& tooDeep);

// base64url without padding (RFC 4648 section 5). Decoding stops at the
// first "=", fails on any other character outside the alphabet and drops
// left-over bits.
std::string base64UrlEncode(std::string_view bytes);
std::string base64UrlDecode(std::string_view text, bool& ok);
// The same decoding into out, whose storage is reused; out is empty on failure.
bool base64UrlDecodeInto(std::string_view text, std::string& out);

// Percent-encoding of one query or form value: letters, digits and "-._~"
// stay, every other byte becomes "%" and two upper-case hexadecimal digits.
std::string formEncode(std::string_view text);

// Splits "scheme://host[:port]/path?query" into the origin and the path
// (with its query); "/" when the URL has no path. False without "://".
bool splitUrl(const std::string& url, std::string& origin, std::string& path);

// The host of an http or https URL as written (an IPv6 address keeps its
// brackets), and whether the authority is well formed: no user part and at
// most a decimal port after the host.
bool urlHost(std::string_view url, std::string& scheme, std::string& host);

}  // namespace sso
