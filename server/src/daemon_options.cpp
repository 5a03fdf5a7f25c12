/*
 * Turns the arguments of quillbeckd into a DaemonOptions and supplies the default data directory,
 * the usage text and the reading of secrets from standard input. The caller fills in the default
 * directory first, and parsing then overwrites only what the command line names. A secret given as
 * "-" stays "-" during parsing, which just notes its place in fromInput; readSecretFromInput swaps
 * in the real text later. Since secrets take one line each from the same stream, they must be read
 * in that noted order.
 */
#include "daemon_options.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

namespace server {

namespace {

// A value that is wholly a decimal integer (an optional sign, then digits
// only) within [low, high].
bool parseWholeNumber(const std::string& text, long long low, long long high, long long* out) {
  // The digits are checked by hand because strtoll alone would skip leading blanks and stop
  // quietly at the first odd character. An empty text or a lone sign leaves no digits and fails
  // here.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size()) return false;
  for (std::size_t k = i; k < text.size(); ++k) {
    if (text[k] < '0' || text[k] > '9') return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number. With bounds 0 to 65535, "70000" converts well and then fails
  // the range test; out is written only on success.
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno == ERANGE || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

}  // namespace

std::filesystem::path defaultDataDir() {
  namespace fs = std::filesystem;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local && *local) return fs::path(local) / "Quillbeck" / "quillbeckd-data";
  // A relative XDG_DATA_HOME or HOME is passed over, so that the data directory does not move with
  // the working folder. Only the last fallback depends on that folder.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "Quillbeck" / "quillbeckd-data";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') {
    return fs::path(home) / ".local" / "share" / "Quillbeck" / "quillbeckd-data";
  }
  return fs::path("quillbeckd-data");
}

void printUsage(std::FILE* out) {
  static const char* const kLines[] = {
      "quillbeckd [--port <port>] [--bind <address>] [--data-dir <path>] [--varn-only] "
      "[--rate-limit off] [--tls-cert <pem> --tls-key <pem>] [--claimable] [--claimpin <pin|->] "
      "[--version] [--dump-routes] [--help]",
      "quillbeckd token create <name> [--user <user>] [--data-dir <path>]",
      "quillbeckd token list [--data-dir <path>]",
      "quillbeckd token delete <name> [--data-dir <path>]",
      "quillbeckd user create <name> [--role admin|member|publisher] [--channels <a,b>] "
      "[--service] [--data-dir <path>]",
      "quillbeckd user list [--data-dir <path>]",
      "quillbeckd invite create <user> [--days <N>] [--hours <N>] [--replace] [--data-dir <path>]",
      "quillbeckd backup init --endpoint <url> --bucket <name> --access-key <k> --secret-key <s|-> "
      "[--region <r>] [--prefix <p> (backups/)] [--key <key-file>] [--data-dir <path>]",
      "quillbeckd backup [--data-dir <path>]              encrypted snapshot -> bucket",
      "quillbeckd backup list [--data-dir <path>]",
      "quillbeckd backup prune --keep <N> [--grace <seconds>] [--data-dir <path>]",
      "quillbeckd backup schedule <HH:MM|off> [--keep <N>] [--data-dir <path>]",
      "quillbeckd restore <snapshot> --data-dir <empty-dir> --key <key-file|hex|-> "
      "(--from <backup.json> | --endpoint ... --bucket ... --access-key ... --secret-key ... "
      "[--prefix backups/])   secrets given as - are read from standard input, one line each, in "
      "the order of their options",
  };
  // Both prefixes are seven characters wide, which lines up the later forms under the first.
  bool first = true;
  for (const char* line : kLines) {
    std::fprintf(out, "%s%s\n", first ? "Usage: " : "       ", line);
    first = false;
  }
}

bool readSecretFromInput(std::string& value, std::FILE* input) {
  if (value != "-") return true;
  value.clear();
  // A line longer than the buffer arrives in pieces, and the loop joins them until one ends in a
  // newline or the input ends. Reading stops at that newline, so the next line stays in the stream
  // for the next secret.
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, input)) {
    value += buffer;
    if (value.back() == '\n') break;
  }
  // For "  ab " first is 2 and last is 3, which keeps two characters, "ab". A line of blanks alone
  // finds no first character and becomes empty, which is reported as false.
  const std::size_t first = value.find_first_not_of(" \t\r\n");
  const std::size_t last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
  return !value.empty();
}

bool parseCommandLine(int argc, char** argv, DaemonOptions& options, int* exitCode) {
  // Ties an option's name to the string it fills, so another plain text option needs only a new
  // row in the table.
  struct TextOption {
    const char* name;
    std::string* target;
    bool secret = false;  // "-" reads it from standard input
  };
  // These two are gathered in locals and applied after the loop, since the rate limit must be
  // turned into a flag and the directory into a path.
  std::string rateLimit;
  std::string dataDir;
  const TextOption textOptions[] = {
      {"--bind", &options.bind},
      {"--data-dir", &dataDir},
      {"--rate-limit", &rateLimit},
      {"--claimpin", &options.claimPin, true},
      {"--user", &options.user},
      {"--role", &options.role},
      {"--channels", &options.channels},
      {"--endpoint", &options.endpoint},
      {"--region", &options.region},
      {"--bucket", &options.bucket},
      {"--access-key", &options.accessKey},
      {"--secret-key", &options.secretKey, true},
      {"--prefix", &options.prefix},
      {"--key", &options.key, true},
      {"--from", &options.from},
      {"--tls-cert", &options.tlsCert},
      {"--tls-key", &options.tlsKey},
  };
  struct NumberOption {
    const char* name;
    std::int32_t* target;
  };
  const NumberOption numberOptions[] = {
      {"--keep", &options.keep}, {"--days", &options.days}, {"--hours", &options.hours}};

  bool rateLimitGiven = false;
  bool dataDirGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;

    // The next argument is taken as the value whatever it looks like, which is what lets "-"
    // through for secrets. An option that needs a value but stands last skips this block and ends
    // in the usage error below.
    if (hasValue) {
      bool consumed = false;
      for (const TextOption& option : textOptions) {
        if (arg == option.name) {
          *option.target = argv[++i];
          if (option.secret) {
            // An option given again counts where it stands last.
            std::vector<std::string>& order = options.fromInput;
            // With "--key - --secret-key - --key -" the first entry is dropped and the order
            // becomes --secret-key, --key. A later plain value removes the entry altogether, so no
            // input line is awaited for it.
            order.erase(std::remove(order.begin(), order.end(), option.name), order.end());
            if (*option.target == "-") order.push_back(option.name);
          }
          if (option.target == &rateLimit) rateLimitGiven = true;
          if (option.target == &dataDir) dataDirGiven = true;
          if (option.target == &options.prefix) options.prefixGiven = true;
          consumed = true;
          break;
        }
      }
      if (consumed) continue;
      if (arg == "--port") {
        long long port = 0;
        if (!parseWholeNumber(argv[++i], 0, 65535, &port)) {
          std::fprintf(stderr, "--port must be a whole number from 0 to 65535 (got '%s')\n",
                       argv[i]);
          *exitCode = 1;
          return false;
        }
        options.port = static_cast<std::uint16_t>(port);
        continue;
      }
      if (arg == "--grace") {
        // Unused chunks younger than this survive a prune; a value that is
        // no number of seconds must not turn into a grace of 0.
        long long seconds = 0;
        // parseWholeNumber accepts a sign, so "+5" and "-0" have to be turned away here.
        const std::string value = argv[++i];
        if (value.empty() || value[0] == '-' || value[0] == '+' ||
            !parseWholeNumber(value, 0, std::numeric_limits<std::int64_t>::max(), &seconds)) {
          std::fprintf(stderr, "--grace must be whole seconds, 0 or more (got '%s')\n", argv[i]);
          *exitCode = 1;
          return false;
        }
        options.graceSeconds = seconds;
        continue;
      }
      // The bounds are those of the 32-bit target, so the cast below cannot change the number.
      for (const NumberOption& option : numberOptions) {
        if (arg == option.name) {
          long long value = 0;
          if (!parseWholeNumber(argv[++i], std::numeric_limits<std::int32_t>::min(),
                                std::numeric_limits<std::int32_t>::max(), &value)) {
            std::fprintf(stderr, "%s must be a whole number (got '%s')\n", option.name, argv[i]);
            *exitCode = 1;
            return false;
          }
          *option.target = static_cast<std::int32_t>(value);
          consumed = true;
          break;
        }
      }
      if (consumed) continue;
    }

    if (arg == "--service") {
      options.service = true;
    } else if (arg == "--replace") {
      options.replace = true;
    } else if (arg == "--claimable") {
      options.claimable = true;
    } else if (arg == "--varn-only") {
      options.varnOnly = true;
    } else if (arg == "--help" || arg == "-h") {
      printUsage(stdout);
      *exitCode = 0;
      return false;
    } else if (arg == "--version" || arg == "version") {
      std::printf("%s\n", kVersion);
      *exitCode = 0;
      return false;
    } else if (arg == "--dump-routes") {
      options.dumpRoutes = true;
      // Arguments after this one are not read, and the steps that follow the loop do not run.
      return true;
    } else if (arg.empty() || arg[0] == '-') {
      // Unknown options, an empty argument and a lone "-" that is no option's value end here too.
      printUsage(stderr);
      *exitCode = 1;
      return false;
    } else {
      // "token create ci --user bob" leaves token, create and ci here; any word at all makes
      // runDaemon run an offline command instead of the server.
      options.words.push_back(arg);
    }
  }

  // Only the exact text "off" disables the limit; any other value leaves it on.
  if (rateLimitGiven) options.rateLimit = rateLimit != "off";
  if (dataDirGiven) {
    options.dataDir = dataDir;
    options.dataDirGiven = true;
  }
  // The two tests differ just when one path is empty and the other is not, so both or neither
  // pass.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    std::fprintf(stderr, "--tls-cert and --tls-key must be given together\n");
    *exitCode = 1;
    return false;
  }
  return true;
}

}  // namespace server
