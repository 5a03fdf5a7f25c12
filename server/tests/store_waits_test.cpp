// Requests that need a lock of the data directory while another process
// holds it: the server keeps answering everything else, the waiting changes
// complete once the lock is free, and no change answered with success is
// lost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <latch>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "team_server.h"

namespace {

using qbserver::HttpResult;
using qbteam::TeamServer;

// The lock file of the data directory, every byte of it taken by this
// process with an open file description lock, as an offline command takes
// its own byte: every document and the store are held.
class HeldDataDirectory {
 public:
  explicit HeldDataDirectory(const std::string& dataDir) {
    fd_ = ::open((dataDir + "/.documents.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  ~HeldDataDirectory() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool lock(bool wait) { return set(F_WRLCK, wait); }
  // Every document's byte but not the store's (the byte after them): a
  // change takes the store lock and then waits for its document.
  bool lockDocumentsOnly() { return set(F_WRLCK, false, kDocumentBytes); }
  bool unlock() { return set(F_UNLCK, false); }
  // The byte of one document only, as a command changing that document
  // holds it.
  bool lockDocument(const std::string& relPath) {
    return set(F_WRLCK, false, 1, static_cast<off_t>(documentByte(relPath)));
  }

  // The byte of a document in the lock file: the FNV-1a hash of its path
  // inside the data directory, modulo the number of document bytes. Every
  // process that shares the data directory finds the same byte.
  static std::size_t documentByte(const std::string& relPath) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : relPath) hash = (hash ^ c) * 1099511628211ull;
    return static_cast<std::size_t>(hash % kDocumentBytes);
  }

 private:
  static constexpr off_t kDocumentBytes = 64;
  bool set(short type, bool wait, off_t length = 0, off_t start = 0) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = start;
    range.l_len = length;
    return fd_ >= 0 && ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0;
  }
  int fd_ = -1;
};

// One request on a connection of its own, sent whole at once; its answer is
// read later.
class PendingRequest {
 public:
  PendingRequest(int port, const std::string& method, const std::string& path,
                 const std::string& token) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    localPort_ = ntohs(local.sin_port);
    const std::string text = method + " " + path +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    sent_ =
        ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  ~PendingRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;

  bool sent() const { return sent_; }
  int localPort() const { return localPort_; }

  // Whether any byte of an answer has come (without waiting for one).
  bool answered() {
    char byte;
    return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // The status of the answer, read to the end of the connection; 0 when the
  // connection ends without one or no byte comes for two minutes.
  int status() {
    timeval limit{120, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) text.append(buffer, n);
    int code = 0;
    if (std::sscanf(text.c_str(), "HTTP/1.1 %d", &code) != 1) return 0;
    return code;
  }

 private:
  int fd_ = -1;
  int localPort_ = 0;
  bool sent_ = false;
};

// Whether some process is blocked waiting for a lock of the file: the
// kernel lists each waiter in /proc/locks with "->", naming the file by its
// device and inode ("08:01:1234").
bool someoneWaitsFor(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return false;
  const std::string inode = ":" + std::to_string(info.st_ino);
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.size() > inode.size() && std::count(field.begin(), field.end(), ':') == 2 &&
          field.compare(field.size() - inode.size(), inode.size(), inode) == 0) {
        return true;
      }
    }
  }
  return false;
}

// Whether the server has read everything sent on the connection from the
// client port: the server's side of it is listed with an empty receive
// queue (/proc/net/tcp; addresses and queues in hexadecimal).
bool serverTookRequest(int serverPort, int clientPort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const int localPort = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
    if (localPort != serverPort || remotePort != clientPort) continue;
    const unsigned long receiveQueue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    return receiveQueue == 0;
  }
  return false;
}

class StoreWaits : public TeamServer {
 protected:
  void SetUp() override {}
};

TEST_F(StoreWaits, EverythingElseIsAnsweredWhileChangesWaitForAHeldLock) {
  // The bound is far beyond the test: the changes wait as long as the lock
  // is held.
  start({}, {"--test-lock-wait-ms", "600000"});
  HeldDataDirectory held(data_);
  ASSERT_TRUE(held.lock(false));

  constexpr int kWrites = 8;
  std::vector<std::unique_ptr<PendingRequest>> writes;
  for (int i = 0; i < kWrites; ++i) {
    writes.push_back(std::make_unique<PendingRequest>(
        server_->port(), "POST", "/api/groups/waiting-" + std::to_string(i), admin_));
    ASSERT_TRUE(writes.back()->sent());
  }
  // Every change has reached the server and waits for the lock.
  for (auto& write : writes) {
    while (!serverTookRequest(server_->port(), write->localPort())) std::this_thread::yield();
  }

  constexpr int kReads = 16;
  std::vector<HttpResult> reads(kReads);
  std::vector<std::thread> readers;
  std::latch go(kReads);
  for (int i = 0; i < kReads; ++i) {
    readers.emplace_back([&, i] {
      go.arrive_and_wait();
      reads[i] = i % 2 ? call("mem", "GET", "/api/me") : call("none", "GET", "/api/version");
    });
  }
  for (std::thread& reader : readers) reader.join();
  for (int i = 0; i < kReads; ++i) {
    EXPECT_EQ(reads[i].status, 200) << i << ": " << reads[i].error << reads[i].body;
  }
  // The lock is still held: no change has been answered or made.
  for (auto& write : writes) EXPECT_FALSE(write->answered());
  EXPECT_FALSE(exists("groups/waiting-0.json"));

  ASSERT_TRUE(held.unlock());
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_EQ(writes[i]->status(), 200) << i;
    EXPECT_TRUE(exists("groups/waiting-" + std::to_string(i) + ".json")) << i;
  }
}

TEST_F(StoreWaits, AChangeThatCannotHaveItsLockInTimeIsRefusedWithRetryAfter) {
  start({}, {"--test-lock-wait-ms", "300"});
  HeldDataDirectory held(data_);
  ASSERT_TRUE(held.lock(false));
  HttpResult refused = call("admin", "POST", "/api/groups/late");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.errorText(), "the data directory is busy - retry later");
  EXPECT_EQ(refused.headers["retry-after"], "1");
  EXPECT_EQ(call("mem", "GET", "/api/me").status, 200);
  ASSERT_TRUE(held.unlock());
  EXPECT_FALSE(exists("groups/late.json"));
  EXPECT_EQ(call("admin", "POST", "/api/groups/late").status, 200);
}

// A change that holds the store lock and then needs a document that another
// process holds is bound by the same deadline as its first lock: it is
// refused with Retry-After while the document is still held, and has
// changed nothing.
TEST_F(StoreWaits, EveryLockOfAChangeIsTakenUnderTheDeadline) {
  start({}, {"--test-lock-wait-ms", "300"});
  ok("admin", "POST", "/api/groups/g");
  HeldDataDirectory held(data_);
  ASSERT_TRUE(held.lockDocumentsOnly());
  // Both take the store lock first: a group membership and a follow.
  const std::vector<std::string> changes = {"/api/users/mem/groups?group=g",
                                            "/api/users/mem/channels?channel=web"};
  for (const std::string& path : changes) {
    PendingRequest change(server_->port(), "POST", path, admin_);
    ASSERT_TRUE(change.sent());
    // Answered while the documents are still held.
    EXPECT_EQ(change.status(), 503) << path;
  }
  const Json::Value unchanged = doc("users/mem.json");
  EXPECT_FALSE(unchanged.isMember("groups") && unchanged["groups"].size() > 0);
  EXPECT_FALSE(unchanged.isMember("follows") && unchanged["follows"].size() > 0);
  ASSERT_TRUE(held.unlock());
  // Once the documents are free the same changes go through (a loaded
  // machine may still turn one away within the short bound: it is sent
  // again).
  for (const std::string& path : changes) {
    HttpResult r;
    do {
      r = call("admin", "POST", path);
    } while (r.status == 503);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
  }
  EXPECT_EQ(doc("users/mem.json")["groups"][0].asString(), "g");
}

// Many clients follow channels on one user at once while another process
// takes and gives back the data directory's lock over and over, so that the
// changes wait for it and some may run out of time: every follow answered
// 200 is stored, and every follow refused with 503 is not.
TEST_F(StoreWaits, NoAnsweredChangeIsLostWhileTheLockComesAndGoes) {
  start({}, {"--test-lock-wait-ms", "200"});
  constexpr int kClients = 8;
  constexpr int kFollowsEach = 20;
  for (int c = 0; c < kClients * kFollowsEach; ++c) {
    Json::Value channel(Json::objectValue);
    channel["schema_version"] = 1;
    channel["engine"] = "wendle";
    channel["build"] = "";
    channel["created_at"] = "2025-01-01T00:00:00Z";
    put("channels/c" + std::to_string(c) + ".json", channel);
  }
  ok("admin", "POST", "/api/users/f");

  std::atomic<bool> stop{false};
  std::atomic<int> holds{0};
  std::thread locker([&] {
    HeldDataDirectory held(data_);
    while (!stop) {
      if (!held.lock(true)) break;
      ++holds;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      held.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::vector<int>> statuses(kClients, std::vector<int>(kFollowsEach));
  std::vector<std::thread> clients;
  std::latch go(kClients);
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int k = 0; k < kFollowsEach; ++k) {
        const int c = t * kFollowsEach + k;
        HttpResult r = call("admin", "POST", "/api/users/f/channels?channel=c" + std::to_string(c));
        statuses[t][k] = static_cast<int>(r.status);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  stop = true;
  locker.join();
  EXPECT_GT(holds.load(), 0);

  std::set<std::string> follows;
  const Json::Value user = doc("users/f.json");
  for (const Json::Value& item : user["follows"]) follows.insert(item.asString());
  int answered = 0, lost = 0, refusedButStored = 0;
  for (int t = 0; t < kClients; ++t) {
    for (int k = 0; k < kFollowsEach; ++k) {
      const std::string channel = "c" + std::to_string(t * kFollowsEach + k);
      const int status = statuses[t][k];
      ASSERT_TRUE(status == 200 || status == 503) << channel << ": " << status;
      if (status == 200) {
        ++answered;
        if (!follows.count(channel)) ++lost;
      } else if (follows.count(channel)) {
        ++refusedButStored;
      }
    }
  }
  EXPECT_GT(answered, 0);
  EXPECT_EQ(lost, 0) << "follows answered 200 that are not stored (" << answered << " answered, "
                     << follows.size() << " stored)";
  EXPECT_EQ(refusedButStored, 0) << "follows refused with 503 that were stored";
}

// A removal whose later steps meet a document that another process holds
// (a member of the group, a follower of the channel) finishes before it is
// answered, however long its requests may wait for their first lock: it is
// never answered 503 with the record gone and its name refused until a
// restart.
TEST_F(StoreWaits, ARemovalThatMeetsAHeldDocumentFinishesBeforeItAnswers) {
  struct Removal {
    std::string path;          // of the DELETE
    std::string mark;          // the removal's mark while it is under way
    std::string record;        // the record's document
    std::string heldDocument;  // what the other process holds
    std::string createAgain;   // the same name, created anew afterwards
  };
  const std::vector<Removal> removals = {
      {"/api/groups/crew", "groups/crew.removing", "groups/crew.json", "users/mem.json",
       "/api/groups/crew"},
      {"/api/channels/web", "channels/web.removing", "channels/web.json", "users/mem.json",
       "/api/channels/web"},
  };
  start({}, {"--test-lock-wait-ms", "300"});
  ok("admin", "POST", "/api/groups/crew");
  ok("admin", "POST", "/api/users/mem/groups?group=crew");
  ok("admin", "POST", "/api/users/mem/channels?channel=web");
  const std::string lockFile = data_ + "/.documents.lock";
  for (const Removal& r : removals) {
    // Only the member's document is held, not the record's nor the store.
    ASSERT_NE(HeldDataDirectory::documentByte(r.heldDocument),
              HeldDataDirectory::documentByte(r.record));
    HeldDataDirectory held(data_);
    ASSERT_TRUE(held.lockDocument(r.heldDocument));
    PendingRequest removal(server_->port(), "DELETE", r.path, admin_);
    ASSERT_TRUE(removal.sent());
    // The removal has begun and waits for the held document, or it has
    // been answered (as it was while its wait had a deadline).
    while (!removal.answered() && !someoneWaitsFor(lockFile)) std::this_thread::yield();
    EXPECT_FALSE(removal.answered()) << r.path << " answered while a member was held";
    EXPECT_TRUE(exists(r.mark)) << r.path;
    ASSERT_TRUE(held.unlock());
    EXPECT_EQ(removal.status(), 200) << r.path;
    EXPECT_FALSE(exists(r.mark)) << r.path;
    EXPECT_FALSE(exists(r.record)) << r.path;
    EXPECT_EQ(call("admin", "POST", r.createAgain).status, 200) << r.createAgain;
  }
  const Json::Value mem = doc("users/mem.json");
  EXPECT_EQ(mem["groups"], Json::Value(Json::arrayValue));
  EXPECT_EQ(mem["follows"], Json::Value(Json::arrayValue));
}

}  // namespace
