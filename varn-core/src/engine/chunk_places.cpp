#include "engine/chunk_places.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <system_error>

#include "common/work_pool.h"
#include "content/chunk_until.h"
#include "platform/open_beneath.h"
#include "varn/chunker.h"
#include "varn/install_path.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Files chunked at once (each thread holds one 1 MiB read block).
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
  // then chunked in parallel and taken in that order, so the first place
  // found for a hash is the same as in a plain walk.
  const auto firstFile = static_cast<std::uint32_t>(files_.size());
  std::vector<std::uint64_t> sizes;
  fs::recursive_directory_iterator it(root, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    std::string rel = it->path().lexically_relative(root).string();
    if (!fitsInstallLimits(rel)) continue;  // what no install can hold is not offered either
    files_.push_back({folderNumber, std::move(rel)});
    const std::uint64_t size = it->file_size(typeEc);
    sizes.push_back(typeEc ? 0 : size);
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
  // task is kept per file, however many files the folder holds.
  std::vector<std::vector<Entry>> found(count);
  std::atomic<std::size_t> nextFile{0};
  const auto chunkFiles = [&] {
    for (std::size_t k; (k = nextFile.fetch_add(1)) < count;) {
      const std::uint32_t i = byCost[k];
      const std::uint32_t file = firstFile + i;
      const int fd = platform::openBeneath(rootFd, files_[file].relative);
      if (fd < 0) continue;
      struct stat st {};
      if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        continue;
      }
      // a file that fails part-way still offers the chunks read before
      chunkOpenFile(fd, pathOf(Place{0, 0, file}), defaultChunkerParams(),
                    [&found, i, file](const Chunk& c) {
                      Entry e{};
                      if (!chunkDigest(c.hash, e.hash)) return;
                      e.place = {c.offset, static_cast<std::uint32_t>(c.size), file};
                      found[i].push_back(e);
                    });
    }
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
  std::vector<Entry> added;
  for (auto& chunks : found) {
    added.insert(added.end(), chunks.begin(), chunks.end());
    std::vector<Entry>().swap(chunks);
  }
  std::vector<std::vector<Entry>>().swap(found);
  std::sort(added.begin(), added.end(), [](const Entry& a, const Entry& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    if (a.place.file != b.place.file) return a.place.file < b.place.file;
    return a.place.offset < b.place.offset;
  });
  added.erase(std::unique(added.begin(), added.end(),
                          [](const Entry& a, const Entry& b) { return a.hash == b.hash; }),
              added.end());
  const auto byHash = [](const Entry& a, const Entry& b) { return a.hash < b.hash; };
  if (!entries_.empty()) {
    added.erase(std::remove_if(added.begin(), added.end(),
                               [this, &byHash](const Entry& e) {
                                 return std::binary_search(entries_.begin(), entries_.end(), e,
                                                           byHash);
                               }),
                added.end());
  }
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
  return folder < 0 ? -1 : platform::openBeneath(folder, f.relative);
}

std::string ChunkPlaces::pathOf(const Place& place) const {
  const File& f = files_[place.file];
  return (fs::path(folders_[f.folder].path) / f.relative).string();
}

}  // namespace varn
