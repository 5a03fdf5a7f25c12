// The server's answers as records: a real quillbeckd's answers read whole,
// answers that leave members out read with their defaults, and answers of
// the wrong shape refused with the member that is wrong.
#include "quillbeck/api_records.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QTest>
#include <functional>

#include "client_testing.h"

namespace {

using namespace quillbeck;
using qbclient::str;
using qbclient::TestListener;

// Text that does not parse, or whose top level is no object, comes back from Qt as an empty object
// without a complaint. A typing slip in one of the literals below would therefore be read as "{}",
// so check the literal first when a case fails oddly.
QJsonObject object(const char* text) { return QJsonDocument::fromJson(text).object(); }

// One parser, as a function of the answer that returns its error ("" when
// the answer read).
using Parser = std::function<std::string(const QJsonObject&)>;
// Hides the record's type behind one function type, so a single table can hold cases for many
// records. The record is made inside the call and dropped after it: no case sees members left by
// another, and the table can judge only the error text.
template <typename Record>
Parser parser() {
  return [](const QJsonObject& answer) {
    Record record;
    QString error;
    const bool ok = parseAnswer(answer, record, error);
    // The two results have to agree: true with an empty error, false with a filled one. The tables
    // depend on this, because there an empty error is the sole sign that the answer read.
    EXPECT_EQ(ok, error.isEmpty()) << str(error);
    return str(error);
  };
}

// The steps share one server and build on each other, so their order matters: the group gets its
// channel before the invite is redeemed, and the deletions at the end count what the earlier steps
// created. A step put in between can change a list size or a count further down.
TEST(ApiRecords, ARealServersAnswersReadAsRecords) {
  qbclient::Team team;
  // The contents fix the numbers expected below: "12345" is 5 bytes and "ab" is 2, so the build
  // and its channel both report 2 files and 7 bytes in total.
  team.publish("game", "b1", {{"bin/run", "12345"}, {"data.txt", "ab"}});
  QNetworkAccessManager network;
  ApiClient client(network);
  const QString server = team.url();
  const QString admin = QString::fromStdString(team.adminToken());
  QString error;
  // Takes the record as auto& so that one lambda serves every record type. It checks with EXPECT
  // because ASSERT returns without a value and would not compile in a lambda returning bool; after
  // a failed call the test therefore goes on, and the checks on that record fail too.
  auto call = [&](const ApiRequest& request, auto& record, const QString& token) {
    // The empty QString stands where a caller can give its own words for the error text. An empty
    // token is passed for the calls made without signing in: the version, the redeeming of the
    // invite and the SSO status.
    const bool ok = callAs(client, server, qbclient::sendable(server, token), request, QString(),
                           record, error);
    EXPECT_TRUE(ok) << str(request.path) << ": " << str(error);
    return ok;
  };

  VersionRecord version;
  call(api::version(), version, QString());
  EXPECT_FALSE(version.version.isEmpty());
  EXPECT_GT(version.schemaVersion, 0);

  MeRecord me;
  call(api::me(), me, admin);
  EXPECT_EQ(str(me.name), "root");
  EXPECT_EQ(str(me.role), "admin");

  ChannelRecord launch;
  call(api::setChannelLaunch("game",
                             object(R"({"launch_targets": [{"label": "Play", "exe": "bin/run",
                              "args": "-x", "primary": true}]})")),
       launch, admin);
  EXPECT_EQ(str(launch.build), "b1");
  // ASSERT guards both the flag and the size, since indexing an empty list in the next lines would
  // end the whole test program instead of failing this one test.
  ASSERT_TRUE(launch.hasLaunchTargets);
  ASSERT_EQ(launch.launchTargets.size(), 1);
  EXPECT_EQ(str(launch.launchTargets[0].exe), "bin/run");
  EXPECT_EQ(str(launch.launchTargets[0].args), "-x");
  EXPECT_TRUE(launch.launchTargets[0].primary);

  ChannelRecord published;
  call(api::setChannelPublic("game", "true"), published, admin);
  EXPECT_TRUE(published.isPublic);
  EXPECT_FALSE(published.promotedAt.isEmpty());

  ChannelListRecord channels;
  call(api::channels(), channels, admin);
  ASSERT_EQ(channels.channels.size(), 1);
  // A reference into the list record, so channels has to stay alive and unchanged while game is
  // used. What it shows is the sum of the two calls before: the launch target and the public flag
  // were set by separate requests, and both must be there.
  const ChannelRecord& game = channels.channels[0];
  EXPECT_EQ(str(game.channel), "game");
  EXPECT_EQ(str(game.engine), "wendle");
  EXPECT_EQ(str(game.build), "b1");
  EXPECT_TRUE(game.isPublic);
  EXPECT_EQ(game.fileCount, 2);
  EXPECT_EQ(game.totalSize, 7);
  ASSERT_EQ(game.launchTargets.size(), 1);
  EXPECT_EQ(str(game.launchTargets[0].label), "Play");
  // Turning the read targets back into JSON has to give the very array the server sent, which the
  // record still holds in json. A member lost or altered on the way through the record would show
  // here.
  EXPECT_EQ(launchTargetsJson(game.launchTargets),
            game.json.value(QStringLiteral("launch_targets")).toArray());

  BuildRecord build;
  call(api::build("b1"), build, admin);
  EXPECT_EQ(str(build.build), "b1");
  EXPECT_EQ(build.fileCount, 2);
  EXPECT_EQ(build.totalSize, 7);
  EXPECT_FALSE(build.disabled);
  EXPECT_EQ(build.channels, QStringList{"game"});
  // The files are checked by position, so this relies on the server listing "bin/run" before
  // "data.txt".
  ASSERT_EQ(build.files.size(), 2);
  EXPECT_EQ(str(build.files[0].path), "bin/run");
  EXPECT_EQ(build.files[0].size, 5);
  EXPECT_EQ(str(build.files[1].path), "data.txt");
  EXPECT_EQ(build.files[1].size, 2);

  BuildDisabledRecord disabled;
  // Disabled only after the single build was read, since the check above expects it to be enabled
  // still. The list fetched next has to show the new state.
  call(api::setBuildDisabled("b1", true), disabled, admin);
  EXPECT_TRUE(disabled.disabled);
  BuildListRecord builds;
  call(api::builds(), builds, admin);
  ASSERT_EQ(builds.builds.size(), 1);
  EXPECT_TRUE(builds.builds[0].disabled);
  EXPECT_EQ(builds.builds[0].totalSize, 7);
  // The list's entries have a place for files, but the list answer does not fill it; only the
  // request for the one build did. Code that needs the files has to fetch the build itself.
  EXPECT_TRUE(builds.builds[0].files.isEmpty());

  GroupRecord crew;
  call(api::createGroup("crew"), crew, admin);
  EXPECT_EQ(str(crew.name), "crew");
  // Called on the client directly because only success matters and no record is read. This link
  // from crew to game is what later puts "game" into the redeemed invite, the new user's own
  // record and the group list, and what makes the channel's deletion report one group.
  ASSERT_TRUE(client
                  .call(server, qbclient::sendable(server, admin),
                        api::setGroupChannel("crew", "game", true), QString())
                  .ok);

  UserRecord ci;
  call(api::createUser("ci", "publisher", true), ci, admin);
  EXPECT_EQ(str(ci.name), "ci");
  EXPECT_TRUE(ci.service);
  TokenCreatedRecord minted;
  // This is the one token that ci owns, and the deletion of ci below counts it as tokensRemoved 1.
  call(api::createToken("ci", "ci-key"), minted, admin);
  EXPECT_EQ(str(minted.user), "ci");
  EXPECT_EQ(str(minted.name), "ci-key");
  EXPECT_FALSE(minted.token.isEmpty());

  InviteCreatedRecord invite;
  call(api::createInvite("newbie", "crew", "3"), invite, admin);
  EXPECT_FALSE(invite.code.isEmpty());
  EXPECT_EQ(str(invite.user), "newbie");
  EXPECT_EQ(invite.groups, QStringList{"crew"});
  InviteListRecord invites;
  call(api::invites(), invites, admin);
  ASSERT_EQ(invites.invites.size(), 1);
  // Compared with the answer that created the invite rather than with fixed values, because the id
  // and the expiry time differ from run to run.
  EXPECT_EQ(invites.invites[0].id, invite.id);
  EXPECT_EQ(invites.invites[0].expiresAt, invite.expiresAt);
  EXPECT_FALSE(invites.invites[0].expired);

  TokenGrantRecord redeemed;
  // Sent without a token: the code alone earns the grant. The channel "game" is nowhere in the
  // invite; it reaches the new user through the group crew.
  call(api::redeemInvite(invite.code, "box"), redeemed, QString());
  EXPECT_EQ(str(redeemed.user), "newbie");
  EXPECT_EQ(str(redeemed.role), "member");
  EXPECT_EQ(redeemed.groups, QStringList{"crew"});
  EXPECT_EQ(redeemed.channels, QStringList{"game"});
  MeRecord newbie;
  // Signs in with the token just granted, which proves that the text read into the record is one
  // the server accepts, and not merely that it is filled.
  call(api::me(), newbie, redeemed.token);
  EXPECT_EQ(str(newbie.name), "newbie");
  EXPECT_EQ(newbie.channels, QStringList{"game"});

  GroupListRecord groups;
  call(api::groups(), groups, admin);
  ASSERT_EQ(groups.groups.size(), 1);
  EXPECT_EQ(groups.groups[0].channels, QStringList{"game"});
  EXPECT_EQ(groups.groups[0].members, QStringList{"newbie"});
  EXPECT_FALSE(groups.groups[0].ssoManaged);

  UserListRecord users;
  call(api::users(), users, admin);
  QStringList names;
  for (const UserRecord& u : users.users) {
    names.append(u.name);
    if (u.name == "ci") {
      EXPECT_TRUE(u.service);
    } else if (u.name == "newbie") {
      EXPECT_EQ(u.groups, QStringList{"crew"});
    } else if (u.name == "root") {
      EXPECT_EQ(str(u.role), "admin");
    }
  }
  // Sorted so that the server's order does not matter. Comparing the full list also backs up the
  // loop above: a user missing from the answer would skip its branch there without failing
  // anything.
  names.sort();
  EXPECT_EQ(names, (QStringList{"ci", "newbie", "root"}));

  // A default-made SendableToken is passed here, so this request comes from somebody without an
  // account. That fits userExists being false for "asker" below.
  ASSERT_TRUE(client
                  .call(server, quillbeck::SendableToken(),
                        api::requestAccess(object(
                            R"({"name": "asker", "email": "asker@example.org", "message": "hi"})")),
                        QString())
                  .ok);
  AccessRequestListRecord requests;
  call(api::accessRequests(), requests, admin);
  ASSERT_EQ(requests.requests.size(), 1);
  EXPECT_EQ(str(requests.requests[0].name), "asker");
  EXPECT_EQ(str(requests.requests[0].email), "asker@example.org");
  EXPECT_EQ(str(requests.requests[0].message), "hi");
  EXPECT_FALSE(requests.requests[0].userExists);

  StorageRecord storage;
  call(api::storage(), storage, admin);
  EXPECT_FALSE(storage.configured);
  BackupsRecord backups;
  call(api::backups(), backups, admin);
  EXPECT_FALSE(backups.configured);
  EXPECT_FALSE(backups.running);
  SsoStatusRecord status;
  call(api::ssoStatus(), status, QString());
  EXPECT_FALSE(status.enabled);
  SsoConfigRecord sso;
  call(api::ssoConfig(), sso, admin);
  EXPECT_FALSE(sso.configured);
  SsoMappingRecord mapping;
  call(api::ssoMapping(), mapping, admin);
  EXPECT_FALSE(mapping.configured);
  // The mapping is filled even though nothing is configured: the default role arrives as "member".
  // A reader of this record should look at configured to tell a stored mapping from this one.
  EXPECT_EQ(str(mapping.mapping.defaultRole), "member");

  UserDeletedRecord goneUser;
  // The deletions follow an order that keeps their counts at one: the channel goes while crew
  // still has it, and crew goes while newbie is still its member. Deleting crew first would leave
  // the channel with no group to be taken from.
  call(api::deleteUser("ci"), goneUser, admin);
  EXPECT_EQ(str(goneUser.deleted), "ci");
  EXPECT_EQ(goneUser.tokensRemoved, 1);
  ChannelDeletedRecord goneChannel;
  call(api::deleteChannel("game"), goneChannel, admin);
  EXPECT_EQ(str(goneChannel.deleted), "game");
  EXPECT_EQ(goneChannel.unassignedFromGroups, 1);
  EXPECT_EQ(goneChannel.unfollowedByUsers, 0);
  GroupDeletedRecord goneGroup;
  call(api::deleteGroup("crew"), goneGroup, admin);
  EXPECT_EQ(str(goneGroup.deleted), "crew");
  EXPECT_EQ(goneGroup.removedFromUsers, 1);

  // A refusal: the request's own error, and the answer's error record.
  ApiAnswer answer;
  // The last argument hands out the raw answer even though the call fails. That is how the status
  // and the server's own error stay available once callAs has folded them into one text.
  ChannelRecord missing;
  EXPECT_FALSE(callAs(client, server, qbclient::sendable(server, admin), api::channel("nope"),
                      QString(), missing, error, &answer));
  ErrorRecord refusal;
  QString why;
  ASSERT_TRUE(parseAnswer(answer.json, refusal, why)) << str(why);
  EXPECT_FALSE(refusal.error.isEmpty());
  EXPECT_EQ(answer.status, 404);
  // Because no words were given, the text starts with the request's path. After it come the HTTP
  // status and the server's error, so a change to any of the three parts breaks this line.
  EXPECT_EQ(str(error), "/api/channels/nope failed (HTTP 404): " + str(refusal.error));
}

TEST(ApiRecords, AnswersOfTheWrongShapeNameTheMember) {
  struct Case {
    const char* label;
    Parser parse;
    const char* answer;
    std::string error;  // "" = reads
  };
  // The expected texts fix the rules of parsing. A required member that is null counts as missing,
  // while an empty list reads. Whole numbers refuse text, flags and fractions such as 1.5. The
  // name is the full path with indexes from 0: in the label case channels[0] reads, then the first
  // target of the second channel fails, giving channels[1].launch_targets[0].label. Map entries
  // join the path by their key, as in mapping.roles.eng.
  const Case cases[] = {
      {"channel list without its list", parser<ChannelListRecord>(), "{}",
       R"("channels" is missing)"},
      {"channel list as null", parser<ChannelListRecord>(), R"({"channels": null})",
       R"("channels" is missing)"},
      {"channel list not a list", parser<ChannelListRecord>(), R"({"channels": {}})",
       R"("channels" is not a list)"},
      {"channel not an object", parser<ChannelListRecord>(), R"({"channels": ["a"]})",
       R"("channels[0]" is not an object)"},
      {"launch target label a number", parser<ChannelListRecord>(),
       R"({"channels": [{"channel": "a"}, {"launch_targets": [{"label": 7}]}]})",
       R"("channels[1].launch_targets[0].label" is not text)"},
      {"public as text", parser<ChannelRecord>(), R"({"public": "true"})",
       R"("public" is not true or false)"},
      {"channel with its members only", parser<ChannelListRecord>(),
       R"({"channels": [{"channel": "a"}]})", ""},
      {"build list without its list", parser<BuildListRecord>(), R"({"schema_version": 1})",
       R"("builds" is missing)"},
      {"file count as text", parser<BuildListRecord>(), R"({"builds": [{"file_count": "2"}]})",
       R"("builds[0].file_count" is not a whole number)"},
      {"size with a fraction", parser<BuildRecord>(), R"({"files": [{"size": 1.5}]})",
       R"("files[0].size" is not a whole number)"},
      {"file path a number", parser<BuildRecord>(), R"({"files": [{"path": 3}]})",
       R"("files[0].path" is not text)"},
      {"empty build list", parser<BuildListRecord>(), R"({"builds": []})", ""},
      {"user list without its list", parser<UserListRecord>(), R"({"user": []})",
       R"("users" is missing)"},
      {"disabled as text", parser<UserListRecord>(), R"({"users": [{"disabled": "yes"}]})",
       R"("users[0].disabled" is not true or false)"},
      {"group name a number", parser<UserListRecord>(), R"({"users": [{"groups": ["a", 1]}]})",
       R"("users[0].groups[1]" is not text)"},
      {"user without any member", parser<UserListRecord>(), R"({"users": [{}]})", ""},
      {"group list without its list", parser<GroupListRecord>(), "{}", R"("groups" is missing)"},
      {"group members not a list", parser<GroupListRecord>(),
       R"({"groups": [{"name": "g", "members": "a"}]})", R"("groups[0].members" is not a list)"},
      {"invite list without its list", parser<InviteListRecord>(), "{}", R"("invites" is missing)"},
      {"access requests without their list", parser<AccessRequestListRecord>(),
       R"({"requests": 3})", R"("requests" is not a list)"},
      {"role as a list", parser<MeRecord>(), R"({"role": ["admin"]})", R"("role" is not text)"},
      {"error answer without its error", parser<ErrorRecord>(), "{}", R"("error" is missing)"},
      {"error as a number", parser<ErrorRecord>(), R"({"error": 42})", R"("error" is not text)"},
      {"granted token without its token", parser<TokenGrantRecord>(), R"({"user": "u"})",
       R"("token" is missing)"},
      {"created token without its token", parser<TokenCreatedRecord>(), R"({"user": "u"})",
       R"("token" is missing)"},
      {"invite without its code", parser<InviteCreatedRecord>(), R"({"id": "x"})",
       R"("code" is missing)"},
      {"last backup as text", parser<BackupsRecord>(), R"({"last": "yesterday"})",
       R"("last" is not an object)"},
      {"kept snapshots as text", parser<BackupsRecord>(), R"({"schedule": {"keep": "3"}})",
       R"("schedule.keep" is not a whole number)"},
      {"snapshot bytes as a flag", parser<BackupsRecord>(),
       R"({"snapshots": [{"name": "s"}, {"bytes": true}]})",
       R"("snapshots[1].bytes" is not a whole number)"},
      {"role mapped to a number", parser<SsoMappingRecord>(),
       R"({"mapping": {"roles": {"eng": 5}}})", R"("mapping.roles.eng" is not text)"},
      {"mapping as a list", parser<SsoConfigRecord>(), R"({"mapping": []})",
       R"("mapping" is not an object)"},
      {"claim status with text", parser<ClaimStatusRecord>(), R"({"claimable": 1})",
       R"("claimable" is not true or false)"},
  };
  for (const Case& c : cases) {
    // All cases share one EXPECT line, so without the trace a failure would not tell which row it
    // came from.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.parse(object(c.answer)), c.error);
  }
}

TEST(ApiRecords, MembersLeftOutKeepTheirDefaults) {
  QString error;
  ChannelListRecord list;
  // A null for an optional text reads just like a member left out: build ends up empty and the
  // answer is not refused.
  ASSERT_TRUE(
      parseAnswer(object(R"({"channels": [{"channel": "a", "build": null}]})"), list, error))
      << str(error);
  const ChannelRecord& a = list.channels[0];
  EXPECT_EQ(str(a.channel), "a");
  EXPECT_TRUE(a.build.isEmpty());
  EXPECT_FALSE(a.isPublic);
  EXPECT_FALSE(a.hasLaunchTargets);
  // The counts are optionals, so "not told" stays apart from a real 0. Code that uses them has to
  // ask has_value first.
  EXPECT_FALSE(a.fileCount.has_value());
  EXPECT_FALSE(a.totalSize.has_value());

  BackupsRecord backups;
  ASSERT_TRUE(parseAnswer(object(R"({"configured": true, "last": null})"), backups, error));
  EXPECT_TRUE(backups.configured);
  EXPECT_FALSE(backups.last.has_value());
  EXPECT_FALSE(backups.hasSchedule);
  // keep is 0 when no schedule was sent, so the number alone says nothing; hasSchedule is what
  // tells the two apart.
  EXPECT_EQ(backups.schedule.keep, 0);
  // Parses into the record already used above. The checks that follow look only at members this
  // second answer names, so they do not settle what happens to configured, which it leaves out.
  ASSERT_TRUE(parseAnswer(
      object(R"({"last": {"snapshot": "s1", "ok": true}, "schedule": {"daily_at": "03:00"}})"),
      backups, error));
  ASSERT_TRUE(backups.last.has_value());
  EXPECT_EQ(str(backups.last->snapshot), "s1");
  EXPECT_TRUE(backups.last->ok);
  EXPECT_TRUE(backups.hasSchedule);
  EXPECT_EQ(str(backups.schedule.dailyAt), "03:00");

  // A member this client does not know stays in the object as read.
  ChannelRecord channel;
  ASSERT_TRUE(
      parseAnswer(object(R"({"launch_targets": [{"label": "Go", "exe": "go", "icon": "go.png"}]})"),
                  channel, error));
  ASSERT_EQ(channel.launchTargets.size(), 1);
  EXPECT_FALSE(channel.launchTargets[0].primary);
  EXPECT_TRUE(channel.launchTargets[0].args.isEmpty());
  EXPECT_EQ(str(channel.launchTargets[0].json.value("icon").toString()), "go.png");
  // The unknown "icon" has to survive the way back as well, or writing the targets to a server
  // would drop it.
  EXPECT_EQ(launchTargetsJson(channel.launchTargets),
            channel.json.value(QStringLiteral("launch_targets")).toArray());
}

TEST(ApiRecords, ACallReadsItsAnswerAsTheRecord) {
  // Looks for the path anywhere in the raw request. The space after each path is the one before
  // the HTTP version in the request line, so "/api/builds " does not match a longer path such as
  // /api/builds/b1. What matches nothing, here /api/me, gets the user's answer at the end.
  TestListener listener([](const std::string& request) {
    const auto path = [&](const char* p) { return request.find(p) != std::string::npos; };
    if (path("/api/builds ")) return TestListener::answer(200, "[1, 2]");
    if (path("/api/users ")) return TestListener::answer(200, R"({"users": 3})");
    if (path("/api/groups ")) return TestListener::answer(500, R"({"error": "broken"})");
    if (path("/api/version ")) return TestListener::answer(200, "{}");
    if (path("/api/storage ")) return TestListener::answer(200, "", "text/plain");
    return TestListener::answer(200, R"({"name": "u", "role": "member", "channels": ["c"]})");
  });
  const QString server = QString::fromStdString(listener.url());
  QNetworkAccessManager network;
  ApiClient client(network);
  QString error;

  struct Case {
    const char* label;
    std::function<bool()> call;
    std::string error;
  };
  // Declared before the table because its lambdas capture these records, the client and the error
  // by reference. All of them have to live as long as the cases are run.
  BuildListRecord builds;
  UserListRecord users;
  GroupListRecord groups;
  VersionRecord version;
  StorageRecord storage;
  // Each row fails at a different stage, and the text tells which: no object at all, an object of
  // the wrong shape ("unexpected answer"), or a refusal with its HTTP status. The last two rows
  // succeed: "{}" and a missing body both read as a record of defaults when the status is 200.
  const Case cases[] = {
      {"an answer that is no object",
       [&] {
         return callAs(client, server, qbclient::sendable(server, "t"), api::builds(), "builds",
                       builds, error);
       },
       "builds failed: the answer is not a JSON object"},
      {"an answer of the wrong shape",
       [&] {
         return callAs(client, server, qbclient::sendable(server, "t"), api::users(), "users",
                       users, error);
       },
       R"(users failed: unexpected answer: "users" is not a list)"},
      {"a refusal",
       [&] {
         return callAs(client, server, qbclient::sendable(server, "t"), api::groups(), "groups",
                       groups, error);
       },
       "groups failed (HTTP 500): broken"},
      {"an empty object without words",
       [&] {
         return callAs(client, server, qbclient::sendable(server, "t"), api::version(), QString(),
                       version, error);
       },
       ""},
      {"an answer without a body",
       [&] {
         return callAs(client, server, qbclient::sendable(server, "t"), api::storage(), "storage",
                       storage, error);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The error is shared by the rows, so it is emptied first; otherwise a text from the row
    // before could be taken for this one's.
    error.clear();
    EXPECT_EQ(c.call(), c.error.empty());
    EXPECT_EQ(str(error), c.error);
  }

  // The same through send, on the event loop.
  bool done = false;
  MeRecord me;
  // Returns before the answer is there. The callback writes to done and me by reference, so both
  // have to stay in scope until it has run, and it copies the record out because it only receives
  // a reference.
  sendAs<MeRecord>(client, server, qbclient::sendable(server, "t"), api::me(),
                   QStringLiteral("whoami"), &network,
                   [&](bool ok, const MeRecord& record, const QString& why, const ApiAnswer& a) {
                     EXPECT_TRUE(ok) << str(why);
                     EXPECT_EQ(a.status, 200);
                     me = record;
                     done = true;
                   });
  // Runs the event loop while waiting; without that the answer would not be handled and done would
  // stay false. The 60000 ms are only an upper limit, as the wait ends once done is set.
  ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 60000));
  EXPECT_EQ(str(me.name), "u");
  EXPECT_EQ(me.channels, QStringList{"c"});
  EXPECT_EQ(str(me.json.value("role").toString()), "member");
}

}  // namespace
