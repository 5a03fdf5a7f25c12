// Building the manifest of a folder: every file chunked, on all cores, and
// assembled in manifest order.
#include "varn/manifest.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "common/paths.h"
#include "common/work_pool.h"
#include "content/chunk_until.h"
#include "engine/path_order.h"
#include "varn/chunker.h"
#include "varn/escaped_text.h"
#include "varn/hash.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

// Size of a file as seen while the tree is listed, only to plan the work
// (the manifest takes the size read just before the file is chunked).
std::uint64_t plannedSize(const fs::path& path) {
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

struct BuildFile {
  fs::path path;          // as walked: the root joined with the relative path
  std::string rel;        // relative path with "/" between elements
  PathKey key;            // sort key of rel
  std::uint64_t planned;  // plannedSize
};

// Collects the regular files under a folder without entering linked folders.
// The relative path is that of the walked entry, so a linked file keeps its
// own place in the tree (never that of its target) and its bytes are read
// through the link.
// False with the folder that could not be read and why, or with an empty
// why for a path outside root.
// What an entry that is neither a file nor a folder is, in words; nullptr for
// a file, a folder or a link.
const char* specialKind(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a named pipe";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
    case fs::file_type::character:
      return "a device";
    default:
      return nullptr;
  }
}

// True when path lies inside folder (both as the file system resolves them).
bool inside(const fs::path& path, const fs::path& folder) {
  auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end() && at != path.end();
}

bool collectFiles(const fs::path& root, std::vector<BuildFile>& files, std::string& why,
                  const BuildNotice& notice) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) {
    why = "cannot read " + root.string() + ": " + ec.message();
    return false;
  }
  const std::string prefix = root.native();
  fs::path resolvedRoot;
  if (notice) resolvedRoot = fs::canonical(root, ec);
  fs::path last = root;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    // A failed step is one into the entry seen last: a folder not readable.
    if (ec) {
      why = "cannot read " + last.string() + ": " + ec.message();
      return false;
    }
    last = it->path();
    const std::string& full = it->path().native();
    if (full.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rel = full.substr(prefix.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) return false;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) {
      // Neither a file nor a folder: no sync could install it.
      const fs::file_type type = it->symlink_status(typeEc).type();
      const char* kind = specialKind(type == fs::file_type::symlink ? it->status(typeEc).type()
                                                                     : type);
      if (notice && kind)
        notice("'" + escapedText(manifestPathText(fs::path(rel))) + "' is " + kind +
               " - left out of the build");
      // A link is read through when it leads to a file; one to a folder or
      // to nothing is left out, which is told, as the folder it stands for
      // may be half of the build.
      if (notice && !kind && type == fs::file_type::symlink) {
        const fs::file_type target = it->status(typeEc).type();
        if (target == fs::file_type::directory)
          notice("'" + escapedText(manifestPathText(fs::path(rel))) +
                 "' is a link to a folder - left out of the build (a push does not enter linked "
                 "folders)");
        else if (target == fs::file_type::not_found)
          notice("'" + escapedText(manifestPathText(fs::path(rel))) +
                 "' is a link that leads nowhere - left out of the build");
      }
      continue;
    }
    // A link is read through: one that leads out of the folder publishes
    // what it leads to (a key, a credential) as a file of the build.
    if (notice && it->is_symlink(typeEc) && !resolvedRoot.empty()) {
      std::error_code linkEc;
      const fs::path target = fs::canonical(it->path(), linkEc);
      if (!linkEc && !inside(target, resolvedRoot))
        notice("'" + escapedText(manifestPathText(fs::path(rel))) + "' is a link to " +
               escapedText(target.string()) +
               ", outside the build folder - what it leads to is published with the build");
    }
    std::string relText = manifestPathText(fs::path(rel));
    PathKey key = pathKey(relText);
    files.push_back({it->path(), std::move(relText), std::move(key), plannedSize(it->path())});
  }
  if (ec) why = "cannot read " + last.string() + ": " + ec.message();
  return !ec;
}

// Files are handed to the threads in runs of neighbours in manifest order,
// so that a tree of many small files costs few hand-overs: a run ends once
// it holds this many bytes or files. A large file is a run of its own.
constexpr std::uint64_t kRunBytes = 4u << 20;
constexpr std::size_t kRunFiles = 256;

// Chunked runs wait for their turn in manifest order; up to this many per
// thread may be done or under way ahead of the one being added. Each holds
// only chunk lists, so a file much larger than the rest delays the others
// without making memory grow.
constexpr std::size_t kRunsAheadPerThread = 4;

// Consecutive files [first, end) of the manifest.
struct Run {
  std::size_t first = 0;
  std::size_t end = 0;
};

std::vector<Run> makeRuns(const std::vector<BuildFile>& files) {
  std::vector<Run> runs;
  Run run;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (run.end > run.first &&
        (bytes + files[i].planned > kRunBytes || run.end - run.first >= kRunFiles)) {
      runs.push_back(run);
      run.first = i;
      bytes = 0;
    }
    run.end = i + 1;
    bytes += files[i].planned;
  }
  if (run.end > run.first) runs.push_back(run);
  return runs;
}

// A file at least this large is cut on its thread and hashed on a second one
// when the build has few such files: on its own thread it would take longer
// than everything else together, with cores left waiting. With many large
// files every core is busy anyway, and splitting them would only crowd them.
constexpr std::uint64_t kSplitFileBytes = 16u << 20;

bool splitLargeFiles(const std::vector<BuildFile>& files, std::size_t cores) {
  if (cores < 2) return false;
  std::size_t large = 0;
  for (const BuildFile& f : files)
    if (f.planned >= kSplitFileBytes && ++large > cores / 2) return false;
  return true;
}

std::string buildFailure(const std::string& root, const std::exception& e) {
  return "cannot build manifest of " + root + ": " + e.what();
}

// One file of a build, chunked: its size as the file system reported it
// before the read, its chunks in file order, or the message that fails the
// build.
struct ChunkedFile {
  std::uint64_t size = 0;
  std::vector<Chunk> chunks;
  std::string error;  // empty when the file was chunked whole
};

ChunkedFile chunkBuildFile(const BuildFile& f, bool mayUseTwoThreads, const ChunkerParams& params,
                           const std::string& root, const std::atomic<bool>& stop) {
  ChunkedFile out;
  try {
    const std::string shown = displayPath(f.path);
    std::error_code sizeEc;
    std::uintmax_t size = fs::file_size(f.path, sizeEc);
    if (sizeEc) {
      out.error = "cannot stat " + shown;
      return out;
    }
    out.size = size;
    std::uint64_t covered = 0;
    bool gap = false;
    std::string chunkErr;
    const bool split = mayUseTwoThreads && size >= kSplitFileBytes;
    bool ok = (split ? chunkFileSplit : chunkFileUntil)(
        f.path.string(), params,
        [&](const Chunk& c) {
          if (gap) return;
          if (c.offset != covered) {
            gap = true;
            return;
          }
          covered += c.size;
          out.chunks.push_back(c);
        },
        &stop, &chunkErr);
    if (!ok) {
      // A stopped file is never added: an earlier one has failed the build.
      out.error = chunkErr.empty() ? "stopped" : chunkErr;
    } else if (gap) {
      out.error = "chunk gap in " + shown;
    } else if (covered != size) {
      out.error = "chunk coverage mismatch in " + shown;
    }
  } catch (const std::exception& e) {
    out.error = buildFailure(root, e);
  }
  if (!out.error.empty()) out.chunks.clear();
  return out;
}

}  // namespace

bool buildManifest(const std::string& root, Manifest& manifest, ManifestStats* stats,
                   std::string* err, const BuildNotice& notice) {
  auto fail = [&](const std::string& message) {
    if (err) *err = message;
    return false;
  };
  try {
    const fs::path rootPath(root);
    std::error_code ec;
    fs::file_status st = fs::status(rootPath, ec);
    if (ec || !fs::exists(st)) return fail("path not found: " + root);

    std::vector<BuildFile> files;
    if (fs::is_directory(st)) {
      std::string why;
      if (!collectFiles(rootPath, files, why, notice))
        return fail("walk error under " + root + (why.empty() ? "" : ": " + why));
      std::sort(files.begin(), files.end(), [](const BuildFile& a, const BuildFile& b) {
        return a.key != b.key ? a.key < b.key : a.rel < b.rel;
      });
    } else {
      files.push_back({rootPath, manifestPathText(rootPath.filename()), {}, plannedSize(rootPath)});
    }

    const ChunkerParams params = defaultChunkerParams();
    Manifest doc;
    doc.chunker.avg = params.avg;
    doc.chunker.max = params.max;
    doc.chunker.min = params.min;

    std::string buildText;
    doc.files.reserve(files.size());

    // Files are chunked on all cores, each by one thread, and taken back in
    // manifest order: the text, the counts and the first failure (which
    // decides the message) are those of one pass over the files in order.
    auto addFile = [&](std::size_t i, ChunkedFile&& chunked) {
      if (!chunked.error.empty()) {
        fail(chunked.error);
        return false;
      }
      const BuildFile& f = files[i];
      buildText += f.rel;
      buildText += '\0';
      buildText += std::to_string(chunked.size);
      buildText += '\n';
      ManifestFile entry;
      entry.path = f.rel;
      entry.size = chunked.size;
      entry.chunks.reserve(chunked.chunks.size());
      for (const Chunk& c : chunked.chunks) {
        entry.chunks.push_back({c.hash, c.size});
        buildText += c.hash;
        buildText += ':';
        buildText += std::to_string(c.size);
        buildText += '\n';
      }
      doc.files.push_back(std::move(entry));
      return true;
    };

    std::atomic<bool> stop(false);
    const std::size_t cores = WorkPool::cores();
    const bool split = splitLargeFiles(files, cores);
    const std::vector<Run> runs = makeRuns(files);
    // A run is chunked file after file and stops at its first failure, the
    // last entry of its result; no later file of the run could matter.
    auto chunkRun = [&](std::size_t r) {
      std::vector<ChunkedFile> out;
      out.reserve(runs[r].end - runs[r].first);
      for (std::size_t i = runs[r].first; i < runs[r].end; ++i) {
        out.push_back(chunkBuildFile(files[i], split, params, root, stop));
        if (!out.back().error.empty()) break;
      }
      return out;
    };
    auto addRun = [&](std::size_t r, std::vector<ChunkedFile>&& chunked) {
      for (std::size_t k = 0; k < chunked.size(); ++k)
        if (!addFile(runs[r].first + k, std::move(chunked[k]))) return false;
      return true;
    };
    const std::size_t threads = std::min(cores, runs.size());
    if (threads <= 1) {
      for (std::size_t r = 0; r < runs.size(); ++r)
        if (!addRun(r, chunkRun(r))) return false;
    } else {
      WorkPool pool(threads);
      if (!forEachInOrder(pool, runs.size(), threads * kRunsAheadPerThread, stop, chunkRun, addRun))
        return false;
    }

    doc.build = blake3Hex(buildText);
    if (stats) *stats = manifestStats(doc);
    manifest = std::move(doc);
    return true;
  } catch (const std::exception& e) {
    return fail(buildFailure(root, e));
  }
}

std::string buildManifest(const std::string& root, ManifestStats* stats, std::string* err) {
  Manifest manifest;
  if (!buildManifest(root, manifest, stats, err)) return std::string();
  return writeManifest(manifest);
}

}  // namespace varn
