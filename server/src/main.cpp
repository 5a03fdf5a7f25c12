// quillbeckd: the team server. Without words on the command line it serves
// the HTTP API; with words it runs one maintenance command on its data
// directory and exits.
#include <sodium.h>

#include <cstdio>
#include <utility>

#include "daemon_options.h"
#include "daemon_server.h"

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::fputs("libsodium init failed\n", stderr);
    return 1;
  }
  server::DaemonOptions options;
  options.dataDir = server::defaultDataDir();
  return server::runDaemon(argc, argv, std::move(options));
}
