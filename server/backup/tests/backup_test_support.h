// Shared pieces of the storage and backup tests: buckets on the test S3
// server, route calls, a small data directory and quillbeckd's commands.
#pragma once

#include <json/value.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "api_call.h"
#include "qbtest/qbtest.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace backuptest {

namespace fs = std::filesystem;

// A fresh, empty bucket on the default-mode test server.
varn::S3Config freshBucket(const std::string& prefix = "bk");

// A request with the body from an administrator, or from a member.
server::Request adminCall(const std::string& body = "");
server::Request memberCall(const std::string& body = "");
// The answer's body as JSON (null when it is not JSON).
Json::Value bodyOf(const server::Response& response);
Json::Value credentialsJson(const varn::S3Config& config);
std::string credentialsBody(const varn::S3Config& config);

// Keys of the bucket under a prefix, read with boto3, sorted.
std::vector<std::string> botoKeys(const std::string& bucket, const std::string& prefix = "");
// One object's bytes, read with boto3.
std::string botoGet(const std::string& bucket, const std::string& key);
// The first 16 bytes of every object under a prefix, by key, read with
// boto3 in one go.
std::map<std::string, std::string> botoStarts(const std::string& bucket,
                                              const std::string& prefix = "");

// An endpoint on the loopback address where nothing listens.
std::string closedEndpoint();

mode_t fileMode(const fs::path& path);

// Entries under a folder (the folder itself included) whose mode is not
// 0700 for a folder or 0600 for a file, as "path mode" lines.
std::string loosePrivacy(const fs::path& dir);

// Every regular file under a folder, relative path -> content, but for the
// names given.
std::map<std::string, std::string> filesOf(const fs::path& dir,
                                           const std::vector<std::string>& except = {});

// A data directory with users, tokens, channels, a whole-file build with a
// nested and an empty file and a few binary bytes.
void fillDataDir(const fs::path& dir);

// Regular files under a folder and the sum of their sizes.
struct TreeStats {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
TreeStats treeStats(const fs::path& dir);

// Points a data directory's backup settings at another endpoint (a stand-in
// in front of the test server), keeping every other member.
void setBackupEndpoint(const fs::path& dataDir, const std::string& endpoint);

// Runs quillbeckd's offline subcommand with the arguments.
qbtest::RunResult runCommand(const std::vector<std::string>& args);

// `diff -r` of two folders: its exit code and output.
qbtest::RunResult diffTrees(const fs::path& a, const fs::path& b);

}  // namespace backuptest
