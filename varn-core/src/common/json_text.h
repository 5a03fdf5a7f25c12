// The engine's one JSON reader and writer, for the documents it reads and
// writes (manifests, sync descriptors). Raw JSON values stay behind the
// typed readers of those documents.
#pragma once

#include <json/value.h>

#include <string>

namespace varn {

// Reads JSON text; errors read "manifest parse error: " + the reader's report.
bool parseJson(const std::string& text, Json::Value& out, std::string* err = nullptr);

// jsoncpp's stream writer with an indentation of two blanks, everything else
// default: members in byte order of their keys, no final line feed.
std::string writeJson(const Json::Value& value);

// The member of an object value, or null when it has none or the value is
// not an object (never throws).
const Json::Value* jsonMember(const Json::Value& object, const char* name);

}  // namespace varn
