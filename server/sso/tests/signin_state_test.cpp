// Sign-ins in flight: the authorization URL, single use of states and
// handoff codes, lifetimes on a test clock, and the memory bound of the
// pending sign-ins.
#include "sso/signin_state.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/sha.h>

#include <set>
#include <thread>

#include "sso/json_text.h"

namespace {

using namespace std::chrono_literals;

struct TestClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  sso::SteadyClock fn() {
    return [this] { return now; };
  }
};

std::map<std::string, std::string> queryOf(const std::string& url) {
  std::map<std::string, std::string> items;
  std::string query = url.substr(url.find('?') + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string item = query.substr(start, end - start);
    const std::size_t eq = item.find('=');
    items[item.substr(0, eq)] = item.substr(eq + 1);
    start = end + 1;
  }
  return items;
}

const sso::Config kConfig{"https://id.example.com", "qb client", "s", "", Json::Value()};

TEST(SigninState, BuildsTheAuthorizationUrl) {
  sso::SigninState state;
  sso::Discovery discovery{"https://id.example.com", "https://id.example.com/auth", "", ""};
  std::string url;
  const std::string s = state.beginLogin(
      discovery, kConfig, "http://qb.example:8080/api/sso/callback", 4242, "", "192.0.2.1", url);
  EXPECT_EQ(s.size(), 32u);
  const std::string prefix =
      "https://id.example.com/auth?response_type=code&scope=openid%20profile%20email"
      "&client_id=qb%20client&redirect_uri=http%3A%2F%2Fqb.example%3A8080%2Fapi%2Fsso%2Fcallback"
      "&state=" +
      s + "&nonce=";
  ASSERT_EQ(url.substr(0, prefix.size()), prefix);
  auto items = queryOf(url);
  EXPECT_EQ(items.size(), 8u);
  EXPECT_EQ(items["code_challenge_method"], "S256");
  EXPECT_EQ(items["nonce"].size(), 32u);
  EXPECT_EQ(items["code_challenge"].size(), 43u);

  sso::PendingLogin pending;
  ASSERT_TRUE(state.takePendingLogin(s, pending));
  EXPECT_EQ(pending.port, 4242);
  EXPECT_EQ(pending.nonce, items["nonce"]);
  ASSERT_EQ(pending.verifier.size(), 64u);
  for (char c : pending.verifier + pending.nonce + s)
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  // S256: base64url of SHA-256 of the verifier, unpadded
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pending.verifier.data()), 64, digest);
  EXPECT_EQ(items["code_challenge"],
            sso::base64UrlEncode(std::string(reinterpret_cast<char*>(digest), sizeof digest)));
  EXPECT_FALSE(state.takePendingLogin(s, pending));  // a state works once

  discovery.authorization_endpoint = "https://id.example.com/auth?tenant=a";
  state.beginLogin(discovery, sso::Config{"x", "qb", "s", "openid groups", {}}, "r", 1024, "cs1",
                   "192.0.2.1", url);
  EXPECT_EQ(
      url.rfind("https://id.example.com/auth?tenant=a&response_type=code&scope=openid%20groups&",
                0),
      0u);
  ASSERT_TRUE(state.takePendingLogin(queryOf(url)["state"], pending));
  EXPECT_EQ(pending.clientState, "cs1");
}

TEST(SigninState, EntriesLiveTheirLifetimesOnly) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  sso::SigninState state(options);
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  std::string url;
  const std::string atLimit = state.beginLogin(discovery, kConfig, "r", 2000, "", "192.0.2.1", url);
  const std::string late = state.beginLogin(discovery, kConfig, "r", 2000, "", "192.0.2.1", url);
  Json::Value result(Json::objectValue);
  result["token"] = "t";
  const std::string handoff = state.createHandoff(result);
  const std::string staleHandoff = state.createHandoff(result);
  EXPECT_EQ(handoff.size(), 32u);

  clock.now += 60s;
  Json::Value out;
  ASSERT_TRUE(state.takeHandoff(handoff, out));  // exactly 60 s: still valid
  EXPECT_EQ(out, result);
  EXPECT_FALSE(state.takeHandoff(handoff, out));
  clock.now += 1s;
  EXPECT_FALSE(state.takeHandoff(staleHandoff, out));

  clock.now += 539s;  // 600 s after the start
  sso::PendingLogin pending;
  EXPECT_TRUE(state.takePendingLogin(atLimit, pending));
  clock.now += 1s;
  EXPECT_FALSE(state.takePendingLogin(late, pending));
}

// A sign-in held for the person's confirmation is taken once, within its
// lifetime, and the table keeps at most maxHeld of them (the oldest go).
TEST(SigninState, ConfirmationsAreTakenOnceWithinTheirLifetime) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  options.maxHeld = 3;
  sso::SigninState state(options);
  auto held = [&](int port) {
    sso::ConfirmableSignin signin;
    signin.config = kConfig;
    signin.claims["sub"] = "p-" + std::to_string(port);
    signin.port = port;
    signin.clientState = "cs" + std::to_string(port);
    return state.holdForConfirmation(signin);
  };
  const std::string first = held(2001);
  const std::string atLimit = held(2002);
  EXPECT_EQ(first.size(), 32u);
  EXPECT_NE(first, atLimit);

  sso::ConfirmableSignin out;
  EXPECT_FALSE(state.takeConfirmation("", out));
  EXPECT_FALSE(state.takeConfirmation(std::string(32, 'x'), out));
  ASSERT_TRUE(state.takeConfirmation(first, out));
  EXPECT_EQ(out.port, 2001);
  EXPECT_EQ(out.clientState, "cs2001");
  EXPECT_EQ(out.claims["sub"], "p-2001");
  EXPECT_EQ(out.config.client_id, kConfig.client_id);
  EXPECT_FALSE(state.takeConfirmation(first, out)) << "taken twice";
  // The form sent again gets the first's answer once there is one, and
  // not before; a code never taken has none.
  sso::ConfirmationAnswer earlier;
  EXPECT_FALSE(state.earlierAnswer(first, earlier, 0ms)) << "answered before the answer";
  EXPECT_FALSE(state.earlierAnswer(atLimit, earlier, 0ms)) << "answered before it was taken";
  state.answerConfirmation(first, {"http://127.0.0.1:2001/?handoff=h", ""});
  ASSERT_TRUE(state.earlierAnswer(first, earlier, 0ms));
  EXPECT_EQ(earlier.location, "http://127.0.0.1:2001/?handoff=h");
  state.releaseConfirmation(first, out);
  EXPECT_FALSE(state.takeConfirmation(first, out)) << "an answered confirmation came back";

  clock.now += 200s;
  const std::string late = held(2003);
  clock.now += 100s;  // exactly 300 s after atLimit was held
  ASSERT_TRUE(state.takeConfirmation(atLimit, out));
  // One that could not be answered is held again under its code.
  state.releaseConfirmation(atLimit, out);
  ASSERT_TRUE(state.takeConfirmation(atLimit, out));
  EXPECT_EQ(out.port, 2002);
  clock.now += 201s;  // 301 s after late was held
  EXPECT_FALSE(state.takeConfirmation(late, out));
  EXPECT_FALSE(state.earlierAnswer(first, earlier, 0ms)) << "answered after its lifetime";

  // Beyond three held sign-ins the oldest goes.
  std::vector<std::string> codes;
  for (int port = 3000; port < 3004; ++port) {
    codes.push_back(held(port));
    clock.now += 1s;
  }
  EXPECT_FALSE(state.takeConfirmation(codes[0], out));
  for (std::size_t i = 1; i < codes.size(); ++i) EXPECT_TRUE(state.takeConfirmation(codes[i], out));
}

// Client addresses of one length, so that each start holds as much as the
// next.
std::string client(int n) { return "10.0." + std::to_string(10000 + n); }
std::size_t bytesOfOne() { return sso::SigninState::pendingBytes(client(0), ""); }

// A table full of addresses that hold one sign-in each refuses the next
// start from a new address instead of dropping a person's only sign-in; the
// oldest of an address that holds several, or the starting address's own,
// makes room.
TEST(SigninState, AFullTableOfSingleSigninsRefusesTheNextStart) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  // Room for 1001.
  options.maxPendingBytes = 1001 * bytesOfOne();
  sso::SigninState state(options);
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  std::vector<std::string> states;
  std::string url;
  for (int i = 0; i < 1002; ++i) {
    // Each from an address of its own: the overflow of all addresses.
    states.push_back(state.beginLogin(discovery, kConfig, "r", 2000 + i, "", client(i), url));
    clock.now += 1ms;
  }
  // 1001 were kept when the 1002nd came; it was refused without a URL.
  EXPECT_EQ(states[1001], "");
  url = "unchanged";
  EXPECT_EQ(state.beginLogin(discovery, kConfig, "r", 4000, "", client(5000), url), "");
  EXPECT_EQ(url, "");
  sso::PendingLogin pending;
  for (int i = 0; i < 1001; i += 250) {
    ASSERT_TRUE(state.takePendingLogin(states[i], pending)) << i;
    EXPECT_EQ(pending.port, 2000 + i);
    states[i].clear();
  }
  // Room again for five, up to 1001: the sixth is refused.
  for (int i = 0; i < 6; ++i) {
    const std::string more =
        state.beginLogin(discovery, kConfig, "r", 5000 + i, "", client(6000 + i), url);
    EXPECT_EQ(more.empty(), i == 5) << i;
  }
  // An address that already holds one starts again in its own place.
  const std::string again = state.beginLogin(discovery, kConfig, "r", 6000, "", client(7), url);
  ASSERT_FALSE(again.empty());
  EXPECT_FALSE(state.takePendingLogin(states[7], pending));
  ASSERT_TRUE(state.takePendingLogin(again, pending));
  // Once one address holds two, a new address's start pushes out that
  // address's oldest.
  const std::string second = state.beginLogin(discovery, kConfig, "r", 6001, "", client(8), url);
  ASSERT_FALSE(second.empty());
  const std::string newcomer =
      state.beginLogin(discovery, kConfig, "r", 6003, "", client(7777), url);
  ASSERT_FALSE(newcomer.empty());
  EXPECT_FALSE(state.takePendingLogin(states[8], pending));
  EXPECT_TRUE(state.takePendingLogin(second, pending));
  EXPECT_TRUE(state.takePendingLogin(newcomer, pending));
  EXPECT_TRUE(state.takePendingLogin(states[9], pending));
}

// The table is bounded by what it holds, not by a count that a few thousand
// addresses fill: by default it keeps a young start from each of more than
// twenty thousand addresses, and what it keeps stays within its bound in
// the process's own memory too.
TEST(SigninState, TheTableIsBoundedByMemoryNotByACount) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  const std::size_t bound = options.maxPendingBytes;
  EXPECT_EQ(bound, std::size_t{16} << 20);
  sso::SigninState state(options);
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  std::string url;
  const std::size_t heapBefore = mallinfo2().uordblks;
  std::size_t kept = 0;
  while (kept < 100000 &&
         !state.beginLogin(discovery, kConfig, "r", 3000, "", client(static_cast<int>(kept)), url)
              .empty()) {
    ++kept;
    clock.now += 1ms;
  }
  const std::size_t heapAfter = mallinfo2().uordblks;
  EXPECT_GE(kept, 20000u);
  EXPECT_LT(kept, 100000u) << "no bound was met";
  EXPECT_LE(kept * bytesOfOne(), bound);
  EXPECT_GT((kept + 1) * bytesOfOne(), bound);
  // What the process's heap grew by is within what the table counts.
  EXPECT_LE(heapAfter - heapBefore, kept * bytesOfOne())
      << (heapAfter - heapBefore) / kept << " bytes a start";
  // Full of single young starts, the table refuses a newcomer rather than
  // drop one of them; an address that holds one starts again in its place.
  sso::PendingLogin pending;
  const std::string newcomer =
      state.beginLogin(discovery, kConfig, "r", 4000, "", client(80000), url);
  EXPECT_TRUE(newcomer.empty()) << "a full table of single young starts took another";
  const std::string renewed = state.beginLogin(discovery, kConfig, "r", 3001, "", client(0), url);
  ASSERT_FALSE(renewed.empty());
  ASSERT_TRUE(state.takePendingLogin(renewed, pending));
  EXPECT_EQ(pending.port, 3001);
}

// A full table makes room with a start that is no longer young, whoever
// holds it, before it takes one from an address that holds several: a flood
// of one start from each of many addresses keeps nobody out for longer than
// a start is young.
TEST(SigninState, AFullTableMakesRoomWithAStartThatIsNoLongerYoung) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  // Room for five of these addresses' starts.
  options.maxPendingBytes = 5 * sso::SigninState::pendingBytes("10.0.0.1", "");
  sso::SigninState state(options);
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  std::string url;
  auto begin = [&](const std::string& client) {
    const std::string s = state.beginLogin(discovery, kConfig, "r", 3000, "", client, url);
    clock.now += 1s;
    return s;
  };
  // The oldest of one address, then two of another and two more addresses.
  const std::vector<std::string> held = {begin("10.0.0.1"), begin("10.0.0.2"), begin("10.0.0.2"),
                                         begin("10.0.0.3"), begin("10.0.0.4")};
  for (const std::string& s : held) ASSERT_FALSE(s.empty());
  // All young: the busiest address's oldest makes room.
  clock.now += options.pendingYoung - 10s;
  const std::string young = begin("10.0.0.5");
  ASSERT_FALSE(young.empty());
  sso::PendingLogin pending;
  // Once the oldest is no longer young, it goes first, though it is its
  // address's only one and another address holds two.
  clock.now += 10s;
  const std::string late = begin("10.0.0.6");
  ASSERT_FALSE(late.empty());
  const std::vector<bool> live = {false, false, true, true, true};
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(state.takePendingLogin(held[i], pending), live[i]) << i;
  }
  EXPECT_TRUE(state.takePendingLogin(young, pending));
  EXPECT_TRUE(state.takePendingLogin(late, pending));
}

TEST(SigninState, OneAddressPushesOutOnlyItsOwnPendingSignins) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  sso::SigninState state(options);
  EXPECT_EQ(options.maxPendingPerClient, 20u);
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  std::string url;
  const std::string person = state.beginLogin(discovery, kConfig, "r", 4000, "", "192.0.2.5", url);
  std::vector<std::string> flood;
  for (int i = 0; i < 1500; ++i) {
    flood.push_back(state.beginLogin(discovery, kConfig, "r", 5000, "", "198.51.100.9", url));
    clock.now += 1ms;
  }
  sso::PendingLogin pending;
  ASSERT_TRUE(state.takePendingLogin(person, pending));
  EXPECT_EQ(pending.port, 4000);
  // The flooding address keeps its newest 20.
  int kept = 0;
  for (std::size_t i = 0; i < flood.size(); ++i) {
    const bool live = state.takePendingLogin(flood[i], pending);
    EXPECT_EQ(live, i >= flood.size() - 20) << i;
    kept += live;
  }
  EXPECT_EQ(kept, 20);
  // Taken or expired entries no longer count against their address.
  for (int i = 0; i < 20; ++i) {
    flood[i] = state.beginLogin(discovery, kConfig, "r", 5000, "", "198.51.100.9", url);
  }
  clock.now += 601s;
  const std::string fresh =
      state.beginLogin(discovery, kConfig, "r", 5001, "", "198.51.100.9", url);
  EXPECT_FALSE(state.takePendingLogin(flood[0], pending));
  ASSERT_TRUE(state.takePendingLogin(fresh, pending));
  EXPECT_EQ(pending.port, 5001);
}

TEST(SigninState, AFloodFromManyAddressesPushesOutTheBusiestFirst) {
  TestClock clock;
  sso::SigninStateOptions options;
  options.clock = clock.fn();
  // Room for the person's start and a thousand of the flood's.
  options.maxPendingBytes = sso::SigninState::pendingBytes("192.0.2.5", "") +
                            1000 * sso::SigninState::pendingBytes("198.51.100.100", "");
  sso::SigninState state(options);
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  std::string url;
  const std::string person = state.beginLogin(discovery, kConfig, "r", 4000, "", "192.0.2.5", url);
  clock.now += 1ms;
  // 60 addresses start 20 each, one after another: 1,200 beside the person's.
  std::vector<std::vector<std::string>> flood(60);
  for (int a = 0; a < 60; ++a) {
    for (int i = 0; i < 20; ++i) {
      flood[a].push_back(state.beginLogin(discovery, kConfig, "r", 5000 + a, "",
                                          "198.51.100." + std::to_string(100 + a), url));
      clock.now += 1ms;
    }
  }
  sso::PendingLogin pending;
  ASSERT_TRUE(state.takePendingLogin(person, pending));
  EXPECT_EQ(pending.port, 4000);
  // The 1,000 of the flood that stay are shared out evenly, each address
  // keeping its newest.
  std::size_t kept = 0;
  for (int a = 0; a < 60; ++a) {
    std::size_t mine = 0;
    bool newerLive = false;
    for (const std::string& s : flood[a]) {
      const bool live = state.takePendingLogin(s, pending);
      EXPECT_TRUE(live || !newerLive) << a << ": an older one kept before a newer";
      newerLive = newerLive || live;
      mine += live;
    }
    EXPECT_GE(mine, 16u) << a;
    EXPECT_LE(mine, 18u) << a;
    kept += mine;
  }
  EXPECT_EQ(kept, 1000u);
}

TEST(SigninState, ConcurrentSigninsEachGetTheirOwnState) {
  sso::SigninState state;
  sso::Discovery discovery{"", "https://id/auth", "", ""};
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string url;
      for (int i = 0; i < kEach; ++i) {
        const std::string client = "10." + std::to_string(t) + "." + std::to_string(i);
        made[t].push_back(state.beginLogin(discovery, kConfig, "r", 1024 + t, "", client, url));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (auto& list : made) all.insert(list.begin(), list.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  // Two threads race to take every state: each is taken exactly once.
  std::atomic<int> taken{0};
  std::vector<std::string> order(all.begin(), all.end());
  auto taker = [&] {
    sso::PendingLogin pending;
    for (const std::string& s : order) taken += state.takePendingLogin(s, pending);
  };
  std::thread a(taker), b(taker);
  a.join();
  b.join();
  EXPECT_EQ(taken.load(), kThreads * kEach);
}

}  // namespace
