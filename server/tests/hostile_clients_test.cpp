// Clients that do not play by the rules: bodies sent without a token, bodies
// larger than a route takes, heads that never end or never stop, malformed
// paths and JSON. Every one gets an answer (or is dropped when it stays
// silent), and none makes the server hold what it sends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "raw_http.h"
#include "server_harness.h"

namespace {

namespace fs = std::filesystem;
using qbraw::connectTo;
using qbraw::receive;
using qbraw::sendAll;
using qbraw::statusOf;
using qbserver::HttpResult;
using qbserver::Server;

// The server's peak resident memory in MiB, from /proc.
long peakMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = (temp_.path() / "data").string();
    admin_ = qbserver::mintToken(data_, "root", "admin");
    server_ = std::make_unique<Server>(std::vector<std::string>{"--rate-limit", "off"}, data_);
  }
  std::string head(const std::string& method, const std::string& target,
                   const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_ +
           "\r\n" + extra + "\r\n";
  }

  qbtest::TempDir temp_{"qbhostile"};
  std::string data_;
  std::string admin_;
  std::unique_ptr<Server> server_;
};

TEST_F(HostileClients, BodiesWithoutATokenAreRefusedBeforeTheyAreRead) {
  const std::uint64_t size = 500ull << 20;
  for (int round = 0; round < 3; ++round) {
    int fd = connectTo(server_->port());
    ASSERT_GE(fd, 0);
    std::string requestHead =
        "POST /api/channels/zz HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
        "\r\n\r\n";
    ASSERT_TRUE(sendAll(fd, requestHead));
    // The body goes out from a thread of its own until the server stops it.
    std::atomic<std::uint64_t> sent{0};
    std::thread sender([&] {
      const std::string block(1 << 20, 'x');
      while (sent < size) {
        ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
    });
    std::string answer = receive(fd);
    const std::uint64_t sentBeforeAnswer = sent;
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 401", 0), 0u) << answer;
    EXPECT_NE(answer.find("missing or invalid token"), std::string::npos) << answer;
    EXPECT_LT(sentBeforeAnswer, size) << "the answer came only after the whole body";
  }
  const long peak = peakMiB(server_->pid());
  std::cout << "server peak memory after three refused 500 MiB bodies: " << peak << " MiB\n";
  EXPECT_LT(peak, 100) << "the server held the bodies";
  EXPECT_EQ(qbserver::get(server_->url("/api/version")).status, 200);
}

TEST_F(HostileClients, AnUploadIsWrittenAsItArrives) {
  const std::uint64_t size = 1ull << 30;
  int fd = connectTo(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, head("PUT", "/api/builds/big/files?path=one.bin",
                               "Content-Length: " + std::to_string(size) + "\r\n")));
  const std::string block(1 << 20, 'y');
  for (std::uint64_t sent = 0; sent < size; sent += block.size()) {
    ASSERT_TRUE(sendAll(fd, block)) << "the server stopped reading after " << sent;
  }
  std::string answer = receive(fd, 120000);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"size\":1073741824"), std::string::npos) << answer;
  EXPECT_EQ(fs::file_size(fs::path(data_) / "builds/big/files/one.bin"), size);
  const long peak = peakMiB(server_->pid());
  std::cout << "server peak memory after a 1 GiB upload: " << peak << " MiB\n";
  EXPECT_LT(peak, 64) << "the upload was held in memory";
  // Nothing of the upload is left in the build's incoming folder.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(fs::path(data_) / "builds/big/.incoming", ec) || ec);
}

// An upload that is refused whatever its body holds is answered from its
// head: the client sends no byte of the body and still gets the refusal,
// and nothing is written for it.
TEST_F(HostileClients, AnUploadRefusedByItsHeadIsAnsweredBeforeItsBody) {
  const std::string varnData = (temp_.path() / "varn-data").string();
  const std::string varnAdmin = qbserver::mintToken(varnData, "root", "admin");
  Server varnOnly(std::vector<std::string>{"--rate-limit", "off", "--varn-only"}, varnData);
  // A finalised build, and a build of one publisher that another tries.
  const std::string ann = qbserver::mintToken(data_, "ann", "publisher");
  const std::string bob = qbserver::mintToken(data_, "bob", "publisher");
  auto upload = [&](const std::string& build, const std::string& token) {
    qbserver::HttpRequest request;
    request.method = "PUT";
    request.url = server_->url("/api/builds/" + build + "/files?path=a.bin");
    request.headers = {"Authorization: Bearer " + token};
    request.body = "a";
    return qbserver::http(request).status;
  };
  ASSERT_EQ(upload("done1", admin_), 200);
  ASSERT_EQ(qbserver::send("POST", server_->url("/api/builds/done1/finalize"), admin_).status, 200);
  ASSERT_EQ(upload("anns1", ann), 200);
  qbserver::HttpRequest clashing;
  clashing.method = "PUT";
  clashing.headers = {"Authorization: Bearer " + admin_};
  clashing.body = "c";
  for (const char* file : {"clash", "dir/inner"}) {
    clashing.url = server_->url("/api/builds/b2/files?path=" + std::string(file));
    ASSERT_EQ(qbserver::http(clashing).status, 200) << file;
  }
  struct Case {
    const char* name;
    Server* server;
    std::string token;
    std::string target;
    std::string status;
    std::string message;
  };
  const Case cases[] = {
      {"path outside the build", server_.get(), admin_, "/api/builds/b1/files?path=../x.bin", "400",
       "missing or invalid ?path= parameter"},
      {"no path", server_.get(), admin_, "/api/builds/b1/files", "400",
       "missing or invalid ?path= parameter"},
      {"varn-only server", &varnOnly, varnAdmin, "/api/builds/b1/files?path=x.bin", "403",
       "this server is Varn-only: Wendle uploads are not accepted"},
      {"finalised build", server_.get(), admin_, "/api/builds/done1/files?path=x.bin", "409",
       "build is finalized and immutable"},
      {"another publisher's build", server_.get(), bob, "/api/builds/anns1/files?path=x.bin", "403",
       "outside this publisher's scope"},
      {"a segment over 255 bytes", server_.get(), admin_,
       "/api/builds/b1/files?path=dir/" + std::string(256, 'n'), "400",
       "?path= has a segment longer than 255 bytes"},
      {"a file where a folder must be", server_.get(), admin_,
       "/api/builds/b2/files?path=clash/inner", "409",
       "'clash' is a file of this build - it cannot also be a folder"},
      {"a folder where the file must be", server_.get(), admin_, "/api/builds/b2/files?path=dir",
       "409", "'dir' is a folder of this build - it cannot also be a file"},
  };
  for (const Case& c : cases) {
    int fd = connectTo(c.server->port());
    ASSERT_GE(fd, 0) << c.name;
    ASSERT_TRUE(sendAll(fd, "PUT " + c.target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                c.token + "\r\nContent-Length: 1073741824\r\n\r\n"));
    const std::string answer = receive(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + c.status, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.message), std::string::npos) << c.name << ": " << answer;
    EXPECT_FALSE(fs::exists(fs::path(c.server->dataDir()) / "builds/b1")) << c.name;
  }
  // Nothing was written into the builds that exist, not even a start.
  for (const char* build : {"done1", "anns1", "b2"}) {
    const fs::path dir = fs::path(data_) / "builds" / build;
    EXPECT_FALSE(fs::exists(dir / "files/x.bin")) << build;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      EXPECT_TRUE(it->path().filename() != "x.bin" &&
                  it->path().parent_path().filename() != ".incoming")
          << it->path();
    }
  }
  // The publisher's own build still takes his uploads.
  EXPECT_EQ(upload("anns1", ann), 200);
}

// A reader that stops taking bytes for a while fills the socket; the file's
// answer goes on once it reads again, arrives whole, and the connection then
// serves its next request.
TEST_F(HostileClients, AFileAnswerWaitsForASlowReaderAndTheConnectionGoesOn) {
  std::string content(48 << 20, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : content) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  qbserver::HttpRequest upload;
  upload.method = "PUT";
  upload.url = server_->url("/api/builds/slow/files?path=data.bin");
  upload.headers = {"Authorization: Bearer " + admin_};
  upload.body = content;
  ASSERT_EQ(qbserver::http(upload).status, 200);

  int fd = connectTo(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, head("GET", "/api/builds/slow/files?path=data.bin")));
  // Nothing is read until the socket's buffers are surely full.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string got;
  char buffer[1 << 16];
  std::size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos || got.size() < headEnd + 4 + content.size()) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1) << "the answer stopped after " << got.size() << " bytes";
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "the connection ended after " << got.size() << " bytes";
    got.append(buffer, static_cast<std::size_t>(n));
    if (headEnd == std::string::npos) headEnd = got.find("\r\n\r\n");
  }
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.substr(0, headEnd).find("Content-Length: " + std::to_string(content.size())),
            std::string::npos)
      << got.substr(0, headEnd);
  EXPECT_EQ(got.size(), headEnd + 4 + content.size()) << "bytes beyond the announced length";
  EXPECT_TRUE(got.compare(headEnd + 4, content.size(), content) == 0) << "the file arrived changed";

  ASSERT_TRUE(sendAll(fd, head("GET", "/api/me")));
  const std::string next = receive(fd);
  ::close(fd);
  EXPECT_EQ(next.rfind("HTTP/1.1 200", 0), 0u) << next;
}

TEST_F(HostileClients, EveryMalformedRequestGetsItsAnswer) {
  ASSERT_EQ(qbserver::send("POST", server_->url("/api/channels/web"), admin_).status, 200);
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const std::string deepObject = R"({"name": "x", "email": )" + deep + "}";
  struct Case {
    std::string what;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"overlong UTF-8 escape", head("GET", "/api/channels/%c0%af"), 400},
      {"escape of a lone byte", head("GET", "/api/channels/%ff"), 400},
      {"escape without hex digits", head("GET", "/api/channels/%zz"), 400},
      {"escape cut short", head("GET", "/api/channels/a%2"), 400},
      {"JSON nested 5000 deep, no token",
       "POST /api/access-requests HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(deepObject.size()) + "\r\n\r\n" + deepObject,
       400},
      {"JSON nested 5000 deep",
       head("POST", "/api/channels/web/launch",
            "Content-Length: " + std::to_string(deep.size()) + "\r\n") +
           deep,
       400},
      {"body above the route's limit",
       head("POST", "/api/channels/x", "Content-Length: 2097152\r\n"), 413},
      {"chunked body above the route's limit",
       head("POST", "/api/access-requests", "Transfer-Encoding: chunked\r\n") + "200001\r\n" +
           std::string(0x200001, 'a') + "\r\n0\r\n\r\n",
       413},
      {"upload above 2 GiB",
       head("PUT", "/api/builds/b/files?path=a", "Content-Length: 2147483649\r\n"), 413},
      {"head over 64 KiB", head("GET", "/api/me", "X-Big: " + std::string(80 * 1024, 'a') + "\r\n"),
       431},
      {"20000 header fields",
       [] {
         std::string fields;
         for (int i = 0; i < 20000; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
         return "GET /api/version HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
       }(),
       431},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(statusOf(server_->port(), c.bytes), c.status) << c.what;
  }
  EXPECT_EQ(qbserver::get(server_->url("/api/version")).status, 200);
}

TEST_F(HostileClients, AFileNameOfTheLongestValidLengthIsStored) {
  const std::string name = "dir/" + std::string(255, 'n');
  qbserver::HttpRequest request;
  request.method = "PUT";
  request.url = server_->url("/api/builds/long/files?path=" + name);
  request.headers = {"Authorization: Bearer " + admin_};
  request.body = "content";
  HttpResult r = qbserver::http(request);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(qbtest::readFile(fs::path(data_) / "builds/long/files" / name), "content");
}

TEST_F(HostileClients, AHeadThatNeverEndsIsDroppedWhileOthersAreServed) {
  const std::string unfinished = "GET /api/version HTTP/1.1\r\nHost: x\r\n";
  int slow = connectTo(server_->port());
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(sendAll(slow, unfinished));
  // A kept-alive connection that was answered once starts a head it never ends:
  // the head's time counts from its first bytes, not from the idle limit.
  int kept = connectTo(server_->port());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(sendAll(kept, head("GET", "/api/version")));
  const std::string first = receive(kept);
  ASSERT_EQ(first.rfind("HTTP/1.1 200", 0), 0u) << first;
  ASSERT_TRUE(sendAll(kept, unfinished));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(qbserver::get(server_->url("/api/version")).status, 200) << i;
  }
  // The server ends both connections by itself once the head's time is up.
  for (int fd : {slow, kept}) {
    pollfd ready{fd, POLLIN, 0};
    const auto waited = std::chrono::steady_clock::now() - start;
    const int leftMs =
        50000 -
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
    ASSERT_EQ(::poll(&ready, 1, std::max(leftMs, 0)), 1)
        << "a connection is still open 50 s after its unfinished head";
    char byte;
    EXPECT_LE(::recv(fd, &byte, 1, 0), 0) << "the server answered an unfinished head";
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(25))
      << "dropped before the head's time was up";
}

// A body in a transfer coding the server does not speak cannot be read as the
// content, nor can its end be found: the request is answered 501 and the
// connection closes, so that nothing of the body is read as a request of its
// own and nothing is stored.
TEST_F(HostileClients, ATransferCodingOtherThanChunkedIsAnswered501AndCloses) {
  const std::string smuggled = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string coding;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"gzip", "\x1f\x8b\x08\x00 not really gzip" + smuggled},
      {"gzip, chunked", "5\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"chunked, gzip", "5\r\nhello\r\n0\r\n\r\n" + smuggled},
      {"identity", smuggled},
      {"x-custom", smuggled},
  };
  for (const Case& c : cases) {
    const int fd = connectTo(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head("PUT", "/api/builds/coded/files?path=a.bin",
                                 "Transfer-Encoding: " + c.coding + "\r\n") +
                                c.body));
    std::string answers;
    EXPECT_TRUE(qbraw::receiveToEnd(fd, answers)) << c.coding << ": the connection stays open";
    ::close(fd);
    EXPECT_EQ(answers.rfind("HTTP/1.1 501", 0), 0u) << c.coding << ": " << answers;
    EXPECT_NE(answers.find("transfer coding not supported"), std::string::npos) << answers;
    EXPECT_EQ(answers.find("HTTP/1.1", 1), std::string::npos)
        << c.coding << ": the body was read as a request: " << answers;
  }
  EXPECT_FALSE(fs::exists(fs::path(data_) / "builds/coded"));
  // Chunked alone, in any case, is read as the body.
  for (const char* coding : {"chunked", "Chunked", " chunked "}) {
    const int fd = connectTo(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, head("PUT", "/api/builds/plain/files?path=a.bin",
                                 std::string("Transfer-Encoding: ") + coding + "\r\n") +
                                "5\r\nhello\r\n0\r\n\r\n"));
    const std::string answer = receive(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << coding << ": " << answer;
  }
  EXPECT_EQ(qbtest::readFile(fs::path(data_) / "builds/plain/files/a.bin"), "hello");
}

// A client that waits for "100 Continue" before it sends an upload's body is
// answered at once when the upload is refused as it stands, and is asked for
// the body only when the body will be read.
TEST_F(HostileClients, OnlyAnUploadThatWillBeReadIsAskedToContinue) {
  ASSERT_EQ(qbserver::send("PUT", server_->url("/api/builds/done/files?path=a"), admin_).status,
            200);
  ASSERT_EQ(qbserver::send("POST", server_->url("/api/builds/done/finalize"), admin_).status, 200);
  auto waitingUpload = [&](const std::string& target) {
    const int fd = connectTo(server_->port());
    sendAll(fd, head("PUT", target, "Content-Length: 5\r\nExpect: 100-continue\r\n"));
    return fd;
  };
  // The first answer's head, whatever it is.
  auto firstHead = [](int fd) {
    std::string got;
    char byte;
    while (got.find("\r\n\r\n") == std::string::npos) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 30000) != 1 || ::recv(fd, &byte, 1, 0) != 1) break;
      got.push_back(byte);
    }
    return got;
  };
  const struct {
    const char* target;
    const char* status;
  } refused[] = {
      {"/api/builds/done/files?path=b", "HTTP/1.1 409"},
      {"/api/builds/fresh/files?path=../b", "HTTP/1.1 400"},
  };
  for (const auto& r : refused) {
    const int fd = waitingUpload(r.target);
    const std::string answer = firstHead(fd);
    ::close(fd);
    EXPECT_EQ(answer.rfind(r.status, 0), 0u) << r.target << ": " << answer;
  }
  const int fd = waitingUpload("/api/builds/fresh/files?path=b");
  const std::string interim = firstHead(fd);
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  sendAll(fd, "hello");
  const std::string answer = receive(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(qbtest::readFile(fs::path(data_) / "builds/fresh/files/b"), "hello");
}

}  // namespace

// The Content-Length of an answer's head; -1 when it has none.
long long announcedLength(const std::string& head) {
  const std::size_t at = head.find("\r\nContent-Length: ");
  return at == std::string::npos ? -1 : std::atoll(head.c_str() + at + 18);
}

// HEAD is answered as GET would be, with the same status and announced
// length but without a byte of the body: on a kept-alive connection the next
// answer follows the head directly.
TEST_F(HostileClients, HeadIsAnsweredAsGetWithoutTheBody) {
  qbserver::HttpRequest upload;
  upload.method = "PUT";
  upload.url = server_->url("/api/builds/heads/files?path=data.bin");
  upload.headers = {"Authorization: Bearer " + admin_};
  upload.body = std::string(3 << 20, 'd');
  ASSERT_EQ(qbserver::http(upload).status, 200);
  ASSERT_EQ(qbserver::send("POST", server_->url("/api/channels/web"), admin_).status, 200);

  struct Case {
    std::string target;
    bool withToken;
    int status;
  };
  const std::vector<Case> cases = {
      {"/api/version", false, 200},
      {"/api/me", true, 200},
      {"/api/me", false, 401},
      {"/api/channels", true, 200},
      {"/api/builds/heads/files?path=data.bin", true, 200},
      {"/api/nothing/here", true, 404},
      {"/api/invites/redeem", false, 405},
  };
  for (const Case& c : cases) {
    auto request = [&](const std::string& method, const std::string& more) {
      std::string bytes = method + " " + c.target + " HTTP/1.1\r\nHost: x\r\n" + more;
      if (c.withToken) bytes += "Authorization: Bearer " + admin_ + "\r\n";
      return bytes + "\r\n";
    };
    // What GET gets, read to the connection's end.
    const int getFd = connectTo(server_->port());
    ASSERT_GE(getFd, 0);
    ASSERT_TRUE(sendAll(getFd, request("GET", "Connection: close\r\n")));
    std::string got;
    ASSERT_TRUE(qbraw::receiveToEnd(getFd, got)) << c.target;
    ::close(getFd);
    const std::size_t getHeadEnd = got.find("\r\n\r\n");
    ASSERT_NE(getHeadEnd, std::string::npos) << c.target << ": " << got.substr(0, 200);
    const long long getLength = announcedLength(got.substr(0, getHeadEnd + 2));
    ASSERT_GT(getLength, 0) << c.target << ": " << got.substr(0, getHeadEnd);
    ASSERT_EQ(got.size(), getHeadEnd + 4 + static_cast<std::size_t>(getLength)) << c.target;

    // HEAD, then GET /api/version on the same connection.
    const int fd = connectTo(server_->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(
        fd,
        request("HEAD", "") + "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string both;
    ASSERT_TRUE(qbraw::receiveToEnd(fd, both)) << c.target;
    ::close(fd);
    const std::size_t headEnd = both.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.target << ": " << both.substr(0, 200);
    EXPECT_EQ(both.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u)
        << c.target << ": " << both.substr(0, headEnd);
    EXPECT_EQ(announcedLength(both.substr(0, headEnd + 2)), getLength)
        << c.target << ": " << both.substr(0, headEnd);
    const std::string after = both.substr(headEnd + 4);
    EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u)
        << c.target << ": the HEAD answer is followed by " << after.substr(0, 80);
  }
}
