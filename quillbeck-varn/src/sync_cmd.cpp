// Verbs sync (bring a folder to a channel's build) and verify (check an
// install, optionally repair it). Both take the manifest and the chunks from
// the bucket or from presigned links (a manifest link or a sync descriptor).
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

#include "tool.h"
#include "varn/descriptor.h"
#include "varn/escaped_text.h"
#include "varn/http.h"
#include "varn/link_store.h"
#include "varn/manifest.h"
#include "varn/sync.h"
#include "varn/verify.h"

namespace tool {

namespace {

// What both verbs work from once their options are read.
struct Source {
  std::string channel;
  std::string dest;
  std::string verifyKey;
  // the build a sync descriptor was made for, "" without one
  std::string descriptorBuild;
  // the bucket, or the links of a manifest link or a descriptor (with the
  // bucket behind them for whatever they do not cover)
  std::unique_ptr<varn::StorageProvider> store;
};

const std::set<std::string> kSharedValued = {"--verify", "--manifest-url", "--descriptor",
                                             "--descriptor-url", "--token"};

// The build a sync descriptor names, or "" when it names none.
std::string descriptorBuild(const std::string& text) {
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string ignored;
  if (!Json::parseFromStream(builder, in, &doc, &ignored) || !doc.isObject() ||
      !doc["build"].isString())
    return {};
  return doc["build"].asString();
}

// A sync through a descriptor's links that met a chunk without a link: when
// the channel's manifest now names another build than the one the
// descriptor was made for, a push came since it was made, and the message
// says so. Otherwise it stays as it is.
std::string explainMissingLink(const Source& src, const std::string& err) {
  if (src.descriptorBuild.empty() || err.rfind("no presigned URL for chunk ", 0) != 0) return err;
  varn::Manifest now;
  if (!varn::loadManifest(src.store.get(), src.channel, "", now, nullptr) ||
      now.build == src.descriptorBuild)
    return err;
  return "channel '" + varn::escapedText(src.channel) + "' holds build " +
         varn::escapedText(now.build.substr(0, 16)) + " now, and the descriptor was made for build " +
         varn::escapedText(src.descriptorBuild.substr(0, 16)) +
         " (a push came since) - get a new descriptor and sync again (" + err + ")";
}

// The common start of sync and verify: positional arguments, verify key,
// descriptor, bucket settings when the links do not cover everything, store.
// Returns -1 to go on, or the exit code.
int prepare(const ScannedArgs& a, bool isSync, const varn::StoreOptions& storeOptions,
            Source& src) {
  if (a.positional.size() < 2) return printVarnUsage();
  src.channel = a.positional[0];
  src.dest = a.positional[1];
  // The install folder may be missing (a sync makes it), but what stands
  // under its name must be a folder: a file there would be told as a build
  // whose every file is missing, and a repair could not write into it.
  struct stat destStat {};
  if (::stat(src.dest.c_str(), &destStat) == 0 && !S_ISDIR(destStat.st_mode)) {
    std::fprintf(stderr, "%s: %s is not a folder\n", isSync ? "sync" : "verify",
                 varn::escapedText(src.dest).c_str());
    return 2;
  }
  const std::string verifySetting = a.value("--verify", envText("VARN_VERIFY_KEY"));
  std::string why;
  if (!keyTextOrFile(verifySetting, src.verifyKey, &why))
    return reportUnreadableKey(verifySetting, why);
  // A key setting that is there but holds nothing (an unset CI secret in
  // its usual form) is a key that went missing, never a choice to install
  // whatever the bucket holds without checking it: that is leaving it out.
  if (src.verifyKey.empty() && (a.has("--verify") || std::getenv("VARN_VERIFY_KEY"))) {
    std::fprintf(stderr,
                 "%s: %s holds no key - give the public key or its file, or leave it out to %s "
                 "without checking the signature\n",
                 isSync ? "sync" : "verify", a.has("--verify") ? "--verify" : "VARN_VERIFY_KEY",
                 isSync ? "sync" : "verify");
    return 2;
  }
  varn::SyncLinks links;
  links.manifestUrl = a.value("--manifest-url", "");

  std::string descriptorFile = a.value("--descriptor", "");
  std::string descriptorUrl = a.value("--descriptor-url", "");
  std::string err;
  if (!descriptorFile.empty()) {
    std::string text;
    if (!readWholeFile(descriptorFile, text, varn::kMaxDocumentBytes)) {
      std::fprintf(stderr, "cannot read %s\n", descriptorFile.c_str());
      return 2;
    }
    if (!varn::parseSyncDescriptor(text, &links.manifestUrl, &links.signatureUrl, links.chunkUrls,
                                   &err)) {
      std::fprintf(stderr, "descriptor: %s\n", err.c_str());
      return 2;
    }
    src.descriptorBuild = descriptorBuild(text);
  } else if (!descriptorUrl.empty()) {
    std::string token = a.value("--token", envText("QUILLBECK_TOKEN"));
    std::string body;
    long status = 0;
    if (!varn::httpGet(descriptorUrl, &body, &status, &err, token, nullptr, storeOptions.limits)) {
      std::fprintf(stderr, "descriptor-url: %s\n", err.c_str());
      return 1;
    }
    if (status / 100 != 2) {
      std::fprintf(stderr, "descriptor-url -> HTTP %ld %s\n", status,
                   varn::escapedText(body.substr(0, 200)).c_str());
      return 1;
    }
    if (!varn::parseSyncDescriptor(body, &links.manifestUrl, &links.signatureUrl, links.chunkUrls,
                                   &err)) {
      std::fprintf(stderr, "descriptor: %s\n", err.c_str());
      return 2;
    }
    src.descriptorBuild = descriptorBuild(body);
  }

  // The bucket is needed unless links supply the manifest and everything the
  // run will fetch after it.
  bool linksSuffice;
  if (isSync) {
    linksSuffice = !links.manifestUrl.empty() && (a.flag("--dry-run") || !links.chunkUrls.empty());
  } else {
    linksSuffice = !links.manifestUrl.empty() && (!a.flag("--repair") || !links.chunkUrls.empty());
  }
  std::unique_ptr<varn::StorageProvider> bucket;
  if (!linksSuffice) {
    if (int rc = openStore(storeOptions, bucket); rc != 0) return rc;
  }
  if (links.manifestUrl.empty() && links.signatureUrl.empty() && links.chunkUrls.empty()) {
    src.store = std::move(bucket);
  } else {
    src.store = varn::makeLinkStore(std::move(links), std::move(bucket), storeOptions.limits);
  }
  return -1;
}

varn::SyncOptions syncOptions(const Source& src) {
  varn::SyncOptions options;
  options.channel = src.channel;
  options.destination = src.dest;
  options.verifyKey = src.verifyKey;
  return options;
}

double savingPercent(std::int64_t stored, std::int64_t raw) {
  if (raw == 0) return 0.0;
  return (1.0 - static_cast<double>(stored) / static_cast<double>(raw)) * 100.0;
}

}  // namespace

int syncCmd(const Args& args, const varn::StoreOptions& storeOptions) {
  std::set<std::string> valued = kSharedValued;
  valued.insert({"--wait", "--base"});
  ScannedArgs a = scanArgs(args, valued, {"--dry-run"});
  if (!a.refused.empty()) return printVarnUsage();
  std::int64_t wait = 0;
  if (a.has("--wait") &&
      !readSecondsOption("sync", "--wait", a.value("--wait", ""), 0, INT_MAX, wait))
    return 2;
  Source src;
  if (int rc = prepare(a, true, storeOptions, src); rc >= 0) return rc;
  std::string err;

  if (a.flag("--dry-run")) {
    varn::SyncPlan plan;
    if (!varn::planSync(src.store.get(), syncOptions(src), &plan, &err)) {
      std::fprintf(stderr, "dry-run: %s\n", err.c_str());
      return 1;
    }
    std::printf(
        "dry-run '%s' -> %s: %zu file(s), %zu chunk slot(s), %zu unique; %zu already local, %zu "
        "to download (%lld bytes uncompressed - the wire transfer is smaller after compression). "
        "Nothing was written.\n",
        src.channel.c_str(), src.dest.c_str(), static_cast<std::size_t>(plan.files),
        static_cast<std::size_t>(plan.chunkSlots), static_cast<std::size_t>(plan.uniqueChunks),
        static_cast<std::size_t>(plan.alreadyLocal), static_cast<std::size_t>(plan.toDownload),
        static_cast<long long>(plan.bytesToDownload));
    return 0;
  }

  std::string base = a.value("--base", "");
  ProgressLine line;
  // The chunk counts and the bytes fetched, for the line drawn with the
  // bytes written.
  std::string counts;
  varn::SyncProgress progress = [&counts](std::uint64_t done, std::uint64_t total,
                                          std::int64_t fetched) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu/%llu chunks, %.1f MiB fetched",
                  static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                  static_cast<double>(fetched) / 1048576.0);
    counts = text;
  };
  // How far the sync is, drawn in place on a terminal; a log gets the
  // result alone, and each wait on a line of its own.
  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  bool drawn = false;  // something was drawn on the line that is not ended
  varn::SyncWait onWait;
  if (wait != 0) {
    onWait = [terminal, &drawn, &line](const std::string& file, int attempt, int limit) {
      if (terminal) line.clear();
      std::fprintf(stderr, "%s  waiting for '%s' to close (%d/%ds) ...%s",
                   terminal ? "\r" : "", varn::escapedText(file).c_str(), attempt, limit,
                   terminal ? "        " : "\n");
      drawn = terminal;
      std::fflush(stderr);
    };
  }

  varn::SyncOptions options = syncOptions(src);
  options.progress = progress;
  if (terminal)
    options.bytesWritten = [&line, &counts, &drawn](std::uint64_t done, std::uint64_t total) {
      line.show(done, total, counts);
      drawn = true;
    };
  options.waitSeconds = static_cast<int>(wait);
  options.onWait = onWait;
  options.baseFolder = base;
  varn::SyncStats stats;
  if (!varn::syncChannel(src.store.get(), options, &stats, &err)) {
    // The line drawn last stays, to show how far the sync came.
    std::fprintf(stderr, "%ssync: %s\n", drawn ? "\n" : "", explainMissingLink(src, err).c_str());
    return 1;
  }
  line.clear();
  if (!src.verifyKey.empty()) std::printf("  manifest signature verified (ed25519)\n");
  std::printf(
      "synced '%s' -> %s: %zu file(s), %zu chunk(s) reused locally, %zu downloaded (%lld bytes on "
      "the wire for %lld unpacked, %.1f%% smaller)\n",
      src.channel.c_str(), src.dest.c_str(), static_cast<std::size_t>(stats.files),
      static_cast<std::size_t>(stats.reused), static_cast<std::size_t>(stats.downloaded),
      static_cast<long long>(stats.bytesOnWire), static_cast<long long>(stats.bytesUnpacked),
      savingPercent(stats.bytesOnWire, stats.bytesUnpacked));
  return 0;
}

int verifyCmd(const Args& args, const varn::StoreOptions& storeOptions) {
  ScannedArgs a = scanArgs(args, kSharedValued, {"--quick", "--repair", "--verbose"});
  if (!a.refused.empty()) return printVarnUsage();
  Source src;
  if (int rc = prepare(a, false, storeOptions, src); rc >= 0) return rc;
  bool quick = a.flag("--quick");
  bool verbose = a.flag("--verbose");
  std::string err;

  std::vector<std::pair<std::string, std::string>> bad;
  varn::BadFileCallback onBad = [&bad, verbose](const std::string& path,
                                                const std::string& reason) {
    bad.emplace_back(path, reason);
    if (verbose) std::printf("  BAD   %s (%s)\n", varn::escapedText(path).c_str(), reason.c_str());
  };
  varn::VerifyOptions options;
  options.channel = src.channel;
  options.folder = src.dest;
  options.verifyKey = src.verifyKey;
  options.onBad = onBad;
  options.quick = quick;
  varn::VerifyStats stats;
  if (!varn::verifyChannel(src.store.get(), options, &stats, &err)) {
    std::fprintf(stderr, "verify: %s\n", err.c_str());
    return 1;
  }
  if (!src.verifyKey.empty()) std::printf("  manifest signature verified (ed25519)\n");
  std::printf(
      "%s '%s' in %s: %zu file(s), %zu ok, %zu missing, %zu corrupt (%zu chunk(s), %lld "
      "bytes checked)\n",
      quick ? "quick-checked" : "verified", src.channel.c_str(), src.dest.c_str(),
      static_cast<std::size_t>(stats.files), static_cast<std::size_t>(stats.ok),
      static_cast<std::size_t>(stats.missing), static_cast<std::size_t>(stats.corrupt),
      static_cast<std::size_t>(stats.chunksChecked), static_cast<long long>(stats.bytesChecked));
  if (stats.missing == 0 && stats.corrupt == 0) {
    std::printf("  OK - install matches the manifest\n");
    return 0;
  }
  if (!a.flag("--repair")) {
    std::printf("  %zu file(s) need repair - re-run with --repair to fix\n", bad.size());
    return 1;
  }

  std::printf("repairing %zu file(s) ...\n", bad.size());
  std::fflush(stdout);
  varn::SyncStats syncStats;
  if (!varn::syncChannel(src.store.get(), syncOptions(src), &syncStats, &err)) {
    std::fprintf(stderr, "repair: %s\n", explainMissingLink(src, err).c_str());
    return 1;
  }

  bad.clear();
  varn::BadFileCallback stillBad = [&bad](const std::string& path, const std::string& reason) {
    bad.emplace_back(path, reason);
    std::printf("  STILL BAD  %s (%s)\n", varn::escapedText(path).c_str(), reason.c_str());
  };
  options.onBad = stillBad;
  options.quick = false;
  varn::VerifyStats again;
  if (!varn::verifyChannel(src.store.get(), options, &again, &err)) {
    std::fprintf(stderr, "re-verify: %s\n", err.c_str());
    return 1;
  }
  if (again.missing == 0 && again.corrupt == 0) {
    std::printf("repaired: %s now matches the manifest\n", src.dest.c_str());
    return 0;
  }
  std::printf("repair incomplete: %zu file(s) still bad\n", bad.size());
  return 1;
}

}  // namespace tool
