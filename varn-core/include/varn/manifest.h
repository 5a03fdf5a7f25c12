// The manifest of a build: building it from a folder, its key in a store,
// the JSON reader of the engine, and loading it back with its checks.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace varn {

class StorageProvider;

struct ManifestStats {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t uniqueChunks = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t uniqueBytes = 0;
  std::string build;  // BLAKE3 hex of the build text
};

// The manifest JSON of a folder or a single file (two-blank indentation, no
// final line feed), or "" on failure with the message in err.
std::string buildManifest(const std::string& root, ManifestStats* stats = nullptr,
                          std::string* err = nullptr);

// "channels/" + channel + "/manifest.json"
std::string manifestKey(const std::string& channel);

// Reads JSON text; errors read "manifest parse error: " + the reader's report.
bool parseJson(const std::string& text, Json::Value& out, std::string* err = nullptr);

// Writes a document the way manifests and descriptors are written: jsoncpp's
// stream writer with an indentation of two blanks, everything else default.
std::string writeJson(const Json::Value& value);

// True when every member that the engine reads from a manifest has, when it
// is present, the type it is read as: "channel" and "build" text, "created" an
// integer, "files" an array of objects whose "path" is text, "size" a
// non-negative integer and "chunks" an array of objects with text "h" and
// non-negative integer "n". Error: "malformed manifest: " + what is wrong.
// loadManifest applies it; code that reads a manifest through parseJson alone
// can call it before reading members.
bool checkManifestTypes(const Json::Value& manifest, std::string* err = nullptr);

// Loads a channel's manifest from the store (manifestUrl empty) or from a
// presigned link, checks the detached signature when verifyKey is given, then
// the schema and the channel, then the member types (checkManifestTypes). The
// manifest is left untouched on failure.
bool loadManifest(StorageProvider* store, const std::string& channel,
                  const std::string& manifestUrl, const std::string& verifyKey,
                  const std::string& signatureUrl, Json::Value& manifest,
                  std::string* err = nullptr);

}  // namespace varn
