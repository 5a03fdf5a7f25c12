// Bearer tokens: minted as random text shown once, stored only as a hash in
// tokens/<name>.json, and resolved back to the user they belong to.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http_types.h"

namespace server {

// Random text of ASCII letters and digits, each character uniform over the
// 62, from the system's secure random source.
std::string randomString(std::size_t length);

// BLAKE3 of the text as 64 lower-case hexadecimal characters; tokens and
// invite codes are kept and compared only in this form.
std::string hashSecret(std::string_view text);

// Mints a 48-character token for the user and stores its document under the
// token name, replacing a token of that name. Returns the token, or empty
// text when the document could not be written. The user is not checked.
std::string createToken(const std::string& name, const std::string& user);

// The user document that the token belongs to, or a null value when the
// token authenticates nobody: empty or unknown token, missing or damaged user
// document, disabled user, or a single-sign-on token older than a day (whose
// document is then removed). A token document of the older form without a
// "user" member names its user by its own name; it authenticates that user
// only when the user exists, and is then rewritten with the "user" member.
Json::Value authenticateToken(const std::string& token);
// The same, as the shared document; a null pointer for nobody.
std::shared_ptr<const Json::Value> authenticateTokenShared(const std::string& token);

// authenticateToken of the request's bearer token, looked up once per
// request and remembered on it; a null pointer for nobody.
std::shared_ptr<const Json::Value> requestUser(const Request& request);

// Whether the tokens folder holds at least one token document.
bool anyTokenExists();

}  // namespace server
