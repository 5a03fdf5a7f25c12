// Reads a manifest in one process, so that /usr/bin/time can measure what
// the reading costs in memory.
//
//   varn-bench-manifest gen <file> <MiB> [min]   write a manifest of about MiB
//                                                 of text (min: no blanks)
//   varn-bench-manifest read <file>              parseManifest, as the engine reads
//   varn-bench-manifest tree <file>              the earlier reading: a tree of
//                                                 JSON values first, then the
//                                                 typed manifest from the tree
//   varn-bench-manifest load <url>               loadManifest through a manifest
//                                                 link, as sync loads it
//   varn-bench-manifest install <dir> <store> <files> <distinct>
//                                                 write a build folder of many
//                                                 small files, each a single
//                                                 chunk of one of <distinct>
//                                                 contents, and those chunks as
//                                                 raw objects under
//                                                 <store>/bench/chunks/
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "varn/fileio.h"
#include "varn/hash.h"
#include "varn/link_store.h"
#include "varn/manifest.h"

namespace {

std::string hashOf(std::uint64_t n) {
  static const char* digits = "0123456789abcdef";
  std::string h(64, '0');
  for (int i = 0; i < 64; ++i) {
    n = n * 6364136223846793005ull + 1442695040888963407ull;
    h[static_cast<std::size_t>(i)] = digits[(n >> 60) & 15];
  }
  return h;
}

int gen(const std::string& file, std::uint64_t mib, bool minified) {
  // Files of 1 to 8 chunks of about 4 MiB, as a build folder gives them.
  varn::Manifest m;
  m.build = hashOf(0);
  m.channel = "bench";
  m.created = 1700000000;
  std::uint64_t chunk = 0;
  const std::uint64_t target = mib << 20;
  std::uint64_t approx = 0;
  for (std::uint64_t i = 0; approx < target; ++i) {
    varn::ManifestFile f;
    f.path = "data/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
    const std::uint64_t chunks = 1 + i % 8;
    for (std::uint64_t c = 0; c < chunks; ++c) {
      const std::uint64_t n = 4000000 + (chunk * 7919) % 300000;
      f.chunks.push_back({hashOf(++chunk), n});
      f.size += n;
      approx += minified ? 86 : 130;
    }
    approx += minified ? 60 + f.path.size() : 110 + f.path.size();
    m.files.push_back(std::move(f));
  }
  std::string text = varn::writeManifest(m);
  if (minified) {
    Json::Value doc;
    Json::CharReaderBuilder rb;
    std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &doc, nullptr)) return 1;
    Json::StreamWriterBuilder wb;
    wb["indentation"] = "";
    text = Json::writeString(wb, doc);
  }
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::printf("%zu bytes, %zu files, %llu chunks\n", text.size(), m.files.size(),
              static_cast<unsigned long long>(chunk));
  return out ? 0 : 1;
}

const Json::Value* member(const Json::Value& v, const char* name) {
  return v.isObject() ? v.find(name, name + std::strlen(name)) : nullptr;
}

// The earlier reading, for the baseline: the whole document as a tree, and
// the typed manifest taken from it while the tree still stands.
bool readThroughTree(const std::string& text, varn::Manifest& m) {
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(text.data(), text.data() + text.size(), &doc, nullptr)) return false;
  const Json::Value* files = member(doc, "files");
  if (!files || !files->isArray()) return false;
  m.files.reserve(files->size());
  for (const Json::Value& f : *files) {
    varn::ManifestFile file;
    file.path = f["path"].asString();
    file.size = f["size"].asUInt64();
    const Json::Value& chunks = f["chunks"];
    file.chunks.reserve(chunks.size());
    for (const Json::Value& c : chunks)
      file.chunks.push_back({c["h"].asString(), c["n"].asUInt64()});
    m.files.push_back(std::move(file));
  }
  return true;
}

// Content number k of an install: a few dozen bytes, distinct for every k.
std::string contentOf(std::uint64_t k) {
  return "content " + std::to_string(k) + " of the bench install " + hashOf(k).substr(0, 16) + "\n";
}

bool writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// A build folder shaped like a large install: files spread over two levels
// of folders with names as long as a real project's, every file one chunk.
int install(const std::string& dir, const std::string& store, std::uint64_t files,
            std::uint64_t distinct) {
  namespace fs = std::filesystem;
  if (distinct == 0) distinct = 1;
  for (std::uint64_t k = 0; k < distinct; ++k) {
    const std::string text = contentOf(k);
    const std::string hash = varn::blake3Hex(text);
    const fs::path object = fs::path(store) / "bench" / "chunks" / hash.substr(0, 2) / hash;
    fs::create_directories(object.parent_path());
    if (!writeText(object, text)) return 1;
  }
  for (std::uint64_t i = 0; i < files; ++i) {
    const fs::path file = fs::path(dir) / ("assets-" + std::to_string(i / 5000)) /
                          ("package-of-textures-and-sounds-" + std::to_string(i / 100)) /
                          ("generated-resource-file-number-" + std::to_string(i) + ".dat");
    if (i % 100 == 0) fs::create_directories(file.parent_path());
    if (!writeText(file, contentOf(i % distinct))) return 1;
  }
  std::printf("%llu files, %llu distinct chunks\n", static_cast<unsigned long long>(files),
              static_cast<unsigned long long>(distinct));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "gen") == 0)
    return gen(argv[2], std::strtoull(argv[3], nullptr, 10),
               argc >= 5 && std::strcmp(argv[4], "min") == 0);
  if (argc == 6 && std::strcmp(argv[1], "install") == 0)
    return install(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10),
                   std::strtoull(argv[5], nullptr, 10));
  if (argc != 3 || (std::strcmp(argv[1], "read") != 0 && std::strcmp(argv[1], "tree") != 0 &&
                    std::strcmp(argv[1], "load") != 0)) {
    std::fprintf(stderr,
                 "usage: varn-bench-manifest gen <file> <MiB> [min] | read <file> | tree <file> | "
                 "load <url> | install <dir> <store> <files> <distinct>\n");
    return 2;
  }
  varn::Manifest m;
  std::string err;
  if (std::strcmp(argv[1], "load") == 0) {
    varn::SyncLinks links;
    links.manifestUrl = argv[2];
    auto store = varn::makeLinkStore(std::move(links));
    if (!varn::loadManifest(store.get(), "bench", "", m, &err)) {
      std::fprintf(stderr, "%s: not loaded: %s\n", argv[2], err.c_str());
      return 1;
    }
    std::printf("%zu files\n", m.files.size());
    return 0;
  }
  std::string text;
  if (!varn::readWholeFile(argv[2], text)) {
    std::fprintf(stderr, "cannot read %s\n", argv[2]);
    return 2;
  }
  const bool ok = std::strcmp(argv[1], "tree") == 0 ? readThroughTree(text, m)
                                                    : varn::parseManifest(text, m, &err);
  if (!ok) {
    std::fprintf(stderr, "%s: not read %s\n", argv[2], err.c_str());
    return 1;
  }
  std::size_t chunks = 0;
  for (const varn::ManifestFile& f : m.files) chunks += f.chunks.size();
  std::printf("%zu files, %zu chunks\n", m.files.size(), chunks);
  return 0;
}
