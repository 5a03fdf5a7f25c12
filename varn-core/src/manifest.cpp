#include "varn/manifest.h"

#include <json/reader.h>
#include <json/writer.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <sstream>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "chunk_until.h"
#include "path_order.h"
#include "varn/chunker.h"
#include "varn/hash.h"
#include "varn/http.h"
#include "varn/signing.h"
#include "varn/storage.h"
#include "work_pool.h"

namespace varn {
namespace fs = std::filesystem;

namespace {

std::string utf8Path(const fs::path& p) {
  std::string s = p.generic_string();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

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
bool collectFiles(const fs::path& root, std::vector<BuildFile>& files) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return false;
  const std::string prefix = root.native();
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code typeEc;
    if (!it->is_regular_file(typeEc)) continue;
    const std::string& full = it->path().native();
    if (full.compare(0, prefix.size(), prefix) != 0) return false;
    std::string rel = full.substr(prefix.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    if (rel.empty()) return false;
    std::string relText = utf8Path(fs::path(rel));
    PathKey key = pathKey(relText);
    files.push_back({it->path(), std::move(relText), std::move(key), plannedSize(it->path())});
  }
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
    const std::string shown = utf8Path(f.path);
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

std::string manifestKey(const std::string& channel) {
  return "channels/" + channel + "/manifest.json";
}

bool parseJson(const std::string& text, Json::Value& out, std::string* err) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string report;
  bool ok = false;
  try {
    ok = reader->parse(text.data(), text.data() + text.size(), &value, &report);
  } catch (const std::exception& e) {
    // jsoncpp throws when nesting goes past its depth limit.
    report = e.what();
    ok = false;
  }
  if (!ok) {
    if (err) *err = "manifest parse error: " + report;
    return false;
  }
  out = std::move(value);
  return true;
}

std::string writeJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value);
}

std::string buildManifest(const std::string& root, ManifestStats* stats, std::string* err) {
  auto fail = [&](const std::string& message) {
    if (err) *err = message;
    return std::string();
  };
  try {
    const fs::path rootPath(root);
    std::error_code ec;
    fs::file_status st = fs::status(rootPath, ec);
    if (ec || !fs::exists(st)) return fail("path not found: " + root);

    std::vector<BuildFile> files;
    if (fs::is_directory(st)) {
      if (!collectFiles(rootPath, files)) return fail("walk error under " + root);
      std::sort(files.begin(), files.end(), [](const BuildFile& a, const BuildFile& b) {
        return a.key != b.key ? a.key < b.key : a.rel < b.rel;
      });
    } else {
      files.push_back({rootPath, utf8Path(rootPath.filename()), {}, plannedSize(rootPath)});
    }

    const ChunkerParams params = defaultChunkerParams();
    Json::Value doc(Json::objectValue);
    doc["schema"] = 1;
    Json::Value chunker(Json::objectValue);
    chunker["algo"] = "fastcdc-gear";
    chunker["avg"] = Json::UInt64(params.avg);
    chunker["max"] = Json::UInt64(params.max);
    chunker["min"] = Json::UInt64(params.min);
    doc["chunker"] = chunker;

    ManifestStats counts;
    std::string buildText;
    std::unordered_set<std::string> seen;
    Json::Value fileList(Json::arrayValue);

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
      Json::Value chunks(Json::arrayValue);
      for (const Chunk& c : chunked.chunks) {
        Json::Value entry(Json::objectValue);
        entry["h"] = c.hash;
        entry["n"] = Json::UInt64(c.size);
        chunks.append(std::move(entry));
        buildText += c.hash;
        buildText += ':';
        buildText += std::to_string(c.size);
        buildText += '\n';
        ++counts.chunks;
        counts.totalBytes += c.size;
        if (seen.insert(c.hash).second) {
          ++counts.uniqueChunks;
          counts.uniqueBytes += c.size;
        }
      }
      Json::Value entry(Json::objectValue);
      entry["chunks"] = std::move(chunks);
      entry["path"] = f.rel;
      entry["size"] = Json::UInt64(chunked.size);
      fileList.append(std::move(entry));
      ++counts.files;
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
        if (!addRun(r, chunkRun(r))) return std::string();
    } else {
      WorkPool pool(threads);
      if (!forEachInOrder(pool, runs.size(), threads * kRunsAheadPerThread, stop, chunkRun, addRun))
        return std::string();
    }

    counts.build = blake3Hex(buildText);
    doc["files"] = std::move(fileList);
    doc["build"] = counts.build;
    Json::Value statsJson(Json::objectValue);
    statsJson["chunks"] = Json::UInt64(counts.chunks);
    statsJson["files"] = Json::UInt64(counts.files);
    statsJson["total_bytes"] = Json::UInt64(counts.totalBytes);
    statsJson["unique_bytes"] = Json::UInt64(counts.uniqueBytes);
    statsJson["unique_chunks"] = Json::UInt64(counts.uniqueChunks);
    doc["stats"] = std::move(statsJson);

    std::string text = writeJson(doc);
    if (stats) *stats = counts;
    return text;
  } catch (const std::exception& e) {
    return fail(buildFailure(root, e));
  }
}

namespace {

bool isCount(const Json::Value& v) { return v.isUInt64(); }

// Every member that the engine reads from a manifest, when present, must have
// the type it is read as; jsoncpp throws on a read of the wrong type.
bool checkTypes(const Json::Value& doc, std::string* err) {
  auto bad = [&](const std::string& what) {
    if (err) *err = "malformed manifest: " + what;
    return false;
  };
  if (doc.isMember("channel") && !doc["channel"].isString())
    return bad("\"channel\" is not a string");
  if (doc.isMember("build") && !doc["build"].isString()) return bad("\"build\" is not a string");
  if (doc.isMember("created") && !doc["created"].isInt64())
    return bad("\"created\" is not an integer");
  if (!doc.isMember("files")) return true;
  const Json::Value& files = doc["files"];
  if (!files.isArray()) return bad("\"files\" is not an array");
  for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
    const Json::Value& f = files[i];
    const std::string at = "files[" + std::to_string(i) + "]";
    if (!f.isObject()) return bad(at + " is not an object");
    if (f.isMember("path") && !f["path"].isString()) return bad(at + ".path is not a string");
    if (f.isMember("size") && !isCount(f["size"]))
      return bad(at + ".size is not a non-negative integer");
    if (!f.isMember("chunks")) continue;
    const Json::Value& chunks = f["chunks"];
    if (!chunks.isArray()) return bad(at + ".chunks is not an array");
    for (Json::ArrayIndex j = 0; j < chunks.size(); ++j) {
      const Json::Value& c = chunks[j];
      const std::string cat = at + ".chunks[" + std::to_string(j) + "]";
      if (!c.isObject()) return bad(cat + " is not an object");
      if (c.isMember("h") && !c["h"].isString()) return bad(cat + ".h is not a string");
      if (c.isMember("n") && !isCount(c["n"])) return bad(cat + ".n is not a non-negative integer");
    }
  }
  return true;
}

}  // namespace

bool checkManifestTypes(const Json::Value& manifest, std::string* err) {
  if (!manifest.isObject()) {
    if (err) *err = "malformed manifest: not a JSON object";
    return false;
  }
  return checkTypes(manifest, err);
}

bool loadManifest(StorageProvider* store, const std::string& channel,
                  const std::string& manifestUrl, const std::string& verifyKey,
                  const std::string& signatureUrl, Json::Value& manifest, std::string* err) {
  auto fail = [&](const std::string& message) {
    if (err) *err = message;
    return false;
  };
  try {
    const std::string key = manifestKey(channel);
    std::string bytes;
    if (!manifestUrl.empty()) {
      long status = 0;
      std::string e;
      if (!httpGet(manifestUrl, &bytes, &status, &e)) return fail(e);
      if (status / 100 != 2) return fail("manifest URL -> HTTP " + std::to_string(status));
    } else {
      if (!store) return fail("no store to load the manifest of channel '" + channel + "' from");
      std::string e;
      if (!store->get(key, bytes, &e)) return fail(e);
    }

    if (!verifyKey.empty()) {
      std::string signature;
      bool haveSignature = false;
      if (!signatureUrl.empty()) {
        long status = 0;
        haveSignature = httpGet(signatureUrl, &signature, &status, nullptr) && status / 100 == 2;
      } else if (manifestUrl.empty() && store) {
        haveSignature = store->get(key + ".sig", signature, nullptr);
      }
      if (!haveSignature)
        return fail("channel '" + channel + "' has no signature but verification is required");
      std::string e;
      if (!verifyDetached(verifyKey, bytes, signature, &e)) return fail(e);
    }

    Json::Value doc;
    std::string e;
    if (!parseJson(bytes, doc, &e)) return fail(e);
    const Json::Value* schema = doc.isObject() ? doc.find("schema", "schema" + 6) : nullptr;
    if (!schema || !schema->isNumeric() || schema->asDouble() != 1.0)
      return fail("unsupported manifest schema");
    if (doc.isMember("channel") && doc["channel"].isString() &&
        doc["channel"].asString() != channel) {
      return fail("manifest is for channel '" + doc["channel"].asString() + "', not '" + channel +
                  "'");
    }
    if (!checkTypes(doc, &e)) return fail(e);
    manifest = std::move(doc);
    return true;
  } catch (const std::exception& ex) {
    return fail(std::string("cannot load manifest: ") + ex.what());
  }
}

}  // namespace varn
