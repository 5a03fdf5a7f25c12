// quillbeckd: the team server. Without words on the command line it serves
// the HTTP API; with words it runs one maintenance command on its data
// directory and exits.
#include <sodium.h>

#include <cstdio>
#include <filesystem>

#include "daemon_options.h"
#include "daemon_server.h"
#include "http/route_table.h"
#include "offline_commands.h"
#include "platform/arguments.h"
#include "stop_signals.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("libsodium init failed\n", stderr);
    return 1;
  }
  server::DaemonOptions options;
  options.dataDir = server::defaultDataDir();
  int exitCode = 0;
  if (!server::parseCommandLine(argc, argv, options, &exitCode)) return exitCode;
  // The secrets are copied: the process list shows them no longer.
  platform::blankOptionValues(argc, argv, {"--secret-key", "--key"});
  if (options.dumpRoutes) {
    server::printRouteList(stdout);
    return 0;
  }

  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(options.dataDir, ec);
  options.dataDir = ec ? options.dataDir : dir.lexically_normal();

  if (!options.words.empty()) return server::runOfflineCommand(options);
  // Before any thread starts, so that only the server's own stop thread
  // takes SIGTERM and SIGINT.
  server::blockStopSignals();
  return server::runServer(options);
}
