#include "varn/gc.h"

#include <ctime>
#include <set>
#include <vector>

#include "varn/escaped_text.h"
#include "varn/manifest.h"
#include "varn/storage.h"

namespace varn {
namespace {

void setErr(std::string* err, const std::string& message) {
  if (err) *err = message;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// True when obj may belong to a publish that has not written its manifest
// yet: changed less than grace seconds ago, or at a time the listing does
// not tell.
bool isYoung(const ObjectInfo& obj, std::int64_t now, std::int64_t grace) {
  if (grace <= 0) return false;
  return obj.lastModified < 0 || now - obj.lastModified < grace;
}

}  // namespace

bool deleteChannel(StorageProvider* store, const std::string& channel, std::string* err) {
  if (!store) {
    setErr(err, "no store");
    return false;
  }
  const std::string key = manifestKey(channel);
  if (!store->remove(key, err)) return false;
  // An unsigned channel has no signature object; its removal may fail freely.
  std::string ignored;
  store->remove(key + ".sig", &ignored);
  return true;
}

bool collectGarbage(StorageProvider* store, bool deleteGarbage, const GcProgress& progress,
                    GcStats* stats, std::string* err) {
  GcOptions options;
  options.deleteGarbage = deleteGarbage;
  options.graceSeconds = 0;
  options.progress = progress;
  return collectGarbage(store, options, stats, err);
}

bool collectGarbage(StorageProvider* store, const GcOptions& options, GcStats* stats,
                    std::string* err) {
  if (!store) {
    setErr(err, "no store");
    return false;
  }

  // Every manifest is read and understood before anything is removed: one that
  // cannot be read must never make its chunks look unused.
  std::vector<ObjectInfo> channels;
  if (!store->list("channels/", channels, err)) return false;
  GcStats s;
  std::set<std::string> referenced;
  for (const ObjectInfo& obj : channels) {
    if (!endsWith(obj.key, "/manifest.json")) continue;
    std::string bytes;
    if (!store->get(obj.key, bytes, err)) return false;
    Manifest manifest;
    std::string why;
    if (!parseManifest(bytes, manifest, &why)) {
      // a manifest that cannot be read must never make its chunks look unused
      setErr(err, escapedText(obj.key) + ": " + why);
      return false;
    }
    ++s.manifests;
    std::set<std::string> hashes;
    for (const ManifestFile& f : manifest.files)
      for (const ManifestChunk& c : f.chunks) hashes.insert(c.hash);
    for (const std::string& hash : hashes) referenced.insert(store->chunkKey(hash));
  }

  std::vector<ObjectInfo> chunks;
  if (!store->list("chunks/", chunks, err)) return false;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (const ObjectInfo& obj : chunks) {
    if (referenced.count(obj.key)) continue;
    if (isYoung(obj, now, options.graceSeconds)) {
      ++s.kept;
      continue;
    }
    bool deleted = false;
    if (options.deleteGarbage) {
      if (!store->remove(obj.key, err)) return false;
      deleted = true;
      ++s.deleted;
    }
    ++s.garbage;
    s.garbageBytes += obj.size;
    if (options.progress) options.progress(obj.key, obj.size, deleted);
  }

  s.referenced = referenced.size();
  s.chunkObjects = chunks.size();
  if (stats) *stats = s;
  return true;
}

}  // namespace varn
