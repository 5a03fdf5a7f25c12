// A loopback HTTP/1.1 server for stand-ins of outside services: every
// connection is served on its own thread, so a late answer holds up nobody
// else; each request is recorded and handed to the handler, whose reply may
// ask to be sent late.
#pragma once

#include <json/value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbclient {

struct HttpExchange {
  std::string method;
  std::string path;                            // without the query
  std::string query;                           // after "?", empty when none
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // When the whole request had arrived.
  std::chrono::steady_clock::time_point arrived;
  std::string header(const std::string& name) const;
};

struct HttpReply {
  HttpReply() = default;
  HttpReply(int status, std::string body, int delayMs = 0)
      : status(status), body(std::move(body)), delayMs(delayMs) {}
  int status = 200;
  std::string body;
  // A large body made once, before any request comes: sent as it is, never
  // copied, so that the answer starts at once however large it is (body is
  // then not used).
  std::shared_ptr<const std::string> prepared;
  int delayMs = 0;                   // wait this long (or until the server stops) before answering
  std::vector<std::string> headers;  // further "Name: value" lines
  // A body that never ends: after the head (which then announces no length
  // of its own) body is sent again and again, every repeatMs (0: as fast as
  // the client takes it), until the client closes or the server stops.
  bool repeat = false;
  int repeatMs = 0;
  // The repeated body goes as chunks of "Transfer-Encoding: chunked", one
  // chunk per repetition, instead of until the connection closes.
  bool chunked = false;
};

// JSON text of the stand-ins: parsed (false when it is not JSON) and written
// compactly.
bool parseJson(const std::string& text, Json::Value* value);
std::string compactJson(const Json::Value& value);

class StandInHttp {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;
  explicit StandInHttp(Handler handler);
  ~StandInHttp();
  StandInHttp(const StandInHttp&) = delete;
  StandInHttp& operator=(const StandInHttp&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpExchange> requests() const;
  // Bytes of bodies sent so far, over all connections.
  std::size_t bodyBytesSent() const { return bodyBytesSent_; }

 private:
  void serve();
  void handle(int fd);
  void sendRepeated(int fd, const HttpReply& reply);
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> bodyBytesSent_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<HttpExchange> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace qbclient
