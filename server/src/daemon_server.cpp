#include "daemon_server.h"

#include <csignal>
#include <cstdio>
#include <thread>

#include "http_listener.h"
#include "rate_limiter.h"
#include "signin_storage_backup.h"
#include "store.h"
#include "tokens.h"
#include "varn/core.h"
#include "varn/http.h"

namespace server {

namespace {

constexpr std::uint64_t kMaxRequestBody = 2147483648ull;  // 2 GiB

// Bucket requests made while serving (the sync descriptor's manifest read)
// give up on a bucket that does not connect or stops sending, instead of
// holding their thread.
constexpr long kBucketConnectSeconds = 10;
constexpr long kBucketStallSeconds = 15;

}  // namespace

int runServer(const DaemonOptions& options) {
  // A client that goes away during a file answer must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  varn::coreInit();
  varn::TransferLimits limits;
  limits.connectTimeoutSeconds = kBucketConnectSeconds;
  limits.lowSpeedTimeSeconds = kBucketStallSeconds;
  varn::setTransferLimits(limits);
  setRateLimitEnabled(options.rateLimit);

  std::error_code ec;
  if (fs::exists(dataDir(), ec)) createRecordFolders();

  const std::string dir = dataDir().string();
  std::printf("quillbeckd %s\n", kVersion);
  std::printf("  listening on %s://%s:%u%s\n", options.tlsCert.empty() ? "http" : "https",
              options.bind.c_str(), static_cast<unsigned>(options.port),
              varnOnly ? "  (Varn-only)" : "");
  std::printf("  data dir: %s\n", dir.c_str());
  if (!anyTokenExists()) {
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
  settings.maxBodySize = kMaxRequestBody;
  settings.tick = backupScheduleTick;
  settings.tickPeriod = std::chrono::seconds(60);

  std::string err;
  if (!serveHttp(settings, &err)) {
    std::fprintf(stderr, "quillbeckd: cannot serve on %s:%u: %s\n", options.bind.c_str(),
                 static_cast<unsigned>(options.port), err.c_str());
    return 1;
  }
  return 0;
}

}  // namespace server
