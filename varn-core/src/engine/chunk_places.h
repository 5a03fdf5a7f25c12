// Where the chunks of a sync already lie on disk (the local index), kept to
// a few dozen bytes a chunk: a hash in its 32 bytes, an offset, a size and
// the number of the file, whose path is kept once.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/install_dir.h"

namespace varn {

// A chunk hash in its 32 bytes.
using ChunkDigest = std::array<unsigned char, 32>;

// The bytes of a hash of 64 hex digits; false for any other text.
bool chunkDigest(std::string_view hex, ChunkDigest& out);

class ChunkPlaces {
 public:
  struct Place {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;  // a chunk is at most 16 MiB
    std::uint32_t file = 0;  // which file of the places
  };

  ChunkPlaces() = default;
  ChunkPlaces(const ChunkPlaces&) = delete;
  ChunkPlaces& operator=(const ChunkPlaces&) = delete;

  // Adds the chunks of every file under folder, walked by the rules of the
  // manifest builder (regular files, linked folders not entered, nothing
  // skipped by name) and each read below the folder: a link that leads out
  // of it offers nothing. The first place found for a hash wins, so a folder
  // added earlier wins over a later one. Nothing happens when folder is not
  // a folder; a file that cannot be read offers the chunks read before.
  void addFolder(const std::string& folder);

  // Where hash lies, or null; once every folder is added.
  const Place* find(std::string_view hash) const;

  // Every place, in hash order, as (hash, place).
  template <typename Fn>
  void forEach(Fn fn) const {
    for (const Entry& e : entries_) fn(e.hash, e.place);
  }

  // The file of a place opened for reading below the folder it was found
  // in; -1 when it cannot be.
  int open(const Place& place) const;
  // Its folder joined with its path below it.
  std::string pathOf(const Place& place) const;
  // Its path below its folder, and whether that folder is the one added
  // last (the destination of a sync).
  std::string_view relativeOf(const Place& place) const {
    const File& f = files_[place.file];
    return {f.path, f.length};
  }
  bool inLastFolder(const Place& place) const {
    return files_[place.file].folder + 1 == folders_.size();
  }

 private:
  struct Entry {
    ChunkDigest hash;
    Place place;
  };
  // A file's path below its folder lies in one of the blocks of paths_:
  // a folder of many small files costs its paths' bytes and a few more.
  struct File {
    const char* path;
    std::uint32_t length;
    std::uint32_t folder;
  };
  struct Folder {
    std::string path;
    UniqueFd fd;
  };
  // Blocks of path text that never move once written.
  class PathText {
   public:
    const char* keep(std::string_view path);

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;  // of the last block
  };

  std::vector<Folder> folders_;
  std::vector<File> files_;
  PathText paths_;
  std::vector<Entry> entries_;  // in hash order, one a hash
};

}  // namespace varn
