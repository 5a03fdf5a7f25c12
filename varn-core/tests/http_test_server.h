// A tiny HTTP/1.1 server on loopback for tests that need to see exactly what
// the engine sends, or to answer what no real store answers (broken listings,
// redirects, silence). One connection at a time, one request per connection.
// An answer is sent with the Content-Length of its body unless the handler
// gives one: a wrong one is sent as given, and an empty one means none. A
// status of 0 sends nothing: the connection is closed without an answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace varntest {

struct HttpRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Value of the first header of that name (any case); empty when absent.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (equalsIgnoreCase(n, name)) return v;
    return "";
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& h : headers)
      if (equalsIgnoreCase(h.first, name)) return true;
    return false;
  }
  static bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) !=
          std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Listens on a free port of the given loopback address. A handler answers
// each request; every request is recorded.
class TestHttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // With concurrent set, each connection is answered on a thread of its
  // own, so a handler that stands still holds up only its own request.
  explicit TestHttpServer(Handler handler, const std::string& address = "127.0.0.1",
                          bool concurrent = false)
      : handler_(std::move(handler)), address_(address), concurrent_(concurrent) {
    fd_ = listenOn(address, port_, true);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }
  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // A socket bound to a free port of the address; listening when asked.
  static int listenOn(const std::string& address, int& port, bool listening) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind failed on " + address);
    if (listening && ::listen(fd, 16) != 0) throw std::runtime_error("listen failed");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
  }

 private:
  static const char* reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 301:
        return "Moved Permanently";
      case 302:
        return "Found";
      case 303:
        return "See Other";
      case 307:
        return "Temporary Redirect";
      case 403:
        return "Forbidden";
      case 404:
        return "Not Found";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  void serve() {
    std::vector<std::thread> answering;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (concurrent_) {
        answering.emplace_back([this, c] {
          handle(c);
          ::close(c);
        });
        continue;
      }
      handle(c);
      ::close(c);
    }
    for (std::thread& t : answering) t.join();
  }

  static bool readMore(int c, std::string& buf) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(c, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  void handle(int c) {
    std::string buf;
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, buf)) return;
    HttpRequest req;
    std::size_t lineEnd = buf.find("\r\n");
    std::string requestLine = buf.substr(0, lineEnd);
    std::size_t sp1 = requestLine.find(' ');
    std::size_t sp2 = requestLine.rfind(' ');
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < end) {
      std::size_t e = buf.find("\r\n", pos);
      std::string line = buf.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    std::string lengthText = req.header("Content-Length");
    std::size_t length = lengthText.empty() ? 0 : std::strtoull(lengthText.c_str(), nullptr, 10);
    req.body = buf.substr(end + 4);
    while (req.body.size() < length) {
      std::string more;
      if (!readMore(c, more)) break;
      req.body += more;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(req);
    }
    HttpResponse res = handler_(req);
    if (res.status == 0) return;  // no answer at all: the connection is closed
    std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [n, v] : res.headers) {
      if (HttpRequest::equalsIgnoreCase(n, "Content-Length")) {
        hasLength = true;
        if (v.empty()) continue;  // no length at all: the body ends where the connection does
      }
      out += n + ": " + v + "\r\n";
    }
    if (!hasLength) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    out += "Connection: close\r\n\r\n";
    if (req.method != "HEAD") out += res.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  std::string address_;
  bool concurrent_ = false;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A port that accepts connections (the kernel completes them from the
// listen queue) and never reads or answers anything.
class SilentListener {
 public:
  SilentListener() { fd_ = TestHttpServer::listenOn("127.0.0.1", port_, true); }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// An address where nothing listens: a port that was bound and released.
inline std::string closedAddress() {
  int port = 0;
  int fd = TestHttpServer::listenOn("127.0.0.1", port, false);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace varntest
