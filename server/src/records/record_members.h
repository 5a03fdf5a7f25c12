// The reads of one member of a stored record that every record parser
// shares. A member that is absent leaves the value unset; one of the wrong
// type gives "<record> <key> must be ..." in error.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>

#include "store/text_rules.h"

namespace server {

inline bool readOptionalText(const Json::Value& doc, const char* record, const char* key,
                             std::optional<std::string>& text, std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isString()) {
    error = std::string(record) + " " + key + " must be text";
    return false;
  }
  text = value.asString();
  return true;
}

// A flag is true or false, or a number (non-zero is true).
inline bool readOptionalFlag(const Json::Value& doc, const char* record, const char* key,
                             std::optional<bool>& flag, std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isBool() && !value.isNumeric()) {
    error = std::string(record) + " " + key + " must be true or false";
    return false;
  }
  flag = asFlag(value);
  return true;
}

// Sets the member to the value, or removes it when the value is unset.
template <typename T>
void writeOptional(Json::Value& doc, const char* key, const std::optional<T>& value) {
  if (value) {
    doc[key] = *value;
  } else {
    doc.removeMember(key);
  }
}

}  // namespace server
