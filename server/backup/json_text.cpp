/*
 * Moves JSON between text, files and values: loading reads the whole file and hands it to the
 * parser used for request text, while storing styles the value and writes it atomically.
 */
#include "json_text.h"

#include "store/documents.h"
#include "varn/fileio.h"

namespace server {

bool parseJsonText(const std::string& text, Json::Value& out) {
  if (text.empty()) return false;
  return parseJson(text, out);
}

bool loadJsonDocument(const std::filesystem::path& path, Json::Value& out) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::string text;
  if (!varn::readWholeFile(path.string(), text)) return false;
  return parseJsonText(text, out);
}

bool writeJsonDocument(const std::filesystem::path& path, const Json::Value& doc, mode_t mode) {
  return writeFileAtomic(path, styledJson(doc), mode);
}

}  // namespace server
