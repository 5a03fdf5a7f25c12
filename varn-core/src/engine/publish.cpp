// Publishing a folder to a channel: build its manifest, upload the chunks the
// store lacks, then write the manifest and its signature.
//
// By default requests go to the store one at a time and in hash order. The
// expensive part of an upload, reading the chunk again, checking its hash and
// compressing it (at level 12, or at a fast level when a sample of it does
// not shrink), runs on a pool of one thread per core ahead of the request
// thread: HEADs run ahead in hash order, each missing chunk is handed to the
// pool, and PUTs follow in hash order as their payloads become ready. At
// most two chunks per core are in memory at once.
//
// With several chunks side by side, each of a bounded number of workers
// takes one chunk at a time through its probe, its preparation and its PUT;
// results are taken back in hash order, so the first failure in that order
// names the error. A listing of the store's chunks can replace the probes.
#include "varn/publish.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/work_pool.h"
#include "engine/channel_writer.h"
#include "engine/install_dir.h"
#include "engine/install_files.h"
#include "engine/push_claims.h"
#include "platform/open_beneath.h"
#include "varn/compress.h"
#include "varn/escaped_text.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/manifest.h"
#include "varn/signing.h"
#include "varn/storage.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

constexpr int kChunkCompressionLevel = 12;

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// First place in the build where a chunk occurs.
struct ChunkSource {
  std::string file;     // path to open
  std::string display;  // the same path for messages (UTF-8, "/" separators)
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// What goes up for one missing chunk: the zstd frame when it is strictly
// shorter than the chunk, else the chunk itself.
struct Payload {
  bool ok = false;
  std::string bytes;
  std::int64_t rawSize = 0;
  std::string err;
};

Payload preparePayload(const ChunkSource& src, const std::string& hash) {
  Payload p;
  std::string raw;
  if (!readFileRange(src.file, src.offset, src.size, raw)) {
    p.err = "cannot read chunk bytes from " + src.display;
    return p;
  }
  if (blake3Hex(raw) != hash) {
    p.err = "chunk hash mismatch reading " + src.display + " (file changed under us?)";
    return p;
  }
  p.rawSize = static_cast<std::int64_t>(raw.size());
  p.bytes = storedChunk(std::move(raw), kChunkCompressionLevel);
  p.ok = true;
  return p;
}

// The chunk table of step "locate": every distinct hash with the first file,
// offset and size where it occurs, files in manifest order. Ordered by hash.
void locateChunks(const std::string& folder, const Manifest& manifest,
                  std::map<std::string, ChunkSource>& table) {
  std::error_code ec;
  const bool singleFile = !fs::is_directory(fs::path(folder), ec);
  for (const ManifestFile& f : manifest.files) {
    fs::path file = singleFile ? fs::path(folder) : installPath(folder, f.path);
    std::string display = displayPath(file);
    std::uint64_t offset = 0;
    for (const ManifestChunk& c : f.chunks) {
      table.try_emplace(c.hash, ChunkSource{file.string(), display, offset, c.size});
      offset += c.size;
    }
  }
}

// The bytes of the build's distinct chunks settled so far, told to the
// caller's progress callback.
class Settled {
 public:
  Settled(const std::map<std::string, ChunkSource>& table, const PublishProgress& progress)
      : progress_(progress) {
    for (const auto& entry : table) total_ += entry.second.size;
  }
  void add(std::uint64_t bytes) {
    done_ += bytes;
    if (progress_) progress_(done_, total_);
  }

 private:
  const PublishProgress& progress_;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
};

// Requests one after another: HEADs in hash order, the payloads of missing
// chunks prepared on the pool, PUTs in hash order.
bool uploadInHashOrder(StorageProvider* store, const std::map<std::string, ChunkSource>& table,
                       bool reupload, PublishStats& st, std::vector<const std::string*>& present,
                       Settled& settled, std::string* err) {
  std::string message;
  WorkPool pool;
  const std::size_t maxInMemory = 2 * pool.size();
  struct Pending {
    std::string key;
    std::future<Payload> payload;
  };
  std::deque<Pending> pending;
  auto next = table.begin();
  std::string headFailure;  // stops the HEADs; PUTs before it still go out

  for (;;) {
    if (headFailure.empty() && next != table.end() && pending.size() < maxInMemory) {
      const std::string chunkKey = store->chunkKey(next->first);
      HeadResult head;
      if (reupload)
        head.status = 404;  // every chunk goes up, over whatever the store holds
      else
        head = store->head(chunkKey, &message);
      if (head.status == 0) {
        headFailure = "HEAD " + chunkKey + " failed: " + message;
      } else if (head.exists) {
        ++st.alreadyPresent;
        present.push_back(&next->first);
        settled.add(next->second.size);
      } else {
        ChunkSource src = next->second;
        std::string hash = next->first;
        pending.push_back(
            {chunkKey, pool.submit([src, hash] { return preparePayload(src, hash); })});
      }
      ++next;
      continue;
    }
    if (pending.empty()) break;
    Payload p = pending.front().payload.get();
    const std::string chunkKey = std::move(pending.front().key);
    pending.pop_front();
    if (!p.ok) return fail(err, p.err);
    if (!store->put(chunkKey, p.bytes, err)) return false;
    ++st.uploaded;
    st.bytesRaw += p.rawSize;
    st.bytesStored += static_cast<std::int64_t>(p.bytes.size());
    settled.add(static_cast<std::uint64_t>(p.rawSize));
  }
  if (!headFailure.empty()) return fail(err, headFailure);
  return true;
}

// Outcomes of the side-by-side upload that may wait, per worker, behind the
// chunk whose outcome is taken next.
constexpr std::size_t kOutcomesAheadPerWorker = 4;

// One chunk of the side-by-side upload: what it needs and what came of it.
struct ChunkJob {
  const std::string* hash;
  const ChunkSource* source;
  bool probe;  // HEAD first; otherwise the chunk is known to be missing
};

struct ChunkOutcome {
  bool ok = false;
  bool present = false;
  std::int64_t rawSize = 0;
  std::int64_t storedSize = 0;
  std::string err;
};

ChunkOutcome sendChunk(StorageProvider& store, const ChunkJob& job, const std::atomic<bool>& stop) {
  ChunkOutcome out;
  if (stop.load()) return out;  // an earlier chunk failed; this one is never looked at
  const std::string key = store.chunkKey(*job.hash);
  std::string message;
  if (job.probe) {
    HeadResult head = store.head(key, &message);
    if (head.status == 0) {
      out.err = "HEAD " + key + " failed: " + message;
      return out;
    }
    if (head.exists) {
      out.ok = out.present = true;
      return out;
    }
  }
  Payload p = preparePayload(*job.source, *job.hash);
  if (!p.ok) {
    out.err = std::move(p.err);
    return out;
  }
  if (!store.put(key, p.bytes, &message)) {
    out.err = std::move(message);
    return out;
  }
  out.ok = true;
  out.rawSize = p.rawSize;
  out.storedSize = static_cast<std::int64_t>(p.bytes.size());
  return out;
}

// The keys the store lists under "chunks/"; false when it could not list them.
bool listChunkKeys(StorageProvider& store, std::unordered_set<std::string>& keys) {
  std::vector<ObjectInfo> listed;
  if (!store.list("chunks/", listed, nullptr)) return false;
  keys.reserve(listed.size());
  for (ObjectInfo& info : listed) keys.insert(std::move(info.key));
  return true;
}

bool uploadSideBySide(StorageProvider* store, const std::map<std::string, ChunkSource>& table,
                      const PublishOptions& options, PublishStats& st,
                      std::vector<const std::string*>& present, Settled& settled,
                      std::string* err) {
  std::unordered_set<std::string> listed;
  // Uploading every chunk again, none is looked up: each is taken as missing.
  const bool known =
      options.reuploadChunks || (options.listChunks && listChunkKeys(*store, listed));
  std::vector<ChunkJob> jobs;
  jobs.reserve(table.size());
  for (const auto& [hash, source] : table) {
    if (known && listed.count(store->chunkKey(hash))) {
      ++st.alreadyPresent;
      present.push_back(&hash);
      settled.add(source.size);
      continue;
    }
    jobs.push_back({&hash, &source, !known});
  }
  listed.clear();
  if (jobs.empty()) return true;

  const std::size_t workers =
      std::max<std::size_t>(1, std::min(options.parallelChunks, jobs.size()));
  WorkPool pool(workers);
  std::atomic<bool> stop(false);
  std::string failure;
  // Only a chunk under way holds its bytes; a finished one waiting for its
  // turn holds its outcome, so a slow chunk need not keep the others idle.
  const std::size_t ahead = kOutcomesAheadPerWorker * workers;
  const bool ok = forEachInOrder(
      pool, jobs.size(), ahead, stop,
      [&](std::size_t i) { return sendChunk(*store, jobs[i], stop); },
      [&](std::size_t i, ChunkOutcome&& out) {
        if (!out.ok) {
          failure = std::move(out.err);
          return false;
        }
        if (out.present) {
          ++st.alreadyPresent;
          present.push_back(jobs[i].hash);
        } else {
          ++st.uploaded;
          st.bytesRaw += out.rawSize;
          st.bytesStored += out.storedSize;
        }
        settled.add(jobs[i].source->size);
        return true;
      });
  return ok || fail(err, failure);
}

// A deleting gc that read the manifests and push records before this push
// wrote its record may take chunks the push found present (old, and used by
// nothing then): a manifest written over them would name chunks no sync can
// fetch. Once every such gc has read the records again (and so keeps this
// push's chunks), each such chunk is looked at again and put back when it
// has gone; only then is the manifest written. Chunks counted as uploaded
// already (a push that uploads every chunk again) change no count when they
// are put back.
bool restoreVanishedChunks(StorageProvider* store, const std::map<std::string, ChunkSource>& table,
                           const std::vector<const std::string*>& present,
                           const PublishOptions& options, PublishStats& st, std::string* err) {
  const bool counted = options.reuploadChunks;
  if (present.empty()) return true;
  std::vector<ChunkJob> jobs;
  jobs.reserve(present.size());
  for (const std::string* hash : present) jobs.push_back({hash, &table.at(*hash), true});
  const std::size_t workers =
      std::max<std::size_t>(1, std::min(options.parallelChunks, jobs.size()));
  WorkPool pool(workers);
  std::atomic<bool> stop(false);
  std::string failure;
  const bool ok = forEachInOrder(
      pool, jobs.size(), kOutcomesAheadPerWorker * workers, stop,
      [&](std::size_t i) { return sendChunk(*store, jobs[i], stop); },
      [&](std::size_t i, ChunkOutcome&& out) {
        if (!out.ok) {
          failure = "the chunk " + store->chunkKey(*jobs[i].hash) +
                    " was removed by a gc meanwhile and could not be put back: " + out.err +
                    " - channel '" + options.channel + "' was not changed";
          return false;
        }
        if (!out.present && !counted) {
          --st.alreadyPresent;
          ++st.uploaded;
          st.bytesRaw += out.rawSize;
          st.bytesStored += out.storedSize;
        }
        return true;
      });
  return ok || fail(err, failure);
}

// False, naming the file, when a sync holds one of the build's files locked:
// a ".part" it is writing right now, whose bytes are not a file of any build.
bool noSyncWrites(const std::string& folder, const Manifest& manifest, std::string* err) {
  std::error_code ec;
  const bool singleFile = !fs::is_directory(fs::path(folder), ec);
  const UniqueFd root(singleFile ? -1 : ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const ManifestFile& f : manifest.files) {
    if (!isTemporaryName(f.path.substr(f.path.rfind('/') + 1))) continue;
    const UniqueFd file(singleFile
                            ? ::open(folder.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                            : platform::openBeneath(root.get(), f.path));
    if (file && !lockWithoutWaiting(file.get(), LOCK_SH))
      return fail(err, "a sync is writing " +
                           escapedText(displayPath(singleFile ? fs::path(folder)
                                                              : installPath(folder, f.path))) +
                           " - push the folder once it has finished");
  }
  return true;
}

// False, naming the file, when a name of the build holds a backslash: a
// Windows machine reads it as a folder separator and would install another
// path than the one pushed.
bool noBackslashNames(const Manifest& manifest, std::string* err) {
  for (const ManifestFile& f : manifest.files)
    if (f.path.find('\\') != std::string::npos)
      return fail(err, "cannot publish '" + escapedText(f.path) +
                           "': a backslash in a file or folder name reads as a folder "
                           "separator on Windows - rename it");
  return true;
}

// The path with the letters A to Z made small, as a file system that
// ignores case compares names.
std::string foldedCase(std::string_view path) {
  std::string folded(path);
  for (char& ch : folded)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return folded;
}

// Tells of every path that a folder ignoring case could not hold beside an
// earlier one of the manifest: the same file, or a file where another path
// has a folder.
void reportCaseClashes(const Manifest& manifest, const CaseClash& onClash) {
  std::unordered_map<std::string, const std::string*> files;    // folded path -> path
  std::unordered_map<std::string, const std::string*> folders;  // folded folder -> a path in it
  for (const ManifestFile& f : manifest.files) {
    const std::string folded = foldedCase(f.path);
    if (auto [it, added] = files.try_emplace(folded, &f.path); !added) onClash(*it->second, f.path);
    for (std::size_t slash = folded.find('/'); slash != std::string::npos;
         slash = folded.find('/', slash + 1))
      folders.try_emplace(folded.substr(0, slash), &f.path);
  }
  for (const ManifestFile& f : manifest.files) {
    auto it = folders.find(foldedCase(f.path));
    // the same letters exactly are refused as a collision of their own
    if (it != folders.end() && it->second->compare(0, f.path.size(), f.path) != 0)
      onClash(*it->second, f.path);
  }
}

// For a push whose manifest is in place but whose signature could not be
// settled: the channel holds the new build beside the previous signature
// (or none), which syncs that verify refuse, and those that do not install.
std::string notSignedMessage(const std::string& channel, const std::string& build, bool signing,
                             const std::string& why) {
  const std::string published =
      "build " + escapedText(build) + " is published on '" + escapedText(channel) + "' ";
  if (signing)
    return published + "but not signed: its signature could not be written (" + why +
           ") - syncs that verify refuse it until a push of this build with the key signs it";
  return published +
         "unsigned, but the signature of the build it replaced may still be beside "
         "it (" +
         why + ") - a push of this build with --drop-signature removes it";
}

// For a channel that holds this build already (as another push left it, or
// an earlier run of this one): with a key, its signature is written when it
// is missing or made with another key; with dropSignature, a signature there
// is removed. Either only while the manifest read here is the channel's.
// Signatures are deterministic, so a signature made with this key over the
// manifest is the very text there.
bool settleSignature(StorageProvider* store, const PublishOptions& options,
                     const std::string& build, PublishStats& st, std::string* err) {
  if (options.signingKey.empty() && !options.dropSignature) return true;
  const std::string key = manifestKey(options.channel);
  std::string message;
  const HeadResult seen = store->head(key, &message);
  if (seen.status == 0) return fail(err, "cannot reach store: " + message);
  std::string text;
  Manifest held;
  if (!seen.exists || !store->get(key, text, &message) || !parseManifest(text, held, nullptr) ||
      held.build != build) {
    ChannelWriter lookout(store, options.channel, text, build);
    return fail(err, lookout.lostMessage(nullptr));
  }
  std::string signature;
  if (!options.signingKey.empty()) {
    if (!signDetached(options.signingKey, text, signature, err)) return false;
    std::string there;
    if (store->get(key + ".sig", there, nullptr) && there == signature) return true;
  }
  ChannelWriter writer(store, options.channel, text, build);
  writer.adoptManifest(seen);
  bool removed = false;
  switch (writer.writeSignature(signature, &removed, &message)) {
    case ChannelWriter::Result::kWritten:
      st.signatureWritten = !signature.empty();
      st.signatureRemoved = removed;
      return true;
    case ChannelWriter::Result::kFailed:
      return fail(err, notSignedMessage(options.channel, build, !signature.empty(), message));
    case ChannelWriter::Result::kSignatureLost:
      return fail(err, writer.signatureLostMessage());
    case ChannelWriter::Result::kLost:
      break;
  }
  return fail(err, writer.lostMessage(nullptr) + (signature.empty()
                                                      ? "; its signature was not removed"
                                                      : "; this push's signature was not written"));
}

bool publishFolder(StorageProvider* store, const PublishOptions& options, PublishStats* stats,
                   std::string* err) {
  const std::string& folder = options.folder;
  const std::string& channel = options.channel;
  std::string message;
  Manifest manifest;
  const BuildNotice warn = [&options](const std::string& line) {
    if (options.notice) options.notice("warning: " + line);
  };
  if (!checkChannelName(channel, err)) return false;
  if (!buildManifest(folder, manifest, nullptr, &message, warn)) return fail(err, message);
  // Only what a sync can install is published, and nothing a sync is still
  // writing: both are refused before anything is uploaded.
  if (!noBackslashNames(manifest, err) || !checkInstallable(manifest, err) ||
      !noSyncWrites(folder, manifest, err))
    return false;
  if (options.onCaseClash) reportCaseClashes(manifest, options.onCaseClash);
  manifest.channel = channel;
  manifest.created = static_cast<std::int64_t>(std::time(nullptr));
  const std::string manifestText = writeManifest(manifest);
  const std::string& build = manifest.build;

  // Is the channel free, holding another build, or holding this one? Only a
  // clear "not found" counts as free: a refused or failed probe must not
  // lead to overwriting a build we could not see.
  const std::string key = manifestKey(channel);
  HeadResult probe = store->head(key, &message);
  if (probe.status == 0) return fail(err, "cannot reach store: " + message);
  if (!probe.exists && probe.status != 404)
    return fail(err, "HEAD " + key + " -> HTTP " + std::to_string(probe.status));

  bool sameBuild = false;
  if (probe.exists) {
    std::string current;
    Manifest currentDoc;
    if (store->get(key, current, nullptr) && parseManifest(current, currentDoc, nullptr))
      sameBuild = !build.empty() && currentDoc.build == build;
  }
  // A channel signed by its publisher does not turn unsigned by a push that
  // forgot the key, forced or not: that takes dropSignature.
  if (probe.exists && !sameBuild && options.signingKey.empty() && !options.dropSignature) {
    const std::string sigKey = key + ".sig";
    HeadResult sig = store->head(sigKey, &message);
    if (sig.status == 0) return fail(err, "cannot reach store: " + message);
    if (!sig.exists && sig.status != 404)
      return fail(err, "HEAD " + sigKey + " -> HTTP " + std::to_string(sig.status));
    if (sig.exists)
      return fail(err, "'" + channel +
                           "' is signed - give its key, or --drop-signature to publish it "
                           "unsigned");
  }
  if (probe.exists && !sameBuild && !options.force)
    return fail(err, "channel '" + channel + "' already published (use --force to overwrite)");

  // Sign before anything is written, so that a bad key leaves the store as it was.
  std::string signature;
  if (!options.signingKey.empty() &&
      !signDetached(options.signingKey, manifestText, signature, err))
    return false;

  std::map<std::string, ChunkSource> table;
  locateChunks(folder, manifest, table);

  PublishStats st;
  st.uniqueChunks = table.size();
  st.build = build;

  // From before the first chunk is looked at until the manifest is written,
  // the push's record keeps its chunks from gc. A channel that already holds
  // this build keeps them by its manifest.
  std::optional<PushRecord> record;
  if (!sameBuild) {
    PushClaim claim{channel, build, {}};
    claim.chunkKeys.reserve(table.size());
    for (const auto& entry : table) claim.chunkKeys.push_back(store->chunkKey(entry.first));
    record.emplace(store, std::move(claim), options.claimRefresh, options.claimLapse);
    if (!record->start(&message))
      return fail(err, "cannot record this push in the store: " + message);
    if (record->conditionsIgnored() && options.notice)
      options.notice(
          "warning: the store took a create-only write over an object that exists (it ignores "
          "If-None-Match and If-Match) - it cannot tell two pushes to one channel apart, and "
          "both may say \"pushed\"; push to a channel from one place at a time");
    if (record->removalConditionsIgnored() && options.notice)
      options.notice(
          "warning: the store removed an object under a tag it does not have (it ignores "
          "If-Match on DELETE) - a push without a key may remove the signature that another "
          "push just wrote; push to a channel from one place at a time");
  }

  const bool inHashOrder = options.parallelChunks <= 1 && !options.listChunks;
  std::vector<const std::string*> present;
  Settled settled(table, options.progress);
  if (!(inHashOrder
            ? uploadInHashOrder(store, table, options.reuploadChunks, st, present, settled, err)
            : uploadSideBySide(store, table, options, st, present, settled, err)))
    return false;

  if (sameBuild) {
    // The channel already holds this build: its manifest keeps its "created"
    // time, and its signature unless the push brings a key or drops it.
    st.unchanged = true;
    if (!settleSignature(store, options, build, st, err)) return false;
    if (stats) *stats = st;
    return true;
  }
  // Chunks found present may be going under a gc that decided before this
  // push's record existed: the manifest waits until every such gc has read
  // the records again, and names only chunks seen present after that. A
  // push that uploaded every chunk without asking for them does not know
  // which were there before: a gc may be removing any of them (its removal
  // is of the object it listed, which a put of the same bytes matches).
  if (options.reuploadChunks) {
    present.clear();
    for (const auto& entry : table) present.push_back(&entry.first);
  }
  // Credentials that may not list the bucket cannot see a gc under way: the
  // chunks found present are then looked at once more at once, as the best
  // such a push can do.
  if (!present.empty() &&
      !waitForGcReadings(store, record->key(), kPushClaimExpirySeconds, options.gcMarkDeadAfter,
                         options.notice, &message) &&
      options.notice)
    options.notice("cannot see whether a gc is removing chunks (" + message +
                   ") - the chunks found present are looked at once more now");
  if (!restoreVanishedChunks(store, table, present, options, st, err)) return false;
  if (!record->stillHeld(err)) return false;

  ChannelWriter writer(store, channel, manifestText, build);
  ChannelWriter::Result written = writer.writeManifest(probe, err);
  if (written == ChannelWriter::Result::kWritten) {
    written = writer.writeSignature(signature, &st.signatureRemoved, &message);
    if (written == ChannelWriter::Result::kFailed)
      return fail(err, notSignedMessage(channel, build, !signature.empty(), message));
  }
  if (written == ChannelWriter::Result::kFailed) return false;
  if (written == ChannelWriter::Result::kSignatureLost)
    return fail(err, writer.signatureLostMessage());
  if (written == ChannelWriter::Result::kLost) {
    std::string held;
    const std::string lost = writer.lostMessage(&held);
    // Another push of this very build: the channel holds it all the same.
    if (held != build) return fail(err, lost);
    st.unchanged = true;
    st.signatureRemoved = false;
    if (!settleSignature(store, options, build, st, err)) return false;
    if (stats) *stats = st;
    return true;
  }

  if (stats) *stats = st;
  return true;
}

}  // namespace

bool publish(StorageProvider* store, const PublishOptions& options, PublishStats* stats,
             std::string* err) {
  try {
    return publishFolder(store, options, stats, err);
  } catch (const std::exception& e) {
    return fail(err, std::string("publish: ") + e.what());
  }
}

bool publish(StorageProvider* store, const std::string& folder, const std::string& channel,
             bool force, const std::string& signingKey, PublishStats* stats, std::string* err) {
  PublishOptions options;
  options.folder = folder;
  options.channel = channel;
  options.force = force;
  options.signingKey = signingKey;
  return publish(store, options, stats, err);
}

}  // namespace varn
