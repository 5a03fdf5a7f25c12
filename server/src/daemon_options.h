// The command line of quillbeckd and the process-wide settings it fixes
// before any request arrives.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace server {

inline constexpr const char* kVersion = "0.7.10+g3f9c2ad";

struct DaemonOptions {
  std::filesystem::path dataDir;
  bool dataDirGiven = false;  // --data-dir stood on the command line
  std::string bind = "0.0.0.0";
  std::uint16_t port = 8080;
  bool rateLimit = true;
  std::string tlsCert;  // PEM files; both given means the listener serves HTTPS
  std::string tlsKey;
  bool varnOnly = false;
  bool claimable = false;
  std::string claimPin;
  bool dumpRoutes = false;  // print the route list and end

  // Clocks and bounds that no option of quillbeckd sets; the test build of
  // the server sets them so that its runs need not wait for real time.
  // How far the document store's clock stands ahead of the wall clock, so
  // that documents just written count as settled (or, behind, as fresh).
  std::int64_t storeClockOffset = 0;
  // The period of the timer that runs the backup schedule.
  std::chrono::milliseconds tickPeriod{60000};
  // The moment (seconds since the epoch) the backup schedule takes as now;
  // 0: the wall clock.
  std::time_t backupClock = 0;
  // How long a change may wait for the data directory's locks before it is
  // answered 503.
  std::chrono::milliseconds lockWait{10000};
  // Whether the server asks the system to watch its folders; without, it
  // runs as it does when the system has no watch left to give.
  bool folderWatch = true;
  // How long a pending sign-in is young: a full table of them makes room
  // with one that is no longer young, whoever started it.
  std::chrono::milliseconds signinYoung{std::chrono::seconds(120)};
  // The memory the pending sign-ins may hold; 0: the sign-in module's own
  // bound.
  std::size_t signinTableBytes = 0;
  // The first reading of the tokens waits until this file exists (the test
  // build's way to hold it); empty: it does not wait.
  std::filesystem::path tokenReadingGate;

  // Options of the offline subcommands. Numbers below 0 mean "not given".
  std::string user;
  std::string role = "member";
  std::string channels;
  std::string endpoint, region, bucket, accessKey, secretKey, prefix, key, from;
  // The secret options given as "-" ("--secret-key", "--key",
  // "--claimpin"), in the order they stand on the command line: the order in
  // which their lines are read from standard input.
  std::vector<std::string> fromInput;
  std::int32_t keep = -1;
  bool prefixGiven = false;  // --prefix stood on the command line (its value may be empty)
  std::int32_t days = -1;
  std::int32_t hours = -1;
  std::optional<std::int64_t> graceSeconds;  // --grace: whole seconds, 0 or more
  bool service = false;
  bool replace = false;

  // The arguments that are neither options nor option values, in order.
  std::vector<std::string> words;
};

// The data directory when --data-dir is not given: the folder
// Quillbeck/quillbeckd-data in the local application data (LOCALAPPDATA when
// set, else the XDG data home), or quillbeckd-data in the working folder
// when neither can be found.
std::filesystem::path defaultDataDir();

// Reads the arguments into options. Returns true when the program goes on
// (to the route list, an offline subcommand or the server); false when it
// ends here, with the exit code in exitCode: after printing the version or
// the usage asked for with --help or -h (0, on standard output), or after a
// usage error or a bad number (1).
bool parseCommandLine(int argc, char** argv, DaemonOptions& options, int* exitCode);

// The usage text: every form of the command line with every option.
void printUsage(std::FILE* out);

// A secret given as "-" is the next line of the input, so that it never
// stands on the command line: replaces value with that line without its line
// end and surrounding blanks. False when the line is empty or the input ends
// first. A value other than "-" stays as it is (true).
bool readSecretFromInput(std::string& value, std::FILE* input);

}  // namespace server
