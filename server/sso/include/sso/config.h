// The sign-in settings of the daemon: the identity provider (issuer, client
// identifier and secret, scopes) and the claim mapping that turns the
// provider's roles and groups claims into this server's roles and groups,
// kept in sso.json of the data directory.
//
// Nothing is cached: every caller loads the file again, so an edited or
// removed sso.json takes effect with the next request. The client secret is
// only ever written to sso.json (mode 0600) and sent in the token request.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace sso {

namespace fs = std::filesystem;

inline constexpr const char* kDefaultScopes = "openid profile email";
inline constexpr const char* kIssuerRuleMessage =
    "issuer must be an https:// URL (http:// only for localhost)";

struct Config {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string scopes;
  // The mapping object; null when the record came from parseConfig.
  Json::Value mapping;
};

fs::path configPath(const fs::path& dataDir);

// Turns an administration body {issuer, client_id, client_secret, scopes}
// into a record. With issuerOnly only the issuer is required. The record's
// mapping is left as it is.
bool parseConfig(const Json::Value& body, Config& out, std::string& error, bool issuerOnly);

// Reads sso.json. The record is filled as far as the document goes even when
// the answer is false ("SSO is not configured", "sso.json is incomplete").
bool loadConfig(const fs::path& dataDir, Config& out, std::string& error);

// Writes sso.json through sso.json.tmp, both owner-only from their creation;
// a failure leaves the previous document in place. Two saves never share
// the temporary file: every writer of one data directory passes the same
// saveLock, held from creating the temporary file until its rename. Loads
// need no lock; the rename swaps the whole document in one step.
bool saveConfig(const fs::path& dataDir, const Config& config, std::string& error,
                std::mutex& saveLock);

// The document text that saveConfig writes for the record.
std::string configDocumentText(const Config& config);

Json::Value mappingWithDefaults();
bool validateMapping(const Json::Value& body, Json::Value& mapping, std::string& error);
bool isValidRole(std::string_view role);

// Whether the issuer may be used: an https:// URL, or an http:// URL whose
// host is exactly localhost, 127.0.0.1 or [::1].
bool isAllowedIssuer(std::string_view issuer);

bool readJsonFile(const fs::path& file, Json::Value& document);
std::string stringOrEmpty(const Json::Value& value);
// Drops trailing blanks, slashes and line breaks, then leading blanks.
std::string trimValue(std::string_view text);
// Drops blanks and line breaks at both ends and nothing else: an issuer is
// compared byte for byte with the provider's, trailing slash included.
std::string trimIssuer(std::string_view text);

}  // namespace sso
