// Making a folder hold a channel's build.
//
// Every file is assembled chunk by chunk into "<file>.part" and then moved
// over the file. A chunk comes from the chunks fetched earlier in this sync,
// from a copy already on disk (the local index), or from the store or a
// presigned link, and is used only when its bytes hash to its name. A
// ".part" file that an interrupted sync left behind is kept: the chunks it
// already holds in their places are read back, checked and left where they
// are, and only the others are written into it. One sync at a time writes
// into a folder; a second one finds the folder locked and fails at once.
//
// Two threads share the work. The source thread walks the chunk slots in
// manifest order, reads local copies and fetches what is missing, one
// request at a time; the calling thread decodes, checks and writes them,
// replaces the files and runs the callbacks. A bounded queue between the two
// lets the next fetch overlap with the decoding and writing of the last one.
#include "varn/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/work_pool.h"
#include "content/chunk_until.h"
#include "engine/install_dir.h"
#include "engine/install_files.h"
#include "platform/in_use.h"
#include "platform/open_beneath.h"
#include "platform/program_files.h"
#include "platform/replaced_files.h"
#include "varn/chunker.h"
#include "varn/compress.h"
#include "varn/escaped_text.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/http.h"
#include "varn/install_path.h"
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

// Read buffers kept for the next local copies once the writer is done with
// them (each holds up to one chunk).
constexpr std::size_t kPooledBuffers = 8;

enum class Source { kKept, kCached, kLocal, kFetched, kFailed };

// One chunk slot as the source thread hands it to the writer: nothing (the
// ".part" file holds it already, or the writer holds it among the fetched
// chunks), bytes of a verified local copy, a fetched object still to decode,
// or the error that ends the sync.
struct SlotData {
  Source source = Source::kFailed;
  std::string bytes;  // a fetched object
  ReadBuffer local;   // a local copy
  std::string err;
  std::size_t held() const { return bytes.size() + local.size(); }
};

// Buffers handed back by the writer for the next local reads, so that a
// sync that finds everything on disk reads into memory it has used before.
class BufferPool {
 public:
  ReadBuffer take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return ReadBuffer();
    ReadBuffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void give(ReadBuffer&& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kPooledBuffers) free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<ReadBuffer> free_;
};

class SlotQueue {
 public:
  // Waits for room; false when the writer has given up.
  bool push(SlotData&& slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    roomFor_.wait(
        lock, [&] { return cancelled_ || items_.empty() || bytes_ + slot.held() <= kQueueLimit; });
    if (cancelled_) return false;
    bytes_ += slot.held();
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
    bytes_ -= slot.held();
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

// The folders whose files the local index holds, open, so that a copy is
// read below the folder it was found in.
class IndexedFolders {
 public:
  void add(const std::string& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) folders_.emplace_back(fs::path(folder), std::move(fd));
  }
  // A file of the index opened below its folder; -1 when it is below none.
  int open(const std::string& path) const {
    for (const auto& [folder, fd] : folders_) {
      const fs::path rel = fs::path(path).lexically_relative(folder);
      if (rel.empty() || *rel.begin() == "..") continue;
      return platform::openBeneath(fd.get(), rel.string());
    }
    return -1;
  }

 private:
  std::vector<std::pair<fs::path, UniqueFd>> folders_;
};

// The source side of a sync: runs on its own thread and feeds the queue with
// one entry per chunk slot, in manifest order. Local copies of the next few
// slots are read and hashed on a small pool ahead of time, so that an install
// that is mostly on disk already is not held up by one thread's hashing.
class SlotSource {
 public:
  // resumed: one flag per chunk slot, set where the file's ".part" holds the
  // chunk already.
  SlotSource(const std::string& dest, const std::vector<ManifestFile>& files,
             const LocalIndex& index, const IndexedFolders& folders,
             const std::vector<char>& resumed, StorageProvider* store, BufferPool& buffers,
             SlotQueue& queue)
      : folders_(folders), store_(store), buffers_(buffers), queue_(queue) {
    std::unordered_map<std::string, std::size_t> partOwner;  // ".part" path -> its file
    for (std::size_t i = 0; i < files.size(); ++i) {
      fs::path part = installPath(dest, files[i].path);
      part += ".part";
      partOwner.emplace(part.lexically_normal().string(), i);
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      for (const ManifestChunk& c : files[i].chunks) {
        Slot slot{&c, nullptr, resumed[slots_.size()] != 0};
        auto it = slot.resumed ? index.end() : index.find(c.hash);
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
    bool resumed;           // the ".part" file holds it already
  };

  // Bytes of a local copy, or nothing when it no longer hashes to its name:
  // the file may have changed since it was indexed, perhaps by this sync. It
  // is opened below the folder it was found in, so a link put in its place
  // (or in place of a folder on its way) leads nowhere outside.
  std::optional<ReadBuffer> readLocal(const ChunkRef& ref, const std::string& hash,
                                      ReadBuffer bytes) const {
    const UniqueFd file(folders_.open(ref.file));
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        readRange(file.get(), ref.offset, ref.size, bytes) && blake3Hex(bytes.view()) == hash)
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
    std::unordered_map<std::size_t, std::future<std::optional<ReadBuffer>>> reads;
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
        reads.emplace(scan, readers.submit([this, ref, hash] {
          return readLocal(ref, hash, buffers_.take());
        }));
      }

      const ManifestChunk& c = *slots_[i].chunk;
      if (slots_[i].resumed) {
        SlotData slot;
        slot.source = Source::kKept;
        if (!queue_.push(std::move(slot))) return;
        continue;
      }
      std::optional<ReadBuffer> local;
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
        slot.local = std::move(*local);
      } else {
        // a stored object is at most the chunk plus a little framing
        slot.bytes.reserve(std::min<std::uint64_t>(c.size + 64, kReserveLimit));
        if (!fetch(c, slot.bytes, slot.err)) {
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

  // The store may hold the transfer to what an object of this chunk's own
  // length can be.
  // An object cut off for being longer than such a chunk's object can be
  // does not hold a chunk of that size.
  bool fetch(const ManifestChunk& c, std::string& object, std::string& err) {
    if (store_->getChunk(store_->chunkKey(c.hash), c.size, object, &err)) return true;
    if (answerTooLarge(err)) err = "chunk size mismatch for " + c.hash;
    return false;
  }

  const IndexedFolders& folders_;
  StorageProvider* store_;
  BufferPool& buffers_;
  SlotQueue& queue_;
  std::vector<Slot> slots_;  // every chunk slot of the manifest, in order
};

// A folder standing where the manifest puts a file is taken away, unless it
// is in use (it is then reported like a file in use). It is looked at and
// removed within the folder opened for the file's ".part", never by a path:
// a link in its place is replaced by the rename like a file, and nothing a
// link inside it leads to is touched.
bool clearFolderInTheWay(const PartFile& part, const fs::path& target,
                         const platform::InUseSet& inUse, std::string& systemText) {
  struct stat st {};
  if (::fstatat(part.folder.get(), part.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return true;
  if (inUse.folderInUse(target.string())) {
    systemText = platform::inUseMessage();
    return false;
  }
  return platform::removeTreeAt(part.folder.get(), part.leaf, &systemText);
}

// True while the ".part" name in its folder still stands for the file this
// sync wrote (same device and inode).
bool stillOwnPart(const PartFile& part, const struct stat& own) {
  struct stat now {};
  return ::fstatat(part.folder.get(), part.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == own.st_dev && now.st_ino == own.st_ino;
}

// Writes all of bytes at offset; false when any of it could not be written.
bool writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The ".part" files an interrupted sync left behind, and which of their
// chunk slots already hold their chunk: each chunk at its place in the file
// is read back and kept only when its bytes hash to its name.
struct Resumed {
  std::vector<char> slots;                          // one flag per chunk slot of the manifest
  std::unordered_map<std::size_t, PartFile> parts;  // by file, where any slot is kept
  std::optional<std::size_t> busy;                  // a file whose ".part" another sync writes
};

Resumed findResumable(const std::vector<ManifestFile>& files, const InstallDir& installDir,
                      std::uint64_t totalSlots) {
  Resumed r;
  r.slots.assign(totalSlots, 0);
  ReadBuffer bytes;
  std::uint64_t slot = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ManifestFile& f = files[i];
    const std::uint64_t first = slot;
    slot += f.chunks.size();
    PartFile part;
    if (f.chunks.empty()) continue;
    const InstallDir::Part found = installDir.findPart(f.path, part);
    if (found == InstallDir::Part::kBusy) {
      r.busy = i;
      return r;
    }
    if (found != InstallDir::Part::kOpen) continue;
    struct stat st {};
    if (::fstat(part.file.get(), &st) != 0) continue;
    const auto partSize = static_cast<std::uint64_t>(st.st_size);
    bool any = false;
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < f.chunks.size() && offset < partSize; ++k) {
      const ManifestChunk& c = f.chunks[k];
      if (c.size <= partSize - offset && readRange(part.file.get(), offset, c.size, bytes) &&
          blake3Hex(bytes.view()) == c.hash) {
        r.slots[first + k] = 1;
        any = true;
      }
      offset += c.size;
    }
    if (any) r.parts.emplace(i, std::move(part));
  }
  return r;
}

std::string anotherSyncWrites(const std::string& dest, const std::string& manifestPath) {
  fs::path part = installPath(dest, manifestPath);
  part += ".part";
  return "another sync is writing " + escapedText(displayPath(part));
}

bool syncFiles(const std::vector<ManifestFile>& files, int destFd, const LocalIndex& index,
               const IndexedFolders& folders, StorageProvider* store, const SyncOptions& options,
               SyncStats* stats, std::string* err) {
  const std::string& dest = options.destination;
  const SyncProgress& progress = options.progress;
  std::uint64_t totalSlots = 0;
  std::unordered_set<std::string> listed;
  for (const auto& f : files) {
    totalSlots += f.chunks.size();
    listed.insert(f.path);
  }
  const InstallDir installDir(destFd, std::move(listed));
  Resumed resumed = findResumable(files, installDir, totalSlots);
  if (resumed.busy) return fail(err, anotherSyncWrites(dest, files[*resumed.busy].path));

  BufferPool buffers;
  SlotQueue queue;
  SlotSource source(dest, files, index, folders, resumed.slots, store, buffers, queue);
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
  std::uint64_t fetchedBytes = 0;                // counted as if every kept chunk stayed
  std::optional<platform::InUseSet> inUse;       // read once, again only to retry a replace
  const mode_t mask = platform::creationMask();  // of the files installed
  platform::ReplacedFiles replacedFiles;
  SyncStats st;
  SlotData slot;
  std::string decoded;
  std::uint64_t slotNumber = 0;

  for (std::size_t fileNumber = 0; fileNumber < files.size(); ++fileNumber) {
    const ManifestFile& f = files[fileNumber];
    const fs::path target = installPath(dest, f.path);
    fs::path part = target;
    part += ".part";
    PartFile out;
    if (auto it = resumed.parts.find(fileNumber); it != resumed.parts.end()) {
      out = std::move(it->second);
      resumed.parts.erase(it);
    } else if (const InstallDir::Part made = installDir.createPart(f.path, out);
               made == InstallDir::Part::kBusy) {
      return fail(err, anotherSyncWrites(dest, f.path));
    } else if (made != InstallDir::Part::kOpen) {
      return fail(err, "cannot open " + escapedText(displayPath(part)));
    }
    const fs::path partPath = target.parent_path() / out.name;

    bool writeOk = true;
    std::uint64_t sum = 0;
    for (const ManifestChunk& c : f.chunks) {
      if (!queue.pop(slot)) return fail(err, "sync: chunk source ended early");
      const bool lastUse = lastSlot[c.hash] == slotNumber++;
      std::string held;  // a cached chunk at its last use, released after the write
      const char* bytes = nullptr;
      std::size_t size = 0;
      switch (slot.source) {
        case Source::kFailed:
          return fail(err, slot.err);
        case Source::kKept:
          ++st.reused;
          if (lastUse) fetched.erase(c.hash);
          break;
        case Source::kCached: {
          auto it = fetched.find(c.hash);
          if (it == fetched.end()) return fail(err, "sync: fetched chunk " + c.hash + " lost");
          if (lastUse) {
            held = std::move(it->second);
            fetched.erase(it);
            bytes = held.data();
            size = held.size();
          } else {
            bytes = it->second.data();
            size = it->second.size();
          }
          break;
        }
        case Source::kLocal:
          ++st.reused;
          bytes = slot.local.data();
          size = slot.local.size();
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
          const std::string* chunk = &decoded;
          if (fetchedBytes + c.size <= kFetchedCacheLimit) {
            fetchedBytes += c.size;
            if (!lastUse) {
              chunk = &fetched.emplace(c.hash, std::move(decoded)).first->second;
              decoded = std::string();
            }
          }
          bytes = chunk->data();
          size = chunk->size();
          break;
        }
      }
      if (writeOk && size > 0) writeOk = writeAt(out.file.get(), bytes, size, sum);
      if (slot.source == Source::kLocal) buffers.give(std::move(slot.local));
      sum += c.size;
      ++st.chunks;
      if (progress) progress(st.chunks, totalSlots, st.bytesOnWire);
    }
    // The file ends where the manifest says (a resumed one may have held
    // more), and gets the mode of a new file, with execute bits for a
    // program or a script, before it is in place.
    struct stat own {};
    std::string modeText;
    bool moded = true;
    if (writeOk && (::ftruncate(out.file.get(), static_cast<off_t>(sum)) != 0 ||
                    ::fstat(out.file.get(), &own) != 0))
      writeOk = false;
    if (writeOk) moded = platform::setInstalledMode(out.file.get(), mask, &modeText);
    // It stays locked until it is in place: the lock goes with a second
    // descriptor, so that closing the first still reports a failed write.
    const UniqueFd locked(::fcntl(out.file.get(), F_DUPFD_CLOEXEC, 0));
    if (!locked || ::close(out.file.release()) != 0) writeOk = false;
    if (!writeOk) return fail(err, "write failed for " + escapedText(displayPath(partPath)));
    if (!moded)
      return fail(err, "cannot set the mode of " + escapedText(displayPath(partPath)) + " (" +
                           modeText + ")");
    if (sum != f.size || static_cast<std::uint64_t>(own.st_size) != f.size)
      return fail(err, "size mismatch for " + escapedText(f.path));

    // The new file is renamed over the old one, so a failed replace leaves
    // the installed file as it was. The rename is made within the folder
    // opened for the ".part" file, never by a path a link could redirect. The
    // old file is held open across the rename, which leaves freeing it to a
    // background thread.
    if (!inUse) inUse = platform::InUseSet::gather(true);
    std::string systemText;
    bool lost = false;
    auto replace = [&] {
      // Only the file written here is ever put in place: a ".part" that
      // someone removed or swapped since is not.
      if (!stillOwnPart(out, own)) {
        lost = true;
        return false;
      }
      if (!clearFolderInTheWay(out, target, *inUse, systemText)) return false;
      int old = replacedFiles.hold(target.string());
      bool ok = platform::replaceFileAt(out.folder.get(), out.name, out.leaf, partPath.string(),
                                        target.string(), *inUse, &systemText);
      if (ok) {
        replacedFiles.replaced(old);
      } else {
        replacedFiles.kept(old);
      }
      return ok;
    };
    bool replaced = replace();
    for (int attempt = 1; !replaced && !lost && attempt <= options.waitSeconds; ++attempt) {
      if (options.onWait) options.onWait(f.path, attempt, options.waitSeconds);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      inUse = platform::InUseSet::gather(true);
      replaced = replace();
    }
    if (lost)
      return fail(err, escapedText(displayPath(partPath)) +
                           " was changed by another program while '" + escapedText(f.path) +
                           "' was written into it - it is not installed");
    if (!replaced)
      return fail(err, "'" + escapedText(f.path) + "' is in use - could not replace it (" +
                           systemText + ")");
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
  //
  // Each file is opened below the folder: a link that leads out of it (put
  // there before the walk or after it) offers nothing.
  const UniqueFd rootFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return;
  std::vector<std::string> paths;
  std::vector<std::string> relative;
  std::vector<std::uint64_t> sizes;
  fs::recursive_directory_iterator it(root, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    std::string rel = it->path().lexically_relative(root).string();
    if (!fitsInstallLimits(rel)) continue;  // what no install can hold is not offered either
    paths.push_back(it->path().string());
    relative.push_back(std::move(rel));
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
      done.push_back(pool.submit([&paths, &relative, &rootFd, &chunks, i] {
        const int fd = platform::openBeneath(rootFd.get(), relative[i]);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
          ::close(fd);
          return;
        }
        // a file that fails part-way still offers the chunks read before
        chunkOpenFile(fd, paths[i], defaultChunkerParams(),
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
        return fail(err, "unsafe path in manifest: " + escapedText(f.path) +
                             " (a folder on its way is a link)");

    std::error_code ec;
    fs::create_directories(fs::path(options.destination),
                           ec);  // a failure shows at the first ".part"

    // One sync at a time writes into a folder: the lock goes with the open
    // folder and so with this call, or with the process when it is killed.
    const UniqueFd destFd(::open(options.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (destFd && !options.callerHoldsFolderLock && !lockWithoutWaiting(destFd.get(), LOCK_EX))
      return fail(err, "another sync is writing into " + options.destination);

    // First place found wins, so a chunk in both folders is read from the base.
    LocalIndex index;
    IndexedFolders folders;
    if (!options.baseFolder.empty()) {
      buildLocalIndex(options.baseFolder, index);
      folders.add(options.baseFolder);
    }
    buildLocalIndex(options.destination, index);
    folders.add(options.destination);

    return syncFiles(manifest.files, destFd.get(), index, folders, store, options, stats, err);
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
