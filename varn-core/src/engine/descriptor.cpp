// Sync descriptors: making one from a channel's manifest, and reading one.
#include "varn/descriptor.h"

#include <set>

#include "common/json_text.h"
#include "varn/manifest.h"
#include "varn/s3_signing.h"

namespace varn {
namespace {

// Callers may pass a null err when they want no message.
void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

}  // namespace

// The manifest is fetched and parsed first, since it alone tells which chunks need links.
// descriptor is assigned only at the end, so a failure leaves it as it was.
bool makeSyncDescriptor(StorageProvider* store, const S3Config& config, const std::string& channel,
                        std::int32_t lifetimeSeconds, std::string& descriptor, std::string* err) {
  if (!store) {
    setErr(err, "no store");
    return false;
  }
  const std::string key = manifestKey(channel);
  std::string bytes;
  if (!store->get(key, bytes, err)) return false;
  Manifest manifest;
  if (!parseManifest(bytes, manifest, err)) return false;
  // A set, so a chunk shared by files gets one link: files with chunks a, b and b, c give three
  // links.
  std::set<std::string> hashes;
  for (const ManifestFile& f : manifest.files)
    for (const ManifestChunk& c : f.chunks) hashes.insert(c.hash);

  Json::Value doc(Json::objectValue);
  doc["manifest_url"] = presignGetUrl(config, key, lifetimeSeconds);
  // Made without asking the store whether the signature exists; an unsigned channel has none and
  // still gets this link.
  doc["manifest_sig_url"] = presignGetUrl(config, key + ".sig", lifetimeSeconds);
  Json::Value chunks(Json::objectValue);
  for (const std::string& hash : hashes) {
    chunks[hash] = presignGetUrl(config, store->chunkKey(hash), lifetimeSeconds);
  }
  doc["chunks"] = std::move(chunks);
  doc["build"] = manifest.build;
  // A manifest without a creation time is written as 0, which a reader cannot tell from a real 0.
  doc["created"] = Json::Int64(manifest.created.value_or(0));
  doc["channel"] = manifest.channel.value_or(channel);
  descriptor = writeJson(doc);
  return true;
}

// Either URL pointer may be null when the caller does not need that link. The build, created and
// channel fields are not read here.
bool parseSyncDescriptor(const std::string& text, std::string* manifestUrl,
                         std::string* signatureUrl, ChunkUrlMap& chunkUrls, std::string* err) {
  Json::Value parsed;
  if (!parseJson(text, parsed, err)) return false;
  // Through a const reference, looking up a missing name gives null; on a non-const value it would
  // add the name.
  const Json::Value& doc = parsed;
  if (!doc.isObject()) {
    setErr(err, "sync descriptor is not a JSON object");
    return false;
  }
  // Everything is checked before any output is written.
  auto link = [&](const char* name, std::string& out) {
    const Json::Value& v = doc[name];
    // A missing link and a null one count the same: accepted, and returned as empty text.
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
  // Merges into the caller's map: with a and b there, a descriptor of b and c keeps a, replaces b
  // and adds c.
  for (auto& [hash, url] : found) chunkUrls[hash] = std::move(url);
  return true;
}

}  // namespace varn
