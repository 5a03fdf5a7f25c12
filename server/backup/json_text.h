// Parsing JSON text (request bodies, fetched manifests) without exceptions.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace server {

// False when the text is empty or not JSON.
bool parseJsonText(const std::string& text, Json::Value& out);

// A stored document through the server's JSON file reader; false, without
// throwing, when the path is not a readable regular file or does not parse.
bool loadJsonDocument(const std::filesystem::path& path, Json::Value& out);

// Stores the document in the server's JSON style through its atomic writer
// (the file has the mode from its first byte).
bool writeJsonDocument(const std::filesystem::path& path, const Json::Value& doc, mode_t mode);

}  // namespace server
