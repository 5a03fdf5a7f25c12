// Everything a running server keeps between requests, in one object that
// start-up makes and hands to every handler: the settings of the command
// line, the data directory and its document store, the caches made from the
// documents, the rate limiter and the threads that wait on the network or
// for locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "blocking_pool.h"
#include "exchange/http_types.h"
#include "http/rate_limiter.h"
#include "records/tokens.h"
#include "store/build_locks.h"
#include "store/channel_list_cache.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/server_identity.h"

namespace sso {
class CoreStore;
class SigninService;
}  // namespace sso

namespace server {

class BackupService;

// The settings of the command line that the handlers read.
struct ServerSettings {
  bool varnOnly = false;   // refuse the whole-file engine
  bool claimable = false;  // the first-run claim is open
  std::string claimPin;
  bool rateLimit = true;
  // How long a request may wait for the data directory's locks (queued for a
  // store worker and for its first lock) before it is answered 503.
  std::chrono::milliseconds lockWait{10000};
  // Whether the caches watch their folders (see DaemonOptions::folderWatch).
  bool folderWatch = true;
  // See DaemonOptions::signinYoung.
  std::chrono::milliseconds signinYoung{std::chrono::seconds(120)};
  // See DaemonOptions::signinTableBytes (0: the sign-in module's own bound).
  std::size_t signinTableBytes = 0;
};

struct ServerState {
  ServerState(const fs::path& dataDir, ServerSettings settings, DocumentStore::Clock clock = {});
  ~ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const ServerSettings settings;
  const DataPaths paths;
  // Who this server is (server-identity.json), read or drawn at start-up
  // before the listener opens; empty only where no start-up ran (tests that
  // drive the handlers), and then no answer states one.
  ServerIdentity identity;
  DocumentStore docs;
  RateLimiter limiter;
  TokenCache tokens;
  ChannelListCache channelList;
  BuildLocks buildLocks;
  // Organisation sign-in: the provider's cached documents, the sign-ins in
  // flight and their handoffs. It reaches the users, groups and tokens
  // through signinStore. Its provider requests wait on network, which is
  // declared after it so that the pool's running jobs end first.
  std::unique_ptr<sso::CoreStore> signinStore;
  std::unique_ptr<sso::SigninService> signin;
  // The backups of the data directory: at most one run at a time, started
  // by a request or by the daily schedule of the 60-second timer.
  std::unique_ptr<BackupService> backups;
  BlockingPool network;
  // The handlers that change stored documents: they wait here for a held
  // lock, never on an event loop.
  static constexpr unsigned kStoreWorkers = 8;
  BlockingPool storeWork{kStoreWorkers};
};

// The answer to a request that could not have its lock in time: 503 with a
// Retry-After of the server's bound on waiting.
Response storeBusy(const ServerState& state);

}  // namespace server
