// The open connections of the server, bounded per client address (an IPv6
// client by its /64) and in total below the descriptors the process may
// hold, so that a few clients cannot take every descriptor. At a bound a new
// connection is let in by closing one that may go: one that has waited for
// a request head for a while, whose request body would still take a while
// at the rate it has come in the last few seconds, whose peer has taken
// nothing of its answer for a while, or whose answer is out and only the
// rest of a refused body is being dropped (from its own address when that address is at its bound,
// else from the address that holds the most as long as it holds at least
// two more than the new connection's own, and of those the one that has
// waited, or still owes, the longest). The last few places are kept for
// addresses that hold no connection, so that one such address finds room
// among many that hold one or two each; a spare place that went to an
// address that holds ordinary places as well goes first. The bodies being
// read into memory hold at most a bound of bytes together: beyond it a body
// reader that may go makes room, or the new bytes are refused. A new
// connection whose whole request head (or TLS hello) is already there is
// worth more than a head still coming: it may take the place of one that
// has waited only a little. A connection that has only just come in is not
// closed for another.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/rate_limiter.h"

namespace server {

// What the table knows of one connection.
class Connection {
 public:
  // address: the peer's address, counted as the rate limiter counts it (an
  // IPv6 peer by its /64).
  explicit Connection(const std::string& address) : address_(addressKey(address)) {}
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The client's address as the table counts it.
  const std::string& address() const { return address_; }

  // Asks the connection, from any thread, to close if it still may go with
  // this grace (see mayGo). It decides on its own thread: it closes and
  // leaves the table, or, when a request has begun (or its whole head has
  // come) meanwhile, enters the table again (ConnectionTable::enterAgain).
  virtual void evict(std::chrono::steady_clock::duration grace) = 0;

  using Clock = std::chrono::steady_clock;
  // Called on the connection's own thread when it begins to wait for a
  // request's head (before its first request and between requests) and when
  // a head has come in.
  void waitForHead(Clock::time_point at = Clock::now()) {
    readingBody_ = false;
    writing_ = false;
    draining_ = false;
    leaving_ = false;
    waitingSince_ = at.time_since_epoch().count();
    waitingForHead_ = true;
  }
  void headCame() { waitingForHead_ = false; }
  bool waitingForHead() const { return waitingForHead_; }

  // A body must come at least this fast, counted from its start, once the
  // grace its deadline gives has passed.
  static constexpr std::uint64_t kMinBodyBytesPerSecond = 1024;
  // A body's recent rate is counted over the last one to two of these: a
  // body that came fast and then slows to a trickle is judged by the
  // trickle.
  static constexpr std::chrono::seconds kRecentWindow{2};
  // Called on the connection's own thread: a request's body of `length`
  // bytes (the most its route takes when the length is not announced)
  // begins to be read, bytes of it came in, it ended (read whole or given
  // up).
  void bodyBegan(std::uint64_t length, Clock::time_point at = Clock::now()) {
    bodyBytes_ = 0;
    bodyLength_ = length;
    bodySince_ = at.time_since_epoch().count();
    windowSince_ = at.time_since_epoch().count();
    windowBytes_ = 0;
    previousWindowBytes_ = 0;
    readingBody_ = true;
  }
  void bodyArrived(std::uint64_t bytes, Clock::time_point at = Clock::now()) {
    const Clock::rep now = at.time_since_epoch().count();
    const Clock::rep window = Clock::duration(kRecentWindow).count();
    const Clock::rep age = now - windowSince_.load();
    if (age >= 2 * window) {
      previousWindowBytes_ = 0;
      windowBytes_ = 0;
      windowSince_ = now;
    } else if (age >= window) {
      previousWindowBytes_ = windowBytes_.load();
      windowBytes_ = 0;
      windowSince_ = windowSince_.load() + window;
    }
    windowBytes_ += bytes;
    bodyBytes_ += bytes;
  }
  void bodyEnded() { readingBody_ = false; }
  bool readingBody() const { return readingBody_; }
  // When the body read so far must have come by, at the least rate after
  // `grace` from its start: a body that is still being read then is late.
  Clock::time_point bodyDueAt(Clock::duration grace) const {
    const auto since = Clock::time_point(Clock::duration(bodySince_.load()));
    return since + grace +
           std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) *
               (bodyBytes_.load() / kMinBodyBytesPerSecond);
  }

  // How long the rest of the body would take at the rate it has come
  // recently: over the last one to two kRecentWindow (or since it began,
  // when that is shorter). The longest there is when nothing came lately.
  Clock::duration bodyOwes(Clock::time_point now) const {
    const std::uint64_t got = bodyBytes_.load();
    const std::uint64_t length = bodyLength_.load();
    if (got >= length) return Clock::duration::zero();
    const Clock::rep at = now.time_since_epoch().count();
    const Clock::rep window = Clock::duration(kRecentWindow).count();
    const Clock::rep age = std::max<Clock::rep>(0, at - windowSince_.load());
    std::uint64_t recent = 0;
    Clock::rep span = 0;
    if (age < window) {
      recent = windowBytes_.load() + previousWindowBytes_.load();
      span = age + window;
    } else if (age < 2 * window) {
      recent = windowBytes_.load();
      span = age;
    }
    if (recent == 0) return Clock::duration::max();
    span = std::max<Clock::rep>(1, std::min(span, at - bodySince_.load()));
    const long double owes = static_cast<long double>(length - got) *
                             static_cast<long double>(span) / static_cast<long double>(recent);
    const auto longest = static_cast<long double>(Clock::duration::max().count());
    return Clock::duration(static_cast<Clock::rep>(std::min(owes, longest)));
  }

  // The bytes of the body being read that the table counts as held in
  // memory (see ConnectionTable::holdBody).
  std::uint64_t bodyHeld() const { return bodyHeld_; }

  // Called on the connection's own thread: an answer begins to be written,
  // the peer took some of it, the answer is written (or given up).
  void writingBegan() {
    readingBody_ = false;
    tookAt_ = Clock::now().time_since_epoch().count();
    writing_ = true;
  }
  void peerTook() { tookAt_ = Clock::now().time_since_epoch().count(); }
  void writingEnded() { writing_ = false; }
  bool writing() const { return writing_; }

  // Called on the connection's own thread once the answer to a refused
  // request is out and the rest of its body is read only to be dropped.
  void drainBegan() { draining_ = true; }
  // Called on the connection's own thread when the answer it writes is its
  // last: the connection closes once it is out. Its client may already
  // have all of it and have opened the next connection.
  void lastAnswerBegan() { leaving_ = true; }
  bool leaving() const { return leaving_; }

  // Whether it may be closed to make room at `now`: it has waited for a head
  // for at least `grace`; its body has come for `grace` and the rest would
  // take longer than `grace` more at its recent rate; its peer has taken nothing of
  // its answer for `grace`; or it only drops what a refused request still
  // sends.
  bool mayGo(Clock::time_point now, Clock::duration grace) const {
    const Clock::rep at = now.time_since_epoch().count();
    if (draining_) return true;
    if (waitingForHead_) return at - waitingSince_ >= grace.count();
    if (writing_) return at - tookAt_ >= grace.count();
    return readingBody_ && at - bodySince_ >= grace.count() && bodyOwes(now) > grace;
  }
  // For choosing among those that may go: how long it has waited for a head
  // or for its peer to take something, or how long its body still owes; one
  // that only drops a refused body first of all.
  Clock::duration idleFor(Clock::time_point now) const {
    const Clock::rep at = now.time_since_epoch().count();
    if (draining_) return Clock::duration::max();
    if (waitingForHead_) return Clock::duration(at - waitingSince_);
    if (writing_) return Clock::duration(at - tookAt_);
    return bodyOwes(now);
  }

 private:
  std::string address_;
  std::atomic<bool> waitingForHead_{true};
  std::atomic<Clock::rep> waitingSince_{Clock::now().time_since_epoch().count()};
  std::atomic<bool> readingBody_{false};
  std::atomic<Clock::rep> bodySince_{0};
  std::atomic<std::uint64_t> bodyBytes_{0};
  // The recent rate: the bytes of the window that began at windowSince_ and
  // of the one before it.
  std::atomic<Clock::rep> windowSince_{0};
  std::atomic<std::uint64_t> windowBytes_{0};
  std::atomic<std::uint64_t> previousWindowBytes_{0};
  // Written by the table, under its mutex.
  mutable std::atomic<std::uint64_t> bodyHeld_{0};
  friend class ConnectionTable;
  std::atomic<std::uint64_t> bodyLength_{0};
  std::atomic<bool> writing_{false};
  std::atomic<bool> draining_{false};
  std::atomic<bool> leaving_{false};
  std::atomic<Clock::rep> tookAt_{0};
};

struct ConnectionLimits {
  std::size_t total = 0;
  std::size_t perAddress = 0;
  // The last places of the total, kept for addresses that hold no
  // connection: whoever opens connections as fast as it can takes none of
  // them, however many addresses it has.
  std::size_t spare = 0;
  // The bytes that the bodies being read into memory (not into files) may
  // hold together, beyond the first smallBody bytes of each: a small body
  // is never refused for the memory of others (what those first bytes take
  // together is bounded by the connections).
  std::uint64_t bodyBytes = 0;
  std::uint64_t smallBody = 0;
};

// The bounds for a process that may hold `descriptors` descriptors, of which
// `reserved` are kept for all but connections (loops, the lock file,
// watches, documents being written); a connection may hold two (its socket
// and a file it reads or writes). Each address may hold a quarter of the
// total: a few addresses alone never fill the table. A sixteenth of the
// total (at least one) is kept spare for addresses that hold none. The
// bodies being read into memory hold at most kBodyMemory together, beyond
// the first kSmallBody bytes of each.
constexpr std::uint64_t kBodyMemory = 32ull << 20;
constexpr std::uint64_t kSmallBody = 64 << 10;
ConnectionLimits connectionLimitsFor(std::uint64_t descriptors, std::uint64_t reserved);

class ConnectionTable {
 public:
  // How long a connection has waited for a head, or its peer has taken
  // nothing of its answer, before it may be closed to make room.
  static constexpr std::chrono::seconds kGrace{2};
  // The same for making room for a new connection whose whole head is
  // already there, from an address that holds fewer connections.
  static constexpr std::chrono::milliseconds kReadyGrace{250};

  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}

  enum class Admitted { kIn, kAddressFull, kTableFull };
  // Enters a new connection, making room first: at its address's bound the
  // connection of that address that may go and has been idle longest is
  // asked to; at the total bound (for an address that holds a connection
  // already, where only the spare places are left) the one of the address
  // that holds the most of those that may go, of an address that holds more
  // than one connection beyond the new one's; and, for a new connection
  // whose whole head is here (ready), one of such an address that may go
  // with kReadyGrace.
  // kAddressFull and kTableFull: nothing may go, so the new one is refused
  // (it is to be closed at once, and the next one taken). waited: the
  // connection tries again after it waited for room (it was counted among
  // its address's arrivals when it first tried).
  Admitted admit(const std::shared_ptr<Connection>& connection, bool ready = false,
                 bool waited = false);
  // Enters a connection again that was asked to go but had begun a request
  // meanwhile; it counts, beyond the bounds if need be, until it leaves.
  void enterAgain(const std::shared_ptr<Connection>& connection);
  // Takes a closed connection out; nothing when it is not in.
  void leave(const Connection* connection);
  // Asks a connection that may go to go (as at the total bound), for when
  // the process has run out of descriptors; false when there is none.
  bool evictOldest();
  // Counts `bytes` more of the body that a connection in the table reads
  // into memory. Beyond the bound (for a body past its first smallBody
  // bytes), the body reader that holds the most of
  // those that may go (not this one) is asked to go and the bytes are
  // counted all the same (its bytes are let go as it closes); false when
  // none may go: the bytes are not counted and the body is to be refused.
  bool holdBody(Connection& connection, std::uint64_t bytes);
  // Lets go of what a connection's body held (its body was read whole, or
  // given up); leave does so too.
  void releaseBody(Connection& connection);
  std::uint64_t bodyBytesHeld() const;

  std::size_t size() const;
  // How much of the table an address takes, for choosing among connections
  // that wait for room: the connections it holds (as for the room a new
  // connection finds, not those closing after their last answer: their
  // client has moved on), then the connections it opened lately (over the
  // last one to two kArrivalWindow). The address as
  // the table counts it (Connection::address). Less is fewer held, then
  // fewer opened.
  struct Standing {
    std::size_t held = 0;
    std::uint64_t opened = 0;
    bool operator<(const Standing& other) const {
      return held != other.held ? held < other.held : opened < other.opened;
    }
  };
  static constexpr std::chrono::seconds kArrivalWindow{2};
  Standing standingOf(const std::string& address) const;
  const ConnectionLimits& limits() const { return limits_; }

 private:
  struct Entry {
    std::weak_ptr<Connection> connection;
    const Connection* key;
    // Whether it came in when only the spare places were left.
    bool spare = false;
  };
  using Order = std::list<Entry>;
  struct Place {
    std::string address;
    Order::iterator inAll;
    Order::iterator inAddress;
  };

  // The callers of these hold the mutex.
  void enter(const std::shared_ptr<Connection>& connection);
  // Takes a connection that may go with grace out of the table: of one
  // address, or of all addresses that hold more than busierThan; of these
  // the one of the address that holds the most, idle longest. A closed
  // connection that has not left yet is dropped on the way, and counts as
  // the room made. made: whether room was made (a connection may then
  // still be returned, to be asked to go).
  std::shared_ptr<Connection> takeToGo(Connection::Clock::duration grace,
                                       const std::string* address, std::size_t busierThan,
                                       bool& made);
  std::size_t countOf(const std::string& address) const;
  // The connections of an address that stay: those that are not closing
  // after the answer they write.
  std::size_t stayingOf(const std::string& address) const;
  void remove(const Connection* key);

  const ConnectionLimits limits_;
  mutable std::mutex mutex_;
  Order all_;                                         // in the order they came in
  std::unordered_map<std::string, Order> byAddress_;  // the same, per address
  std::unordered_map<const Connection*, Place> places_;
  std::uint64_t bodyBytesHeld_ = 0;
  // The connections each address opened in the window that began at
  // `since` and in the one before it.
  struct Arrivals {
    Connection::Clock::rep since = 0;
    std::uint64_t now = 0;
    std::uint64_t before = 0;
  };
  void countArrival(const std::string& address);
  std::unordered_map<std::string, Arrivals> arrivals_;
  Connection::Clock::rep arrivalsPrunedAt_ = 0;
};

}  // namespace server
