/*
 * Turns a channel's stored manifest into a JSON descriptor of presigned links, and reads the links
 * back out of such a descriptor. makeSyncDescriptor fetches and parses the manifest, takes its
 * distinct chunk hashes from manifestChunkHashes and signs one link for each, all with the same
 * lifetime. parseSyncDescriptor takes up only the links and passes over build, created and
 * channel. On failure the functions return false and leave their result arguments as they were.
 */
#include "varn/descriptor.h"

#include <cstring>

#include "varn/manifest.h"
#include "varn/s3_signing.h"

namespace varn {
namespace {

void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

// The member of an object value, or null when it has none (never throws).
const Json::Value* member(const Json::Value& object, const char* name) {
  return object.isObject() ? object.find(name, name + std::strlen(name)) : nullptr;
}

// A member copied from the manifest, or the fallback when it has none.
Json::Value memberOr(const Json::Value& manifest, const char* name, const Json::Value& fallback) {
  const Json::Value* v = member(manifest, name);
  return v ? *v : fallback;
}

}  // namespace

bool manifestChunkHashes(const Json::Value& manifest, std::set<std::string>& hashes,
                         std::string* err) {
  // jsoncpp throws when a member is read from a value that is not an object,
  // so every level is checked before it is entered.
  if (!manifest.isObject()) {
    setErr(err, "manifest is not a JSON object");
    return false;
  }
  // On a const value, [] yields null for a missing member, so a missing list and an explicit null
  // are treated alike: no chunks, no error.
  const Json::Value& files = manifest["files"];
  if (files.isNull()) return true;
  if (!files.isArray()) {
    setErr(err, "manifest \"files\" is not an array");
    return false;
  }
  // Gathered apart so that a bad entry late in the manifest leaves the caller's set untouched; a
  // chunk shared by two files counts once.
  std::set<std::string> found;
  for (const Json::Value& file : files) {
    if (!file.isObject()) {
      setErr(err, "manifest file entry is not an object");
      return false;
    }
    const Json::Value& chunks = file["chunks"];
    if (chunks.isNull()) continue;
    if (!chunks.isArray()) {
      setErr(err, "manifest \"chunks\" of a file is not an array");
      return false;
    }
    for (const Json::Value& chunk : chunks) {
      const Json::Value* h = member(chunk, "h");
      if (!h || !h->isString()) {
        setErr(err, "manifest chunk entry has no text \"h\"");
        return false;
      }
      found.insert(h->asString());
    }
  }
  // Adds to what the set already holds; nothing is cleared first.
  hashes.merge(found);
  return true;
}

bool makeSyncDescriptor(StorageProvider* store, const S3Config& config, const std::string& channel,
                        std::int32_t lifetimeSeconds, std::string& descriptor, std::string* err) {
  if (!store) {
    setErr(err, "no store");
    return false;
  }
  const std::string key = manifestKey(channel);
  std::string bytes;
  if (!store->get(key, bytes, err)) return false;
  Json::Value manifest;
  if (!parseJson(bytes, manifest, err)) return false;
  std::set<std::string> hashes;
  if (!manifestChunkHashes(manifest, hashes, err)) return false;

  Json::Value doc(Json::objectValue);
  doc["manifest_url"] = presignGetUrl(config, key, lifetimeSeconds);
  // Signed without asking the store whether a signature exists.
  doc["manifest_sig_url"] = presignGetUrl(config, key + ".sig", lifetimeSeconds);
  // Starts as an object so that a manifest without chunks gives {} and not null.
  Json::Value chunks(Json::objectValue);
  for (const std::string& hash : hashes) {
    chunks[hash] = presignGetUrl(config, store->chunkKey(hash), lifetimeSeconds);
  }
  doc["chunks"] = std::move(chunks);
  doc["build"] = memberOr(manifest, "build", "");
  doc["created"] = memberOr(manifest, "created", 0);
  doc["channel"] = memberOr(manifest, "channel", channel);
  descriptor = writeJson(doc);
  return true;
}

bool parseSyncDescriptor(const std::string& text, std::string* manifestUrl,
                         std::string* signatureUrl, std::map<std::string, std::string>& chunkUrls,
                         std::string* err) {
  Json::Value parsed;
  if (!parseJson(text, parsed, err)) return false;
  // Read through a const reference because [] on a mutable value would insert the missing member.
  const Json::Value& doc = parsed;
  if (!doc.isObject()) {
    setErr(err, "sync descriptor is not a JSON object");
    return false;
  }
  // Everything is checked before any output is written.
  auto link = [&](const char* name, std::string& out) {
    const Json::Value& v = doc[name];
    // A missing link is no error; the caller gets an empty string.
    if (v.isNull()) {
      out.clear();
      return true;
    }
    if (!v.isString()) {
      setErr(err, std::string("sync descriptor \"") + name + "\" is not a text");
      return false;
    }
    out = v.asString();
    return true;
  };
  std::string manifest, signature;
  if (!link("manifest_url", manifest) || !link("manifest_sig_url", signature)) return false;
  const Json::Value& chunks = doc["chunks"];
  if (!chunks.isNull() && !chunks.isObject()) {
    setErr(err, "sync descriptor \"chunks\" is not an object");
    return false;
  }
  std::map<std::string, std::string> found;
  if (chunks.isObject()) {
    for (auto it = chunks.begin(); it != chunks.end(); ++it) {
      if (!it->isString()) {
        setErr(err, "sync descriptor link of chunk " + it.name() + " is not a text");
        return false;
      }
      found[it.name()] = it->asString();
    }
  }
  if (manifestUrl) *manifestUrl = std::move(manifest);
  if (signatureUrl) *signatureUrl = std::move(signature);
  // Links are merged into the caller's map: one holding a and b, given b and c, ends with a, b and
  // c, where b has the new link.
  for (auto& [hash, url] : found) chunkUrls[hash] = std::move(url);
  return true;
}

}  // namespace varn
