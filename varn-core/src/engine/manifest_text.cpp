// The manifest as text: its one reader, its one writer, its key in a store,
// and loading it from a store with the signature, schema and channel checks.
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/json_text.h"
#include "engine/manifest_reader.h"
#include "engine/push_claims.h"
#include "platform/sleep_counting_clock.h"
#include "varn/escaped_text.h"
#include "varn/gc.h"
#include "varn/manifest.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace varn {

namespace {

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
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
    ManifestReading reading;
    if (!readManifestText(text, reading, err)) return false;
    if (!reading.malformed.empty()) return fail(err, reading.malformed);
    manifest = std::move(reading.manifest);
    return true;
  } catch (const std::exception& e) {
    return fail(err, std::string("manifest parse error: ") + e.what());
  }
}

std::string manifestKey(const std::string& channel) {
  return "channels/" + channel + "/manifest.json";
}

bool checkChannelName(const std::string& channel, std::string* err) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = channel.find('/', start);
    const std::string element =
        channel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (element.empty() || element == "." || element == "..")
      return fail(err, "'" + escapedText(channel) +
                           "' cannot be a channel name: an empty name, or one with an empty, \".\" "
                           "or \"..\" part between slashes, does not name a channel of its own in "
                           "the bucket");
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

// After a failed read of a signature (why): true when it is known not to be
// there. The store or the link answered 404, the links hold none for it, or
// a look at the store finds nothing under its key.
bool signatureAbsent(StorageProvider* store, const std::string& key, const std::string& why) {
  const std::string notFound = " -> HTTP 404";
  if (why == "no signature link" || why.find(notFound) != std::string::npos) return true;
  const HeadResult seen = store->head(key, nullptr);
  return !seen.exists && seen.status == 404;
}

// Whether a push of build to channel is under way, as its record under
// "pushes/" tells (a push keeps it from before its first chunk until its
// signature is written): kCannotTell when the store cannot be listed (a
// store of links) or a record cannot be read.
enum class PushUnderWay { kYes, kNo, kCannotTell };

PushUnderWay pushUnderWay(StorageProvider* store, const std::string& channel,
                          const std::string& build) {
  std::vector<ObjectInfo> records;
  if (!store->list(kPushClaimPrefix, records, nullptr)) return PushUnderWay::kCannotTell;
  std::int64_t now = -1;
  if (!records.empty() && !store->storeTime(now, nullptr)) now = -1;
  bool unread = false;
  for (const ObjectInfo& record : records) {
    // A record not renewed within the expiry is a push that died.
    if (now >= 0 && record.lastModified >= 0 &&
        now - record.lastModified >= kPushClaimExpirySeconds)
      continue;
    std::string text;
    PushClaim claim;
    if (!store->get(record.key, text, nullptr) || !parsePushClaim(text, claim, nullptr)) {
      unread = true;  // gone since the listing, or of another version
      continue;
    }
    if (claim.channel == channel && claim.build == build) return PushUnderWay::kYes;
  }
  return unread ? PushUnderWay::kCannotTell : PushUnderWay::kNo;
}

// How long a verifying load that cannot see the pushes under way reads a
// manifest and a signature that do not match again, waiting for the
// signature of a push that has written its manifest, and how often.
constexpr std::chrono::seconds kSignatureFollow(5);
constexpr std::chrono::milliseconds kSignatureLook(250);

// True when the manifest or its signature is another than bytes and
// signature when read again (either read failing counts as unchanged).
bool pairMoved(StorageProvider* store, const std::string& key, const std::string& bytes,
               const std::string& signature) {
  std::string manifestNow, signatureNow;
  return store->get(key, manifestNow, nullptr) &&
         (manifestNow != bytes ||
          (store->get(key + ".sig", signatureNow, nullptr) && signatureNow != signature));
}

}  // namespace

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
      std::string why;
      if (!store->get(key + ".sig", signature, &why)) {
        // Only a signature the store says is not there is missing: one it
        // could not deliver (an error, a time limit, a refused link) may be
        // there, and the channel is not called unsigned for it.
        if (signatureAbsent(store, key + ".sig", why))
          return fail(err,
                      "channel '" + channel + "' has no signature but verification is required");
        return fail(err,
                    "cannot read the signature of channel '" + escapedText(channel) + "': " + why);
      }
      if (!verifyDetached(verifyKey, bytes, signature, err)) {
        // A push writes its manifest, then its signature: a read between
        // the two, or a push between the two reads, pairs one build's
        // manifest with another's signature. Read both again: when either
        // has moved, the channel changed meanwhile, and that is what is said.
        const std::string changed = "channel '" + escapedText(channel) +
                                    "' changed while its manifest and signature were read (a "
                                    "push came between the two) - sync again";
        if (pairMoved(store, key, bytes, signature)) return fail(err, changed);
        // Neither has moved: a push of this very build whose signature has
        // not followed its manifest yet is known by its record, and its
        // signature is the earlier build's. Without one (or once the
        // signature has not followed it for a while, where records cannot
        // be seen) the signature is simply not this manifest's.
        // (A manifest that does not parse, or names no build, no push wrote.)
        Manifest read;
        const PushUnderWay push = parseManifest(bytes, read, nullptr) && !read.build.empty()
                                      ? pushUnderWay(store, channel, read.build)
                                      : PushUnderWay::kNo;
        if (push == PushUnderWay::kYes)
          return fail(err, "channel '" + escapedText(channel) +
                               "' is signed for an earlier build: a push of build " +
                               escapedText(read.build) +
                               " has written its manifest and not yet its signature - sync again");
        const auto end = platform::SleepCountingClock::now() +
                         (push == PushUnderWay::kNo ? std::chrono::seconds(0) : kSignatureFollow);
        do {
          if (pairMoved(store, key, bytes, signature)) return fail(err, changed);
          if (platform::SleepCountingClock::now() >= end) break;
          std::this_thread::sleep_for(kSignatureLook);
        } while (true);
        return false;
      }
    }

    ManifestReading reading;
    const bool parsed = readManifestText(bytes, reading, err);
    std::string().swap(bytes);  // the text is no longer needed
    if (!parsed) return false;
    if (reading.manifest.schema != 1) return fail(err, "unsupported manifest schema");
    const std::optional<std::string>& theirs = reading.manifest.channel;
    if (theirs && *theirs != channel)
      return fail(err, "manifest is for channel '" + escapedText(*theirs) + "', not '" +
                           escapedText(channel) + "'");
    if (!reading.malformed.empty()) return fail(err, reading.malformed);
    manifest = std::move(reading.manifest);
    return true;
  } catch (const std::exception& e) {
    return fail(err, std::string("cannot load manifest: ") + e.what());
  }
}

}  // namespace varn
