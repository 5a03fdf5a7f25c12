/*
 * Reads, checks and writes the provider settings and the role mapping that the module keeps in
 * sso.json. Settings come in two ways: parseConfig judges a request body strictly and trims it,
 * while readConfig takes a stored document more leniently and fills gaps with defaults.
 * writeConfig puts a Config back into a document, which settingsText turns into the text of the
 * file. A mapping sent by a client goes through validateMapping, which replaces it whole or leaves
 * it alone. Nothing here keeps state between calls.
 */
#include "sso/config.h"

#include <json/writer.h>

#include <fstream>
#include <sstream>

#include "sso/json_text.h"
#include "sso/store_adapter.h"

namespace sso {

namespace {

// The type comes first: asString would turn a number into text and throws on an array or object.
bool isRoleText(const Json::Value& value) {
  return value.isString() && isValidRole(value.asString());
}

// A text of a request body that is not UTF-8 is refused, never stored as
// other characters: error names the field.
bool refuseBrokenText(const Json::Value& value, const std::string& field, std::string& error) {
  // True means refused. A value that is not a string passes here, so callers must check the type
  // themselves.
  if (!value.isString() || store::isWellFormedUtf8(value.asString())) return false;
  error = field + " must be UTF-8 text";
  return true;
}

// The same for the names of an object's members.
bool refuseBrokenNames(const Json::Value& object, const std::string& field, std::string& error) {
  for (const std::string& name : object.getMemberNames()) {
    if (store::isWellFormedUtf8(name)) continue;
    error = field + " names must be UTF-8 text";
    return true;
  }
  return false;
}

}  // namespace

fs::path configPath(const fs::path& dataDir) { return dataDir / "sso.json"; }

// A number or boolean is not converted: client_id 5 reads as empty and is then reported as
// missing.
std::string stringOrEmpty(const Json::Value& value) {
  return value.isString() ? value.asString() : std::string();
}

// Cuts blanks, slashes and line ends from the back, but just blanks from the front: " abc/ "
// becomes "abc". Tabs stay on both sides.
std::string trimValue(std::string_view text) {
  while (!text.empty()) {
    const char c = text.back();
    if (c != ' ' && c != '/' && c != '\r' && c != '\n') break;
    text.remove_suffix(1);
  }
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

// Unlike trimValue this keeps a final slash, because readDiscovery compares the issuer exactly
// with the one the provider states.
std::string trimIssuer(std::string_view text) {
  auto isSpace = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return std::string(text);
}

bool isValidRole(std::string_view role) {
  return role == "admin" || role == "publisher" || role == "member";
}

// Plain http passes for the loopback hosts alone. The comparison is case-sensitive, since urlHost
// hands scheme and host over as written. The port is not part of host, so http on localhost:8080
// passes too.
bool isAllowedIssuer(std::string_view issuer) {
  std::string scheme, host;
  if (!urlHost(issuer, scheme, host)) return false;
  if (scheme == "https") return true;
  return scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

// Through the server's one JSON reader, with its nesting limit.
bool readJsonFile(const fs::path& file, Json::Value& document) {
  // Binary mode keeps the bytes as they are on every platform. A file that cannot be opened and
  // one that cannot be parsed look the same to the caller.
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return parseJson(text.str(), document);
}

// Fills out while it checks, so out may be partly changed when this returns false. The mapping of
// out is not touched.
bool parseConfig(const Json::Value& body, Config& out, std::string& error, bool issuerOnly) {
  if (!body.isObject()) {
    error = "JSON body required";
    return false;
  }
  for (const char* field : {"issuer", "client_id", "client_secret", "scopes"}) {
    if (refuseBrokenText(member(body, field), field, error)) return false;
  }
  out.issuer = trimIssuer(stringOrEmpty(member(body, "issuer")));
  out.client_id = trimValue(stringOrEmpty(member(body, "client_id")));
  // The secret is taken as sent, because a blank or slash at its end may belong to it.
  out.client_secret = stringOrEmpty(member(body, "client_secret"));
  out.scopes = body.isMember("scopes") ? trimValue(stringOrEmpty(body["scopes"])) : "";
  // This also covers scopes that trimming has emptied, such as a single blank.
  if (out.scopes.empty()) out.scopes = kDefaultScopes;
  if (out.issuer.empty() || !isAllowedIssuer(out.issuer)) {
    error = kIssuerRuleMessage;
    return false;
  }
  // With issuerOnly the client fields are still read into out but may be empty.
  if (issuerOnly) return true;
  if (out.client_id.empty()) {
    error = "client_id is required";
    return false;
  }
  if (out.client_secret.empty()) {
    error = "client_secret is required";
    return false;
  }
  return true;
}

// Applies neither trimming nor the issuer rule; fetchDiscovery checks the issuer again before use.
// Issuer and client_id must be present, everything else has a fallback or may stay empty.
bool readConfig(const Json::Value& doc, Config& out, std::string& error) {
  if (!doc.isObject()) {
    error = "SSO is not configured";
    return false;
  }
  out.issuer = stringOrEmpty(doc["issuer"]);
  out.client_id = stringOrEmpty(doc["client_id"]);
  out.client_secret = stringOrEmpty(doc["client_secret"]);
  out.scopes = doc.isMember("scopes") ? stringOrEmpty(doc["scopes"]) : kDefaultScopes;
  if (out.scopes.empty()) out.scopes = kDefaultScopes;
  const Json::Value& mapping = doc["mapping"];
  // A stored mapping is taken whole, without adding defaults for members it lacks.
  out.mapping = mapping.isObject() ? mapping : mappingWithDefaults();
  if (out.issuer.empty() || out.client_id.empty()) {
    error = "sso.json is incomplete";
    return false;
  }
  return true;
}

bool loadConfig(const fs::path& dataDir, Config& out, std::string& error) {
  Json::Value doc;
  // Any failure becomes a null document, which readConfig reports as not configured, whatever the
  // parser left in doc.
  if (!readJsonFile(configPath(dataDir), doc)) doc = Json::Value();
  return readConfig(doc, out, error);
}

// Works on an existing document so that members not named here survive the write.
void writeConfig(const Config& config, Json::Value& doc) {
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  doc["schema_version"] = 1;
  doc["issuer"] = config.issuer;
  doc["client_id"] = config.client_id;
  doc["client_secret"] = config.client_secret;
  doc["scopes"] = config.scopes.empty() ? std::string(kDefaultScopes) : config.scopes;
  // A config without a mapping, such as one parseConfig has filled, keeps the mapping already in
  // doc. The defaults come in when neither has one.
  if (config.mapping.isObject()) {
    doc["mapping"] = config.mapping;
  } else if (!doc["mapping"].isObject()) {
    doc["mapping"] = mappingWithDefaults();
  }
}

std::string settingsText(const Json::Value& doc) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, doc);
}

std::string configDocumentText(const Config& config) {
  Json::Value doc;
  writeConfig(config, doc);
  return settingsText(doc);
}

Json::Value mappingWithDefaults() {
  Json::Value mapping(Json::objectValue);
  mapping["roles_claim"] = "roles";
  mapping["groups_claim"] = "groups";
  mapping["default_role"] = "member";
  mapping["roles"] = Json::Value(Json::objectValue);
  mapping["groups"] = Json::Value(Json::objectValue);
  return mapping;
}

// Collects everything in result and moves it out at the end, so mapping is unchanged on failure.
// Members absent from body get the defaults, not their former values.
bool validateMapping(const Json::Value& body, Json::Value& mapping, std::string& error) {
  if (!body.isObject()) {
    error = "JSON body required";
    return false;
  }
  Json::Value result = mappingWithDefaults();
  for (const char* key : {"roles_claim", "groups_claim"}) {
    if (!body.isMember(key)) continue;
    const Json::Value& value = body[key];
    if (!value.isString() || value.asString().empty()) {
      error = std::string(key) + " must be a non-empty string";
      return false;
    }
    if (refuseBrokenText(value, key, error)) return false;
    result[key] = value;
  }
  if (body.isMember("default_role")) {
    if (!isRoleText(body["default_role"])) {
      error = "default_role must be admin, publisher or member";
      return false;
    }
    result["default_role"] = body["default_role"];
  }
  if (body.isMember("roles")) {
    const Json::Value& roles = body["roles"];
    if (!roles.isObject()) {
      error = "roles must be an object";
      return false;
    }
    // Comes before the loop, which puts names into error texts.
    if (refuseBrokenNames(roles, "roles", error)) return false;
    for (const std::string& name : roles.getMemberNames()) {
      if (name.empty() || !isRoleText(roles[name])) {
        error = "roles." + name + " must map to admin, publisher or member";
        return false;
      }
    }
    result["roles"] = roles;
  }
  if (body.isMember("groups")) {
    const Json::Value& groups = body["groups"];
    if (!groups.isObject()) {
      error = "groups must be an object";
      return false;
    }
    if (refuseBrokenNames(groups, "groups", error)) return false;
    for (const std::string& name : groups.getMemberNames()) {
      const Json::Value& value = groups[name];
      // Checks the form of the value alone; whether such a group exists is not looked up here.
      if (name.empty() || !value.isString() || value.asString().empty()) {
        error = "groups." + name + " must name a Quillbeck group";
        return false;
      }
      if (refuseBrokenText(value, "groups." + name, error)) return false;
    }
    result["groups"] = groups;
  }
  mapping = std::move(result);
  return true;
}

}  // namespace sso
