/*
 * Runs a small HTTP server on loopback: one thread accepts connections and hands each to a worker
 * thread, which reads one request, records it and sends a canned answer or an unending stream. In
 * silent mode the connection is kept open instead. A mutex guards the answers, the recorded
 * requests and the thread and connection lists; the flags and the accepted count are atomic. A
 * request is matched when it has been read whole, so a test sets its answers before its client
 * calls. A separate runner starts a thread for each job and joins them at its end.
 */
#include "stub_provider.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <tuple>

#include "qbtest/qbtest.h"

namespace ssotest {

StubProvider::StubProvider() {
  listener_ = qbtest::listenOnLoopback(&port_);
  if (listener_ < 0) std::abort();
  acceptor_ = std::thread([this] { serve(); });
}

StubProvider::~StubProvider() {
  // Set before the joins: the accept loop and the streaming workers leave their loops only once
  // they see it.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // After this join nothing adds to held_ or workers_, so the loops further down can walk workers_
  // without the lock.
  acceptor_.join();
  ::close(listener_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : workers_) t.join();
  for (int fd : held_) ::close(fd);
}

std::string StubProvider::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StubProvider::answer(const std::string& target, int status, const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[target] = {status, body};
  // handle() prefers a stream to an answer, so a stream left here would hide the new answer.
  streams_.erase(target);
}

void StubProvider::stream(const std::string& target, Stream kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  streams_[target] = kind;
}

int StubProvider::accepted() const { return accepted_; }

void StubProvider::setSilent(bool silent) { silent_ = silent; }

int StubProvider::count(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const StubRequest& r : requests_) n += r.target == target;
  return n;
}

std::vector<StubRequest> StubProvider::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StubProvider::serve() {
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    // The limit of 100 ms brings the loop back to stopping_ even when no client connects.
    if (::poll(&p, 1, 100) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    if (silent_) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

void StubProvider::handle(int fd) {
  std::string data;
  char buf[4096];
  std::size_t headerEnd = std::string::npos;
  std::size_t length = 0;
  // Reads until the blank line and the announced body are in. With the blank line at offset 80 and
  // a length of 12 the request is complete at 80 + 4 + 12 = 96 bytes; without a length it ends at
  // the blank line.
  while (true) {
    if (headerEnd == std::string::npos) {
      headerEnd = data.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const std::size_t at = data.find("Content-Length: ");
        // A match past the blank line belongs to the body and is no header.
        if (at != std::string::npos && at < headerEnd)
          length = std::strtoul(data.c_str() + at + 16, nullptr, 10);
      }
    }
    if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  StubRequest request;
  const std::size_t sp1 = data.find(' ');
  const std::size_t sp2 = data.find(' ', sp1 + 1);
  request.method = data.substr(0, sp1);
  request.target = data.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t ct = data.find("Content-Type: ");
  if (ct != std::string::npos && ct < headerEnd) {
    request.contentType = data.substr(ct + 14, data.find("\r\n", ct) - ct - 14);
  }
  request.body = data.substr(headerEnd + 4, length);
  int status = 404;
  std::string body = "not here";
  bool streamed = false;
  Stream kind = Stream::endless;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before anything is sent, so a client that has its answer already finds its request
    // counted.
    requests_.push_back(request);
    auto found = answers_.find(request.target);
    if (found != answers_.end()) std::tie(status, body) = found->second;
    auto stream = streams_.find(request.target);
    if (stream != streams_.end()) {
      streamed = true;
      kind = stream->second;
    }
  }
  if (streamed) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Connection: close\r\n\r\n{\"issuer\":\"";
    // The head gives no length and opens a JSON string that is not closed, so the client can only
    // read on or leave.
    bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    const std::string block(kind == Stream::endless ? 1 << 16 : 1, 'x');
    while (open && !stopping_) {
      // MSG_NOSIGNAL turns a client that has left into a failed send, which ends the loop, instead
      // of a SIGPIPE that would end the test program.
      open = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0;
      if (kind == Stream::dripping) ::usleep(50000);
    }
    ::close(fd);
    return;
  }
  const std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " X\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

ThreadRunner::~ThreadRunner() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out under the lock but joined without it, as a join lasts as long as its job.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

std::function<void(std::function<void()>)> ThreadRunner::runner() {
  // The returned function points back to this runner and must not be called once the runner is
  // gone.
  return [this](std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(std::move(job));
  };
}

}  // namespace ssotest
