#include "json_text.h"

#include <json/reader.h>

#include <exception>
#include <memory>

#include "store.h"

namespace server {

bool parseJsonText(const std::string& text, Json::Value& out) {
  if (text.empty()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  // jsoncpp throws when nesting goes past its stack limit.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  out = std::move(value);
  return true;
}

}  // namespace server

namespace server {

bool loadJsonDocument(const std::filesystem::path& path, Json::Value& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  // The reader throws when a read fails part-way (a file replaced by a
  // folder in between, an I/O error).
  try {
    return loadJsonFile(path, out);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace server
