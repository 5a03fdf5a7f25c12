// Small pieces that several route handlers share: reading query numbers and
// comma lists, loading documents that must be objects, removing documents
// for certain, and the token names of a person's machines.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http_types.h"
#include "store.h"

namespace server {

// The pieces of a comma-separated text, empty pieces included ("a,,b" gives
// three pieces; "" gives one empty piece).
std::vector<std::string> splitCommas(const std::string& text);

// Reads a decimal integer from the start of text the way the standard
// string-to-integer conversion does: leading white space and a sign are
// allowed and characters after the digits are ignored. Nothing when there are
// no digits or the value does not fit 32 bits.
std::optional<std::int32_t> leadingInt32(const std::string& text);

// The same reading, but a value beyond the 32-bit range gives the nearest
// end of the range and a text without digits gives 0.
std::int32_t leadingInt32Clamped(const std::string& text);

// Loads a document that must be a JSON object; false when it is missing,
// damaged or of another JSON type.
bool loadObject(const fs::path& path, Json::Value& out);

bool fileExists(const fs::path& path);

// Removes a file and reports whether it is gone afterwards (a file that was
// not there counts as gone).
bool removeFile(const fs::path& path);

// The group list of an invite (?groups=): empty text gives no groups; every
// comma-separated piece must be a valid name of an existing group. On failure
// the answer to send goes to failure.
bool parseGroupList(const std::string& text, Json::Value& groups, Response& failure);

// The ?days= validity of an invite in days: fallback when the item is missing
// or empty, else 1 to 3650. On failure the answer goes to failure.
bool parseInviteDays(const Request& request, std::int32_t fallback, std::int32_t& days,
                     Response& failure);

// Mints a token for a person's machine: the name is the user name, "-" and
// the machine name reduced to letters, digits, "-", "." and "_" ("device"
// when nothing remains), cut to the 128 bytes of the name rule; while that
// name is taken, a hyphen and four random letters and digits are added.
// Holds the store lock while it chooses the name and writes the document.
// Returns the token (empty when the document could not be written) and the
// chosen name in tokenName.
std::string mintMachineToken(const std::string& user, const std::string& machine,
                             std::string& tokenName);

}  // namespace server
