// Maintenance verbs for the owner of a bucket: sign-sync (a descriptor of
// presigned links), channel delete, and gc (chunks no manifest uses).
#include <cstdio>

#include "tool.h"
#include "varn/descriptor.h"
#include "varn/gc.h"

namespace tool {

int signSyncCmd(const Args& args, const varn::StoreOptions& options) {
  ScannedArgs a = scanArgs(args, {"--ttl"}, {});
  if (args.size() < 2 || a.positional.empty()) return printVarnUsage();
  int ttl = a.has("--ttl") ? textToInt(a.value("--ttl", "")) : 300;
  const std::string& channel = a.positional[0];

  std::unique_ptr<varn::StorageProvider> store;
  varn::S3Config config;
  if (int rc = openStore(options, store, &config); rc != 0) return rc;

  std::string descriptor;
  std::string err;
  if (!varn::makeSyncDescriptor(store.get(), config, channel, ttl, descriptor, &err)) {
    std::fprintf(stderr, "sign-sync: %s\n", err.c_str());
    return 1;
  }
  std::printf("%s\n", descriptor.c_str());
  return 0;
}

int channelCmd(const Args& args, const varn::StoreOptions& options) {
  if (args.size() < 3 || args[1] != "delete") return printVarnUsage();
  const std::string& channel = args[2];

  std::unique_ptr<varn::StorageProvider> store;
  if (int rc = openStore(options, store); rc != 0) return rc;

  std::string err;
  if (!varn::deleteChannel(store.get(), channel, &err)) {
    std::fprintf(stderr, "channel delete: %s\n", err.c_str());
    return 1;
  }
  std::printf(
      "deleted channel '%s' (manifest + signature). Run 'gc --delete' to sweep chunks no other "
      "channel references.\n",
      channel.c_str());
  return 0;
}

int gcCmd(const Args& args, const varn::StoreOptions& options) {
  // Unknown arguments are ignored; gc never prints the usage text.
  bool remove = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--delete" || args[i] == "--sweep") remove = true;
  }

  std::unique_ptr<varn::StorageProvider> store;
  if (int rc = openStore(options, store); rc != 0) return rc;

  varn::GcProgress onGarbage = [](const std::string& key, std::int64_t size, bool deleted) {
    std::printf("  %s %s (%lld bytes)\n", deleted ? "deleted" : "garbage", key.c_str(),
                static_cast<long long>(size));
  };
  varn::GcStats stats;
  std::string err;
  if (!varn::collectGarbage(store.get(), remove, onGarbage, &stats, &err)) {
    std::fflush(stdout);
    std::fprintf(stderr, "gc: %s\n", err.c_str());
    return 1;
  }
  std::printf(
      "gc: %zu manifest(s), %zu referenced chunk(s), %zu chunk object(s); %zu garbage "
      "(%lld bytes)%s\n",
      static_cast<std::size_t>(stats.manifests), static_cast<std::size_t>(stats.referenced),
      static_cast<std::size_t>(stats.chunkObjects), static_cast<std::size_t>(stats.garbage),
      static_cast<long long>(stats.garbageBytes),
      remove ? " -> deleted" : " (dry run; pass --delete to remove)");
  return 0;
}

}  // namespace tool
