// The sign-in settings of the daemon: the identity provider (issuer, client
// identifier and secret, scopes) and the claim mapping that turns the
// provider's roles and groups claims into this server's roles and groups,
// kept in sso.json of the data directory.
//
// Nothing is cached here: every caller reads the document again, so an
// edited or removed sso.json takes effect with the next request. The
// document is read and changed through the server's document store
// (CoreStore), under its one lock and by its one writer; this header holds
// its record, its parser and its text. The client secret is only ever
// written to sso.json (mode 0600) and sent in the token request.
#pragma once

#include <json/value.h>

#include <filesystem>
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

// Reads the stored settings document into a record. The record is filled
// as far as the document goes even when the answer is false ("SSO is not
// configured" for a document that is not an object, "sso.json is
// incomplete").
bool readConfig(const Json::Value& document, Config& out, std::string& error);

// Reads sso.json of a data directory with readConfig; a missing file or one
// that does not parse is "SSO is not configured".
bool loadConfig(const fs::path& dataDir, Config& out, std::string& error);

// Puts the record into the settings document: the provider's members are
// replaced, the mapping is the record's (a stored mapping stays when the
// record has none; the default mapping when neither has one), and members
// the record does not know are kept.
void writeConfig(const Config& config, Json::Value& document);

// The stored text of the settings document: indented by two blanks,
// members in the library's sorted order, no line feed at the end.
std::string settingsText(const Json::Value& document);
// The text of the whole document for the record.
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
