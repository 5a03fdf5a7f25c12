// Maintenance verbs for the owner of a bucket: sign-sync (a descriptor of
// presigned links), channel delete, and gc (chunks no manifest uses).
#include <signal.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "tool.h"
#include "varn/descriptor.h"
#include "varn/escaped_text.h"
#include "varn/gc.h"
#include "varn/s3_signing.h"

namespace tool {

namespace {

// A deleting gc ended by SIGINT or SIGTERM (Ctrl-C, a cancelled CI job)
// stops at its next request and removes its mark, so that pushes do not
// wait for it; then it ends by that signal. A second one ends it at once.
std::atomic<bool> gcStopAsked{false};
volatile std::sig_atomic_t gcStopSignal = 0;

extern "C" void askGcToStop(int signal) {
  if (gcStopSignal != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  gcStopSignal = signal;
  gcStopAsked.store(true);
}

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = askGcToStop;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

// Ends the process by the signal that stopped the run, as it would have
// ended without the handler.
[[noreturn]] void endBySignal() {
  const int signal = gcStopSignal;
  std::fflush(nullptr);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

int signSyncCmd(const Args& args, const varn::StoreOptions& options) {
  ScannedArgs a = scanArgs(args, {"--ttl"}, {});
  if (args.size() < 2 || a.positional.empty() || !a.refused.empty()) return printVarnUsage();
  // A link lives at least a second (a lifetime of 0 or less is no link)
  // and at most as long as a store takes.
  std::int64_t ttl = 300;
  if (a.has("--ttl") && !readSecondsOption("sign-sync", "--ttl", a.value("--ttl", ""), 1,
                                           varn::kMaxLinkLifetimeSeconds, ttl))
    return 2;
  const std::string& channel = a.positional[0];

  std::unique_ptr<varn::StorageProvider> store;
  varn::S3Config config;
  if (int rc = openStore(options, store, &config); rc != 0) return rc;

  std::string descriptor;
  std::string err;
  if (!varn::makeSyncDescriptor(store.get(), config, channel, static_cast<int>(ttl), descriptor,
                                &err)) {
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
  // Other words are ignored, but gc's own options in a form it does not read
  // ("--grace=0") and a "--grace" without its value are refused: they would
  // silently run with the defaults, deleting what was meant to stay.
  varn::GcOptions gc;
  std::optional<std::string> grace;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string name = args[i].substr(0, args[i].find('='));
    if (args[i] == "--delete" || args[i] == "--sweep") {
      gc.deleteGarbage = true;
    } else if (args[i] == "--grace" && i + 1 < args.size()) {
      grace = args[++i];
    } else if (name == "--grace" || name == "--delete" || name == "--sweep") {
      return printVarnUsage();
    }
  }
  // A value that is no number must not turn into a grace of 0.
  if (grace && !readSecondsOption("gc", "--grace", *grace, 0, 999999999999, gc.graceSeconds))
    return 2;

  std::unique_ptr<varn::StorageProvider> store;
  if (int rc = openStore(options, store); rc != 0) return rc;

  catchStopSignals();
  gc.stop = &gcStopAsked;
  gc.notice = [](const std::string& line) {
    std::fflush(stdout);
    std::fprintf(stderr, "gc: %s\n", line.c_str());
  };
  gc.progress = [](const std::string& key, std::int64_t size, bool deleted) {
    std::printf("  %s %s (%lld bytes)\n", deleted ? "deleted" : "garbage",
                varn::escapedText(key).c_str(), static_cast<long long>(size));
  };
  varn::GcStats stats;
  std::string err;
  if (!varn::collectGarbage(store.get(), gc, &stats, &err)) {
    std::fflush(stdout);
    std::fprintf(stderr, "gc: %s\n", err.c_str());
    if (gcStopSignal != 0) endBySignal();
    return 1;
  }
  std::printf(
      "gc: %zu manifest(s), %zu referenced chunk(s), %zu chunk object(s); %zu garbage "
      "(%lld bytes)%s\n",
      static_cast<std::size_t>(stats.manifests), static_cast<std::size_t>(stats.referenced),
      static_cast<std::size_t>(stats.chunkObjects), static_cast<std::size_t>(stats.garbage),
      static_cast<long long>(stats.garbageBytes),
      gc.deleteGarbage ? " -> deleted" : " (dry run; pass --delete to remove)");
  if (stats.goneMeanwhile > 0)
    std::printf(
        "gc: %zu chunk object(s) went or changed before this run could remove them (another gc "
        "at the same time?): not counted\n",
        static_cast<std::size_t>(stats.goneMeanwhile));
  if (stats.claimed > 0)
    std::printf("gc: %zu chunk(s) kept: a push under way uses them\n",
                static_cast<std::size_t>(stats.claimed));
  if (stats.expiredClaims > 0)
    std::printf(
        "gc: %zu record(s) of pushes not renewed for an hour (pushes that died): their chunks are "
        "not kept%s\n",
        static_cast<std::size_t>(stats.expiredClaims),
        gc.deleteGarbage ? ", the records are removed" : "");
  if (stats.kept > 0)
    std::printf(
        "gc: %zu chunk(s) kept: younger than %lld second(s), a push may be about to use them "
        "(--grace 0 takes them too)\n",
        static_cast<std::size_t>(stats.kept), static_cast<long long>(gc.graceSeconds));
  // A signal that came once the run was over still ends the process.
  if (gcStopSignal != 0) endBySignal();
  return 0;
}

}  // namespace tool
