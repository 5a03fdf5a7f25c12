// quillbeckd-test: the server as the tests run it. It takes the options of
// quillbeckd and, before them, flags that set the clocks and bounds the
// shipped program keeps fixed, so that a test need not wait for real time:
//   --test-store-clock-offset <seconds>  the document store's clock ahead
//   --test-tick-ms <ms>                  the backup schedule timer's period
//   --test-backup-clock <epoch seconds>  the backup schedule's "now"
//   --test-lock-wait-ms <ms>             how long a change waits for a lock
//   --test-no-folder-watch               run as without any folder watch left
//   --test-signin-young-ms <ms>          how long a pending sign-in is young
//   --test-signin-table-bytes <bytes>    the memory the pending sign-ins may hold
//   --test-token-reading-gate <path>     the tokens are first read once it exists
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "daemon_options.h"
#include "daemon_server.h"

namespace {

bool wholeNumber(const char* text, long long low, long long* out) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (errno == ERANGE || end == text || *end != '\0' || value < low) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  server::DaemonOptions options;
  // The other arguments keep their own memory, so that the server can blank
  // its secrets in the process list.
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool testFlag = arg.rfind("--test-", 0) == 0;
    if (!testFlag) {
      rest.push_back(argv[i]);
      continue;
    }
    if (arg == "--test-no-folder-watch") {
      options.folderWatch = false;
      continue;
    }
    if (arg == "--test-token-reading-gate") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "quillbeckd-test: %s needs a path\n", arg.c_str());
        return 2;
      }
      options.tokenReadingGate = argv[++i];
      continue;
    }
    long long value = 0;
    const bool known = arg == "--test-store-clock-offset" || arg == "--test-tick-ms" ||
                       arg == "--test-backup-clock" || arg == "--test-lock-wait-ms" ||
                       arg == "--test-signin-young-ms" || arg == "--test-signin-table-bytes";
    const long long low = arg == "--test-store-clock-offset" ? -(1LL << 40) : 1;
    if (!known) {
      std::fprintf(stderr, "quillbeckd-test: unknown flag %s\n", arg.c_str());
      return 2;
    }
    if (i + 1 >= argc || !wholeNumber(argv[i + 1], low, &value)) {
      std::fprintf(stderr, "quillbeckd-test: %s needs a whole number\n", arg.c_str());
      return 2;
    }
    ++i;
    if (arg == "--test-store-clock-offset") options.storeClockOffset = value;
    if (arg == "--test-tick-ms") options.tickPeriod = std::chrono::milliseconds(value);
    if (arg == "--test-backup-clock") options.backupClock = static_cast<std::time_t>(value);
    if (arg == "--test-lock-wait-ms") options.lockWait = std::chrono::milliseconds(value);
    if (arg == "--test-signin-young-ms") options.signinYoung = std::chrono::milliseconds(value);
    if (arg == "--test-signin-table-bytes") {
      options.signinTableBytes = static_cast<std::size_t>(value);
    }
  }
  rest.push_back(nullptr);
  return server::runDaemon(static_cast<int>(rest.size()) - 1, rest.data(), std::move(options));
}
