// The API client against servers that do not play fair: an endless answer, a
// dripping one, a silent one, one that announces too much; every request
// ends within its bounds with a message that says what happened. The sync
// reads its answers through it.
#include "quillbeck/api_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <atomic>
#include <chrono>
#include <thread>

#include "client_testing.h"
#include "quillbeck/syncer.h"

namespace {

using qbclient::str;

// A gzip stream that never ends: its start (the header and a first
// block), then a unit that may follow itself for ever. Each unit is 1 MiB
// of blanks compressed after a full flush, so it needs nothing before it.
struct GzipStream {
  std::string start;
  std::string unit;
  GzipStream() {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string blanks(1 << 20, ' ');
    auto block = [&z, &blanks] {
      std::string out(blanks.size(), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(blanks.data()));
      z.avail_in = uInt(blanks.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      deflate(&z, Z_FULL_FLUSH);
      out.resize(out.size() - z.avail_out);
      return out;
    };
    start = block();
    unit = block();
    // The unit repeats itself exactly, so it may be sent again and again.
    if (block() != unit) unit.clear();
    deflateEnd(&z);
  }
};

// A loopback server whose one way of answering is chosen by the test. Every
// connection is served until the client goes or the server stops.
class HostileServer {
 public:
  enum class Mode { Endless, Drip, Silent, Announce, Exact, Gzip };

  HostileServer(Mode mode, std::size_t exactBytes = 0) : mode_(mode), exactBytes_(exactBytes) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }
  // Body bytes written to all connections so far.
  std::size_t sent() const { return sent_; }
  // Connections that ended (the client went, or the answer was complete).
  std::size_t closed() const { return closed_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      workers_.emplace_back([this, client] { answer(client); });
    }
  }
  bool write(int client, const std::string& bytes) {
    return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  void answer(int client) {
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    const std::string json = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    switch (mode_) {
      case Mode::Endless: {
        write(client, json + "Connection: close\r\n\r\n[");
        const std::string chunk(64 * 1024, ' ');
        while (!stopping_ && write(client, chunk)) sent_ += chunk.size();
        break;
      }
      case Mode::Drip:
        write(client, json + "Content-Length: 100000\r\n\r\n");
        while (!stopping_ && write(client, " ")) {
          ++sent_;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        break;
      case Mode::Silent:
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      case Mode::Announce:
        write(client, json + "Content-Length: 1073741824\r\n\r\n{");
        while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        break;
      case Mode::Gzip: {
        // One start, then the same compressed mebibyte of blanks again and
        // again: a few hundred bytes that each decode to 1 MiB.
        const GzipStream stream;
        write(client, json + "Content-Encoding: gzip\r\nConnection: close\r\n\r\n" + stream.start);
        while (!stopping_ && write(client, stream.unit)) sent_ += stream.unit.size();
        break;
      }
      case Mode::Exact: {
        const std::string body = "{\"a\":\"" + std::string(exactBytes_ - 8, 'x') + "\"}";
        write(client, json + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        break;
      }
    }
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    ++closed_;
  }

  Mode mode_;
  std::size_t exactBytes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

constexpr qint64 kCap = 1 << 20;

// A null value, an empty one and an empty list all go as "name=", and
// every character of a value arrives as typed.
TEST(ApiClient, EveryQueryItemKeepsItsEqualsSign) {
  struct Case {
    quillbeck::ApiRequest route;
    QString query;
  };
  const std::vector<Case> cases = {
      {quillbeck::api::setPublisherChannels("ana", {}), "value=publisher&channels="},
      {quillbeck::api::setUserProfile("ana", QString(), ""), "display_name=&email="},
      {quillbeck::api::buildFile("b-1", "a+b&c=%d e.txt"), "path=a%2Bb%26c%3D%25d%20e.txt"},
  };
  for (const Case& c : cases) {
    const QUrl url = quillbeck::ApiClient::url("http://127.0.0.1:1", c.route);
    EXPECT_EQ(url.query(QUrl::FullyEncoded), c.query) << url.toString().toStdString();
  }
}

TEST(ApiClient, AnswersStayWithinTheirBounds) {
  using Mode = HostileServer::Mode;
  struct Case {
    const char* label;
    Mode mode;
    int noDataMs;
    int deadlineMs;
    std::string error;  // after "<server>": the whole text; "" = ok
    bool timedOut;
    bool tooLarge;
  };
  const Case cases[] = {
      {"endless answer", Mode::Endless, 5000, 0,
       "/api/me failed: the answer of %s is larger than 1 MiB", false, true},
      {"announced as too large", Mode::Announce, 5000, 0,
       "/api/me failed: the answer of %s is larger than 1 MiB", false, true},
      {"dripping answer", Mode::Drip, 5000, 1500,
       "/api/me failed: the answer of %s took longer than 1.5 s", true, false},
      {"silent server", Mode::Silent, 400, 0, "/api/me failed: no data from %s for 0.4 s", true,
       false},
      {"endless compressed answer", Mode::Gzip, 5000, 0,
       "/api/me failed: the answer of %s is larger than 1 MiB", false, true},
  };
  ASSERT_FALSE(GzipStream().unit.empty());
  QNetworkAccessManager network;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HostileServer server(c.mode);
    quillbeck::ApiClient client(network, {kCap, c.noDataMs, c.deadlineMs});
    QElapsedTimer clock;
    clock.start();
    const quillbeck::ApiAnswer answer = client.call(
        server.url(), qbclient::sendable(server.url(), "tok"), quillbeck::api::me(), QString());
    EXPECT_FALSE(answer.ok);
    std::string want = c.error;
    want.replace(want.find("%s"), 2, str(server.url()));
    EXPECT_EQ(str(answer.error), want);
    EXPECT_EQ(answer.timedOut, c.timedOut);
    EXPECT_EQ(answer.tooLarge, c.tooLarge);
    EXPECT_TRUE(answer.body.isEmpty());
    // Nothing near the endless amount was taken in.
    EXPECT_LT(server.sent(), std::size_t(64) << 20);
    EXPECT_LT(clock.elapsed(), 30000);
  }
}

// The thread that asked is busy (a loaded machine, a window drawing) while
// an endless answer pours in at loopback speed: what the client holds of it
// meanwhile stays near the cap. The server counts what it could hand over;
// the wait ends when that passes far beyond the cap (the answer is being
// hoarded) or the client has closed the connection on its own.
TEST(ApiClient, AnEndlessAnswerStaysBoundedWhileTheCallerIsBusy) {
  for (const bool withBody : {false, true}) {
    SCOPED_TRACE(withBody ? "POST with a body" : "GET");
    HostileServer server(HostileServer::Mode::Endless);
    QNetworkAccessManager network;
    quillbeck::ApiClient client(network, {kCap, 60000, 0});
    bool done = false;
    quillbeck::ApiAnswer answer;
    QObject context;
    const quillbeck::ApiRequest request =
        withBody ? quillbeck::api::saveStorage(QJsonObject{{"bucket", "b"}}) : quillbeck::api::me();
    client.send(server.url(), quillbeck::SendableToken(), request, QString(), &context,
                [&](const quillbeck::ApiAnswer& a) {
                  answer = a;
                  done = true;
                });
    const std::size_t hoarded = std::size_t(kCap) + (std::size_t(256) << 20);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (server.sent() < hoarded && server.closed() == 0 &&
           std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(server.sent(), hoarded) << "the answer was taken in while nobody read it";
    EXPECT_EQ(server.closed(), 1u) << "the transfer waited for its caller";
    while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    EXPECT_TRUE(answer.tooLarge) << str(answer.error);
  }
}

TEST(ApiClient, AnAnswerOfExactlyTheCapIsRead) {
  QNetworkAccessManager network;
  HostileServer server(HostileServer::Mode::Exact, kCap);
  quillbeck::ApiClient client(network, {kCap, 5000, 0});
  const quillbeck::ApiAnswer answer = client.call(server.url(), quillbeck::SendableToken(),
                                                  quillbeck::api::me(), QStringLiteral("whoami"));
  EXPECT_TRUE(answer.ok) << str(answer.error);
  EXPECT_EQ(answer.body.size(), kCap);
  EXPECT_EQ(answer.status, 200);
}

// A channel answer that never ends fails the sync instead of growing it, and
// says why.
TEST(ApiClient, SyncRefusesAnEndlessChannelAnswer) {
  HostileServer server(HostileServer::Mode::Endless);
  qbclient::ConfigDir cfg;
  qbtest::TempDir work("qbendless");
  quillbeck::Syncer syncer;
  syncer.apiOptions.answerCapBytes = kCap;
  const qbclient::SyncOutcome outcome = qbclient::runSync(
      syncer, qbclient::subscription("game", server.url(), "game",
                                     QString::fromStdString(work.str() + "/game")));
  EXPECT_EQ(outcome.end, "failed");
  EXPECT_EQ(str(outcome.message),
            "'game': sync failed: the answer of " + str(server.url()) + " is larger than 1 MiB");
  EXPECT_EQ(syncer.failedHttpStatus(), 0);
}

}  // namespace
