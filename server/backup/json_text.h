// Parsing JSON text (request bodies, fetched manifests) without exceptions.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <string>

namespace server {

// False when the text is empty or not JSON.
bool parseJsonText(const std::string& text, Json::Value& out);

// A stored document through the server's JSON file reader; false, without
// throwing, when the path is not a readable regular file or does not parse.
bool loadJsonDocument(const std::filesystem::path& path, Json::Value& out);

}  // namespace server
