#include "daemon_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "backup_service.h"
#include "http/listener.h"
#include "records/tokens.h"
#include "routes/storage_backup_routes.h"
#include "server_state.h"
#include "stop_signals.h"
#include "varn/core.h"

namespace server {

namespace {

// The document store's wall clock. Tests may set it ahead with
// QUILLBECKD_TEST_CLOCK_OFFSET (seconds), so that the documents they wrote
// count as settled without waiting for the file system's clock.
DocumentStore::Clock storeClock() {
  const char* text = std::getenv("QUILLBECKD_TEST_CLOCK_OFFSET");
  if (!text || !*text) return {};
  const std::int64_t offset = std::strtoll(text, nullptr, 10);
  return [offset] { return static_cast<std::int64_t>(std::time(nullptr)) + offset; };
}

// The period of the timer that runs the backup schedule, and the clock the
// schedule reads. Tests may shorten the period with
// QUILLBECKD_TEST_TICK_MILLISECONDS and fix the schedule's clock at a moment
// (seconds since the epoch) with QUILLBECKD_TEST_BACKUP_CLOCK, so that a
// scheduled run fires on the daemon's own timer without waiting for the
// minute.
std::chrono::steady_clock::duration tickPeriod() {
  const char* text = std::getenv("QUILLBECKD_TEST_TICK_MILLISECONDS");
  const long long ms = text && *text ? std::strtoll(text, nullptr, 10) : 0;
  if (ms > 0) return std::chrono::milliseconds(ms);
  return std::chrono::seconds(60);
}

void setTestBackupClock(BackupService& backups) {
  const char* text = std::getenv("QUILLBECKD_TEST_BACKUP_CLOCK");
  if (!text || !*text) return;
  const std::time_t moment = static_cast<std::time_t>(std::strtoll(text, nullptr, 10));
  backups.setClock([moment] { return moment; });
}

// How long a request may wait for the data directory's locks before it is
// answered 503; QUILLBECKD_LOCK_WAIT_MS (milliseconds, above 0) sets it.
void setLockWait(ServerSettings& settings) {
  const char* text = std::getenv("QUILLBECKD_LOCK_WAIT_MS");
  const long long ms = text && *text ? std::strtoll(text, nullptr, 10) : 0;
  if (ms > 0) settings.lockWait = std::chrono::milliseconds(ms);
}

ServerSettings settingsOf(const DaemonOptions& options) {
  ServerSettings settings;
  setLockWait(settings);
  settings.varnOnly = options.varnOnly;
  settings.claimable = options.claimable;
  settings.claimPin = options.claimPin;
  settings.rateLimit = options.rateLimit;
  return settings;
}

}  // namespace

int runServer(const DaemonOptions& options) {
  // A client that goes away during a file answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  varn::coreInit();

  ServerState state(options.dataDir, settingsOf(options), storeClock());
  // A stop lets a backup run under way finish first.
  onStopSignal([&state] { state.backups->stop(); });
  setTestBackupClock(*state.backups);
  std::error_code ec;
  if (fs::exists(state.paths.root(), ec)) state.paths.createRecordFolders();

  const std::string dir = state.paths.root().string();
  std::printf("quillbeckd %s\n", kVersion);
  std::printf("  listening on %s://%s:%u%s\n", options.tlsCert.empty() ? "http" : "https",
              options.bind.c_str(), static_cast<unsigned>(options.port),
              options.varnOnly ? "  (Varn-only)" : "");
  std::printf("  data dir: %s\n", dir.c_str());
  if (!anyTokenExists(state)) {
    std::printf(
        "\n  No tokens exist yet - every request will be rejected with 401.\n"
        "  Mint your first (admin) token with:\n\n"
        "    quillbeckd user create <name> --role admin --data-dir %s\n"
        "    quillbeckd token create <token-name> --user <name> --data-dir %s\n\n"
        "  Configure clients with:  quillbeck config set token <token>\n\n",
        dir.c_str(), dir.c_str());
  }
  std::fflush(stdout);

  ListenerSettings settings;
  settings.bind = options.bind;
  settings.port = options.port;
  settings.tlsCert = options.tlsCert;
  settings.tlsKey = options.tlsKey;
  settings.threads = std::max(1u, std::thread::hardware_concurrency());
  settings.tick = [&state] { backupScheduleTick(state); };
  settings.tickPeriod = tickPeriod();

  std::string err;
  if (!serveHttp(state, settings, &err)) {
    std::fprintf(stderr, "quillbeckd: cannot serve on %s:%u: %s\n", options.bind.c_str(),
                 static_cast<unsigned>(options.port), err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace server
