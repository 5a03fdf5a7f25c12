// Publishing a folder (or a file) to a channel of a Varn store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varn {

class StorageProvider;

struct PublishStats {
  std::uint64_t uniqueChunks = 0;
  std::uint64_t alreadyPresent = 0;
  std::uint64_t uploaded = 0;
  std::int64_t bytesRaw = 0;
  std::int64_t bytesStored = 0;
  std::string build;
  bool unchanged = false;  // the channel already held this build
};

// (bytes of the build's distinct chunks settled so far - found in the store
// or uploaded -, bytes of all of them)
using PublishProgress = std::function<void(std::uint64_t, std::uint64_t)>;
// (a path of the build, another that differs from it only in letter case)
using CaseClash = std::function<void(const std::string&, const std::string&)>;

struct PublishOptions {
  std::string folder;  // or a single file
  std::string channel;
  bool force = false;
  std::string signingKey;  // 128 hex digits, or empty for an unsigned manifest

  // Chunk requests under way at once. 1 sends them one after another in
  // hash order; more lets that many chunks be checked, prepared and sent
  // side by side, each holding at most one chunk in memory. The store must
  // then take calls from several threads at once.
  std::size_t parallelChunks = 1;
  // Learn which chunks the store holds from one listing of "chunks/" instead
  // of a HEAD per chunk: a listed chunk counts as present, any other is
  // uploaded without a probe. Meant for a store that only this publisher
  // writes and collects (a backup store). When the listing fails, every
  // chunk is probed as usual.
  bool listChunks = false;
  // May be empty; called on the caller's thread as each chunk is settled.
  PublishProgress progress;
  // May be empty; told, before anything is uploaded, of each path that a
  // folder whose file system ignores letter case (as Windows' does) cannot
  // hold beside an earlier one: the same path but for case, or a file named
  // like a folder of the build but for case. The push goes on.
  CaseClash onCaseClash;
};

// Uploads the chunks the store lacks (zstd level 12 when smaller), then the
// manifest, then with a signing key (128 hex digits) its ".sig". A file
// whose name holds a backslash is refused before anything is uploaded:
// "cannot publish '<path>': ..." (a Windows machine would read it as a
// folder).
bool publish(StorageProvider* store, const PublishOptions& options, PublishStats* stats = nullptr,
             std::string* err = nullptr);
bool publish(StorageProvider* store, const std::string& folder, const std::string& channel,
             bool force, const std::string& signingKey, PublishStats* stats = nullptr,
             std::string* err = nullptr);

}  // namespace varn
