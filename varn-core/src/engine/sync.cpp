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
// A caller that asks for parallel fetches gets a few fetching threads as
// well: the source thread hands each fetch to them in manifest order, they
// fetch, check and decode side by side, and the writer takes the results in
// slot order, so that everything but the requests happens as before.
#include "varn/sync.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/work_pool.h"
#include "engine/channel_change.h"
#include "engine/chunk_places.h"
#include "engine/folder_in_the_way.h"
#include "engine/install_dir.h"
#include "engine/install_files.h"
#include "engine/sync_slots.h"
#include "platform/in_use.h"
#include "platform/open_beneath.h"
#include "platform/program_files.h"
#include "platform/replaced_files.h"
#include "varn/chunker.h"
#include "varn/compress.h"
#include "varn/escaped_text.h"
#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/hex.h"
#include "varn/http.h"
#include "varn/install_path.h"
#include "varn/manifest.h"
#include "varn/storage.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Chunks fetched during one sync are kept for later slots while they fit.
constexpr std::uint64_t kFetchedCacheLimit = 268435456;  // 256 MiB
// Bytes waiting between the source thread and the writer, and slots: a slot
// of a tiny chunk costs far more than its bytes, and a few hundred ahead
// keep the writer busy.
constexpr std::size_t kQueueLimit = 8u << 20;
constexpr std::size_t kQueueSlots = 512;
// ... and when chunks are fetched side by side: the fetches under way count
// with twice their chunk's size (the object and its decoded bytes).
constexpr std::size_t kFetchAheadLimit = 64u << 20;
// Fetches handed out ahead of the writer, a fetching thread.
constexpr std::size_t kFetchesAheadPerThread = 2;
// Room made for a fetched object before it arrives (chunks are at most 16 MiB).
constexpr std::uint64_t kReserveLimit = 17u << 20;
// A stored object is at most its chunk plus a little framing.
constexpr std::uint64_t kObjectFraming = 64;
// Local copies read and hashed ahead of the slot being handed to the writer:
// enough threads and bytes under way that hashing keeps up with the writer
// when a sync finds nearly everything on disk already.
constexpr std::size_t kReadThreads = 8;
constexpr std::uint64_t kReadAheadLimit = 64u << 20;
// ... and never more reads at once than this, however small the chunks.
constexpr std::size_t kReadAheadCount = 256;
// Temporary files that the source side has opened to resume and the writer
// has not reached yet: each is opened when its file's turn comes, so a sync
// of many interrupted files holds a few descriptors, not one a file.
constexpr std::size_t kPartsAhead = 4;

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// Buffers kept for the next local copies and fetched objects once the
// writer is done with them (each holds up to one chunk), so that a sync
// reads and fetches into memory it has used before.
constexpr std::size_t kPooledBuffers = 8;

enum class Source { kKept, kCached, kLocal, kFetched, kFailed };

// A chunk fetched, decoded and written on a fetching thread while the writer
// is busy with earlier slots: its object as it arrived (the chunk itself when
// raw), its decoded bytes when it was a frame, or the error.
struct FetchedChunk {
  bool ok = false;
  int writeError = 0;  // its bytes are in the ".part" file at their place, or why not
  bool decodedUsed = false;
  std::string object;
  ReadBuffer decoded;
  std::string err;
  std::string_view bytes() const { return decodedUsed ? decoded.view() : object; }
};

// One chunk slot as the source thread hands it to the writer: nothing (the
// ".part" file holds it already, or the writer holds it among the fetched
// chunks), bytes of a verified local copy, a fetched object still to decode,
// or the error that ends the sync. The first slot of a file that is resumed
// brings the file's ".part", open.
struct SlotData {
  Source source = Source::kFailed;
  std::string bytes;  // a fetched object
  ReadBuffer local;   // a local copy
  std::string err;
  std::optional<PartFile> part;
  // A fetch handed to a fetching thread, and the memory it may come to hold.
  std::future<FetchedChunk> pending;
  std::size_t pendingBytes = 0;
  std::size_t held() const { return bytes.size() + local.size() + pendingBytes; }
};

std::size_t roomOf(const std::string& b) { return b.capacity(); }
std::size_t roomOf(const ReadBuffer& b) { return b.capacity(); }

// The room asked for a chunk of n bytes: whole MiB, so that a kept buffer
// fits many later chunks.
std::size_t roomFor(std::uint64_t n) {
  constexpr std::uint64_t kStep = 1u << 20;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>((n + kStep - 1) / kStep * kStep, kReserveLimit));
}

template <typename Buffer>
class BufferPool {
 public:
  // Keeps up to kept buffers for later.
  explicit BufferPool(std::size_t kept = kPooledBuffers) : kept_(kept) {}

  // The buffer given last, or an empty one.
  Buffer take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return Buffer();
    Buffer b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // The smallest kept buffer with room for need bytes; an empty one when
  // none has (the kept ones are left for chunks they fit).
  Buffer take(std::size_t need) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t best = free_.size();
    for (std::size_t i = 0; i < free_.size(); ++i)
      if (roomOf(free_[i]) >= need &&
          (best == free_.size() || roomOf(free_[i]) < roomOf(free_[best])))
        best = i;
    if (best == free_.size()) return Buffer();
    Buffer b = std::move(free_[best]);
    free_[best] = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Keeps b while there is room for it.
  void give(Buffer&& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kept_) free_.push_back(std::move(b));
  }
  // Keeps b, or in place of the smallest kept buffer when it has more room.
  void giveLarger(Buffer&& b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < kept_) {
      free_.push_back(std::move(b));
      return;
    }
    auto smallest =
        std::min_element(free_.begin(), free_.end(),
                         [](const Buffer& x, const Buffer& y) { return roomOf(x) < roomOf(y); });
    if (smallest != free_.end() && roomOf(*smallest) < roomOf(b)) *smallest = std::move(b);
  }

 private:
  const std::size_t kept_;
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

class SlotQueue {
 public:
  // byteLimit: the bytes held in the queue (see SlotData::held); partLimit:
  // the ".part" files open in it; fetchLimit: the fetches under way in it.
  SlotQueue(std::size_t byteLimit, std::size_t partLimit, std::size_t fetchLimit)
      : byteLimit_(byteLimit), partLimit_(partLimit), fetchLimit_(fetchLimit) {}

  // Waits for room; false when the writer has given up.
  bool push(SlotData&& slot) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool part = slot.part.has_value();
    const bool pending = slot.pending.valid();
    roomFor_.wait(lock, [&] {
      return cancelled_ || items_.empty() ||
             (items_.size() < kQueueSlots && bytes_ + slot.held() <= byteLimit_ &&
              (!part || parts_ < partLimit_) && (!pending || pending_ < fetchLimit_));
    });
    if (cancelled_) {
      if (dropMadeParts_ && slot.part) slot.part->dropMade();
      return false;
    }
    bytes_ += slot.held();
    parts_ += part ? 1 : 0;
    pending_ += pending ? 1 : 0;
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
    parts_ -= slot.part ? 1 : 0;
    pending_ -= slot.pending.valid() ? 1 : 0;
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

  // Ends the queue as cancel does and removes the temporary files that this
  // sync made ahead for later files and that wait in it, or come to it
  // from now on (chunks fetched side by side may have been written into
  // them already).
  void cancelAndDropMadeParts() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    dropMadeParts_ = true;
    roomFor_.notify_all();
    for (SlotData& slot : items_)
      if (slot.part) slot.part->dropMade();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable roomFor_;
  std::deque<SlotData> items_;
  const std::size_t byteLimit_;
  const std::size_t partLimit_;
  const std::size_t fetchLimit_;
  std::size_t bytes_ = 0;
  std::size_t parts_ = 0;
  std::size_t pending_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
  bool dropMadeParts_ = false;
};

// The message of a sync that finds the ".part" of manifestPath locked by
// another sync.
std::string anotherSyncWrites(const std::string& dest, const std::string& manifestPath) {
  fs::path part = installPath(dest, manifestPath);
  part += ".part";
  return "another sync is writing " + escapedText(displayPath(part));
}

// The ".part" file that an interrupted sync left for f, when it is this
// sync's to go on writing and any of its chunk slots already holds its
// chunk: each chunk at its place in the file is read back and kept only when
// its bytes hash to its name. kept gets one flag a chunk of f. kOpen with
// part open and locked; kNone (and nothing open) when none is kept; kBusy
// when another sync holds the file.
InstallDir::Part resumeFile(const ManifestFile& f, const InstallDir& installDir, PartFile& part,
                            std::vector<char>& kept, ReadBuffer& bytes) {
  kept.assign(f.chunks.size(), 0);
  if (f.chunks.empty()) return InstallDir::Part::kNone;
  const InstallDir::Part found = installDir.findPart(f.path, part);
  if (found != InstallDir::Part::kOpen) return found;
  struct stat st {};
  if (::fstat(part.file.get(), &st) != 0) return InstallDir::Part::kNone;
  const auto partSize = static_cast<std::uint64_t>(st.st_size);
  bool any = false;
  std::uint64_t offset = 0;
  for (std::size_t k = 0; k < f.chunks.size() && offset < partSize; ++k) {
    const ManifestChunk& c = f.chunks[k];
    if (c.size <= partSize - offset && readRange(part.file.get(), offset, c.size, bytes) &&
        blake3Hex(bytes.view()) == c.hash) {
      kept[k] = 1;
      any = true;
    }
    offset += c.size;
  }
  return any ? InstallDir::Part::kOpen : InstallDir::Part::kNone;
}

// Writes all of bytes at offset: 0, or the system's error number of the
// write that failed.
int writeAt(int fd, const char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;  // nothing taken, nothing said: the disk is full
    bytes += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// The messages of a ".part" file that cannot be made or written, with the
// system's reason.
std::string cannotOpen(const fs::path& part, int code) {
  return "cannot open " + escapedText(displayPath(part)) + ": " + std::strerror(code);
}
std::string writeFailed(const fs::path& part, int code) {
  return "write failed for " + escapedText(displayPath(part)) + ": " + std::strerror(code);
}

// True for a write that failed for want of room: a full file system, a
// quota, or a limit on the size of a file.
bool noRoom(int code) { return code == ENOSPC || code == EDQUOT || code == EFBIG; }

// A number of bytes for a person: in MiB (or GiB) once it is large, with the
// exact count beside it.
std::string roomText(std::uint64_t bytes) {
  const std::string exact = std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  if (bytes < (1u << 20)) return exact;
  char text[64];
  if (bytes < (1ull << 30)) {
    std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1u << 20));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1ull << 30));
  }
  return std::string(text) + " (" + exact + ")";
}

// What the writer does with one fetched object: its chunk, checked, in
// bytes. A raw object is the chunk itself; a frame is decompressed into
// decoded, room kept from one chunk to the next and never cleared first.
bool decodeFetched(const std::string& object, const ManifestChunk& c, ReadBuffer& decoded,
                   std::string_view& bytes, std::string* err) {
  if (!isZstdFrame(object) && blake3Hex(object) == c.hash) {
    bytes = object;
  } else {
    if (!decodeChunk(object, c.hash, decoded, err)) return false;
    bytes = decoded.view();
  }
  if (bytes.size() != c.size) return fail(err, "chunk size mismatch for " + c.hash);
  return true;
}

// The source side of a sync: runs on its own thread and feeds the queue with
// one entry per chunk slot, in manifest order. Local copies of the next few
// slots are read and hashed on a small pool ahead of time, so that an install
// that is mostly on disk already is not held up by one thread's hashing. The
// ".part" file of each file is looked at when the file's turn comes.
class SlotSource {
 public:
  struct Context {
    const std::string& destination;
    const std::vector<ManifestFile>& files;
    const SlotPlan& plan;
    const ChunkPlaces& places;
    const ManifestPaths& paths;
    const InstallDir& installDir;
    StorageProvider* store;
    BufferPool<ReadBuffer>& localBuffers;
    BufferPool<std::string>& objectBuffers;
    BufferPool<ReadBuffer>& decodedBuffers;
    // Null: each chunk is fetched here, one after another, and decoded by
    // the writer. Otherwise the fetching threads fetch and decode the chunks
    // side by side while this thread goes on with the next slots.
    WorkPool* fetchers;
    SlotQueue& queue;
  };

  explicit SlotSource(const Context& context) : c_(context) {}

  void run() {
    try {
      produce();
    } catch (const std::exception& e) {
      SlotData failed;
      failed.err = std::string("sync: ") + e.what();
      c_.queue.push(std::move(failed));
    }
    c_.queue.finish();
  }

 private:
  // The local copy that slot may be read from, or null. A copy counts only
  // when it is as long as the manifest says. The ".part" file of the file
  // being written, or of one written before it, has been started afresh or
  // resumed by the writer by the time this slot is written, so its old
  // chunks may be gone. The writer may lag behind this thread; such copies
  // are passed over here instead of being read while the writer changes them.
  const ChunkPlaces::Place* localFor(std::uint64_t slot) const {
    const ChunkPlaces::Place* place = c_.plan.place[c_.plan.id[slot]];
    if (!place || place->size != c_.plan.chunk[slot]->size) return nullptr;
    if (!c_.places.inLastFolder(*place)) return place;
    const std::string_view rel = c_.places.relativeOf(*place);
    constexpr std::string_view kSuffix = ".part";
    if (rel.size() <= kSuffix.size() ||
        rel.compare(rel.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
      return place;
    const std::int64_t owner = c_.paths.find(rel.substr(0, rel.size() - kSuffix.size()));
    return owner < 0 || owner > static_cast<std::int64_t>(c_.plan.file[slot]) ? place : nullptr;
  }

  // Bytes of a local copy, or nothing when it no longer hashes to its name:
  // the file may have changed since it was indexed, perhaps by this sync. It
  // is opened below the folder it was found in, so a link put in its place
  // (or in place of a folder on its way) leads nowhere outside.
  std::optional<ReadBuffer> readLocal(const ChunkPlaces::Place& place, const std::string& hash,
                                      ReadBuffer bytes) const {
    const UniqueFd file(c_.places.open(place));
    struct stat st {};
    if (file && ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        readRange(file.get(), place.offset, place.size, bytes) && blake3Hex(bytes.view()) == hash)
      return bytes;
    return std::nullopt;
  }

  void produce() {
    const SlotPlan& plan = c_.plan;
    // The writer keeps a fetched chunk exactly when it fits under the limit,
    // in the order the fetches arrive; following the same rule here tells
    // which later slots it can serve without another fetch.
    std::vector<char> kept(plan.lastSlot.size(), 0);
    std::uint64_t keptBytes = 0;

    WorkPool readers(std::min<std::size_t>(WorkPool::cores(), kReadThreads));
    std::unordered_map<std::uint64_t, std::future<std::optional<ReadBuffer>>> reads;
    std::uint64_t readBytes = 0;  // in the reads above
    std::uint64_t scan = 0;       // next slot to consider for a read ahead

    std::vector<char> resumed;  // of the chunks of the file whose turn it is
    std::uint64_t fileStart = 0;
    std::uint64_t fileOffset = 0;    // of slot i in its file
    std::shared_ptr<UniqueFd> sink;  // the fetching threads' own handle on its ".part"
    ReadBuffer partBytes;
    for (std::uint64_t i = 0; i < plan.slots(); ++i) {
      for (scan = std::max(scan, i); scan < plan.slots(); ++scan) {
        const ChunkPlaces::Place* next = localFor(scan);
        if (!next || kept[plan.id[scan]]) continue;
        if (!reads.empty() &&
            (readBytes + next->size > kReadAheadLimit || reads.size() >= kReadAheadCount))
          break;
        readBytes += next->size;
        const ChunkPlaces::Place place = *next;
        const std::string& hash = plan.chunk[scan]->hash;
        reads.emplace(scan, readers.submit([this, place, &hash] {
          return readLocal(place, hash, c_.localBuffers.take());
        }));
      }

      SlotData slot;
      const std::uint32_t fileNumber = plan.file[i];
      if (i == 0 || plan.file[i - 1] != fileNumber) {
        fileStart = i;
        PartFile part;
        const ManifestFile& f = c_.files[fileNumber];
        const InstallDir::Part found = resumeFile(f, c_.installDir, part, resumed, partBytes);
        if (found == InstallDir::Part::kBusy) {
          slot.source = Source::kFailed;
          slot.err = anotherSyncWrites(c_.destination, f.path);
          c_.queue.push(std::move(slot));
          return;
        }
        if (found == InstallDir::Part::kOpen) slot.part = std::move(part);
        part = PartFile();  // one looked at and not resumed is let go before another is made
        if (c_.fetchers && !openSink(f, slot, sink)) {
          c_.queue.push(std::move(slot));
          return;
        }
        fileOffset = 0;
      }
      std::optional<ReadBuffer> local;
      if (auto r = reads.find(i); r != reads.end()) {
        if (!resumed[i - fileStart]) local = r->second.get();
        readBytes -= localFor(i)->size;
        reads.erase(r);
      }
      const ManifestChunk& c = *plan.chunk[i];
      if (resumed[i - fileStart]) {
        slot.source = Source::kKept;
      } else if (kept[plan.id[i]]) {
        slot.source = Source::kCached;
      } else if (local) {
        slot.source = Source::kLocal;
        slot.local = std::move(*local);
      } else if (c_.fetchers) {
        slot.source = Source::kFetched;
        slot.pendingBytes = static_cast<std::size_t>(
            2 * std::min<std::uint64_t>(c.size, kReserveLimit) + kObjectFraming);
        slot.pending = c_.fetchers->submit([this, &c, sink, offset = fileOffset]() mutable {
          FetchedChunk r = fetchAndDecode(c);
          if (r.ok) {
            const std::string_view bytes = r.bytes();
            r.writeError = writeAt(sink->get(), bytes.data(), bytes.size(), offset);
          }
          sink.reset();
          return r;
        });
        if (keptBytes + c.size <= kFetchedCacheLimit) {
          kept[plan.id[i]] = 1;
          keptBytes += c.size;
        }
      } else {
        slot.bytes = c_.objectBuffers.take();
        slot.bytes.clear();
        slot.bytes.reserve(std::min<std::uint64_t>(c.size + kObjectFraming, kReserveLimit));
        if (!fetch(c, slot.bytes, slot.err)) {
          slot.source = Source::kFailed;
          c_.queue.push(std::move(slot));
          return;
        }
        slot.source = Source::kFetched;
        if (keptBytes + c.size <= kFetchedCacheLimit) {
          kept[plan.id[i]] = 1;
          keptBytes += c.size;
        }
      }
      local.reset();
      fileOffset += c.size;
      if (!c_.queue.push(std::move(slot))) return;
    }
  }

  // With fetching threads, the ".part" of f is made when its turn comes on
  // this side (when none is resumed) and handed to the writer with the
  // file's first slot, and the fetching threads write their chunks into it
  // through a handle of their own that stays open until the last of them is
  // done. False with slot holding the error that ends the sync.
  bool openSink(const ManifestFile& f, SlotData& slot, std::shared_ptr<UniqueFd>& sink) const {
    slot.source = Source::kFailed;
    int code = 0;
    if (!slot.part) {
      PartFile part;
      const InstallDir::Part made = c_.installDir.createPart(f.path, part);
      if (made == InstallDir::Part::kBusy) {
        slot.err = anotherSyncWrites(c_.destination, f.path);
        return false;
      }
      if (made == InstallDir::Part::kOpen) slot.part = std::move(part);
      code = errno;
    }
    if (slot.part) {
      sink = std::make_shared<UniqueFd>(::fcntl(slot.part->file.get(), F_DUPFD_CLOEXEC, 0));
      code = errno;
    }
    if (!slot.part || !*sink) {
      fs::path part = installPath(c_.destination, f.path);
      part += ".part";
      slot.err = cannotOpen(part, code);
      slot.part.reset();
      return false;
    }
    return true;
  }

  // The store may hold the transfer to what an object of this chunk's own
  // length can be.
  // An object cut off for being longer than such a chunk's object can be
  // does not hold a chunk of that size.
  bool fetch(const ManifestChunk& c, std::string& object, std::string& err) const {
    if (c_.store->getChunk(c_.store->chunkKey(c.hash), c.size, object, &err)) return true;
    if (answerTooLarge(err)) err = "chunk size mismatch for " + c.hash;
    return false;
  }

  // Runs on a fetching thread: the chunk's object, checked and decoded as
  // the writer would (decodeFetched), into buffers used before.
  FetchedChunk fetchAndDecode(const ManifestChunk& c) const {
    FetchedChunk r;
    r.object = c_.objectBuffers.take(roomFor(c.size + kObjectFraming));
    r.object.clear();
    r.object.reserve(roomFor(c.size + kObjectFraming));
    if (!fetch(c, r.object, r.err)) return r;
    if (isZstdFrame(r.object)) {
      r.decoded = c_.decodedBuffers.take(roomFor(c.size));
      r.decoded.resize(roomFor(c.size));  // room only: decoding writes every byte it keeps
    }
    std::string_view bytes;
    r.ok = decodeFetched(r.object, c, r.decoded, bytes, &r.err);
    r.decodedUsed = r.ok && bytes.data() != r.object.data();
    return r;
  }

  Context c_;
};

// What became of a folder standing where the manifest puts a file.
enum class InTheWay { kNone, kCleared, kInUse, kUserFiles, kFailed };

// A folder standing where the manifest puts a file is taken away only when
// it holds nothing but empty folders, and only while nothing uses it: a
// folder that holds any file (a browser's "movie.mkv.part" too) is the
// user's and is never replaced, and one in use is reported like a file in
// use. Whether it is in use is looked up afresh, not taken from
// what the sync saw earlier: a program may have started inside it, or
// another sync opened its files there, since. It is looked at and removed
// within the folder opened for the file's ".part", never by a path: a link
// in its place is replaced by the rename like a file, and nothing a link
// inside it leads to is touched.
InTheWay clearFolderInTheWay(const PartFile& part, const fs::path& target,
                             const std::string& manifestPath, std::string& systemText,
                             std::string& other) {
  struct stat st {};
  if (::fstatat(part.folder.get(), part.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return InTheWay::kNone;
  FolderContent content =
      folderContent(part.folder.get(), part.leaf, manifestPath, &systemText, &other);
  if (content == FolderContent::kLeftovers &&
      platform::InUseSet::gather(true).folderInUse(target.string())) {
    systemText = platform::inUseMessage();
    return InTheWay::kInUse;
  }
  if (content == FolderContent::kLeftovers)
    content = removeLeftoverFolder(part.folder.get(), part.leaf, manifestPath, &systemText, &other);
  switch (content) {
    case FolderContent::kLeftovers:
      return InTheWay::kCleared;
    case FolderContent::kOther:
      return InTheWay::kUserFiles;
    case FolderContent::kUnreadable:
      break;
  }
  return InTheWay::kFailed;
}

// other: the first of those files found.
std::string usersFolderMessage(const std::string& path, const std::string& other) {
  return "'" + escapedText(path) +
         "' is a folder holding files that this build does not list (such as '" +
         escapedText(other) + "') - it is left as it is";
}

std::string fileInTheWayMessage(const std::string& path) {
  return "'" + escapedText(path) +
         "' is a file where this build has a folder - it is left as it is";
}

// True while the ".part" name in its folder still stands for the file this
// sync wrote (same device and inode).
bool stillOwnPart(const PartFile& part, const struct stat& own) {
  struct stat now {};
  return ::fstatat(part.folder.get(), part.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == own.st_dev && now.st_ino == own.st_ino;
}

bool syncFiles(const std::vector<ManifestFile>& files, int destFd, const ChunkPlaces& places,
               StorageProvider* store, const SyncOptions& options, SyncStats* stats,
               std::string* err) {
  const SyncProgress& progress = options.progress;
  SlotPlan plan;
  if (!planSlots(files, places, plan)) return fail(err, "sync: the manifest lists too many chunks");
  const std::uint64_t totalSlots = plan.slots();
  std::uint64_t totalBytes = 0, bytesDone = 0;
  for (const ManifestFile& f : files) totalBytes += f.size;
  const ManifestPaths paths(files);
  const InstallDir installDir(destFd, paths);

  const std::size_t fetchThreads = std::max<std::size_t>(options.parallelFetches, 1);
  // With fetching threads every file's ".part" is opened ahead (see
  // SlotSource::openSink), as many as there are fetches ahead. Each fetch
  // under way holds buffers, which are kept for the next ones: a buffer
  // reused is memory the system has already handed over, and a new one is
  // not (on some machines, touching fresh memory costs more than the copy).
  const std::size_t fetchesAhead = fetchThreads * kFetchesAheadPerThread;
  const std::size_t kept = fetchThreads > 1 ? fetchesAhead + fetchThreads : kPooledBuffers;
  BufferPool<ReadBuffer> localBuffers;
  BufferPool<std::string> objectBuffers(kept);
  BufferPool<ReadBuffer> decodedBuffers(kept);
  std::optional<WorkPool> fetchers;
  if (fetchThreads > 1) fetchers.emplace(fetchThreads);
  SlotQueue queue(fetchers ? kFetchAheadLimit : kQueueLimit, fetchers ? fetchesAhead : kPartsAhead,
                  fetchesAhead);
  SlotSource source({options.destination, files, plan, places, paths, installDir, store,
                     localBuffers, objectBuffers, decodedBuffers, fetchers ? &*fetchers : nullptr,
                     queue});
  std::thread sourceThread([&source] { source.run(); });
  // Whatever way this function ends, the source thread stops and is joined,
  // and the fetches it handed out end (those not yet started are dropped)
  // before the source they belong to goes.
  struct Joiner {
    SlotQueue& queue;
    std::thread& thread;
    std::optional<WorkPool>& fetchers;
    ~Joiner() {
      queue.cancel();
      thread.join();
      fetchers.reset();
    }
  } joiner{queue, sourceThread, fetchers};

  // Fetched chunks are kept under the cache limit in the order they arrive,
  // exactly as the source thread assumes. Only their bytes are dropped early:
  // a chunk that no later slot uses is never stored, and a stored one goes
  // once its last slot is written. Which slots are served from memory does
  // not change by that; only the memory held does.
  std::unordered_map<std::uint32_t, ReadBuffer> fetched;  // by distinct chunk
  std::uint64_t fetchedBytes = 0;                         // counted as if every kept chunk stayed
  std::optional<platform::InUseSet> inUse;       // read once, again only to retry a replace
  const mode_t mask = platform::creationMask();  // of the files installed
  platform::ReplacedFiles replacedFiles;
  SyncStats st;
  SlotData slot;
  ReadBuffer decoded;
  FetchedChunk ready;  // a chunk from a fetching thread, until it is written

  // A write that failed for want of room ends the sync without leaving what
  // it wrote: a file cut short would keep the disk full (often the system's
  // own) and could not be finished there anyway. Only this sync's own
  // temporary files go: the one it was writing (fd), while its name still
  // stands for it, and those it made ahead for later files.
  auto writeFailure = [&](const PartFile& out, int fd, const fs::path& partPath,
                          const ManifestFile& f, int code) {
    std::string message = writeFailed(partPath, code);
    if (noRoom(code)) {
      queue.cancelAndDropMadeParts();
      struct stat own {};
      const bool removed = fd >= 0 && ::fstat(fd, &own) == 0 && stillOwnPart(out, own) &&
                           ::unlinkat(out.folder.get(), out.name.c_str(), 0) == 0;
      message += " - '" + escapedText(f.path) + (code == EFBIG ? "' is " : "' needs ") +
                 roomText(f.size) +
                 (code == EFBIG ? ", more than a file may grow to here" : " of free room");
      if (removed) message += "; what was written of it is removed";
    }
    return fail(err, message);
  };
  std::uint64_t slotNumber = 0;

  for (std::size_t fileNumber = 0; fileNumber < files.size(); ++fileNumber) {
    const ManifestFile& f = files[fileNumber];
    const fs::path target = installPath(options.destination, f.path);
    fs::path part = target;
    part += ".part";
    // The first slot of a file brings its ".part" when there is one to resume;
    // otherwise it is made afresh, which a ".part" another sync holds locked
    // refuses as well.
    if (!f.chunks.empty() && !queue.pop(slot)) return fail(err, "sync: chunk source ended early");
    PartFile out;
    if (!f.chunks.empty() && slot.part) {
      out = std::move(*slot.part);
      slot.part.reset();
    } else if (const InstallDir::Part made = installDir.createPart(f.path, out);
               made == InstallDir::Part::kBusy) {
      return fail(err, anotherSyncWrites(options.destination, f.path));
    } else if (made != InstallDir::Part::kOpen) {
      return fail(err, cannotOpen(part, errno));
    }
    const fs::path partPath = target.parent_path() / out.name;

    // A write that fails ends the sync at once: nothing more is fetched for
    // a file that cannot be written.
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < f.chunks.size(); ++k) {
      const ManifestChunk& c = f.chunks[k];
      if (k > 0 && !queue.pop(slot)) return fail(err, "sync: chunk source ended early");
      const std::uint32_t id = plan.id[slotNumber];
      const bool lastUse = plan.lastUse(slotNumber++);
      ReadBuffer held;  // a cached chunk at its last use, released after the write
      std::string_view bytes;
      switch (slot.source) {
        case Source::kFailed:
          return fail(err, slot.err);
        case Source::kKept:
          ++st.reused;
          if (lastUse) fetched.erase(id);
          break;
        case Source::kCached: {
          auto it = fetched.find(id);
          if (it == fetched.end()) return fail(err, "sync: fetched chunk " + c.hash + " lost");
          if (lastUse) {
            held = std::move(it->second);
            fetched.erase(it);
            bytes = held.view();
          } else {
            bytes = it->second.view();
          }
          break;
        }
        case Source::kLocal:
          ++st.reused;
          bytes = slot.local.view();
          break;
        case Source::kFetched: {
          std::size_t onWire = slot.bytes.size();
          if (slot.pending.valid()) {
            ready = slot.pending.get();
            if (!ready.ok) return fail(err, ready.err);
            bytes = ready.bytes();
            onWire = ready.object.size();
          } else if (!decodeFetched(slot.bytes, c, decoded, bytes, err)) {
            return false;
          }
          ++st.downloaded;
          st.bytesUnpacked += static_cast<std::int64_t>(c.size);
          st.bytesOnWire += static_cast<std::int64_t>(onWire);
          if (fetchedBytes + c.size <= kFetchedCacheLimit) {
            fetchedBytes += c.size;
            if (!lastUse) {
              ReadBuffer& copy = fetched[id];
              copy.resize(bytes.size());
              if (!bytes.empty()) std::memcpy(copy.data(), bytes.data(), bytes.size());
              bytes = copy.view();
            }
          }
          break;
        }
      }
      // A chunk from a fetching thread was written where it was fetched.
      const int writeError = ready.ok ? ready.writeError
                             : !bytes.empty()
                                 ? writeAt(out.file.get(), bytes.data(), bytes.size(), sum)
                                 : 0;
      if (writeError != 0) return writeFailure(out, out.file.get(), partPath, f, writeError);
      if (slot.source == Source::kLocal) localBuffers.give(std::move(slot.local));
      if (slot.bytes.capacity() > 0) objectBuffers.give(std::move(slot.bytes));
      if (ready.ok) {
        objectBuffers.giveLarger(std::move(ready.object));
        decodedBuffers.giveLarger(std::move(ready.decoded));
        ready = FetchedChunk();
      }
      sum += c.size;
      ++st.chunks;
      bytesDone += c.size;
      if (progress) progress(st.chunks, totalSlots, st.bytesOnWire);
      if (options.bytesWritten) options.bytesWritten(bytesDone, totalBytes);
    }
    // The file ends where the manifest says (a resumed one may have held
    // more), and gets the mode of a new file, with execute bits for a
    // program or a script, before it is in place.
    struct stat own {};
    std::string modeText;
    if (::ftruncate(out.file.get(), static_cast<off_t>(sum)) != 0 ||
        ::fstat(out.file.get(), &own) != 0)
      return writeFailure(out, out.file.get(), partPath, f, errno);
    const bool moded = platform::setInstalledMode(out.file.get(), mask, &modeText);
    // It stays locked until it is in place: the lock goes with a second
    // descriptor, so that closing the first still reports a failed write.
    const UniqueFd locked(::fcntl(out.file.get(), F_DUPFD_CLOEXEC, 0));
    if (!locked) return fail(err, writeFailed(partPath, errno));
    if (::close(out.file.release()) != 0)
      return writeFailure(out, locked.get(), partPath, f, errno);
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
    bool usersFolder = false;
    std::string usersFile;
    auto replace = [&] {
      // Only the file written here is ever put in place: a ".part" that
      // someone removed or swapped since is not.
      if (!stillOwnPart(out, own)) {
        lost = true;
        return false;
      }
      switch (clearFolderInTheWay(out, target, f.path, systemText, usersFile)) {
        case InTheWay::kNone:
        case InTheWay::kCleared:
          break;
        case InTheWay::kUserFiles:
          usersFolder = true;
          return false;
        case InTheWay::kInUse:
        case InTheWay::kFailed:
          return false;
      }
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
    for (int attempt = 1; !replaced && !lost && !usersFolder && attempt <= options.waitSeconds;
         ++attempt) {
      if (options.onWait) options.onWait(f.path, attempt, options.waitSeconds);
      std::this_thread::sleep_for(std::chrono::seconds(1));
      inUse = platform::InUseSet::gather(true);
      replaced = replace();
    }
    if (lost)
      return fail(err, escapedText(displayPath(partPath)) +
                           " was changed by another program while '" + escapedText(f.path) +
                           "' was written into it - it is not installed");
    if (usersFolder) {
      // The file written for it would only stand beside the user's folder.
      if (stillOwnPart(out, own)) ::unlinkat(out.folder.get(), out.name.c_str(), 0);
      return fail(err, usersFolderMessage(f.path, usersFile));
    }
    if (!replaced)
      return fail(err, "'" + escapedText(f.path) + "' is in use - could not replace it (" +
                           systemText + ")");
    // The installed file is no temporary file: the mark it had as one goes.
    // Only now: one that could not be put in place stays this sync's own,
    // for the next sync to resume (a file without the mark is a person's).
    ::fremovexattr(locked.get(), kPartMark);
    ++st.files;
  }
  if (stats) *stats = st;
  return true;
}

}  // namespace

void buildLocalIndex(const std::string& folder, LocalIndex& index) {
  ChunkPlaces places;
  places.addFolder(folder);
  places.forEach([&](const ChunkDigest& hash, const ChunkPlaces::Place& place) {
    const std::string hex =
        hexEncode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size()));
    index.try_emplace(hex, ChunkRef{places.pathOf(place), place.offset, place.size});
  });
}

namespace {

// Every path is checked before anything is written, and so are the folders
// already on the way to each file: a link among them could lead out.
bool pathsWritable(const std::string& destination, const Manifest& manifest, std::string* err) {
  if (!checkInstallable(manifest, err)) return false;
  for (const ManifestFile& f : manifest.files)
    if (linkOnTheWay(destination, f.path))
      return fail(err, "unsafe path in manifest: " + escapedText(f.path) +
                           " (a folder on its way is a link)");
  return true;
}

// False with the message a sync into destination would end with before it
// writes a file of the build: a path no sync may write, a link on the way,
// a file where the build has a folder, or a folder of someone's files where
// it has a file. Nothing is written or made; a destination that is missing
// refuses nothing.
bool noRefusalAhead(const std::string& destination, const Manifest& manifest, std::string* err) {
  if (!pathsWritable(destination, manifest, err)) return false;
  const UniqueFd destFd(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd) return true;
  if (const std::string inTheWay = fileWhereAFolderGoes(destFd.get(), manifest.files);
      !inTheWay.empty())
    return fail(err, fileInTheWayMessage(inTheWay));
  const ManifestPaths paths(manifest.files);
  const InstallDir installDir(destFd.get(), paths);
  for (const ManifestFile& f : manifest.files) {
    const UniqueFd folder = installDir.folderOf(f.path);
    if (!folder) continue;
    const std::string leaf = f.path.substr(f.path.rfind('/') + 1);
    struct stat st {};
    std::string systemText, other;
    if (::fstatat(folder.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode) &&
        folderContent(folder.get(), leaf, f.path, &systemText, &other) == FolderContent::kOther)
      return fail(err, usersFolderMessage(f.path, other));
  }
  return true;
}

}  // namespace

bool syncChannel(StorageProvider* store, const SyncOptions& options, SyncStats* stats,
                 std::string* err) {
  try {
    Manifest manifest;
    if (!loadManifest(store, options.channel, options.verifyKey, manifest, err)) return false;
    if (!pathsWritable(options.destination, manifest, err)) return false;

    std::error_code ec;
    fs::create_directories(fs::path(options.destination),
                           ec);  // a failure shows at the first ".part"

    // One sync at a time writes into a folder: the lock goes with the open
    // folder and so with this call, or with the process when it is killed.
    const UniqueFd destFd(::open(options.destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (destFd && !options.callerHoldsFolderLock && !lockWithoutWaiting(destFd.get(), LOCK_EX))
      return fail(err, "another sync is writing into " + options.destination);
    // A file where the build has a folder may be the user's: it is kept, and
    // the sync ends before it has changed anything.
    if (destFd)
      if (const std::string inTheWay = fileWhereAFolderGoes(destFd.get(), manifest.files);
          !inTheWay.empty())
        return fail(err, fileInTheWayMessage(inTheWay));

    // First place found wins, so a chunk in both folders is read from the
    // base. The destination is added last.
    ChunkPlaces places;
    if (!options.baseFolder.empty()) places.addFolder(options.baseFolder);
    places.addFolder(options.destination);

    // A chunk that went because the channel moved on is told apart from one
    // missing from the build the channel still holds.
    FetchWatch watched(store);
    if (syncFiles(manifest.files, destFd.get(), places, &watched, options, stats, err)) {
      // The whole build is in place: temporary files that stopped syncs left
      // for files it does not list would stay for ever.
      if (destFd) removeLeftoverParts(destFd.get());
      return true;
    }
    if (watched.fetchFailed()) explainChannelChange(store, options.channel, manifest.build, err);
    // A channel that has not moved on may hold a damaged chunk object.
    explainDamagedChunk(store, err);
    return false;
  } catch (const std::exception& e) {
    return fail(err, std::string("sync: ") + e.what());
  }
}

bool planFromManifest(const std::string& destination, const Manifest& manifest, SyncPlan* plan) {
  ChunkPlaces places;
  places.addFolder(destination);
  SyncPlan p;
  std::unordered_set<std::string_view> seen;
  for (const ManifestFile& f : manifest.files) {
    ++p.files;
    for (const ManifestChunk& c : f.chunks) {
      ++p.chunkSlots;
      if (!seen.insert(c.hash).second) continue;
      ++p.uniqueChunks;
      if (places.find(c.hash)) {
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
  if (!noRefusalAhead(options.destination, manifest, err)) return false;
  return planFromManifest(options.destination, manifest, plan);
}

}  // namespace varn
