// Two requests that change one stored document at the same moment, over
// and over: every change that was answered with success must be in the
// document afterwards, and a deleted document must stay deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "team_server.h"

namespace {

using qbserver::HttpResult;
using qbteam::TeamServer;
using qbteam::texts;

// A single pass may miss the harmful interleaving, so the in-process races repeat this often; the
// tests that launch processes or delete something with many references use smaller counts of their
// own.
constexpr int kRounds = 200;

class DocumentRaces : public TeamServer {
 protected:
  static std::pair<HttpResult, HttpResult> together(const std::function<HttpResult()>& a,
                                                    const std::function<HttpResult()>& b) {
    // The qualification matters: a plain together(a, b) would find this static member first and
    // call itself without end.
    return qbserver::together(a, b);
  }
  // Nothing is sent here; the request goes out when the returned function is run. Method and path
  // are captured by copy, so the function depends only on the fixture, which must outlive it.
  std::function<HttpResult()> request(const std::string& method, const std::string& path) {
    return [this, method, path] { return call("admin", method, path); };
  }
};

TEST_F(DocumentRaces, RoleChangeAndGroupMembershipBothLand) {
  ok("admin", "POST", "/api/groups/g");
  ok("admin", "POST", "/api/users/u");
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Even rounds ask for publisher and odd ones for member, so each round's role differs from the
    // one set before it and a lost role change shows as the previous round's value.
    const std::string role = i % 2 ? "member" : "publisher";
    auto [a, b] = together(request("POST", "/api/users/u/role?value=" + role),
                           request("POST", "/api/users/u/groups?group=g"));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    const Json::Value user = doc("users/u.json");
    // Both changes are looked for in one read of the document. The whole group list is compared,
    // so a missing g, an extra group or g listed twice counts as a loss.
    if (user["role"].asString() != role || user["groups"] != texts({"g"})) ++lost;
    // With g taken out again, the next round's addition has to change the document; otherwise a
    // lost addition would be hidden by the membership from the round before.
    ok("admin", "DELETE", "/api/users/u/groups?group=g");
  }
  EXPECT_EQ(lost, 0) << "rounds in which an answered change was missing";
}

TEST_F(DocumentRaces, AServiceTokenMintedWhileItsUserIsDeletedGoesWithIt) {
  int orphans = 0;
  for (int i = 0; i < kRounds; ++i) {
    // The previous round deleted this user, so each round needs it created again before there is
    // anything to race over.
    ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
    // A name per round (t0, t1, ...) ties a token file found below to this round and not to a
    // leftover of an earlier one.
    const std::string token = "t" + std::to_string(i);
    auto [minted, deleted] = together(request("POST", "/api/users/ci/tokens?name=" + token),
                                      request("DELETE", "/api/users/ci"));
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    // Both orders are legitimate: a mint that comes first answers 200 and the deletion must then
    // remove its token, while one that comes after the deletion answers 404. The file check below
    // applies to both.
    ASSERT_TRUE(minted.status == 200 || minted.status == 404) << minted.body;
    if (exists("tokens/" + token + ".json")) ++orphans;
  }
  EXPECT_EQ(orphans, 0) << "rounds that left a token of a deleted user";
}

TEST_F(DocumentRaces, PromotionAndPublicFlagBothLand) {
  // Two builds are needed so that the promotions can alternate; promoting the same one repeatedly
  // would leave a lost promotion unnoticed.
  for (const char* build : {"b0", "b1"}) {
    call("admin", "PUT", std::string("/api/builds/") + build + "/files?path=a.txt", "x");
    ok("admin", "POST", std::string("/api/builds/") + build + "/finalize");
  }
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string build = i % 2 ? "b1" : "b0";
    // The flag changes every second round and the build every round, so four rounds cover all
    // pairs: b0 public, b1 public, b0 not public, b1 not public. Where the flag repeats its old
    // value, its request can still undo the promotion by writing back an old copy of the document.
    const bool isPublic = i % 4 < 2;
    auto [a, b] = together(request("POST", "/api/channels/web/promote?build=" + build),
                           request("POST", std::string("/api/channels/web/public?value=") +
                                               (isPublic ? "true" : "false")));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    const Json::Value channel = doc("channels/web.json");
    if (channel["build"].asString() != build || channel["public"].asBool() != isPublic) ++lost;
  }
  EXPECT_EQ(lost, 0) << "rounds in which an answered change was missing";
}

TEST_F(DocumentRaces, ADeletedChannelStaysDeleted) {
  int revived = 0;
  for (int i = 0; i < kRounds; ++i) {
    // A fresh name each round means that a file found at the end can only come from this round's
    // pair of requests.
    const std::string name = "gone-" + std::to_string(i);
    ok("admin", "POST", "/api/channels/" + name);
    auto [a, b] = together(request("DELETE", "/api/channels/" + name),
                           request("POST", "/api/channels/" + name + "/public?value=true"));
    ASSERT_EQ(a.status, 200) << a.body;
    // The flag was set before the deletion, or found the channel gone.
    ASSERT_TRUE(b.status == 200 || b.status == 404) << b.status << " " << b.body;
    // The message is checked as well as the status, so that a 404 given for some other reason does
    // not pass as the channel being gone.
    if (b.status == 404) {
      EXPECT_EQ(b.errorText(), "channel not found");
    }
    // A flag change that read the channel before the deletion and stored it afterwards would bring
    // the file back, even though both requests had been answered properly.
    if (exists("channels/" + name + ".json")) ++revived;
  }
  EXPECT_EQ(revived, 0) << "deleted channels that came back";
}

// Follows, or assignments of the channel to a group, sent one after another
// while the channel is deleted: afterwards no user and no group names the
// channel. Other users follow the channel too, so that the deletion has a
// while of work between its first change and the removal of the channel.
TEST_F(DocumentRaces, NoFollowOrGroupOutlivesItsChannelsDeletion) {
  constexpr int kFollowers = 48;
  // Fewer rounds than elsewhere, because each one first sends 48 follows: 2 kinds of write times
  // 40 deletions times 48 is 3840 requests of preparation.
  constexpr int kDeletions = 40;
  ok("admin", "POST", "/api/users/f");
  ok("admin", "POST", "/api/groups/g");
  for (int k = 0; k < kFollowers; ++k) ok("admin", "POST", "/api/users/w" + std::to_string(k));
  // One row per kind of reference to a channel: where to send it, which stored document receives
  // it and which list in that document holds the names. The same path serves for adding with POST
  // and removing with DELETE.
  struct Write {
    const char* name;
    std::string path;  // the channel's name goes at the end
    std::string document;
    const char* member;
  };
  const Write writes[] = {
      {"follow", "/api/users/f/channels?channel=", "users/f.json", "follows"},
      {"group channel", "/api/groups/g/channels?channel=", "groups/g.json", "channels"},
  };
  for (const Write& w : writes) {
    int dangling = 0;
    for (int i = 0; i < kDeletions; ++i) {
      const std::string name = std::string("short-") + std::to_string(i);
      ok("admin", "POST", "/api/channels/" + name);
      for (int k = 0; k < kFollowers; ++k) {
        ok("admin", "POST", "/api/users/w" + std::to_string(k) + "/channels?channel=" + name);
      }
      // The writes go on until one finds the channel gone.
      std::latch go(2);
      // Capturing by reference is sound because the thread is joined before the latch, the name
      // and the table row go out of scope.
      std::thread writer([&] {
        go.arrive_and_wait();
        while (true) {
          HttpResult r = call("admin", "POST", w.path + name);
          // A failed assertion in here returns from the lambda only: it ends the writer, and the
          // test thread still reaches its join.
          ASSERT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
          if (r.status == 404) break;
        }
      });
      go.arrive_and_wait();
      HttpResult deleted = call("admin", "DELETE", "/api/channels/" + name);
      // The join comes before the assertion on the deletion, since a failed ASSERT returns from
      // the test and destroying a thread that is still joinable terminates the program. It also
      // ensures that the last write has been answered before the document is read.
      writer.join();
      ASSERT_EQ(deleted.status, 200) << deleted.body;
      const Json::Value written = doc(w.document);
      // A document without this list gives a null value, which iterates as empty and so counts as
      // no leftover.
      for (const Json::Value& item : written[w.member]) {
        if (item.asString() == name) ++dangling;
      }
      ok("admin", "DELETE", w.path + name);
    }
    EXPECT_EQ(dangling, 0) << w.name << ": names of deleted channels left behind";
  }
}

// Members added to a group again and again, by several clients at once,
// while the group is deleted: afterwards no user names the group. The
// deletion drops the group from its members one after another, so an
// addition to a member it has passed would outlive it unless the two are
// kept apart.
TEST_F(DocumentRaces, NoMembershipOutlivesItsGroupsDeletion) {
  constexpr int kMembers = 48;
  constexpr int kDeletions = 10;
  constexpr int kWriters = 8;
  auto memberName = [](int k) { return "w" + std::to_string(k); };
  for (int k = 0; k < kMembers; ++k) ok("admin", "POST", "/api/users/" + memberName(k));
  int dangling = 0;
  for (int i = 0; i < kDeletions; ++i) {
    const std::string name = "short-" + std::to_string(i);
    ok("admin", "POST", "/api/groups/" + name);
    // Every member is in the group beforehand, so the deletion has 48 users to go through. A
    // writer's addition repeats an existing membership until the deletion has passed that user,
    // and from then on it would be a real change.
    for (int k = 0; k < kMembers; ++k) {
      ok("admin", "POST", "/api/users/" + memberName(k) + "/groups?group=" + name);
    }
    // Each writer goes round the members in steps of its own, which spread
    // its additions over the order in which the deletion visits them, until
    // one finds the group gone.
    std::latch go(kWriters + 1);
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
      // The writer's number t is copied because the loop variable moves on while the threads run;
      // the rest is shared by reference and outlives them through the joins below.
      writers.emplace_back([&, t] {
        go.arrive_and_wait();
        // 17 and 48 have no common factor, so a writer reaches all 48 members before repeating
        // one. In round 0 the writers start at 0, 5, 10 and so on up to 35, and writer 0 goes 0,
        // 17, 34, 3, 20.
        for (int k = (i + 5 * t) % kMembers;; k = (k + 17) % kMembers) {
          HttpResult r =
              call("admin", "POST", "/api/users/" + memberName(k) + "/groups?group=" + name);
          ASSERT_TRUE(r.status == 200 || r.status == 404) << r.status << " " << r.body;
          if (r.status == 404) {
            EXPECT_EQ(r.errorText(), "group does not exist - create it first");
            break;
          }
        }
      });
    }
    go.arrive_and_wait();
    HttpResult deleted = call("admin", "DELETE", "/api/groups/" + name);
    // All writers are joined before the assertion, as a return with a joinable thread in the
    // vector would terminate the program. After this no addition is under way, so the scan sees
    // the final state.
    for (std::thread& writer : writers) writer.join();
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    for (int k = 0; k < kMembers; ++k) {
      const Json::Value user = doc("users/" + memberName(k) + ".json");
      for (const Json::Value& item : user["groups"]) {
        if (item.asString() == name) ++dangling;
      }
    }
  }
  EXPECT_EQ(dangling, 0) << "memberships of deleted groups left behind";
}

// The offline schedule command changes the daily time while the server's
// schedule route changes the number kept, over and over: neither change is
// undone by the other, although they come from two processes.
TEST_F(DocumentRaces, OfflineAndServerScheduleChangesBothLand) {
  Json::Value settings(Json::objectValue);
  for (const char* member : {"endpoint", "bucket", "access_key", "secret_key", "key_file"}) {
    settings[member] = "unused";
  }
  settings["daily_at"] = "";
  settings["keep"] = 0;
  // The settings are stored before either side starts, so both change members of one existing
  // document.
  put("backup.json", settings);
  constexpr int kOfflineRounds = 40;
  int lostTimes = 0;
  int lostKeeps = 0;
  for (int i = 0; i < kOfflineRounds; ++i) {
    char time[6];
    // The minutes equal the round number, so each round's time is new and a lost change shows as
    // an older one: round 25 gives "01:25". With i below 40 the text has five characters, which
    // fill the buffer together with the terminating null.
    std::snprintf(time, sizeof time, "%02d:%02d", i % 24, i);
    std::atomic<bool> stop{false};
    // Only the server thread writes this, and it is read after the join, so it needs no atomic,
    // unlike stop, which is shared while both threads run. The initial -1 equals no number sent,
    // so a round without an answered change counts as lost.
    int lastKeep = -1;
    std::thread server([&] {
      for (int keep = 1; !stop; ++keep) {
        HttpResult r =
            call("admin", "PUT", "/api/backup/config", "{\"keep\": " + std::to_string(keep) + "}");
        if (r.status != 200) break;
        // Recorded only after a 200, so the comparison below is with the last change the server
        // confirmed.
        lastKeep = keep;
      }
    });
    qbtest::RunResult offline =
        qbserver::runProgram({"backup", "schedule", time, "--data-dir", data_});
    // The server goes on writing until the offline command has ended, so its requests fall before,
    // during and possibly after the offline change. The join then lets a request in flight finish
    // before the document is read.
    stop = true;
    server.join();
    ASSERT_EQ(offline.exitCode, 0) << offline.err;
    const Json::Value stored = doc("backup.json");
    if (stored["daily_at"].asString() != time) ++lostTimes;
    if (stored["keep"].asInt() != lastKeep) ++lostKeeps;
  }
  EXPECT_EQ(lostTimes, 0) << "offline changes undone by the server";
  EXPECT_EQ(lostKeeps, 0) << "server changes undone by the offline command";
}

TEST_F(DocumentRaces, DisableAndDemotionSurviveEditsOfTheSameUser) {
  ok("admin", "POST", "/api/groups/g");
  ok("admin", "POST", "/api/users/x?role=admin");
  // Each row carries its own test for having landed, so the loop can judge an edit without knowing
  // which member it touches.
  struct Edit {
    std::string path;  // the edit sent beside the admin's decision
    std::string undo;  // sent afterwards to start the next round afresh
    std::function<bool(const Json::Value&)> landed;
  };
  const std::vector<Edit> edits = {
      {"/api/users/x/profile?display_name=Round", "/api/users/x/profile?display_name=",
       [](const Json::Value& u) { return u["display_name"].asString() == "Round"; }},
      {"/api/users/x/channels?channel=web", "/api/users/x/channels?channel=web",
       [](const Json::Value& u) { return u["follows"] == texts({"web"}); }},
      {"/api/users/x/groups?group=g", "/api/users/x/groups?group=g",
       [](const Json::Value& u) { return u["groups"] == texts({"g"}); }},
  };
  int lostDecisions = 0;
  int lostEdits = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Three edits against two decisions give all six pairs in six rounds: round 0 disables beside
    // the profile edit, round 1 demotes beside the follow, round 5 demotes beside the group.
    const Edit& edit = edits[i % edits.size()];
    const bool disable = i % 2 == 0;
    const std::string decision =
        disable ? "/api/users/x/disabled?value=true" : "/api/users/x/role?value=member";
    auto [a, b] = together(request("POST", decision), request("POST", edit.path));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    const Json::Value user = doc("users/x.json");
    if (disable ? !user["disabled"].asBool() : user["role"].asString() != "member") {
      ++lostDecisions;
    }
    if (!edit.landed(user)) ++lostEdits;
    // Undo both, one after the other.
    ok("admin", edit.path.find("profile") != std::string::npos ? "POST" : "DELETE", edit.undo);
    // The decision has to be reversed too: a user still disabled from round 0 would make round 2
    // look right even if its own disable had been lost.
    ok("admin", "POST",
       disable ? "/api/users/x/disabled?value=false" : "/api/users/x/role?value=admin");
  }
  EXPECT_EQ(lostDecisions, 0) << "disables or demotions undone by a concurrent edit";
  EXPECT_EQ(lostEdits, 0) << "edits undone by a concurrent disable or demotion";
}

TEST_F(DocumentRaces, InviteRedemptionAndRoleChangeBothLand) {
  ok("admin", "POST", "/api/groups/g");
  ok("admin", "POST", "/api/users/inv");
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Each round redeems a new invite that carries group g, so the redemption has to write the
    // group into the same user document that the role change writes.
    const std::string code =
        ok("admin", "POST", "/api/invites?user=inv&groups=g")["code"].asString();
    const std::string role = i % 2 ? "member" : "publisher";
    auto [a, b] =
        together([&] { return call("none", "POST", "/api/invites/redeem?machine=m&code=" + code); },
                 request("POST", "/api/users/inv/role?value=" + role));
    ASSERT_EQ(a.status, 200) << a.body;
    ASSERT_EQ(b.status, 200) << b.body;
    const Json::Value user = doc("users/inv.json");
    if (user["role"].asString() != role || user["groups"] != texts({"g"})) ++lost;
    // Taking g away makes the next redemption add it anew, so that a lost one shows.
    ok("admin", "DELETE", "/api/users/inv/groups?group=g");
  }
  EXPECT_EQ(lost, 0) << "rounds in which an answered change was missing";
}

// Two offline creations of one thing at once, as two real processes, round
// after round: exactly one succeeds, the other is told that the thing
// already exists and ends with 1, and what the winner printed is what is
// stored.
constexpr int kOfflineRounds = 20;

std::pair<qbtest::RunResult, qbtest::RunResult> offlineTogether(const std::vector<std::string>& a,
                                                                const std::vector<std::string>& b) {
  // Three parties meet at the latch: the two launching threads and the caller. Each thread fills
  // its own result, read only after the joins, and the pair keeps the order of the arguments.
  std::latch go(3);
  qbtest::RunResult ra, rb;
  std::thread ta([&] {
    go.arrive_and_wait();
    ra = qbserver::runProgram(a);
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    rb = qbserver::runProgram(b);
  });
  go.arrive_and_wait();
  ta.join();
  tb.join();
  return {ra, rb};
}

// The token an offline "token create" printed on its last line.
std::string printedToken(const std::string& out) {
  // For "made\n  abc\n" this drops the final newline, the next line keeps "  abc" and the last
  // returns "abc". Text without an inner newline is used whole, because npos + 1 wraps to 0.
  std::string line = out.substr(0, out.find_last_not_of('\n') + 1);
  line = line.substr(line.rfind('\n') + 1);
  // The output must hold a line with something other than spaces; otherwise the search gives npos
  // and substr throws std::out_of_range.
  return line.substr(line.find_first_not_of(' '));
}

TEST_F(DocumentRaces, OfTwoOfflineUserCreationsExactlyOneSucceeds) {
  for (int i = 0; i < kOfflineRounds; ++i) {
    const std::string name = "u" + std::to_string(i);
    auto [a, b] =
        offlineTogether({"user", "create", name, "--role", "admin", "--data-dir", data_},
                        {"user", "create", name, "--role", "member", "--data-dir", data_});
    // Comparing the two outcomes for inequality is an exclusive or: it fails when both succeed and
    // also when both fail.
    ASSERT_NE(a.exitCode == 0, b.exitCode == 0)
        << name << ": " << a.exitCode << " " << a.err << " / " << b.exitCode << " " << b.err;
    const qbtest::RunResult& loser = a.exitCode == 0 ? b : a;
    EXPECT_EQ(loser.exitCode, 1);
    EXPECT_EQ(loser.err, "user '" + name + "' already exists\n");
    EXPECT_EQ(loser.out, "");
    // The two commands differ only in the role, so the role identifies the winner, and both its
    // printed line and the stored user must show that one.
    const std::string role = a.exitCode == 0 ? "admin" : "member";
    const qbtest::RunResult& winner = a.exitCode == 0 ? a : b;
    EXPECT_NE(winner.out.find("(role: " + role + ")"), std::string::npos) << winner.out;
    EXPECT_EQ(doc("users/" + name + ".json")["role"].asString(), role) << name;
  }
}

TEST_F(DocumentRaces, OfTwoOfflineTokenCreationsExactlyOneSucceedsAndItsTokenWorks) {
  for (int i = 0; i < kOfflineRounds; ++i) {
    const std::string name = "t" + std::to_string(i);
    const std::vector<std::string> create = {"token", "create",     name, "--user",
                                             "mem",   "--data-dir", data_};
    auto [a, b] = offlineTogether(create, create);
    ASSERT_NE(a.exitCode == 0, b.exitCode == 0)
        << name << ": " << a.exitCode << " " << a.err << " / " << b.exitCode << " " << b.err;
    const qbtest::RunResult& loser = a.exitCode == 0 ? b : a;
    const qbtest::RunResult& winner = a.exitCode == 0 ? a : b;
    EXPECT_EQ(loser.exitCode, 1);
    EXPECT_EQ(loser.err, "token '" + name + "' already exists\n");
    EXPECT_EQ(loser.out, "");
    // The commands are identical, so the stored name could not tell whose token was kept. Signing
    // in with the winner's printed token does: had the loser replaced the record, that token would
    // no longer be accepted.
    HttpResult me = call(printedToken(winner.out), "GET", "/api/me");
    EXPECT_EQ(me.status, 200) << name << ": " << winner.out;
    EXPECT_EQ(me.json()["name"].asString(), "mem");
  }
}

TEST_F(DocumentRaces, AnOfflineTokenCreationAndTheServersMintOfOneNameDoNotBothSucceed) {
  // Created once, outside the loop, since here the rounds compete for the token's name and the
  // user stays.
  ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
  for (int i = 0; i < kOfflineRounds; ++i) {
    const std::string name = "s" + std::to_string(i);
    qbtest::RunResult offline;
    HttpResult minted;
    std::latch go(3);
    std::thread ta([&] {
      go.arrive_and_wait();
      offline =
          qbserver::runProgram({"token", "create", name, "--user", "ci", "--data-dir", data_});
    });
    std::thread tb([&] {
      go.arrive_and_wait();
      minted = call("admin", "POST", "/api/users/ci/tokens?name=" + name);
    });
    go.arrive_and_wait();
    ta.join();
    tb.join();
    // An exit code on one side and an HTTP status on the other are each reduced to success or not,
    // and exactly one may be true.
    ASSERT_NE(offline.exitCode == 0, minted.status == 200)
        << name << ": " << offline.exitCode << " " << offline.err << " / " << minted.status << " "
        << minted.body;
    // Filled from whichever side won, the offline command's last line or the server's JSON answer,
    // so that one sign-in below checks both cases.
    std::string token;
    if (offline.exitCode == 0) {
      EXPECT_EQ(minted.status, 409);
      EXPECT_EQ(minted.errorText(), "token name already exists");
      token = printedToken(offline.out);
    } else {
      EXPECT_EQ(offline.exitCode, 1);
      EXPECT_EQ(offline.err, "token '" + name + "' already exists\n");
      token = minted.json()["token"].asString();
    }
    HttpResult me = call(token, "GET", "/api/me");
    EXPECT_EQ(me.status, 200) << name;
    EXPECT_EQ(me.json()["name"].asString(), "ci");
  }
}

}  // namespace
