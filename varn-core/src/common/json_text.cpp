/*
 * Wraps jsoncpp so that a failed parse comes back as false with one form of message, whether the
 * reader reports the problem or throws it.
 */
#include "common/json_text.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cstring>
#include <exception>
#include <memory>

namespace varn {

bool parseJson(const std::string& text, Json::Value& out, std::string* err) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // Parsing into a local value leaves the caller's out untouched on failure.
  Json::Value value;
  std::string report;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &value, &report);
  } catch (const std::exception& e) {
    // jsoncpp throws when nesting goes past its depth limit.
    report = e.what();
    ok = false;
  }
  if (!ok) {
    if (err) *err = "manifest parse error: " + report;
    return false;
  }
  out = std::move(value);
  return true;
}

std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value);
}

const Json::Value* jsonMember(const Json::Value& object, const char* name) {
  // The type is tested first because jsoncpp's find raises an error on values such as arrays,
  // strings and numbers.
  return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

}  // namespace varn
