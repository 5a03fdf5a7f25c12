// The manifest as text: its one reader, its one writer, its key in a store,
// and loading it from a store with the signature, schema and channel checks.
#include <set>

#include "common/json_text.h"
#include "varn/hex.h"
#include "varn/manifest.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace varn {

namespace {

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

bool malformed(std::string* err, const std::string& what) {
  return fail(err, "malformed manifest: " + what);
}

// "schema" as a whole number: 1 and 1.0 are the same schema; anything that is
// not a whole number is no schema at all (0).
std::int64_t schemaOf(const Json::Value& doc) {
  const Json::Value* v = jsonMember(doc, "schema");
  if (!v || !v->isNumeric()) return 0;
  if (v->isInt64()) return v->asInt64();
  const double d = v->asDouble();
  return d == 1.0 ? 1 : 0;
}

bool readChunker(const Json::Value& doc, ManifestChunker& out) {
  const Json::Value* c = jsonMember(doc, "chunker");
  if (!c || !c->isObject()) return true;  // never read on the way back; defaults stand
  if (const Json::Value* v = jsonMember(*c, "algo"); v && v->isString()) out.algo = v->asString();
  if (const Json::Value* v = jsonMember(*c, "avg"); v && v->isUInt64()) out.avg = v->asUInt64();
  if (const Json::Value* v = jsonMember(*c, "max"); v && v->isUInt64()) out.max = v->asUInt64();
  if (const Json::Value* v = jsonMember(*c, "min"); v && v->isUInt64()) out.min = v->asUInt64();
  return true;
}

bool readFiles(const Json::Value& doc, std::vector<ManifestFile>& out, std::string* err) {
  const Json::Value* list = jsonMember(doc, "files");
  if (!list || list->isNull()) return true;
  if (!list->isArray()) return malformed(err, "\"files\" is not an array");
  out.reserve(list->size());
  for (Json::ArrayIndex i = 0; i < list->size(); ++i) {
    const Json::Value& f = (*list)[i];
    const Json::Value* path = jsonMember(f, "path");
    if (!path || !path->isString())
      return malformed(err, "file entry " + std::to_string(i) + " has no path");
    ManifestFile file;
    file.path = path->asString();
    const Json::Value* size = jsonMember(f, "size");
    if (!size || !size->isUInt64()) return malformed(err, "bad size for " + file.path);
    file.size = size->asUInt64();
    const Json::Value* chunks = jsonMember(f, "chunks");
    if (chunks && !chunks->isNull()) {
      if (!chunks->isArray()) return malformed(err, "bad chunk list for " + file.path);
      file.chunks.reserve(chunks->size());
      for (const Json::Value& c : *chunks) {
        const Json::Value* h = jsonMember(c, "h");
        const Json::Value* n = jsonMember(c, "n");
        if (!h || !h->isString() || !isChunkHash(h->asString()) || !n || !n->isUInt64())
          return malformed(err, "bad chunk entry in " + file.path);
        file.chunks.push_back({h->asString(), n->asUInt64()});
      }
    }
    out.push_back(std::move(file));
  }
  return true;
}

// The typed reading of a parsed document; see parseManifest.
bool manifestFromJson(const Json::Value& doc, Manifest& out, std::string* err) {
  if (!doc.isObject()) return malformed(err, "not a JSON object");
  Manifest m;
  m.schema = schemaOf(doc);
  m.build.clear();
  if (const Json::Value* v = jsonMember(doc, "build"); v && v->isString()) m.build = v->asString();
  if (const Json::Value* v = jsonMember(doc, "channel"); v && !v->isNull()) {
    if (!v->isString()) return malformed(err, "\"channel\" is not a string");
    m.channel = v->asString();
  }
  if (const Json::Value* v = jsonMember(doc, "created"); v && v->isInt64())
    m.created = v->asInt64();
  readChunker(doc, m.chunker);
  if (!readFiles(doc, m.files, err)) return false;
  out = std::move(m);
  return true;
}

}  // namespace

ManifestStats manifestStats(const Manifest& manifest) {
  ManifestStats s;
  std::set<std::string> seen;
  for (const ManifestFile& f : manifest.files) {
    ++s.files;
    s.totalBytes += f.size;
    for (const ManifestChunk& c : f.chunks) {
      ++s.chunks;
      if (seen.insert(c.hash).second) {
        ++s.uniqueChunks;
        s.uniqueBytes += c.size;
      }
    }
  }
  s.build = manifest.build;
  return s;
}

std::string writeManifest(const Manifest& manifest) {
  Json::Value doc(Json::objectValue);
  doc["build"] = manifest.build;
  if (manifest.channel) doc["channel"] = *manifest.channel;
  Json::Value chunker(Json::objectValue);
  chunker["algo"] = manifest.chunker.algo;
  chunker["avg"] = Json::UInt64(manifest.chunker.avg);
  chunker["max"] = Json::UInt64(manifest.chunker.max);
  chunker["min"] = Json::UInt64(manifest.chunker.min);
  doc["chunker"] = std::move(chunker);
  if (manifest.created) doc["created"] = Json::Int64(*manifest.created);
  Json::Value files(Json::arrayValue);
  for (const ManifestFile& f : manifest.files) {
    Json::Value chunks(Json::arrayValue);
    for (const ManifestChunk& c : f.chunks) {
      Json::Value entry(Json::objectValue);
      entry["h"] = c.hash;
      entry["n"] = Json::UInt64(c.size);
      chunks.append(std::move(entry));
    }
    Json::Value entry(Json::objectValue);
    entry["chunks"] = std::move(chunks);
    entry["path"] = f.path;
    entry["size"] = Json::UInt64(f.size);
    files.append(std::move(entry));
  }
  doc["files"] = std::move(files);
  doc["schema"] = Json::Int64(manifest.schema);
  const ManifestStats s = manifestStats(manifest);
  Json::Value stats(Json::objectValue);
  stats["chunks"] = Json::UInt64(s.chunks);
  stats["files"] = Json::UInt64(s.files);
  stats["total_bytes"] = Json::UInt64(s.totalBytes);
  stats["unique_bytes"] = Json::UInt64(s.uniqueBytes);
  stats["unique_chunks"] = Json::UInt64(s.uniqueChunks);
  doc["stats"] = std::move(stats);
  return writeJson(doc);
}

bool parseManifest(const std::string& text, Manifest& manifest, std::string* err) {
  try {
    Json::Value doc;
    if (!parseJson(text, doc, err)) return false;
    return manifestFromJson(doc, manifest, err);
  } catch (const std::exception& e) {
    return fail(err, std::string("manifest parse error: ") + e.what());
  }
}

std::string manifestKey(const std::string& channel) {
  return "channels/" + channel + "/manifest.json";
}

bool loadManifest(StorageProvider* store, const std::string& channel, const std::string& verifyKey,
                  Manifest& manifest, std::string* err) {
  try {
    if (!store) return fail(err, "no store to load the manifest of channel '" + channel + "' from");
    const std::string key = manifestKey(channel);
    std::string bytes;
    if (!store->get(key, bytes, err)) return false;

    // The signature is checked over the bytes as they came, before anything
    // in them is used.
    if (!verifyKey.empty()) {
      std::string signature;
      if (!store->get(key + ".sig", signature, nullptr))
        return fail(err, "channel '" + channel + "' has no signature but verification is required");
      if (!verifyDetached(verifyKey, bytes, signature, err)) return false;
    }

    Json::Value doc;
    if (!parseJson(bytes, doc, err)) return false;
    if (schemaOf(doc) != 1) return fail(err, "unsupported manifest schema");
    const Json::Value* theirs = jsonMember(doc, "channel");
    if (theirs && theirs->isString() && theirs->asString() != channel)
      return fail(err,
                  "manifest is for channel '" + theirs->asString() + "', not '" + channel + "'");
    return manifestFromJson(doc, manifest, err);
  } catch (const std::exception& e) {
    return fail(err, std::string("cannot load manifest: ") + e.what());
  }
}

}  // namespace varn
