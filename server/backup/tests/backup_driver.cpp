// Runs one offline backup or restore command the way quillbeckd's command
// line hands it over: options with their values, and the remaining words.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "backup_commands.h"

// Sorts the arguments into one options struct, in whatever order options and words come, and exits
// with the status runBackupCommand returns. A malformed command line ends with 1 before any
// command runs.
int main(int argc, char** argv) {
  server::BackupCommandOptions options;
  options.dataDir = "quillbeckd-data";
  // The pointers lead into options itself, so a match below writes straight to its field, and a
  // repeated option keeps its last value.
  const std::map<std::string, std::string*> texts = {{"--endpoint", &options.endpoint},
                                                     {"--region", &options.region},
                                                     {"--bucket", &options.bucket},
                                                     {"--access-key", &options.accessKey},
                                                     {"--secret-key", &options.secretKey},
                                                     {"--prefix", &options.prefix},
                                                     {"--key", &options.key},
                                                     {"--from", &options.from}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Only a leading "--" marks an option: "backup" and even "-x" are words, kept in order.
    if (arg.rfind("--", 0) != 0) {
      options.words.push_back(arg);
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", arg.c_str());
      return 1;
    }
    // The next argument is the value whatever it looks like: "--key --from x" stores "--from" as
    // the key and leaves x as a word.
    const std::string value = argv[++i];
    if (arg == "--data-dir") {
      options.dataDir = value;
    } else if (arg == "--keep") {
      options.keep = static_cast<std::int32_t>(std::strtol(value.c_str(), nullptr, 10));
    } else if (auto it = texts.find(arg); it != texts.end()) {
      *it->second = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 1;
    }
  }
  return server::runBackupCommand(options, stdout, stderr);
}
