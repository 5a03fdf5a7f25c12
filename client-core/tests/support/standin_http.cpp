/*
 * Serves HTTP on loopback with one acceptor thread and one worker thread per connection. A worker
 * reads one request, records it, asks the handler for a reply, waits if the reply is to be late,
 * sends it and closes the connection. Sockets are polled in short steps and delays wait on
 * stopped_, so that stopping_ ends them all soon. The mutex guards the recorded requests and those
 * waits but is not held while the handler runs, so a handler must cope with calls from several
 * workers at once.
 */
#include "standin_http.h"

#include <arpa/inet.h>
#include <json/reader.h>
#include <json/writer.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "qbtest/qbtest.h"

namespace qbclient {

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // A character other than a blank was found above, so the search from the end finds one too and
  // the length cannot wrap.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Parses the head; false when it is not a request line with headers.
bool parseHead(const std::string& head, HttpExchange* out) {
  // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, the target is "/a?x=1", the path "/a"
  // and the query "x=1".
  std::size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return false;
  out->method = line.substr(0, sp1);
  const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::size_t q = target.find('?');
  out->path = target.substr(0, q);
  out->query = q == std::string::npos ? std::string() : target.substr(q + 1);
  while (lineEnd != std::string::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // On the last header lineEnd is npos; the count is then huge and substr cuts it to the end of
    // the head.
    const std::string field = head.substr(start, lineEnd - start);
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    // A header that comes twice keeps its last value.
    out->headers[lower(field.substr(0, colon))] = trim(field.substr(colon + 1));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Sends all of bytes; false when the client went away or the server stops
// first. Room is awaited in short steps, so that a client that stopped
// reading never keeps the server from stopping.
bool sendAll(int fd, const std::string& bytes, const std::atomic<bool>& stopping) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd p{fd, POLLOUT, 0};
    // No room within 100 ms and an interrupted wait both come here, and both only try again unless
    // the server is stopping.
    if (::poll(&p, 1, 100) <= 0) {
      if (stopping) return false;
      continue;
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test program.
    const ssize_t n =
        ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool parseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

std::string compactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// Names are stored in lower case, so the asked name is lowered too. A missing header and an empty
// one both give "".
std::string HttpExchange::header(const std::string& name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

StandInHttp::StandInHttp(Handler handler) : handler_(std::move(handler)) {
  // The socket and port are set before the thread starts, because serve() polls fd_ and port()
  // must be right once the constructor returns.
  fd_ = qbtest::listenOnLoopback(&port_);
  acceptor_ = std::thread([this] { serve(); });
}

StandInHttp::~StandInHttp() {
  {
    // The flag is set under the mutex so that a worker between testing it and going to sleep
    // cannot miss the notification.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  // The acceptor goes first: it is the one thread that adds to workers_, so after this join the
  // list can be walked without a lock.
  acceptor_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(fd_);
}

std::vector<HttpExchange> StandInHttp::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void StandInHttp::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    workers_.emplace_back([this, client] { handle(client); });
  }
}

void StandInHttp::handle(int fd) {
  std::string data;
  char buf[65536];
  std::size_t headEnd = std::string::npos;
  std::size_t want = 0;
  bool complete = false;
  while (!stopping_ && !complete) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      // Going on here skips the test below, where want is still 0 and would take a partial head
      // for a complete request.
      if (headEnd == std::string::npos) continue;
      HttpExchange probe;
      parseHead(data.substr(0, headEnd), &probe);
      const std::string length = probe.header("content-length");
      // With the blank line found at 100 and a Content-Length of 20, want is 100 + 4 + 20 = 124.
      // Without the header the request is taken to have no body.
      want = headEnd + 4 + (length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10));
    }
    complete = data.size() >= want;
  }
  HttpExchange exchange;
  // A connection that ended early, a stopping server or a malformed request line gets no reply and
  // is not recorded.
  if (!complete || !parseHead(data.substr(0, headEnd), &exchange)) {
    ::close(fd);
    return;
  }
  exchange.body = data.substr(headEnd + 4, want - headEnd - 4);
  exchange.arrived = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so a test can see a request whose answer is still being
    // held back.
    requests_.push_back(exchange);
  }
  const HttpReply reply = handler_(exchange);
  if (reply.delayMs > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait gives up the mutex, so other connections go on meanwhile. A stop ends it early.
    stopped_.wait_for(lock, std::chrono::milliseconds(reply.delayMs),
                      [this] { return stopping_.load(); });
  }
  const std::string& body = reply.prepared ? *reply.prepared : reply.body;
  // A repeated body without chunks announces no length, so the client reads until the connection
  // closes.
  std::string bytes =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
      "\r\nContent-Type: application/json\r\n" +
      (reply.repeat ? std::string(reply.chunked ? "Transfer-Encoding: chunked\r\n" : "")
                    : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
      "Connection: close\r\n";
  for (const std::string& header : reply.headers) bytes += header + "\r\n";
  bytes += "\r\n";
  if (reply.repeat) {
    if (sendAll(fd, bytes, stopping_)) sendRepeated(fd, reply);
  } else if (sendAll(fd, bytes, stopping_) && sendAll(fd, body, stopping_)) {
    bodyBytesSent_ += body.size();
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

// Each block is one whole chunk when chunked: a body of 26 bytes goes as "1a", a line end, the
// body and a line end. The body must not be empty, since a chunk of size 0 marks the end of a
// chunked body. The byte count takes in the body alone, without this framing.
void StandInHttp::sendRepeated(int fd, const HttpReply& reply) {
  std::string block = reply.body;
  if (reply.chunked) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", reply.body.size());
    block = size + reply.body + "\r\n";
  }
  while (!stopping_) {
    if (!sendAll(fd, block, stopping_)) return;
    bodyBytesSent_ += reply.body.size();
    if (reply.repeatMs > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      stopped_.wait_for(lock, std::chrono::milliseconds(reply.repeatMs),
                        [this] { return stopping_.load(); });
    }
  }
}

}  // namespace qbclient
