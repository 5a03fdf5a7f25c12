// Users, service accounts and groups over HTTP against the running server:
// every refusal of the routes, the documents they write, the recovery
// account and the last-admin rules, and what a user receives through its
// groups and follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "store/text_rules.h"
#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbteam::parse;
using qbteam::texts;

class UserRoutes : public qbteam::TeamServer {};

TEST_F(UserRoutes, RefusalsOfEveryRoute) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
  ok("admin", "POST", "/api/users/ci/tokens?name=ci-main");
  ok("admin", "POST", "/api/groups/g1");
  ok("admin", "POST", "/api/users/admin?role=admin");
  const std::string recovery = "'admin' is the recovery account and cannot be ";
  const std::string recoveryEnd = " - it is how you get back in if every other sign-in is lost";
  const std::vector<Case> cases = {
      {"admin", "POST", "/api/users/CON", 400, "invalid user name"},
      {"admin", "POST", "/api/users/a%20b", 400, "invalid user name"},
      {"admin", "POST", "/api/users/bob?role=owner", 400,
       "role must be admin, member or publisher"},
      {"admin", "POST", "/api/users/bob?role=member&channels=web", 400,
       "?channels= only applies to role publisher"},
      {"admin", "POST", "/api/users/bob?channels=web", 400,
       "?channels= only applies to role publisher"},
      {"admin", "POST", "/api/users/p2?role=publisher&channels=web,", 400,
       "invalid channel name in ?channels="},
      {"admin", "POST", "/api/users/p2?role=publisher&channels=web,nope", 404,
       "channel 'nope' does not exist"},
      {"admin", "POST", "/api/users/ci2?service=1", 400,
       "service accounts always have role publisher"},
      {"admin", "POST", "/api/users/ci2?role=admin&service=true", 400,
       "service accounts always have role publisher"},
      {"admin", "POST", "/api/users/mem", 409, "user already exists"},
      {"admin", "DELETE", "/api/users/nobody", 404, "user not found"},
      {"admin", "DELETE", "/api/users/admin", 409, recovery + "deleted" + recoveryEnd},
      {"admin", "POST", "/api/users/admin/disabled", 409, recovery + "disabled" + recoveryEnd},
      {"admin", "POST", "/api/users/admin/disabled?value=FALSE", 409,
       recovery + "disabled" + recoveryEnd},
      {"admin", "POST", "/api/users/admin/role?value=member", 409,
       recovery + "demoted" + recoveryEnd},
      {"admin", "POST", "/api/users/mem/groups", 400, "missing or invalid ?group= parameter"},
      {"admin", "DELETE", "/api/users/mem/groups?group=..", 400,
       "missing or invalid ?group= parameter"},
      {"admin", "POST", "/api/users/mem/groups?group=nogroup", 404,
       "group does not exist - create it first"},
      {"admin", "POST", "/api/users/nobody/groups?group=g1", 404, "user not found"},
      {"admin", "POST", "/api/users/mem/channels", 400, "missing or invalid ?channel= parameter"},
      {"admin", "DELETE", "/api/users/mem/channels?channel=a/b", 400,
       "missing or invalid ?channel= parameter"},
      {"admin", "POST", "/api/users/mem/channels?channel=nochan", 404,
       "channel does not exist - create it first"},
      {"admin", "POST", "/api/users/nobody/disabled", 404, "user not found"},
      {"admin", "POST", "/api/users/mem/tokens?name=x", 400,
       "tokens can only be minted for service accounts - people redeem an invite"},
      {"admin", "POST", "/api/users/ci/tokens", 400, "missing or invalid ?name= (token name)"},
      {"admin", "POST", "/api/users/ci/tokens?name=..", 400,
       "missing or invalid ?name= (token name)"},
      {"admin", "POST", "/api/users/ci/tokens?name=root-token", 409, "token name already exists"},
      {"admin", "POST", "/api/users/ci/tokens?name=ci-main", 409, "token name already exists"},
      {"admin", "POST", "/api/users/mem/role", 400, "?value= must be admin, member or publisher"},
      {"admin", "POST", "/api/users/mem/role?value=Admin", 400,
       "?value= must be admin, member or publisher"},
      {"admin", "POST", "/api/users/mem/role?value=member&channels=web", 400,
       "?channels= only applies to role publisher"},
      {"admin", "POST", "/api/users/nobody/role?value=member", 404, "user not found"},
      {"admin", "POST", "/api/users/ci/role?value=member", 400,
       "service accounts always have role publisher"},
      {"admin", "POST", "/api/users/mem/role?value=publisher&channels=nope", 404,
       "channel 'nope' does not exist"},
      {"admin", "POST", "/api/users/nobody/profile?email=x", 404, "user not found"},
      {"admin", "POST", "/api/users/LPT1/profile", 400, "invalid user name"},
      // The guard's rules for these routes.
      {"pub", "POST", "/api/users/x", 403, "outside this publisher's scope"},
      {"mem", "DELETE", "/api/users/pub", 403, "this operation requires the admin role"},
      {"none", "GET", "/api/users", 401, "missing or invalid token"},
      {"mem", "GET", "/api/users", 200, ""},
  };
  expectAll(cases);
  // Nothing of the refused requests reached the disk.
  for (const char* name : {"bob", "p2", "ci2"}) {
    EXPECT_FALSE(exists(std::string("users/") + name + ".json")) << name;
  }
  EXPECT_EQ(doc("users/admin.json")["role"].asString(), "admin");
  EXPECT_FALSE(doc("users/admin.json").isMember("disabled"));
}

TEST_F(UserRoutes, CreatedDocumentsHoldOnlyWhatApplies) {
  Json::Value ci = ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
  EXPECT_EQ(ci["role"].asString(), "publisher");
  EXPECT_TRUE(ci["service"].asBool());
  EXPECT_EQ(ci["channels"], Json::Value(Json::arrayValue));
  EXPECT_EQ(ci["groups"], Json::Value(Json::arrayValue));
  EXPECT_EQ(ci["schema_version"].asInt(), 1);
  EXPECT_TRUE(ci.isMember("created_at"));
  EXPECT_EQ(ci, doc("users/ci.json")) << "the answer is the stored document";

  Json::Value bob = ok("admin", "POST", "/api/users/bob?role=member&channels=");
  EXPECT_FALSE(bob.isMember("channels"));
  EXPECT_FALSE(bob.isMember("service"));
  EXPECT_FALSE(bob.isMember("display_name"));
  EXPECT_FALSE(bob.isMember("email"));
  EXPECT_EQ(bob["role"].asString(), "member");

  Json::Value twice = ok("admin", "POST", "/api/users/p2?role=publisher&channels=web,web");
  EXPECT_EQ(twice["channels"], texts({"web", "web"}));

  Json::Value named =
      ok("admin", "POST", "/api/users/eve?display_name=Eve%09Smith&email=eve%40example.org");
  EXPECT_EQ(named["display_name"].asString(), "Eve Smith");
  EXPECT_EQ(named["email"].asString(), "eve@example.org");

  // Creating an existing user changes nothing.
  std::string before = qbtest::readFile(path("users/bob.json"));
  EXPECT_EQ(call("admin", "POST", "/api/users/bob?role=admin").status, 409);
  EXPECT_EQ(qbtest::readFile(path("users/bob.json")), before);
}

TEST_F(UserRoutes, ListingEntriesAndWhatItSkips) {
  ok("admin", "POST", "/api/users/admin?role=admin");
  Json::Value follower = doc("users/mem.json");
  follower["follows"] = texts({"web"});
  follower["sso"] = true;
  put("users/mem.json", follower);
  qbtest::writeFile(path("users/ghost.json.tmp"), "{\"name\": \"ghost\", \"role\": \"admin\"}");
  qbtest::writeFile(path("users/broken.json"), "{\"name\": ");

  Json::Value list = ok("mem", "GET", "/api/users");
  EXPECT_EQ(list["schema_version"].asInt(), 1);
  std::map<std::string, Json::Value> byName;
  for (const Json::Value& entry : list["users"]) byName[entry["name"].asString()] = entry;
  ASSERT_EQ(byName.size(), 4u) << list;  // root, pub, mem, admin
  for (const auto& [name, entry] : byName) {
    EXPECT_EQ(entry.size(), 12u) << entry;
    EXPECT_EQ(entry["etag"].asString().size(), 12u) << entry;
    EXPECT_EQ(entry["recovery"].asBool(), name == "admin") << name;
  }
  EXPECT_EQ(byName["mem"]["follows"], texts({"web"}));
  EXPECT_TRUE(byName["mem"]["sso"].asBool());
  EXPECT_EQ(byName["root"]["follows"], Json::Value(Json::arrayValue));
  EXPECT_EQ(byName["root"]["channels"], Json::Value(Json::arrayValue));
  EXPECT_EQ(byName["pub"]["channels"], texts({"web"}));
  EXPECT_EQ(byName["pub"]["display_name"].asString(), "");
  EXPECT_FALSE(byName["pub"]["disabled"].asBool());

  // A document that does not parse is listed apart with its file and why,
  // is never changed (a change says why) and its name is taken, which its
  // creation says as well.
  const std::string why =
      "users/broken.json cannot be read (not JSON at line 1, column 10: Syntax error: "
      "value, object or array expected.) - fix or remove it";
  EXPECT_EQ(list["unreadable"],
            parse(R"([{"name": "broken", "file": "users/broken.json", "error": ")" + why + "\"}]"));
  const qbserver::HttpResult unreadable = call("admin", "POST", "/api/users/broken/disabled");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.errorText(), why);
  const qbserver::HttpResult created = call("admin", "POST", "/api/users/broken");
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.errorText(), why);
  EXPECT_EQ(qbtest::readFile(path("users/broken.json")), "{\"name\": ");
  // Without it the listing has no such member.
  fs::remove(path("users/broken.json"));
  EXPECT_FALSE(ok("mem", "GET", "/api/users").isMember("unreadable"));
}

// A stored user whose members have the wrong types is listed apart, left
// out of the group members, refused by every change and deletion that meets
// it (each names the file) and left as it is, and its token authenticates
// nobody. A group or channel it may hold is not deleted while it cannot be
// read: a later group or channel of the name would fall to it.
TEST_F(UserRoutes, AMalformedStoredUserIsRefusedAndKept) {
  ok("admin", "POST", "/api/groups/g");
  ok("admin", "POST", "/api/invites?user=carol");
  for (const char* damage : {R"({"name": "mem", "role": "member", "groups": "g"})",
                             R"({"name": "mem", "role": 5, "groups": ["g"]})"}) {
    SCOPED_TRACE(damage);
    qbtest::writeFile(path("users/mem.json"), damage);
    const std::string stored = qbtest::readFile(path("users/mem.json"));
    const std::string reason = std::string(damage).find("\"role\": 5") != std::string::npos
                                   ? "user role must be text"
                                   : "user groups must be a list of names";
    const std::string unreadable =
        "users/mem.json cannot be read (" + reason + ") - fix or remove it";

    std::vector<std::string> listed;
    const Json::Value users = ok("admin", "GET", "/api/users");
    for (const Json::Value& entry : users["users"]) listed.push_back(entry["name"].asString());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"pub", "root"}));
    ASSERT_EQ(users["unreadable"].size(), 1u) << users;
    EXPECT_EQ(users["unreadable"][0]["error"].asString(), unreadable);
    EXPECT_EQ(ok("admin", "GET", "/api/groups")["groups"][0]["members"],
              Json::Value(Json::arrayValue));
    expectAll({
        {"admin", "POST", "/api/users/mem/groups?group=g", 500, unreadable},
        {"admin", "DELETE", "/api/users/mem/groups?group=g", 500, unreadable},
        {"admin", "POST", "/api/users/mem/channels?channel=web", 500, unreadable},
        {"admin", "POST", "/api/users/mem/disabled", 500, unreadable},
        {"admin", "POST", "/api/users/mem/role?value=publisher", 500, unreadable},
        {"admin", "POST", "/api/users/mem/profile?email=m@example.org", 500, unreadable},
        {"admin", "DELETE", "/api/users/mem", 500, unreadable},
        {"admin", "POST", "/api/users/mem/tokens?name=t", 500, unreadable},
        {"admin", "POST", "/api/invites?user=mem", 500, unreadable},
        {"admin", "POST", "/api/users/mem", 500, unreadable},
        {"admin", "DELETE", "/api/groups/g", 500, unreadable},
        {"admin", "DELETE", "/api/channels/web", 500, unreadable},
        {"mem", "GET", "/api/me", 401, "missing or invalid token"},
    });
    EXPECT_EQ(qbtest::readFile(path("users/mem.json")), stored);
    EXPECT_TRUE(exists("groups/g.json"));
    EXPECT_TRUE(exists("channels/web.json"));
    EXPECT_FALSE(exists("groups/g.removing"));
    EXPECT_EQ(ok("admin", "GET", "/api/invites")["invites"].size(), 1u);
  }
  // Once it reads again, the group goes and takes its name off the user.
  qbtest::writeFile(path("users/mem.json"),
                    R"({"name": "mem", "role": "member", "groups": ["g"]})");
  EXPECT_EQ(ok("admin", "DELETE", "/api/groups/g")["removed_from_users"].asInt(), 1);
  EXPECT_EQ(doc("users/mem.json")["groups"], Json::Value(Json::arrayValue));
}

TEST_F(UserRoutes, DeletingAUserTakesItsTokensAndPendingInvites) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
  std::string first = ok("admin", "POST", "/api/users/ci/tokens?name=ci-one")["token"].asString();
  ok("admin", "POST", "/api/users/ci/tokens?name=ci-two");
  ASSERT_EQ(call(first, "GET", "/api/me").status, 200);
  ok("admin", "POST", "/api/invites?user=mem");
  ok("admin", "POST", "/api/invites?user=pub");

  Json::Value deleted = ok("admin", "DELETE", "/api/users/ci");
  EXPECT_EQ(deleted, parse(R"({"deleted": "ci", "tokens_removed": 2})"));
  EXPECT_FALSE(exists("users/ci.json"));
  EXPECT_FALSE(exists("tokens/ci-one.json"));
  EXPECT_EQ(call(first, "GET", "/api/me").status, 401);
  EXPECT_TRUE(exists("tokens/root-token.json"));

  EXPECT_EQ(ok("admin", "DELETE", "/api/users/mem")["tokens_removed"].asInt(), 1);
  Json::Value invites = ok("admin", "GET", "/api/invites")["invites"];
  ASSERT_EQ(invites.size(), 1u) << "the invite for mem went with mem";
  EXPECT_EQ(invites[0]["user"].asString(), "pub");

  // The name is free again, with nothing of the old user.
  Json::Value again = ok("admin", "POST", "/api/users/mem");
  EXPECT_EQ(again["groups"], Json::Value(Json::arrayValue));
}

// An invite that cannot be read may name the user, and would bring the name
// back with the invite's groups once it reads again: the user stays, with
// its tokens, until it can be read.
TEST_F(UserRoutes, AnInviteThatCannotBeReadKeepsTheUser) {
  ok("admin", "POST", "/api/groups/g");
  const std::string code = ok("admin", "POST", "/api/invites?user=mem&groups=g")["code"].asString();
  std::vector<fs::path> invites;
  for (const auto& entry : fs::directory_iterator(path("invites"))) invites.push_back(entry.path());
  ASSERT_EQ(invites.size(), 1u);
  const std::string invite = qbtest::readFile(invites[0]);
  const std::string file = "invites/" + invites[0].filename().string();
  const std::string user = qbtest::readFile(path("users/mem.json"));

  qbtest::writeFile(invites[0], "{\"user\": \"mem\", ");
  qbserver::HttpResult r = call("admin", "DELETE", "/api/users/mem");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.errorText(), file +
                               " cannot be read (not JSON at line 1, column 17: Missing '}' or "
                               "object member name) - fix or remove it");
  EXPECT_EQ(qbtest::readFile(path("users/mem.json")), user);
  EXPECT_EQ(call("mem", "GET", "/api/me").status, 200) << "the user's token stays";

  // Once it reads, the deletion takes it along, and it brings nobody back.
  qbtest::writeFile(invites[0], invite);
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/mem")["deleted"].asString(), "mem");
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(call("none", "POST", "/api/invites/redeem?code=" + code + "&machine=pc").status, 404);
  EXPECT_FALSE(exists("users/mem.json"));
}

TEST_F(UserRoutes, TheServerAlwaysKeepsAnAdmin) {
  EXPECT_EQ(call("admin", "DELETE", "/api/users/root").errorText(), "cannot delete the last admin");
  EXPECT_EQ(call("admin", "POST", "/api/users/root/role?value=member").errorText(),
            "cannot demote the last admin");
  EXPECT_EQ(call("admin", "POST", "/api/users/root/disabled").errorText(),
            "cannot disable the last active admin");

  // A second admin can go; then root is the last one again.
  ok("admin", "POST", "/api/users/boss?role=admin");
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/boss")["deleted"].asString(), "boss");
  EXPECT_EQ(call("admin", "DELETE", "/api/users/root").status, 409);

  // A disabled admin still counts for deleting and demoting, but disabling
  // root now would leave nobody who can sign in as an admin.
  ok("admin", "POST", "/api/users/boss?role=admin");
  ok("admin", "POST", "/api/users/boss/disabled");
  EXPECT_EQ(call("admin", "POST", "/api/users/root/disabled").status, 409);
  EXPECT_FALSE(doc("users/root.json").isMember("disabled"));
  ok("admin", "POST", "/api/users/boss/disabled?value=false");
  ok("admin", "POST", "/api/users/root/disabled");
  EXPECT_EQ(call("admin", "GET", "/api/me").status, 401) << "root is disabled now";
}

// The last line of an offline "token create": the token.
std::string mintedToken(const qbtest::RunResult& minted) {
  std::string out = minted.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string last = out.substr(out.rfind('\n') + 1);
  return last.substr(last.find_first_not_of(' '));
}

// Disabling a user ends every token it has for good: a lost laptop's token
// does not come back with the person. Enabled again, the user works with
// new tokens only.
TEST_F(UserRoutes, DisablingEndsEveryTokenForGood) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
  const std::string ciOne =
      ok("admin", "POST", "/api/users/ci/tokens?name=ci-one")["token"].asString();
  const std::string ciTwo =
      ok("admin", "POST", "/api/users/ci/tokens?name=ci-two")["token"].asString();
  ASSERT_EQ(call(ciOne, "GET", "/api/me").status, 200);
  ASSERT_EQ(call("mem", "GET", "/api/me").status, 200);

  // Every value but "false" disables.
  Json::Value off = ok("admin", "POST", "/api/users/mem/disabled?value=0");
  EXPECT_TRUE(off["disabled"].asBool());
  EXPECT_TRUE(ok("admin", "POST", "/api/users/mem/disabled?value=FALSE")["disabled"].asBool());
  EXPECT_TRUE(ok("admin", "POST", "/api/users/ci/disabled")["disabled"].asBool());
  for (const std::string& token : {member_, ciOne, ciTwo}) {
    EXPECT_EQ(call(token, "GET", "/api/me").status, 401);
  }
  for (const char* gone : {"tokens/mem-token.json", "tokens/ci-one.json", "tokens/ci-two.json"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }

  Json::Value on = ok("admin", "POST", "/api/users/mem/disabled?value=false");
  EXPECT_FALSE(on["disabled"].asBool());
  ok("admin", "POST", "/api/users/ci/disabled?value=false");
  for (const std::string& token : {member_, ciOne, ciTwo}) {
    EXPECT_EQ(call(token, "GET", "/api/me").status, 401) << "an old token came back";
  }

  // New tokens work; the others' were never touched.
  const qbtest::RunResult minted =
      qbserver::runProgram({"token", "create", "mem-new", "--user", "mem", "--data-dir", data_});
  ASSERT_EQ(minted.exitCode, 0) << minted.err;
  EXPECT_EQ(ok(mintedToken(minted), "GET", "/api/me")["name"].asString(), "mem");
  const std::string ciNew =
      ok("admin", "POST", "/api/users/ci/tokens?name=ci-new")["token"].asString();
  EXPECT_EQ(ok(ciNew, "GET", "/api/me")["name"].asString(), "ci");
  EXPECT_EQ(call("pub", "GET", "/api/me").status, 200);
  EXPECT_EQ(call("admin", "GET", "/api/me").status, 200);

  // The recovery account may always be enabled again.
  ok("admin", "POST", "/api/users/admin?role=admin");
  EXPECT_FALSE(ok("admin", "POST", "/api/users/admin/disabled?value=false")["disabled"].asBool());
}

// A token document written back by hand after a disable (a restored file)
// authenticates nobody: the token was made for the user as it was before.
TEST_F(UserRoutes, AnOldTokenDocumentPutBackAfterADisableStaysDead) {
  const std::string saved = qbtest::readFile(path("tokens/mem-token.json"));
  ok("admin", "POST", "/api/users/mem/disabled");
  ok("admin", "POST", "/api/users/mem/disabled?value=false");
  qbtest::writeFile(path("tokens/mem-token.json"), saved);
  EXPECT_EQ(call("mem", "GET", "/api/me").status, 401);
}

// A token made offline for a disabled user says that it is refused until
// the user is enabled again, and it is; a token for an enabled user says
// nothing of the kind.
TEST_F(UserRoutes, AnOfflineTokenForADisabledUserSaysItWaitsForTheEnable) {
  ok("admin", "POST", "/api/users/mem/disabled");
  qbtest::RunResult made =
      qbserver::runProgram({"token", "create", "mem-2", "--user", "mem", "--data-dir", data_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string told =
      "User 'mem' is disabled: the token is refused until an admin enables the user again.\n";
  ASSERT_NE(made.out.find(told), std::string::npos) << made.out;
  const std::string prefix = "shown only once:\n\n  ";
  const std::string minted = made.out.substr(made.out.find(prefix) + prefix.size(), 48);
  EXPECT_EQ(call(minted, "GET", "/api/me").status, 401);
  ok("admin", "POST", "/api/users/mem/disabled?value=false");
  EXPECT_EQ(call(minted, "GET", "/api/me").json()["name"].asString(), "mem");

  made = qbserver::runProgram({"token", "create", "mem-3", "--user", "mem", "--data-dir", data_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.out.find("is disabled"), std::string::npos) << made.out;
}

// The name "admin" is the recovery account's: no road makes a user of that
// name without the admin role, so nobody holds it who cannot be removed,
// and the way back in stays open.
TEST_F(UserRoutes, TheRecoveryAccountsNameIsMadeOnlyAsAnAdmin) {
  const std::string taken = "'admin' is the recovery account's name - ";
  // An invite for a new user "admin" that an older server stored.
  const Json::Value invite = ok("admin", "POST", "/api/invites?user=later");
  const std::string inviteDoc = "invites/" + [&] {
    const qbtest::RunResult b3 =
        qbtest::run({"b3sum", "--no-names"}, {}, invite["code"].asString());
    return b3.out.substr(0, 64);
  }() + ".json";
  Json::Value stored = doc(inviteDoc);
  stored["user"] = "admin";
  put(inviteDoc, stored);

  const std::vector<Case> roads = {
      {"admin", "POST", "/api/users/admin", 409,
       taken + "a user of that name can only be an admin"},
      {"admin", "POST", "/api/users/admin?role=publisher", 409,
       taken + "a user of that name can only be an admin"},
      {"admin", "POST", "/api/users/admin?role=publisher&service=1", 409,
       taken + "a user of that name can only be an admin"},
      {"admin", "POST", "/api/invites?user=admin", 409,
       taken + "invite the person under another name"},
      {"none", "POST", "/api/access-requests", 409, taken + "ask for access under another name",
       R"({"name": "admin", "email": "it@example.org"})"},
      {"none", "POST", "/api/invites/redeem?code=" + invite["code"].asString(), 409,
       taken + "ask for an invite under another name"},
  };
  expectAll(roads);
  struct Offline {
    std::vector<std::string> words;
    std::string error;
  };
  const std::string hint = " --data-dir " + data_;
  const std::vector<Offline> offline = {
      {{"user", "create", "admin"}, taken + "create it with --role admin, or choose another name"},
      {{"user", "create", "admin", "--role", "publisher"},
       taken + "create it with --role admin, or choose another name"},
      {{"user", "create", "admin", "--service"},
       taken + "a service account cannot take it, choose another name"},
      {{"token", "create", "admin"},
       taken + "create it first with: quillbeckd user create admin --role admin" + hint},
      {{"token", "create", "rescue", "--user", "admin"},
       taken + "create it first with: quillbeckd user create admin --role admin" + hint},
  };
  for (const Offline& o : offline) {
    std::vector<std::string> args = o.words;
    args.insert(args.end(), {"--data-dir", data_});
    const qbtest::RunResult r = qbserver::runProgram(args);
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_EQ(r.err, o.error + "\n") << args[0] << " " << args[1] << " " << args[2];
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(exists("users/admin.json"));
  EXPECT_FALSE(exists("tokens/admin.json"));
  EXPECT_FALSE(exists("tokens/rescue.json"));
  EXPECT_FALSE(exists("access-requests/admin.json"));
  EXPECT_TRUE(exists(inviteDoc)) << "the refused invite stays to be revoked";

  // Followed, the advice makes the recovery account, which an invite may
  // then open.
  const qbtest::RunResult made =
      qbserver::runProgram({"user", "create", "admin", "--role", "admin", "--data-dir", data_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const Json::Value forAdmin = ok("admin", "POST", "/api/invites?user=admin");
  const qbserver::HttpResult joined =
      call("none", "POST", "/api/invites/redeem?code=" + forAdmin["code"].asString());
  ASSERT_EQ(joined.status, 200) << joined.body;
  EXPECT_EQ(ok(joined.json()["token"].asString(), "GET", "/api/me")["role"].asString(), "admin");
}

// A user named "admin" without the admin role, which an older server let an
// invite or access request make, is no way back in: it is listed as an
// ordinary user and can be disabled, given another role or deleted, and the
// offline set-up says how to get an admin in meanwhile.
TEST_F(UserRoutes, AnOlderServersNonAdminNamedAdminCanBeRemoved) {
  put("users/admin.json", qbteam::parse(R"({"schema_version": 1, "name": "admin",
      "role": "member", "groups": [], "created_at": "2025-01-01T00:00:00Z"})"));
  const qbtest::RunResult again =
      qbserver::runProgram({"user", "create", "admin", "--role", "admin", "--data-dir", data_});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.err,
            "user 'admin' already exists without the admin role - create an admin under another "
            "name (quillbeckd user create <name> --role admin --data-dir " +
                data_ + "), then delete 'admin' or make it an admin\n");
  const Json::Value before = ok("admin", "GET", "/api/users")["users"];
  ASSERT_EQ(before.size(), 4u);
  for (const Json::Value& u : before) {
    EXPECT_FALSE(u["recovery"].asBool()) << u["name"].asString();
  }
  EXPECT_TRUE(ok("admin", "POST", "/api/users/admin/disabled")["disabled"].asBool());
  EXPECT_EQ(ok("admin", "POST", "/api/users/admin/role?value=publisher")["role"].asString(),
            "publisher");
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/admin")["deleted"].asString(), "admin");
  // The name is free for the recovery account.
  const qbtest::RunResult made =
      qbserver::runProgram({"user", "create", "admin", "--role", "admin", "--data-dir", data_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(call("admin", "DELETE", "/api/users/admin").status, 409);
  bool recovery = false;
  const Json::Value after = ok("admin", "GET", "/api/users")["users"];
  for (const Json::Value& u : after) {
    if (u["name"].asString() == "admin") recovery = u["recovery"].asBool();
  }
  EXPECT_TRUE(recovery);
}

// Tokens are minted and used while the user is disabled: every token minted
// before the disable was sent, and the token in use, end with it and stay
// dead once the user is enabled again; no request begun after the disable
// was answered passes with an old token; a token minted after it works once
// the user is enabled (an admin gave it on purpose).
TEST_F(UserRoutes, ADisableAmidMintsAndRequestsLeavesNoOldTokenAlive) {
  ok("admin", "POST", "/api/users/ci?role=publisher&service=true");
  const std::string inUse =
      ok("admin", "POST", "/api/users/ci/tokens?name=ci-0")["token"].asString();

  struct Minted {
    std::string token;
    bool beforeDisableSent;
    bool afterDisableAnswered;
  };
  std::atomic<bool> disableSent{false};
  std::atomic<bool> disableAnswered{false};
  std::atomic<bool> stop{false};
  std::atomic<int> mintedAfter{0};
  std::atomic<int> usesAfter{0};
  std::mutex mutex;
  std::vector<Minted> minted;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const bool after = disableAnswered;
        const qbteam::HttpResult r =
            call("admin", "POST",
                 "/api/users/ci/tokens?name=ci-" + std::to_string(t) + "-" + std::to_string(i));
        ASSERT_EQ(r.status, 200) << r.body;
        const bool before = !disableSent;
        std::lock_guard<std::mutex> hold(mutex);
        minted.push_back({r.json()["token"].asString(), before, after});
        if (after) ++mintedAfter;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        const bool after = disableAnswered;
        const long status = call(inUse, "GET", "/api/me").status;
        if (after) {
          EXPECT_EQ(status, 401) << "an old token passed after the disable was answered";
          ++usesAfter;
        }
      }
    });
  }
  // Some tokens come before the disable.
  while (true) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      if (minted.size() >= 8) break;
    }
    std::this_thread::yield();
  }
  disableSent = true;
  ok("admin", "POST", "/api/users/ci/disabled");
  disableAnswered = true;
  while (mintedAfter < 8 || usesAfter < 8) std::this_thread::yield();
  stop = true;
  for (std::thread& t : threads) t.join();
  ok("admin", "POST", "/api/users/ci/disabled?value=false");

  EXPECT_EQ(call(inUse, "GET", "/api/me").status, 401);
  int before = 0;
  for (const Minted& m : minted) {
    const long status = call(m.token, "GET", "/api/me").status;
    if (m.beforeDisableSent) {
      ++before;
      EXPECT_EQ(status, 401) << "minted before the disable";
    } else if (m.afterDisableAnswered) {
      EXPECT_EQ(status, 200) << "minted after the disable";
    } else {
      EXPECT_TRUE(status == 200 || status == 401) << status;
    }
  }
  EXPECT_GE(before, 8);
}

TEST_F(UserRoutes, MembershipsAndFollows) {
  ok("admin", "POST", "/api/groups/g1");
  Json::Value joined = ok("admin", "POST", "/api/users/mem/groups?group=g1");
  EXPECT_EQ(joined["groups"], texts({"g1"}));
  EXPECT_EQ(qbteam::withoutVersion(joined), doc("users/mem.json"));
  std::string stored = qbtest::readFile(path("users/mem.json"));
  EXPECT_EQ(ok("admin", "POST", "/api/users/mem/groups?group=g1")["groups"], texts({"g1"}));
  EXPECT_EQ(qbtest::readFile(path("users/mem.json")), stored)
      << "already a member: nothing written";
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/mem/groups?group=other")["groups"], texts({"g1"}));
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/mem/groups?group=g1")["groups"],
            Json::Value(Json::arrayValue));

  Json::Value follows = ok("admin", "POST", "/api/users/mem/channels?channel=web");
  EXPECT_EQ(follows["follows"], texts({"web"}));
  EXPECT_EQ(ok("admin", "POST", "/api/users/mem/channels?channel=web")["follows"], texts({"web"}));
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/mem/channels?channel=gone")["follows"],
            texts({"web"}));
  EXPECT_EQ(ok("admin", "DELETE", "/api/users/mem/channels?channel=web")["follows"],
            Json::Value(Json::arrayValue));
}

TEST_F(UserRoutes, RolesAndThePublisherAllowList) {
  ok("admin", "POST", "/api/channels/app");
  Json::Value pub = ok("admin", "POST", "/api/users/pub/role?value=publisher");
  EXPECT_EQ(pub["channels"], texts({"web"})) << "no ?channels=: the list stays";
  EXPECT_EQ(ok("admin", "POST", "/api/users/pub/role?value=publisher&channels=app,web")["channels"],
            texts({"app", "web"}));
  EXPECT_EQ(ok("admin", "POST", "/api/users/pub/role?value=publisher&channels=")["channels"],
            Json::Value(Json::arrayValue));
  Json::Value member = ok("admin", "POST", "/api/users/pub/role?value=member");
  EXPECT_FALSE(member.isMember("channels"));
  EXPECT_FALSE(member.isMember("channel_identities"));
  EXPECT_EQ(ok("admin", "POST", "/api/users/pub/role?value=publisher")["channels"],
            Json::Value(Json::arrayValue));

  // The new allow-list is what the guard applies at once.
  EXPECT_EQ(call("pub", "POST", "/api/channels/app/promote?build=b1").errorText(),
            "outside this publisher's scope");
  ok("admin", "POST", "/api/users/pub/role?value=publisher&channels=app");
  EXPECT_EQ(call("pub", "POST", "/api/channels/app/promote?build=b1").errorText(),
            "build not found or not finalized");

  Json::Value promoted = ok("admin", "POST", "/api/users/mem/role?value=admin");
  EXPECT_EQ(promoted["role"].asString(), "admin");
  EXPECT_EQ(call("mem", "GET", "/api/invites").status, 200);
}

TEST_F(UserRoutes, ProfileFieldsAreCleanedAndOnlyGivenOnesChange) {
  ok("admin", "POST", "/api/users/mem/profile?display_name=Mem&email=m%40x.org");
  Json::Value cleared = ok("admin", "POST", "/api/users/mem/profile?email=");
  EXPECT_EQ(cleared["email"].asString(), "");
  EXPECT_EQ(cleared["display_name"].asString(), "Mem");
  std::string longName(300, 'n');
  longName[3] = '\n';
  std::string encoded = longName;
  encoded.replace(3, 1, "%0A");
  Json::Value cut = ok("admin", "POST", "/api/users/mem/profile?display_name=" + encoded);
  std::string expected(256, 'n');
  expected[3] = ' ';
  EXPECT_EQ(cut["display_name"].asString(), expected);
  EXPECT_EQ(cut["email"].asString(), "");
  Json::Value untouched = ok("admin", "POST", "/api/users/mem/profile");
  EXPECT_EQ(untouched["display_name"].asString(), expected);
}

// Free text that is not UTF-8 is stored with U+FFFD in place of each broken
// sequence, and the answers say what was stored.
TEST_F(UserRoutes, BrokenUtf8IsStoredAndAnsweredAsTheSameWellFormedText) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Text {
    std::string query;  // percent-encoded
    std::string stored;
  };
  const Text texts[] = {
      {"a%FFb", "a" + fffd + "b"},
      {"%C3A", fffd + "A"},                                      // a lead byte without its follower
      {"%ED%A0%80x", fffd + fffd + fffd + "x"},                  // a surrogate
      {"%C0%AF", fffd + fffd},                                   // an overlong form
      {"%F0%9F%98", fffd},                                       // a character cut at the end
      {"caf%C3%A9%F0%9F%98%80", "caf\xC3\xA9\xF0\x9F\x98\x80"},  // well-formed stays
      {std::string(255, 'n') + "%C3%A9", std::string(255, 'n') + fffd},  // cut at 256 bytes
  };
  int n = 0;
  for (const Text& t : texts) {
    const std::string user = "u" + std::to_string(++n);
    struct Route {
      const char* name;
      std::string path;
      std::string stored;  // the document the answer must match
    };
    const Route routes[] = {
        {"create user",
         "/api/users/" + user + "?role=member&display_name=" + t.query + "&email=" + t.query,
         "users/" + user + ".json"},
        {"profile", "/api/users/" + user + "/profile?display_name=" + t.query + "&email=" + t.query,
         "users/" + user + ".json"},
        {"invite", "/api/invites?user=" + user + "&display_name=" + t.query + "&email=" + t.query,
         ""},
    };
    for (const Route& r : routes) {
      qbteam::HttpResult answer = call("admin", "POST", r.path);
      ASSERT_EQ(answer.status, 200) << r.name << " " << t.query << ": " << answer.body;
      EXPECT_TRUE(server::isWellFormedUtf8(answer.body)) << r.name << " " << t.query;
      Json::Value json = answer.json();
      if (r.stored.empty()) {
        // The invite's texts are shown in the listing.
        answer = call("admin", "GET", "/api/invites");
        EXPECT_TRUE(server::isWellFormedUtf8(answer.body)) << r.name << " " << t.query;
        const Json::Value listing = answer.json();
        for (const Json::Value& entry : listing["invites"]) {
          if (entry["user"].asString() == user) json = entry;
        }
      }
      EXPECT_EQ(json["display_name"].asString(), t.stored) << r.name << " " << t.query;
      EXPECT_EQ(json["email"].asString(), t.stored) << r.name << " " << t.query;
      Json::Value stored;
      if (!r.stored.empty()) {
        stored = doc(r.stored);
      } else {
        for (const fs::directory_entry& e : fs::directory_iterator(path("invites"))) {
          const Json::Value invite =
              qbserver::readDocument(data_, "invites/" + e.path().filename().string());
          if (invite["user"].asString() == user) stored = invite;
        }
      }
      EXPECT_EQ(stored["display_name"].asString(), t.stored) << r.name << " " << t.query;
      EXPECT_EQ(stored["email"].asString(), t.stored) << r.name << " " << t.query;
    }
  }
}

TEST_F(UserRoutes, ServiceAccountTokensAreShownOnceAndWork) {
  ok("admin", "POST", "/api/users/ci?role=publisher&channels=web&service=true");
  Json::Value minted = ok("admin", "POST", "/api/users/ci/tokens?name=ci-main");
  EXPECT_EQ(minted["schema_version"].asInt(), 1);
  EXPECT_EQ(minted["user"].asString(), "ci");
  EXPECT_EQ(minted["name"].asString(), "ci-main");
  const std::string token = minted["token"].asString();
  EXPECT_EQ(token.size(), 48u);
  Json::Value stored = doc("tokens/ci-main.json");
  EXPECT_EQ(stored["user"].asString(), "ci");
  EXPECT_EQ(qbtest::readFile(path("tokens/ci-main.json")).find(token), std::string::npos);
  Json::Value me = ok(token, "GET", "/api/me");
  EXPECT_EQ(me["name"].asString(), "ci");
  EXPECT_EQ(me["role"].asString(), "publisher");
}

class GroupRoutes : public qbteam::TeamServer {};

TEST_F(GroupRoutes, RefusalsOfEveryRoute) {
  ok("admin", "POST", "/api/groups/g1");
  const std::vector<Case> cases = {
      {"admin", "POST", "/api/groups/CON", 400, "invalid group name"},
      {"admin", "POST", "/api/groups/Aux.txt", 400, "invalid group name"},
      {"admin", "POST", "/api/groups/g1", 409, "group already exists"},
      {"admin", "DELETE", "/api/groups/nul.txt", 400, "invalid group name"},
      {"admin", "DELETE", "/api/groups/nope", 404, "group not found"},
      {"admin", "POST", "/api/groups/CON/channels", 400, "invalid group name"},
      {"admin", "POST", "/api/groups/g1/channels", 400, "missing or invalid ?channel= parameter"},
      {"admin", "DELETE", "/api/groups/g1/channels?channel=", 400,
       "missing or invalid ?channel= parameter"},
      {"admin", "POST", "/api/groups/nope/channels?channel=missing", 404, "group not found"},
      {"admin", "DELETE", "/api/groups/nope/channels?channel=web", 404, "group not found"},
      {"admin", "POST", "/api/groups/g1/channels?channel=missing", 404,
       "channel does not exist - create it first"},
      {"pub", "POST", "/api/groups/g2", 403, "outside this publisher's scope"},
      {"mem", "DELETE", "/api/groups/g1", 403, "this operation requires the admin role"},
      {"none", "GET", "/api/groups", 401, "missing or invalid token"},
  };
  expectAll(cases);
  EXPECT_FALSE(exists("groups/g2.json"));
}

// A big group's deletion changes its members one by one, without the store
// lock: changes of the members made meanwhile are all kept, a change that
// needs the store lock is answered while members are still being changed,
// and public requests are answered throughout.
TEST_F(GroupRoutes, ABigGroupsDeletionLosesNoConcurrentChangeAndHoldsNoOneUp) {
  constexpr int kMembers = 2000;
  ok("admin", "POST", "/api/groups/big");
  ok("admin", "POST", "/api/groups/other");
  const Json::Value model = doc("users/mem.json");
  auto member = [](int i) { return "m" + std::to_string(i); };
  for (int i = 0; i < kMembers; ++i) {
    Json::Value user = model;
    user["name"] = member(i);
    user["groups"] = texts({"big"});
    put("users/" + member(i) + ".json", user);
  }
  auto holdsBig = [&](int i) {
    return doc("users/" + member(i) + ".json")["groups"].toStyledString().find("\"big\"") !=
           std::string::npos;
  };

  std::atomic<bool> done{false};
  qbteam::HttpResult deletion;
  std::thread remover([&] {
    // The deletion is waited for as long as it takes: on a loaded machine
    // its thousands of changes may take minutes.
    qbserver::HttpRequest request;
    request.method = "DELETE";
    request.url = server_->url("/api/groups/big");
    request.headers.push_back("Authorization: Bearer " + admin_);
    request.timeoutSeconds = 0;
    deletion = qbserver::http(request);
    done = true;
  });
  // Once the group's document is gone its members are being changed.
  while (exists("groups/big.json") && !done) std::this_thread::yield();
  std::vector<std::thread> editors;
  for (int t = 0; t < 4; ++t) {
    editors.emplace_back([&, t] {
      for (int i = t; i < kMembers; i += 4) {
        const qbteam::HttpResult r =
            call("admin", "POST",
                 "/api/users/" + member(i) + "/profile?display_name=d" + std::to_string(i));
        EXPECT_EQ(r.status, 200) << member(i) << ": " << r.body;
      }
    });
  }
  int publicAnswers = 0;
  std::thread reader([&] {
    while (!done) {
      EXPECT_EQ(call("none", "GET", "/api/version").status, 200);
      ++publicAnswers;
    }
  });
  const qbteam::HttpResult added = call("admin", "POST", "/api/users/m0/groups?group=other");
  EXPECT_EQ(added.status, 200) << added.body;
  bool someStillHeld = false;
  for (int i = kMembers - 1; i >= 0 && !someStillHeld; --i) someStillHeld = holdsBig(i);
  EXPECT_TRUE(someStillHeld) << "the store-lock change waited for the whole deletion";

  remover.join();
  for (std::thread& t : editors) t.join();
  reader.join();
  ASSERT_EQ(deletion.status, 200) << deletion.body;
  EXPECT_EQ(deletion.json()["removed_from_users"].asInt(), kMembers);
  EXPECT_GT(publicAnswers, 0);
  for (int i = 0; i < kMembers; ++i) {
    const Json::Value user = doc("users/" + member(i) + ".json");
    EXPECT_EQ(user["display_name"].asString(), "d" + std::to_string(i)) << member(i);
    EXPECT_EQ(user["groups"], i == 0 ? texts({"other"}) : Json::Value(Json::arrayValue))
        << member(i) << ": " << user.toStyledString();
  }
}

TEST_F(GroupRoutes, ListCreateAssignAndDelete) {
  Json::Value created = ok("admin", "POST", "/api/groups/g1");
  EXPECT_EQ(created["name"].asString(), "g1");
  EXPECT_EQ(created["channels"], Json::Value(Json::arrayValue));
  EXPECT_FALSE(created.isMember("members"));
  EXPECT_EQ(created, doc("groups/g1.json"));

  // Each group carries the version its deletion may name in If-Match.
  Json::Value list = ok("mem", "GET", "/api/groups");
  ASSERT_EQ(list["groups"].size(), 1u) << list;
  EXPECT_EQ(list["groups"][0]["etag"].asString().size(), 12u) << list;
  list["groups"][0] = qbteam::withoutVersion(list["groups"][0]);
  EXPECT_EQ(list, parse(R"({"schema_version": 1, "groups": [
      {"name": "g1", "channels": [], "members": [], "sso_managed": false}]})"));

  Json::Value assigned = ok("admin", "POST", "/api/groups/g1/channels?channel=web");
  EXPECT_EQ(assigned["channels"], texts({"web"}));
  EXPECT_EQ(assigned["created_at"], created["created_at"]);
  std::string stored = qbtest::readFile(path("groups/g1.json"));
  EXPECT_EQ(ok("admin", "POST", "/api/groups/g1/channels?channel=web")["channels"], texts({"web"}));
  EXPECT_EQ(qbtest::readFile(path("groups/g1.json")), stored);
  EXPECT_EQ(ok("admin", "DELETE", "/api/groups/g1/channels?channel=gone")["channels"],
            texts({"web"}));

  // Members come from the users' documents; an sso-managed group is like any other.
  Json::Value g1 = doc("groups/g1.json");
  g1["sso_managed"] = true;
  put("groups/g1.json", g1);
  for (const char* user : {"mem", "pub", "root"}) {
    Json::Value u = doc(std::string("users/") + user + ".json");
    u["groups"] = std::string(user) == "pub" ? texts({"g1", "g1"}) : texts({"g1"});
    put(std::string("users/") + user + ".json", u);
  }
  Json::Value entry = ok("mem", "GET", "/api/groups")["groups"][0];
  std::vector<std::string> members;
  for (const Json::Value& m : entry["members"]) members.push_back(m.asString());
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"mem", "pub", "root"}));
  EXPECT_TRUE(entry["sso_managed"].asBool());

  std::string channel = qbtest::readFile(path("channels/web.json"));
  Json::Value deleted = ok("admin", "DELETE", "/api/groups/g1");
  EXPECT_EQ(deleted, parse(R"({"deleted": "g1", "removed_from_users": 3})"));
  for (const char* user : {"mem", "pub", "root"}) {
    EXPECT_EQ(doc(std::string("users/") + user + ".json")["groups"], Json::Value(Json::arrayValue))
        << user;
  }
  EXPECT_FALSE(exists("groups/g1.json"));
  EXPECT_EQ(qbtest::readFile(path("channels/web.json")), channel);
  EXPECT_EQ(ok("mem", "GET", "/api/groups")["groups"], Json::Value(Json::arrayValue));
}

TEST_F(GroupRoutes, MembersReceiveTheirGroupsChannelsAfterTheirFollows) {
  ok("admin", "POST", "/api/channels/a");
  ok("admin", "POST", "/api/channels/c");
  ok("admin", "POST", "/api/channels/d");
  ok("admin", "POST", "/api/groups/g1");
  ok("admin", "POST", "/api/groups/g2");
  for (const char* c : {"a", "c"})
    ok("admin", "POST", std::string("/api/groups/g1/channels?channel=") + c);
  for (const char* c : {"c", "d"})
    ok("admin", "POST", std::string("/api/groups/g2/channels?channel=") + c);
  ok("admin", "POST", "/api/users/mem/channels?channel=web");
  ok("admin", "POST", "/api/users/mem/channels?channel=a");
  ok("admin", "POST", "/api/users/mem/groups?group=g1");
  ok("admin", "POST", "/api/users/mem/groups?group=g2");
  EXPECT_EQ(ok("mem", "GET", "/api/me")["channels"], texts({"web", "a", "c", "d"}));

  // A deleted group stops giving its channels; a deleted channel leaves the
  // groups and the follows.
  ok("admin", "DELETE", "/api/groups/g2");
  EXPECT_EQ(ok("mem", "GET", "/api/me")["channels"], texts({"web", "a", "c"}));
  ok("admin", "DELETE", "/api/channels/a");
  EXPECT_EQ(ok("mem", "GET", "/api/me")["channels"], texts({"web", "c"}));
  EXPECT_EQ(doc("groups/g1.json")["channels"], texts({"c"}));
}

// What stands where a group's document belongs but cannot be read (a
// folder, a hand edit that broke it) is named by every route that meets it
// and stays; once it is removed the name is free again.
TEST_F(GroupRoutes, AGroupThatCannotBeReadIsNamedAndKept) {
  struct Damage {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Damage> damages = {
      {"a folder", [&] { fs::create_directories(path("groups/g1.json/inside")); },
       "it is a folder"},
      {"a broken edit", [&] { qbtest::writeFile(path("groups/g1.json"), "{"); },
       "not JSON at line 1, column 2: Missing '}' or object member name"},
      {"a member of the wrong type",
       [&] { qbtest::writeFile(path("groups/g1.json"), R"({"name": "g1", "channels": "web"})"); },
       "group channels must be a list of names"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.what);
    damage.make();
    const std::string unreadable =
        "groups/g1.json cannot be read (" + damage.reason + ") - fix or remove it";
    expectAll({
        {"admin", "DELETE", "/api/groups/g1", 500, unreadable},
        {"admin", "POST", "/api/groups/g1/channels?channel=web", 500, unreadable},
        {"admin", "POST", "/api/users/mem/groups?group=g1", 500, unreadable},
        {"admin", "POST", "/api/invites?user=carol&groups=g1", 500, unreadable},
    });
    // Creation names it too, also when it reads as JSON but is no group.
    const qbserver::HttpResult created = call("admin", "POST", "/api/groups/g1");
    EXPECT_EQ(created.status, 500) << created.body;
    EXPECT_EQ(created.errorText(), unreadable);
    EXPECT_TRUE(fs::exists(path("groups/g1.json")));
    EXPECT_FALSE(fs::exists(path("groups/g1.removing")));
    EXPECT_FALSE(doc("users/mem.json").isMember("groups") &&
                 doc("users/mem.json")["groups"].size() > 0);
    fs::remove_all(path("groups/g1.json"));
    ok("admin", "POST", "/api/groups/g1");
    ok("admin", "DELETE", "/api/groups/g1");
  }
}

// A removal that stopped while a member could not be read keeps the name
// refused; the next deletion finishes it once the member reads again, and
// the name is free afterwards with nothing of the old group.
TEST_F(GroupRoutes, ARemovalStoppedByAMemberThatCannotBeReadIsFinishedLater) {
  ok("admin", "POST", "/api/groups/g1");
  ok("admin", "POST", "/api/users/mem/groups?group=g1");
  const std::string member = qbtest::readFile(path("users/mem.json"));
  // As a server that stopped right after the first step of a removal would
  // leave it, with the member broken meanwhile.
  server_.reset();
  fs::rename(path("groups/g1.json"), path("groups/g1.removing"));
  qbtest::writeFile(path("users/mem.json"), "{");
  server_ = std::make_unique<qbserver::Server>(options_);

  const std::string unreadable =
      "users/mem.json cannot be read (not JSON at line 1, column 2: Missing '}' or object member "
      "name) - fix or remove it";
  expectAll({
      {"admin", "POST", "/api/groups/g1", 409, "group 'g1' is still being deleted"},
      {"admin", "DELETE", "/api/groups/g1", 500, unreadable},
  });
  EXPECT_TRUE(exists("groups/g1.removing"));
  qbtest::writeFile(path("users/mem.json"), member);
  EXPECT_EQ(ok("admin", "DELETE", "/api/groups/g1")["removed_from_users"].asInt(), 1);
  EXPECT_FALSE(exists("groups/g1.removing"));
  ok("admin", "POST", "/api/groups/g1");
  EXPECT_EQ(ok("admin", "GET", "/api/groups")["groups"][0]["members"],
            Json::Value(Json::arrayValue));
  EXPECT_EQ(call("admin", "DELETE", "/api/groups/g2").status, 404);
}

}  // namespace
