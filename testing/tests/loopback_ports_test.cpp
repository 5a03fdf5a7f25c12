// The loopback ports the test programs hand out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace {

// What a connection to 127.0.0.1:port gets: 0 when it is taken, else errno.
int connectError(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int error = rc == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// Whether a server can listen on the port the way servers do (SO_REUSEADDR),
// on the loopback address or on every address.
bool serverCanListen(int port, in_addr_t address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(address);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::listen(fd, 4) == 0;
  ::close(fd);
  return ok;
}

TEST(LoopbackPorts, ARefusedPortRefusesEveryConnectionAndNoServerCanTakeIt) {
  const int port = qbtest::refusedLoopbackPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(connectError(port), ECONNREFUSED);
  EXPECT_FALSE(serverCanListen(port, INADDR_LOOPBACK));
  EXPECT_FALSE(serverCanListen(port, INADDR_ANY));
  EXPECT_EQ(connectError(port), ECONNREFUSED);
  // Each call holds a port of its own.
  const int other = qbtest::refusedLoopbackPort();
  EXPECT_NE(other, port);
  EXPECT_EQ(connectError(other), ECONNREFUSED);
}

// A server's start is taken as done only once the server itself listens: a
// connection that succeeds may reach another program that took the port.
TEST(LoopbackPorts, TheListenerOfAPortIsKnownByItsProcess) {
  int port = 0;
  const int fd = qbtest::listenOnLoopback(&port, 4);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(connectError(port), 0);
  EXPECT_TRUE(qbtest::listensOn(::getpid(), port));
  qbtest::BackgroundProcess other({"sleep", "600"});
  ASSERT_TRUE(other.started());
  EXPECT_FALSE(qbtest::listensOn(other.pid(), port));
  ::close(fd);
  EXPECT_FALSE(qbtest::listensOn(::getpid(), port));
}

}  // namespace
