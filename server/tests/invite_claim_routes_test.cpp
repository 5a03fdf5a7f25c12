// Invites, access requests and the first-run claim over HTTP against the
// running server: minting, listing, revoking and redeeming invites, the road
// from an access request to an approved and redeemed invite, and claiming a
// fresh server with its PIN.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <thread>

#include "qbtest/process.h"
#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbteam::HttpResult;
using qbteam::parse;
using qbteam::texts;

// The invite document stored for a code: invites/<BLAKE3 of the code>.json.
std::string inviteFile(const std::string& code) {
  // The code goes to b3sum on standard input with no newline added, so the digest covers exactly
  // the bytes of the code. With --no-names the output is the digest and a line end; the first 64
  // characters are the 256-bit hash in hex, and cutting there drops the line end.
  qbtest::RunResult b3 = qbtest::run({"b3sum", "--no-names"}, {}, code);
  return "invites/" + b3.out.substr(0, 64) + ".json";
}

// Fixture for the invite tests. On top of the users that TeamServer brings, it prepares one group
// that leads to one channel, so that a test can follow an invite's group through to the channels
// its token reaches, and one service account, which must be refused as an invitee.
class Invites : public qbteam::TeamServer {
 protected:
  // The base class has to come first, because the requests below need its running server. The
  // channel and the group must both exist before the third request links them; ci is the service
  // account that the refusal table invites.
  void SetUp() override {
    TeamServer::SetUp();
    ok("admin", "POST", "/api/channels/app");
    ok("admin", "POST", "/api/groups/g1");
    ok("admin", "POST", "/api/groups/g1/channels?channel=app");
    ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
  }
  // Sent as "none", without a token, since the code is all a redeemer has. Code and machine go
  // into the query as they are, so callers pass them percent-encoded. An empty machine leaves the
  // parameter out altogether, which is how the tests reach the default token name.
  HttpResult redeem(const std::string& code, const std::string& machine = "") {
    std::string query = "/api/invites/redeem?code=" + code;
    if (!machine.empty()) query += "&machine=" + machine;
    return call("none", "POST", query);
  }
  // What happens to the invite's name meanwhile: "RM <file>" removes a
  // document by hand (an older copy put back, say), "<METHOD> <path>" is an
  // admin's request.
  void meanwhile(const std::vector<std::string>& changes) {
    // Each entry is split at its first blank: "RM users/old3.json" gives the word RM and a path
    // below the data directory, "POST /api/users/sam?role=admin" a method and a target. The
    // function returns void because ASSERT_TRUE leaves its function with a plain return.
    for (const std::string& c : changes) {
      const std::size_t blank = c.find(' ');
      if (c.substr(0, blank) == "RM") {
        ASSERT_TRUE(fs::remove(path(c.substr(blank + 1))));
      } else {
        ok("admin", c.substr(0, blank), c.substr(blank + 1));
      }
    }
  }
};

// The table walks both sides of each check. A code of 129 characters fails on its form with 400,
// while "nonsense" passes the form and fails the lookup with 404. For days, 0 and 3651 lie just
// outside the range, and 99999999999 does not fit in 32 bits, so a number that wrapped around
// would show up here. An empty group name counts as invalid in the middle of the list as well as
// at its end.
TEST_F(Invites, RefusalsOfEveryRoute) {
  const std::vector<Case> cases = {
      {"admin", "POST", "/api/invites", 400, "missing or invalid ?user= parameter"},
      {"admin", "POST", "/api/invites?user=..", 400, "missing or invalid ?user= parameter"},
      {"admin", "POST", "/api/invites?user=ci", 400,
       "service accounts cannot be invited - they use tokens"},
      {"admin", "POST", "/api/invites?user=zoe&groups=g1,,g1", 400,
       "invalid group name in ?groups="},
      {"admin", "POST", "/api/invites?user=zoe&groups=g1,", 400, "invalid group name in ?groups="},
      {"admin", "POST", "/api/invites?user=zoe&groups=g1,nope", 404, "group 'nope' does not exist"},
      {"admin", "POST", "/api/invites?user=zoe&days=0", 400, "days must be 1..3650"},
      {"admin", "POST", "/api/invites?user=zoe&days=3651", 400, "days must be 1..3650"},
      {"admin", "POST", "/api/invites?user=zoe&days=-1", 400, "days must be 1..3650"},
      {"admin", "POST", "/api/invites?user=zoe&days=week", 400, "days must be 1..3650"},
      {"admin", "POST", "/api/invites?user=zoe&days=99999999999", 400, "days must be 1..3650"},
      {"admin", "DELETE", "/api/invites/a%20b", 400, "invalid invite id"},
      {"admin", "DELETE", "/api/invites/abcdefgh", 404, "no such invite"},
      {"none", "POST", "/api/invites/redeem", 400, "missing or invalid ?code= parameter"},
      {"none", "POST", "/api/invites/redeem?code=" + std::string(129, 'c'), 400,
       "missing or invalid ?code= parameter"},
      {"none", "POST", "/api/invites/redeem?code=nonsense", 404, "invalid or already used invite"},
      {"mem", "GET", "/api/invites", 403, "this operation requires the admin role"},
      {"pub", "GET", "/api/invites", 403, "this operation requires the admin role"},
      {"pub", "POST", "/api/invites?user=zoe", 403, "outside this publisher's scope"},
      {"mem", "DELETE", "/api/invites/abcdefgh", 403, "this operation requires the admin role"},
      {"none", "GET", "/api/invites", 401, "missing or invalid token"},
  };
  expectAll(cases);
  // Several of the refused requests name a good user and fail on the groups or the days alone.
  // None of them may leave a document behind, so all checks have to be done before anything is
  // stored.
  EXPECT_TRUE(qbteam::filesBelow(path("invites")).empty());
}

TEST_F(Invites, MintListAndRevoke) {
  // Read before the request so that the expiry can be bracketed: not before this moment plus seven
  // days (604800 seconds), not after the time of the check plus seven days. An exact comparison
  // would fail whenever a second passes in between.
  const std::time_t before = std::time(nullptr);
  // The query carries two oddities on purpose. The group named twice comes back twice, since
  // duplicates are dropped at redemption and not here. The %0A in the display name is a line feed,
  // which is stored as a blank.
  Json::Value created = ok(
      "admin", "POST", "/api/invites?user=zoe&groups=g1,g1&display_name=Zoe%0AZ&email=z%40x.org");
  EXPECT_EQ(created["schema_version"].asInt(), 1);
  EXPECT_EQ(created["user"].asString(), "zoe");
  EXPECT_EQ(created["groups"], texts({"g1", "g1"}));
  EXPECT_TRUE(std::regex_match(created["code"].asString(), std::regex("[A-Za-z0-9]{24}")));
  EXPECT_TRUE(std::regex_match(created["id"].asString(), std::regex("[A-Za-z0-9]{8}")));
  // The answer leaves the email out although the stored document has it. The seven members are
  // schema_version, user, groups, code, id, new_user and expires_at; the count makes the test fail
  // when a member is added unnoticed.
  EXPECT_FALSE(created.isMember("email"));
  EXPECT_TRUE(created["new_user"].asBool());
  EXPECT_EQ(created.size(), 7u);

  const std::string rel = inviteFile(created["code"].asString());
  Json::Value stored = doc(rel);
  EXPECT_EQ(stored["id"], created["id"]);
  EXPECT_EQ(stored["display_name"].asString(), "Zoe Z");
  EXPECT_EQ(stored["email"].asString(), "z@x.org");
  const std::int64_t expires = stored["expires_epoch"].asInt64();
  EXPECT_GE(expires, before + 7 * 86400);
  EXPECT_LE(expires, std::time(nullptr) + 7 * 86400);
  // The plain code must not stand in the document. It is handed out in the answer to the request,
  // and the disk keeps its hash as the file name, so a lost code cannot be read back from the data
  // directory.
  EXPECT_EQ(qbtest::readFile(path(rel)).find(created["code"].asString()), std::string::npos);

  // These two take the ends of the allowed range, 3650 days and 1 day. The first is also a second
  // invite for zoe, which may stand beside the earlier one.
  Json::Value year = ok("admin", "POST", "/api/invites?user=zoe&days=3650");
  Json::Value one = ok("admin", "POST", "/api/invites?user=mem&days=1");
  // An expired invite stays listed, marked, until it is revoked.
  Json::Value old = doc(inviteFile(one["code"].asString()));
  // Moves the expiry ten seconds into the past instead of waiting a day. The test edits the
  // document under the running server and relies on the next request seeing the change. The cast
  // settles which Json::Value constructor is taken, whatever type time_t is.
  old["expires_epoch"] = static_cast<Json::Int64>(std::time(nullptr) - 10);
  put(inviteFile(one["code"].asString()), old);

  Json::Value list = ok("admin", "GET", "/api/invites");
  EXPECT_EQ(list["schema_version"].asInt(), 1);
  // Three invites: the first for zoe, the long one for zoe and the expired one for mem. This is an
  // ASSERT because the loop below would pass without checking anything on an empty list.
  ASSERT_EQ(list["invites"].size(), 3u);
  for (const Json::Value& info : list["invites"]) {
    EXPECT_FALSE(info.isMember("code"));
    EXPECT_FALSE(info.isMember("schema_version"));
    // Ids tell the entries apart, so the test does not depend on the order of the list. The
    // expired mark has to be set on the edited invite and on neither of the others.
    const bool isOld = info["id"] == one["id"];
    EXPECT_EQ(info["expired"].asBool(), isOld) << info;
    if (info["id"] == created["id"]) {
      EXPECT_EQ(info["email"].asString(), "z@x.org");
      EXPECT_EQ(info["display_name"].asString(), "Zoe Z");
      EXPECT_EQ(info["expires_at"], created["expires_at"]);
    } else {
      EXPECT_FALSE(info.isMember("email"));
    }
  }
  // Searches the text of the whole list, which is enough to show that the expiry ten years ahead
  // is listed exactly as it was given when the invite was made.
  EXPECT_NE(list.toStyledString().find(year["expires_at"].asString()), std::string::npos);

  // Comparing whole documents also proves that the answer holds nothing beyond the revoked id. The
  // id is the handle for an admin; the code itself is not needed to revoke.
  EXPECT_EQ(ok("admin", "DELETE", "/api/invites/" + one["id"].asString()),
            parse("{\"revoked\": \"" + one["id"].asString() + "\"}"));
  EXPECT_EQ(ok("admin", "GET", "/api/invites")["invites"].size(), 2u);
  EXPECT_EQ(call("admin", "DELETE", "/api/invites/" + one["id"].asString()).status, 404);
  // A revoked code gets the same message as a spent or unknown one, so the redeemer learns nothing
  // about which of the three it was.
  EXPECT_EQ(redeem(one["code"].asString()).errorText(), "invalid or already used invite");
}

TEST_F(Invites, RedemptionCreatesTheUserAndHandsOutAMachineToken) {
  Json::Value invite =
      ok("admin", "POST", "/api/invites?user=zoe&groups=g1,g1&display_name=Zoe&email=z%40x.org");
  const std::string code = invite["code"].asString();
  // The machine decodes to "Lab PC #2". Blanks and the number sign are dropped, which leaves
  // LabPC2, and the user's name goes in front: zoe-LabPC2.
  HttpResult r = redeem(code, "Lab%20PC%20%232");
  ASSERT_EQ(r.status, 200) << r.body;
  Json::Value redeemed = r.json();
  EXPECT_EQ(redeemed["schema_version"].asInt(), 1);
  EXPECT_EQ(redeemed["user"].asString(), "zoe");
  EXPECT_EQ(redeemed["role"].asString(), "member");
  EXPECT_EQ(redeemed["token_name"].asString(), "zoe-LabPC2");
  EXPECT_EQ(redeemed["groups"], texts({"g1"})) << "a group named twice is joined once";
  EXPECT_EQ(redeemed["channels"], texts({"app"}));
  const std::string token = redeemed["token"].asString();
  EXPECT_EQ(token.size(), 48u);

  Json::Value zoe = doc("users/zoe.json");
  EXPECT_EQ(zoe["display_name"].asString(), "Zoe");
  EXPECT_EQ(zoe["email"].asString(), "z@x.org");
  // Shows that the token works at once and that the group had its effect: g1 holds the channel
  // app, so zoe reaches app without having been given it directly.
  EXPECT_EQ(ok(token, "GET", "/api/me")["channels"], texts({"app"}));
  // Success removes the document itself, and the second attempt with the same code therefore ends
  // like one with an unknown code.
  EXPECT_FALSE(exists(inviteFile(code)));
  EXPECT_EQ(redeem(code).errorText(), "invalid or already used invite");

  // More machines of the same user: the default name, and suffixes on clashes.
  EXPECT_EQ(redeem(ok("admin", "POST", "/api/invites?user=zoe")["code"].asString())
                .json()["token_name"]
                .asString(),
            "zoe-device");
  // "%23%21" decodes to "#!", and nothing of it survives the cleaning. The name falls back to
  // device, but zoe-device was taken by the redemption just above, so a suffix follows. The first
  // 11 characters are "zoe-device-"; the rest is random.
  EXPECT_EQ(redeem(ok("admin", "POST", "/api/invites?user=zoe")["code"].asString(), "%23%21")
                .json()["token_name"]
                .asString()
                .substr(0, 11),
            "zoe-device-");
  // The same machine as in the first redemption. The clash is settled by a dash and four random
  // characters, and the earlier token keeps its name.
  const std::string clash =
      redeem(ok("admin", "POST", "/api/invites?user=zoe")["code"].asString(), "Lab%20PC%20%232")
          .json()["token_name"]
          .asString();
  EXPECT_TRUE(std::regex_match(clash, std::regex("zoe-LabPC2-[A-Za-z0-9]{4}"))) << clash;

  // An existing person keeps role and profile; only the groups are added.
  ok("admin", "POST", "/api/users/mem/profile?display_name=Mem");
  // The display name Other is accepted when the invite is made but has no effect at redemption,
  // because mem has a profile already.
  Json::Value forMem = ok("admin", "POST", "/api/invites?user=mem&groups=g1&display_name=Other");
  Json::Value memRedeemed = redeem(forMem["code"].asString()).json();
  EXPECT_EQ(memRedeemed["role"].asString(), "member");
  EXPECT_EQ(memRedeemed["groups"], texts({"g1"}));
  EXPECT_EQ(doc("users/mem.json")["display_name"].asString(), "Mem");
  // A publisher can be invited as well as a member: service accounts are what the route turns
  // away, not higher roles.
  EXPECT_EQ(ok("admin", "POST", "/api/invites?user=pub")["user"].asString(), "pub");
}

TEST_F(Invites, LongNamesAreCutToTheNameRule) {
  // Token names may have 128 characters. With a user name of 126, the dash leaves room for one
  // character of the machine, so "workstation" shrinks to "w": 126 + 1 + 1 = 128.
  const std::string user(126, 'u');
  Json::Value invite = ok("admin", "POST", "/api/invites?user=" + user);
  HttpResult r = redeem(invite["code"].asString(), "workstation");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string name = r.json()["token_name"].asString();
  EXPECT_EQ(name, user + "-w");
  EXPECT_TRUE(exists("tokens/" + name + ".json"));
  // Although the token's name was cut, the token still belongs to the user with the full name; the
  // link does not run through the token's name.
  EXPECT_EQ(ok(r.json()["token"].asString(), "GET", "/api/me")["name"].asString(), user);

  HttpResult again =
      redeem(ok("admin", "POST", "/api/invites?user=" + user)["code"].asString(), "workstation");
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string second = again.json()["token_name"].asString();
  // Now the name ending in "-w" is taken and a suffix of a dash and four characters is needed. The
  // front part gives way: 123 + 1 + 4 = 128, so even the user's name loses its last three
  // characters here.
  EXPECT_EQ(second.size(), 128u);
  EXPECT_NE(second, name);
  // rfind with position 0 can match at the start alone, which makes it a test for a prefix.
  EXPECT_EQ(second.rfind(user.substr(0, 123) + "-", 0), 0u) << second;
}

TEST_F(Invites, ExpiredDisabledAndServiceAccountInvites) {
  Json::Value invite = ok("admin", "POST", "/api/invites?user=zoe");
  const std::string rel = inviteFile(invite["code"].asString());
  Json::Value stored = doc(rel);
  // One second in the past is enough to count as expired.
  stored["expires_epoch"] = static_cast<Json::Int64>(std::time(nullptr) - 1);
  put(rel, stored);
  EXPECT_EQ(redeem(invite["code"].asString()).errorText(), "invite expired");
  EXPECT_FALSE(exists(rel)) << "an expired invite goes on the first try";
  EXPECT_EQ(redeem(invite["code"].asString()).errorText(), "invalid or already used invite");
  // The expiry has to be checked before the user is created; otherwise a late redeemer would leave
  // a user without a token behind.
  EXPECT_FALSE(exists("users/zoe.json"));

  // A disabled user's invite waits until the user is enabled again.
  Json::Value forMem = ok("admin", "POST", "/api/invites?user=mem");
  ok("admin", "POST", "/api/users/mem/disabled");
  // The refusal must not spend the invite, or the redemption after the account is enabled again
  // would find nothing. That is the difference from an expired invite, which is removed by the
  // attempt.
  HttpResult refused = redeem(forMem["code"].asString());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.errorText(),
            "this user is disabled - ask the admin to re-enable the account first");
  ok("admin", "POST", "/api/users/mem/disabled?value=false");
  EXPECT_EQ(redeem(forMem["code"].asString()).status, 200);

  // A person's invite never becomes a token of a service account, even when
  // the name turned into one after the invite was made.
  Json::Value forBot = ok("admin", "POST", "/api/invites?user=bot");
  ok("admin", "POST", "/api/users/bot?role=publisher&service=true");
  // Counted after bot has become a service account, so that a difference in the second count can
  // come from the redemption alone.
  const int tokensBefore = static_cast<int>(qbteam::filesBelow(path("tokens")).size());
  HttpResult bot = redeem(forBot["code"].asString());
  EXPECT_EQ(bot.status, 400);
  EXPECT_EQ(bot.errorText(), "service accounts cannot be invited - they use tokens");
  EXPECT_EQ(static_cast<int>(qbteam::filesBelow(path("tokens")).size()), tokensBefore);
}

TEST_F(Invites, AnInviteIsSpentOnlyOnceItsTokenIsStored) {
  Json::Value invite = ok("admin", "POST", "/api/invites?user=zoe");
  // A file where the tokens folder belongs: no token can be written.
  fs::rename(path("tokens"), path("tokens-aside"));
  qbtest::writeFile(path("tokens"), "not a folder");
  // By this point the redemption has created the user and fails at the token. The invite has to be
  // removed last, after the token is stored, or the person would be left with neither a token nor
  // a code to try again.
  HttpResult failed = redeem(invite["code"].asString());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.errorText(), "could not create token");
  EXPECT_TRUE(exists(inviteFile(invite["code"].asString())));

  // The blocking file has to go before the real folder can take its place again, along with the
  // tokens that were in it.
  fs::remove(path("tokens"));
  fs::rename(path("tokens-aside"), path("tokens"));
  // The failed attempt made zoe: the retry joins that user, the one this
  // invite made, and no other.
  const std::string made = qbtest::readFile(path("users/zoe.json"));
  // zoe now exists and is younger than the invite, which would normally be refused as someone
  // else's user. The retry works because the server recognises the user that this very invite
  // made.
  HttpResult retried = redeem(invite["code"].asString());
  ASSERT_EQ(retried.status, 200) << retried.body;
  // Compared byte by byte: the retry must neither create the user again nor rewrite the document,
  // or the identity and creation time stored in it could change.
  EXPECT_EQ(qbtest::readFile(path("users/zoe.json")), made);
  EXPECT_EQ(ok(retried.json()["token"].asString(), "GET", "/api/me")["name"].asString(), "zoe");
}

// An invite is for the user it was made for, or for a new user: never for
// whoever holds its name when the code is used.
TEST_F(Invites, AnInviteOpensOnlyTheUserItWasMadeFor) {
  // One row of the table: who is invited, what happens to the name before the code is used, and
  // how the redemption must end.
  struct Step {
    const char* what;
    std::string invitedUser;          // the invite's ?user=
    std::vector<std::string> before;  // admin calls "METHOD path" after the invite
    long status;                      // of the redemption
    std::string error;                // its message; empty: it joins
  };
  const std::string later =
      "was created after this invite was made and belongs to someone else - ask for an invite "
      "under another name";
  // These four exist before their invites are made, so their invites are for existing users. sam
  // and amy are left out on purpose: their invites are for new users. The rows share one server,
  // which is why each has a name of its own.
  ok("admin", "POST", "/api/users/old1");
  ok("admin", "POST", "/api/users/old2");
  ok("admin", "POST", "/api/users/old3");
  ok("admin", "POST", "/api/users/old4");
  const std::vector<Step> steps = {
      {"a free name taken by another admin",
       "sam",
       {"POST /api/users/sam?role=admin"},
       409,
       "'sam' " + later},
      {"a free name still free", "amy", {}, 200, ""},
      {"a re-invite of a user that was disabled and enabled again",
       "old1",
       {"POST /api/users/old1/disabled", "POST /api/users/old1/disabled?value=false"},
       200,
       ""},
      // A deletion through the server takes the user's invites with it; one
      // made by hand (or restored from an older copy) leaves them.
      {"a re-invite of a user removed and created again",
       "old2",
       {"RM users/old2.json", "POST /api/users/old2?role=admin"},
       409,
       "'old2' " + later},
      {"a re-invite of a user removed since",
       "old3",
       {"RM users/old3.json"},
       409,
       "'old3' was deleted after this invite was made - ask for a new invite"},
      {"a re-invite of a user that is there", "old4", {}, 200, ""},
  };
  // The order inside the loop matters: make the invite, change what the name stands for, take the
  // snapshot, then redeem. For old2 the name is there again at the redemption, but it belongs to
  // another user with the admin role, and the answer is 409 rather than a token for that admin.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const Json::Value invite = ok("admin", "POST", "/api/invites?user=" + step.invitedUser);
    meanwhile(step.before);
    const std::string userFile = "users/" + step.invitedUser + ".json";
    // An absent user is recorded as an empty text. For old3, removed by hand, the comparison after
    // the refusal then also proves that the redemption did not create the user anew.
    const std::string stored = exists(userFile) ? qbtest::readFile(path(userFile)) : "";
    const std::size_t tokens = qbteam::filesBelow(path("tokens")).size();
    const HttpResult r = redeem(invite["code"].asString());
    EXPECT_EQ(r.status, step.status) << r.body;
    if (step.error.empty()) {
      EXPECT_EQ(r.json()["user"].asString(), step.invitedUser);
      EXPECT_EQ(ok(r.json()["token"].asString(), "GET", "/api/me")["name"].asString(),
                step.invitedUser);
      // The checks below apply to refusals; a successful redemption adds a token and removes its
      // invite.
      continue;
    }
    EXPECT_EQ(r.errorText(), step.error);
    // Refused: the holder of the name is untouched, no token is made, and the
    // invite stays for the admin to revoke.
    EXPECT_EQ(exists(userFile) ? qbtest::readFile(path(userFile)) : "", stored);
    EXPECT_EQ(qbteam::filesBelow(path("tokens")).size(), tokens);
    EXPECT_TRUE(exists(inviteFile(invite["code"].asString())));
  }

  // An invite for a new user opens a new user once the name is free again.
  const Json::Value kim = ok("admin", "POST", "/api/invites?user=kim");
  // An admin takes the name first, so the code is refused while that user exists. Once the
  // document is gone the same code works, which also shows that the refusal did not spend it.
  ok("admin", "POST", "/api/users/kim?role=admin");
  EXPECT_EQ(redeem(kim["code"].asString()).status, 409);
  ASSERT_TRUE(fs::remove(path("users/kim.json")));
  const HttpResult fresh = redeem(kim["code"].asString());
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  // The user who opens the name is a plain member. The admin role of the kim that was there before
  // must not carry over.
  EXPECT_EQ(fresh.json()["role"].asString(), "member");
}

// Invites stored before invites said whom they were for open a user only
// when the user was there before the invite was made.
TEST_F(Invites, AnOlderInviteOpensOnlyAUserCreatedBeforeIt) {
  // One stored state of invite and user, described by two creation times, and the status that the
  // redemption must have. userMade has two special values: null makes no user at all, an empty
  // string makes a user without a creation time.
  struct Older {
    const char* user;
    const char* inviteMade;  // the invite's created_at
    const char* userMade;    // the user's created_at; null: no user
    long status;
  };
  // All invites claim to be from 1 June at 10:00. ann is a month older and is opened; ben is a
  // month younger and is refused. For cid the times are equal, and with whole seconds nobody can
  // tell which came first, so the answer is no. eve has no user, and the invite opens a new one.
  const std::vector<Older> cases = {
      {"ann", "2025-06-01T10:00:00Z", "2025-05-01T10:00:00Z", 200},
      {"ben", "2025-06-01T10:00:00Z", "2025-07-01T10:00:00Z", 409},
      {"cid", "2025-06-01T10:00:00Z", "2025-06-01T10:00:00Z", 409},  // the same second
      {"dot", "2025-06-01T10:00:00Z", "", 409},                      // no creation time
      {"eve", "2025-06-01T10:00:00Z", nullptr, 200},
  };
  for (const Older& c : cases) {
    SCOPED_TRACE(c.user);
    const Json::Value invite = ok("admin", "POST", std::string("/api/invites?user=") + c.user);
    const std::string rel = inviteFile(invite["code"].asString());
    Json::Value older = doc(rel);
    // Without these two members the document has the older form. If either stayed, the server
    // could decide by it, and the creation times would not be put to the test.
    older.removeMember("new_user");
    older.removeMember("user_identity");
    older["created_at"] = c.inviteMade;
    put(rel, older);
    if (c.userMade) {
      ok("admin", "POST", std::string("/api/users/") + c.user);
      const std::string userFile = std::string("users/") + c.user + ".json";
      Json::Value user = doc(userFile);
      // The user's own mark of identity goes too, which leaves created_at as the thing to compare.
      // In real time the user is made after the invite in all rows; the stored times are what
      // decides.
      user.removeMember("creation_id");
      if (*c.userMade) {
        user["created_at"] = c.userMade;
      } else {
        user.removeMember("created_at");
      }
      put(userFile, user);
    }
    const HttpResult r = redeem(invite["code"].asString());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      EXPECT_EQ(r.errorText(), std::string("'") + c.user +
                                   "' was created after this invite was made and belongs to "
                                   "someone else - ask for an invite under another name");
    }
  }
}

// Two admins at once: one redeems an invite for a free name while the other
// creates a user of that name. Exactly one of them gets the name, and the
// invite never opens the other's user.
TEST_F(Invites, ARedemptionAndACreationOfTheSameNameAtOnce) {
  // Which thread comes first is up to the scheduler, so the race is repeated, with a fresh name in
  // each round to keep the rounds independent.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "sam" + std::to_string(round);
    const Json::Value invite = ok("admin", "POST", "/api/invites?user=" + name);
    // Each thread writes to its own variable, and both are read after the joins, so no lock is
    // needed.
    HttpResult redeemed, created;
    std::thread redeemer([&] { redeemed = redeem(invite["code"].asString()); });
    std::thread creator(
        [&] { created = call("admin", "POST", "/api/users/" + name + "?role=admin"); });
    redeemer.join();
    creator.join();
    // Comparing two truth values for inequality means that exactly one request succeeded. Both
    // succeeding would give the name away twice; both failing would leave it to nobody.
    ASSERT_NE(redeemed.status == 200, created.status == 200)
        << redeemed.body << " / " << created.body;
    if (redeemed.status == 200) {
      EXPECT_EQ(created.errorText(), "user already exists");
      // The role tells whose user it is: the invite makes a member, the other request asked for an
      // admin. A member here proves that the winner's user was not overwritten by the loser.
      EXPECT_EQ(doc("users/" + name + ".json")["role"].asString(), "member");
    } else {
      EXPECT_EQ(redeemed.status, 409);
      EXPECT_EQ(doc("users/" + name + ".json")["role"].asString(), "admin");
      EXPECT_TRUE(exists(inviteFile(invite["code"].asString())));
    }
  }
}

// What an invite opens, as its answer and the list say it: a new user, or
// the existing user of the name with its role; and whether the name has
// since gone to a user the invite does not open.
TEST_F(Invites, AnInviteSaysWhatItOpens) {
  // Has to exist before its invite is made, so that the invite is one for an existing user, whose
  // document is then removed further down.
  ok("admin", "POST", "/api/users/gone");
  const Json::Value forNew = ok("admin", "POST", "/api/invites?user=nia");
  const Json::Value forMember = ok("admin", "POST", "/api/invites?user=mem");
  const Json::Value forGone = ok("admin", "POST", "/api/invites?user=gone");
  // With new_user=1 the caller insists on a new user. zed is free, so the request passes; the same
  // parameter on a taken name is refused in the table below.
  const Json::Value onlyNew = ok("admin", "POST", "/api/invites?user=zed&new_user=1");
  EXPECT_TRUE(forNew["new_user"].asBool());
  EXPECT_FALSE(forNew.isMember("user_role"));
  EXPECT_FALSE(forMember["new_user"].asBool());
  EXPECT_EQ(forMember["user_role"].asString(), "member");
  EXPECT_TRUE(onlyNew["new_user"].asBool());

  // Asked for a new user, a name that is taken is refused, naming whose it
  // is; nothing is stored.
  const std::vector<Case> refused = {
      {"admin", "POST", "/api/invites?user=mem&new_user=1", 409,
       "'mem' is the name of an existing user (member) - choose another name for the new user"},
      {"admin", "POST", "/api/invites?user=root&new_user=true", 409,
       "'root' is the name of an existing user (admin) - choose another name for the new user"},
  };
  // That nothing was stored is proved later, when the list has to hold exactly the four invites
  // made above.
  expectAll(refused);

  // The free name taken by another admin, the member's name given to
  // another user, a user removed by hand.
  ok("admin", "POST", "/api/users/nia?role=admin");
  ASSERT_TRUE(fs::remove(path("users/gone.json")));
  // What the list must say about one invite. minted is a reference to one of the constants above,
  // which outlive the table.
  struct Listed {
    const Json::Value& minted;
    bool newUser;
    std::string role;  // empty: none listed
    bool nameTaken;
  };
  // nia was free and has since gone to an admin, so the name counts as taken. mem is still the
  // user the invite was made for, so it does not, although the name is in use. For gone there is
  // no user left to take a role from, and a name nobody holds is not taken either.
  const std::vector<Listed> expected = {
      {forNew, true, "", true},
      {forMember, false, "member", false},
      {forGone, false, "", false},
      {onlyNew, true, "", false},
  };
  const Json::Value list = ok("admin", "GET", "/api/invites")["invites"];
  ASSERT_EQ(list.size(), expected.size());
  for (const Listed& e : expected) {
    SCOPED_TRACE(e.minted["user"].asString());
    bool seen = false;
    for (const Json::Value& info : list) {
      // Finds the entry by id, so the order of the list is left open; the flag then catches an
      // invite that is missing from it.
      if (info["id"] != e.minted["id"]) continue;
      seen = true;
      EXPECT_EQ(info["new_user"].asBool(), e.newUser) << info;
      // Checked apart from the value, because reading an absent member of a constant Json::Value
      // gives null, which turns into an empty string: the next line alone could not tell an absent
      // role from an empty one.
      EXPECT_EQ(info.isMember("user_role"), !e.role.empty()) << info;
      EXPECT_EQ(info["user_role"].asString(), e.role) << info;
      EXPECT_EQ(info["name_taken"].asBool(), e.nameTaken) << info;
    }
    EXPECT_TRUE(seen);
  }
  // The invite for the free name, taken since, does not open the admin.
  EXPECT_EQ(redeem(forNew["code"].asString()).status, 409);
  EXPECT_EQ(doc("users/nia.json")["role"].asString(), "admin");
}

// A re-issue (?replaces=) opens what the old invite opened and takes its
// place in one step: a new user, refused while the name belongs to someone
// and made under another name when asked; or the same existing user, never
// a later user of its name.
TEST_F(Invites, AReissueOpensWhatTheOldInviteOpened) {
  // Admin A invites the free name sam; admin B creates another sam.
  const Json::Value forSam = ok("admin", "POST", "/api/invites?user=sam&groups=g1&days=3");
  // From here on the name belongs to someone else, which is the situation a re-issue has to deal
  // with: the invite is still there but can no longer be redeemed.
  ok("admin", "POST", "/api/users/sam?role=admin");
  const HttpResult refusedJoin = redeem(forSam["code"].asString());
  EXPECT_EQ(refusedJoin.status, 409);
  EXPECT_EQ(refusedJoin.errorText(),
            "'sam' was created after this invite was made and belongs to someone else - ask for "
            "an invite under another name");

  const std::string old = forSam["id"].asString();
  // The first row does not ask for new_user, yet gets the message for new users: the re-issue
  // takes over from the old invite that a new user was meant. The other rows show that a malformed
  // id, an id that is not there and a caller who is no admin are told apart.
  const std::vector<Case> refusals = {
      {"admin", "POST", "/api/invites?user=sam&replaces=" + old, 409,
       "'sam' is the name of an existing user (admin) - choose another name for the new user"},
      {"admin", "POST", "/api/invites?user=sam&replaces=a%20b", 400, "invalid ?replaces= id"},
      {"admin", "POST", "/api/invites?user=sam&replaces=nothing1", 404,
       "no such invite - it was redeemed or revoked meanwhile"},
      {"mem", "POST", "/api/invites?user=sam&replaces=" + old, 403,
       "this operation requires the admin role"},
  };
  expectAll(refusals);
  EXPECT_TRUE(exists(inviteFile(forSam["code"].asString()))) << "a refused re-issue keeps it";

  // Under the name the invitee asks for, a new user: the old code is spent.
  const Json::Value again =
      ok("admin", "POST", "/api/invites?user=sam.k&groups=g1&days=3&replaces=" + old);
  EXPECT_TRUE(again["new_user"].asBool());
  EXPECT_FALSE(again.isMember("user_role"));
  // The old code is dead as soon as the re-issue is answered, before anyone redeems the new one.
  // Two codes that work for one invitation would let two people in.
  EXPECT_EQ(redeem(forSam["code"].asString()).errorText(), "invalid or already used invite");
  const HttpResult joined = redeem(again["code"].asString());
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["user"].asString(), "sam.k");
  EXPECT_EQ(joined.json()["role"].asString(), "member");
  EXPECT_EQ(joined.json()["groups"], texts({"g1"}));
  // The admin who took the name sam stays as he was through the refusals, the re-issue and the
  // redemption.
  EXPECT_EQ(doc("users/sam.json")["role"].asString(), "admin");

  // An invite for an existing user is made anew for that user alone.
  struct Existing {
    const char* what;
    std::string user;
    std::vector<std::string> meanwhile;  // "RM file" or "METHOD path" after the first invite
    std::string reissuedAs;              // ?user= of the re-issue
    long status;
    std::string error;  // empty: it joins the same user
  };
  // All four exist before their first invite, which ties that invite to the existing user. The
  // publisher role of ed2 changes nothing about the rule that an invite for an existing user
  // cannot move to another name.
  ok("admin", "POST", "/api/users/ed1");
  ok("admin", "POST", "/api/users/ed2?role=publisher");
  ok("admin", "POST", "/api/users/ed3");
  ok("admin", "POST", "/api/users/ed4");
  const std::vector<Existing> existing = {
      {"the same user", "ed1", {}, "ed1", 200, ""},
      {"under another name",
       "ed2",
       {},
       "ed5",
       400,
       "an invite for the existing user 'ed2' is re-issued under that name only"},
      {"its user removed and another made",
       "ed3",
       {"RM users/ed3.json", "POST /api/users/ed3?role=admin"},
       "ed3",
       409,
       "'ed3' now belongs to another user (admin) than the one the invite was for - create an "
       "invite under another name"},
      {"its user removed",
       "ed4",
       {"RM users/ed4.json"},
       "ed4",
       409,
       "'ed4' was deleted after the invite was made - create an invite for a new user instead"},
  };
  // Each round has to end without any invite left, because the refusal branch counts on finding a
  // single one. A successful round ends with its new invite redeemed, a refused one by deleting
  // the old invite.
  for (const Existing& e : existing) {
    SCOPED_TRACE(e.what);
    const Json::Value first = ok("admin", "POST", "/api/invites?user=" + e.user);
    meanwhile(e.meanwhile);
    const HttpResult r =
        call("admin", "POST",
             "/api/invites?user=" + e.reissuedAs + "&replaces=" + first["id"].asString());
    EXPECT_EQ(r.status, e.status) << r.body;
    if (!e.error.empty()) {
      EXPECT_EQ(r.errorText(), e.error);
      // A refused re-issue must neither remove the old invite nor leave a half-made new one, hence
      // the check for the file and the count of one.
      EXPECT_TRUE(exists(inviteFile(first["code"].asString())));
      EXPECT_EQ(ok("admin", "GET", "/api/invites")["invites"].size(), 1u);
      ok("admin", "DELETE", "/api/invites/" + first["id"].asString());
      continue;
    }
    // new_user was not sent; the answer says false because the old invite was for an existing
    // user.
    EXPECT_FALSE(r.json()["new_user"].asBool());
    EXPECT_EQ(r.json()["user_role"].asString(), "member");
    EXPECT_FALSE(exists(inviteFile(first["code"].asString())));
    const HttpResult mine = redeem(r.json()["code"].asString());
    ASSERT_EQ(mine.status, 200) << mine.body;
    EXPECT_EQ(ok(mine.json()["token"].asString(), "GET", "/api/me")["name"].asString(), e.user);
  }
}

// A re-issue and the old code's redemption at once, and two re-issues of one
// invite at once: the old invite is either spent or replaced, never both,
// and replaced once.
TEST_F(Invites, AReissueAndTheOldCodeAtOnce) {
  // Three requests compete for one invite: its redemption and two re-issues. Repeating the race
  // gives different orders a chance, and the fresh name per round keeps earlier users out of it.
  for (int round = 0; round < 15; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "ray" + std::to_string(round);
    const Json::Value invite = ok("admin", "POST", "/api/invites?user=" + name);
    const std::string replace =
        "/api/invites?user=" + name + "&replaces=" + invite["id"].asString();
    HttpResult redeemed, first, second;
    std::thread redeemer([&] { redeemed = redeem(invite["code"].asString()); });
    std::thread reissuer([&] { first = call("admin", "POST", replace); });
    std::thread another([&] { second = call("admin", "POST", replace); });
    redeemer.join();
    reissuer.join();
    another.join();
    // Each comparison counts as 0 or 1, so the sum is the number of requests that got through. Two
    // would mean that one invite was used twice, none that it was lost.
    const int winners = (redeemed.status == 200) + (first.status == 200) + (second.status == 200);
    ASSERT_EQ(winners, 1) << redeemed.body << " / " << first.body << " / " << second.body;
    // When the redemption won, both re-issues are losers; when a re-issue won, the other one is.
    // In both cases the loser finds the old id gone and says so.
    for (const HttpResult* loser : {&first, &second}) {
      if (loser->status != 200) {
        EXPECT_EQ(loser->errorText(), "no such invite - it was redeemed or revoked meanwhile");
      }
    }
    if (redeemed.status == 200) {
      EXPECT_EQ(ok("admin", "GET", "/api/invites")["invites"].size(), 0u);
      continue;
    }
    EXPECT_EQ(redeemed.errorText(), "invalid or already used invite");
    // The one invite left is the new one, and it makes the new user.
    const Json::Value listed = ok("admin", "GET", "/api/invites")["invites"];
    ASSERT_EQ(listed.size(), 1u);
    const HttpResult& made = first.status == 200 ? first : second;
    EXPECT_EQ(listed[0]["id"], made.json()["id"]);
    // Besides proving that the new code works, this empties the list again, on which the counts of
    // the next round depend.
    EXPECT_EQ(redeem(made.json()["code"].asString()).status, 200);
  }
}

// Whether every thread of the process is traced.
bool allThreadsTraced(pid_t pid) {
  // Reads the status file of each thread below /proc/<pid>/task, where TracerPid is 0 unless a
  // tracer is attached. "TracerPid:" has 10 characters, so the number starts after them, and stol
  // skips the tab in between. The error code keeps a process that has ended from throwing.
  std::error_code ec;
  int threads = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream status(it->path() / "status");
    std::string line;
    bool traced = false;
    while (std::getline(status, line)) {
      if (line.rfind("TracerPid:", 0) == 0) traced = std::stol(line.substr(10)) != 0;
    }
    // A thread that ended between the listing and the opening of its file has no line to read and
    // counts as not traced. The caller polls, so this costs another look and no wrong answer.
    if (!traced) return false;
    ++threads;
  }
  // A failed or empty listing is not a yes: without this check a process that is gone would pass
  // as fully traced.
  return !ec && threads > 0;
}

// A server stopped between a re-issue's two moves (the new invite stored,
// the old one not yet removed) finishes the re-issue as it starts again: the
// code it replaced opens nothing, and the one invite left is the new one.
TEST_F(Invites, AReissueStoppedBetweenItsMovesIsFinishedAtTheNextStart) {
  const Json::Value old = ok("admin", "POST", "/api/invites?user=una");
  // strace gets this full path with -P and so acts on calls that touch the old invite's file.
  // Storing the new invite works on another path and goes through; the kill comes with the first
  // attempt to unlink or rename the old one.
  const std::string oldFile = path(inviteFile(old["code"].asString())).string();
  ASSERT_TRUE(exists(inviteFile(old["code"].asString())));
  // strace ends the server as it goes to remove the old invite.
  qbtest::BackgroundProcess tracer({"strace", "-f", "-qq", "-o", "/dev/null", "-p",
                                    std::to_string(server_->pid()), "-P", oldFile, "-e",
                                    "trace=unlink,unlinkat,rename,renameat,renameat2", "-e",
                                    "inject=unlink,unlinkat,rename,renameat,renameat2:signal="
                                    "SIGKILL"});
  // Waits for all threads, since any of them may serve the request and one that is not yet
  // attached would finish the re-issue undisturbed. The second condition ends the wait early where
  // tracing is not permitted and strace gives up.
  ASSERT_TRUE(qbteam::eventually(
      [&] { return allThreadsTraced(server_->pid()) || qbtest::hasEnded(tracer.pid()); }));
  if (qbtest::hasEnded(tracer.pid())) GTEST_SKIP() << "strace cannot trace here";

  const HttpResult cut =
      call("admin", "POST", "/api/invites?user=una&replaces=" + old["id"].asString());
  // Status 0 means that no answer arrived at all: the server died while the request was open.
  EXPECT_EQ(cut.status, 0) << cut.body;
  ASSERT_TRUE(qbteam::eventually([&] { return !server_->running(); }));
  // This is the state the test is about: the old document and the new one side by side. Without
  // this check the test could pass on a run that was cut too early or too late.
  EXPECT_EQ(qbteam::filesBelow(path("invites")).size(), 2u) << "stopped between the moves";

  // The old object is destroyed first. Assigning alone would build the new server while the old
  // object still exists, with both on the same data directory.
  server_.reset();
  server_ = std::make_unique<qbserver::Server>(options_);
  EXPECT_EQ(redeem(old["code"].asString()).errorText(), "invalid or already used invite");
  const Json::Value listed = ok("admin", "GET", "/api/invites")["invites"];
  ASSERT_EQ(listed.size(), 1u);
  // The survivor must be the new invite. Falling back to the old one would also leave a single
  // entry in the list, but with the code that was to be replaced.
  EXPECT_NE(listed[0]["id"], old["id"]);
  EXPECT_EQ(listed[0]["user"].asString(), "una");
  EXPECT_FALSE(exists("users/una.json"));
}

// Fixture for access requests, the road on which someone without a token asks to be let in. It
// needs nothing beyond the base class; the test that follows a request to the end creates its own
// channel and group.
class AccessRequests : public qbteam::TeamServer {
 protected:
  HttpResult ask(const std::string& body) {
    return call("none", "POST", "/api/access-requests", body);
  }
  // Puts name and email into the JSON without escaping them, so neither may hold a quote or a
  // backslash. The check is an EXPECT because ASSERT macros cannot be used in a function that
  // returns a value.
  std::string ask(const std::string& name, const std::string& email) {
    HttpResult r =
        ask(R"({"name": ")" + name + R"(", "email": ")" + email + R"(", "message": "let me in"})");
    EXPECT_EQ(r.status, 202) << r.body;
    return r.body;
  }
  Json::Value pending() { return ok("admin", "GET", "/api/access-requests")["requests"]; }
};

TEST_F(AccessRequests, RequestsAreCheckedAndCapped) {
  struct Body {
    std::string body;
    long status;
    std::string error;
  };
  // Two rows look alike but differ: one address holds a blank, the other the JSON escape \t, which
  // turns into a real tab when it is parsed. The request for mem is accepted although that user
  // exists, and with the same answer as for a free name, so the asker does not learn that the name
  // is in use.
  const std::vector<Body> bodies = {
      {"", 400, "JSON body required"},
      {"name=zoe", 400, "JSON body required"},
      {"[1]", 400, "JSON body required"},
      {R"({"name": 7, "email": "z@x.org"})", 400, "missing or invalid name"},
      {R"({"name": "..", "email": "z@x.org"})", 400, "missing or invalid name"},
      {R"({"name": ")" + std::string(129, 'n') + R"(", "email": "z@x.org"})", 400,
       "missing or invalid name"},
      {R"({"name": "zoe"})", 400, "a valid email address is required"},
      {R"({"name": "zoe", "email": "zoe.example.org"})", 400, "a valid email address is required"},
      {R"({"name": "zoe", "email": "@example.org"})", 400, "a valid email address is required"},
      {R"({"name": "zoe", "email": "zoe@example"})", 400, "a valid email address is required"},
      {R"({"name": "zoe", "email": "zoe x@example.org"})", 400,
       "a valid email address is required"},
      {R"({"name": "zoe", "email": "zoe\t@example.org"})", 400,
       "a valid email address is required"},
      {R"({"name": "admin", "email": "it@example.org"})", 409,
       "'admin' is the recovery account's name - ask for access under another name"},
      {R"({"name": "zoe", "email": "zoe@example.org"})", 202, ""},
      {R"({"name": "mem", "email": "m@x.org", "message": "again"})", 202, ""},
  };
  for (const Body& b : bodies) {
    HttpResult r = ask(b.body);
    EXPECT_EQ(r.status, b.status) << b.body.substr(0, 80) << ": " << r.body;
    if (!b.error.empty()) {
      EXPECT_EQ(r.errorText(), b.error) << b.body.substr(0, 80);
    }
    if (b.status == 202) {
      EXPECT_EQ(r.json(), parse(R"({"accepted": true})"));
    }
  }
  Json::Value stored = doc("access-requests/zoe.json");
  // zoe's request had no message; it is stored as an empty text.
  EXPECT_EQ(stored["message"].asString(), "");
  EXPECT_TRUE(std::regex_match(stored["id"].asString(), std::regex("[A-Za-z0-9]{8}")));

  // zoe and mem are pending already, so 48 more make 50, and the next new name is refused. The
  // names differ because a repeated name would replace its request and not add to the count.
  for (int i = 0; i < 48; ++i) ask("person" + std::to_string(i), "p@x.org");
  HttpResult full = ask(R"({"name": "late", "email": "l@x.org"})");
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.errorText(), "too many pending requests - try again later");
  EXPECT_EQ(full.headers.count("retry-after"), 0u);
  // A name that already asked may ask again; it replaces its request.
  const std::string oldId = doc("access-requests/zoe.json")["id"].asString();
  ask("zoe", "zoe@new.org");
  // The new id shows that the request was replaced as a whole. An admin who still holds the old id
  // cannot approve an address he has not seen.
  EXPECT_NE(doc("access-requests/zoe.json")["id"].asString(), oldId);
  EXPECT_EQ(doc("access-requests/zoe.json")["email"].asString(), "zoe@new.org");
  EXPECT_EQ(pending().size(), 50u);
}

TEST_F(AccessRequests, FromARequestToARedeemedInvite) {
  ok("admin", "POST", "/api/channels/app");
  ok("admin", "POST", "/api/groups/g1");
  ok("admin", "POST", "/api/groups/g1/channels?channel=app");
  ask("zoe", "zoe@example.org");
  ask("mem", "mem@example.org");

  EXPECT_EQ(call("none", "GET", "/api/access-requests").status, 401);
  EXPECT_EQ(call("mem", "GET", "/api/access-requests").errorText(),
            "this operation requires the admin role");
  Json::Value list = ok("admin", "GET", "/api/access-requests");
  EXPECT_EQ(list["schema_version"].asInt(), 1);
  std::map<std::string, Json::Value> byName;
  for (const Json::Value& r : list["requests"]) byName[r["name"].asString()] = r;
  // Has to come before the lookups, since operator[] on a map adds an entry for a name that is
  // missing.
  ASSERT_EQ(byName.size(), 2u);
  EXPECT_FALSE(byName["zoe"]["user_exists"].asBool());
  EXPECT_TRUE(byName["mem"]["user_exists"].asBool());
  EXPECT_EQ(byName["zoe"]["message"].asString(), "let me in");
  EXPECT_EQ(byName["zoe"]["email"].asString(), "zoe@example.org");
  EXPECT_EQ(byName["zoe"].size(), 6u);
  const std::string zoeId = byName["zoe"]["id"].asString();
  const std::string memId = byName["mem"]["id"].asString();

  // The row with "a%20b" gets 404, unlike the invite route, which answers a malformed id with 400.
  // The rows for days and groups run through the same limits and messages as an invite made
  // directly.
  const std::vector<Case> cases = {
      {"admin", "POST", "/api/access-requests/nothing1/approve", 404, "no such request"},
      {"admin", "POST", "/api/access-requests/a%20b/approve", 404, "no such request"},
      {"admin", "DELETE", "/api/access-requests/nothing1", 404, "no such request"},
      {"admin", "POST", "/api/access-requests/" + zoeId + "/approve?days=0", 400,
       "days must be 1..3650"},
      {"admin", "POST", "/api/access-requests/" + zoeId + "/approve?groups=nope", 404,
       "group 'nope' does not exist"},
      {"admin", "POST", "/api/access-requests/" + zoeId + "/approve?groups=g1,", 400,
       "invalid group name in ?groups="},
      {"mem", "POST", "/api/access-requests/" + zoeId + "/approve", 403,
       "this operation requires the admin role"},
      {"pub", "DELETE", "/api/access-requests/" + zoeId, 403, "outside this publisher's scope"},
  };
  expectAll(cases);

  // A request for a name that is taken is never approved into an invite.
  HttpResult taken = call("admin", "POST", "/api/access-requests/" + memId + "/approve");
  // mem's request was accepted when it was sent; the conflict with the existing user is reported
  // here, to the admin.
  EXPECT_EQ(taken.status, 409);
  EXPECT_TRUE(ok("admin", "GET", "/api/invites")["invites"].empty());
  EXPECT_EQ(pending().size(), 2u) << "failed approvals leave the requests pending";

  const std::time_t before = std::time(nullptr);
  Json::Value approved =
      ok("admin", "POST", "/api/access-requests/" + zoeId + "/approve?groups=g1");
  EXPECT_EQ(approved["email"].asString(), "zoe@example.org");
  EXPECT_EQ(approved["user"].asString(), "zoe");
  EXPECT_EQ(approved["groups"], texts({"g1"}));
  EXPECT_TRUE(approved["new_user"].asBool());
  // The seven members of an ordinary invite and the email, which this answer includes because the
  // address came from the request and the admin needs it to send the code.
  EXPECT_EQ(approved.size(), 8u);
  Json::Value stored = doc(inviteFile(approved["code"].asString()));
  EXPECT_GE(stored["expires_epoch"].asInt64(), before + 14 * 86400) << "14 days by default";
  EXPECT_LE(stored["expires_epoch"].asInt64(), std::time(nullptr) + 14 * 86400);
  // Approval turns the request into an invite and removes it, which leaves the one for mem. A
  // second approval of the same id then finds nothing and cannot make a second invite.
  EXPECT_EQ(pending().size(), 1u);
  Json::Value invites = ok("admin", "GET", "/api/invites")["invites"];
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_EQ(invites[0]["email"].asString(), "zoe@example.org");
  EXPECT_EQ(call("admin", "POST", "/api/access-requests/" + zoeId + "/approve").errorText(),
            "no such request");

  // A stranger's request never leads to the recovery account's name, which
  // nobody has on this server: one that an older server took is declined.
  put("access-requests/admin.json",
      parse(R"({"schema_version": 1, "id": "oldadmin", "name": "admin",
                "email": "it@example.org", "message": "", "created_at": "2025-01-01T00:00:00Z"})"));
  const std::string adminId = "oldadmin";
  // The document had to be planted by hand because the request route refuses this name. The
  // approval checks the name again and does not rely on the check at the entrance.
  const HttpResult recovery = call("admin", "POST", "/api/access-requests/" + adminId + "/approve");
  EXPECT_EQ(recovery.status, 409);
  EXPECT_EQ(recovery.errorText(), "'admin' is the recovery account's name - decline the request");
  ok("admin", "DELETE", "/api/access-requests/" + adminId);

  // An approved request is an invite for a new user: a user given the name
  // meanwhile is not opened by it.
  ask("ola", "ola@example.org");
  // The answer to a request says no more than that it was accepted, so the id has to be looked up
  // in the admin's list.
  std::string olaId;
  for (const Json::Value& r : pending()) {
    if (r["name"].asString() == "ola") olaId = r["id"].asString();
  }
  const Json::Value forOla = ok("admin", "POST", "/api/access-requests/" + olaId + "/approve");
  ok("admin", "POST", "/api/users/ola?role=admin");
  const HttpResult outsider =
      call("none", "POST", "/api/invites/redeem?code=" + forOla["code"].asString());
  EXPECT_EQ(outsider.status, 409);
  EXPECT_EQ(outsider.errorText(),
            "'ola' was created after this invite was made and belongs to someone else - ask for "
            "an invite under another name");
  EXPECT_EQ(doc("users/ola.json")["role"].asString(), "admin");

  HttpResult joined =
      call("none", "POST",
           "/api/invites/redeem?code=" + approved["code"].asString() + "&machine=laptop");
  // zoe's code still works after all the refusals and the other approvals in between. Her email
  // comes from the request and her channel from the group given at the approval.
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(joined.json()["channels"], texts({"app"}));
  EXPECT_EQ(doc("users/zoe.json")["email"].asString(), "zoe@example.org");
  EXPECT_EQ(doc("users/zoe.json")["role"].asString(), "member");

  EXPECT_EQ(ok("admin", "DELETE", "/api/access-requests/" + memId),
            parse("{\"declined\": \"" + memId + "\"}"));
  // All four requests are settled by now: zoe and ola approved, admin and mem declined.
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(call("admin", "DELETE", "/api/access-requests/" + memId).status, 404);
}

// Claiming needs a server without users, so these tests start their own.
class FirstRunClaim : public ::testing::Test {
 protected:
  // Can be called again within a test to restart with other switches on the same data. The running
  // server is stopped first, so that two never share the data directory. Rate limiting is off
  // because the tests send wrong PINs in quick succession.
  void start(std::vector<std::string> args) {
    server_.reset();
    args.insert(args.begin(), {"--rate-limit", "off"});
    server_ = std::make_unique<qbserver::Server>(std::move(args), data_);
  }
  // The query is passed with its own question mark, so that a test can also send none at all.
  HttpResult claim(const std::string& query) {
    return qbserver::send("POST", server_->url("/api/claim" + query));
  }
  Json::Value status() { return qbserver::get(server_->url("/api/claim")).json(); }

  // The order of these members counts. data_ is built from temp_, which must therefore come first,
  // and server_ is destroyed before both, so the server has ended when the directory is removed.
  qbtest::TempDir temp_{"qbclaim"};
  std::string data_ = (temp_.path() / "data").string();
  std::unique_ptr<qbserver::Server> server_;
};

TEST_F(FirstRunClaim, OnlyWithTheSwitchAndThePin) {
  start({});
  EXPECT_EQ(status(), parse(R"({"schema_version": 1, "claimable": false, "claimed": false})"));
  EXPECT_EQ(claim("?pin=1234").errorText(), "claiming is not enabled");

  start({"--claimable"});
  EXPECT_TRUE(status()["claimable"].asBool());
  // Switched on but started without a PIN, the server accepts no PIN at all. The empty one matters
  // most: a plain comparison with an unset PIN would find them equal.
  for (const char* query : {"", "?pin=", "?pin=1234"}) {
    HttpResult r = claim(query);
    EXPECT_EQ(r.status, 403) << query;
    EXPECT_EQ(r.errorText(), "invalid claim pin") << query;
  }

  start({"--claimable", "--claimpin", "1234"});
  // A part of the PIN, the PIN with a digit too many, the same digits in another order and
  // nothing: the whole PIN has to match.
  for (const char* query : {"?pin=123", "?pin=12345", "?pin=4321", "?pin="}) {
    EXPECT_EQ(claim(query).errorText(), "invalid claim pin") << query;
  }
  EXPECT_FALSE(fs::exists(fs::path(data_) / "users" / "admin.json"));
  HttpResult claimed = claim("?pin=1234&machine=Build%20Box%21");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  Json::Value record = claimed.json();
  EXPECT_EQ(record["schema_version"].asInt(), 1);
  EXPECT_EQ(record["token_name"].asString(), "admin-BuildBox");
  EXPECT_EQ(record["user"].asString(), "admin");
  EXPECT_EQ(record["role"].asString(), "admin");
  // The five members are schema_version, token_name, user, role and token.
  EXPECT_EQ(record.size(), 5u);
  const std::string token = record["token"].asString();
  EXPECT_EQ(qbserver::get(server_->url("/api/invites"), token).status, 200) << "an admin token";
  EXPECT_TRUE(status()["claimed"].asBool());

  HttpResult second = claim("?pin=1234");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.errorText(), "already set up - an admin exists");
  // Even a wrong PIN gets 409 now, so the server looks at whether it is set up before it looks at
  // the PIN, and the answer no longer tells whether a PIN was right.
  EXPECT_EQ(claim("?pin=wrong").status, 409);
  // The recovery account it made cannot be removed through the API.
  HttpResult del = qbserver::send("DELETE", server_->url("/api/users/admin"), token);
  EXPECT_EQ(del.status, 409);
}

// The process list as another local account reads it.
std::string commandLineOf(int pid) {
  // The kernel separates the arguments in this file with NUL bytes. Turned into blanks, they make
  // one text that can be searched and printed in a failure message.
  std::string text = qbtest::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

TEST_F(FirstRunClaim, ThePinNeverStandsInTheProcessList) {
  const std::string pin = "s3cret-Pin.42";
  // The same PIN is given in the two ways the server takes it. On standard input it has blanks in
  // front and a CR LF behind, which must be stripped, or the claim with the bare PIN below would
  // fail.
  struct Case {
    const char* name;
    std::string pinArgument;
    std::string input;
  };
  const Case cases[] = {
      {"pin on the command line", pin, ""},
      {"pin on standard input", "-", "  " + pin + "\r\n"},
  };
  for (const Case& c : cases) {
    qbtest::TempDir dir("qbclaim-pin");
    qbserver::Server::Options options;
    options.dataDir = (dir.path() / "data").string();
    options.args = {"--rate-limit", "off", "--claimable", "--claimpin", c.pinArgument};
    options.input = c.input;
    qbserver::Server server(options);
    const std::string cmdline = commandLineOf(server.pid());
    // Guards the check after it: an empty or unreadable command line would not contain the PIN
    // either. Finding the switch shows that the right text was read.
    EXPECT_NE(cmdline.find("--claimpin"), std::string::npos) << c.name << ": " << cmdline;
    EXPECT_EQ(cmdline.find(pin), std::string::npos) << c.name << ": " << cmdline;
    // The dash means "read standard input" and must not be taken as the PIN itself.
    EXPECT_EQ(qbserver::send("POST", server.url("/api/claim?pin=-")).status, 403) << c.name;
    HttpResult claimed = qbserver::send("POST", server.url("/api/claim?pin=" + pin));
    EXPECT_EQ(claimed.status, 200) << c.name << ": " << claimed.body;
  }
}

TEST(FirstRunClaimPin, NoPinOnStandardInputEndsTheServer) {
  qbtest::TempDir dir("qbclaim-nopin");
  // No input, a line of blanks, and an empty first line followed by a PIN. The last one shows that
  // the first line alone counts; the server does not search on for something usable.
  for (const std::string input : {"", " \n", "\n1234\n"}) {
    const qbtest::RunResult r =
        qbtest::run({qbserver::programPath(), "--bind", "127.0.0.1", "--port", "0", "--data-dir",
                     (dir.path() / "data").string(), "--claimable", "--claimpin", "-"},
                    {}, input);
    // The run returns because the program ends by itself. Ending is required here: a server that
    // came up without the PIN it was told to expect could not be claimed by anyone.
    EXPECT_EQ(r.exitCode, 1) << "input '" << input << "'";
    EXPECT_EQ(r.err, "no claim PIN on standard input\n") << "input '" << input << "'";
  }
}

TEST_F(FirstRunClaim, MachineNamesOfTheClaimToken) {
  start({"--claimable", "--claimpin", "9"});
  Json::Value planted(Json::objectValue);
  planted["schema_version"] = 1;
  planted["name"] = "admin-device";
  planted["user"] = "someone";
  planted["token_hash"] = std::string(64, '0');
  // Takes the default token name for another user. The machine "%2A%2A" decodes to "**", of which
  // nothing is left after cleaning, so the claim falls back to device, meets this token and has to
  // add a suffix.
  qbserver::writeDocument(data_, "tokens/admin-device.json", planted);
  HttpResult r = claim("?pin=9&machine=%2A%2A");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::regex_match(r.json()["token_name"].asString(),
                               std::regex("admin-device-[A-Za-z0-9]{4}")))
      << r.body;
}

TEST_F(FirstRunClaim, ClosedWhenAnAdminExistsOrTheNameIsTaken) {
  // Makes an admin called root before any server runs. The server then reports itself as claimed
  // although nobody used the claim, so the answer depends on an admin being there and not on a
  // record of past claims.
  qbserver::mintToken(data_, "root", "admin");
  start({"--claimable", "--claimpin", "1234"});
  EXPECT_TRUE(status()["claimed"].asBool());
  EXPECT_EQ(claim("?pin=1234").errorText(), "already set up - an admin exists");

  // A member named "admin" (an older server's) and no admin: the claim
  // hands out nothing.
  qbtest::TempDir other("qbclaim2");
  // Points the fixture at a second, empty data directory. The server from above keeps running on
  // the first one until the next start stops it.
  data_ = (other.path() / "data").string();
  qbserver::writeDocument(data_, "users/admin.json",
                          parse(R"({"schema_version": 1, "name": "admin", "role": "member",
                                    "groups": [], "created_at": "2025-01-01T00:00:00Z"})"));
  const qbtest::RunResult minted = qbserver::runProgram(
      {"token", "create", "admin-token", "--user", "admin", "--data-dir", data_});
  ASSERT_EQ(minted.exitCode, 0) << minted.err;
  start({"--claimable", "--claimpin", "1234"});
  // The name admin alone does not count as set up; the role decides, and this user is a member.
  // The claim still has to refuse, because its token would go to an account that someone else
  // holds.
  EXPECT_FALSE(status()["claimed"].asBool());
  HttpResult r = claim("?pin=1234");
  EXPECT_EQ(r.status, 409);
  EXPECT_NE(r.errorText().find("'admin'"), std::string::npos) << r.body;
  // The exact list shows that the token made before is the only one.
  EXPECT_EQ(qbteam::filesBelow(fs::path(data_) / "tokens"),
            std::vector<std::string>{"admin-token.json"});
  EXPECT_EQ(qbserver::readDocument(data_, "users/admin.json")["role"].asString(), "member");
  // The second directory belongs to this test and is removed when the function ends, before the
  // fixture's members are destroyed. The server has to be stopped here so that it does not run on
  // a deleted directory.
  server_.reset();
}

TEST_F(FirstRunClaim, AFailedTokenWriteLeavesTheClaimOpen) {
  start({"--claimable", "--claimpin", "1234"});
  // A plain file under the name of the folder makes it impossible to store a token, as in the
  // invite test.
  qbtest::writeFile(fs::path(data_) / "tokens", "not a folder");
  HttpResult failed = claim("?pin=1234");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.errorText(), "could not create token");
  EXPECT_FALSE(status()["claimed"].asBool());
  // Unlike a failed redemption, which leaves the user it made, a failed claim leaves no user. An
  // admin document left here would make the server count as set up, with nobody holding a token
  // for it.
  EXPECT_FALSE(fs::exists(fs::path(data_) / "users" / "admin.json"));

  fs::remove(fs::path(data_) / "tokens");
  // The same server accepts the same PIN without a restart, so the failed attempt used up neither.
  EXPECT_EQ(claim("?pin=1234").status, 200);
  EXPECT_TRUE(status()["claimed"].asBool());
}

}  // namespace
