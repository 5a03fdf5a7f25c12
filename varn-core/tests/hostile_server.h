// A loopback HTTP server that answers every request with a body meant to
// hurt the client: one that never ends, or one that trickles in a byte at a
// time. Each connection is served on its own thread until the client gives
// up or the server is destroyed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"

namespace varntest {

class HostileServer {
 public:
  enum class Mode { kEndlessBody, kTrickle };

  explicit HostileServer(Mode mode,
                         std::chrono::milliseconds interval = std::chrono::milliseconds(900))
      : mode_(mode), interval_(interval) {
    fd_ = TestHttpServer::listenOn("127.0.0.1", port_, true);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~HostileServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(fd_);
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_.load(); }

 private:
  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stop_;
  }

  void acceptLoop() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      connections_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  // Reads the request head, then answers 200 with a body of no announced
  // length that goes on until the client closes or the server stops.
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    if (!send(c,
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Connection: close\r\n\r\n"))
      return;
    const std::string block(64 * 1024, 'x');
    while (!stopping()) {
      if (mode_ == Mode::kEndlessBody) {
        if (!send(c, block)) return;
      } else {
        if (!send(c, "x")) return;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, interval_, [this] { return stop_; });
      }
    }
  }

  // Waits for room in short steps, so that a client that stopped reading
  // never keeps the server from stopping.
  bool send(int c, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 100) <= 0) {
        if (stopping()) return false;
        continue;
      }
      ssize_t n = ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  const Mode mode_;
  const std::chrono::milliseconds interval_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<int> requests_{0};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only
};

}  // namespace varntest
