// A tiny HTTP server on 127.0.0.1 for the provider tests: it answers each
// path with the status and body the test set, counts and records requests,
// can hold connections open without ever answering, and can answer a path
// with a body that never ends, fast or a byte at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ssotest {

struct StubRequest {
  std::string method;
  std::string target;
  std::string contentType;
  std::string body;
};

class StubProvider {
 public:
  StubProvider();
  ~StubProvider();

  std::string base() const;  // http://127.0.0.1:<port>
  // Answers target with status and body from now on (instead of a stream).
  void answer(const std::string& target, int status, const std::string& body);
  enum class Stream { endless, dripping };
  // Answers target 200 with a body that goes on until the client leaves:
  // as fast as it is read, or one byte every 50 ms.
  void stream(const std::string& target, Stream kind);
  // Connections accepted so far, silent ones included.
  int accepted() const;
  // Accepted connections are then held without an answer until the stub goes.
  void setSilent(bool silent);
  int count(const std::string& target) const;
  std::vector<StubRequest> requests() const;

 private:
  void serve();
  void handle(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::map<std::string, Stream> streams_;
  std::atomic<int> accepted_{0};
  std::vector<StubRequest> requests_;
  std::vector<int> held_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Runs each job on a thread of its own and joins them all when it goes.
class ThreadRunner {
 public:
  ~ThreadRunner();
  std::function<void(std::function<void()>)> runner();

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace ssotest
