// Test support for quillbeckd: starts the real program on a free loopback
// port with its own data directory, talks HTTP to it with libcurl, and runs
// its offline subcommands.
#pragma once

#include <json/value.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qbtest/qbtest.h"

namespace qbserver {

// The quillbeckd program built beside the tests.
std::string programPath();

// The test build of quillbeckd, which also takes test flags.
std::string testProgramPath();

// Runs quillbeckd with the arguments (an offline subcommand, --version, ...).
qbtest::RunResult runProgram(const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {});

// A running quillbeckd, stopped when the object goes.
class Server {
 public:
  struct Options {
    std::vector<std::string> args;  // besides --bind, --port and --data-dir
    std::string dataDir;            // empty: a fresh folder "data" in a temporary folder
    bool tls = false;               // pass tlsCert and tlsKey and speak HTTPS
    std::string tlsCert;
    std::string tlsKey;
    std::vector<std::string> env;  // "NAME=value" added to the environment
    // Flags of the test build (clocks, bounds; see test_server_main.cpp):
    // when given, that program runs in place of quillbeckd.
    std::vector<std::string> testFlags;
    std::string input;  // the server's standard input (empty: none)
    // A command that runs the server in its place, given the server's whole
    // command line (a shell that sets limits and then execs it, so that the
    // server keeps the process id); empty: none.
    std::vector<std::string> wrapper;
  };
  Server();
  explicit Server(Options options);
  // A plain-HTTP server with these arguments on dataDir (fresh when empty).
  Server(std::vector<std::string> args, std::string dataDir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& dataDir() const { return dataDir_; }
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string url(const std::string& path) const;
  // What the server printed on standard output so far.
  std::string output() const;
  // Whether the process is still running.
  bool running() const;

 private:
  void start();
  Options options_;
  std::unique_ptr<qbtest::TempDir> temp_;
  std::string dataDir_;
  std::string outPath_;
  int port_ = 0;
  int pid_ = -1;
};

struct HttpResult {
  long status = 0;                             // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;         // the transfer's error text when status is 0
  Json::Value json() const;  // the body parsed (null when it is not JSON)
  std::string errorText() const { return json().get("error", "").asString(); }
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::string caFile;  // trust this certificate for HTTPS
  // How long the whole exchange may take; 0: as long as it takes (for a
  // request whose answer the test waits for, however loaded the machine).
  long timeoutSeconds = 30;
};

HttpResult http(const HttpRequest& request);
HttpResult get(const std::string& url, const std::string& token = "");
HttpResult send(const std::string& method, const std::string& url, const std::string& token = "",
                const std::vector<std::string>& headers = {});

// Sends both requests at the same moment, each from a thread of its own,
// released together; the answers in their order.
std::pair<HttpResult, HttpResult> together(const std::function<HttpResult()>& a,
                                           const std::function<HttpResult()>& b);

// Rounds of two writes of one record that name the same version (If-Match),
// sent together: one must be answered 200 and the other 412.
struct VersionRaces {
  int bothWon = 0;       // rounds in which both were answered 200
  int noneWon = 0;       // rounds in which neither was
  int otherAnswers = 0;  // answers that were neither 200 nor 412
  // Sends a and b together; the answer of the one that was answered 200,
  // when exactly one was.
  std::optional<HttpResult> round(const std::function<HttpResult()>& a,
                                  const std::function<HttpResult()>& b);
};

// Creates a user with the role through the offline subcommands and mints a
// token for it; returns the token.
std::string mintToken(const std::string& dataDir, const std::string& user, const std::string& role,
                      const std::string& channels = "");

// Writes a document into the data directory the way the server stores it.
void writeDocument(const std::string& dataDir, const std::string& relPath, const Json::Value& doc);
Json::Value readDocument(const std::string& dataDir, const std::string& relPath);

}  // namespace qbserver
