// User documents, tokens and the answer records, on a real data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "http/guard.h"
#include "http/route_table.h"
#include "qbtest/qbtest.h"
#include "records/api_records.h"
#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/invite_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace {

namespace fs = std::filesystem;

// Builds a JSON array that keeps the order given. JSON arrays compare element by element, so an
// expectation written with this helper checks order as well as content.
Json::Value texts(std::initializer_list<const char*> items) {
  Json::Value array(Json::arrayValue);
  for (const char* item : items) array.append(item);
  return array;
}

// The record of a stored user or channel document that must read.
server::UserRecord userOf(const Json::Value& doc) {
  // A failed parse is reported with EXPECT because ASSERT returns without a value and cannot stand
  // in a function that returns one. The test then goes on with whatever the record holds.
  server::UserRecord user;
  std::string error;
  EXPECT_TRUE(server::parseUserRecord(doc, user, error)) << error;
  return user;
}
server::ChannelRecord channelOf(const Json::Value& doc) {
  // As in userOf, a refused document fails the test but does not stop it, and the parser's error
  // text is printed.
  server::ChannelRecord channel;
  std::string error;
  EXPECT_TRUE(server::parseChannelRecord(doc, channel, error)) << error;
  return channel;
}

// Gives each test its own data directory and server state, so documents written by one test are
// not seen by another. Tests act through the server functions and check the result through the
// document store or the file system, and they also write documents directly to build states that
// the server functions would not produce by themselves.
class ServerRecords : public ::testing::Test {
 protected:
  // The user document as the positional fields give it.
  bool createUser(const std::string& name, const std::string& role,
                  const std::vector<std::string>& channels, const std::string& displayName,
                  const std::string& email, bool service, Json::Value* user = nullptr) {
    // Fields not passed here, such as groups, keep the defaults of NewUser. The result is returned
    // rather than checked, since one test needs the call to fail, and the document is handed out
    // through the optional last argument.
    server::NewUser fields;
    fields.name = name;
    fields.role = role;
    fields.channels = channels;
    fields.displayName = displayName;
    fields.email = email;
    fields.service = service;
    return server::createUser(state_, fields, user);
  }

  void writeDoc(const fs::path& rel, const Json::Value& doc) {
    // ASSERT leaves only this helper, not the test that called it. A failed write is recorded as a
    // failure, but the calling test runs on.
    ASSERT_TRUE(state_.docs.put(state_.paths.root() / rel, doc));
  }
  Json::Value readDoc(const fs::path& rel) {
    Json::Value doc;
    // The result of the load is not checked here, so a document that does not load shows only
    // through the expectations the caller places on the returned value.
    state_.docs.load(state_.paths.root() / rel, doc);
    return doc;
  }
  void writeChannel(const std::string& name, const std::string& build, bool isPublic) {
    Json::Value doc(Json::objectValue);
    doc["schema_version"] = 1;
    doc["build"] = build;
    // A private channel is written without the member instead of with false, so tests using it
    // also cover how a missing mark is read.
    if (isPublic) doc["public"] = true;
    writeDoc("channels/" + name + ".json", doc);
  }

  // Must stay declared before state_, whose initializer uses its path. Members are destroyed in
  // reverse order, so the state is gone before the directory object is.
  qbtest::TempDir temp_{"records"};
  server::ServerState state_{temp_.path() / "data", server::ServerSettings{}};
};

TEST_F(ServerRecords, CreateUserWritesOnlyTheFieldsThatApply) {
  Json::Value member;
  // The same empty channel list has two outcomes by role: a member's document leaves the list out,
  // while the publisher below gets an empty array. Code reading these documents has to cope with
  // both forms.
  ASSERT_TRUE(createUser("bob", "member", {}, "", "", false, &member));
  EXPECT_FALSE(member.isMember("channels"));
  EXPECT_FALSE(member.isMember("display_name"));
  EXPECT_FALSE(member.isMember("service"));
  EXPECT_EQ(member["groups"], Json::Value(Json::arrayValue));
  EXPECT_EQ(readDoc("users/bob.json"), member);

  Json::Value publisher;
  ASSERT_TRUE(createUser("ci", "publisher", {}, "CI", "ci@example.org", true, &publisher));
  EXPECT_EQ(publisher["channels"], Json::Value(Json::arrayValue));
  EXPECT_TRUE(publisher["service"].asBool());
  EXPECT_EQ(publisher["display_name"].asString(), "CI");
  EXPECT_EQ(publisher["email"].asString(), "ci@example.org");
  // The length fits a UTC time to the second, such as 2025-03-07T09:15:02Z: ten characters of
  // date, the T, eight of time and the Z.
  EXPECT_EQ(publisher["created_at"].asString().size(), 20u);

  Json::Value withChannels;
  ASSERT_TRUE(createUser("carol", "member", {"a"}, "", "", false, &withChannels));
  EXPECT_EQ(withChannels["channels"], texts({"a"}));

  // An existing user is returned as stored, whatever the arguments say.
  Json::Value again;
  // Success therefore does not mean that a user was made. The call asks for an admin with channel
  // x, but bob stays a member and the caller receives the old document.
  ASSERT_TRUE(createUser("bob", "admin", {"x"}, "Bob", "", true, &again));
  EXPECT_EQ(again, member);
  EXPECT_EQ(readDoc("users/bob.json")["role"].asString(), "member");
}

TEST_F(ServerRecords, CreateUserReportsAFailedWrite) {
  // The users folder is a file: nothing can be written below it.
  qbtest::writeFile(state_.paths.root() / "users", "not a folder");
  Json::Value meant;
  // The document is filled in even though the write failed, so a caller has to go by the returned
  // value and not by whether it received a document.
  EXPECT_FALSE(createUser("dave", "member", {}, "", "", false, &meant));
  EXPECT_EQ(meant["name"].asString(), "dave");
}

TEST_F(ServerRecords, VisibleChannelsAndAdmins) {
  Json::Value g1(Json::objectValue), g2(Json::objectValue);
  g1["channels"] = texts({"a", "c"});
  g2["channels"] = texts({"c", "d"});
  writeDoc("groups/g1.json", g1);
  writeDoc("groups/g2.json", g2);
  Json::Value user(Json::objectValue);
  user["follows"] = texts({"b", "a"});
  // Followed channels come first in their own order, then those of each group in turn, with
  // repeats dropped. Here b and a come from follows, g1 adds only c, the group without a document
  // is passed over, and g2 adds only d.
  user["groups"] = texts({"g1", "gone", "g2"});
  EXPECT_EQ(server::userVisibleChannels(state_, userOf(user)), texts({"b", "a", "c", "d"}));

  Json::Value publisher(Json::objectValue);
  // The channels member does not count towards what a user sees. With no follows and no groups the
  // answer is an empty array, not null.
  publisher["channels"] = texts({"x"});
  EXPECT_EQ(server::userVisibleChannels(state_, userOf(publisher)), Json::Value(Json::arrayValue));

  EXPECT_FALSE(server::adminExists(state_));
  Json::Value admin;
  createUser("boss", "admin", {}, "", "", false, &admin);
  // A disabled admin still counts as an existing one, so disabling the last admin does not bring
  // back the state of a server that has none.
  admin["disabled"] = true;
  writeDoc("users/boss.json", admin);
  EXPECT_TRUE(server::adminExists(state_));
  // The name is compared with its case, so a user called Admin gets no recovery standing.
  EXPECT_TRUE(server::isRecoveryAccount("admin"));
  EXPECT_FALSE(server::isRecoveryAccount("Admin"));
}

TEST_F(ServerRecords, AnonymousReadsReachOnlyPublicChannelsAndTheirCurrentBuilds) {
  writeChannel("demo", "b1", true);
  writeChannel("private", "b2", false);
  Json::Value state(Json::objectValue);
  // The build of the private channel is also marked disabled, which serves the isBuildDisabled
  // checks at the end of the test.
  state["disabled"] = true;
  writeDoc("builds/b2/state.json", state);

  struct Case {
    const char* path;
    bool readable;
  };
  // Builds have no public mark of their own in these documents: b1 is readable because the public
  // channel demo points at it, while only a private channel points at b2. Reading does not extend
  // to every path below a readable item, so files is allowed but promote and finalize are not.
  // Bare lists, empty names and names like .. are refused too.
  const Case cases[] = {
      {"/api/channels/demo", true},
      {"/api/channels/private", false},
      {"/api/channels/demo/promote", false},
      {"/api/channels/", false},
      {"/api/channels", false},
      {"/api/channels/..", false},
      {"/api/channels/CON", false},
      {"/api/builds/b1", true},
      {"/api/builds/b1/files", true},
      {"/api/builds/b2", false},
      {"/api/builds/b1/finalize", false},
      {"/api/builds", false},
      {"/api/builds/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(server::isAnonymousRead(state_, server::matchRoute("GET", c.path)), c.readable)
        << c.path;
  }
  EXPECT_EQ(server::channelsOnBuild(state_, "b1"), std::vector<std::string>{"demo"});
  // A build that no channel points at gives an empty list, not an error.
  EXPECT_TRUE(server::channelsOnBuild(state_, "b9").empty());
  EXPECT_TRUE(server::isBuildDisabled(state_, "b2"));
  // No state document was written for b1, and a missing one means the build is enabled.
  EXPECT_FALSE(server::isBuildDisabled(state_, "b1"));
}

TEST_F(ServerRecords, HashSecretIsBlake3Hex) {
  // These fixed digests guard data already on disk. Token records hold this hash and invite files
  // are named by it, so another algorithm or another spelling of the hex would leave every stored
  // token and invite unmatched.
  EXPECT_EQ(server::hashSecret(""),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(server::hashSecret("abc"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  std::string token = server::randomString(48);
  EXPECT_EQ(token.size(), 48u);
  // The cast is needed because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (char c : token) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << token;
  // With 48 letters and digits a chance repeat is practically impossible, so equal results would
  // mean that the generator repeats itself.
  EXPECT_NE(server::randomString(48), token);
}

TEST_F(ServerRecords, TokensAuthenticateTheirUserUntilDisabled) {
  EXPECT_FALSE(server::anyTokenExists(state_));
  createUser("alice", "admin", {}, "", "", false);
  std::string token = server::createToken(state_, "laptop", "alice");
  // Stops the test on a wrong length, because the later checks search for this token and build
  // altered forms of it.
  ASSERT_EQ(token.size(), 48u);
  EXPECT_TRUE(server::anyTokenExists(state_));

  Json::Value record = readDoc("tokens/laptop.json");
  EXPECT_EQ(record["token_hash"].asString(), server::hashSecret(token));
  EXPECT_EQ(record["user"].asString(), "alice");
  // Searches the raw text of the file instead of one member, so the token would be found wherever
  // in the document it had been written.
  EXPECT_EQ(qbtest::readFile(state_.paths.tokens() / "laptop.json").find(token), std::string::npos)
      << "the token itself must never be stored";
  struct stat st {};
  ASSERT_EQ(::stat((state_.paths.tokens() / "laptop.json").c_str(), &st), 0);
  // The mask keeps only the permission bits and drops the file type. What remains must be read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(server::authenticateToken(state_, token)["name"].asString(), "alice");
  EXPECT_TRUE(server::authenticateToken(state_, "").isNull());
  // The token has to match exactly. One extra character at the end or a leading space is refused,
  // so nothing is trimmed before hashing.
  EXPECT_TRUE(server::authenticateToken(state_, token + "x").isNull());
  EXPECT_TRUE(server::authenticateToken(state_, " " + token).isNull());

  Json::Value user = readDoc("users/alice.json");
  // The user document is consulted at every sign-in, so disabling takes effect at once. The token
  // file stays, which is why the same token works again once the user is enabled.
  user["disabled"] = true;
  writeDoc("users/alice.json", user);
  EXPECT_TRUE(server::authenticateToken(state_, token).isNull());
  EXPECT_TRUE(fs::exists(state_.paths.tokens() / "laptop.json"));
  user["disabled"] = false;
  writeDoc("users/alice.json", user);
  EXPECT_FALSE(server::authenticateToken(state_, token).isNull());

  // Removes the file without going through the document store. The token must fail from then on,
  // yet its own file is left in place.
  fs::remove(state_.paths.users() / "alice.json");
  EXPECT_TRUE(server::authenticateToken(state_, token).isNull());
  EXPECT_TRUE(fs::exists(state_.paths.tokens() / "laptop.json"));
}

TEST_F(ServerRecords, OlderTokensWithoutUserOnlyReachExistingUsers) {
  // Writes a token record that lacks the user member, so the server has only the token's name to
  // find its holder by. A name that is not valid cannot serve as a file name, so that record is
  // stored as odd.json while its name member keeps the original text.
  auto legacy = [&](const std::string& name) {
    std::string token = server::randomString(48);
    Json::Value doc(Json::objectValue);
    doc["schema_version"] = 1;
    doc["name"] = name;
    doc["token_hash"] = server::hashSecret(token);
    if (server::isValidName(name))
      writeDoc("tokens/" + name + ".json", doc);
    else
      writeDoc("tokens/odd.json", doc);
    return token;
  };

  // No user of that name: nobody is authenticated and nobody is created.
  std::string ci = legacy("ci");
  EXPECT_TRUE(server::authenticateToken(state_, ci).isNull());
  EXPECT_FALSE(fs::exists(state_.paths.users() / "ci.json"));
  EXPECT_FALSE(readDoc("tokens/ci.json").isMember("user"));

  // An existing member of its time (without an id) stays a member; the token
  // learns its user.
  Json::Value older(Json::objectValue);
  older["schema_version"] = 1;
  older["name"] = "ci";
  older["role"] = "member";
  older["groups"] = Json::Value(Json::arrayValue);
  writeDoc("users/ci.json", older);
  Json::Value user = server::authenticateToken(state_, ci);
  EXPECT_EQ(user["role"].asString(), "member");
  EXPECT_EQ(readDoc("tokens/ci.json")["user"].asString(), "ci");
  // The second sign-in takes the other path, since the token record now names its user.
  EXPECT_FALSE(server::authenticateToken(state_, ci).isNull());

  // A user of that name created today is a later holder: the token is not its.
  fs::remove(state_.paths.users() / "ci.json");
  createUser("ci", "member", {}, "", "", false);
  // The token record already names ci from the earlier sign-in, so this refusal shows that a
  // matching name is not enough to hand an old token to a newly created user.
  EXPECT_TRUE(server::authenticateToken(state_, ci).isNull());

  std::string dot = legacy(".");
  EXPECT_TRUE(server::authenticateToken(state_, dot).isNull());
  // A refused sign-in must leave the token record as it was, without binding it to a user.
  EXPECT_FALSE(readDoc("tokens/odd.json").isMember("user"));
}

TEST_F(ServerRecords, SignInTokensLiveOneDay) {
  createUser("sam", "member", {}, "", "", false);
  // Makes an ordinary token first and then edits its record into a sign-in token, because the time
  // of validation has to be chosen freely here.
  auto ssoToken = [&](const std::string& name, const std::string& validatedAt) {
    std::string token = server::createToken(state_, name, "sam");
    Json::Value doc = readDoc("tokens/" + name + ".json");
    doc["sso"] = true;
    doc["sso_validated_at"] = validatedAt;
    writeDoc("tokens/" + name + ".json", doc);
    return token;
  };
  // Read once so that all the times below are measured from the same moment.
  const std::int64_t now = std::time(nullptr);
  // The limit is 86400 seconds. This token is 86370 seconds old and the stale one 86431, so each
  // lies about half a minute from the limit and a slow test run does not tip the fresh one over.
  std::string fresh = ssoToken("fresh", server::formatIsoTime(now - 86400 + 30));
  std::string stale = ssoToken("stale", server::formatIsoTime(now - 86401 - 30));
  std::string odd = ssoToken("odd", "yesterday");
  // A time of a moment ago in any other form than the one the server
  // writes, or on a day that does not exist, is no sign-in time either.
  const std::string justNow = server::formatIsoTime(now);
  // In order: the closing Z missing, text after the Z, the thirty-first of February, and a plus
  // sign in place of the first digit of the year. The last keeps the right length, so checking the
  // length alone would not catch it.
  const std::string notTimes[] = {justNow.substr(0, 19), justNow + "junk",
                                  justNow.substr(0, 5) + "02-31" + justNow.substr(10),
                                  "+" + justNow.substr(1)};
  std::vector<std::string> malformed;
  for (std::size_t i = 0; i < std::size(notTimes); ++i)
    malformed.push_back(ssoToken("bad" + std::to_string(i), notTimes[i]));

  EXPECT_FALSE(server::authenticateToken(state_, fresh).isNull());
  EXPECT_TRUE(server::authenticateToken(state_, stale).isNull());
  // Only a time that was read and found too old deletes the token file. A time that cannot be read
  // refuses the sign-in but keeps the file, as the checks below show.
  EXPECT_FALSE(fs::exists(state_.paths.tokens() / "stale.json")) << "an expired token is removed";
  EXPECT_TRUE(server::authenticateToken(state_, odd).isNull());
  EXPECT_TRUE(fs::exists(state_.paths.tokens() / "odd.json"))
      << "an unreadable time keeps the file";
  for (std::size_t i = 0; i < malformed.size(); ++i) {
    EXPECT_TRUE(server::authenticateToken(state_, malformed[i]).isNull()) << notTimes[i];
    EXPECT_TRUE(fs::exists(state_.paths.tokens() / ("bad" + std::to_string(i) + ".json")))
        << notTimes[i];
  }
}

TEST_F(ServerRecords, InvitesAreStoredUnderTheHashOfTheirCode) {
  Json::Value created;
  server::NewInvite invite;
  invite.user = "newbie";
  invite.groups = texts({"g1"});
  invite.validitySeconds = 3600;
  invite.displayName = "New Bie";
  ASSERT_TRUE(server::createInvite(state_, invite, created));
  const std::string code = created["code"].asString();
  EXPECT_EQ(code.size(), 24u);
  EXPECT_EQ(created["id"].asString().size(), 8u);
  EXPECT_EQ(created["groups"], texts({"g1"}));
  EXPECT_EQ(created["schema_version"].asInt(), 1);

  // The file name is the hash of the code, so an invite can be found from the code its holder
  // presents although the document does not contain it. The code appears only in the answer to the
  // creation.
  Json::Value doc = readDoc("invites/" + server::hashSecret(code) + ".json");
  EXPECT_EQ(doc["user"].asString(), "newbie");
  EXPECT_EQ(doc["display_name"].asString(), "New Bie");
  EXPECT_FALSE(doc.isMember("email"));
  EXPECT_FALSE(doc.isMember("code"));
  // The document keeps the expiry as seconds and the answer gives it as text. Both must name the
  // same moment.
  EXPECT_EQ(server::formatIsoTime(doc["expires_epoch"].asInt64()),
            created["expires_at"].asString());
  const std::int64_t created_at = doc["expires_epoch"].asInt64() - 3600;
  // Taking the validity off the expiry gives back the creation time. A few seconds are allowed
  // between creating the invite and reading the clock here.
  EXPECT_LE(std::llabs(created_at - std::time(nullptr)), 5);

  // The current time is passed in, so the boundary can be tested without waiting: at exactly the
  // expiry second the invite still holds, and one second later it is expired.
  Json::Value info = server::inviteInfo(doc, doc["expires_epoch"].asInt64());
  EXPECT_FALSE(info["expired"].asBool()) << "an invite is good during its last second";
  EXPECT_TRUE(server::inviteInfo(doc, doc["expires_epoch"].asInt64() + 1)["expired"].asBool());
  EXPECT_FALSE(info.isMember("code"));
  EXPECT_EQ(info["display_name"].asString(), "New Bie");
  EXPECT_FALSE(info.isMember("email"));
}

TEST_F(ServerRecords, AnswerRecordsCopyWhatTheDocumentsHold) {
  Json::Value user(Json::objectValue);
  user["name"] = "admin";
  user["role"] = "admin";
  user["groups"] = texts({"ops"});
  Json::Value entry = server::userListEntry(userOf(user));
  // Lists missing from the document appear as empty arrays in the entry, and a missing display
  // name as empty text, so a reader of the list need not test for absent members.
  EXPECT_EQ(entry["follows"], Json::Value(Json::arrayValue));
  EXPECT_EQ(entry["channels"], Json::Value(Json::arrayValue));
  EXPECT_TRUE(entry["recovery"].asBool());
  EXPECT_FALSE(entry["disabled"].asBool());
  EXPECT_EQ(entry["display_name"].asString(), "");
  user["name"] = "eve";
  // The role is still admin here, so the recovery mark follows from the name alone.
  EXPECT_FALSE(server::userListEntry(userOf(user))["recovery"].asBool());

  Json::Value me = server::meRecord(userOf(user), Json::Value(Json::arrayValue));
  EXPECT_EQ(me["schema_version"].asInt(), 1);
  EXPECT_EQ(me["groups"], texts({"ops"}));
  Json::Value bare(Json::objectValue);
  bare["name"] = "x";
  // Unlike the lists in the user list entry, groups missing from the document stay null in this
  // record instead of becoming an empty array.
  EXPECT_TRUE(server::meRecord(userOf(bare), Json::Value(Json::arrayValue))["groups"].isNull());

  Json::Value pointer(Json::objectValue);
  pointer["engine"] = "varn";
  pointer["build"] = "";
  // Without a manifest the record leaves out the file count instead of reporting zero, while a
  // missing promotion time is given as empty text.
  Json::Value info = server::channelInfo("web", channelOf(pointer), nullptr);
  EXPECT_EQ(info["engine"].asString(), "varn");
  EXPECT_EQ(info["promoted_at"].asString(), "");
  EXPECT_FALSE(info["public"].asBool());
  EXPECT_FALSE(info.isMember("file_count"));
  EXPECT_FALSE(info.isMember("launch_targets"));
  pointer.removeMember("engine");
  Json::Value manifest(Json::objectValue);
  manifest["file_count"] = 3;
  // Larger than 32 bits can hold (4294967295), so a size narrowed to an int on its way into the
  // record would show here.
  manifest["total_size"] = Json::Int64(5000000000LL);
  manifest["created_at"] = "2025-03-07T09:15:02Z";
  info = server::channelInfo("web", channelOf(pointer), &manifest);
  EXPECT_EQ(info["engine"].asString(), "wendle");
  EXPECT_EQ(info["total_size"].asInt64(), 5000000000LL);
  EXPECT_EQ(info["build_created_at"].asString(), "2025-03-07T09:15:02Z");

  Json::Value list = server::listRecord("channels", Json::Value(Json::arrayValue));
  EXPECT_EQ(list["schema_version"].asInt(), 1);
  EXPECT_TRUE(list["channels"].isArray());

  Json::Value version = server::versionRecord();
  EXPECT_EQ(version["name"].asString(), "quillbeckd");
  // The name and version are pinned as exact text, so a change of version has to be made here as
  // well.
  EXPECT_EQ(version["version"].asString(), "0.7.10+g3f9c2ad");
}

// A group document read into its record and written back: the record's
// members are what the routes see and change, and a member it does not know
// stays in the document.
TEST_F(ServerRecords, GroupRecordsReadAndWriteTheStoredDocument) {
  // One element that is not text refuses the whole list, as the case with the number 3 shows. A
  // missing list is accepted.
  struct Case {
    const char* doc;
    bool reads;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"name":"qa","channels":["web","tools"],"created_at":"2025-01-01T00:00:00Z"})", true, ""},
      {R"({"name":"qa"})", true, ""},
      {R"({"name":"qa","channels":"web"})", false, "group channels must be a list of names"},
      {R"({"name":"qa","channels":["web",3]})", false, "group channels must be a list of names"},
      {R"(["qa"])", false, "group document is not an object"},
  };
  for (const Case& c : cases) {
    Json::Value doc;
    ASSERT_TRUE(server::parseJson(c.doc, doc)) << c.doc;
    server::GroupRecord group;
    std::string error;
    EXPECT_EQ(server::parseGroupRecord(doc, group, error), c.reads) << c.doc;
    EXPECT_EQ(error, c.error) << c.doc;
  }

  Json::Value doc;
  ASSERT_TRUE(server::parseJson(
      R"({"schema_version":1,"name":"qa","channels":["web"],"created_at":"2025-01-01T00:00:00Z",)"
      R"("sso_managed":true,"note":"kept"})",
      doc));
  server::GroupRecord group;
  std::string error;
  ASSERT_TRUE(server::parseGroupRecord(doc, group, error)) << error;
  EXPECT_EQ(group.name, "qa");
  EXPECT_EQ(group.channels, std::vector<std::string>({"web"}));
  EXPECT_EQ(group.createdAt, "2025-01-01T00:00:00Z");
  ASSERT_TRUE(group.ssoManaged.has_value());
  EXPECT_TRUE(*group.ssoManaged);
  // The changes go into the record only. Writing it into the same document replaces the channels,
  // and the optional member that was reset is removed from the document instead of staying at its
  // old value.
  group.channels.push_back("tools");
  group.ssoManaged.reset();
  server::writeGroupRecord(group, doc);
  EXPECT_EQ(doc["channels"], texts({"web", "tools"}));
  EXPECT_FALSE(doc.isMember("sso_managed"));
  EXPECT_EQ(doc["note"].asString(), "kept");
  EXPECT_EQ(doc["schema_version"].asInt(), 1);

  // A new group is written with every member but the sign-in mark.
  Json::Value fresh;
  server::GroupRecord made;
  made.name = "ops";
  made.createdAt = "2025-02-02T00:00:00Z";
  server::writeGroupRecord(made, fresh);
  EXPECT_EQ(server::compactJson(fresh),
            R"({"channels":[],"created_at":"2025-02-02T00:00:00Z","name":"ops",)"
            R"("schema_version":1})");
}

// User documents read into their record and written back: what a member
// holds is read as stored, a member of the wrong type refuses the document,
// and a member the record does not know stays.
TEST_F(ServerRecords, UserRecordsReadAndWriteTheStoredDocument) {
  struct Case {
    const char* doc;
    std::string error;  // empty when the document reads
  };
  // Numbers are accepted for true and false, so 1 reads, but text such as yes is refused. No
  // member is required, since the empty object reads as well.
  const std::vector<Case> cases = {
      {R"({"name":"ann","role":"publisher","groups":["qa"],"channels":["web"],)"
       R"("follows":["tools"],"disabled":false,"service":true,"display_name":"Ann",)"
       R"("email":"a@example.org","created_at":"2025-01-01T00:00:00Z"})",
       ""},
      {R"({"name":"ann","role":"member","disabled":1})", ""},
      {R"({})", ""},
      {R"(["ann"])", "user document is not an object"},
      {R"({"name":7})", "user name must be text"},
      {R"({"name":"ann","role":["admin"]})", "user role must be text"},
      {R"({"name":"ann","groups":"qa"})", "user groups must be a list of names"},
      {R"({"name":"ann","channels":["web",3]})", "user channels must be a list of names"},
      {R"({"name":"ann","follows":{"web":true}})", "user follows must be a list of names"},
      {R"({"name":"ann","disabled":"yes"})", "user disabled must be true or false"},
      {R"({"name":"ann","service":[]})", "user service must be true or false"},
      {R"({"name":"ann","email":false})", "user email must be text"},
      {R"({"name":"ann","id":7})", "user id must be text"},
  };
  for (const Case& c : cases) {
    Json::Value doc;
    ASSERT_TRUE(server::parseJson(c.doc, doc)) << c.doc;
    server::UserRecord user;
    std::string error;
    // The result and the message have to agree: a document reads exactly when its expected error
    // is empty, and then the error text must stay empty too.
    EXPECT_EQ(server::parseUserRecord(doc, user, error), c.error.empty()) << c.doc;
    EXPECT_EQ(error, c.error) << c.doc;
  }

  Json::Value doc;
  ASSERT_TRUE(server::parseJson(
      R"({"schema_version":1,"name":"ann","role":"publisher","groups":["qa"],"channels":["web"],)"
      R"("disabled":1,"created_at":"2025-01-01T00:00:00Z","sso_subject":"s-1","note":"kept"})",
      doc));
  server::UserRecord user;
  std::string error;
  ASSERT_TRUE(server::parseUserRecord(doc, user, error)) << error;
  EXPECT_EQ(user.name, "ann");
  EXPECT_EQ(user.role, "publisher");
  EXPECT_EQ(user.groups, std::vector<std::string>({"qa"}));
  EXPECT_EQ(user.channels, std::vector<std::string>({"web"}));
  // Missing members stay unset instead of taking a default value. The plain questions isDisabled
  // and isService are what turn unset or numeric values into true or false.
  EXPECT_FALSE(user.follows.has_value());
  EXPECT_TRUE(user.isDisabled());
  EXPECT_FALSE(user.isService());
  EXPECT_FALSE(user.displayName.has_value());

  user.role = "member";
  user.channels.reset();
  // The list was unset, so the first call has to create it before adding the name. The second call
  // finds the name there and returns false.
  server::addToList(user.follows, "tools");
  EXPECT_FALSE(server::addToList(user.follows, "tools")) << "a name is listed once";
  user.disabled = false;
  server::writeUserRecord(user, doc);
  // The reset channels are gone, the number 1 for disabled has become false, and the members not
  // touched above are as they were, including the note that the record does not know.
  EXPECT_EQ(server::compactJson(doc),
            R"({"created_at":"2025-01-01T00:00:00Z","disabled":false,"follows":["tools"],)"
            R"("groups":["qa"],"name":"ann","note":"kept","role":"member","schema_version":1,)"
            R"("sso_subject":"s-1"})");

  // A document written by the server reads back to the same document.
  server::NewUser fields;
  fields.name = "pub";
  fields.role = "publisher";
  fields.email = "p@example.org";
  const Json::Value made = server::newUserDocument(fields);
  server::UserRecord again;
  ASSERT_TRUE(server::parseUserRecord(made, again, error)) << error;
  // Starting from null, everything in the result has to come from the record. The comparison
  // therefore also fails if an empty list and a missing one were confused on the way.
  Json::Value rewritten;
  server::writeUserRecord(again, rewritten);
  EXPECT_EQ(rewritten, made);
}

// A hand-edited document with comments reads; written back it holds no
// comment, so that an unfinished one cannot swallow what follows it, and
// reads again as the same document.
TEST_F(ServerRecords, CommentsOfAHandEditedDocumentAreNotWrittenBack) {
  // The checks below search the whole output for comment marks, so the strings in these inputs
  // must not contain them once read. An added document holding a web address, for example, would
  // fail without any comment being written.
  const char* docs[] = {
      "{\"name\":\"ann\" // her own\n,\"role\":\"member\"} /* unfinished",
      "/* lead */ {\"name\":\"ann\", /* mid */ \"groups\":[\"qa\" // x\n]}",
      "{\"s\":{\"s\": \"[\"}//////$T//\"[[[\n \"4[\"}/*/enable////",
  };
  for (const char* text : docs) {
    SCOPED_TRACE(text);
    Json::Value doc;
    ASSERT_TRUE(server::parseJson(text, doc));
    const std::string stored = server::styledJson(doc);
    EXPECT_EQ(stored.find("/*"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("//"), std::string::npos) << stored;
    Json::Value again;
    ASSERT_TRUE(server::parseJson(stored, again)) << stored;
    // Equality looks at the values and not at attached comments, so the commented original and the
    // clean copy compare equal.
    EXPECT_EQ(again, doc);
    // Writing is stable: a second pass over the stored text gives the same bytes.
    EXPECT_EQ(server::styledJson(again), stored);
  }
}

// Channel documents read into their record and written back, as users are.
TEST_F(ServerRecords, ChannelRecordsReadAndWriteTheStoredDocument) {
  struct Case {
    const char* doc;
    std::string error;  // empty when the document reads
  };
  // As with users, the number 0 is accepted for false and text is not. Launch targets are checked
  // down to their members, and one bad target refuses the whole document.
  const std::vector<Case> cases = {
      {R"({"engine":"varn","build":"b1","created_at":"2025-01-01T00:00:00Z",)"
       R"("promoted_at":"2025-01-02T00:00:00Z","public":true,"launch_targets":[)"
       R"({"label":"Run","exe":"bin/run","args":"","primary":true}]})",
       ""},
      {R"({"build":"","public":0})", ""},
      {R"({})", ""},
      {R"("web")", "channel document is not an object"},
      {R"({"engine":1})", "channel engine must be text"},
      {R"({"build":["b1"]})", "channel build must be text"},
      {R"({"promoted_at":5})", "channel promoted_at must be text"},
      {R"({"public":"yes"})", "channel public must be true or false"},
      {R"({"launch_targets":{}})", "channel launch_targets must be a list of launch targets"},
      {R"({"launch_targets":[7]})", "channel launch_targets must be a list of launch targets"},
      {R"({"launch_targets":[{"label":"Run","exe":"a","args":"","primary":"no"}]})",
       "channel launch_targets must be a list of launch targets"},
  };
  for (const Case& c : cases) {
    Json::Value doc;
    ASSERT_TRUE(server::parseJson(c.doc, doc)) << c.doc;
    server::ChannelRecord channel;
    std::string error;
    EXPECT_EQ(server::parseChannelRecord(doc, channel, error), c.error.empty()) << c.doc;
    EXPECT_EQ(error, c.error) << c.doc;
  }

  Json::Value doc;
  ASSERT_TRUE(server::parseJson(
      R"({"schema_version":1,"build":"b1","created_at":"2025-01-01T00:00:00Z","note":"kept",)"
      R"("launch_targets":[{"label":"Run","exe":"bin/run","args":"-x","primary":false}]})",
      doc));
  server::ChannelRecord channel;
  std::string error;
  ASSERT_TRUE(server::parseChannelRecord(doc, channel, error)) << error;
  EXPECT_EQ(channel.engineName(), "wendle") << "a channel without an engine is a whole-file one";
  EXPECT_EQ(channel.currentBuild(), "b1");
  EXPECT_FALSE(channel.publicChannel());
  ASSERT_TRUE(channel.launchTargets.has_value());
  // Stops the test before the element below is read from a list that might be empty.
  ASSERT_EQ(channel.launchTargets->size(), 1u);
  EXPECT_EQ((*channel.launchTargets)[0].args, "-x");

  channel.isPublic = true;
  // Resetting the optional list removes launch_targets from the written document, while public,
  // which the document lacked, is added.
  channel.launchTargets.reset();
  server::writeChannelRecord(channel, doc);
  // No engine appears in the result. The name that engineName gave above is a default for readers
  // and is not stored in a channel that never had one.
  EXPECT_EQ(server::compactJson(doc),
            R"({"build":"b1","created_at":"2025-01-01T00:00:00Z","note":"kept","public":true,)"
            R"("schema_version":1})");
}

}  // namespace
