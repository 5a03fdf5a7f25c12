#include "daemon_server.h"

#include <sodium.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "backup_service.h"
#include "http/listener.h"
#include "http/route_table.h"
#include "offline_commands.h"
#include "platform/arguments.h"
#include "records/tokens.h"
#include "restore_target.h"
#include "routes/build_routes.h"
#include "routes/channel_routes.h"
#include "routes/group_routes.h"
#include "routes/invites.h"
#include "server_state.h"
#include "stop_signals.h"
#include "store/data_paths.h"
#include "store/server_lock.h"
#include "varn/core.h"

namespace server {

namespace {

// The document store's wall clock, standing ahead by the options' offset.
DocumentStore::Clock storeClock(const DaemonOptions& options) {
  if (options.storeClockOffset == 0) return {};
  const std::int64_t offset = options.storeClockOffset;
  return [offset] { return static_cast<std::int64_t>(std::time(nullptr)) + offset; };
}

// Raises the soft limit of open descriptors to the hard one, and returns the
// limit that holds then.
std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

// Removes the temporary files that writes cut short (a killed server) left
// in the record folders. An offline command writes a document only while it
// holds that document's lock: with every lock held, no temporary file there
// belongs to a write under way.
void sweepRecordFolders(ServerState& state) {
  const std::vector<DocumentLock> held = state.docs.lockEverything();
  for (const std::string& folder : DataPaths::recordFolders()) {
    std::error_code ec;
    for (fs::directory_iterator it(state.paths.root() / folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code typeError;
      if (isTempFileName(it->path().filename().native()) && it->is_regular_file(typeError)) {
        removeFile(it->path());
      }
    }
  }
}

ServerSettings settingsOf(const DaemonOptions& options) {
  ServerSettings settings;
  settings.lockWait = options.lockWait;
  settings.varnOnly = options.varnOnly;
  settings.claimable = options.claimable;
  settings.claimPin = options.claimPin;
  settings.rateLimit = options.rateLimit;
  settings.folderWatch = options.folderWatch;
  settings.signinYoung = options.signinYoung;
  settings.signinTableBytes = options.signinTableBytes;
  return settings;
}

}  // namespace

int runServer(const DaemonOptions& options) {
  // A client that goes away during a file answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing of the data directory is touched before it is this server's
  // alone: another server's uploads and writes under way look just like
  // what a stopped server left.
  std::error_code ec;
  const bool existed = fs::exists(options.dataDir, ec);
  ServerLock lock;
  std::string refusal;
  if (!lock.take(options.dataDir, refusal)) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
  }
  varn::coreInit();

  ServerState state(options.dataDir, settingsOf(options), storeClock(options));
  // The offline commands and backups keep out of the server's writes only
  // through the documents' shared locks.
  if (!state.docs.sharedLocksHold(refusal)) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
  }
  // A stop lets a backup run under way finish first.
  onStopSignal([&state] { state.backups->stop(); });
  if (options.backupClock != 0) {
    const std::time_t moment = options.backupClock;
    state.backups->setClock([moment] { return moment; });
  }
  // A folder made just now holds nothing to sweep.
  if (existed) {
    state.paths.createRecordFolders();
    sweepRecordFolders(state);
    finishInviteReissues(state);
  }
  // The server's identity is what clients know it by under every address:
  // one that cannot be read stops the start rather than being drawn anew.
  if (!loadOrCreateServerIdentity(state.paths.root(), state.identity, refusal)) {
    std::fprintf(stderr, "quillbeckd: %s\n", refusal.c_str());
    return 1;
  }
  sweepBuildFolders(state);
  resumeGroupRemovals(state);
  resumeChannelRemovals(state);

  ListenerSettings settings;
  settings.bind = options.bind;
  settings.port = options.port;
  settings.tlsCert = options.tlsCert;
  settings.tlsKey = options.tlsKey;
  settings.threads = std::max(1u, std::thread::hardware_concurrency());
  settings.descriptors = raiseDescriptorLimit();
  // The daily backup's minute is looked for at every tick; it never waits
  // on a run.
  settings.tick = [&state] { state.backups->tick(); };
  settings.tickPeriod = options.tickPeriod;
  // The banner says "listening" only once the listener is open: a bind or
  // TLS files that fail are reported alone.
  const std::string dir = state.paths.root().string();
  // The port is the one the listener holds, which for --port 0 is the one
  // the system chose.
  settings.opened = [&](std::uint16_t port) {
    std::printf("quillbeckd %s\n", kVersion);
    std::printf("  listening on %s://%s:%u%s\n", options.tlsCert.empty() ? "http" : "https",
                options.bind.c_str(), static_cast<unsigned>(port),
                options.varnOnly ? "  (Varn-only)" : "");
    std::printf("  data dir: %s\n", dir.c_str());
    int watchError = 0;
    if (!state.tokens.index.available(&watchError)) {
      // Token lookups stay right and cheap without it; changes are then found
      // by the folders' own times.
      std::printf("  folder watch unavailable (%s) - changes are found by the folders' times\n",
                  std::strerror(watchError));
    }
    std::vector<fs::path> tokens;
    std::string unlisted;
    if (!listRecordFolder(state.paths.tokens(), tokens, unlisted)) {
      // A folder that cannot be read is no sign that no token exists.
      std::printf("\n  %s - every request will be rejected with 401 until it can be read.\n\n",
                  unlisted.c_str());
    } else if (!anyTokenExists(state)) {
      // A client needs the server's address as well as the token; the token
      // is read from standard input, so that it stays out of the shell's
      // history and the process list.
      const bool anyAddress = options.bind == "0.0.0.0" || options.bind == "::";
      const std::string host = anyAddress ? std::string("<this machine's address>")
                               : options.bind.find(':') != std::string::npos
                                   ? "[" + options.bind + "]"
                                   : options.bind;
      const std::string url = std::string(options.tlsCert.empty() ? "http" : "https") + "://" +
                              host + ":" + std::to_string(port);
      std::printf(
          "\n  No tokens exist yet - every request will be rejected with 401.\n"
          "  Mint your first (admin) token with:\n\n"
          "    quillbeckd user create <name> --role admin --data-dir %s\n"
          "    quillbeckd token create <token-name> --user <name> --data-dir %s\n\n"
          "  Configure clients with:\n\n"
          "    quillbeck config set server %s\n"
          "    quillbeck config set token -    (paste the token, then Enter)\n\n",
          dir.c_str(), dir.c_str(), url.c_str());
    }
    std::fflush(stdout);
  };

  // The channel list is the one answer made from every channel document:
  // it is made on a worker while the listener starts, so that the first
  // clients after a start find it ready or wait for this one rendering.
  state.storeWork.run([&state] { prepareChannelList(state); });
  // The token index reads every token document once, on a thread of its
  // own, while the listener is built; connections are taken once it is
  // done, so that the first requests never wait on their event loops for
  // it.
  if (!options.tokenReadingGate.empty()) {
    state.tokens.index.delayFirstReading([gate = options.tokenReadingGate] {
      std::error_code ignored;
      while (!fs::exists(gate, ignored)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }
  state.tokens.index.startReading();
  settings.beforeAccepting = [&state] { state.tokens.index.readFirst(); };

  std::string err;
  if (!serveHttp(state, settings, &err)) {
    std::fprintf(stderr, "quillbeckd: cannot serve on %s:%u: %s\n", options.bind.c_str(),
                 static_cast<unsigned>(options.port), err.c_str());
    return 1;
  }
  return 0;
}

int runDaemon(int argc, char** argv, DaemonOptions options) {
  // Every write is checked: a file that may grow no further (a file size
  // limit) fails its write, which is told and cleaned up, rather than
  // ending the process half-way.
  std::signal(SIGXFSZ, SIG_IGN);
  if (sodium_init() < 0) {
    std::fputs("libsodium init failed\n", stderr);
    return 1;
  }
  if (options.dataDir.empty()) options.dataDir = defaultDataDir();
  int exitCode = 0;
  if (!parseCommandLine(argc, argv, options, &exitCode)) return exitCode;
  // The secrets are copied: the process list shows them no longer.
  platform::blankOptionValues(argc, argv, {"--secret-key", "--key", "--claimpin"});
  if (options.dumpRoutes) {
    printRouteList(stdout);
    return 0;
  }

  std::error_code ec;
  fs::path dir = fs::absolute(options.dataDir, ec);
  options.dataDir = ec ? options.dataDir : dir.lexically_normal();

  std::string refusal;
  if (!options.words.empty()) {
    // A data directory that an unfinished restore holds is the restore's
    // until it ends: only the restore itself may run on it, so that no
    // snapshot is made of half of it and nothing written into it is lost
    // when the restore is run again.
    if (options.words.front() != "restore" && unfinishedRestore(options.dataDir, refusal)) {
      std::fprintf(stderr, "%s\n", refusal.c_str());
      return 1;
    }
    return runOfflineCommand(options);
  }
  // The claim PIN is the server's alone; the offline commands read their own
  // secrets, in the order their options stand.
  if (!readSecretFromInput(options.claimPin, stdin)) {
    std::fputs("no claim PIN on standard input\n", stderr);
    return 1;
  }
  // A data directory that does not exist yet is created by its first write;
  // anything else in its place, a folder the server cannot read, or one that
  // an unfinished restore left, is refused before the server starts on it.
  if (checkDataFolder(options.dataDir, refusal) == DataFolder::kRefused ||
      unfinishedRestore(options.dataDir, refusal)) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return 1;
  }
  // Before any thread starts, so that only the server's own stop thread
  // takes SIGTERM and SIGINT.
  blockStopSignals();
  return runServer(options);
}

}  // namespace server
