// Making a folder hold a channel's build, and the dry run of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "varn/manifest.h"

namespace varn {

class StorageProvider;

struct ChunkRef {
  std::string file;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// chunk hash -> first place on disk where it was found
using LocalIndex = std::map<std::string, ChunkRef>;

struct SyncStats {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t reused = 0;
  std::uint64_t downloaded = 0;
  std::int64_t bytesUnpacked = 0;
  std::int64_t bytesOnWire = 0;
};

struct SyncPlan {
  std::uint64_t files = 0;
  std::uint64_t chunkSlots = 0;
  std::uint64_t uniqueChunks = 0;
  std::uint64_t alreadyLocal = 0;
  std::uint64_t toDownload = 0;
  std::int64_t bytesToDownload = 0;
};

// (slots written so far, slots in the manifest, bytes on the wire so far)
using SyncProgress = std::function<void(std::uint64_t, std::uint64_t, std::int64_t)>;
// (bytes of the build's files written so far, bytes of all its files)
using SyncBytes = std::function<void(std::uint64_t, std::uint64_t)>;
// (manifest path, attempt from 1, wait seconds)
using SyncWait = std::function<void(const std::string&, int, int)>;

// Where and how a sync runs. The store (a bucket, an encrypted store, or the
// read-only store of a sync descriptor's links) gives the manifest, its
// signature and the chunks.
struct SyncOptions {
  std::string channel;
  std::string destination;  // the folder that is made to hold the build
  std::string verifyKey;    // public key, 64 hex digits; empty for no signature check
  SyncProgress progress;    // may be empty
  SyncBytes bytesWritten;   // may be empty; called right after progress
  int waitSeconds = 0;      // retries, one second apart, of a file that cannot be replaced
  SyncWait onWait;          // may be empty; called before each wait
  std::string baseFolder;   // empty, or a folder whose files are also searched for chunks
  // Chunk requests under way at once. 1: one after another, in manifest
  // order. More: that many threads fetch, check and decode chunks side by
  // side (the requests start in manifest order), within a fixed memory bound,
  // and the files are still written in manifest order. The store must then
  // take calls from several threads at once.
  std::size_t parallelFetches = 1;
  // One sync at a time writes into a destination: a sync takes the folder's
  // lock (flock on the folder itself) and fails at once while another holds
  // it. A caller that already holds that lock for the whole call says so here.
  bool callerHoldsFolderLock = false;
};

// Adds the chunks of every file under folder to the index (first place wins).
// Each file is read below the folder: a link that leads out of it offers
// nothing.
void buildLocalIndex(const std::string& folder, LocalIndex& index);

// Makes options.destination hold the build that options.channel holds in the
// store. Called with a store that gives the manifest, its ".sig" and the
// chunks (a bucket, an encrypted store, or the store of a sync descriptor's
// links); it only reads from the store.
//
// Loads the manifest as loadManifest does (with verifyKey, a manifest whose
// signature does not verify is refused), refuses before anything is written
// a build whose paths no sync may write (loadManifest's and checkInstallable's
// messages, "unsafe path in manifest: ..."), and fails at once with "another
// sync is writing into <folder>" while another sync holds the folder. Each
// file is then assembled in "<file>.part" beside it from chunks found in the
// destination, the base folder or the store, each checked against its hash,
// and moved over the file; a file in use is tried again waitSeconds times.
// Files of the folder that the build does not list are left as they are; a
// folder where the build has a file is replaced only when it holds nothing
// but folders, and a file where it has a folder ends the sync before
// anything is written.
//
// True when every file the manifest lists is in place with its bytes; stats
// then counts what was reused and fetched, and progress was called as slots
// were written. False with a message on the first failure: the files
// replaced before it hold the new build, the others are as they were, and a
// ".part" written so far may be resumed by the next sync. A write that finds
// no room (a full disk, a quota, a file-size limit) instead removes the
// ".part" files this sync wrote and says how much room the file needs. A chunk that could
// not be fetched because the channel moved on meanwhile (another build, or
// none) says so: "channel '<c>' changed while this sync ran (...) - sync
// again (<the store's message>)".
bool syncChannel(StorageProvider* store, const SyncOptions& options, SyncStats* stats = nullptr,
                 std::string* err = nullptr);

// Loads the manifest as a sync does and counts what a sync into the
// destination would do; uses channel, destination and verifyKey only. Fails
// with the sync's own message where the sync would refuse before writing a
// file: a path no sync may write, a link on the way, a file where the build
// has a folder, a folder holding files where it has a file. Writes nothing.
bool planSync(StorageProvider* store, const SyncOptions& options, SyncPlan* plan = nullptr,
              std::string* err = nullptr);

bool planFromManifest(const std::string& destination, const Manifest& manifest,
                      SyncPlan* plan = nullptr);

}  // namespace varn
