// Helpers for the end-to-end tests of quillbeck-varn: running the built
// program with a clean environment, reading the bucket back with boto3,
// build-folder fixtures, and a small recording HTTP listener.
#pragma once

#include <json/value.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/qbtest.h"

namespace qbv {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

// Path of the built program.
std::string toolPath();

// An environment without any of the tool's variables (they may be set in the
// shell that runs the tests).
Env cleanEnv();

// cleanEnv() plus the bucket settings of the default-mode test server.
Env bucketEnv(const std::string& bucket);

// Runs quillbeck-varn with the arguments after the program name.
qbtest::RunResult tool(const std::vector<std::string>& args, const Env& env,
                       const std::string& cwd = "");

// The first lines of the usage text, to recognise it on standard error.
bool isUsage(const std::string& text);

// Bucket read-back through boto3 (testing/s3util.py), never through our code.
std::map<std::string, long long> listBucket(const std::string& bucket,
                                            const std::string& prefix = "");
std::string getObject(const std::string& bucket, const std::string& key);
void putObject(const std::string& bucket, const std::string& key, const std::string& bytes);
void removeObject(const std::string& bucket, const std::string& key);
Json::Value parseJsonText(const std::string& text);
Json::Value getManifest(const std::string& bucket, const std::string& channel);

// Distinct chunk hashes of a manifest.
std::set<std::string> manifestHashes(const Json::Value& manifest);

// Every chunk the channel's manifest names, as the bucket lists it: the
// keys it lacks, each followed by a blank ("" when it holds them all).
std::string chunksMissingFor(const std::string& bucket, const std::string& channel);

// Writes a small build folder: several multi-chunk files, a duplicate file,
// compressible text, an empty file and nested folders. Returns relative paths.
std::vector<std::string> writeBuildTree(const fs::path& root, std::uint64_t seed = 1);

// The counts and build id of a build folder, worked out in the test itself:
// files in path order, chunks cut by the test tree's own model of the cut
// rule, every hash (chunks and the build text) by the b3sum command line.
struct ExpectedBuild {
  std::uint64_t files = 0, chunks = 0, uniqueChunks = 0;
  std::uint64_t totalBytes = 0, uniqueBytes = 0;
  std::string build;
};
ExpectedBuild expectedBuild(const fs::path& root);

// Every regular file below root, relative path -> content.
std::map<std::string, std::string> readTree(const fs::path& root);

// Compares the regular files of two folders, names and bytes; returns the
// first difference as text, or "" when both hold the same files.
std::string compareTrees(const fs::path& expected, const fs::path& actual);

// Counts lines of text that begin with prefix.
int countLinesStartingWith(const std::string& text, const std::string& prefix);

// A loopback HTTP/1.1 listener that records each request and answers every
// one with a fixed status and body.
class RecordingServer {
 public:
  struct Request {
    std::string method;
    std::string target;         // path and query
    std::string authorization;  // value of the Authorization header, "" when absent
    bool hasAuthorization = false;
    std::string contentLength;  // "" when absent
    std::string body;
  };

  RecordingServer(int status, std::string body, std::string contentType = "application/json");
  ~RecordingServer();
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  std::string base() const;  // http://127.0.0.1:<port>
  std::vector<Request> requests();

 private:
  void serve();
  int listenFd_ = -1;
  int port_ = 0;
  int status_;
  std::string body_;
  std::string contentType_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace qbv
