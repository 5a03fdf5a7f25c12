// A machine of its own on loopback for a program of the tests: preloaded
// (LD_PRELOAD) into a program whose environment names an IPv4 address of
// 127/8 in QB_SOURCE_ADDRESS, it makes every TCP connection the program opens
// to a loopback address come from that address. A server (or nginx in front
// of one) then sees each person of a test at an address of their own, as it
// would see people at their own machines; the whole 127/8 is loopback on
// Linux, so no set-up of the host is needed.
//
// A socket the program bound itself is left as it is, and so is every
// connection to an address that is not loopback.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

typedef int (*ConnectFunction)(int, const struct sockaddr*, socklen_t);

static int isUnboundStream(int fd) {
  int type = 0;
  socklen_t typeSize = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM) return 0;
  struct sockaddr_in bound;
  socklen_t size = sizeof bound;
  memset(&bound, 0, sizeof bound);
  if (getsockname(fd, (struct sockaddr*)&bound, &size) != 0) return 0;
  return bound.sin_family == AF_INET && bound.sin_port == 0 &&
         bound.sin_addr.s_addr == htonl(INADDR_ANY);
}

int connect(int fd, const struct sockaddr* to, socklen_t length) {
  ConnectFunction next = (ConnectFunction)dlsym(RTLD_NEXT, "connect");
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  const char* from = getenv("QB_SOURCE_ADDRESS");
  if (from && to && to->sa_family == AF_INET && length >= sizeof(struct sockaddr_in)) {
    const struct sockaddr_in* target = (const struct sockaddr_in*)to;
    struct sockaddr_in source;
    memset(&source, 0, sizeof source);
    source.sin_family = AF_INET;
    if ((ntohl(target->sin_addr.s_addr) >> 24) == 127 &&
        inet_pton(AF_INET, from, &source.sin_addr) == 1 && isUnboundStream(fd)) {
      const int saved = errno;
      // A failed bind leaves the connection to the system's choice of
      // address; the test that counts on the address sees that at its peer.
      (void)bind(fd, (const struct sockaddr*)&source, sizeof source);
      errno = saved;
    }
  }
  return next(fd, to, length);
}
