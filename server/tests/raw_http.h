// Plain sockets for the tests that send the server what no HTTP library
// would: heads and bodies cut short, odd framings, many connections at once,
// connections from other loopback addresses.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace qbraw {

// A connection to the port on 127.0.0.1, made from the loopback address
// `from` (any address of 127.0.0.0/8) when one is given; -1 when it fails.
inline int connectTo(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what arrives within the wait, up to the end of an answer's JSON
// body or the connection's end.
inline std::string receive(int fd, int waitMs = 30000) {
  std::string got;
  char buffer[8192];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
    std::size_t headEnd = got.find("\r\n\r\n");
    if (headEnd != std::string::npos && got.find("}", headEnd) != std::string::npos) break;
  }
  return got;
}

// Reads everything until the server closes the connection (true), or until
// nothing came for the wait (false).
inline bool receiveToEnd(int fd, std::string& got, int waitMs = 30000) {
  char buffer[8192];
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) return false;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

// The status of the answer to raw request bytes.
inline int statusOf(int port, const std::string& bytes) {
  int fd = connectTo(port);
  if (fd < 0) return -1;
  sendAll(fd, bytes);
  std::string answer = receive(fd);
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(answer.c_str() + 9);
}

}  // namespace qbraw
