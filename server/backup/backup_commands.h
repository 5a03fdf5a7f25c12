// The offline backup and restore commands of quillbeckd: "backup init",
// "backup", "backup schedule <time>", "backup list", "backup prune" and
// "restore <snapshot>". Results go to out, errors to err; every message
// ends with a line feed.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup_runs.h"

namespace server {

struct BackupCommandOptions {
  std::filesystem::path dataDir;
  std::vector<std::string> words;  // the command's words, in order
  // secretKey "-" (and restore's key "-") is read from a line of input.
  std::string endpoint, region, bucket, accessKey, secretKey, prefix, key, from;
  // The options given as "-" ("--secret-key", "--key"), in the order they
  // stood on the command line: their lines are read in this order. One
  // given as "-" but not named here is read after them.
  std::vector<std::string> fromInput;
  std::int32_t keep = -1;  // below 0: not given
  // --prefix stood on the command line: "backup init" keeps the snapshots
  // there (else under "backups/"), and a restore reads them there, also
  // with --from.
  bool prefixGiven = false;
  // "backup prune": unused chunks younger than this are kept (not given:
  // an hour).
  std::optional<std::int64_t> graceSeconds;
  // "backup": how long the run waits for a document lock held elsewhere.
  std::chrono::milliseconds lockWait = kBackupLockWait;
  std::FILE* input = stdin;
};

// Whether the words are one of the six forms (with exactly their number of
// words).
bool isBackupCommand(const std::vector<std::string>& words);

// Runs the command; 0 on success, 1 on every failure ("unknown command" for
// words that are none of the forms).
int runBackupCommand(const BackupCommandOptions& options, std::FILE* out, std::FILE* err);

}  // namespace server
