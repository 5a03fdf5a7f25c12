/*
 * Passes TCP connections on to a loopback port and records what the clients send. One acceptor
 * thread takes connections and gives each a pump thread, which polls both sockets and forwards
 * bytes either way. The test's thread reads the record, or arms a hold, waits until a pump stops
 * at it and releases it. mutex_ guards the record and the hold state, changed_ wakes the waiting
 * side, and stopping_ ends the thread loops on destruction.
 */
#include "recording_relay.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

namespace qbcli {

std::string nonLoopbackAddress() {
  ifaddrs* all = nullptr;
  if (::getifaddrs(&all) != 0) return {};
  std::string found;
  // The first address that fits ends the search.
  for (const ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
    // ifa_addr is null for an interface without an address.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(all);
  return found;
}

// If any step fails, fd_ stays -1 and no thread starts, which listening() shows as false.
RecordingRelay::RecordingRelay(const std::string& address, int targetPort)
    : address_(address), targetPort_(targetPort) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  if (address.empty() || ::inet_pton(AF_INET, address.c_str(), &at.sin_addr) != 1) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socklen_t length = sizeof at;
  // The port in at is 0, so bind picks a free one, and getsockname reads back which it was.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // fd_ is set before the acceptor starts, because that thread polls it.
  fd_ = fd;
  port_ = ntohs(at.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

RecordingRelay::~RecordingRelay() {
  {
    // Setting the flag under the mutex keeps a pump from missing the wake-up between its check of
    // the flag and its wait.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor is joined first because it adds to pumps_; after that the list no longer changes
  // and can be walked. The listening socket is closed last, when nothing polls it.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& pump : pumps_) pump.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string RecordingRelay::url() const {
  return "http://" + address_ + ":" + std::to_string(port_);
}

std::string RecordingRelay::sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sent_;
}

namespace {

std::vector<std::string> linesWhere(const std::string& text, bool (*keep)(const std::string&)) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // HTTP lines end in "\r\n" and getline removes just the "\n".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (keep(line)) lines.push_back(line);
  }
  return lines;
}

// With anyCase only the line is lowered, so prefix must be given in lower case.
bool startsWithin(const std::string& line, const char* prefix, bool anyCase) {
  const std::string p(prefix);
  if (line.size() < p.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char a =
        anyCase ? static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) : line[i];
    if (a != p[i]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> RecordingRelay::requestLines() const {
  return linesWhere(sent(), [](const std::string& line) {
    for (const char* method : {"GET ", "POST ", "PUT ", "DELETE ", "HEAD "}) {
      // Both the method and the version are asked for, so a body line that merely begins with "GET
      // " does not count.
      if (startsWithin(line, method, false) && line.find(" HTTP/1.") != std::string::npos)
        return true;
    }
    return false;
  });
}

std::vector<std::string> RecordingRelay::authorizationLines() const {
  return linesWhere(
      sent(), [](const std::string& line) { return startsWithin(line, "authorization:", true); });
}

void RecordingRelay::forget() {
  std::lock_guard<std::mutex> lock(mutex_);
  sent_.clear();
}

// Arms a new hold and clears the state of the last one; an empty text holds nothing. Call it
// before the client sends the text.
void RecordingRelay::holdAt(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  holdText_ = text;
  held_ = false;
  released_ = false;
}

bool RecordingRelay::waitHeld(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before waiting too, so a hold that has already happened returns true
  // at once.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held_; });
}

void RecordingRelay::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set until the next holdAt, so data that comes later with the same text passes
    // freely.
    released_ = true;
  }
  changed_.notify_all();
}

void RecordingRelay::accept() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout makes the loop look at stopping_ about every 50 ms instead of blocking in
    // accept.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // pumps_ needs no lock: this thread alone adds to it, and the destructor reads it after
    // joining this thread.
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

void RecordingRelay::pump(int client) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(targetPort_));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If the target does not answer, the client's connection is closed, so the client sees it end
  // instead of waiting.
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  char buffer[1 << 16];
  bool open = true;
  while (open && !stopping_) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    for (int side = 0; side < 2 && open; ++side) {
      if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[side].fd, buffer, sizeof buffer, 0);
      // An end or error on either side ends the whole connection, both directions.
      if (n <= 0) {
        open = false;
        break;
      }
      const std::string chunk(buffer, static_cast<std::size_t>(n));
      if (side == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The chunk is recorded before the hold is announced, so after waitHeld the test finds it
        // in sent() although the server has not received it.
        sent_ += chunk;
        if (!holdText_.empty() && !released_ && chunk.find(holdText_) != std::string::npos) {
          held_ = true;
          changed_.notify_all();
          // The wait gives up the mutex, so sent() and release() work meanwhile. This connection
          // stands still in both directions, while other connections have pumps of their own.
          changed_.wait(lock, [this] { return released_ || stopping_.load(); });
        }
      }
      const int to = side == 0 ? server : client;
      for (std::size_t done = 0; done < chunk.size();) {
        // send may take part of the data: if 40000 of 65536 bytes go, the next call starts at
        // 40000 with 25536 left. MSG_NOSIGNAL turns a closed peer into an error instead of a
        // SIGPIPE that would end the test process.
        const ssize_t w = ::send(to, chunk.data() + done, chunk.size() - done, MSG_NOSIGNAL);
        if (w <= 0) {
          open = false;
          break;
        }
        done += static_cast<std::size_t>(w);
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace qbcli
