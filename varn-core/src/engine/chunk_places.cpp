#include "engine/chunk_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>

#include "common/work_pool.h"
#include "content/chunk_until.h"
#include "platform/open_beneath.h"
#include "varn/chunker.h"
#include "varn/hash.h"
#include "varn/install_path.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Files chunked at once (each holds one 1 MiB read block while it chunks a
// file larger than the smallest chunk).
constexpr std::size_t kIndexThreads = 8;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool chunkDigest(std::string_view hex, ChunkDigest& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hexValue(hex[2 * i]);
    const int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return true;
}

const char* ChunkPlaces::PathText::keep(std::string_view path) {
  // Paths are at most PATH_MAX long: a block takes many of them.
  constexpr std::size_t kBlock = 64u << 10;
  if (blocks_.empty() || used_ + path.size() > kBlock) {
    blocks_.emplace_back(new char[std::max(kBlock, path.size())]);
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  path.copy(at, path.size());
  used_ += path.size();
  return at;
}

namespace {

// A file no larger than the smallest chunk is one chunk, the whole file
// (the cut rule never cuts before min bytes): it is read in one go into
// buf, without a streaming buffer of the chunker's size. False when it
// holds more by now than it did when it was listed; fd then stands at an
// unknown place.
bool readSmallFile(int fd, std::uint64_t min, std::string& buf, bool& readError) {
  buf.clear();
  readError = false;
  char block[16 << 10];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = true;
      return true;
    }
    if (n == 0) return true;
    buf.append(block, static_cast<std::size_t>(n));
    if (buf.size() > min) return false;
  }
}

}  // namespace

void ChunkPlaces::addFolder(const std::string& folder) {
  const auto folderNumber = static_cast<std::uint32_t>(folders_.size());
  folders_.push_back({folder, UniqueFd()});
  std::error_code ec;
  const fs::path root(folder);
  if (!fs::is_directory(root, ec)) return;
  folders_.back().fd = UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int rootFd = folders_.back().fd.get();
  if (rootFd < 0) return;

  // The walk decides the order in which places are offered; the files are
  // then chunked in parallel, and sorting their chunks by file number (the
  // walk order) and offset makes the first place found for a hash the same
  // as in a plain walk.
  const ChunkerParams params = defaultChunkerParams();
  const auto firstFile = static_cast<std::uint32_t>(files_.size());
  std::vector<std::uint64_t> sizes;
  std::uint64_t mostChunks = 0;  // every chunk but a file's last is at least min bytes long
  fs::recursive_directory_iterator it(root, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    const std::string rel = it->path().lexically_relative(root).string();
    if (!fitsInstallLimits(rel)) continue;  // what no install can hold is not offered either
    files_.push_back({paths_.keep(rel), static_cast<std::uint32_t>(rel.size()), folderNumber});
    const std::uint64_t size = it->file_size(typeEc);
    sizes.push_back(typeEc ? 0 : size);
    mostChunks += typeEc ? 1 : size == 0 ? 0 : size / params.min + 1;
  }
  const std::size_t count = sizes.size();
  if (count == 0) return;

  // Largest files first, so that no long file starts last and keeps one
  // thread busy while the others have nothing left to do.
  std::vector<std::uint32_t> byCost(count);
  for (std::uint32_t i = 0; i < count; ++i) byCost[i] = i;
  std::stable_sort(byCost.begin(), byCost.end(),
                   [&sizes](std::uint32_t a, std::uint32_t b) { return sizes[a] > sizes[b]; });
  std::vector<std::uint64_t>().swap(sizes);

  // Each thread takes the next file in that order until none is left: no
  // task is kept per file, however many files the folder holds. The chunks
  // go into one list, made once with room for as many as the files can
  // hold, in small batches.
  std::vector<Entry> added;
  added.reserve(mostChunks);
  std::mutex addedMutex;
  std::atomic<std::size_t> nextFile{0};
  const auto chunkFiles = [&] {
    constexpr std::size_t kBatch = 256;
    std::vector<Entry> batch;
    batch.reserve(kBatch);
    const auto flush = [&] {
      std::lock_guard<std::mutex> lock(addedMutex);
      added.insert(added.end(), batch.begin(), batch.end());
      batch.clear();
    };
    const auto offer = [&](const std::string& hash, std::uint64_t offset, std::uint64_t size,
                           std::uint32_t file) {
      Entry e{};
      if (!chunkDigest(hash, e.hash)) return;
      e.place = {offset, static_cast<std::uint32_t>(size), file};
      batch.push_back(e);
      if (batch.size() == kBatch) flush();
    };
    std::string small;
    for (std::size_t k; (k = nextFile.fetch_add(1)) < count;) {
      const std::uint32_t file = firstFile + byCost[k];
      const File& f = files_[file];
      const int fd = platform::openBeneath(rootFd, std::string(f.path, f.length));
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        continue;
      }
      bool readError = false;
      if (static_cast<std::uint64_t>(st.st_size) <= params.min &&
          readSmallFile(fd, params.min, small, readError)) {
        ::close(fd);
        if (!readError && !small.empty()) offer(blake3Hex(small), 0, small.size(), file);
        continue;
      }
      // a file that fails part-way still offers the chunks read before
      if (::lseek(fd, 0, SEEK_SET) != 0) {
        ::close(fd);
        continue;
      }
      chunkOpenFile(fd, pathOf(Place{0, 0, file}), params,
                    [&offer, file](const Chunk& c) { offer(c.hash, c.offset, c.size, file); });
    }
    if (!batch.empty()) flush();
  };
  {
    const std::size_t threads = std::min({WorkPool::cores(), kIndexThreads, count});
    WorkPool pool(threads);
    std::vector<std::future<void>> done;
    for (std::size_t t = 0; t < threads; ++t) done.push_back(pool.submit(chunkFiles));
    for (auto& d : done) d.get();
  }
  std::vector<std::uint32_t>().swap(byCost);

  // The chunks of this folder in hash order, the first place of each (the
  // earliest file, then the earliest offset), without those that an earlier
  // folder holds already; merged into the places kept so far.
  std::sort(added.begin(), added.end(), [](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.place.file != b.place.file) return a.place.file < b.place.file;
    return a.place.offset < b.place.offset;
  });
  added.erase(std::unique(added.begin(), added.end(),
                          [](const Entry& a, const Entry& b) { return a.hash == b.hash; }),
              added.end());
  const auto byHash = [](const Entry& a, const Entry& b) { return a.hash < b.hash; };
  if (entries_.empty()) {
    entries_ = std::move(added);
    // A folder of many copies of a few chunks keeps only the room it uses.
    if (entries_.capacity() > 2 * entries_.size()) entries_.shrink_to_fit();
    return;
  }
  added.erase(std::remove_if(added.begin(), added.end(),
                             [this, &byHash](const Entry& e) {
                               return std::binary_search(entries_.begin(), entries_.end(), e,
                                                         byHash);
                             }),
              added.end());
  const auto middle = static_cast<std::ptrdiff_t>(entries_.size());
  entries_.insert(entries_.end(), added.begin(), added.end());
  std::vector<Entry>().swap(added);
  std::inplace_merge(entries_.begin(), entries_.begin() + middle, entries_.end(), byHash);
}

const ChunkPlaces::Place* ChunkPlaces::find(std::string_view hash) const {
  Entry key{};
  if (!chunkDigest(hash, key.hash)) return nullptr;
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
  return at != entries_.end() && at->hash == key.hash ? &at->place : nullptr;
}

int ChunkPlaces::open(const Place& place) const {
  const File& f = files_[place.file];
  const int folder = folders_[f.folder].fd.get();
  return folder < 0 ? -1 : platform::openBeneath(folder, std::string(f.path, f.length));
}

std::string ChunkPlaces::pathOf(const Place& place) const {
  const File& f = files_[place.file];
  return (fs::path(folders_[f.folder].path) / std::string_view(f.path, f.length)).string();
}

}  // namespace varn
