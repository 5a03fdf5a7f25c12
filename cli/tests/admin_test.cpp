// The administration commands against the real quillbeckd: builds and
// channels with their launch targets, users, tokens, groups, invites and
// access requests. Each change is checked by asking the server again.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "cli_testing.h"

namespace {

using qbcli::Cli;
using qbtest::RunResult;

// Each test gets its own fixture object, so its own server, signed-in client and temporary
// directory. Commands go through cli_, while team_ asks the same server directly over HTTP; a
// command that printed success without changing anything would therefore be caught.
class CliAdmin : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. Afterwards a command given no --server
  // goes to server_ with the admin's token.
  void SetUp() override { ASSERT_TRUE(cli_.useServer(server_, team_.adminToken())); }
  // Parses the body without looking at the status; tests that care about the status use team_.call
  // themselves.
  Json::Value get(const std::string& path) { return team_.call("GET", path).json(); }
  // For commands that must succeed. It expects rather than asserts, because a fatal gtest
  // assertion cannot stand in a function that returns a value; on failure the test goes on with
  // the result it got. args must not be empty, since the message uses its first word.
  RunResult ok(const std::vector<std::string>& args) {
    RunResult r = cli_.run(args);
    EXPECT_EQ(r.exitCode, 0) << args.front() << ": " << r.err;
    return r;
  }
  // Gives the targets as the server stores them. The tests index this array by position, so they
  // rely on the order in which targets were added.
  Json::Value targets(const std::string& channel) {
    return get("/api/channels/" + channel)["launch_targets"];
  }

  qbclient::Team team_;
  Cli cli_;
  qbtest::TempDir work_{"qbcliadmin"};
  // Initialised from team_, so it must stay declared after it: members are built in declaration
  // order.
  std::string server_ = team_.url().toStdString();
};

// One growing scenario: the exact listings depend on what earlier steps created or deleted, so a
// step cannot be moved without changing the expected text.
TEST_F(CliAdmin, BuildsAndChannels) {
  RunResult r = ok({"builds"});
  EXPECT_EQ(r.out, "No builds on " + server_ + "\n");
  // The trailing slash is deliberate: the message repeats the address as typed, and the request
  // below shows that the channel was still created under its plain path.
  r = ok({"channel", "create", "game", "--server", server_ + "/"});
  EXPECT_EQ(r.out, "Created channel 'game' on " + server_ + "/\n");
  EXPECT_EQ(team_.call("GET", "/api/channels/game").status, 200);
  r = ok({"channels"});
  EXPECT_EQ(r.out, "Channels on " + server_ + ":\ngame (no build yet)\n");
  // A Varn channel has no build on the server: its builds are in the bucket.
  ASSERT_EQ(team_.call("POST", "/api/channels/nightly?engine=varn").status, 200);
  r = ok({"channels"});
  EXPECT_EQ(r.out, "Channels on " + server_ +
                       ":\ngame (no build yet)\nnightly (Varn channel - its builds live in the "
                       "bucket)\n");
  // Removed again so that the exact listings below hold game alone.
  ASSERT_EQ(team_.call("DELETE", "/api/channels/nightly").status, 200);

  // The contents are 5 and 2 bytes long, which gives the "2 files, 7 bytes" expected below.
  // Publishing also points game at b1, hence the "<- game" mark.
  team_.publish("game", "b1", {{"bin/game", "12345"}, {"readme", "hi"}});
  // The server sets the creation and promotion times, so they are read back instead of being
  // written into the expected text.
  const Json::Value build = get("/api/builds/b1");
  const Json::Value channel = get("/api/channels/game");
  r = ok({"builds"});
  EXPECT_EQ(r.out, "Builds on " + server_ + ":\nb1  " + build["created_at"].asString() +
                       "  2 files  7 bytes  <- game\n");
  r = ok({"channels"});
  EXPECT_EQ(r.out, "Channels on " + server_ + ":\ngame -> build b1  (2 files, 7 bytes)  promoted " +
                       channel["promoted_at"].asString() + "\n");
  r = ok({"build", "b1"});
  EXPECT_EQ(r.out, "Build b1\n  created " + build["created_at"].asString() +
                       ", 2 files, 7 bytes\n  on channels: game\n  files:\n"
                       "    bin/game  (5 bytes)\n    readme  (2 bytes)\n");
  r = ok({"build", "b1", "--json"});
  EXPECT_EQ(qbcli::jsonLine(r.out)["build"].toString(), "b1");

  // A build a channel points at cannot go; a disabled one cannot be promoted.
  r = cli_.run({"build", "delete", "b1"});
  // Exit code 2 means that the server refused or could not be reached; mistakes found in the
  // arguments give 1.
  EXPECT_EQ(r.exitCode, 2);
  // rfind with position 0 can match only at the start, so this is a "starts with" test. The
  // server's reason after the prefix is left free to change.
  EXPECT_EQ(r.err.rfind("build delete failed (HTTP 409): ", 0), 0u) << r.err;
  team_.publish("other", "b2", {{"x", "y"}});
  // Unlike deletion, disabling is allowed while a channel, here other, still points at the build.
  r = ok({"build", "disable", "b2"});
  EXPECT_EQ(r.out, "Build 'b2' disabled (cannot be promoted)\n");
  EXPECT_TRUE(get("/api/builds/b2")["disabled"].asBool());
  EXPECT_EQ(cli_.run({"promote", "game", "b2"}).exitCode, 2);
  r = ok({"build", "enable", "b2"});
  EXPECT_EQ(r.out, "Build 'b2' enabled\n");
  EXPECT_FALSE(get("/api/builds/b2")["disabled"].asBool());

  // The value is read without regard to case, as TRUE here and False below show; words such as yes
  // are refused in LaunchTargets.
  r = ok({"channel", "public", "game", "TRUE"});
  EXPECT_EQ(r.out, "Channel 'game' is now public (anonymous read)\n");
  // No token is passed, so this is an anonymous read: 200 while the channel is public and 401 once
  // it is private again.
  EXPECT_EQ(qbserver::get(team_.url().toStdString() + "/api/channels/game").status, 200);
  r = ok({"channel", "public", "game", "False"});
  EXPECT_EQ(r.out, "Channel 'game' is now private\n");
  EXPECT_EQ(qbserver::get(team_.url().toStdString() + "/api/channels/game").status, 401);

  // Has to come before b2 is deleted, because a build that a channel points at answers 409.
  // Deleting the channel keeps the build and frees it.
  r = ok({"channel", "delete", "other"});
  EXPECT_EQ(r.out, "Channel 'other' deleted (unassigned from 0 group(s); builds retained)\n");
  EXPECT_EQ(team_.call("GET", "/api/channels/other").status, 404);
  r = ok({"build", "delete", "b2"});
  EXPECT_EQ(r.out, "Build 'b2' deleted\n");
  EXPECT_EQ(team_.call("GET", "/api/builds/b2").status, 404);
}

TEST_F(CliAdmin, ListingFailuresGoToStandardErrorEvenAsJson) {
  // The second argument sets environment variables for this run. The bad token there wins over the
  // admin token from SetUp, which is why the server answers 401.
  const RunResult r = cli_.run({"builds", "--json"}, {{"QUILLBECK_TOKEN", "not-a-token"}});
  EXPECT_EQ(r.exitCode, 2);
  // A script that reads standard output must find nothing there when a listing fails, not even a
  // JSON error.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("builds failed (HTTP 401): ", 0), 0u) << r.err;
  const RunResult c = cli_.run({"channels", "--json"}, {{"QUILLBECK_TOKEN", "not-a-token"}});
  EXPECT_EQ(c.exitCode, 2);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err.rfind("channels failed (HTTP 401): ", 0), 0u) << c.err;
  // Other commands answer {"error": ...} under --json.
  const RunResult d = cli_.run({"build", "delete", "nope", "--json"});
  EXPECT_EQ(d.exitCode, 2);
  // The expected text is exactly 30 characters long, so left(30) cuts off the server's reason that
  // follows it.
  EXPECT_EQ(qbcli::jsonLine(d.out)["error"].toString().left(30), "build delete failed (HTTP 404)");
}

TEST_F(CliAdmin, LaunchTargets) {
  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  RunResult r = ok({"channel", "launch", "list", "game"});
  EXPECT_EQ(r.out, "Channel 'game' has no launch targets\n");
  // The value of --args starts with a dash itself and must still be taken as the value, not as
  // another option.
  r = ok({"channel", "launch", "add", "game", "--label", "Game", "--exe", "bin/game", "--args",
          "-windowed", "--primary"});
  EXPECT_EQ(r.out, "Added launch target 'Game' on 'game'\n");
  r = ok({"channel", "launch", "add", "game", "--label", "Editor", "--exe", "bin/editor"});
  EXPECT_EQ(r.out, "Added launch target 'Editor' on 'game'\n");
  r = ok({"channel", "launch", "list", "game"});
  // The star column marks the primary target, and the bracketed arguments appear only for a target
  // that has some.
  EXPECT_EQ(r.out,
            "Launch targets on 'game':\n"
            "  * Game  ->  bin/game  [-windowed]\n"
            "    Editor  ->  bin/editor\n"
            "(* = primary: the one-click Run target)\n");
  Json::Value stored = targets("game");
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_TRUE(stored[0]["primary"].asBool());
  // Leaving out --args stores an empty string.
  EXPECT_EQ(stored[1]["args"].asString(), "");

  // Updating the primary without --primary stores it non-primary.
  r = ok({"channel", "launch", "add", "game", "--label", "Game", "--exe", "bin/game2"});
  // The label is the key: adding under an existing label replaces that target in place, so Game
  // stays at index 0.
  EXPECT_EQ(r.out, "Updated launch target 'Game' on 'game'\n");
  stored = targets("game");
  EXPECT_EQ(stored[0]["exe"].asString(), "bin/game2");
  EXPECT_FALSE(stored[0]["primary"].asBool());
  // --primary on a new target clears every other.
  ok({"channel", "launch", "primary", "game", "Game"});
  // Game was made primary again just above, since the update had cleared it; otherwise the check
  // on index 0 would prove nothing. Tool is the third target added, so it sits at index 2.
  r = ok({"channel", "launch", "add", "game", "--label", "Tool", "--exe", "t", "--primary"});
  stored = targets("game");
  EXPECT_FALSE(stored[0]["primary"].asBool());
  EXPECT_TRUE(stored[2]["primary"].asBool());

  // Moves the mark from Tool at index 2 to Editor at index 1, showing that the command also clears
  // the former primary.
  r = ok({"channel", "launch", "primary", "game", "Editor"});
  EXPECT_EQ(r.out, "Marked 'Editor' primary on 'game'\n");
  stored = targets("game");
  EXPECT_TRUE(stored[1]["primary"].asBool());
  EXPECT_FALSE(stored[2]["primary"].asBool());
  // Clearing drops the mark and keeps the targets. The count of 3 also makes sure that the loop
  // below has something to check.
  r = ok({"channel", "launch", "primary", "game", "--clear", "--json"});
  EXPECT_EQ(qbcli::jsonLine(r.out)["launch_targets"].toArray().size(), 3);
  for (const Json::Value& t : targets("game")) EXPECT_FALSE(t["primary"].asBool());

  r = ok({"channel", "launch", "remove", "game", "Tool"});
  EXPECT_EQ(r.out, "Removed launch target 'Tool' from 'game'\n");
  EXPECT_EQ(targets("game").size(), 2u);
  // The whole line is compared, so the key order and the empty array are part of what is promised
  // to scripts.
  r = ok({"channel", "launch", "clear", "game", "--json"});
  EXPECT_EQ(r.out, "{\"channel\":\"game\",\"launch_targets\":[]}\n");
  EXPECT_EQ(targets("game").size(), 0u);

  // Refusals: unknown labels change nothing; the server's own checks come
  // back under the POST's words.
  ok({"channel", "launch", "add", "game", "--label", "Game", "--exe", "bin/game"});
  // out is compared in full, err only as a prefix, so a row can stop where the server's own
  // wording begins.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Three kinds of refusal are mixed here. Bad arguments exit with 1, print the usage on standard
  // output and the reason on standard error; an unknown label exits with 1 without usage; a
  // refusal by the server exits with 2.
  const std::vector<Case> cases = {
      {{"channel", "launch", "remove", "game", "Nope"},
       1,
       "",
       "no launch target labelled 'Nope' on 'game'\n"},
      {{"channel", "launch", "primary", "game", "Nope"},
       1,
       "",
       "no launch target labelled 'Nope' on 'game'\n"},
      {{"channel", "launch", "primary", "game", "Game", "--clear"},
       1,
       qbcli::usageOf("channel launch primary"),
       "channel launch primary: give a label or --clear, not both\n\n"},
      {{"channel", "launch", "add", "game", "--label", "X"},
       1,
       qbcli::usageOf("channel launch add"),
       "channel launch add: missing --exe <rel-path>\n\n"},
      {{"channel", "launch", "add", "game", "--exe", "x"},
       1,
       qbcli::usageOf("channel launch add"),
       "channel launch add: missing --label <l>\n\n"},
      {{"channel", "launch", "add", "game", "--label", "X", "--exe", "../escape"},
       2,
       "",
       "channel launch add failed (HTTP 400): "},
      {{"channel", "launch", "list", "nochannel"},
       2,
       "",
       "/api/channels/nochannel failed (HTTP 404)"},
      {{"channel", "public", "game", "yes"},
       1,
       qbcli::usageOf("channel public"),
       "channel public: 'yes' is neither true nor false\n\n"},
      {{"channels", "extra"},
       1,
       qbcli::usageOf("channels"),
       "channels: unexpected argument 'extra'\n\n"},
      {{"builds", "extra"}, 1, qbcli::usageOf("builds"), "builds: unexpected argument 'extra'\n\n"},
      {{"build", "delete"}, 1, qbcli::usageOf("build delete"), "build delete: missing <id>\n\n"},
  };
  for (const Case& c : cases) {
    // Names a failing row by its last argument.
    SCOPED_TRACE(c.args.back());
    r = cli_.run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // Only Game, added just before the table, may remain: a refused add must leave nothing behind.
  stored = targets("game");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["label"].asString(), "Game");
}

// Follows a person, ann, and a service account, ci, from creation through groups, roles and
// tokens. The later counts, such as removed tokens, depend on the earlier steps.
TEST_F(CliAdmin, UsersGroupsAndTokens) {
  RunResult r = ok({"user", "create", "ann"});
  EXPECT_EQ(r.out, "User 'ann' created (role member) on " + server_ + "\n");
  // With no role given, a person becomes a member but a service account becomes a publisher.
  r = ok({"user", "create", "ci", "--service"});
  EXPECT_EQ(r.out, "Service account 'ci' created on " + server_ +
                       " (publisher). Give your CI a token:\n"
                       "  quillbeck token create <name> --user ci\n");
  // The CLI sends this combination on, and it is the server that refuses it, hence exit code 2 and
  // not a usage error.
  r = cli_.run({"user", "create", "boss", "--role", "admin", "--service"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("user create failed (HTTP 400): ", 0), 0u) << r.err;

  ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/channels/tools").status, 200);
  r = ok({"group", "create", "eng"});
  EXPECT_EQ(r.out, "Group 'eng' created on " + server_ + "\n");
  // From here ann gets channels in two ways: game through her group eng, and tools by following it
  // herself. The listings below tell the two apart.
  r = ok({"group", "assign-channel", "eng", "game"});
  EXPECT_EQ(r.out, "Group 'eng' now follows channel 'game'\n");
  r = ok({"user", "join-group", "ann", "eng"});
  EXPECT_EQ(r.out, "User 'ann' joined group 'eng'\n");
  r = ok({"user", "follow", "ann", "tools"});
  EXPECT_EQ(r.out, "User 'ann' now follows 'tools'\n");
  r = ok({"user", "set-role", "ann", "publisher", "--channels", "game,tools"});
  EXPECT_EQ(r.out, "User 'ann' is now publisher\n");

  r = ok({"users"});
  // follows names just the channel she follows directly; game appears under her group's name and
  // in the list she may publish to.
  EXPECT_NE(r.out.find("ann (publisher)  groups: eng  follows: tools  publishes to: game, tools\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ci (publisher)  [service]\n"), std::string::npos) << r.out;
  r = ok({"groups"});
  EXPECT_EQ(r.out, "Groups on " + server_ + ":\neng  channels: [game]  members: [ann]\n");

  // What ann sees once she has joined.
  r = ok({"invite", "create", "ann", "--json"});
  // A client of its own, so that ann's sign-in does not replace the admin's in cli_, which is
  // still needed below.
  Cli ann;
  ASSERT_EQ(ann.run({"join", server_, qbcli::jsonLine(r.out)["code"].toString().toStdString(),
                     "--install-root", (work_ / "ann").string()})
                .exitCode,
            0);
  r = ann.run({"whoami", "--server", server_});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Here both sources are merged, with the directly followed tools before game from the group.
  EXPECT_EQ(r.out, "On " + server_ +
                       " you are 'ann' (publisher)\nGroups: eng\nAssigned channels: tools, game\n");

  r = ok({"token", "create", "ci-token", "--user", "ci"});
  const std::string prefix =
      "Token 'ci-token' created for service account 'ci'. Save it now - it is shown only once:\n\n "
      " ";
  // Fatal, because substr below would throw if the output were shorter than the prefix.
  ASSERT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  // The token is what lies between the prefix and the final newline; the -1 drops that newline.
  const std::string ciToken = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 1);
  // Shows that the printed token really works and signs in as ci, not as the admin who made it.
  EXPECT_EQ(qbserver::get(server_ + "/api/me", ciToken).json()["name"].asString(), "ci");
  // Tokens are made by command for service accounts only; a person such as ann gets hers by
  // joining with an invite.
  r = cli_.run({"token", "create", "t", "--user", "ann"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("token create failed (HTTP 400): ", 0), 0u) << r.err;

  r = ok({"user", "disable", "ci"});
  EXPECT_EQ(r.out, "User 'ci' disabled (all tokens invalidated)\n");
  EXPECT_EQ(qbserver::get(server_ + "/api/me", ciToken).status, 401);
  r = ok({"user", "enable", "ci"});
  EXPECT_EQ(r.out,
            "User 'ci' enabled - a token that a disable ended stays refused: a new one is made "
            "with 'quillbeck token create <name> --user ci'\n");
  // Enabling revives no token that the disable invalidated; a new one works.
  EXPECT_EQ(qbserver::get(server_ + "/api/me", ciToken).status, 401);
  ok({"token", "create", "ci-token-2", "--user", "ci"});
  // A person who was never disabled keeps the token she has: the words
  // claim no disable, and name an invite as her way to a new token.
  r = ok({"user", "enable", "ann"});
  EXPECT_EQ(r.out,
            "User 'ann' enabled - a token that a disable ended stays refused: a new invite "
            "brings one ('quillbeck invite create ann')\n");
  EXPECT_EQ(ann.run({"whoami", "--server", server_}).exitCode, 0);

  // The links are undone one by one, so that the group is empty in the JSON below and its deletion
  // reports 0 users.
  r = ok({"user", "unfollow", "ann", "tools"});
  EXPECT_EQ(r.out, "User 'ann' no longer follows 'tools'\n");
  r = ok({"user", "leave-group", "ann", "eng"});
  EXPECT_EQ(r.out, "User 'ann' left group 'eng'\n");
  r = ok({"group", "unassign-channel", "eng", "game"});
  EXPECT_EQ(r.out, "Group 'eng' no longer follows channel 'game'\n");
  r = ok({"groups", "--json"});
  const QJsonObject eng = qbcli::jsonLine(r.out)["groups"].toArray().at(0).toObject();
  EXPECT_TRUE(eng["channels"].toArray().isEmpty());
  EXPECT_TRUE(eng["members"].toArray().isEmpty());
  r = ok({"user", "delete", "ci"});
  // Two tokens were made for ci, but the disable had already ended the first, so one is left to
  // remove.
  EXPECT_EQ(r.out, "User 'ci' deleted (1 token(s) removed)\n");
  r = ok({"group", "delete", "eng"});
  EXPECT_EQ(r.out, "Group 'eng' deleted (removed from 0 user(s))\n");
  r = ok({"users", "--json"});
  for (const QJsonValue& u : qbcli::jsonLine(r.out)["users"].toArray()) {
    EXPECT_NE(u.toObject()["name"].toString(), "ci");
  }
  r = ok({"server-version"});
  // Taken from the server itself, so the test need not change when the version or the schema does.
  const Json::Value version = qbserver::get(server_ + "/api/version").json();
  EXPECT_EQ(r.out, version["name"].asString() + " " + version["version"].asString() +
                       "  (schema v" + std::to_string(version["schema_version"].asInt()) +
                       ")\n  at " + server_ + "\n");

  // Mistakes found before any request: each row must exit with 1, give its reason and a blank line
  // on standard error, and print the command's usage on standard output.
  const struct {
    std::vector<std::string> args;
    std::string command;
    std::string why;
  } usage[] = {{{"token", "create", "t"}, "token create", "missing --user <service-account>"},
               {{"user", "create"}, "user create", "missing <name>"},
               {{"users", "x"}, "users", "unexpected argument 'x'"},
               {{"user", "join-group", "ann"}, "user join-group", "missing <group>"},
               {{"group", "create", "a", "b"}, "group create", "unexpected argument 'b'"}};
  for (const auto& c : usage) {
    SCOPED_TRACE(c.command);
    r = cli_.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.command + ": " + c.why + "\n\n");
    EXPECT_EQ(r.out, qbcli::usageOf(c.command));
  }
}

// The invite tells whom its code signs in. The admin invites the free name
// sam for a new user; another admin creates sam as an admin; the invitee's
// join is refused with the advice to ask under another name; the admin's
// next invite for sam says it is the existing admin, a new-user invite for
// sam is refused, and one under the other name makes a new member.
TEST_F(CliAdmin, AnInviteSaysWhomItSignsIn) {
  RunResult r = ok({"invite", "create", "sam", "--new-user"});
  EXPECT_EQ(r.out.rfind("Invite for a new user 'sam' (expires ", 0), 0u) << r.out;
  // The searched text "once:\n\n  " is 9 characters long (5 + 2 + 2), so adding 9 lands on the
  // code, of which 24 characters are taken.
  const std::string first = r.out.substr(r.out.find("once:\n\n  ") + 9, 24);
  // Takes the name behind the invite's back. If the join below went by name alone, the invitee
  // would be signed in as this admin.
  ASSERT_EQ(team_.call("POST", "/api/users/sam?role=admin").status, 200);

  Cli invitee;
  r = invitee.run({"join", server_, first, "--install-root", (work_ / "sam").string()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("'sam' was created after this invite was made and belongs to someone else "
                       "- ask for an invite under another name"),
            std::string::npos)
      << r.err;

  // The refused join does not use up the invite: it is still listed, now with a mark that its name
  // is taken.
  r = ok({"invites"});
  EXPECT_NE(r.out.find("  sam  new user  groups: []"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(NAME TAKEN by another user)"), std::string::npos) << r.out;

  r = cli_.run({"invite", "create", "sam", "--new-user"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "invite create failed (HTTP 409): 'sam' is the name of an existing user (admin) - "
            "choose another name for the new user\n");
  // Without --new-user the same name is accepted, and the message states the role, so the admin
  // can see that this code would sign someone in as an admin.
  r = ok({"invite", "create", "sam"});
  EXPECT_EQ(r.out.rfind("Invite for the existing user 'sam' (admin) (expires ", 0), 0u) << r.out;

  // Under the other name the invitee asked for: a new member, not the admin.
  r = ok({"invite", "create", "sam.k", "--new-user"});
  EXPECT_EQ(r.out.rfind("Invite for a new user 'sam.k' (expires ", 0), 0u) << r.out;
  const std::string code = r.out.substr(r.out.find("once:\n\n  ") + 9, 24);
  // The same client and install root as in the refused join, which must therefore leave nothing
  // that blocks a second try.
  r = invitee.run({"join", server_, code, "--install-root", (work_ / "sam").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("as 'sam.k' (member)"), std::string::npos) << r.out;
  // No --server is given: the client uses the server it has just joined.
  r = invitee.run({"whoami"});
  EXPECT_NE(r.out.find("you are 'sam.k' (member)"), std::string::npos) << r.out;
}

TEST_F(CliAdmin, InvitesAndAccessRequests) {
  ASSERT_EQ(team_.call("POST", "/api/users/ann").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/groups/eng").status, 200);
  RunResult r = ok({"invites"});
  EXPECT_EQ(r.out, "No outstanding invites on " + server_ + "\n");
  r = ok({"invite", "create", "ann", "--groups", "eng", "--days", "2"});
  const Json::Value listed = get("/api/invites")["invites"][0];
  // The expiry comes from the server's list, so everything up to the code is known. The code is
  // then read up to the next newline and used to check the full output.
  const std::string head = "Invite for the existing user 'ann' (member) (expires " +
                           listed["expires_at"].asString() +
                           "). The code is shown only once:\n\n  ";
  ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  const std::string code = r.out.substr(head.size(), r.out.find('\n', head.size()) - head.size());
  EXPECT_EQ(r.out, head + code + "\n\nThey join with:\n  quillbeck join " + server_ + " " + code +
                       " --install-root <path>\n");
  EXPECT_EQ(listed["groups"][0].asString(), "eng");
  r = ok({"invites"});
  EXPECT_EQ(r.out, "Outstanding invites on " + server_ + ":\n" + listed["id"].asString() +
                       "  ann  existing user (member)  groups: [eng]  expires " +
                       listed["expires_at"].asString() + "\n");
  // The limit on days is the server's: the CLI passes the number on and reports the 400 with exit
  // code 2.
  r = cli_.run({"invite", "create", "ann", "--days", "5000"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("invite create failed (HTTP 400): ", 0), 0u) << r.err;
  // Revoking goes by the id from the list, not by the code, which is shown just once at creation.
  r = ok({"invite", "revoke", listed["id"].asString()});
  EXPECT_EQ(r.out, "Invite '" + listed["id"].asString() + "' revoked\n");
  EXPECT_EQ(get("/api/invites")["invites"].size(), 0u);

  // Access requests: asked without a token, listed, approved and declined.
  Cli guest;
  r = guest.run({"request-access", server_, "--name", "bob", "--email", "bob@example.com",
                 "--message", "please"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Request sent to " + server_ +
                       ". An admin will send your invite to bob@example.com.\n");
  r = guest.run({"request-access", server_, "--name", "cy", "--email", "cy@example.com"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json::Value requests = get("/api/access-requests")["requests"];
  // Fatal, because both entries are indexed below. They come in the order they were sent: bob,
  // then cy.
  ASSERT_EQ(requests.size(), 2u);
  r = ok({"requests"});
  // The indented second line appears for bob, who sent a message, and is left out for cy, who sent
  // none.
  EXPECT_EQ(r.out, "Pending access requests on " + server_ + ":\n" + requests[0]["id"].asString() +
                       "  bob  <bob@example.com>  " + requests[0]["created_at"].asString() +
                       "\n    please\n" + requests[1]["id"].asString() +
                       "  cy  <cy@example.com>  " + requests[1]["created_at"].asString() + "\n");
  // Approving a request also creates an invite for the requested name; the last check of this part
  // finds it under bob.
  r = ok({"request", "approve", requests[0]["id"].asString(), "--groups", "eng"});
  const std::string approved =
      "Approved. Send this to bob@example.com (the code is shown only once):\n";
  EXPECT_EQ(r.out.rfind(approved, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  You have access to the Quillbeck server " + server_ + ".\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("  or in a terminal:  quillbeck join " + server_ + " "), std::string::npos);
  r = ok({"request", "decline", requests[1]["id"].asString(), "--json"});
  EXPECT_EQ(r.out, "Declined " + requests[1]["id"].asString() + "\n");
  // Approved and declined requests both leave the pending list.
  EXPECT_EQ(get("/api/access-requests")["requests"].size(), 0u);
  EXPECT_EQ(get("/api/invites")["invites"][0]["user"].asString(), "bob");

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // An address where nothing listens, so the connection itself fails and no HTTP status exists to
  // report.
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  // The two rows for the closed port differ only in --json, which moves the message from standard
  // error into an error object on standard output.
  const std::vector<Case> cases = {
      {{"request-access", server_, "--name", "x"},
       1,
       qbcli::usageOf("request-access"),
       "request-access: missing --email <addr>"},
      {{"request-access", "--name", "x", "--email", "e"},
       1,
       qbcli::usageOf("request-access"),
       "request-access: missing <server>"},
      {{"request-access", closed, "--name", "x", "--email", "e"},
       2,
       "",
       "could not reach " + closed + "\n"},
      {{"request-access", closed, "--name", "x", "--email", "e", "--json"},
       2,
       "{\"error\":\"could not reach " + closed + "\"}\n",
       ""},
      {{"request", "decline", "nope", "--server", server_},
       2,
       "",
       "request decline failed (HTTP 404): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    // The guest client has never joined, so the admin token comes from the environment. With it,
    // the decline row gets as far as the 404 for the unknown id.
    r = guest.run(c.args, {{"QUILLBECK_TOKEN", team_.adminToken()}});
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    // An empty prefix matches any text, so the --json row does not check standard error.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

}  // namespace

namespace {

// Only 202 is an accepted request; any other answer is a failure with the
// server's reason, or its status when it gave none.
TEST(CliAccessRequest, OnlyAcceptedCounts) {
  struct Case {
    std::string answer;
    std::string message;
  };
  // The first answer has no error text, so the message falls back to the status; the second has
  // one, which is shown without the status.
  const std::vector<Case> cases = {
      {qbclient::TestListener::answer(200, "{}"), "request failed (HTTP 200)"},
      {qbclient::TestListener::answer(429, R"({"error":"too many requests, try later"})"),
       "too many requests, try later"},
  };
  for (const Case& c : cases) {
    // A scripted listener gives answers chosen by the test and keeps the raw requests for the
    // checks below.
    qbclient::TestListener server([&](const std::string&) { return c.answer; });
    Cli guest;
    const RunResult r =
        guest.run({"request-access", server.url(), "--name", "n", "--email", "e@x", "--json"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(qbcli::jsonLine(r.out)["error"].toString().toStdString(), c.message);
    // Exactly one request: a refusal is not retried, not even a 429. The assertion is fatal
    // because the lines below read the first entry.
    ASSERT_EQ(server.requests().size(), 1u);
    // Someone asking for access has no account yet, so no credentials may be sent.
    EXPECT_EQ(server.requests()[0].find("Authorization"), std::string::npos);
    // The body is compared as text, with email before name and no message field when --message was
    // not given.
    EXPECT_NE(server.requests()[0].find(R"({"email":"e@x","name":"n"})"), std::string::npos)
        << server.requests()[0];
  }
}

}  // namespace
