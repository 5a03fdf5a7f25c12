// Many clients at once on kept-alive connections, which the server spreads
// over its event loops: concurrent changes of one document all land, every
// listing holds each channel whose creation was answered before it was
// asked for, and every connection gets the answers of its own requests.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "team_server.h"

namespace {

using qbteam::TeamServer;

// One connection that stays open between requests.
class KeptConnection {
 public:
  KeptConnection() : curl_(curl_easy_init()) {}
  ~KeptConnection() { curl_easy_cleanup(curl_); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The status (0 when no answer came) and the body.
  long send(const std::string& method, const std::string& url, const std::string& token,
            std::string& body) {
    body.clear();
    curl_slist* headers = nullptr;
    const std::string auth = "Authorization: Bearer " + token;
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) {
      curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_slist_free_all(headers);
    return status;
  }

  // The connections the last request had to open: none when it went over
  // the one kept open.
  long newConnections() {
    long count = 0;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &count);
    return count;
  }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  }
  CURL* curl_;
};

class EventLoops : public TeamServer {};

TEST_F(EventLoops, ConcurrentChangesAndReadsAgree) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 25;
  constexpr int kReaders = 4;
  ok("admin", "POST", "/api/users/x");

  // Each writer creates channels of its own and has the user "x" follow each
  // of them: many changes of one user document at once.
  std::vector<std::atomic<int>> answered(kWriters);
  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      KeptConnection connection;
      std::string body;
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string channel = "w" + std::to_string(w) + "-" + std::to_string(i);
        if (connection.send("POST", server_->url("/api/channels/" + channel), admin_, body) !=
                200 ||
            connection.send("POST", server_->url("/api/users/x/channels?channel=" + channel),
                            admin_, body) != 200) {
          ++failures;
          ADD_FAILURE() << channel << ": " << body;
        }
        answered[w] = i + 1;
      }
      --writersLeft;
    });
  }

  // Readers list the channels all the while: a listing never loses a
  // channel it showed before, and holds every channel whose creation was
  // answered before the listing was asked for.
  std::atomic<int> listings{0};
  std::atomic<int> missing{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      KeptConnection connection;
      std::string body;
      std::set<std::string> seen;
      while (true) {
        const bool last = writersLeft.load() == 0;
        std::vector<int> before(kWriters);
        for (int w = 0; w < kWriters; ++w) before[w] = answered[w].load();
        if (connection.send("GET", server_->url("/api/channels"), admin_, body) != 200) {
          ++failures;
          ADD_FAILURE() << body;
          return;
        }
        std::set<std::string> names;
        const Json::Value listing = qbteam::parse(body);
        for (const Json::Value& item : listing["channels"]) {
          names.insert(item["channel"].asString());
        }
        for (const std::string& name : seen) {
          if (!names.count(name)) ++missing;
        }
        for (int w = 0; w < kWriters; ++w) {
          for (int i = 0; i < before[w]; ++i) {
            if (!names.count("w" + std::to_string(w) + "-" + std::to_string(i))) ++missing;
          }
        }
        seen = std::move(names);
        ++listings;
        if (last) break;
      }
      EXPECT_EQ(connection.newConnections(), 0) << "the connection was not kept";
    });
  }
  // Members ask who they are on connections of their own, all the while.
  std::atomic<int> wrongUser{0};
  for (const std::string who : {"mem", "pub"}) {
    threads.emplace_back([&, who] {
      KeptConnection connection;
      std::string body;
      while (writersLeft.load() > 0) {
        if (connection.send("GET", server_->url("/api/me"), token(who), body) != 200 ||
            qbteam::parse(body)["name"].asString() != who) {
          ++wrongUser;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "listings without a channel created before them";
  EXPECT_EQ(wrongUser.load(), 0) << "answers about another user or refused";
  EXPECT_GE(listings.load(), kReaders);
  const Json::Value follows = doc("users/x.json")["follows"];
  std::set<std::string> followed;
  for (const Json::Value& name : follows) followed.insert(name.asString());
  EXPECT_EQ(followed.size(), static_cast<std::size_t>(kWriters * kPerWriter))
      << "follows lost to a concurrent change";
  EXPECT_EQ(follows.size(), followed.size());
}

TEST_F(EventLoops, ManyKeptConnectionsAreAllServed) {
  // More connections than the server has loops, each asking in turn.
  constexpr int kConnections = 40;
  std::vector<KeptConnection> connections(kConnections);
  std::string body;
  for (int round = 0; round < 5; ++round) {
    for (int c = 0; c < kConnections; ++c) {
      const std::string who = c % 2 ? "mem" : "pub";
      ASSERT_EQ(connections[c].send("GET", server_->url("/api/me"), token(who), body), 200) << body;
      EXPECT_EQ(qbteam::parse(body)["name"].asString(), who);
    }
  }
  for (KeptConnection& connection : connections) EXPECT_EQ(connection.newConnections(), 0);
}

// Sends the bytes on a new connection and reads until the server closes it.
std::string exchange(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

TEST_F(EventLoops, PipelinedRequestsGetWholeAnswersInOrder) {
  const std::string version =
      R"({"name":"quillbeckd","schema_version":1,"version":"0.7.10+g3f9c2ad"})";
  const std::string refused = R"({"error":"method not allowed"})";
  const std::string answers = exchange(server_->port(),
                                       "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"
                                       "DELETE /api/version HTTP/1.1\r\nHost: x\r\n\r\n"
                                       "GET /api/version HTTP/1.1\r\nHost: x\r\n"
                                       "Connection: close\r\n\r\n");
  EXPECT_EQ(answers,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: " +
                std::to_string(version.size()) + "\r\n\r\n" + version +
                "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET\r\n"
                "Content-Type: application/json; charset=utf-8\r\nContent-Length: " +
                std::to_string(refused.size()) + "\r\n\r\n" + refused +
                "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                "Connection: close\r\nContent-Length: " +
                std::to_string(version.size()) + "\r\n\r\n" + version);
}

}  // namespace
