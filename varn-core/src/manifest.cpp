#include "varn/manifest.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "path_order.h"
#include "varn/chunker.h"
#include "varn/hash.h"
#include "varn/http.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

std::string utf8Path(const fs::path& p) {
  std::string s = p.generic_string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

struct BuildFile {
  fs::path path;    // as walked: the root joined with the relative path
  std::string rel;  // relative path with "/" between elements
  PathKey key;      // sort key of rel
};

// Collects the regular files under a folder without entering linked folders.
// The relative path is that of the walked entry, so a linked file keeps its
// own place in the tree (never that of its target) and its bytes are read
// through the link.
bool collectFiles(const fs::path& root, std::vector<BuildFile>& files) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return false;
  const std::string prefix = root.native();
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    const std::string& full = it->path().native();
    if (full.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rel = full.substr(prefix.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) return false;
    std::string relText = utf8Path(fs::path(rel));
    PathKey key = pathKey(relText);
    files.push_back({it->path(), std::move(relText), std::move(key)});
  }
  return !ec;
}

}  // namespace

std::string manifestKey(const std::string& channel) {
  return "channels/" + channel + "/manifest.json";
}

bool parseJson(const std::string& text, Json::Value& out, std::string* err) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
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

std::string buildManifest(const std::string& root, ManifestStats* stats, std::string* err) {
  auto fail = [&](const std::string& message) {
    if (err) *err = message;
    return std::string();
  };
  try {
    const fs::path rootPath(root);
    std::error_code ec;
    fs::file_status st = fs::status(rootPath, ec);
    if (ec || !fs::exists(st)) return fail("path not found: " + root);

    std::vector<BuildFile> files;
    if (fs::is_directory(st)) {
      if (!collectFiles(rootPath, files)) return fail("walk error under " + root);
      std::sort(files.begin(), files.end(), [](const BuildFile& a, const BuildFile& b) {
        return a.key != b.key ? a.key < b.key : a.rel < b.rel;
      });
    } else {
      files.push_back({rootPath, utf8Path(rootPath.filename()), {}});
    }

    const ChunkerParams params = defaultChunkerParams();
    Json::Value doc(Json::objectValue);
    doc["schema"] = 1;
    Json::Value chunker(Json::objectValue);
    chunker["algo"] = "fastcdc-gear";
    chunker["avg"] = Json::UInt64(params.avg);
    chunker["max"] = Json::UInt64(params.max);
    chunker["min"] = Json::UInt64(params.min);
    doc["chunker"] = chunker;

    ManifestStats counts;
    std::string buildText;
    std::unordered_set<std::string> seen;
    Json::Value fileList(Json::arrayValue);

    for (const BuildFile& f : files) {
      const std::string shown = utf8Path(f.path);
      std::error_code sizeEc;
      std::uintmax_t size = fs::file_size(f.path, sizeEc);
      if (sizeEc) return fail("cannot stat " + shown);

      buildText += f.rel;
      buildText += '\0';
      buildText += std::to_string(size);
      buildText += '\n';

      Json::Value chunks(Json::arrayValue);
      std::uint64_t covered = 0;
      bool gap = false;
      std::string chunkErr;
      bool ok = chunkFile(
          f.path.string(), params,
          [&](const Chunk& c) {
            if (gap) return;
            if (c.offset != covered) {
              gap = true;
              return;
            }
            covered += c.size;
            Json::Value entry(Json::objectValue);
            entry["h"] = c.hash;
            entry["n"] = Json::UInt64(c.size);
            chunks.append(std::move(entry));
            buildText += c.hash;
            buildText += ':';
            buildText += std::to_string(c.size);
            buildText += '\n';
            ++counts.chunks;
            counts.totalBytes += c.size;
            if (seen.insert(c.hash).second) {
              ++counts.uniqueChunks;
              counts.uniqueBytes += c.size;
            }
          },
          &chunkErr);
      if (!ok) return fail(chunkErr);
      if (gap) return fail("chunk gap in " + shown);
      if (covered != size) return fail("chunk coverage mismatch in " + shown);

      Json::Value entry(Json::objectValue);
      entry["chunks"] = std::move(chunks);
      entry["path"] = f.rel;
      entry["size"] = Json::UInt64(size);
      fileList.append(std::move(entry));
      ++counts.files;
    }

    counts.build = blake3Hex(buildText);
    doc["files"] = std::move(fileList);
    doc["build"] = counts.build;
    Json::Value statsJson(Json::objectValue);
    statsJson["chunks"] = Json::UInt64(counts.chunks);
    statsJson["files"] = Json::UInt64(counts.files);
    statsJson["total_bytes"] = Json::UInt64(counts.totalBytes);
    statsJson["unique_bytes"] = Json::UInt64(counts.uniqueBytes);
    statsJson["unique_chunks"] = Json::UInt64(counts.uniqueChunks);
    doc["stats"] = std::move(statsJson);

    std::string text = writeJson(doc);
    if (stats) *stats = counts;
    return text;
  } catch (const std::exception& e) {
    return fail("cannot build manifest of " + root + ": " + e.what());
  }
}

namespace {

bool isCount(const Json::Value& v) { return v.isUInt64(); }

// Every member that the engine reads from a manifest, when present, must have
// the type it is read as; jsoncpp throws on a read of the wrong type.
bool checkTypes(const Json::Value& doc, std::string* err) {
  auto bad = [&](const std::string& what) {
    if (err) *err = "malformed manifest: " + what;
    return false;
  };
  if (doc.isMember("channel") && !doc["channel"].isString())
    return bad("\"channel\" is not a string");
  if (doc.isMember("build") && !doc["build"].isString()) return bad("\"build\" is not a string");
  if (doc.isMember("created") && !doc["created"].isInt64())
    return bad("\"created\" is not an integer");
  if (!doc.isMember("files")) return true;
  const Json::Value& files = doc["files"];
  if (!files.isArray()) return bad("\"files\" is not an array");
  for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
    const Json::Value& f = files[i];
    const std::string at = "files[" + std::to_string(i) + "]";
    if (!f.isObject()) return bad(at + " is not an object");
    if (f.isMember("path") && !f["path"].isString()) return bad(at + ".path is not a string");
    if (f.isMember("size") && !isCount(f["size"]))
      return bad(at + ".size is not a non-negative integer");
    if (!f.isMember("chunks")) continue;
    const Json::Value& chunks = f["chunks"];
    if (!chunks.isArray()) return bad(at + ".chunks is not an array");
    for (Json::ArrayIndex j = 0; j < chunks.size(); ++j) {
      const Json::Value& c = chunks[j];
      const std::string cat = at + ".chunks[" + std::to_string(j) + "]";
      if (!c.isObject()) return bad(cat + " is not an object");
      if (c.isMember("h") && !c["h"].isString()) return bad(cat + ".h is not a string");
      if (c.isMember("n") && !isCount(c["n"])) return bad(cat + ".n is not a non-negative integer");
    }
  }
  return true;
}

}  // namespace

bool checkManifestTypes(const Json::Value& manifest, std::string* err) {
  if (!manifest.isObject()) {
    if (err) *err = "malformed manifest: not a JSON object";
    return false;
  }
  return checkTypes(manifest, err);
}

bool loadManifest(StorageProvider* store, const std::string& channel,
                  const std::string& manifestUrl, const std::string& verifyKey,
                  const std::string& signatureUrl, Json::Value& manifest, std::string* err) {
  auto fail = [&](const std::string& message) {
    if (err) *err = message;
    return false;
  };
  try {
    const std::string key = manifestKey(channel);
    std::string bytes;
    if (!manifestUrl.empty()) {
      long status = 0;
      std::string e;
      if (!httpGet(manifestUrl, &bytes, &status, &e)) return fail(e);
      if (status / 100 != 2) return fail("manifest URL -> HTTP " + std::to_string(status));
    } else {
      if (!store) return fail("no store to load the manifest of channel '" + channel + "' from");
      std::string e;
      if (!store->get(key, bytes, &e)) return fail(e);
    }

    if (!verifyKey.empty()) {
      std::string signature;
      bool haveSignature = false;
      if (!signatureUrl.empty()) {
        long status = 0;
        haveSignature = httpGet(signatureUrl, &signature, &status, nullptr) && status / 100 == 2;
      } else if (manifestUrl.empty() && store) {
        haveSignature = store->get(key + ".sig", signature, nullptr);
      }
      if (!haveSignature)
        return fail("channel '" + channel + "' has no signature but verification is required");
      std::string e;
      if (!verifyDetached(verifyKey, bytes, signature, &e)) return fail(e);
    }

    Json::Value doc;
    std::string e;
    if (!parseJson(bytes, doc, &e)) return fail(e);
    const Json::Value* schema = doc.isObject() ? doc.find("schema", "schema" + 6) : nullptr;
    if (!schema || !schema->isNumeric() || schema->asDouble() != 1.0)
      return fail("unsupported manifest schema");
    if (doc.isMember("channel") && doc["channel"].isString() &&
        doc["channel"].asString() != channel) {
      return fail("manifest is for channel '" + doc["channel"].asString() + "', not '" + channel +
                  "'");
    }
    if (!checkTypes(doc, &e)) return fail(e);
    manifest = std::move(doc);
    return true;
  } catch (const std::exception& ex) {
    return fail(std::string("cannot load manifest: ") + ex.what());
  }
}

}  // namespace varn
