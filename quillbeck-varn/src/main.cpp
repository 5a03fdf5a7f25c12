// quillbeck-varn: start-up, the store options (the store key), verb dispatch, and the verbs that
// need no bucket: version, chunk and crypt-keygen.
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/arguments.h"
#include "tool.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/fileio.h"
#include "varn/manifest.h"
#include "varn/s3.h"
#include "varn/signing.h"

namespace tool {

int chunkCmd(const Args& args) {
  if (args.size() < 2) return printVarnUsage();
  const std::string& path = args[1];
  varn::ManifestStats stats;
  std::string err;
  std::string manifest = varn::buildManifest(path, &stats, &err);
  if (manifest.empty()) {
    std::fprintf(stderr, "chunk: %s\n", err.c_str());
    return 1;
  }
  std::string reason;
  if (args.size() >= 3 && !writeOutputFile(args[2], manifest, &reason)) {
    std::fprintf(stderr, "cannot write %s: %s\n", args[2].c_str(), reason.c_str());
    return 2;
  }
  double dedup =
      stats.totalBytes == 0
          ? 0.0
          : (1.0 - static_cast<double>(stats.uniqueBytes) / static_cast<double>(stats.totalBytes)) *
                100.0;
  std::printf(
      "chunked %zu file(s): %zu chunks (%zu unique), %lld bytes (%lld unique, %.1f%% dedup)\n",
      static_cast<std::size_t>(stats.files), static_cast<std::size_t>(stats.chunks),
      static_cast<std::size_t>(stats.uniqueChunks), static_cast<long long>(stats.totalBytes),
      static_cast<long long>(stats.uniqueBytes), dedup);
  std::printf("  build %s\n", stats.build.c_str());
  return 0;
}

int cryptKeygenCmd(const Args& args) {
  if (args.size() < 2) return printVarnUsage();
  const std::string& file = args[1];
  std::string key = varn::generateEncryptionKey();
  std::string text = key + "\n";
  // The key file is created private before the key is written into it, and
  // never over an existing key: the store sealed with that key would be lost.
  const NewFile made = writeNewFile(file, text, true);
  sodium_memzero(text.data(), text.size());
  if (made != NewFile::written) {
    sodium_memzero(key.data(), key.size());
    return reportKeyFileNotMade(file, made);
  }
  std::printf(
      "wrote encryption key to %s\n  %s\nKeep it outside the data you back up. A lost key = a "
      "lost backup; there is no recovery.\n",
      file.c_str(), key.c_str());
  sodium_memzero(key.data(), key.size());
  return 0;
}

namespace {

int dispatch(const Args& args, const varn::StoreOptions& options) {
  if (args.size() < 2) return printVarnUsage();
  const std::string& verb = args[1];
  Args verbArgs(args.begin() + 1, args.end());
  if (verb == "version") {
    std::printf("%s\n", varn::coreVersion().c_str());
    return 0;
  }
  if (verb == "chunk") return chunkCmd(verbArgs);
  if (verb == "crypt-keygen") return cryptKeygenCmd(verbArgs);
  if (verb == "storage") return storageCmd(verbArgs, options);
  if (verb == "presign") return presignCmd(verbArgs);
  if (verb == "keygen") return keygenCmd(verbArgs);
  if (verb == "push") return pushCmd(verbArgs, options);
  if (verb == "sync") return syncCmd(verbArgs, options);
  if (verb == "verify") return verifyCmd(verbArgs, options);
  if (verb == "sign-sync") return signSyncCmd(verbArgs, options);
  if (verb == "channel") return channelCmd(verbArgs, options);
  if (verb == "gc") return gcCmd(verbArgs, options);
  return printVarnUsage();
}

}  // namespace

}  // namespace tool

namespace {

// The engine's words for a key setting that holds no key.
constexpr const char* kKeyFileNotRead =
    "encryption key must be 64 hex chars (or a file containing them)";

// Standard output is a result like any file the tool writes (a descriptor
// redirected into a file, a link): its end is checked, and an output that
// could not be written whole turns a success into a failure.
int finishOutput(int code) {
  errno = 0;
  bool failed = std::fflush(stdout) != 0;
  int reason = errno;
  failed = std::ferror(stdout) != 0 || failed;
  errno = 0;
  if (std::fclose(stdout) != 0 && !failed) {
    failed = true;
    reason = errno;
  }
  if (!failed) return code;
  std::fprintf(stderr, "could not write the output: %s\n",
               std::strerror(reason != 0 ? reason : EIO));
  return code == 0 ? 1 : code;
}

}  // namespace

int main(int argc, char** argv) {
  // A file that may not grow further (a limit set with "ulimit -f") makes
  // the write fail, which is told and cleaned up after, instead of ending
  // the program on the spot with its temporary file left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  varn::coreInit();

  // "--crypt <key>" may stand anywhere on the command line; the last pair wins
  // over earlier pairs and over VARN_CRYPT_KEY, and every pair is taken out of
  // the arguments before the verb sees them.
  std::string keyText = tool::envText("VARN_CRYPT_KEY");
  tool::Args args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--crypt" && i + 1 < argc) {
      keyText = argv[++i];
      continue;
    }
    args.push_back(std::move(a));
  }

  // Asked for the usage, the program reads and writes nothing else.
  if (tool::asksForHelp(args)) {
    sodium_memzero(keyText.data(), keyText.size());
    return finishOutput(tool::printVarnHelp());
  }

  // Everything a verb needs to open its store is handed down from here.
  varn::StoreOptions storeOptions;
  if (!keyText.empty()) {
    std::string key;
    std::string err;
    // A key file is read only when it is a regular file: a FIFO would wait
    // for a writer for ever, and a device never ends.
    struct stat st {};
    if (::stat(keyText.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      sodium_memzero(keyText.data(), keyText.size());
      std::fprintf(stderr, "--crypt: %s\n", kKeyFileNotRead);
      return 2;
    }
    bool ok = varn::parseEncryptionKey(keyText, key, &err);
    sodium_memzero(keyText.data(), keyText.size());
    if (!ok) {
      std::fprintf(stderr, "--crypt: %s\n", err.c_str());
      return 2;
    }
    storeOptions.storeKey = key;
    sodium_memzero(key.data(), key.size());
  }

  // Keys and tokens typed on the command line are visible in the process list
  // for as long as the program runs; blank them out there now that they are
  // copied (the arguments themselves are unchanged).
  platform::blankOptionValues(argc, argv, {"--crypt", "--sign", "--register-token", "--token"});

  int code = finishOutput(tool::dispatch(args, storeOptions));
  if (!storeOptions.storeKey.empty())
    sodium_memzero(storeOptions.storeKey.data(), storeOptions.storeKey.size());
  return code;
}
