// A relay on an address of this machine that is not loopback: what a client
// sends to it goes on to a server on loopback, and is kept, so that a test
// sees what would have left the machine for a plain-http server elsewhere.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbcli {

// An IPv4 address of an interface of this machine that is up and not
// loopback; empty when there is none.
std::string nonLoopbackAddress();

class RecordingRelay {
 public:
  // Relays to 127.0.0.1:targetPort from a free port of address.
  RecordingRelay(const std::string& address, int targetPort);
  ~RecordingRelay();
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  bool listening() const { return fd_ >= 0; }
  // "http://<address>:<port>"
  std::string url() const;
  // Everything clients sent, connection after connection.
  std::string sent() const;
  // The request lines ("GET /api/me HTTP/1.1") of what clients sent.
  std::vector<std::string> requestLines() const;
  // The lines of what clients sent that carry an "Authorization" header.
  std::vector<std::string> authorizationLines() const;
  void forget();

  // What a client sends from the moment its data holds text on is kept back
  // (not passed on) until release(); waitHeld waits until that happened.
  void holdAt(const std::string& text);
  bool waitHeld(int timeoutMs);
  void release();

 private:
  void accept();
  void pump(int client);

  std::string address_;
  int targetPort_ = 0;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string sent_;
  std::string holdText_;
  bool held_ = false;
  bool released_ = false;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

}  // namespace qbcli
