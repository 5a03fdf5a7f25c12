// A running quillbeckd with a small team for the route tests: an admin
// "root", a publisher "pub" allowed on the channel "web", a member "mem", and
// tables of requests with the answers they must get.
#pragma once

#include <gtest/gtest.h>
#include <json/writer.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_harness.h"

namespace qbteam {

namespace fs = std::filesystem;
using qbserver::HttpResult;

inline Json::Value texts(std::initializer_list<const char*> items) {
  Json::Value array(Json::arrayValue);
  for (const char* item : items) array.append(item);
  return array;
}

inline Json::Value parse(const std::string& text) {
  qbserver::HttpResult r;
  r.body = text;
  return r.json();
}

// The answer of a versioned record without its version ("etag"): the
// document as it is stored.
inline Json::Value withoutVersion(Json::Value answer) {
  answer.removeMember("etag");
  return answer;
}

// Every regular file below root, as paths relative to it.
inline std::vector<std::string> filesBelow(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Makes a folder immutable (chattr +i) until the object goes: the tests run
// as root, for whom file modes stop nothing, so this is how a write or a
// removal below the folder is made to fail.
class Frozen {
 public:
  explicit Frozen(fs::path folder) : folder_(std::move(folder)) {
    qbtest::RunResult r = qbtest::run({"chattr", "+i", folder_.string()});
    frozen_ = r.exitCode == 0;
    EXPECT_TRUE(frozen_) << "chattr +i " << folder_ << ": " << r.err;
  }
  ~Frozen() {
    if (frozen_) qbtest::run({"chattr", "-i", folder_.string()});
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;
  bool frozen() const { return frozen_; }

 private:
  fs::path folder_;
  bool frozen_ = false;
};

// Waits for a state that the server reaches by itself (after a client went
// away, or after it has answered); false when it is not reached. The bound
// is for a server that never gets there, not for a slow machine.
inline bool eventually(const std::function<bool()>& reached) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!reached()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A wrapper (qbserver::Server::Options) that runs the server under the
// limit that the ulimit option of bash sets ("-f 1024": files of at most
// 1 MiB; "-n 256": 256 descriptors), with the signal that a file beyond the
// size limit would send ignored, so that such a write fails with EFBIG.
inline std::vector<std::string> underLimit(const std::string& ulimitOption) {
  return {"bash", "-c", "trap '' XFSZ; ulimit " + ulimitOption + " && exec \"$0\" \"$@\""};
}

class TeamServer : public ::testing::Test {
 protected:
  struct Case {
    std::string who;  // "admin", "pub", "mem" or "none"
    std::string method;
    std::string path;
    long status;
    std::string error;  // the "error" text; empty: the body is not checked
    std::string body = {};
  };

  void SetUp() override { start(); }

  // Starts the server on a fresh data directory with the team; extra
  // arguments go to quillbeckd, test flags make it the test build, and a
  // wrapper runs it (see qbserver::Server::Options).
  void start(std::vector<std::string> args = {}, std::vector<std::string> testFlags = {},
             std::vector<std::string> wrapper = {}) {
    server_.reset();
    data_ = (temp_.path() / ("data" + std::to_string(++starts_))).string();
    Json::Value web(Json::objectValue);
    web["schema_version"] = 1;
    web["engine"] = "wendle";
    web["build"] = "";
    web["created_at"] = "2025-01-01T00:00:00Z";
    qbserver::writeDocument(data_, "channels/web.json", web);
    admin_ = qbserver::mintToken(data_, "root", "admin");
    publisher_ = qbserver::mintToken(data_, "pub", "publisher", "web");
    member_ = qbserver::mintToken(data_, "mem", "member");
    args.insert(args.begin(), {"--rate-limit", "off"});
    options_ = qbserver::Server::Options();
    options_.args = std::move(args);
    options_.dataDir = data_;
    options_.testFlags = std::move(testFlags);
    options_.wrapper = std::move(wrapper);
    server_ = std::make_unique<qbserver::Server>(options_);
  }

  // Ends the server at once, as a crash or kill -9 would, and starts it
  // again on the same data directory.
  void killAndRestart() {
    ASSERT_EQ(::kill(server_->pid(), SIGKILL), 0);
    server_.reset();
    server_ = std::make_unique<qbserver::Server>(options_);
  }

  std::string token(const std::string& who) const {
    if (who == "admin") return admin_;
    if (who == "pub") return publisher_;
    if (who == "mem") return member_;
    if (who == "none") return "";
    return who;  // a token given directly
  }

  // A request as who; one that may take long (a change of thousands of
  // documents on a loaded machine) gets a longer limit than the usual 30 s.
  HttpResult call(const std::string& who, const std::string& method, const std::string& path,
                  const std::string& body = "", long timeoutSeconds = 30) {
    qbserver::HttpRequest request;
    request.method = method;
    request.url = server_->url(path);
    request.body = body;
    request.timeoutSeconds = timeoutSeconds;
    const std::string t = token(who);
    if (!t.empty()) request.headers.push_back("Authorization: Bearer " + t);
    return qbserver::http(request);
  }

  Json::Value ok(const std::string& who, const std::string& method, const std::string& path,
                 const std::string& body = "") {
    HttpResult r = call(who, method, path, body);
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.json();
  }

  void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      HttpResult r = call(c.who, c.method, c.path, c.body);
      EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << r.body;
      if (!c.error.empty()) {
        EXPECT_EQ(r.errorText(), c.error) << c.who << " " << c.method << " " << c.path;
        EXPECT_EQ(r.json().size(), 1u) << c.method << " " << c.path << ": " << r.body;
      }
    }
  }

  Json::Value doc(const std::string& rel) const { return qbserver::readDocument(data_, rel); }
  void put(const std::string& rel, const Json::Value& value) const {
    qbserver::writeDocument(data_, rel, value);
  }
  bool exists(const std::string& rel) const { return fs::exists(fs::path(data_) / rel); }
  fs::path path(const std::string& rel) const { return fs::path(data_) / rel; }

  qbtest::TempDir temp_{"qbteam"};
  qbserver::Server::Options options_;
  std::string data_;
  std::string admin_, publisher_, member_;
  std::unique_ptr<qbserver::Server> server_;
  int starts_ = 0;
};

}  // namespace qbteam
