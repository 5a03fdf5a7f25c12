// Names that outlive their holder: a user, group or channel is deleted and a
// new one takes its name. Nothing of the earlier holder reaches the next
// one: no token of the deleted user authenticates the new user, no
// publisher allowed on the old channel may publish into the new one, and no
// membership, follow or allow-list given to the new group or channel is
// taken away by the cleanup of the old one.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "signin_store.h"
#include "sso/config.h"
#include "sso/core_store.h"
#include "sso/provisioning.h"
#include "store/text_rules.h"
#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;
using qbteam::parse;
using qbteam::texts;

class EarlierHolders : public qbteam::TeamServer {
 protected:
  // A deletion that changes thousands of documents takes a while on a loaded
  // machine.
  static constexpr long kLongCall = 600;

  // A token document for the user, the way the server stores one; bound to
  // the user's id when boundTo is given, else in the form of a server from
  // before tokens were bound. Returns the token.
  std::string plantToken(const std::string& tokenName, const std::string& user,
                         const std::string& boundTo, const std::string& createdAt) {
    const std::string token = server::randomString(48);
    Json::Value doc(Json::objectValue);
    doc["schema_version"] = 1;
    doc["name"] = tokenName;
    if (!user.empty()) doc["user"] = user;
    if (!boundTo.empty()) doc["user_id"] = boundTo;
    doc["token_hash"] = server::hashSecret(token);
    doc["created_at"] = createdAt;
    put("tokens/" + tokenName + ".json", doc);
    return token;
  }

  // A user document as a server from before tokens were bound wrote it.
  void plantOlderUser(const std::string& name, const std::string& createdAt) {
    Json::Value doc(Json::objectValue);
    doc["schema_version"] = 1;
    doc["name"] = name;
    doc["role"] = "member";
    doc["groups"] = Json::Value(Json::arrayValue);
    doc["created_at"] = createdAt;
    put("users/" + name + ".json", doc);
  }

  std::string meName(const std::string& token) {
    const HttpResult r = call(token, "GET", "/api/me");
    return r.status == 200 ? r.json()["name"].asString() : std::to_string(r.status);
  }
};

TEST_F(EarlierHolders, ADeletionThatCannotRemoveATokenLeavesTheUserToBeDeletedAgain) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
  const std::string old =
      ok("admin", "POST", "/api/users/ci/tokens?name=ci-one")["token"].asString();
  ok("admin", "POST", "/api/invites?user=ci2");
  {
    qbteam::Frozen frozen(path("tokens"));
    if (!frozen.frozen()) return;
    const HttpResult refused = call("admin", "DELETE", "/api/users/ci");
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(refused.errorText(), "could not delete the user's tokens");
  }
  // The user is still there, with its token, and can be deleted again.
  EXPECT_TRUE(exists("users/ci.json"));
  EXPECT_EQ(meName(old), "ci");
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/ci"),
            parse(R"({"deleted": "ci", "tokens_removed": 1})"));
  EXPECT_FALSE(exists("tokens/ci-one.json"));

  ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
  EXPECT_EQ(call(old, "GET", "/api/me").status, 401);
}

// Groups named by a pending invite: the invite gives only groups that exist
// when it is redeemed, and never a later group that took the name.
class InvitedGroups : public EarlierHolders {
 protected:
  HttpResult redeem(const std::string& code) {
    return call("none", "POST", "/api/invites/redeem?code=" + code + "&machine=m1");
  }
  Json::Value inviteGroups(const std::string& id) {
    const Json::Value listed = ok("admin", "GET", "/api/invites");
    for (const Json::Value& invite : listed["invites"]) {
      if (invite["id"].asString() == id) return invite["groups"];
    }
    ADD_FAILURE() << "no invite " << id;
    return Json::Value();
  }
  Json::Value members(const std::string& group) {
    const Json::Value listed = ok("admin", "GET", "/api/groups");
    for (const Json::Value& g : listed["groups"]) {
      if (g["name"].asString() == group) return g["members"];
    }
    ADD_FAILURE() << "no group " << group;
    return Json::Value();
  }
  // A new "big" that gives the channel "secret".
  void makeSecretBig() {
    ok("admin", "POST", "/api/groups/big");
    ok("admin", "POST", "/api/channels/secret");
    ok("admin", "POST", "/api/groups/big/channels?channel=secret");
  }
  // Carol redeemed her invite and holds neither the new big nor its channel.
  void expectCarolOutsideTheNewBig(const std::string& code) {
    const HttpResult r = redeem(code);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["groups"], texts({})) << r.body;
    EXPECT_EQ(r.json()["channels"], texts({})) << r.body;
    EXPECT_EQ(doc("users/carol.json")["groups"], texts({}));
    EXPECT_EQ(members("big"), texts({}));
    EXPECT_EQ(ok(r.json()["token"].asString(), "GET", "/api/me")["channels"], texts({}));
  }
};

TEST_F(InvitedGroups, ADeletedGroupLeavesThePendingInvitesThatNamedIt) {
  ok("admin", "POST", "/api/groups/big");
  ok("admin", "POST", "/api/groups/crew");
  const Json::Value invite = ok("admin", "POST", "/api/invites?user=carol&groups=big,crew");
  ok("admin", "DELETE", "/api/groups/big");
  EXPECT_EQ(inviteGroups(invite["id"].asString()), texts({"crew"}));
  const fs::file_status stored =
      fs::status(path("invites/" + server::hashSecret(invite["code"].asString()) + ".json"));
  EXPECT_EQ(stored.permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
      << "the changed invite stays private";
  ok("admin", "DELETE", "/api/groups/crew");
  makeSecretBig();
  expectCarolOutsideTheNewBig(invite["code"].asString());
}

// An invite that still names a group that is gone (stored by an earlier
// server): redeemed while no group has the name, and while a new one has it.
TEST_F(InvitedGroups, ARedemptionJoinsOnlyGroupsThatExistThen) {
  const std::string code = server::randomString(24);
  Json::Value stored(Json::objectValue);
  stored["schema_version"] = 1;
  stored["id"] = "oldinvit";
  stored["user"] = "carol";
  stored["groups"] = texts({"big"});
  stored["expires_epoch"] = static_cast<Json::Int64>(std::time(nullptr) + 86400);
  stored["created_at"] = "2025-01-01T00:00:00Z";
  put("invites/" + server::hashSecret(code) + ".json", stored);
  Json::Value second = stored;
  const std::string later = server::randomString(24);
  second["id"] = "oldinvi2";
  second["user"] = "dave";
  put("invites/" + server::hashSecret(later) + ".json", second);

  // No "big" yet: carol is made without it, and a "big" made later is not hers.
  const HttpResult r = redeem(code);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["groups"], texts({}));
  EXPECT_EQ(doc("users/carol.json")["groups"], texts({}));
  makeSecretBig();
  EXPECT_EQ(members("big"), texts({}));

  // A removal of "big" cut short after its first step (the server stopped)
  // is finished when the server starts again, the invites included.
  ok("admin", "POST", "/api/invites?user=erin&groups=big");
  server_.reset();
  fs::rename(path("groups/big.json"), path("groups/big.removing"));
  server_ = std::make_unique<qbserver::Server>(options_);
  ASSERT_TRUE(qbteam::eventually([&] { return !exists("groups/big.removing"); }));
  EXPECT_EQ(inviteGroups("oldinvi2"), texts({}));
  const Json::Value listed = ok("admin", "GET", "/api/invites");
  ASSERT_EQ(listed["invites"].size(), 2u);
  for (const Json::Value& invite : listed["invites"]) {
    EXPECT_EQ(invite["groups"], texts({})) << invite["user"];
  }
}

// The leftovers of a deletion that stopped after the user was gone (as a
// server before this one deleted, or a user document removed by hand):
// tokens bound to the earlier holder, and tokens in the older forms without
// a binding. Whoever creates the name anew, none of them is the new user's.
TEST_F(EarlierHolders, NoTokenOfAnEarlierHolderAuthenticatesTheNextOne) {
  ok("admin", "POST", "/api/groups/crew");
  struct Creator {
    const char* how;
    // Creates "bob" again; returns a token of the new bob, or empty text when
    // the way of creating hands out none.
    std::function<std::string()> create;
  };
  const std::vector<Creator> creators = {
      {"admin route",
       [&] {
         ok("admin", "POST", "/api/users/bob");
         return std::string();
       }},
      {"invite",
       [&] {
         const std::string code =
             ok("admin", "POST", "/api/invites?user=bob&groups=crew")["code"].asString();
         return ok("none", "POST", "/api/invites/redeem?code=" + code + "&machine=pc")["token"]
             .asString();
       }},
      {"offline user create",
       [&] {
         EXPECT_EQ(qbserver::runProgram({"user", "create", "bob", "--data-dir", data_}).exitCode,
                   0);
         return std::string();
       }},
      {"offline token create", [&] { return qbserver::mintToken(data_, "bob", "member"); }},
  };
  for (const Creator& creator : creators) {
    SCOPED_TRACE(creator.how);
    // The earlier bob as the server makes it now, with its bound token.
    const std::string code = ok("admin", "POST", "/api/invites?user=bob")["code"].asString();
    const std::string bound =
        ok("none", "POST", "/api/invites/redeem?code=" + code + "&machine=early")["token"]
            .asString();
    ASSERT_EQ(meName(bound), "bob");
    fs::remove(path("users/bob.json"));
    // An earlier bob from before tokens were bound, with its tokens: one that
    // names its user, and one of the oldest form that does not.
    plantOlderUser("bob", "2025-01-01T00:00:00Z");
    const std::string older = plantToken("bob-older", "bob", "", "2025-01-02T00:00:00Z");
    const std::string oldest = plantToken("bob", "", "", "2025-01-02T00:00:00Z");
    EXPECT_EQ(meName(older), "bob") << "an older token still works for its own user";
    EXPECT_EQ(meName(oldest), "bob");
    fs::remove(path("users/bob.json"));

    const std::string fresh = creator.create();
    ASSERT_TRUE(exists("users/bob.json"));
    EXPECT_TRUE(doc("users/bob.json")["id"].isString());
    for (const std::string& token : {bound, older, oldest}) {
      EXPECT_EQ(call(token, "GET", "/api/me").status, 401);
      EXPECT_EQ(call(token, "GET", "/api/channels").status, 401);
    }
    if (!fresh.empty()) {
      EXPECT_EQ(meName(fresh), "bob");
    }
    EXPECT_EQ(ok("admin", "DELETE", "/api/users/bob")["deleted"].asString(), "bob");
    for (const auto& entry : fs::directory_iterator(path("tokens"))) {
      EXPECT_NE(doc("tokens/" + entry.path().filename().string())["user"].asString(), "bob")
          << entry.path();
    }
  }
}

// A token made before the user of its name existed was made for an earlier
// holder too, even where both come from before tokens were bound.
TEST_F(EarlierHolders, AnOlderTokenMintedBeforeItsUserWasCreatedIsRefused) {
  plantOlderUser("amy", "2025-03-01T12:00:00Z");
  struct Case {
    const char* createdAt;
    long status;
  };
  const std::vector<Case> cases = {
      {"2025-02-28T23:59:59Z", 401}, {"2025-03-01T11:59:59Z", 401}, {"2025-03-01T12:00:00Z", 200},
      {"2025-07-01T00:00:00Z", 200}, {"not a time", 200},
  };
  for (const Case& c : cases) {
    const std::string token = plantToken("amy-laptop", "amy", "", c.createdAt);
    EXPECT_EQ(call(token, "GET", "/api/me").status, c.status) << c.createdAt;
  }
  // A token bound to another holder of the name is refused, whatever its time.
  EXPECT_EQ(
      call(plantToken("amy-bound", "amy", "someone-else", "2026-01-01T00:00:00Z"), "GET", "/api/me")
          .status,
      401);
}

// The server is killed while it deletes a user with many tokens, again and
// again: each time the user is either still there (and can be deleted
// again) or gone with all its tokens, and after the name is created anew no
// token of the earlier holder authenticates.
TEST_F(EarlierHolders, AKilledDeletionLeavesNoTokenForTheNextHolder) {
  constexpr int kRounds = 6;
  constexpr int kFiller = 3000;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ok("admin", "POST", "/api/users/victim");
    const std::string id = doc("users/victim.json")["id"].asString();
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i) {
      tokens.push_back(
          plantToken("victim-" + std::to_string(i), "victim", id, server::isoTimeNow()));
    }
    for (int i = 0; i < kFiller; ++i) {
      Json::Value filler(Json::objectValue);
      filler["schema_version"] = 1;
      filler["name"] = "victim-filler-" + std::to_string(i);
      filler["user"] = "victim";
      if (!id.empty()) filler["user_id"] = id;
      filler["token_hash"] = std::string(58, '0') + std::to_string(100000 + i);
      filler["created_at"] = "2025-01-01T00:00:00Z";
      put("tokens/victim-filler-" + std::to_string(i) + ".json", filler);
    }
    for (const std::string& token : tokens) ASSERT_EQ(meName(token), "victim");
    auto tokenFiles = [&] {
      std::size_t n = 0;
      std::error_code ec;
      for (fs::directory_iterator it(path("tokens"), ec), end; !ec && it != end; it.increment(ec))
        ++n;
      return n;
    };
    const std::size_t before = tokenFiles();

    std::atomic<bool> answered{false};
    std::thread deletion([&] {
      call("admin", "DELETE", "/api/users/victim", "", kLongCall);
      answered = true;
    });
    // Killed once the deletion is under way (or over).
    while (tokenFiles() == before && exists("users/victim.json") && !answered) {
      std::this_thread::yield();
    }
    killAndRestart();
    deletion.join();

    if (exists("users/victim.json")) {
      EXPECT_EQ(ok("admin", "DELETE", "/api/users/victim")["deleted"].asString(), "victim");
    }
    int leftOver = 0;
    for (const auto& entry : fs::directory_iterator(path("tokens"))) {
      if (doc("tokens/" + entry.path().filename().string())["user"].asString() == "victim") {
        ++leftOver;
      }
    }
    EXPECT_EQ(leftOver, 0) << "tokens of the deleted user";
    ok("admin", "POST", "/api/users/victim");
    for (const std::string& token : tokens) EXPECT_EQ(call(token, "GET", "/api/me").status, 401);
    ok("admin", "DELETE", "/api/users/victim");
  }
}

// What a group or channel named "big" gives its many users (a membership, a
// follow, a place on a publisher's allow-list), and how a user is given it
// again once the name is created anew.
struct Holding {
  const char* kind;
  const char* record;  // the route of the group or channel
  const char* member;  // the list of a user document that names it
  const char* giveTo;  // the route that gives it to a user (the user's name goes in %s)
  const char* stillDeleted;
};
const Holding kHoldings[] = {
    {"group", "/api/groups/big", "groups", "/api/users/%s/groups?group=big",
     "group 'big' is still being deleted"},
    {"channel", "/api/channels/big", "follows", "/api/users/%s/channels?channel=big",
     "channel 'big' is still being deleted"},
    {"channel", "/api/channels/big", "channels", "/api/users/%s/role?value=publisher&channels=big",
     "channel 'big' is still being deleted"},
};

class BigHolders : public EarlierHolders {
 protected:
  static constexpr int kUsers = 2000;
  static std::string user(int i) { return "u" + std::to_string(i); }

  // The record, and kUsers users that it is given to.
  void makeBig(const Holding& h) {
    ok("admin", "POST", h.record);
    const Json::Value model = doc("users/mem.json");
    for (int i = 0; i < kUsers; ++i) {
      Json::Value u = model;
      u["name"] = user(i);
      u[h.member] = texts({"big"});
      put("users/" + user(i) + ".json", u);
    }
  }

  std::string giveTo(const Holding& h, int i) {
    std::string route = h.giveTo;
    return route.replace(route.find("%s"), 2, user(i));
  }

  bool holds(const Holding& h, int i) {
    const Json::Value stored = doc("users/" + user(i) + ".json");
    for (const Json::Value& item : stored[h.member]) {
      if (item.asString() == "big") return true;
    }
    return false;
  }

  // Creates the record anew as soon as the server lets it: until then every
  // try is refused because the earlier one is still being deleted.
  void createAgain(const Holding& h) {
    while (true) {
      const HttpResult r = call("admin", "POST", h.record);
      if (r.status == 200) return;
      ASSERT_EQ(r.status, 409) << r.body;
      ASSERT_EQ(r.errorText(), h.stillDeleted);
    }
  }

  std::string documentOf(const Holding& h) { return std::string(h.kind) + "s/big.json"; }
};

// The big record is deleted and created again at once, and some of its
// earlier users are given the new one (answered 200): when the deletion has
// answered, every one of them still holds it.
TEST_F(BigHolders, WhatTheNewHolderOfANameIsGivenIsNotTakenByTheOldOnesDeletion) {
  for (const Holding& h : kHoldings) {
    SCOPED_TRACE(std::string(h.kind) + " in " + h.member);
    makeBig(h);
    std::atomic<bool> answered{false};
    HttpResult deletion;
    std::thread remover([&] {
      deletion = call("admin", "DELETE", h.record, "", kLongCall);
      answered = true;
    });
    while (exists(documentOf(h)) && !answered) std::this_thread::yield();
    createAgain(h);
    std::vector<int> given;
    for (int i = 0; i < kUsers; i += kUsers / 20) {
      const HttpResult r = call("admin", "POST", giveTo(h, i));
      EXPECT_EQ(r.status, 200) << r.body;
      given.push_back(i);
    }
    remover.join();
    ASSERT_EQ(deletion.status, 200) << deletion.body;
    for (int i : given) EXPECT_TRUE(holds(h, i)) << user(i) << " lost the new " << h.kind;
    int stillHeld = 0;
    for (int i = 0; i < kUsers; ++i) stillHeld += holds(h, i) ? 1 : 0;
    EXPECT_EQ(stillHeld, static_cast<int>(given.size()));
    ok("admin", "DELETE", h.record);
  }
}

// The server is killed while it removes the big record from its users: when
// it starts again it finishes that removal before the name can be created
// anew, so the new record holds none of the old one's users.
TEST_F(BigHolders, ARemovalCutShortIsFinishedBeforeTheNameIsFreeAgain) {
  for (const Holding& h : kHoldings) {
    SCOPED_TRACE(std::string(h.kind) + " in " + h.member);
    makeBig(h);
    std::atomic<bool> answered{false};
    std::thread remover([&] {
      call("admin", "DELETE", h.record, "", kLongCall);
      answered = true;
    });
    while (exists(documentOf(h)) && !answered) std::this_thread::yield();
    killAndRestart();
    remover.join();
    createAgain(h);
    for (int i = 0; i < kUsers; ++i) ASSERT_FALSE(holds(h, i)) << user(i) << " " << h.kind;
    ok("admin", "DELETE", h.record);
  }
}

// A sign-in that creates the name anew: the earlier holder's tokens are not
// the signed-in user's.
TEST(EarlierHolderSignIn, NoTokenOfAnEarlierHolderAuthenticatesASignedInUser) {
  qbtest::TempDir dir("earlier-signin");
  server::ServerState core(dir.path(), {});
  core.paths.createRecordFolders();
  sso::Config config;
  config.issuer = "https://id.example.com";
  config.client_id = "qb";
  config.mapping = sso::mappingWithDefaults();
  server::SigninStore store(core);
  sso::Provisioner provisioner{store};

  server::NewUser earlier;
  earlier.name = "tom";
  ASSERT_TRUE(server::createUser(core, earlier));
  const std::string old = server::createToken(core, "tom-laptop", "tom");
  ASSERT_EQ(server::authenticateToken(core, old)["name"].asString(), "tom");
  fs::remove(core.paths.user("tom"));

  Json::Value claims;
  ASSERT_TRUE(server::parseJson(R"({"sub":"s-1","preferred_username":"tom"})", claims));
  Json::Value result;
  std::string message;
  ASSERT_TRUE(provisioner.provisionSsoUser(config, claims, result, message)) << message;
  ASSERT_EQ(result["user"].asString(), "tom");
  EXPECT_EQ(server::authenticateToken(core, result["token"].asString())["name"].asString(), "tom");
  EXPECT_TRUE(server::authenticateToken(core, old).isNull());
}

}  // namespace
