// The text rules that every route shares: names, install-relative paths,
// free-text fields, query numbers and time stamps, and the reads of stored
// JSON values that never throw, whatever a document holds.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

std::string isoTimeNow();
std::string formatIsoTime(std::int64_t secondsSinceEpoch);  // "invalid" when out of range
// Whether text has the form of isoTimeNow ("2025-03-07T09:15:02Z"), whose
// texts compare as their times do.
bool isIsoTimeText(const std::string& text);

bool isValidName(std::string_view name);
bool isReservedDeviceName(std::string_view text);
bool isSafeRelativePath(std::string_view text);
bool isSnapshotName(std::string_view text);
// Well-formed UTF-8 without overlong forms, surrogates or values beyond U+10FFFF.
bool isWellFormedUtf8(std::string_view text);
// Whether UTF-8 text holds a control character: U+0000 to U+001F (NUL, tab
// and line ends among them), U+007F, or U+0080 to U+009F.
bool holdsControlCharacter(std::string_view text);

// Reads a decimal integer from the start of text the way the standard
// string-to-integer conversion does: leading white space and a sign are
// allowed and characters after the digits are ignored. Nothing when there are
// no digits or the value does not fit 32 bits.
std::optional<std::int32_t> leadingInt32(const std::string& text);

// The same reading, but a value beyond the 32-bit range gives the nearest
// end of the range and a text without digits gives 0.
std::int32_t leadingInt32Clamped(const std::string& text);

// Whether path is prefix + one non-empty segment without "/" + suffix; the
// segment goes to segment when given.
bool matchSegmentRoute(std::string_view path, std::string_view prefix, std::string_view suffix,
                       std::string* segment = nullptr);

// The text with every byte sequence that is not well-formed UTF-8 replaced by
// U+FFFD (one for each longest start of a character that breaks off).
std::string toWellFormedUtf8(std::string_view text);

// At most 256 bytes cut from the text, every byte below 32 replaced by a
// blank, then made well-formed UTF-8 (a character cut at the end becomes
// U+FFFD).
std::string sanitizeField(std::string_view text);

// member() is a null value when doc is not an object or lacks the key;
// asText() is jsoncpp's text form of a scalar and empty for an array or an
// object; asFlag() is true for true and for a non-zero number.
const Json::Value& member(const Json::Value& doc, const char* key);
std::string asText(const Json::Value& value);
bool asFlag(const Json::Value& value);

bool jsonArrayContains(const Json::Value& array, const std::string& text);
Json::Value jsonArrayWithout(const Json::Value& array, const std::string& text);

}  // namespace server
