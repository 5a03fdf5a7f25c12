// The connection table on its own: how it counts addresses, what share one
// address may hold, and which body readers may go to make room.
#include "http/connection_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using server::Connection;
using server::ConnectionLimits;
using server::ConnectionTable;
using Clock = Connection::Clock;
using namespace std::chrono_literals;

// A connection that notes whether it was asked to go.
class Held : public Connection {
 public:
  using Connection::Connection;
  void evict(Clock::duration) override { asked = true; }
  bool asked = false;
};

std::shared_ptr<Held> held(const std::string& address) { return std::make_shared<Held>(address); }

TEST(ConnectionTable, OneAddressHoldsAQuarterOfTheTable) {
  for (std::uint64_t descriptors : {256u, 1024u, 65536u}) {
    const ConnectionLimits limits = server::connectionLimitsFor(descriptors, 96);
    EXPECT_EQ(limits.total, (descriptors - 96) / 2) << descriptors;
    EXPECT_EQ(limits.perAddress, limits.total / 4) << descriptors;
    EXPECT_EQ(limits.spare, limits.total / 16) << descriptors;
  }
  // A server left with few descriptors still lets each address have some.
  EXPECT_EQ(server::connectionLimitsFor(64, 96).perAddress, 4u);
}

// An IPv6 client may use any address of its /64, and an IPv4 client written
// as IPv6 is the same client: each counts once, as the rate limiter counts
// it.
TEST(ConnectionTable, AddressesAreCountedAsTheRateLimiterCountsThem) {
  struct Case {
    std::vector<std::string> addresses;  // all one client
    std::string other;                   // another client
  };
  const std::vector<Case> cases = {
      {{"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff:ffff:ffff:ffff",
        "2001:db8:1:2:a:b:c:d"},
       "2001:db8:1:3::1"},
      {{"192.0.2.7", "::ffff:192.0.2.7", "192.0.2.7", "::ffff:192.0.2.7"}, "192.0.2.8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses[0]);
    ConnectionTable table(ConnectionLimits{100, 4});
    std::vector<std::shared_ptr<Held>> in;
    for (const std::string& address : c.addresses) {
      in.push_back(held(address));
      EXPECT_EQ(table.admit(in.back()), ConnectionTable::Admitted::kIn) << address;
    }
    // Every one of them has only just come in: none may go for a fifth.
    for (const std::string& address : c.addresses) {
      EXPECT_EQ(table.admit(held(address)), ConnectionTable::Admitted::kAddressFull) << address;
    }
    EXPECT_EQ(table.admit(held(c.other)), ConnectionTable::Admitted::kIn);
    for (const auto& connection : in) EXPECT_FALSE(connection->asked);
  }
}

// The last places of the table are kept for addresses that hold none: many
// addresses that open connections as fast as they can, one or two each,
// leave them to a client that holds none. A connection of the client's own
// that closes after its last answer does not count: the client has moved
// on to its next one.
TEST(ConnectionTable, TheSparePlacesAreForAddressesThatHoldNone) {
  ConnectionTable table(ConnectionLimits{6, 6, 2});
  std::vector<std::shared_ptr<Held>> in;
  for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    in.push_back(held(address));
    ASSERT_EQ(table.admit(in.back(), true), ConnectionTable::Admitted::kIn) << address;
  }
  // Only the spare places are left: an address that holds one gets none.
  for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    EXPECT_EQ(table.admit(held(address), true), ConnectionTable::Admitted::kTableFull) << address;
  }
  in.push_back(held("192.0.2.4"));
  EXPECT_EQ(table.admit(in.back(), true), ConnectionTable::Admitted::kIn);
  // The last answer of a connection of 192.0.2.5 is under way: its next
  // connection counts as the address's first.
  auto last = held("192.0.2.5");
  EXPECT_EQ(table.admit(last, true), ConnectionTable::Admitted::kIn);
  last->headCame();
  last->writingBegan();
  last->lastAnswerBegan();
  EXPECT_EQ(table.admit(held("192.0.2.5"), true), ConnectionTable::Admitted::kTableFull)
      << "the table is full now";
  table.leave(in[0].get());
  auto next = held("192.0.2.5");
  EXPECT_EQ(table.admit(next, true), ConnectionTable::Admitted::kIn);
  EXPECT_EQ(table.size(), 6u);
}

// Among connections that wait for room, an address stands by the
// connections it holds, then by those it opened lately; one closing after
// its last answer is not held any more (its client has moved on), so a
// client that asks one request after another stands before an address that
// holds a place, however often it asked.
TEST(ConnectionTable, AStandingCountsNoConnectionClosingAfterItsLastAnswer) {
  ConnectionTable table(ConnectionLimits{100, 25});
  auto flood = held("192.0.2.1");
  ASSERT_EQ(table.admit(flood, true), ConnectionTable::Admitted::kIn);
  std::vector<std::shared_ptr<Held>> asked;
  for (int i = 0; i < 5; ++i) {
    asked.push_back(held("192.0.2.2"));
    ASSERT_EQ(table.admit(asked.back(), true), ConnectionTable::Admitted::kIn);
    if (i < 4) table.leave(asked.back().get());
  }
  // The last request's answer is going out.
  asked.back()->headCame();
  asked.back()->writingBegan();
  asked.back()->lastAnswerBegan();
  const ConnectionTable::Standing client = table.standingOf("192.0.2.2");
  const ConnectionTable::Standing other = table.standingOf("192.0.2.1");
  EXPECT_EQ(client.held, 0u);
  EXPECT_EQ(client.opened, 5u);
  EXPECT_EQ(other.held, 1u);
  EXPECT_TRUE(client < other);
  EXPECT_FALSE(other < client);
}

// A body reader may go when the rest of its body would take longer than the
// grace at the rate it has come so far, whatever that rate is: one a little
// above the least rate that a 408 enforces holds its place no longer than
// one below it. One that will be done within the grace stays.
TEST(ConnectionTable, ABodyMayGoByWhatItStillOwesAtItsRate) {
  struct Case {
    std::string what;
    std::uint64_t length;
    std::uint64_t arrived;  // in the 3 s since the body began
    bool mayGo;
  };
  const std::vector<Case> cases = {
      {"1 MiB at 1.3 KB/s", 1 << 20, 3900, true},
      {"1 MiB at 0.3 KB/s", 1 << 20, 900, true},
      {"1 MiB with nothing yet", 1 << 20, 0, true},
      {"2 KiB at 300 B/s, 5 s left", 2048, 900, true},
      {"4 MiB at 1 MiB/s, 1 s left", 4 << 20, 3 << 20, false},
      {"2 GiB at 100 MiB/s, 17 s left", 2ull << 30, 300ull << 20, true},
      {"a whole body", 100, 100, false},
  };
  const Clock::duration grace = ConnectionTable::kGrace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held connection("192.0.2.1");
    connection.headCame();
    const Clock::time_point began = Clock::now();
    connection.bodyBegan(c.length);
    connection.bodyArrived(c.arrived);
    const Clock::time_point later = began + 3s;
    EXPECT_EQ(connection.mayGo(later, grace), c.mayGo);
    // Right after it began, no body may go: its rate is not known yet.
    EXPECT_FALSE(connection.mayGo(began + grace / 2, grace));
  }
  // Of several that may go, the one that owes the longest is chosen.
  Held slow("192.0.2.1"), slower("192.0.2.1");
  for (Held* c : {&slow, &slower}) {
    c->headCame();
    c->bodyBegan(1 << 20);
  }
  slow.bodyArrived(30000);
  slower.bodyArrived(3000);
  const Clock::time_point later = Clock::now() + 3s;
  EXPECT_GT(slower.idleFor(later), slow.idleFor(later));
}

// What only drops the rest of a refused request's body may go at once, and
// before anything else.
TEST(ConnectionTable, ADrainingConnectionMayGoFirst) {
  Held draining("192.0.2.1");
  draining.headCame();
  draining.writingBegan();
  draining.writingEnded();
  EXPECT_FALSE(draining.mayGo(Clock::now(), ConnectionTable::kGrace));
  draining.drainBegan();
  EXPECT_TRUE(draining.mayGo(Clock::now(), ConnectionTable::kGrace));
  Held waiting("192.0.2.2");
  EXPECT_GT(draining.idleFor(Clock::now() + 1h), waiting.idleFor(Clock::now() + 1h));
}

// A body is judged by the rate of its last few seconds, not by its average:
// one that came fast and then trickles its last bytes may go, while one that
// keeps coming fast stays.
TEST(ConnectionTable, ABodyThatCameFastAndThenTricklesMayGo) {
  struct Case {
    std::string what;
    std::uint64_t length;
    std::uint64_t atOnce;     // at the start
    std::uint64_t perSecond;  // then every second, for 20 s
    bool mayGo;
  };
  const std::vector<Case> cases = {
      {"1 MiB at once but 64 bytes, then a byte a second", 1 << 20, (1 << 20) - 64, 1, true},
      {"1 MiB at once but 2 bytes, then nothing", 1 << 20, (1 << 20) - 2, 0, true},
      {"64 MiB, 20 MiB at once, then 1 MiB/s", 64 << 20, 20 << 20, 1 << 20, true},
      {"4 MiB, half at once, then 100 KiB/s", 4 << 20, 2 << 20, 100 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Held connection("192.0.2.1");
    connection.headCame();
    const Clock::time_point began = Clock::now();
    connection.bodyBegan(c.length, began);
    connection.bodyArrived(c.atOnce, began);
    Clock::time_point at = began;
    for (int second = 1; second <= 20 && c.perSecond > 0; ++second) {
      at = began + std::chrono::seconds(second);
      connection.bodyArrived(c.perSecond, at);
    }
    EXPECT_EQ(connection.mayGo(began + 20s + 100ms, ConnectionTable::kGrace), c.mayGo);
  }
}

// When the table is full, a spare place that went to an address that then
// took ordinary places as well is the first to go.
TEST(ConnectionTable, ASparePlaceOfAnAddressThatHoldsOthersGoesFirst) {
  ConnectionTable table(ConnectionLimits{6, 6, 2});
  std::vector<std::shared_ptr<Held>> in;
  auto admit = [&](const char* address) {
    in.push_back(held(address));
    return table.admit(in.back());
  };
  // Two addresses take the ordinary places, and a third a spare one.
  for (const char* address : {"192.0.2.1", "192.0.2.1", "192.0.2.2", "192.0.2.2", "192.0.2.3"}) {
    ASSERT_EQ(admit(address), ConnectionTable::Admitted::kIn) << address;
  }
  const auto spare = in.back();
  // The first address leaves; the third takes an ordinary place too, and two
  // more addresses the spare places.
  table.leave(in[0].get());
  table.leave(in[1].get());
  for (const char* address : {"192.0.2.3", "192.0.2.4", "192.0.2.5"}) {
    ASSERT_EQ(admit(address), ConnectionTable::Admitted::kIn) << address;
  }
  ASSERT_EQ(table.size(), 6u);
  // All have waited for a head for a while, those of 192.0.2.2 the longest:
  // of the addresses that hold two, the spare place of 192.0.2.3 goes.
  const Clock::time_point now = Clock::now();
  for (std::size_t i = 2; i < in.size(); ++i) {
    in[i]->waitForHead(now - 10s + std::chrono::seconds(i));
  }
  ASSERT_EQ(admit("192.0.2.6"), ConnectionTable::Admitted::kIn);
  EXPECT_TRUE(spare->asked);
  for (std::size_t i = 2; i < in.size(); ++i) {
    if (in[i] != spare) {
      EXPECT_FALSE(in[i]->asked) << i;
    }
  }
}

// The bodies read into memory hold at most the table's bound together:
// beyond it the reader that holds the most of those that may go is asked to
// go, and when none may go the new bytes are refused. What a body held is
// let go when it ends or its connection leaves.
TEST(ConnectionTable, BodiesInMemoryHoldAtMostTheirBound) {
  ConnectionLimits limits{10, 10, 1};
  limits.bodyBytes = 1000;
  ConnectionTable table(limits);
  auto reader = [&](const char* address, Clock::time_point began) {
    auto connection = held(address);
    EXPECT_EQ(table.admit(connection), ConnectionTable::Admitted::kIn);
    connection->headCame();
    connection->bodyBegan(1 << 20, began);
    return connection;
  };
  const Clock::time_point longAgo = Clock::now() - 10s;
  auto stalled = reader("192.0.2.1", longAgo);
  auto fresh = reader("192.0.2.2", Clock::now());
  ASSERT_TRUE(table.holdBody(*stalled, 300));
  stalled->bodyArrived(300, longAgo);
  ASSERT_TRUE(table.holdBody(*fresh, 600));
  fresh->bodyArrived(600);
  EXPECT_EQ(table.bodyBytesHeld(), 900u);
  // The fresh reader's next bytes go beyond the bound: the stalled one goes.
  EXPECT_TRUE(table.holdBody(*fresh, 200));
  EXPECT_TRUE(stalled->asked);
  EXPECT_FALSE(fresh->asked);
  // Until it has closed its bytes count; then none may go, and a third
  // reader's bytes are refused.
  auto third = reader("192.0.2.3", Clock::now());
  EXPECT_FALSE(table.holdBody(*third, 200));
  table.leave(stalled.get());
  EXPECT_EQ(table.bodyBytesHeld(), 800u);
  EXPECT_TRUE(table.holdBody(*third, 200));
  EXPECT_FALSE(table.holdBody(*third, 1));
  table.releaseBody(*fresh);
  EXPECT_EQ(table.bodyBytesHeld(), 200u);
  table.leave(third.get());
  EXPECT_EQ(table.bodyBytesHeld(), 0u);
}

// The first bytes of each body are held whatever the others hold: a small
// body is never refused for the memory of large ones, and a large one is
// past its first bytes.
TEST(ConnectionTable, ASmallBodyIsHeldWhateverTheOthersHold) {
  ConnectionLimits limits{10, 10, 1};
  limits.bodyBytes = 1000;
  limits.smallBody = 100;
  ConnectionTable table(limits);
  std::vector<std::shared_ptr<Held>> readers;
  for (const char* address : {"192.0.2.1", "192.0.2.2"}) {
    readers.push_back(held(address));
    ASSERT_EQ(table.admit(readers.back()), ConnectionTable::Admitted::kIn);
    readers.back()->headCame();
    readers.back()->bodyBegan(1 << 20);
  }
  ASSERT_TRUE(table.holdBody(*readers[0], 1000));
  EXPECT_TRUE(table.holdBody(*readers[1], 60));
  EXPECT_TRUE(table.holdBody(*readers[1], 40));
  EXPECT_FALSE(table.holdBody(*readers[1], 1));
  EXPECT_EQ(table.bodyBytesHeld(), 1100u);
  for (const auto& reader : readers) EXPECT_FALSE(reader->asked);
}

}  // namespace
