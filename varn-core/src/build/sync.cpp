// Making a folder hold a channel's build.
//
// Every file is assembled chunk by chunk into "<file>.part" and then moved
// over the file. A chunk comes from the chunks fetched earlier in this sync,
// from a copy already on disk (the local index), or from the store or a
// presigned link, and is used only when its bytes hash to its name.
//
// Two threads share the work. The source thread walks the chunk slots in
// manifest order, reads local copies and fetches what is missing, one
// request at a time; the calling thread decodes, checks and writes them,
// replaces the files and runs the callbacks. A bounded queue between the two
// lets the next fetch overlap with the decoding and writing of the last one.
#include "varn/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "build/install_dir.h"
#include "build/install_files.h"
#include "common/paths.h"
#include "common/work_pool.h"
#include "platform/in_use.h"
#include "platform/replaced_files.h"
#include "varn/chunker.h"
#include "varn/compress.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/manifest.h"
#include "varn/storage.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Chunks fetched during one sync are kept for later slots while they fit.
constexpr std::uint64_t kFetchedCacheLimit = 268435456;  // 256 MiB
// Bytes waiting between the source thread and the writer.
constexpr std::size_t kQueueLimit = 8u << 20;
// Room made for a fetched object before it arrives (chunks are at most 16 MiB).
constexpr std::uint64_t kReserveLimit = 17u << 20;
// Files chunked at once while the local index is built (each thread holds
// one 1 MiB read block).
constexpr std::size_t kIndexThreads = 8;
// Local copies read and hashed ahead of the slot being handed to the writer:
// enough threads and bytes under way that hashing keeps up with the writer
// when a sync finds nearly everything on disk already.
constexpr std::size_t kReadThreads = 8;
constexpr std::uint64_t kReadAheadLimit = 64u << 20;

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

enum class Source { kCached, kLocal, kFetched, kFailed };

// One chunk slot as the source thread hands it to the writer: nothing (the
// writer holds it among the fetched chunks), bytes of a verified local copy,
// a fetched object still to decode, or the error that ends the sync.
struct SlotData {
  Source source = Source::kFailed;
  std::string bytes;
  std::string err;
};

class SlotQueue {
 public:
  // Waits for room; false when the writer has given up.
  bool push(SlotData&& slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    roomFor_.wait(lock, [&] {
      return cancelled_ || items_.empty() || bytes_ + slot.bytes.size() <= kQueueLimit;
    });
    if (cancelled_) return false;
    bytes_ += slot.bytes.size();
    items_.push_back(std::move(slot));
    ready_.notify_one();
    return true;
  }

  // Waits for the next slot; false when the source has ended without one.
  bool pop(SlotData& slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return finished_ || !items_.empty(); });
    if (items_.empty()) return false;
    slot = std::move(items_.front());
    items_.pop_front();
    bytes_ -= slot.bytes.size();
    roomFor_.notify_one();
    return true;
  }

  void finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    ready_.notify_all();
  }

  void cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    roomFor_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable roomFor_;
  std::deque<SlotData> items_;
  std::size_t bytes_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
};

// The source side of a sync: runs on its own thread and feeds the queue with
// one entry per chunk slot, in manifest order. Local copies of the next few
// slots are read and hashed on a small pool ahead of time, so that an install
// that is mostly on disk already is not held up by one thread's hashing.
class SlotSource {
 public:
  SlotSource(const std::string& dest, const std::vector<ManifestFile>& files,
             const LocalIndex& index, StorageProvider* store, SlotQueue& queue)
      : store_(store), queue_(queue) {
    std::unordered_map<std::string, std::size_t> partOwner;  // ".part" path -> its file
    for (std::size_t i = 0; i < files.size(); ++i) {
      fs::path part = installPath(dest, files[i].path);
      part += ".part";
      partOwner.emplace(part.lexically_normal().string(), i);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      for (const ManifestChunk& c : files[i].chunks) {
        Slot slot{&c, nullptr};
        auto it = index.find(c.hash);
        // a local copy counts only when it is as long as the manifest says
        if (it != index.end() && it->second.size == c.size) {
          // The ".part" file of the file being written, or of one written
          // before it, has been started afresh by the writer by the time this
          // slot is written, so its old chunks are gone. The writer may lag
          // behind this thread; such copies are passed over here instead of
          // being read while the writer truncates them.
          auto owner = partOwner.find(fs::path(it->second.file).lexically_normal().string());
          if (owner == partOwner.end() || owner->second > i) slot.local = &it->second;
        }
        slots_.push_back(slot);
      }
    }
  }

  void run() {
    try {
      produce();
    } catch (const std::exception& e) {
      SlotData failed;
      failed.err = std::string("sync: ") + e.what();
      queue_.push(std::move(failed));
    }
    queue_.finish();
  }

 private:
  struct Slot {
    const ManifestChunk* chunk;
    const ChunkRef* local;  // a copy on disk that may be read for this slot
  };

  // Bytes of a local copy, or nothing when it no longer hashes to its name:
  // the file may have changed since it was indexed, perhaps by this sync.
  static std::optional<std::string> readLocal(const ChunkRef& ref, const std::string& hash) {
    std::string bytes;
    if (readFileRange(ref.file, ref.offset, ref.size, bytes) && blake3Hex(bytes) == hash)
      return bytes;
    return std::nullopt;
  }

  void produce() {
    // The writer keeps a fetched chunk exactly when it fits under the limit,
    // in the order the fetches arrive; following the same rule here tells
    // which later slots it can serve without another fetch.
    std::set<std::string> kept;
    std::uint64_t keptBytes = 0;

    WorkPool readers(std::min<std::size_t>(WorkPool::cores(), kReadThreads));
    std::unordered_map<std::size_t, std::future<std::optional<std::string>>> reads;
    std::uint64_t readBytes = 0;  // in the reads above
    std::size_t scan = 0;         // next slot to consider for a read ahead

    for (std::size_t i = 0; i < slots_.size(); ++i) {
      for (scan = std::max(scan, i); scan < slots_.size(); ++scan) {
        const Slot& next = slots_[scan];
        if (!next.local || kept.count(next.chunk->hash)) continue;
        if (!reads.empty() && readBytes + next.local->size > kReadAheadLimit) break;
        readBytes += next.local->size;
        const ChunkRef ref = *next.local;
        const std::string hash = next.chunk->hash;
        reads.emplace(scan, readers.submit([ref, hash] { return readLocal(ref, hash); }));
      }

      const ManifestChunk& c = *slots_[i].chunk;
      std::optional<std::string> local;
      if (auto r = reads.find(i); r != reads.end()) {
        local = r->second.get();
        readBytes -= slots_[i].local->size;
        reads.erase(r);
      }
      SlotData slot;
      if (kept.count(c.hash)) {
        slot.source = Source::kCached;
      } else if (local) {
        slot.source = Source::kLocal;
        slot.bytes = std::move(*local);
      } else {
        // a stored object is at most the chunk plus a little framing
        slot.bytes.reserve(std::min<std::uint64_t>(c.size + 64, kReserveLimit));
        if (!fetch(c.hash, slot.bytes, slot.err)) {
          slot.source = Source::kFailed;
          queue_.push(std::move(slot));
          return;
        }
        slot.source = Source::kFetched;
        if (keptBytes + c.size <= kFetchedCacheLimit) {
          kept.insert(c.hash);
          keptBytes += c.size;
        }
      }
      local.reset();
      if (!queue_.push(std::move(slot))) return;
    }
  }

  bool fetch(const std::string& hash, std::string& object, std::string& err) {
    return store_->get(store_->chunkKey(hash), object, &err);
  }

  StorageProvider* store_;
  SlotQueue& queue_;
  std::vector<Slot> slots_;  // every chunk slot of the manifest, in order
};

// A folder standing where the manifest puts a file is taken away, unless it
// is in use (it is then reported like a file in use). Links are never
// followed: a link in its place is replaced by the rename like a file, and the
// folder is removed only when it lies inside the install folder.
bool clearFolderInTheWay(const std::string& dest, const fs::path& target,
                         const platform::InUseSet& inUse, std::string& systemText) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(target, ec))) return true;
  if (inUse.folderInUse(target.string())) {
    systemText = platform::inUseMessage();
    return false;
  }
  const fs::path root = fs::canonical(fs::path(dest), ec);
  if (ec) {
    systemText = ec.message();
    return false;
  }
  const fs::path place = fs::canonical(target, ec);
  const std::string within = place.parent_path().lexically_relative(root).native();
  if (ec || within.empty() || within.rfind("..", 0) == 0 || place == root) {
    systemText = "the folder lies outside the install folder";
    return false;
  }
  fs::remove_all(place, ec);
  if (ec) {
    systemText = ec.message();
    return false;
  }
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool syncFiles(const std::vector<ManifestFile>& files, const LocalIndex& index,
               StorageProvider* store, const SyncOptions& options, SyncStats* stats,
               std::string* err) {
  const std::string& dest = options.destination;
  const SyncProgress& progress = options.progress;
  std::uint64_t totalSlots = 0;
  for (const auto& f : files) totalSlots += f.chunks.size();

  SlotQueue queue;
  SlotSource source(dest, files, index, store, queue);
  std::thread sourceThread([&source] { source.run(); });
  // Whatever way this function ends, the source thread stops and is joined.
  struct Joiner {
    SlotQueue& queue;
    std::thread& thread;
    ~Joiner() {
      queue.cancel();
      thread.join();
    }
  } joiner{queue, sourceThread};

  // Fetched chunks are kept under the cache limit in the order they arrive,
  // exactly as the source thread assumes. Only their bytes are dropped early:
  // a chunk that no later slot uses is never stored, and a stored one goes
  // once its last slot is written. Which slots are served from memory does
  // not change by that; only the memory held does.
  std::unordered_map<std::string, std::uint64_t> lastSlot;
  {
    std::uint64_t slotNumber = 0;
    for (const auto& f : files)
      for (const auto& c : f.chunks) lastSlot[c.hash] = slotNumber++;
  }
  std::unordered_map<std::string, std::string> fetched;
  std::uint64_t fetchedBytes = 0;           // counted as if every kept chunk stayed
  std::optional<platform::InUseSet> inUse;  // read once, again only to retry a replace
  platform::ReplacedFiles replacedFiles;
  const InstallDir installDir(dest);
  SyncStats st;
  SlotData slot;
  std::string decoded;
  std::uint64_t slotNumber = 0;

  for (const ManifestFile& f : files) {
    const fs::path target = installPath(dest, f.path);
    fs::path part = target;
    part += ".part";
    FilePtr out(installDir.createPart(f.path));
    if (!out) return fail(err, "cannot open " + displayPath(part));

    bool writeOk = true;
    std::uint64_t sum = 0;
    for (const ManifestChunk& c : f.chunks) {
      if (!queue.pop(slot)) return fail(err, "sync: chunk source ended early");
      const bool lastUse = lastSlot[c.hash] == slotNumber++;
      std::string held;  // a cached chunk at its last use, released after the write
      const std::string* bytes = nullptr;
      switch (slot.source) {
        case Source::kFailed:
          return fail(err, slot.err);
        case Source::kCached: {
          auto it = fetched.find(c.hash);
          if (it == fetched.end()) return fail(err, "sync: fetched chunk " + c.hash + " lost");
          if (lastUse) {
            held = std::move(it->second);
            fetched.erase(it);
            bytes = &held;
          } else {
            bytes = &it->second;
          }
          break;
        }
        case Source::kLocal:
          ++st.reused;
          bytes = &slot.bytes;
          break;
        case Source::kFetched: {
          const auto objectSize = static_cast<std::int64_t>(slot.bytes.size());
          if (!isZstdFrame(slot.bytes) && blake3Hex(slot.bytes) == c.hash) {
            decoded = std::move(slot.bytes);  // stored raw: the object is the chunk
          } else {
            decoded.clear();
            if (!decodeChunk(slot.bytes, c.hash, decoded, err)) return false;
          }
          std::string().swap(slot.bytes);  // the object is no longer needed
          if (decoded.size() != c.size) return fail(err, "chunk size mismatch for " + c.hash);
          ++st.downloaded;
          st.bytesUnpacked += static_cast<std::int64_t>(c.size);
          st.bytesOnWire += objectSize;
          bytes = &decoded;
          if (fetchedBytes + c.size <= kFetchedCacheLimit) {
            fetchedBytes += c.size;
            if (!lastUse) {
              bytes = &fetched.emplace(c.hash, std::move(decoded)).first->second;
              decoded = std::string();
            }
          }
          break;
        }
      }
      if (writeOk && !bytes->empty()) {
        if (std::fwrite(bytes->data(), 1, bytes->size(), out.get()) != bytes->size())
          writeOk = false;
      }
      sum += c.size;
      ++st.chunks;
      if (progress) progress(st.chunks, totalSlots, st.bytesOnWire);
    }
    if (std::fclose(out.release()) != 0) writeOk = false;
    if (!writeOk) return fail(err, "write failed for " + displayPath(part));
    if (sum != f.size) return fail(err, "size mismatch for " + f.path);

    // The new file is renamed over the old one, so a failed replace leaves
    // the installed file as it was. The old one is held open across the
    // rename, which leaves freeing it to a background thread.
    if (!inUse) inUse = platform::InUseSet::gather(true);
    std::string systemText;
    auto replace = [&] {
      if (!clearFolderInTheWay(dest, target, *inUse, systemText)) return false;
      int old = replacedFiles.hold(target.string());
      bool ok = platform::replaceFile(part.string(), target.string(), *inUse, &systemText);
      if (ok) {
        replacedFiles.replaced(old);
      } else {
        replacedFiles.kept(old);
      }
      return ok;
    };
    bool replaced = replace();
    for (int attempt = 1; !replaced && attempt <= options.waitSeconds; ++attempt) {
      if (options.onWait) options.onWait(f.path, attempt, options.waitSeconds);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      inUse = platform::InUseSet::gather(true);
      replaced = replace();
    }
    if (!replaced)
      return fail(err, "'" + f.path + "' is in use - could not replace it (" + systemText + ")");
    ++st.files;
  }
  if (stats) *stats = st;
  return true;
}

}  // namespace

void buildLocalIndex(const std::string& folder, LocalIndex& index) {
  std::error_code ec;
  const fs::path root(folder);
  if (!fs::is_directory(root, ec)) return;

  // The walk decides the order in which places are offered to the index;
  // the files are then chunked in parallel and merged back in that order,
  // so the first place found for a hash is the same as in a plain walk.
  std::vector<std::string> paths;
  std::vector<std::uint64_t> sizes;
  fs::recursive_directory_iterator it(root, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    paths.push_back(it->path().string());
    std::uint64_t size = it->file_size(typeEc);
    sizes.push_back(typeEc ? 0 : size);
  }
  if (paths.empty()) return;

  // Largest files first, so that no long file starts last and keeps one
  // thread busy while the others have nothing left to do.
  std::vector<std::size_t> byCost(paths.size());
  for (std::size_t i = 0; i < byCost.size(); ++i) byCost[i] = i;
  std::stable_sort(byCost.begin(), byCost.end(),
                   [&sizes](std::size_t a, std::size_t b) { return sizes[a] > sizes[b]; });

  std::vector<std::vector<Chunk>> chunks(paths.size());
  {
    WorkPool pool(std::min({WorkPool::cores(), kIndexThreads, paths.size()}));
    std::vector<std::future<void>> done;
    done.reserve(paths.size());
    for (std::size_t i : byCost) {
      done.push_back(pool.submit([&paths, &chunks, i] {
        // a file that fails part-way still offers the chunks read before
        chunkFile(paths[i], defaultChunkerParams(),
                  [&chunks, i](const Chunk& c) { chunks[i].push_back(c); });
      }));
    }
    for (auto& d : done) d.get();
  }
  for (std::size_t i = 0; i < paths.size(); ++i)
    for (const Chunk& c : chunks[i])
      index.try_emplace(c.hash, ChunkRef{paths[i], c.offset, c.size});
}

bool syncChannel(StorageProvider* store, const SyncOptions& options, SyncStats* stats,
                 std::string* err) {
  try {
    Manifest manifest;
    if (!loadManifest(store, options.channel, options.verifyKey, manifest, err)) return false;
    // Every path is checked before anything is written, and so are the folders
    // already on the way to each file: a link among them could lead out.
    if (!checkInstallable(manifest, err)) return false;
    for (const ManifestFile& f : manifest.files)
      if (linkOnTheWay(options.destination, f.path))
        return fail(err, "unsafe path in manifest: " + f.path + " (a folder on its way is a link)");

    std::error_code ec;
    fs::create_directories(fs::path(options.destination),
                           ec);  // a failure shows at the first ".part"

    // First place found wins, so a chunk in both folders is read from the base.
    LocalIndex index;
    if (!options.baseFolder.empty()) buildLocalIndex(options.baseFolder, index);
    buildLocalIndex(options.destination, index);

    return syncFiles(manifest.files, index, store, options, stats, err);
  } catch (const std::exception& e) {
    return fail(err, std::string("sync: ") + e.what());
  }
}

bool planFromManifest(const std::string& destination, const Manifest& manifest, SyncPlan* plan) {
  LocalIndex index;
  buildLocalIndex(destination, index);
  SyncPlan p;
  std::set<std::string> seen;
  for (const ManifestFile& f : manifest.files) {
    ++p.files;
    for (const ManifestChunk& c : f.chunks) {
      ++p.chunkSlots;
      if (!seen.insert(c.hash).second) continue;
      ++p.uniqueChunks;
      if (index.count(c.hash)) {
        ++p.alreadyLocal;
      } else {
        ++p.toDownload;
        p.bytesToDownload += static_cast<std::int64_t>(c.size);
      }
    }
  }
  if (plan) *plan = p;
  return true;
}

bool planSync(StorageProvider* store, const SyncOptions& options, SyncPlan* plan,
              std::string* err) {
  Manifest manifest;
  if (!loadManifest(store, options.channel, options.verifyKey, manifest, err)) return false;
  return planFromManifest(options.destination, manifest, plan);
}

}  // namespace varn
