#include "varn/chunker.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "content/chunk_until.h"
#include "content/gear_scan.h"
#include "content/hash_ready.h"
#include "varn/hash.h"

namespace varn {
namespace {

constexpr std::size_t kReadBlock = 1024 * 1024;

enum class Outcome { kDone, kReadError, kStopped };

bool stopped(const std::atomic<bool>* stop) {
  return stop && stop->load(std::memory_order_relaxed);
}

std::array<std::uint64_t, 256> makeGearTable() {
  // SplitMix64: the state is advanced before each value is mixed.
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x0123456789ABCDEFull;
  for (auto& entry : table) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    entry = z ^ (z >> 31);
  }
  return table;
}

// Path as it appears in messages: UTF-8 with "/" between elements.
std::string messagePath(const std::string& path) {
  std::string s = std::filesystem::path(path).generic_string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Reads up to one block; false after a hard read error. A short count means
// the end of the file was reached.
bool readBlock(std::istream& in, std::uint8_t* buf, std::size_t* got) {
  in.read(reinterpret_cast<char*>(buf), static_cast<std::streamsize>(kReadBlock));
  *got = static_cast<std::size_t>(in.gcount());
  return !in.bad();
}

// The cut rule over a stream, block by block, without holding a window. The
// rule needs at most max bytes after the start of a chunk, and the window of
// a search is cut short only by the end of the file, so scanning each block
// as it arrives gives exactly the cuts of a search over the full window: the
// strict mask holds up to min(avg, max), the loose one up to max, and the end
// of the file ends the chunk wherever it falls. Needs min < max.
class StreamCutter {
 public:
  StreamCutter(const ChunkerParams& params, std::uint64_t strictMask, std::uint64_t looseMask)
      : params_(params),
        strictEnd_(std::min(params.avg, params.max)),
        strictMask_(strictMask),
        looseMask_(looseMask),
        gear_(gearTable()) {}

  // Looks at the next bytes of the stream, data[0, len): returns how many of
  // them belong to the current chunk, and sets *cut when the chunk ends after
  // them (the next call then starts a new chunk).
  std::size_t feed(const std::uint8_t* data, std::size_t len, bool* cut) {
    std::size_t i = 0;
    while (i < len) {
      const std::size_t avail = len - i;
      if (pos_ < params_.min) {
        // The first min bytes of a chunk are not hashed by the gear.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(avail, params_.min - pos_));
        pos_ += take;
        i += take;
        if (pos_ == params_.min) h_ = 0;
        continue;
      }
      const bool strict = pos_ < strictEnd_;
      const std::uint64_t regionEnd = strict ? strictEnd_ : params_.max;
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(avail, regionEnd - pos_));
      std::size_t hit = gearScan(data + i, n, gear_, strict ? strictMask_ : looseMask_, &h_);
      std::size_t used = hit ? hit : n;
      pos_ += used;
      i += used;
      if (hit || pos_ == params_.max) {
        pos_ = 0;
        h_ = 0;
        *cut = true;
        return i;
      }
    }
    *cut = false;
    return i;
  }

 private:
  const ChunkerParams params_;
  const std::uint64_t strictEnd_;
  const std::uint64_t strictMask_;
  const std::uint64_t looseMask_;
  const std::uint64_t* gear_;
  std::uint64_t pos_ = 0;  // bytes of the current chunk seen so far
  std::uint64_t h_ = 0;
};

// Names the chunks of a stream: takes the bytes in order with the places
// where the cutter ended a chunk, hashes each chunk once and hands it over.
class ChunkNamer {
 public:
  explicit ChunkNamer(const ChunkCallback& onChunk) : onChunk_(onChunk) {}

  void add(const std::uint8_t* data, std::size_t len) {
    hasher_.update(data, len);
    size_ += len;
  }

  void endChunk() {
    Chunk c;
    c.offset = offset_;
    c.size = size_;
    c.hash = hasher_.finishHex();
    onChunk_(c);
    offset_ += size_;
    size_ = 0;
  }

  // The end of the stream ends the last chunk, if it has any bytes.
  void endStream() {
    if (size_ > 0) endChunk();
  }

 private:
  const ChunkCallback& onChunk_;
  Blake3Hasher hasher_;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

Outcome chunkStreaming(std::istream& in, const ChunkerParams& params, std::uint64_t strictMask,
                       std::uint64_t looseMask, const ChunkCallback& onChunk,
                       const std::atomic<bool>* stop) {
  StreamCutter cutter(params, strictMask, looseMask);
  ChunkNamer namer(onChunk);
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);
  bool endSeen = false;
  while (!endSeen) {
    if (stopped(stop)) return Outcome::kStopped;
    std::size_t got = 0;
    if (!readBlock(in, block.get(), &got)) return Outcome::kReadError;
    if (got < kReadBlock) endSeen = true;
    const std::uint8_t* data = block.get();
    std::size_t i = 0;
    while (i < got) {
      bool cut = false;
      std::size_t n = cutter.feed(data + i, got - i, &cut);
      namer.add(data + i, n);
      i += n;
      if (cut) namer.endChunk();
    }
  }
  namer.endStream();
  return Outcome::kDone;
}

// The same stream cut on the calling thread and named on a second one: each
// block is read and scanned for cuts here and then handed, with its cuts, to
// the thread that hashes it. The bytes are read once; a few blocks in flight
// between the two threads are all the memory it takes.
class SplitStream {
 public:
  explicit SplitStream(const ChunkCallback& onChunk) : namer_(onChunk) {
    for (std::size_t i = 0; i < kBlocksInFlight; ++i)
      free_.emplace_back(new std::uint8_t[kReadBlock]);
  }

  // Left without finish() (an exception on the cutting side): the naming
  // thread is stopped before anything it uses goes away.
  ~SplitStream() {
    if (!namerThread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      whole_ = false;
    }
    filled_.notify_one();
    namerThread_.join();
  }
  SplitStream(const SplitStream&) = delete;
  SplitStream& operator=(const SplitStream&) = delete;

  // Runs the naming thread until finish(); false when it could not start.
  bool start() {
    prepareHashing();
    try {
      namerThread_ = std::thread([this] { nameBlocks(); });
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

  // A block to read into; waits while every block is in flight.
  std::unique_ptr<std::uint8_t[]> takeFree() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return !free_.empty(); });
    auto block = std::move(free_.front());
    free_.pop_front();
    return block;
  }

  void handOver(std::unique_ptr<std::uint8_t[]> data, std::size_t size,
                std::vector<std::size_t> cuts) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(Block{std::move(data), size, std::move(cuts)});
    }
    filled_.notify_one();
  }

  // Ends the stream (whole says whether it was read to its end, so that its
  // last bytes form a chunk) and waits for the naming thread. False when
  // naming failed, with the reason in *why.
  bool finish(bool whole, std::string* why) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
      whole_ = whole;
    }
    filled_.notify_one();
    namerThread_.join();
    if (failed_ && why) *why = failure_;
    return !failed_;
  }

 private:
  static constexpr std::size_t kBlocksInFlight = 8;

  struct Block {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::vector<std::size_t> cuts;  // ends of chunks within the block, ascending
  };

  void nameBlocks() {
    for (;;) {
      Block block;
      bool whole = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        filled_.wait(lock, [this] { return ended_ || !full_.empty(); });
        if (full_.empty()) {
          whole = whole_;
        } else {
          block = std::move(full_.front());
          full_.pop_front();
        }
      }
      if (!block.data) {
        if (whole && !failed_) guard([this] { namer_.endStream(); });
        return;
      }
      if (!failed_) {
        guard([&] {
          std::size_t from = 0;
          for (std::size_t cut : block.cuts) {
            namer_.add(block.data.get() + from, cut - from);
            namer_.endChunk();
            from = cut;
          }
          namer_.add(block.data.get() + from, block.size - from);
        });
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(block.data));
      }
      freed_.notify_one();
    }
  }

  // Nothing may leave the naming thread: a failure is kept for finish().
  template <typename Fn>
  void guard(Fn fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      failed_ = true;
      failure_ = e.what();
    }
  }

  ChunkNamer namer_;
  std::thread namerThread_;
  std::mutex mutex_;
  std::condition_variable filled_;  // a block to name, or the end
  std::condition_variable freed_;   // a block to read into
  std::deque<std::unique_ptr<std::uint8_t[]>> free_;
  std::deque<Block> full_;
  bool ended_ = false;
  bool whole_ = false;
  // written and read on the naming thread only, read by finish() after the join
  bool failed_ = false;
  std::string failure_;
};

Outcome chunkStreamingSplit(std::istream& in, const ChunkerParams& params, std::uint64_t strictMask,
                            std::uint64_t looseMask, const ChunkCallback& onChunk,
                            const std::atomic<bool>* stop, std::string* why) {
  SplitStream split(onChunk);
  if (!split.start()) return chunkStreaming(in, params, strictMask, looseMask, onChunk, stop);
  StreamCutter cutter(params, strictMask, looseMask);
  Outcome outcome = Outcome::kDone;
  bool endSeen = false;
  while (!endSeen) {
    if (stopped(stop)) {
      outcome = Outcome::kStopped;
      break;
    }
    auto block = split.takeFree();
    std::size_t got = 0;
    if (!readBlock(in, block.get(), &got)) {
      outcome = Outcome::kReadError;
      break;
    }
    if (got < kReadBlock) endSeen = true;
    std::vector<std::size_t> cuts;
    std::size_t i = 0;
    while (i < got) {
      bool cut = false;
      i += cutter.feed(block.get() + i, got - i, &cut);
      if (cut) cuts.push_back(i);
    }
    split.handOver(std::move(block), got, std::move(cuts));
  }
  std::string failure;
  if (!split.finish(outcome == Outcome::kDone, &failure)) {
    if (why) *why = failure;
    return Outcome::kReadError;
  }
  return outcome;
}

// The general form: a pending window refilled to at least max bytes and
// searched with findCutPoint. Used for settings the streaming form does not
// cover (min >= max).
Outcome chunkWindowed(std::istream& in, const ChunkerParams& params, std::uint64_t strictMask,
                      std::uint64_t looseMask, const ChunkCallback& onChunk,
                      const std::atomic<bool>* stop) {
  std::string pending;
  std::size_t head = 0;  // pending[head, size) is the unconsumed window
  std::uint64_t offset = 0;
  bool endSeen = false;
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[kReadBlock]);
  for (;;) {
    if (head > 0) {
      pending.erase(0, head);
      head = 0;
    }
    while (!endSeen && pending.size() < params.max) {
      if (stopped(stop)) return Outcome::kStopped;
      std::size_t got = 0;
      if (!readBlock(in, block.get(), &got)) return Outcome::kReadError;
      pending.append(reinterpret_cast<const char*>(block.get()), got);
      if (got < kReadBlock) endSeen = true;
    }
    if (pending.empty()) return Outcome::kDone;
    const auto* window = reinterpret_cast<const std::uint8_t*>(pending.data());
    std::size_t cut = findCutPoint(window, 0, pending.size(), params, strictMask, looseMask);
    Chunk c;
    c.offset = offset;
    c.size = cut;
    Blake3Hasher hasher;
    hasher.update(window, cut);
    c.hash = hasher.finishHex();
    onChunk(c);
    head = cut;
    offset += cut;
  }
}

}  // namespace

ChunkerParams defaultChunkerParams() { return ChunkerParams{1048576, 4194304, 16777216}; }

const std::uint64_t* gearTable() {
  static const std::array<std::uint64_t, 256> table = makeGearTable();
  return table.data();
}

void chunkerMasks(std::uint64_t avg, std::uint64_t* strictMask, std::uint64_t* looseMask) {
  unsigned b = 0;
  while (b < 64 && (std::uint64_t{1} << b) < avg) ++b;
  if (strictMask) *strictMask = b + 2 >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << (b + 2)) - 1;
  if (looseMask) *looseMask = b < 2 ? 0 : (std::uint64_t{1} << (b - 2)) - 1;
}

std::size_t findCutPoint(const std::uint8_t* window, std::size_t start, std::size_t end,
                         const ChunkerParams& params, std::uint64_t strictMask,
                         std::uint64_t looseMask) {
  if (end <= start) return end;
  const std::uint64_t n = end - start;
  if (n <= params.min) return end;
  // A cut must leave at least one byte in the chunk.
  const std::uint64_t limit = std::max<std::uint64_t>(std::min(n, params.max), 1);
  const std::uint64_t normal = params.avg <= limit ? params.avg : limit;
  const std::uint64_t* gear = gearTable();
  const std::uint8_t* base = window + start;
  std::uint64_t h = 0;
  std::uint64_t p = params.min;
  if (p < normal) {
    std::size_t hit =
        gearScan(base + p, static_cast<std::size_t>(normal - p), gear, strictMask, &h);
    if (hit) return start + static_cast<std::size_t>(p + hit);
    p = normal;
  }
  if (p < limit) {
    std::size_t hit = gearScan(base + p, static_cast<std::size_t>(limit - p), gear, looseMask, &h);
    if (hit) return start + static_cast<std::size_t>(p + hit);
  }
  return start + static_cast<std::size_t>(limit);
}

namespace {

bool chunkStream(std::istream& in, const std::string& path, const ChunkerParams& params,
                 const ChunkCallback& onChunk, const std::atomic<bool>* stop, bool split,
                 std::string* err) {
  try {
    std::uint64_t strictMask = 0;
    std::uint64_t looseMask = 0;
    chunkerMasks(params.avg, &strictMask, &looseMask);
    std::string why;
    Outcome outcome;
    if (params.min >= params.max) {
      outcome = chunkWindowed(in, params, strictMask, looseMask, onChunk, stop);
    } else if (split) {
      outcome = chunkStreamingSplit(in, params, strictMask, looseMask, onChunk, stop, &why);
    } else {
      outcome = chunkStreaming(in, params, strictMask, looseMask, onChunk, stop);
    }
    if (outcome == Outcome::kReadError) {
      if (err) *err = "read error on " + messagePath(path) + (why.empty() ? "" : " (" + why + ")");
      return false;
    }
    return outcome == Outcome::kDone;
  } catch (const std::exception& e) {
    if (err) *err = "read error on " + messagePath(path) + " (" + e.what() + ")";
    return false;
  }
}

bool chunkFileWith(const std::string& path, const ChunkerParams& params,
                   const ChunkCallback& onChunk, const std::atomic<bool>* stop, bool split,
                   std::string* err) {
  try {
    errno = 0;
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in.is_open()) {
      const int code = errno;
      if (err)
        *err = "cannot open " + messagePath(path) +
               (code ? ": " + std::string(std::strerror(code)) : "");
      return false;
    }
    return chunkStream(in, path, params, onChunk, stop, split, err);
  } catch (const std::exception& e) {
    if (err) *err = "read error on " + messagePath(path) + " (" + e.what() + ")";
    return false;
  }
}

}  // namespace

bool chunkOpenFile(int fd, const std::string& path, const ChunkerParams& params,
                   const ChunkCallback& onChunk, std::string* err) {
  try {
    // the buffer owns the descriptor from here on and closes it
    __gnu_cxx::stdio_filebuf<char> file(fd, std::ios::in | std::ios::binary);
    std::istream in(&file);
    return chunkStream(in, path, params, onChunk, nullptr, false, err);
  } catch (const std::exception& e) {
    if (err) *err = "read error on " + messagePath(path) + " (" + e.what() + ")";
    return false;
  }
}

bool chunkFileUntil(const std::string& path, const ChunkerParams& params,
                    const ChunkCallback& onChunk, const std::atomic<bool>* stop, std::string* err) {
  return chunkFileWith(path, params, onChunk, stop, false, err);
}

bool chunkFileSplit(const std::string& path, const ChunkerParams& params,
                    const ChunkCallback& onChunk, const std::atomic<bool>* stop, std::string* err) {
  return chunkFileWith(path, params, onChunk, stop, true, err);
}

bool chunkFile(const std::string& path, const ChunkerParams& params, const ChunkCallback& onChunk,
               std::string* err) {
  return chunkFileUntil(path, params, onChunk, nullptr, err);
}

}  // namespace varn
