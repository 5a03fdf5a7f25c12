// Descriptors are a bound like any other: under a low descriptor limit, one
// client that opens connection after connection and never finishes a head
// cannot keep others out, and a server that has no descriptor left rests
// instead of trying to accept over and over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "qbtest/nginx.h"
#include "qbtest/process.h"
#include "raw_http.h"
#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbraw::connectTo;
using qbraw::receive;
using qbraw::sendAll;

using Clock = std::chrono::steady_clock;

const std::string kHalfHead = "GET /api/version HTTP/1.1\r\nHost: x\r\n";

// The CPU time the process has used so far, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which ends with the last ")".
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The descriptors the server holds for itself: all but its connections
// (every socket but the one it listens on).
std::size_t ownDescriptors(int pid) {
  std::size_t n = 1;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string().rfind("socket:", 0) != 0) ++n;
  }
  return n;
}

// Whether the server has closed the connection (nothing more will come).
bool closedByServer(int fd) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, 0) != 1) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// Many connections from many loopback addresses that each take a place in
// the server's table and keep it as long as they can: each address keeps
// `each` connections open, opens a new one for every one the server closes,
// sends the first `atOnce` bytes of `bytes` as fast as the server takes them
// and then `dripSize` more every `dripEvery` (none when dripSize is 0). Its own sockets take at
// most a few KiB, so that a server that writes to them finds them full at once.
class Flood {
 public:
  struct Sends {
    std::string bytes;
    std::size_t atOnce = 0;
    std::size_t dripSize = 0;
    std::chrono::milliseconds dripEvery{500};
  };
  Flood(int port, std::vector<std::string> addresses, int each, Sends sends)
      : port_(port),
        addresses_(std::move(addresses)),
        each_(each),
        sends_(std::move(sends)),
        thread_([this] { run(); }) {}
  ~Flood() {
    stop_ = true;
    thread_.join();
  }
  // The connections the server has closed so far.
  int closed() const { return closed_; }
  // Those of them that it had let in and taken a second of drips from: the
  // server is making room among them.
  int closedAfterADrip() const { return closedAfterADrip_; }

  // A head that comes a byte every half second.
  static Sends slowHead(const std::string& head) { return {head, 1, 1}; }
  // A request sent whole at once, whose answer is never read.
  static Sends neverReads(const std::string& request) { return {request, request.size(), 0}; }
  // A head sent whole and a body of `length` bytes that comes at 1.3 KB/s.
  static Sends slowBody(const std::string& headWithoutEnd, std::size_t length) {
    const std::string head =
        headWithoutEnd + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return {head + std::string(length, 'x'), head.size(), 650};
  }
  // A head and all but the last `tail` bytes of a body of `length` bytes
  // sent at once, and then a byte every three seconds.
  static Sends fastThenTrickle(const std::string& headWithoutEnd, std::size_t length,
                               std::size_t tail) {
    const std::string head =
        headWithoutEnd + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return {head + std::string(length, 'x'), head.size() + length - tail, 1,
            std::chrono::seconds(3)};
  }

 private:
  struct Held {
    int fd;
    std::size_t address;
    bool connected = false;
    std::size_t sent = 0;
  };

  int open(std::size_t address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, addresses_[address].c_str(), &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Sends up to n more bytes; false when the connection has failed.
  bool sendMore(Held& h, std::size_t n) {
    n = std::min(n, sends_.bytes.size() - h.sent);
    if (n == 0) return true;
    const ssize_t sent = ::send(h.fd, sends_.bytes.data() + h.sent, n, MSG_NOSIGNAL);
    if (sent > 0) h.sent += static_cast<std::size_t>(sent);
    return sent >= 0 || errno == EAGAIN;
  }

  void run() {
    std::vector<Held> held;
    std::vector<int> count(addresses_.size(), 0);
    auto nextDrip = Clock::now();
    const bool drips = sends_.dripSize > 0;
    while (!stop_) {
      for (std::size_t a = 0; a < addresses_.size(); ++a) {
        while (count[a] < each_) {
          const int fd = open(a);
          if (fd < 0) break;
          held.push_back({fd, a});
          ++count[a];
        }
      }
      // A reader that takes nothing watches only for the end of the
      // connection, not for the answer waiting for it.
      const short connected = drips ? POLLIN | POLLRDHUP : POLLRDHUP;
      std::vector<pollfd> fds;
      for (const Held& h : held) {
        const bool sending = !h.connected || h.sent < sends_.atOnce;
        fds.push_back({h.fd, static_cast<short>(sending ? POLLOUT | POLLRDHUP : connected), 0});
      }
      ::poll(fds.data(), fds.size(), 100);
      const bool dripNow = Clock::now() >= nextDrip;
      if (dripNow) nextDrip = Clock::now() + sends_.dripEvery;
      for (std::size_t i = 0; i < held.size(); ++i) {
        Held& h = held[i];
        bool gone = fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP);
        if (!gone && (fds[i].revents & POLLOUT)) {
          h.connected = true;
          gone = !sendMore(h, sends_.atOnce - h.sent);
        } else if (!gone && h.connected && (fds[i].revents & POLLIN)) {
          char byte;
          gone = ::recv(h.fd, &byte, 1, MSG_PEEK) == 0;
        } else if (!gone && h.connected && h.sent >= sends_.atOnce && dripNow && drips) {
          gone = !sendMore(h, sends_.dripSize);
        }
        if (gone) {
          ::close(h.fd);
          h.fd = -1;
          --count[h.address];
          ++closed_;
          if (drips && h.sent >= sends_.atOnce + 2 * sends_.dripSize) ++closedAfterADrip_;
        }
      }
      std::erase_if(held, [](const Held& h) { return h.fd < 0; });
    }
    for (const Held& h : held) ::close(h.fd);
  }

  const int port_;
  const std::vector<std::string> addresses_;
  const int each_;
  const Sends sends_;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::atomic<int> closedAfterADrip_{0};
  std::thread thread_;
};

class DescriptorBounds : public qbteam::TeamServer {
 protected:
  void SetUp() override { start({}, {}, qbteam::underLimit("-n 256")); }

  // A request from the loopback address `from`, on a connection of its own.
  // The answer must come well within the 30 s that a request head may take,
  // so that an answer that had to wait for the server to drop connections
  // whose head never came does not count.
  std::string requestFrom(const char* from, const std::string& target, int waitMs = 20000) {
    const int fd = connectTo(server_->port(), from);
    if (fd < 0) return "no connection";
    sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + member_ +
                    "\r\nConnection: close\r\n\r\n");
    const std::string answer = receive(fd, waitMs);
    ::close(fd);
    return answer;
  }

  // The server's share of one processor while a client at `from` opens
  // connection after connection (each sending half a head) as fast as it
  // can, for at least two seconds and until `during` has run: a server that
  // tries to accept again at once after a failure spins on every one of them.
  double cpuShareUnderArrivals(const char* from, const std::function<void()>& during) {
    std::atomic<bool> stop{false};
    std::thread arrivals([&] {
      std::vector<int> held;
      while (!stop) {
        const int fd = connectTo(server_->port(), from);
        if (fd < 0) continue;
        sendAll(fd, kHalfHead);
        held.push_back(fd);
        // The client keeps its own descriptors few.
        if (held.size() >= 400) {
          for (int old : held) ::close(old);
          held.clear();
        }
      }
      for (int fd : held) ::close(fd);
    });
    const double before = cpuSeconds(server_->pid());
    const auto start = Clock::now();
    during();
    const auto least = start + std::chrono::seconds(2);
    if (Clock::now() < least) std::this_thread::sleep_until(least);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double share = (cpuSeconds(server_->pid()) - before) / wall;
    stop = true;
    arrivals.join();
    return share;
  }
};

// A client at 127.0.0.1 keeps 300 connections open that never finish their
// head, and opens a new one for each that the server closes; the server may
// hold 256 descriptors. Requests from other loopback addresses, side by
// side, are answered all the while.
TEST_F(DescriptorBounds, HalfSentHeadsFromOneAddressLeaveRoomForEveryoneElse) {
  constexpr int kHostile = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  std::thread hostile([&] {
    std::vector<int> fds;
    auto open = [&] {
      const int fd = connectTo(server_->port(), "127.0.0.1");
      if (fd >= 0) sendAll(fd, kHalfHead);
      return fd;
    };
    for (int i = 0; i < kHostile; ++i) fds.push_back(open());
    while (!stop) {
      for (int& fd : fds) {
        if (fd >= 0 && !closedByServer(fd)) continue;
        if (fd >= 0) {
          ::close(fd);
          ++closed;
        }
        fd = open();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  });
  // Once the server closes the client's connections, the table is full.
  EXPECT_TRUE(qbteam::eventually([&] { return closed >= kHostile / 2; }))
      << "the server never closed a connection of the client";

  std::vector<std::thread> others;
  const char* addresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  for (const char* from : addresses) {
    others.emplace_back([&, from] {
      for (int i = 0; i < 10; ++i) {
        const std::string answer = requestFrom(from, "/api/me");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << from << " #" << i << ": " << answer;
      }
    });
  }
  for (std::thread& t : others) t.join();
  stop = true;
  hostile.join();
}

// The head of a request whose body of a million bytes is then sent a byte
// at a time.
const std::string kDripHead =
    "POST /api/access-requests HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
    "Content-Length: 1000000\r\n\r\n{";

// Two addresses keep as many connections open as they can, each with a
// complete head and a body that comes a byte a second; a third address is
// answered all the while, and an upload beside them that is slow but steady
// (8 KiB a second) is stored whole.
TEST_F(DescriptorBounds, DrippingBodiesFromTwoAddressesLeaveRoomForAThird) {
  std::atomic<bool> stop{false};
  std::atomic<int> closed{0};
  auto dripper = [&](const char* from) {
    std::vector<int> fds;
    while (!stop) {
      for (int& fd : fds) {
        if (fd >= 0 && closedByServer(fd)) {
          ::close(fd);
          fd = -1;
          ++closed;
        }
        if (fd >= 0) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      std::erase(fds, -1);
      for (int i = 0; i < 20 && fds.size() < 200; ++i) {
        const int fd = connectTo(server_->port(), from);
        if (fd < 0) break;
        sendAll(fd, kDripHead);
        fds.push_back(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    for (int fd : fds) ::close(fd);
  };
  std::thread first(dripper, "127.0.0.3");
  std::thread second(dripper, "127.0.0.4");

  // The steady upload: 128 KiB in pieces of 1 KiB, eight a second.
  std::string uploaded;
  std::thread upload([&] {
    const int fd = connectTo(server_->port(), "127.0.0.5");
    constexpr int kPieces = 128;
    sendAll(fd,
            "PUT /api/builds/slow/files?path=big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: "
            "Bearer " +
                publisher_ + "\r\nContent-Length: " + std::to_string(kPieces * 1024) +
                "\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < kPieces; ++i) {
      sendAll(fd, std::string(1024, static_cast<char>('a' + i % 26)));
      std::this_thread::sleep_for(std::chrono::milliseconds(125));
    }
    uploaded = receive(fd, 60000);
    ::close(fd);
  });

  // Once the server closes the drippers' connections, the table is full.
  EXPECT_TRUE(qbteam::eventually([&] { return closed >= 50; }))
      << "the server never closed a dripping connection";
  for (int i = 0; i < 10; ++i) {
    const std::string answer = requestFrom("127.0.0.2", "/api/me");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "#" << i << ": " << answer;
  }
  upload.join();
  stop = true;
  first.join();
  second.join();
  EXPECT_EQ(uploaded.rfind("HTTP/1.1 200", 0), 0u) << uploaded;
  EXPECT_EQ(fs::file_size(path("builds/slow/files/big.bin")), 128u * 1024u);
}

// Forty addresses each keep fifty connections coming whose heads arrive a
// byte every half second, far more than the server's 256 descriptors hold:
// a client at another address is answered all the while. The server judges
// a new connection by what it has sent: one whose whole head is there takes
// the place of a head that is still coming, and the connections it has no
// place for are closed at once rather than left waiting in the queue in
// front of the client's.
TEST_F(DescriptorBounds, SlowHeadsFromFortyAddressesLeaveRoomForAnother) {
  std::vector<std::string> addresses;
  for (int i = 1; i <= 40; ++i) addresses.push_back("127.0.1." + std::to_string(i));
  Flood flood(server_->port(), addresses, 50,
              Flood::slowHead("GET /api/version HTTP/1.1\r\nHost: x\r\nX-Slow: " +
                              std::string(200, 's') + "\r\n\r\n"));
  // Once the server closes connections of the flood, its table is full.
  ASSERT_TRUE(qbteam::eventually([&] { return flood.closed() >= 100; }))
      << "the server never closed a connection of the flood";
  for (int i = 0; i < 10; ++i) {
    const std::string answer = requestFrom("127.0.0.2", "/api/me");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "#" << i << ": " << answer;
  }
}

// Two addresses keep asking for a 20 MiB file of a public channel and never
// read a byte of it, so that every place in the table holds an answer that
// does not move: a connection whose peer takes nothing goes when the table
// is full, and a client at a third address is answered all the while.
TEST_F(DescriptorBounds, SlowReadersFromTwoAddressesLeaveRoomForAThird) {
  qbserver::HttpRequest upload;
  upload.method = "PUT";
  upload.url = server_->url("/api/builds/big/files?path=big.bin");
  upload.headers = {"Authorization: Bearer " + admin_};
  upload.body = std::string(20 << 20, 'b');
  ASSERT_EQ(qbserver::http(upload).status, 200);
  ok("admin", "POST", "/api/builds/big/finalize");
  ok("admin", "POST", "/api/channels/open");
  ok("admin", "POST", "/api/channels/open/promote?build=big");
  ok("admin", "POST", "/api/channels/open/public?value=true");
  ASSERT_EQ(call("none", "GET", "/api/builds/big/files?path=big.bin").status, 200);

  Flood flood(
      server_->port(), {"127.0.0.3", "127.0.0.4"}, 200,
      Flood::neverReads("GET /api/builds/big/files?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(qbteam::eventually([&] { return flood.closed() >= 100; }))
      << "the server never closed a connection of the readers";
  for (int i = 0; i < 10; ++i) {
    const std::string answer = requestFrom("127.0.0.5", "/api/me");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "#" << i << ": " << answer;
  }
}

// Bodies of a mebibyte that come at 1.3 KB/s, a little above the least rate
// that ends a body with 408, from two and from 59 addresses that keep as
// many connections open as they can, on the route that takes a body without
// a token: a body that would take minutes more at its rate makes room for a
// new connection, one address never holds more than a quarter of the
// table, and a client at another address is answered all the while.
TEST_F(DescriptorBounds, SlowBodiesFromTwoOrManyAddressesLeaveRoomForAnother) {
  const Flood::Sends confirm = Flood::slowBody(
      "POST /api/sso/confirm HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n",
      1 << 20);
  struct Attack {
    std::string what;
    std::vector<std::string> addresses;
    int each;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 59; ++i) many.push_back("127.0.2." + std::to_string(i));
  const std::vector<Attack> attacks = {{"2 addresses", {"127.0.0.3", "127.0.0.4"}, 200},
                                       {"59 addresses", many, 6}};
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    Flood flood(server_->port(), attack.addresses, attack.each, confirm);
    // Once the server closes connections of the flood whose bodies it had
    // been reading, its table is full and it makes room among them.
    ASSERT_TRUE(qbteam::eventually([&] { return flood.closedAfterADrip() >= 20; }))
        << "the server never closed a connection whose body it read";
    for (int i = 0; i < 10; ++i) {
      const std::string answer = requestFrom("127.0.0.2", "/api/me");
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "#" << i << ": " << answer;
    }
  }
}

// The server's resident memory in MiB, from /proc.
long residentMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

// A reverse proxy on the same machine (nginx, as a team puts it in front
// for TLS) is one address for the whole team; the server trusts it to name
// each client in X-Forwarded-For, and counts its connections by that
// client. Ten people behind it download 40 files of 16 MiB at once, each
// read at 1 MB/s (more than the sockets between them hold, so that every
// answer is still being written while the others come), from a server with
// 256 descriptors: all 40 complete.
TEST_F(DescriptorBounds, DownloadsThroughALocalReverseProxyAllComplete) {
  constexpr std::size_t kSize = 16 << 20;
  qbserver::HttpRequest upload;
  upload.method = "PUT";
  upload.url = server_->url("/api/builds/big/files?path=big.bin");
  upload.headers = {"Authorization: Bearer " + admin_};
  upload.body = std::string(kSize, 'b');
  ASSERT_EQ(qbserver::http(upload).status, 200);
  ok("admin", "POST", "/api/builds/big/finalize");
  ok("admin", "POST", "/api/channels/open");
  ok("admin", "POST", "/api/channels/open/promote?build=big");
  ok("admin", "POST", "/api/channels/open/public?value=true");

  qbtest::TempDir proxyDir("qbproxy");
  const qbtest::Nginx proxy(
      "    location / {\n      proxy_pass http://127.0.0.1:" + std::to_string(server_->port()) +
      ";\n      proxy_set_header X-Forwarded-For "
      "$proxy_add_x_forwarded_for;\n      proxy_buffering off;\n    }");
  ASSERT_TRUE(proxy.running()) << "nginx did not listen: " << proxy.errorLog();
  const int proxyPort = proxy.port();

  constexpr int kDownloads = 40;
  std::vector<std::string> answers(kDownloads);
  std::vector<std::thread> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    downloads.emplace_back([&, i] {
      const std::string person = "127.0.3." + std::to_string(i % 10 + 1);
      answers[i] =
          qbtest::run({"curl", "-s", "--interface", person, "--limit-rate", "1M", "-o",
                       (proxyDir / ("got-" + std::to_string(i))).string(), "-w", "%{http_code}",
                       "http://127.0.0.1:" + std::to_string(proxyPort) +
                           "/api/builds/big/files?path=big.bin"})
              .out;
    });
  }
  for (std::thread& t : downloads) t.join();
  for (int i = 0; i < kDownloads; ++i) {
    EXPECT_EQ(answers[i], "200") << "#" << i;
    std::error_code ec;
    EXPECT_EQ(fs::file_size(proxyDir / ("got-" + std::to_string(i)), ec), kSize) << "#" << i;
  }
}

// Bodies of a mebibyte that come at once but for their last 64 bytes, which
// then trickle in a byte every three seconds (well within the time a body
// may pause): by their average rate they owe almost nothing, by the rate of
// their last seconds they have stalled. From 10 to 60 addresses, some
// holding many connections and some one each, at 256 and at 1,024
// descriptors: a client at another address is answered all the while, and
// the bodies held in memory stay within their bound.
TEST_F(DescriptorBounds, BodiesThatComeFastAndThenTrickleLeaveRoomForAnother) {
  const Flood::Sends confirm = Flood::fastThenTrickle(
      "POST /api/sso/confirm HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n",
      1 << 20, 64);
  auto addresses = [](int subnet, int count) {
    std::vector<std::string> list;
    for (int i = 1; i <= count; ++i) {
      list.push_back("127.0." + std::to_string(subnet) + "." + std::to_string(i));
    }
    return list;
  };
  struct Group {
    std::vector<std::string> addresses;
    int each;
  };
  struct Attack {
    std::string what;
    std::vector<Group> groups;
  };
  const std::vector<Attack> attacks = {
      {"8 addresses with many and 16 with one each",
       {{addresses(3, 8), 40}, {addresses(4, 16), 1}}},
      {"10 addresses", {{addresses(5, 10), 60}}},
      {"60 addresses", {{addresses(6, 60), 12}}},
  };
  // What the server may hold at most besides its bodies' bound (32 MiB):
  // its read buffers, the bodies of connections that are closing, and what
  // the allocator keeps. Each held body would take a mebibyte: about 100 MiB
  // at 256 descriptors, 500 at 1,024.
  const std::pair<const char*, long> limits[] = {{"-n 256", 160}, {"-n 1024", 320}};
  for (const auto& [limit, mostMiB] : limits) {
    SCOPED_TRACE(limit);
    options_.wrapper = qbteam::underLimit(limit);
    server_.reset();
    server_ = std::make_unique<qbserver::Server>(options_);
    for (const Attack& attack : attacks) {
      SCOPED_TRACE(attack.what);
      std::vector<std::unique_ptr<Flood>> floods;
      for (const Group& group : attack.groups) {
        floods.push_back(
            std::make_unique<Flood>(server_->port(), group.addresses, group.each, confirm));
      }
      // Once the server closes connections of the flood, its table is full.
      ASSERT_TRUE(qbteam::eventually([&] {
        int closed = 0;
        for (const auto& flood : floods) closed += flood->closed();
        return closed >= 100;
      })) << "the server never closed a connection of the flood";
      for (int i = 0; i < 10; ++i) {
        const std::string answer = requestFrom("127.0.0.2", "/api/me");
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << "#" << i << ": " << answer;
      }
      const long resident = residentMiB(server_->pid());
      std::cout << attack.what << " at " << limit << ": " << resident << " MiB resident\n";
      EXPECT_LT(resident, mostMiB) << "the server holds the bodies";
    }
  }
}

// A body where the route reads none is refused at its head, and the
// connection closes: it never holds a place while the body comes.
TEST_F(DescriptorBounds, ABodyWhereTheRouteTakesNoneIsRefusedAtItsHead) {
  const std::vector<std::string> heads = {
      "GET /api/version HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\nxx",
      "GET /api/version HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nxx",
      "POST /api/claim?pin=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nx",
      "DELETE /api/users/mem HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_ +
          "\r\nContent-Length: 2\r\n\r\n{",
  };
  for (const std::string& head : heads) {
    SCOPED_TRACE(head.substr(0, head.find('\r')));
    const int fd = connectTo(server_->port(), "127.0.0.2");
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head));
    std::string answer;
    EXPECT_TRUE(qbraw::receiveToEnd(fd, answer, 60000)) << "the connection stays open";
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"({"error":"this request takes no body"})"), std::string::npos)
        << answer;
  }
  EXPECT_TRUE(exists("users/mem.json"));
  // Without a body the same requests are served.
  EXPECT_EQ(qbraw::statusOf(server_->port(),
                            "GET /api/version HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
            200);
}

// Without any pressure on the table, a body that comes too slowly is
// answered 408 once its time is out, and the connection closes.
TEST_F(DescriptorBounds, ABodyThatComesTooSlowlyIsAnswered408) {
  const int fd = connectTo(server_->port(), "127.0.0.2");
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, kDripHead));
  std::string got;
  while (true) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 200) == 1) break;
    ASSERT_LT(got.size(), 1000u) << "no answer after " << got.size() << " bytes";
    ::send(fd, " ", 1, MSG_NOSIGNAL);
    got += " ";
  }
  std::string answer;
  qbraw::receiveToEnd(fd, answer, 30000);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408", 0), 0u) << answer;
  EXPECT_NE(answer.find("request body arrived too slowly"), std::string::npos) << answer;
}

// 300 connections from one address that never finish their head, more than
// the server has descriptors for: another address is answered at once, and
// the server keeps at most a quarter of the connections its descriptors
// allow for the client and closes the rest.
TEST_F(DescriptorBounds, OneAddressHoldsAtMostItsShareOfTheConnections) {
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    fds.push_back(connectTo(server_->port(), "127.0.0.1"));
    ASSERT_GE(fds.back(), 0);
    ASSERT_TRUE(sendAll(fds.back(), kHalfHead));
  }
  const std::string answer = requestFrom("127.0.0.2", "/api/version");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  auto stillOpen = [&] {
    int open = 0;
    for (int fd : fds) open += closedByServer(fd) ? 0 : 1;
    return open;
  };
  // A quarter of the connections that 256 descriptors allow at the most.
  EXPECT_TRUE(qbteam::eventually([&] { return stillOpen() <= 32; }))
      << stillOpen() << " of the client's connections are open";
  for (int fd : fds) ::close(fd);
}

// A server whose descriptors are all held by uploads under way: connections
// wait in the listen queue, and while more keep coming the server rests
// until a descriptor is free again instead of trying to accept over and over;
// then it serves those that waited.
TEST_F(DescriptorBounds, WithoutADescriptorLeftTheServerRestsUntilOneIsFree) {
  // What the server holds by itself once it has looked up a token, listed the
  // channels and changed a document, then a limit that leaves room for two
  // uploads (a socket and a file each) and nothing more.
  auto settle = [&](const std::string& group) {
    ok("admin", "GET", "/api/me");
    ok("admin", "GET", "/api/channels");
    ok("admin", "POST", "/api/groups/" + group);
  };
  settle("first");
  const std::size_t own = ownDescriptors(server_->pid());
  options_.wrapper = qbteam::underLimit("-n " + std::to_string(own + 4));
  server_.reset();
  server_ = std::make_unique<qbserver::Server>(options_);
  settle("second");

  std::vector<int> uploads;
  for (const char* file : {"a.bin", "b.bin"}) {
    const int fd = connectTo(server_->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "PUT /api/builds/held/files?path=" + std::string(file) +
                    " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_ +
                    "\r\nContent-Length: 10\r\n\r\nhalf-");
    uploads.push_back(fd);
  }
  auto incoming = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(path("builds/held/.incoming"), ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(qbteam::eventually([&] { return incoming() == 2; })) << "the uploads did not begin";

  std::vector<int> waiting;
  for (int i = 0; i < 20; ++i) {
    const std::string from = "127.0.1." + std::to_string(i + 1);
    waiting.push_back(connectTo(server_->port(), from.c_str()));
    ASSERT_GE(waiting.back(), 0);
    sendAll(waiting.back(), "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  const double share = cpuShareUnderArrivals("127.0.0.3", [] {});
  EXPECT_LT(share, 0.3) << "the server spins while it has no descriptor left";

  // The uploads are given up, and the connections that waited are served.
  for (int fd : uploads) ::close(fd);
  for (int fd : waiting) {
    const std::string answer = receive(fd, 60000);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ::close(fd);
  }
}

}  // namespace
