// Users made and updated by sign-ins, on a real data directory: names,
// the provider-and-subject look-up, mapped role and groups, the sign-in
// token's record, failures that leave nothing half made, and concurrent
// first sign-ins.
#include "sso/provisioning.h"

#include <gtest/gtest.h>
#include <qbtest/qbtest.h>
#include <sys/stat.h>

#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "records/tokens.h"
#include "routes/group_routes.h"
#include "server_state.h"
#include "signin_store.h"
#include "sso/core_store.h"
#include "sso/json_text.h"

namespace {

namespace fs = std::filesystem;

// Parses claims, mappings and expected values alike. Text that doesn't parse fails the test but
// doesn't stop it, so the caller goes on with whatever `v` holds then.
Json::Value json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(sso::parseJson(text, v)) << text;
  return v;
}

// gtest builds a new fixture for each test, so each starts on its own directory with no users.
// Expected names such as jane.doe-2 count only the users made earlier in the same test.
class ProvisioningTest : public ::testing::Test {
 protected:
  ProvisioningTest()
      : dir_("sso-provision"), core_(dir_.path(), {}), store_(core_), provisioner_(store_) {
    core_.paths.createRecordFolders();
    config_.issuer = "https://id.example.com";
    config_.client_id = "qb";
    // Tests swap this mapping, or one key of it, between sign-ins. `config_` is passed to the
    // provisioner on each call, so a change counts from the next sign-in on.
    config_.mapping = sso::mappingWithDefaults();
  }

  // Returns the result even when the sign-in fails, and replaces `lastMessage_` each time, so a
  // message has to be checked before the next call. The tests with threads call the provisioner
  // directly, since this shared string has no lock.
  Json::Value signIn(const std::string& claims, bool expectOk = true) {
    Json::Value result;
    std::string message;
    const bool ok = provisioner_.provisionSsoUser(config_, json(claims), result, message);
    EXPECT_EQ(ok, expectOk) << claims << ": " << message;
    lastMessage_ = message;
    return result;
  }

  // A document that doesn't load is noted as a failure, and the caller still gets a value to
  // compare, so one missing user doesn't end the test.
  Json::Value user(const std::string& name) {
    Json::Value doc;
    EXPECT_TRUE(core_.docs.load(dir_ / ("users/" + name + ".json"), doc)) << name;
    return doc;
  }

  // Gives the group one channel named after it: "qa" gets "qa-builds". A channel in a sign-in
  // result can thus be traced to the group it came from.
  void makeGroup(const std::string& name) {
    qbtest::writeFile(
        dir_ / ("groups/" + name + ".json"),
        R"({"schema_version":1,"name":")" + name + R"(","channels":[")" + name + R"(-builds"]})");
  }

  // A changed user document, written under its lock as the server does.
  void edit(const std::string& relPath, const std::function<void(Json::Value&)>& change) {
    // Anything but `kStored` fails here, as the rest of the test would otherwise run against a
    // document that was never changed.
    EXPECT_EQ(core_.docs.change(dir_ / relPath,
                                [&](Json::Value& doc) {
                                  change(doc);
                                  return server::Edit::kStore;
                                }),
              server::Changed::kStored)
        << relPath;
  }

  // The order of these members matters: each of the first three is handed to the next one's
  // constructor (directory, state, store), and the provisioner takes the store. C++ builds members
  // in declaration order and destroys them in reverse, so the directory outlives all that uses it.
  qbtest::TempDir dir_;
  server::ServerState core_;
  server::SigninStore store_;
  sso::Config config_;
  sso::Provisioner provisioner_;
  std::string lastMessage_;
};

// The rows run in order against one directory, and the suffixes depend on it. Both Jane.Doe rows
// come down to jane.doe, so the second gets -2. Subjects 4, 6, 7, 8 and 12 yield no usable name
// and share the sso-user fallback, which counts up from sso-user to sso-user-5.
TEST_F(ProvisioningTest, NamesNewUsersFromTheirClaims) {
  // 128 characters is the longest name taken. The first such user keeps all of it; for the second
  // the base is cut to 126 so that "-2" still fits in 128. A name of 129 isn't cut but dropped for
  // the fallback.
  const std::string longName(128, 'a');
  struct Case {
    std::string claims;
    std::string name;
  } cases[] = {
      {R"({"sub":"1","preferred_username":"Jane.Doe@corp.example"})", "jane.doe"},
      {R"({"sub":"2","preferred_username":"Jane.Doe@other.example"})", "jane.doe-2"},
      {R"({"sub":"3","email":"ops@corp.example"})", "ops"},
      {R"({"sub":"4"})", "sso-user"},
      {R"({"sub":"5","preferred_username":"Ünïcödé"})", "ncd"},
      {R"({"sub":"6","preferred_username":"Жанна"})", "sso-user-2"},
      {R"({"sub":"7","preferred_username":"CON"})", "sso-user-3"},
      {R"({"sub":"8","preferred_username":".."})", "sso-user-4"},
      {R"({"sub":"9","preferred_username":"o'brien smith"})", "obriensmith"},
      {R"({"sub":"10","preferred_username":")" + longName + R"("})", std::string(128, 'a')},
      {R"({"sub":"11","preferred_username":")" + longName + R"("})", std::string(126, 'a') + "-2"},
      {R"({"sub":"12","preferred_username":")" + std::string(129, 'b') + R"("})", "sso-user-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    const Json::Value result = signIn(c.claims);
    EXPECT_EQ(result["user"].asString(), c.name);
    const Json::Value doc = user(c.name);
    EXPECT_EQ(doc["name"].asString(), c.name);
    // Compared as JSON values, not text, so a subject stored as another type would fail too.
    EXPECT_EQ(doc["sso_subject"], json(c.claims)["sub"]);
    EXPECT_EQ(doc["sso_issuer"].asString(), config_.issuer);
    EXPECT_TRUE(doc["sso"].asBool());
    // These claims carry no roles, so this is the default role of the mapping.
    EXPECT_EQ(doc["role"].asString(), "member");
  }
}

// A user document that cannot be read may be the person's own: a sign-in
// then stops with its file and why, before the confirmation and at it, and
// makes no second account; the person's own document, once it reads again,
// signs them in as before.
TEST_F(ProvisioningTest, AUserDocumentThatCannotBeReadStopsTheSigninInsteadOfASecondAccount) {
  const std::string jane = R"({"sub":"s1","preferred_username":"jane.doe"})";
  signIn(jane);
  const fs::path file = dir_ / "users/jane.doe.json";
  // The exact bytes are kept so that the end of the test can put the same document back.
  const std::string stored = qbtest::readFile(file);
  struct Damage {
    std::string what;
    std::string text;
    std::string reason;
  };
  // The column in the first reason can be counted: `{"name": "jane.doe"` takes columns 1 to 19, a
  // space is 20, and the quote that opens "role", where a comma was due, is 21.
  const std::vector<Damage> damages = {
      {"a comma left out", "{\"name\": \"jane.doe\" \"role\": \"member\"}",
       "not JSON at line 1, column 21: Missing ',' or '}' in object declaration"},
      {"not an object", "[]", "it is not a JSON object"},
      // The subject reads: it is jane's own document, of the wrong member types.
      {"a role that is no text",
       R"({"name": "jane.doe", "role": 5, "sso_subject": "s1", "sso_issuer": "https://id.example.com"})",
       "user role must be text"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.what);
    qbtest::writeFile(file, d.text);
    const std::string told =
        "users/jane.doe.json cannot be read (" + d.reason + ") - fix or remove it";
    std::string message;
    // The check made before confirmation and the sign-in itself have to give the same message, and
    // neither may touch the damaged file, which is compared byte for byte below.
    EXPECT_FALSE(provisioner_.wouldProvision(config_, json(jane), message));
    EXPECT_EQ(message, told);
    signIn(jane, false);
    EXPECT_EQ(lastMessage_, told);
    // jane.doe-2 is the name a second account would get, with jane.doe taken.
    EXPECT_FALSE(fs::exists(dir_ / "users/jane.doe-2.json"));
    EXPECT_EQ(qbtest::readFile(file), d.text);
  }
  // A folder in its place counts the same.
  fs::remove(file);
  // The file has to go first, as a folder can't be created over it. The inner folder makes this
  // one non-empty, which is why `remove_all` clears it afterwards.
  fs::create_directories(file / "inside");
  signIn(jane, false);
  EXPECT_EQ(lastMessage_, "users/jane.doe.json cannot be read (it is a folder) - fix or remove it");
  fs::remove_all(file);
  qbtest::writeFile(file, stored);
  EXPECT_EQ(signIn(jane)["user"].asString(), "jane.doe");
  std::set<std::string> users;
  for (const auto& entry : fs::directory_iterator(dir_ / "users")) {
    users.insert(entry.path().filename().string());
  }
  // The whole folder is compared, so a leftover under any other name fails as well.
  EXPECT_EQ(users, (std::set<std::string>{"jane.doe.json"}));
}

TEST_F(ProvisioningTest, FindsReturningPeopleByProviderAndSubject) {
  signIn(R"({"sub":"s1","preferred_username":"jane","email":"jane@corp.example","name":"Jane"})");
  const Json::Value first = user("jane");
  EXPECT_EQ(first["display_name"].asString(), "Jane");
  EXPECT_EQ(first["email"].asString(), "jane@corp.example");
  // a changed name at the provider neither renames nor updates the user
  const Json::Value again = signIn(R"({"sub":"s1","preferred_username":"janet","email":"j@x"})");
  EXPECT_EQ(again["user"].asString(), "jane");
  EXPECT_EQ(user("jane")["email"].asString(), "jane@corp.example");
  EXPECT_FALSE(fs::exists(dir_ / "users/janet.json"));
  // the same subject at another provider is another person
  config_.issuer = "https://other-id.example.com";
  // The new issuer stays set for the rest of the test. Subject s1 doesn't match under it, so a new
  // user is made, and jane is already taken.
  EXPECT_EQ(signIn(R"({"sub":"s1","preferred_username":"jane"})")["user"].asString(), "jane-2");
  // a hand-made user with that subject but no provider is never signed into
  qbtest::writeFile(
      dir_ / "users/legacy.json",
      R"({"schema_version":1,"name":"legacy","role":"admin","groups":[],"sso_subject":"s9"})");
  // Subject s9 is in the document, but without an issuer it doesn't match. The sign-in makes a new
  // user, and the hand-made one only takes up the name.
  EXPECT_EQ(signIn(R"({"sub":"s9","preferred_username":"legacy"})")["user"].asString(), "legacy-2");
  signIn(R"({"preferred_username":"x"})", false);
  EXPECT_EQ(lastMessage_, "token has no subject");
}

TEST_F(ProvisioningTest, MapsRolesWithPrecedence) {
  // The strongest mapped role wins, whatever the order in the claim: admin over publisher over
  // member.
  const Json::Value mapping = json(R"({"roles_claim":"roles","default_role":"member",
      "roles":{"dev":"publisher","ops":"admin","staff":"member"}})");
  struct Case {
    const char* claims;
    const char* role;
  } cases[] = {
      {R"({"roles":["dev","ops"]})", "admin"},
      {R"({"roles":["ops","dev"]})", "admin"},
      {R"({"roles":["staff","dev"]})", "publisher"},
      {R"({"roles":"ops"})", "member"},
      {R"({"roles":{"a":"ops"}})", "admin"},
      {R"({"roles":["unknown"]})", "member"},
      {R"({})", "member"},
  };
  // The shape of the claim counts. A list is searched, and so are the values of an object, so
  // {"a":"ops"} gives admin. A bare string "ops" isn't matched and falls to the default role.
  for (const Case& c : cases) {
    EXPECT_EQ(sso::mappedRole(mapping, json(c.claims)), c.role) << c.claims;
  }
  // An empty default role falls back to member, and a mapping without a roles claim still yields
  // its default.
  EXPECT_EQ(sso::mappedRole(json(R"({"default_role":""})"), json("{}")), "member");
  EXPECT_EQ(sso::mappedRole(json(R"({"default_role":"publisher"})"), json("{}")), "publisher");
  // a role set by hand is overwritten at the next sign-in
  config_.mapping = mapping;
  signIn(R"({"sub":"p","preferred_username":"pat","roles":["dev"]})");
  EXPECT_EQ(user("pat")["role"].asString(), "publisher");
  EXPECT_EQ(user("pat")["channels"], json("[]"));  // a new publisher's empty allow-list
  edit("users/pat.json", [](Json::Value& doc) { doc["role"] = "admin"; });
  // No preferred_username is needed here: pat is found by issuer and subject.
  const Json::Value result = signIn(R"({"sub":"p","roles":["staff"]})");
  EXPECT_EQ(result["role"].asString(), "member");
  EXPECT_EQ(user("pat")["role"].asString(), "member");
}

TEST_F(ProvisioningTest, ManagesOnlyTheMappedGroups) {
  makeGroup("qa");
  makeGroup("team-x");
  makeGroup("team-y");
  // g3 points to a group with no document. The sign-in below is granted it, yet still succeeds and
  // leaves it out of the user's groups.
  config_.mapping["groups"] = json(R"({"g1":"team-x","g2":"team-y","g3":"missing"})");
  signIn(R"({"sub":"u","preferred_username":"uma"})");
  // qa isn't a target of the mapping, so it stands for a membership given by hand; team-x is one,
  // so sign-ins manage it.
  edit("users/uma.json", [](Json::Value& doc) {
    doc["groups"] = json(R"(["qa","team-x"])");
    doc["follows"] = json(R"(["direct"])");
  });
  // team-x goes because g1 isn't in the claim, team-y comes with g2, and qa stays. The channels
  // then join the followed "direct" with those of the two groups, in sorted order.
  Json::Value result = signIn(R"({"sub":"u","groups":["g2","g3"]})");
  EXPECT_EQ(result["groups"], json(R"(["qa","team-y"])"));
  EXPECT_EQ(user("uma")["groups"], json(R"(["qa","team-y"])"));
  EXPECT_EQ(result["channels"], json(R"(["direct","qa-builds","team-y-builds"])"));
  // A missing groups claim counts as no grants: team-y is taken away and only the unmapped qa is
  // left.
  result = signIn(R"({"sub":"u"})");
  EXPECT_EQ(result["groups"], json(R"(["qa"])"));
  // a new user gets the granted groups in byte order
  result = signIn(R"({"sub":"n","preferred_username":"nia","groups":["g2","g1"]})");
  EXPECT_EQ(user("nia")["groups"], json(R"(["team-x","team-y"])"));
}

TEST_F(ProvisioningTest, RefusesDisabledUsersWithoutWriting) {
  signIn(R"({"sub":"d","preferred_username":"dee"})");
  // The old fixed time makes a rewrite of the last login show up.
  edit("users/dee.json", [](Json::Value& doc) {
    doc["disabled"] = true;
    doc["sso_last_login"] = "2020-01-01T00:00:00Z";
  });
  const auto tokensBefore = core_.docs.list(core_.paths.tokens()).size();
  signIn(R"({"sub":"d","roles":["x"]})", false);
  EXPECT_EQ(lastMessage_, "this account is disabled - ask the admin");
  EXPECT_EQ(user("dee")["sso_last_login"].asString(), "2020-01-01T00:00:00Z");
  EXPECT_EQ(core_.docs.list(core_.paths.tokens()).size(), tokensBefore);
}

TEST_F(ProvisioningTest, WritesTheSigninTokenOnceWithItsValidation) {
  const Json::Value result = signIn(R"({"sub":"t","preferred_username":"tom"})");
  const std::string tokenName = result["token_name"].asString();
  // "tom-sso-" is 8 characters, plus 6 random-looking ones makes 14. This has to be an ASSERT,
  // since `substr(8)` below throws on a shorter name.
  ASSERT_EQ(tokenName.size(), std::string("tom-sso-").size() + 6);
  EXPECT_EQ(tokenName.rfind("tom-sso-", 0), 0u);
  for (char c : tokenName.substr(8)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
  EXPECT_EQ(result["token"].asString().size(), 48u);
  EXPECT_EQ(result["schema_version"].asInt(), 1);
  const fs::path tokenFile = dir_ / ("tokens/" + tokenName + ".json");
  Json::Value record;
  ASSERT_TRUE(core_.docs.load(tokenFile, record));
  EXPECT_TRUE(record["sso"].asBool());
  EXPECT_EQ(record["sso_validated_at"], record["created_at"]);
  EXPECT_EQ(record["user"].asString(), "tom");
  EXPECT_EQ(record["token_hash"].asString(), server::hashSecret(result["token"].asString()));
  // The secret is handed out in the result only; the file holds its hash.
  EXPECT_EQ(qbtest::readFile(tokenFile).find(result["token"].asString()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(tokenFile.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server::authenticateToken(core_, result["token"].asString())["name"].asString(), "tom");
  // every sign-in adds a token; earlier ones stay
  signIn(R"({"sub":"t"})");
  EXPECT_EQ(core_.docs.list(core_.paths.tokens()).size(), 2u);
}

TEST_F(ProvisioningTest, FailuresLeaveNothingHalfMade) {
  // the tokens folder is a file: the user is saved, no token is made
  fs::remove_all(dir_ / "tokens");
  // A plain file where the folder belongs makes writes below it fail even for root, which
  // permission bits would not.
  qbtest::writeFile(dir_ / "tokens", "not a folder");
  signIn(R"({"sub":"a","preferred_username":"amy"})", false);
  EXPECT_EQ(lastMessage_, "could not create token");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "tokens"));
  // the users folder is a file: no user can be saved
  fs::remove_all(dir_ / "users");
  qbtest::writeFile(dir_ / "users", "not a folder");
  signIn(R"({"sub":"b","preferred_username":"bob"})", false);
  // The tokens folder is still blocked at this point, yet the message names the user: the user is
  // saved before a token is tried.
  EXPECT_EQ(lastMessage_, "could not save the user");
  EXPECT_EQ(qbtest::readFile(dir_ / "users"), "not a folder");
}

// Sign-ins that grant a mapped group while an admin deletes that group: once
// the deletion has answered, no user holds the group, round after round.
TEST_F(ProvisioningTest, AGroupDeletedDuringSigninsIsLeftWithNoMember) {
  config_.mapping["groups"] = json(R"({"g":"team"})");
  constexpr int kPeople = 4;
  // These users are made before the group exists and without a groups claim, so they begin with no
  // membership.
  for (int p = 0; p < kPeople; ++p) {
    signIn(R"({"sub":"p)" + std::to_string(p) + R"(","preferred_username":"p)" + std::to_string(p) +
           R"("})");
  }
  constexpr int kRounds = 150;
  for (int round = 0; round < kRounds; ++round) {
    makeGroup("team");
    // Counts the four sign-ins and the deletion, so that all five threads are let go together and
    // their order varies.
    std::latch go(kPeople + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPeople; ++p) {
      threads.emplace_back([&, p] {
        go.arrive_and_wait();
        Json::Value result;
        std::string message;
        // The outcome is ignored because either order is allowed. A sign-in that comes first has
        // its membership removed by the deletion; one that comes later finds no group to grant.
        provisioner_.provisionSsoUser(
            config_, json(R"({"sub":"p)" + std::to_string(p) + R"(","groups":["g"]})"), result,
            message);
      });
    }
    server::Response deleted;
    threads.emplace_back([&] {
      server::Request::Parts parts;
      parts.method = "DELETE";
      parts.target = "/api/groups/team";
      parts.peerAddress = "127.0.0.1";
      // The handler is called directly, with no router to take the name out of the path, so it's
      // set by hand.
      parts.params["name"] = "team";
      go.arrive_and_wait();
      deleted = server::handleDeleteGroup(core_, server::Request(parts));
    });
    // Joining comes before the reads below: it makes the response written by the deletion thread
    // visible here and ends all writes to the users.
    for (auto& t : threads) t.join();
    ASSERT_EQ(deleted.status, 200) << round;
    for (int p = 0; p < kPeople; ++p) {
      const std::string name = "p" + std::to_string(p);
      ASSERT_EQ(user(name)["groups"], json("[]")) << name << " in round " << round;
    }
  }
}

TEST_F(ProvisioningTest, ConcurrentFirstSigninsMakeOneUserPerPerson) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own elements and the vectors
  // never move. No lock is needed.
  std::vector<Json::Value> same(kThreads), others(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string message;
      // Each thread signs in twice: first as the person all threads share, then as one of its own.
      // All of them ask for the name sam, so both the subject look-up and the choice of a free
      // name are contended.
      provisioner_.provisionSsoUser(config_, json(R"({"sub":"one","preferred_username":"sam"})"),
                                    same[i], message);
      provisioner_.provisionSsoUser(
          config_,
          json(R"({"sub":"other-)" + std::to_string(i) + R"(","preferred_username":"sam"})"),
          others[i], message);
    });
  }
  for (auto& t : threads) t.join();
  // Sets drop duplicates, so their sizes give the counts. With 8 threads that's 1 name for the
  // shared person, 8 for the others and 16 distinct tokens.
  std::set<std::string> sameUsers, otherUsers, tokens;
  for (int i = 0; i < kThreads; ++i) {
    sameUsers.insert(same[i]["user"].asString());
    otherUsers.insert(others[i]["user"].asString());
    tokens.insert(same[i]["token_name"].asString());
    tokens.insert(others[i]["token_name"].asString());
  }
  EXPECT_EQ(sameUsers.size(), 1u);
  EXPECT_EQ(otherUsers.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(otherUsers.count(*sameUsers.begin()), 0u);
  EXPECT_EQ(tokens.size(), static_cast<std::size_t>(2 * kThreads));
  // Counts the documents on disk as well, 8 + 1 = 9, so an extra user that no result mentions
  // would still be caught.
  EXPECT_EQ(core_.docs.list(core_.paths.users()).size(), static_cast<std::size_t>(kThreads + 1));
}

}  // namespace
