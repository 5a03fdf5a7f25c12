// Verbs on single objects of the bucket: storage put/get/head/remove, and
// presign.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

#include "tool.h"
#include "varn/s3_signing.h"

namespace tool {

int storageCmd(const Args& args, const varn::StoreOptions& options) {
  if (args.size() < 2) return printVarnUsage();

  // The settings are read before the sub-verb is looked at, so a bad
  // sub-verb with missing settings reports the settings.
  std::unique_ptr<varn::StorageProvider> store;
  if (int rc = openStore(options, store); rc != 0) return rc;

  const std::string& sub = args[1];
  std::string err;

  if (sub == "put") {
    if (args.size() < 4) return printVarnUsage();
    const std::string& key = args[2];
    const std::string& file = args[3];
    // The file is sent as it is read; only a regular file has an end to
    // read up to.
    const int fd = openRegularFile(file);
    if (fd < 0) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    varn::FileUpload upload;
    upload.fd = fd;
    const bool stored = store->putFile(key, upload, &err);
    ::close(fd);
    if (upload.unreadable) {
      if (err.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
      } else {
        std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), err.c_str());
      }
      return 2;
    }
    if (!stored) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::printf("put %s (%llu bytes)\n", key.c_str(),
                static_cast<unsigned long long>(upload.bytes));
    return 0;
  }

  if (sub == "get") {
    if (args.size() < 4) return printVarnUsage();
    const std::string& key = args[2];
    const std::string& file = args[3];
    std::string bytes;
    if (!store->get(key, bytes, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::string reason;
    if (!writeOutputFile(file, bytes, &reason)) {
      std::fprintf(stderr, "cannot write %s: %s\n", file.c_str(), reason.c_str());
      return 2;
    }
    std::printf("get %s -> %s (%zu bytes)\n", key.c_str(), file.c_str(), bytes.size());
    return 0;
  }

  if (sub == "head") {
    if (args.size() < 3) return printVarnUsage();
    const std::string& key = args[2];
    varn::HeadResult h = store->head(key, &err);
    if (h.status == 0) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::printf("head %s -> %s (status %d, size %lld)\n", key.c_str(),
                h.exists ? "EXISTS" : "MISSING", static_cast<int>(h.status),
                static_cast<long long>(h.size));
    return h.exists ? 0 : 1;
  }

  if (sub == "remove" || sub == "rm") {
    if (args.size() < 3) return printVarnUsage();
    const std::string& key = args[2];
    if (!store->remove(key, &err)) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    std::printf("removed %s\n", key.c_str());
    return 0;
  }

  return printVarnUsage();
}

int presignCmd(const Args& args) {
  ScannedArgs a = scanArgs(args, {"--ttl"}, {});
  if (args.size() < 2 || a.positional.empty() || !a.refused.empty()) return printVarnUsage();
  // A link lives at least a second (a lifetime of 0 or less is no link)
  // and at most as long as a store takes.
  std::int64_t ttl = 300;
  if (a.has("--ttl") && !readSecondsOption("presign", "--ttl", a.value("--ttl", ""), 1,
                                           varn::kMaxLinkLifetimeSeconds, ttl))
    return 2;
  const std::string& key = a.positional[0];

  // Only the settings are needed: the link is computed, nothing is fetched,
  // and the store key does not apply (the link delivers the object as stored).
  varn::S3Config config;
  std::string err;
  if (!varn::s3ConfigFromEnv(config, &err)) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 2;
  }
  std::printf("%s\n", varn::presignGetUrl(config, key, static_cast<int>(ttl)).c_str());
  return 0;
}

}  // namespace tool
