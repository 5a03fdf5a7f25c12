// Syncs that stand still in the middle of a file for as long as a test needs:
// chunk links served from here, one of which is held until it is let go, and
// the tool run in the background.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "qbtest/process.h"
#include "tool_harness.h"

namespace qbv {

// Serves a channel's chunk objects as the links of a sync descriptor, and
// holds the answer to one chunk request until it is let go: a sync through
// it stands still in the middle of a file for as long as a test needs.
class HeldLinks {
 public:
  HeldLinks(const std::string& bucket, const Json::Value& manifest, std::size_t holdAt)
      : holdAt_(holdAt), server_([this](const varntest::HttpRequest& r) { return answer(r); }) {
    for (const auto& f : manifest["files"])
      for (const auto& ch : f["chunks"]) {
        const std::string h = ch["h"].asString();
        objects_[h] = getObject(bucket, "chunks/" + h.substr(0, 2) + "/" + h);
      }
  }
  ~HeldLinks() { release(); }

  // A descriptor that takes the manifest from the bucket's links and every
  // chunk from here.
  std::string descriptor(const std::string& signSyncText) const {
    Json::Value d = parseJsonText(signSyncText);
    for (const auto& name : d["chunks"].getMemberNames())
      d["chunks"][name] = server_.base() + "/" + name;
    return d.toStyledString();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until the held request has come in; false after a minute without.
  bool waitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return holding_; });
  }

 private:
  varntest::HttpResponse answer(const varntest::HttpRequest& r) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (++served_ == holdAt_) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    auto it = objects_.find(r.target.substr(1));
    if (it == objects_.end()) return {404, {}, "no such chunk"};
    return {200, {}, it->second};
  }

  std::map<std::string, std::string> objects_;
  const std::size_t holdAt_;
  std::size_t served_ = 0;
  bool holding_ = false;
  bool released_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  varntest::TestHttpServer server_;
};

// The tool started in the background, its output going to files, with the
// test's environment less the tool's own variables, plus those of env that
// are not empty; through the program `through` names with its arguments,
// when given (faketime and its offset).
class BackgroundTool {
 public:
  BackgroundTool(const std::vector<std::string>& args, const fs::path& logs, const Env& env = {},
                 const std::vector<std::string>& through = {})
      : logs_(logs) {
    std::vector<std::string> argv = through;
    argv.push_back(toolPath());
    argv.insert(argv.end(), args.begin(), args.end());
    qbtest::ChildOptions options;
    options.fds = {{1, (logs / "out").string(), O_WRONLY | O_CREAT | O_TRUNC},
                   {2, (logs / "err").string(), O_WRONLY | O_CREAT | O_TRUNC}};
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      if (!cleanEnv().count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (!value.empty()) entries.push_back(name + "=" + value);
    options.env = entries;
    std::string error;
    pid_ = qbtest::startChild(argv, options, &error);
    if (pid_ < 0) throw std::runtime_error("cannot start the tool: " + error);
  }
  ~BackgroundTool() {
    if (pid_ > 0) kill();
  }
  // Its exit code; -1 when a signal ended it.
  int wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // The signal that ended it; 0 when it exited.
  int waitForSignal() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  pid_t pid() const { return pid_; }
  void kill() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  // True once the program has ended (it is not reaped here: wait still
  // gives its exit code).
  bool ended() const {
    siginfo_t info{};
    return pid_ <= 0 ||
           (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid != 0);
  }
  std::string err() const { return qbtest::readFile(logs_ / "err"); }
  std::string out() const { return qbtest::readFile(logs_ / "out"); }

 private:
  fs::path logs_;
  pid_t pid_ = -1;
};

// Waits until path holds at least n bytes; false after a minute without.
inline bool waitForSize(const fs::path& path, std::uint64_t n) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec && size >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace qbv
