// Many clients at once on kept-alive connections, which the server spreads
// over its event loops: concurrent changes of one document all land, every
// listing holds each change answered before it was asked for, every
// connection gets the answers of its own requests, and a large answer sent
// to many clients at once is held once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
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
            std::string& body, const std::string& requestBody = "") {
    body.clear();
    curl_slist* headers = nullptr;
    const std::string auth = "Authorization: Bearer " + token;
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, requestBody.c_str());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(requestBody.size()));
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

// Change n (from 0) of writer w, on channels of its own: the five changes of
// cycle n / 5 create "w<w>-<cycle>", give it a launch target, make it
// public, promote the build "rb" into it and delete it. After n changes the
// writer has a channel at level n % 5 (1 to 4), or none when that is 0.
struct WriterChange {
  std::string method;
  std::string path;
  std::string body;
};
WriterChange writerChange(int w, int n) {
  const std::string channel = "/api/channels/w" + std::to_string(w) + "-" + std::to_string(n / 5);
  switch (n % 5) {
    case 0:
      return {"POST", channel, ""};
    case 1:
      return {"POST", channel + "/launch",
              R"({"launch_targets": [{"label": "run", "exe": "app"}]})"};
    case 2:
      return {"POST", channel + "/public?value=true", ""};
    case 3:
      return {"POST", channel + "/promote?build=rb", ""};
    default:
      return {"DELETE", channel, ""};
  }
}

// The level of a listed channel of a writer (see writerChange), or -1 for an
// entry that no sequence of its changes leads to.
int levelOf(const Json::Value& entry) {
  const bool launch = entry["launch_targets"].size() == 1;
  const bool isPublic = entry["public"].asBool();
  const bool promoted = entry["build"].asString() == "rb";
  if (!launch && !isPublic && !promoted) return 1;
  if (launch && !isPublic && !promoted) return 2;
  if (launch && isPublic && !promoted) return 3;
  if (launch && isPublic && promoted && entry["file_count"].asUInt() == 1) return 4;
  return -1;
}

// Writers change channels all the while (create, launch targets, public
// flag, promotion, delete) and readers list them, on a server that keeps the
// rendered list and on one without folder watches. Every listing shows each
// writer as it stood after some number of its changes, no fewer than it had
// answered 200 when the listing was asked for and no more than it had begun
// when the listing arrived. Thousands of other channels make the list long
// enough to be read in parts; every listing holds each of them, in order.
TEST_F(EventLoops, EveryListingHoldsEveryChangeAnsweredBeforeIt) {
  constexpr int kWriters = 3;
  constexpr int kChanges = 30;
  constexpr int kReaders = 4;
  constexpr int kOthers = 3000;
  for (const std::vector<std::string>& flags : std::vector<std::vector<std::string>>{
           {"--test-store-clock-offset", "5"},
           {"--test-store-clock-offset", "5", "--test-no-folder-watch"}}) {
    SCOPED_TRACE(flags.back());
    start({}, flags);
    Json::Value other(Json::objectValue);
    other["schema_version"] = 1;
    other["engine"] = "wendle";
    other["build"] = "";
    other["created_at"] = "2025-01-01T00:00:00Z";
    std::vector<std::string> others;
    for (int c = 0; c < kOthers; ++c) {
      char name[16];
      std::snprintf(name, sizeof name, "other-%04d", c);
      others.emplace_back(name);
      put("channels/" + others.back() + ".json", other);
    }
    ok("admin", "PUT", "/api/builds/rb/files?path=app", "binary");
    ok("admin", "POST", "/api/builds/rb/finalize");

    std::vector<std::atomic<int>> begun(kWriters);
    std::vector<std::atomic<int>> answered(kWriters);
    std::atomic<int> writersLeft{kWriters};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
      threads.emplace_back([&, w] {
        KeptConnection connection;
        std::string body;
        for (int n = 0; n < kChanges; ++n) {
          const WriterChange change = writerChange(w, n);
          ++begun[w];
          if (connection.send(change.method, server_->url(change.path), admin_, body,
                              change.body) != 200) {
            ++failures;
            ADD_FAILURE() << change.method << " " << change.path << ": " << body;
            break;
          }
          answered[w] = n + 1;
        }
        --writersLeft;
      });
    }
    std::atomic<int> listings{0};
    std::atomic<int> stale{0};
    for (int r = 0; r < kReaders; ++r) {
      threads.emplace_back([&] {
        KeptConnection connection;
        std::string body;
        while (true) {
          const bool last = writersLeft.load() == 0;
          std::vector<int> before(kWriters);
          for (int w = 0; w < kWriters; ++w) before[w] = answered[w].load();
          if (connection.send("GET", server_->url("/api/channels"), admin_, body) != 200) {
            ++failures;
            ADD_FAILURE() << body;
            return;
          }
          std::vector<int> after(kWriters);
          for (int w = 0; w < kWriters; ++w) after[w] = begun[w].load();
          const Json::Value listing = qbteam::parse(body);
          std::vector<std::string> othersListed;
          for (const Json::Value& item : listing["channels"]) {
            const std::string name = item["channel"].asString();
            if (name.rfind("other-", 0) == 0) othersListed.push_back(name);
          }
          if (othersListed != others) {
            ++stale;
            ADD_FAILURE() << "the listing held " << othersListed.size() << " of the " << kOthers
                          << " other channels, or not in order";
          }
          for (int w = 0; w < kWriters; ++w) {
            const std::string prefix = "w" + std::to_string(w) + "-";
            std::vector<Json::Value> entries;
            for (const Json::Value& item : listing["channels"]) {
              if (item["channel"].asString().rfind(prefix, 0) == 0) entries.push_back(item);
            }
            bool fits = false;
            if (entries.empty()) {
              // Some count of changes in the window leaves no channel.
              fits = (before[w] + 4) / 5 * 5 <= after[w];
            } else if (entries.size() == 1) {
              const int cycle = std::stoi(entries[0]["channel"].asString().substr(prefix.size()));
              const int level = levelOf(entries[0]);
              const int changes = cycle * 5 + level;
              fits = level > 0 && changes >= before[w] && changes <= after[w];
            }
            if (!fits) {
              ++stale;
              ADD_FAILURE() << "writer " << w << " had " << before[w] << " changes answered and "
                            << after[w] << " begun; the listing showed " << entries.size()
                            << " of its channels: " << body.substr(0, 2000);
            }
          }
          ++listings;
          if (last) break;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(stale.load(), 0) << "listings older than a change answered before them";
    EXPECT_GE(listings.load(), kReaders);
    // The last listings came after every change: no writer has a channel left.
    const Json::Value remaining = ok("mem", "GET", "/api/channels");
    ASSERT_EQ(remaining["channels"].size(), static_cast<unsigned>(kOthers + 1));
    EXPECT_EQ(remaining["channels"][kOthers]["channel"].asString(), "web");
  }
}

// The resident memory of a process, in bytes.
std::uint64_t residentBytes(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmRSS for process " << pid;
  return 0;
}

// Many clients take a large channel list slowly, so that every answer is
// still being sent: the server holds the list once, not once per client.
TEST_F(EventLoops, ClientsTakingALargeListSlowlyShareOneCopyOfIt) {
  constexpr int kChannels = 240;
  constexpr int kClients = 24;
  // 32 launch targets of about 1.2 KB each make every entry about 40 KB.
  Json::Value targets(Json::arrayValue);
  for (int t = 0; t < 32; ++t) {
    Json::Value target(Json::objectValue);
    target["label"] = std::string(120, 'l') + std::to_string(t);
    target["exe"] = "bin/" + std::string(100, 'e');
    target["args"] = std::string(1000, 'a');
    target["primary"] = false;
    targets.append(target);
  }
  for (int c = 0; c < kChannels; ++c) {
    Json::Value channel(Json::objectValue);
    channel["schema_version"] = 1;
    channel["engine"] = "wendle";
    channel["build"] = "";
    channel["created_at"] = "2025-01-01T00:00:00Z";
    channel["launch_targets"] = targets;
    put("channels/big-" + std::to_string(c) + ".json", channel);
  }
  const qbteam::HttpResult whole = call("mem", "GET", "/api/channels");
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.json()["channels"].size(), static_cast<unsigned>(kChannels + 1));
  const std::uint64_t listBytes = whole.body.size();
  ASSERT_GT(listBytes, 8u << 20);
  const std::uint64_t before = residentBytes(server_->pid());

  const std::string request =
      "GET /api/channels HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + member_ + "\r\n\r\n";
  std::vector<int> clients;
  for (int c = 0; c < kClients; ++c) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    // A small receive window: the answer stays with the server while it is sent.
    const int room = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server_->port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  // Every answer has begun: its head arrived.
  for (int fd : clients) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 120000), 1) << "no answer began";
    char head[16] = {};
    ASSERT_EQ(::recv(fd, head, 15, MSG_WAITALL), 15);
    EXPECT_EQ(std::string(head), "HTTP/1.1 200 OK");
  }
  const std::uint64_t during = residentBytes(server_->pid());
  for (int fd : clients) ::close(fd);
  const std::uint64_t grown = during > before ? during - before : 0;
  EXPECT_LT(grown, kClients * listBytes / 4)
      << "the server grew by " << (grown >> 20) << " MiB while sending a list of "
      << (listBytes >> 20) << " MiB to " << kClients << " clients";
  // The server goes on answering in full.
  EXPECT_EQ(call("mem", "GET", "/api/channels").body, whole.body);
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
  // The version record as this server answers it (its identity included).
  const std::string version = call("mem", "GET", "/api/version").body;
  ASSERT_NE(version.find("\"server_id\""), std::string::npos) << version;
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

// A large kept list between two small answers on one connection, then again
// as the last answer: each arrives whole, with its own head, in order.
TEST_F(EventLoops, PipelinedLargeListsArriveWholeBetweenOtherAnswers) {
  Json::Value channel(Json::objectValue);
  channel["schema_version"] = 1;
  channel["engine"] = "wendle";
  channel["build"] = "";
  channel["created_at"] = "2025-01-01T00:00:00Z";
  for (int c = 0; c < 1500; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "many-%04d", c);
    put(std::string("channels/") + name + ".json", channel);
  }
  const qbteam::HttpResult list = call("mem", "GET", "/api/channels");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["channels"].size(), 1501u);
  ASSERT_GT(list.body.size(), 100u * 1024);
  // The version record as this server answers it (its identity included).
  const std::string version = call("mem", "GET", "/api/version").body;
  ASSERT_NE(version.find("\"server_id\""), std::string::npos) << version;
  const std::string token = "Authorization: Bearer " + member_ + "\r\n";
  const std::string answers =
      exchange(server_->port(), "GET /api/channels HTTP/1.1\r\nHost: x\r\n" + token +
                                    "\r\n"
                                    "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n"
                                    "GET /api/channels HTTP/1.1\r\nHost: x\r\n" +
                                    token + "Connection: close\r\n\r\n");
  const std::string listHead =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n";
  const std::string listLength = "Content-Length: " + std::to_string(list.body.size()) + "\r\n\r\n";
  const std::string expected = listHead + listLength + list.body + listHead +
                               "Content-Length: " + std::to_string(version.size()) + "\r\n\r\n" +
                               version + listHead + "Connection: close\r\n" + listLength +
                               list.body;
  EXPECT_EQ(answers.size(), expected.size());
  EXPECT_TRUE(answers == expected)
      << "the answers differ from byte "
      << std::mismatch(answers.begin(), answers.end(), expected.begin(), expected.end()).first -
             answers.begin();
}

}  // namespace
