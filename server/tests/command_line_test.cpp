// quillbeckd run as an operator runs it: version, route list, usage errors,
// bad numbers, and the offline user, token and invite subcommands.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "server_harness.h"

namespace {

namespace fs = std::filesystem;
using qbserver::runProgram;
using qbtest::RunResult;

// getline drops the newline of each line and reports no extra line for a newline at the very end,
// so "a\n\nb\n" gives "a", "" and "b", and the same text without its last newline gives the same
// three. A test that cares about the last newline has to look at the raw text itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// timegm reads the fields as UTC, which is what the "Z" in the text stands for; mktime would shift
// the result by the local time zone of the machine. The fields start at zero because strptime sets
// just those that its format names.
std::time_t parseIso(const std::string& text) {
  std::tm parts{};
  strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return timegm(&parts);
}

// Each test has a temporary folder of its own, and data() names a folder inside it that the
// fixture does not create. The first command that writes has to make it, unless a test puts a file
// or folder there before.
class ServerCommandLine : public ::testing::Test {
 protected:
  // Runs a subcommand on this test's data directory.
  RunResult run(std::vector<std::string> args) {
    // args is a copy, so a caller's table row stays as it was. The option goes last, behind the
    // words, which is fine because options may stand anywhere among them.
    args.insert(args.end(), {"--data-dir", data()});
    return runProgram(args);
  }
  std::string data() const { return (temp_.path() / "data").string(); }
  // Writes the channel's record straight into the data directory, with no build set. That is
  // enough for "user create --channels" to accept the name; without it the command answers that
  // the channel is not declared.
  void declareChannel(const std::string& name) {
    Json::Value doc(Json::objectValue);
    doc["schema_version"] = 1;
    doc["build"] = "";
    qbserver::writeDocument(data(), "channels/" + name + ".json", doc);
  }
  // googletest builds a new fixture object for each test, so no test sees the users, tokens or
  // invites of another.
  qbtest::TempDir temp_{"qbcli"};
};

TEST(ServerCommandLineInfo, VersionWhereverItStands) {
  // The last form holds an option that is a usage error when it stands alone, so --version has to
  // win over bad words that follow it. The third has it after another option and its value.
  const std::vector<std::vector<std::string>> forms = {
      {"--version"}, {"version"}, {"--port", "9", "--version"}, {"--version", "--bogus"}};
  for (const auto& args : forms) {
    RunResult r = runProgram(args);
    EXPECT_EQ(r.exitCode, 0);
    // The text is compared whole, so a change of version has to be entered here and again at the
    // end of TheTestBuildChecksItsFlags.
    EXPECT_EQ(r.out, "0.7.10+g3f9c2ad\n");
    EXPECT_EQ(r.err, "");
  }
}

// The vectors are compared element by element, so a route that moved fails as surely as one that
// is missing. A new route belongs at the place where the program prints it, not where it would
// sort.
TEST(ServerCommandLineInfo, RouteListInItsOwnOrder) {
  const std::vector<std::string> expected = {
      "GET /api/channels",
      "POST /api/channels/{channel}",
      "GET /api/channels/{channel}",
      "DELETE /api/channels/{channel}",
      "POST /api/channels/{channel}/promote",
      "POST /api/channels/{channel}/public",
      "POST /api/channels/{channel}/launch",
      "GET /api/builds",
      "GET /api/builds/{id}",
      "DELETE /api/builds/{id}",
      "PUT /api/builds/{id}/files",
      "GET /api/builds/{id}/files",
      "POST /api/builds/{id}/finalize",
      "POST /api/builds/{id}/disabled",
      "GET /api/me",
      "POST /api/invites",
      "GET /api/invites",
      "DELETE /api/invites/{id}",
      "POST /api/invites/redeem",
      "POST /api/access-requests",
      "GET /api/access-requests",
      "POST /api/access-requests/{id}/approve",
      "DELETE /api/access-requests/{id}",
      "GET /api/claim",
      "POST /api/claim",
      "GET /api/users",
      "POST /api/users/{name}",
      "DELETE /api/users/{name}",
      "POST /api/users/{name}/groups",
      "DELETE /api/users/{name}/groups",
      "POST /api/users/{name}/channels",
      "DELETE /api/users/{name}/channels",
      "POST /api/users/{name}/disabled",
      "POST /api/users/{name}/role",
      "POST /api/users/{name}/profile",
      "POST /api/users/{name}/tokens",
      "GET /api/groups",
      "POST /api/groups/{name}",
      "DELETE /api/groups/{name}",
      "POST /api/groups/{name}/channels",
      "DELETE /api/groups/{name}/channels",
      "GET /api/version",
      "GET /api/openapi.yaml",
      "GET /api/varn/sync/{channel}",
      "POST /api/backup",
      "GET /api/backups",
      "PUT /api/backup/config",
      "POST /api/backup/init",
      "DELETE /api/backup/config",
      "GET /api/storage",
      "PUT /api/storage",
      "DELETE /api/storage",
      "POST /api/storage/test",
      "GET /api/sso/config",
      "PUT /api/sso/config",
      "DELETE /api/sso/config",
      "POST /api/sso/config/test",
      "GET /api/sso/mapping",
      "PUT /api/sso/mapping",
      "GET /api/sso/status",
      "GET /api/sso/start",
      "GET /api/sso/callback",
      "POST /api/sso/handoff",
      "GET /api/docs",
      "GET /",
      "POST /api/sso/confirm",
  };
  RunResult r = runProgram({"--dump-routes"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(lines(r.out), expected);
  // lines() gives the same result with or without a newline at the end, so the last character is
  // looked at separately.
  EXPECT_EQ(r.out.back(), '\n');
}

// --help and -h print every option on standard output and end with 0
// before anything is read: not the claim PIN's input, not the data
// directory.
TEST(ServerCommandLineInfo, HelpPrintsEveryOptionOnStandardOutput) {
  qbtest::TempDir temp("qbhelp");
  const std::string data = (temp.path() / "data").string();
  // Two of these forms name the data folder. The "user create" one would make that folder and a
  // user in it if -h did not win over the command, and that is what the last expectation of this
  // test would notice. The last form shows that help also wins over an unknown option behind it.
  const std::vector<std::vector<std::string>> forms = {
      {"--help"},
      {"-h"},
      {"--port", "9", "--claimpin", "-", "--help", "--data-dir", data},
      {"user", "create", "bob", "-h", "--data-dir", data},
      {"--help", "--bogus"},
  };
  for (const auto& args : forms) {
    RunResult r = runProgram(args);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
    std::vector<std::string> usage = lines(r.out);
    // An ASSERT, because usage[0] is read next and would be out of bounds on empty output. An
    // option that adds a line to the usage text changes this count here and in UsageErrors.
    ASSERT_EQ(usage.size(), 13u) << r.out;
    EXPECT_EQ(usage[0].rfind("Usage: quillbeckd [--port <port>]", 0), 0u);
    for (const char* option :
         {"--port",    "--bind",      "--data-dir", "--varn-only", "--rate-limit",  "--tls-cert",
          "--tls-key", "--claimable", "--claimpin", "--version",   "--dump-routes", "--help",
          "--user",    "--role",      "--channels", "--service",   "--days",        "--hours",
          "--replace", "--endpoint",  "--region",   "--bucket",    "--access-key",  "--secret-key",
          "--key",     "--keep",      "--grace",    "--from",      "--prefix"}) {
      // The option as a whole word, not as the start of a longer one.
      const std::regex word(std::string(option) + "[^-a-z]");
      // The pattern needs one more character after the name that is neither a hyphen nor a small
      // letter. A closing bracket, a space or the newline at the end of a line will do, while
      // "--keep" would not be found in a longer "--keep-all".
      EXPECT_TRUE(std::regex_search(r.out, word)) << option;
    }
  }
  EXPECT_FALSE(fs::exists(data)) << "nothing was written";
}

// The forms cover an option without its value, at the start and after a command, unknown long and
// short options, an empty word, and a known option in the wrong case. All end with 1, with the
// usage text on standard error and nothing on standard output, the reverse of --help.
TEST(ServerCommandLineInfo, UsageErrors) {
  // The test build's flags are no options of the shipped program.
  const std::vector<std::vector<std::string>> forms = {{"--bind"},
                                                       {"--bogus"},
                                                       {""},
                                                       {"-x"},
                                                       {"token", "list", "--data-dir"},
                                                       {"--Version"},
                                                       {"--test-lock-wait-ms", "5"},
                                                       {"--test-store-clock-offset", "5"}};
  for (const auto& args : forms) {
    RunResult r = runProgram(args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.out, "");
    std::vector<std::string> usage = lines(r.err);
    ASSERT_EQ(usage.size(), 13u) << r.err;
    EXPECT_EQ(usage[0].rfind("Usage: quillbeckd [--port <port>]", 0), 0u);
    // The first line opens with "Usage: ", which is seven characters, so the others start with
    // seven spaces to bring the program's name into the same column.
    for (std::size_t i = 1; i < usage.size(); ++i) {
      EXPECT_EQ(usage[i].rfind("       quillbeckd ", 0), 0u) << usage[i];
    }
    // The two literals join into one line of the usage text. Its inner spaces count too, so
    // realigning the columns of the usage text means changing this line.
    EXPECT_NE(r.err.find("       quillbeckd backup [--data-dir <path>]              encrypted "
                         "snapshot -> bucket\n"),
              std::string::npos);
  }
}

// The test build of the server refuses a test flag it does not know or
// one without a whole number, before it starts.
TEST(ServerCommandLineInfo, TheTestBuildChecksItsFlags) {
  // args follow the program's path, and err is the whole of standard error, so a refusal that also
  // printed the server's usage text would fail.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Zero is refused for --test-lock-wait-ms with the same words as a missing value, and "10x"
  // shows that digits followed by something else do not count. In the last row --version follows
  // the bad flag and still does not win, as it would on the server's own command line: the test
  // flags are looked at first.
  const Case cases[] = {
      {{"--test-clock", "5"}, "quillbeckd-test: unknown flag --test-clock\n"},
      {{"--test-lock-wait-ms"}, "quillbeckd-test: --test-lock-wait-ms needs a whole number\n"},
      {{"--test-lock-wait-ms", "0"}, "quillbeckd-test: --test-lock-wait-ms needs a whole number\n"},
      {{"--test-tick-ms", "10x"}, "quillbeckd-test: --test-tick-ms needs a whole number\n"},
      {{"--test-backup-clock", "", "--version"},
       "quillbeckd-test: --test-backup-clock needs a whole number\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {qbserver::testProgramPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = qbtest::run(argv);
    // The test build ends with 2 for its own flags, while the server ends with 1 for a usage
    // error, so the code tells which of the two refused.
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // With good flags it is the server's own command line that follows.
  const RunResult version =
      qbtest::run({qbserver::testProgramPath(), "--test-store-clock-offset", "-5", "--version"});
  // An offset may be negative: -5 is accepted here, and --version is then handled as in the
  // shipped program.
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_EQ(version.out, "0.7.10+g3f9c2ad\n");
}

TEST(ServerCommandLineInfo, NumbersMustBeWholeAndInRange) {
  // 65536 is one above the highest port, and 99999999999 does not fit in 32 bits. A leading space,
  // an empty value, a fraction and a unit such as "7d" are refused as well, rather than read as
  // far as the digits go. Each row must begin with the option and its value, since the loop builds
  // the expected message from args[0].
  const std::vector<std::vector<std::string>> forms = {
      {"--port", "80x"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", " 80"},
      {"--port", ""},
      {"--keep", "1.5"},
      {"--days", "abc", "invite", "create", "bob"},
      {"--hours", "99999999999"},
      {"--days", "7d", "invite", "create", "bob"},
  };
  for (const auto& args : forms) {
    RunResult r = runProgram(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1];
    EXPECT_NE(r.err.find(args[0] + " must be a whole number"), std::string::npos) << r.err;
    // A bad number gets its own message alone; the usage text is kept for words and options that
    // the program does not know.
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos);
  }
}

TEST_F(ServerCommandLine, UserCreateMessagesAndDocuments) {
  // Channels must be on record before a publisher can be given them. These two are, and "ghost" in
  // the table below is not.
  declareChannel("web");
  declareChannel("app");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // The next step names the same data directory, so that it works as printed.
  const std::string hint = "  quillbeckd token create <token-name> --user ";
  // The folder is expected without quotes here. How a folder that a shell would split is printed
  // is covered in DefaultAndRelativeDataDirectories.
  const std::string dir = " --data-dir " + data() + "\n";
  // The rows run in order on one data directory: the second "user create bob" is refused because
  // the first row made him. "web,,app" and "web," each hold an empty channel name, in the middle
  // and at the end. --channels needs --role publisher to be written out: with --service it is
  // refused, although such an account is a publisher too.
  const std::vector<Case> cases = {
      {{"user", "create", "bob"},
       0,
       "User 'bob' created (role: member). Give them access with:\n" + hint + "bob" + dir,
       ""},
      {{"user", "create", "root", "--role", "admin"},
       0,
       "User 'root' created (role: admin). Give them access with:\n" + hint + "root" + dir,
       ""},
      {{"user", "create", "pub", "--role", "publisher", "--channels", "web,app"},
       0,
       "User 'pub' created (role: publisher; may promote to: web,app).\nGive them access with:\n" +
           hint + "pub" + dir,
       ""},
      {{"user", "create", "pub2", "--role", "publisher"},
       0,
       "User 'pub2' created (role: publisher; may promote to: (no channels)).\nGive them access "
       "with:\n" +
           hint + "pub2" + dir,
       ""},
      {{"user", "create", "ci", "--service"},
       0,
       "Service account 'ci' created (role: publisher; tokens only, cannot be invited or "
       "promoted).\nGive your CI access with:\n" +
           hint + "ci" + dir,
       ""},
      {{"user", "create", "a b"}, 1, "", "invalid user name\n"},
      {{"user", "create", "x", "--role", "boss"},
       1,
       "",
       "--role must be admin, member or publisher\n"},
      {{"user", "create", "x", "--channels", "web"},
       1,
       "",
       "--channels only applies to --role publisher\n"},
      {{"user", "create", "x", "--service", "--channels", "web"},
       1,
       "",
       "--channels only applies to --role publisher\n"},
      {{"user", "create", "x", "--role", "publisher", "--channels", "web,,app"},
       1,
       "",
       "invalid channel name in --channels\n"},
      {{"user", "create", "x", "--role", "publisher", "--channels", "web,"},
       1,
       "",
       "invalid channel name in --channels\n"},
      {{"user", "create", "x", "--role", "publisher", "--channels", "ghost"},
       1,
       "",
       "channel 'ghost' is not declared on this server\n"},
      {{"user", "create", "bob"}, 1, "", "user 'bob' already exists\n"},
      {{"user", "create", "x", "--service", "--role", "admin"},
       1,
       "",
       "--service accounts always have role publisher\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }

  // The messages above are only what was printed; from here on the stored documents are read, to
  // see that the role, the service mark and the channels in their given order were saved.
  Json::Value ci = qbserver::readDocument(data(), "users/ci.json");
  EXPECT_EQ(ci["role"].asString(), "publisher");
  EXPECT_TRUE(ci["service"].asBool());
  Json::Value pub = qbserver::readDocument(data(), "users/pub.json");
  ASSERT_EQ(pub["channels"].size(), 2u);
  EXPECT_EQ(pub["channels"][0].asString(), "web");
  // Apart from "a b" and the second bob, each refused row uses the name x, so this one look shows
  // that none of them left a document behind.
  EXPECT_FALSE(fs::exists(fs::path(data()) / "users" / "x.json"));

  RunResult list = run({"user", "list"});
  EXPECT_EQ(list.exitCode, 0);
  std::vector<std::string> listed = lines(list.out);
  // Compared as sets, so the order in which the users are listed is left open.
  EXPECT_EQ(
      std::set<std::string>(listed.begin(), listed.end()),
      (std::set<std::string>{"bob (member)", "root (admin)", "pub (publisher: web,app)",
                             "pub2 (publisher: (no channels))", "ci (publisher: (no channels))"}));
}

TEST_F(ServerCommandLine, UserCreateReportsAFailedWrite) {
  // A file in the folder's place makes the write fail with "Not a directory" for root too, whom
  // permission bits would not stop.
  qbtest::writeFile(fs::path(data()) / "users", "a file where the users folder belongs");
  RunResult r = run({"user", "create", "bob"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "could not create user 'bob': Not a directory\n");
}

// A user document that is there but cannot be read is no missing user: no
// token is made for a new member of that name, no invite for it, and the
// document stays exactly as it was.
TEST_F(ServerCommandLine, TokenAndInviteCreateLeaveAUserThatCannotBeReadAsItIs) {
  // Carol is an admin because a command that took her for missing would make a member of that
  // name, and so cost her the role. Dave stays intact, to show that the list still prints the
  // users it can read.
  ASSERT_EQ(run({"user", "create", "carol", "--role", "admin"}).exitCode, 0);
  ASSERT_EQ(run({"user", "create", "dave"}).exitCode, 0);
  const fs::path carol = fs::path(data()) / "users/carol.json";
  std::string edited = qbtest::readFile(carol);
  // A hand edit that leaves out the comma after the first member.
  edited.erase(edited.find(','), 1);
  // make puts the damage in place of carol's document, and reason is the part of the message that
  // stands in brackets.
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a comma left out", [&] { qbtest::writeFile(carol, edited); },
       "not JSON at line 3, column 2: Missing ',' or '}' in object declaration"},
      {"a folder", [&] { fs::create_directories(carol / "inside"); }, "it is a folder"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(carol.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a role that is no text",
       [&] { qbtest::writeFile(carol, R"({"name": "carol", "role": 1})"); },
       "user role must be text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The damage of the round before has to go first: a file cannot be written over a folder, and
    // mkfifo fails when the name is taken.
    fs::remove_all(carol);
    c.make();
    // Empty for the folder and the pipe, which have no content to compare; reading the pipe here
    // would block the test itself.
    const std::string damaged = fs::is_regular_file(carol) ? qbtest::readFile(carol) : "";
    const std::string told =
        "users/carol.json cannot be read (" + c.reason + ") - fix or remove it\n";
    RunResult r = run({"token", "create", "carol-laptop", "--user", "carol"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, told);
    // The token must not be stored even though the user is the part that failed: a token left
    // behind would belong to a user whose role is unknown.
    EXPECT_FALSE(fs::exists(fs::path(data()) / "tokens/carol-laptop.json"));
    // An invite for the user could never be redeemed.
    r = run({"invite", "create", "carol"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, told);
    const fs::path invites = fs::path(data()) / "invites";
    // No folder and an empty folder both mean that no invite was stored, so either is accepted.
    EXPECT_TRUE(!fs::exists(invites) || fs::is_empty(invites));
    // The list names it with the others, and fails.
    r = run({"user", "list"});
    // The readable users go to standard output and the damaged one to standard error, and the exit
    // code keeps a script from taking the short list for the whole one.
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "dave (member)\n");
    EXPECT_EQ(r.err, told);
    // Runs for the two rows that left a regular file, the missing comma and the role that is no
    // text.
    if (!damaged.empty()) {
      EXPECT_EQ(qbtest::readFile(carol), damaged);
    }
  }
}

TEST_F(ServerCommandLine, TokensAreShownOnceAndStoredAsTheirHash) {
  ASSERT_EQ(run({"user", "create", "root", "--role", "admin"}).exitCode, 0);
  RunResult made = run({"token", "create", "laptop", "--user", "root"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string prefix =
      "Token 'laptop' created for user 'root'. Save it now - it is shown only once:\n\n  ";
  // An ASSERT, because everything after this prefix is taken for the token, and substr would throw
  // on output shorter than the prefix.
  ASSERT_EQ(made.out.rfind(prefix, 0), 0u) << made.out;
  std::string token = made.out.substr(prefix.size());
  ASSERT_EQ(token.back(), '\n');
  // The newline ends the printed line and is no part of the token. Left on, it would make the
  // length 49 and give another digest.
  token.pop_back();
  EXPECT_EQ(token.size(), 48u);

  // The stored hash is the standard BLAKE3 digest of the token (checked with b3sum).
  RunResult b3 = qbtest::run({"b3sum", "--no-names"}, {}, token);
  ASSERT_EQ(b3.exitCode, 0);
  Json::Value record = qbserver::readDocument(data(), "tokens/laptop.json");
  // b3sum ends its digest with a newline, which is added to the stored hash for the comparison.
  EXPECT_EQ(record["token_hash"].asString() + "\n", b3.out);
  EXPECT_EQ(record["user"].asString(), "root");
  // Making a token for a user who exists leaves that user's document alone; the member role is
  // given only to a user made on the way.
  EXPECT_EQ(qbserver::readDocument(data(), "users/root.json")["role"].asString(), "admin");

  // Without --user the token's name is the user, created as a member; a
  // user that did not exist is reported as made.
  RunResult kiosk = run({"token", "create", "kiosk"});
  ASSERT_EQ(kiosk.exitCode, 0) << kiosk.err;
  // Only the start is compared, since the token that follows differs from run to run.
  EXPECT_EQ(kiosk.out.rfind("User 'kiosk' did not exist - created it as a member.\n"
                            "Token 'kiosk' created for user 'kiosk'. ",
                            0),
            0u)
      << kiosk.out;
  EXPECT_EQ(qbserver::readDocument(data(), "users/kiosk.json")["role"].asString(), "member");
  // A mistyped user name is no error: it makes a new member, and this first line of the output is
  // what lets an operator notice.
  RunResult typo = run({"token", "create", "t-typo", "--user", "rooot"});
  ASSERT_EQ(typo.exitCode, 0) << typo.err;
  EXPECT_EQ(typo.out.rfind("User 'rooot' did not exist - created it as a member.\n", 0), 0u)
      << typo.out;
  // Removed again so that the listing further down holds just "laptop" and "kiosk".
  ASSERT_EQ(run({"token", "delete", "t-typo"}).exitCode, 0);

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // "CON" is a device name on Windows and cannot be a file there, and "a/b" and ".." would lead
  // out of the folder of records. A name that is valid but not there gets a different message from
  // one that is invalid.
  const std::vector<Case> failures = {
      {{"token", "create", "laptop"}, "token 'laptop' already exists\n"},
      {{"token", "create", "CON"}, "invalid token name\n"},
      {{"token", "create", "t2", "--user", "a/b"}, "invalid user name\n"},
      {{"token", "delete", ".."}, "invalid token name\n"},
      {{"token", "delete", "nothing"}, "no token named 'nothing'\n"},
  };
  for (const Case& c : failures) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }

  RunResult listed = run({"token", "list"});
  std::vector<std::string> names = lines(listed.out);
  // "t2" is missing from this set as well, so the creation that failed on its user name stored no
  // token.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"laptop", "kiosk"}));

  RunResult deleted = run({"token", "delete", "kiosk"});
  EXPECT_EQ(deleted.exitCode, 0);
  EXPECT_EQ(deleted.out, "Token 'kiosk' deleted - access revoked immediately.\n");
  EXPECT_EQ(run({"token", "list"}).out, "laptop\n");
}

// Sign-in names its tokens after the user, so a user name of 128 bytes gives
// a token name of 139: the command deletes every token the server can make.
TEST_F(ServerCommandLine, TokenDeleteTakesEveryNameTheServerGivesATokens) {
  const std::string longUser(128, 'u');
  struct Case {
    std::string name;
    bool stored;  // a token document of that name is there to delete
    std::string err;
  };
  // The stored names end in "-sso-" and six letters or digits. The first is 128 + 11 = 139 bytes
  // long. The refused ones each break one part of that form: five characters at the end, a dot as
  // the sixth, a user name of 129 bytes, "-xso-" for "-sso-", and a user part with a slash in it.
  const std::vector<Case> cases = {
      {longUser + "-sso-a1B2c3", true, ""},
      {"short-sso-Zz0099", true, ""},
      {longUser + "-sso-a1B2c", false, "invalid token name\n"},
      {longUser + "-sso-a1B2c.", false, "invalid token name\n"},
      {longUser + "u-sso-a1B2c3", false, "invalid token name\n"},
      {longUser + "-xso-a1B2c3", false, "invalid token name\n"},
      {"../x-sso-a1B2c3", false, "invalid token name\n"},
  };
  for (const Case& c : cases) {
    if (c.stored) {
      // Written by hand, as no sign-in takes place here. The command finds the document by its
      // name, so the hash need not be a real digest, and these names hold no character that JSON
      // would have to escape.
      qbtest::writeFile(fs::path(data()) / "tokens" / (c.name + ".json"),
                        R"({"schema_version": 1, "name": ")" + c.name + R"(", "user": ")" +
                            longUser + R"(", "token_hash": "00", "sso": true})");
    }
    RunResult r = run({"token", "delete", c.name});
    EXPECT_EQ(r.exitCode, c.stored ? 0 : 1) << c.name << ": " << r.err;
    // err is compared for the refused names only; a name that is deleted is judged by its message
    // and by the file being gone.
    if (c.stored) {
      EXPECT_EQ(r.out, "Token '" + c.name + "' deleted - access revoked immediately.\n");
      EXPECT_FALSE(fs::exists(fs::path(data()) / "tokens" / (c.name + ".json"))) << c.name;
    } else {
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
}

TEST_F(ServerCommandLine, InvitesWithTheirValidity) {
  ASSERT_EQ(run({"user", "create", "bob"}).exitCode, 0);
  ASSERT_EQ(run({"user", "create", "eve"}).exitCode, 0);

  // Mints an invite for bob with extra options behind the fixed words. The good calls add up on
  // one data directory, which gives --replace something to remove further down.
  auto mint = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"invite", "create", "bob"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  };
  // Gives the seconds from now until the printed end. The end is 20 characters long, as in
  // 2025-01-01T00:00:00Z. The lambda returns a value, so it has to use EXPECT: an ASSERT compiles
  // only where the function returns void.
  auto validity = [&](const RunResult& r) -> long {
    const std::string head = "Invite for user 'bob' created, valid until ";
    EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    std::string until = r.out.substr(head.size(), 20);
    return static_cast<long>(parseIso(until) - std::time(nullptr));
  };

  RunResult week = mint({});
  ASSERT_EQ(week.exitCode, 0) << week.err;
  // Without an option an invite lasts seven days, 7 * 86400 = 604800 seconds. The margin of 10
  // covers the time between the program reading its clock and the test reading its own.
  EXPECT_NEAR(validity(week), 604800, 10);
  std::vector<std::string> out = lines(week.out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find(". Single use, shown only once:"), std::string::npos) << out[0];
  EXPECT_EQ(out[1], "");
  // The code stands on a line of its own behind two spaces, which are no part of it.
  std::string code = out[2].substr(2);
  EXPECT_EQ(code.size(), 24u);
  RunResult b3 = qbtest::run({"b3sum", "--no-names"}, {}, code);
  // The first 64 characters are the digest in hex, without b3sum's newline. The invite's file is
  // named after this hash, so the folder listing does not give the code away.
  std::string hash = b3.out.substr(0, 64);
  EXPECT_TRUE(fs::exists(fs::path(data()) / "invites" / (hash + ".json")));

  // -1 counts as no --days at all and gives the usual seven days, while 0 is refused below.
  EXPECT_NEAR(validity(mint({"--days", "-1"})), 604800, 10);
  // The longest validity that is accepted: 3650 days are 315360000 seconds.
  EXPECT_NEAR(validity(mint({"--days", "3650"})), 3650L * 86400, 10);
  EXPECT_NEAR(validity(mint({"--hours", "2"})), 7200, 10);

  struct Case {
    std::vector<std::string> extra;
    std::string err;
  };
  // The values just outside each range are refused. The two limits agree, since 3650 * 24 = 87600
  // hours. Both options together are refused even when each is in range.
  const std::vector<Case> failures = {
      {{"--days", "0"}, "--days must be 1..3650\n"},
      {{"--days", "3651"}, "--days must be 1..3650\n"},
      {{"--hours", "0"}, "--hours must be 1..87600\n"},
      {{"--hours", "87601"}, "--hours must be 1..87600\n"},
      {{"--days", "1", "--hours", "1"}, "use --days or --hours, not both\n"},
  };
  for (const Case& c : failures) {
    RunResult r = mint(c.extra);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(run({"invite", "create", "ghost"}).err, "user 'ghost' does not exist\n");
  // A service account signs in with tokens only: its invite, which nothing
  // would ever redeem, is not made.
  ASSERT_EQ(run({"user", "create", "ci", "--service"}).exitCode, 0);
  RunResult service = run({"invite", "create", "ci"});
  EXPECT_EQ(service.exitCode, 1);
  EXPECT_EQ(service.out, "");
  EXPECT_EQ(service.err, "service accounts cannot be invited - they use tokens\n");
  EXPECT_EQ(run({"invite", "create", "a b"}).err, "invalid user name\n");

  // --replace removes every invite of bob, expired ones included, and no other.
  ASSERT_EQ(run({"invite", "create", "eve"}).exitCode, 0);
  // The command refuses a validity of 0, so an invite that has already expired has to be written
  // by hand. Its end, 1000 seconds after the start of 1970, is long past, and its file name has
  // the 64 characters of a real hash.
  Json::Value expired(Json::objectValue);
  expired["schema_version"] = 1;
  expired["id"] = "oldinv01";
  expired["user"] = "bob";
  expired["groups"] = Json::Value(Json::arrayValue);
  expired["expires_epoch"] = 1000;
  expired["created_at"] = "1970-01-01T00:00:00Z";
  qbserver::writeDocument(data(), "invites/" + std::string(64, 'a') + ".json", expired);
  // Bob has been given four invites by the calls above and the expired one by hand. After this
  // call just the new one may be left.
  RunResult replaced = mint({"--replace"});
  ASSERT_EQ(replaced.exitCode, 0);
  // Counts the invites by the user named inside each document, because the file names are hashes
  // and do not tell whose they are.
  std::map<std::string, int> byUser;
  for (const auto& entry : fs::directory_iterator(fs::path(data()) / "invites")) {
    byUser[qbserver::readDocument(data(), "invites/" + entry.path().filename().string())["user"]
               .asString()]++;
  }
  EXPECT_EQ(byUser["bob"], 1);
  EXPECT_EQ(byUser["eve"], 1);
  // count() is used because byUser["ci"] would itself add an entry for ci.
  EXPECT_EQ(byUser.count("ci"), 0u);
}

TEST_F(ServerCommandLine, WordsThatNameNoCommand) {
  // run() adds --data-dir to each of these, and an option does not count as a word, so "user" is
  // still a command cut short. "token list extra" has one word too many and "invite create" lacks
  // its user.
  const std::vector<std::vector<std::string>> unknown = {
      {"backup", "foo"}, {"user"}, {"token", "list", "extra"}, {"invite", "create"}};
  for (const auto& args : unknown) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "unknown command\n");
  }
  // A restore without its snapshot says what it needs.
  RunResult bare = run({"restore"});
  EXPECT_EQ(bare.exitCode, 1);
  EXPECT_EQ(bare.err, "restore needs a snapshot name (snap-YYYYMMDD-HHMMSS)\n");
  // The backup and restore forms are commands: without settings or their
  // options they end with their own message.
  const std::vector<std::pair<std::vector<std::string>, std::string>> backupForms = {
      {{"backup", "init"},
       "backup init needs --endpoint --bucket --access-key --secret-key (a SEPARATE bucket with "
       "its own credential)\n"},
      {{"backup", "list"}, "backups not configured - run: quillbeckd backup init ...\n"},
      {{"backup", "schedule", "03:00"},
       "backups not configured - run: quillbeckd backup init ...\n"},
      {{"restore", "snap-20250101-000000"}, "restore needs --key <key-file|hex>\n"},
  };
  for (const auto& [args, message] : backupForms) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, message);
  }
}

// A file where the data directory belongs is refused before the server
// starts on it.
TEST_F(ServerCommandLine, TheServerRefusesAFileForItsDataDirectory) {
  qbtest::writeFile(data(), "not a folder");
  // Port 1 is never reached: the program has to end on the data directory before it opens a
  // socket, or the call would end with another message or not at all.
  RunResult r = run({"--bind", "127.0.0.1", "--port", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "data dir " + data() + " is not a folder\n");
  // The file is still there with its old content, so the refusal did not clear the way by
  // replacing it.
  EXPECT_EQ(qbtest::readFile(data()), "not a folder");
}

// A data directory whose lock file cannot be opened (a folder in its place)
// would leave the server, the offline commands and backups each writing as
// though alone: every one of them stops before it touches anything.
TEST_F(ServerCommandLine, ALockFileThatCannotBeOpenedStopsEveryWriter) {
  // Makes the data directory and its users folder, so that the lock file is the one thing wrong
  // with it.
  ASSERT_EQ(run({"user", "create", "ann"}).exitCode, 0);
  const fs::path lockFile = fs::path(data()) / ".documents.lock";
  fs::remove(lockFile);
  // A folder cannot be opened for writing, not even by root, which gives the message "Is a
  // directory" whoever runs the test.
  fs::create_directories(lockFile);
  // What a killed server left, which a server sweeps once the folder is its own.
  const fs::path leftOver = fs::path(data()) / "users/.tmp.Ab12Cd";
  // The name has the form that a server sweeps when it starts, so the file being there at the end
  // shows that the server stopped before its sweep.
  qbtest::writeFile(leftOver, "{");
  const std::string told = "cannot open " + lockFile.string() + ": Is a directory\n";
  // No token t1 exists and no backup is configured, yet both commands must answer with the lock
  // file's message. That shows the lock is opened before anything is looked up, not just before
  // the write.
  const std::vector<std::vector<std::string>> commands = {
      {"user", "create", "bob"},       {"token", "create", "t1", "--user", "ann"},
      {"invite", "create", "ann"},     {"token", "delete", "t1"},
      {"backup", "schedule", "03:00"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, told);
  }
  std::set<std::string> users;
  for (const auto& entry : fs::directory_iterator(fs::path(data()) / "users")) {
    users.insert(entry.path().filename().string());
  }
  // Neither bob nor a new temporary file has appeared, and the one left over has not been swept by
  // an offline command.
  EXPECT_EQ(users, (std::set<std::string>{".tmp.Ab12Cd", "ann.json"}));
  EXPECT_FALSE(fs::exists(fs::path(data()) / "tokens/t1.json"));
  // Not even the folder for invites was made.
  EXPECT_FALSE(fs::exists(fs::path(data()) / "invites"));

  // The server stops before it sweeps or listens; the port it is given is
  // taken, so that it could not serve anyway.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  // The port stays 0 in the zeroed address, which lets the system choose a free one at bind;
  // getsockname then puts the chosen port into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The socket stays open until the program has ended, so the port is taken throughout. A server
  // that got as far as listening would report that instead of the lock file.
  const RunResult r =
      run({"--bind", "127.0.0.1", "--port", std::to_string(ntohs(address.sin_port))});
  ::close(taken);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, told);
  EXPECT_TRUE(fs::exists(leftOver));
}

// The offline commands refuse a file for the data directory as the server
// does, whether they would read or write it.
TEST_F(ServerCommandLine, TheCommandsRefuseAFileForTheDataDirectory) {
  qbtest::writeFile(data(), "not a folder");
  // Some of these only read and some write, and several name a user or token that is not there.
  // All must give the same message, so the data directory is looked at before any name in it.
  const std::vector<std::vector<std::string>> commands = {
      {"user", "list"},          {"token", "list"},         {"user", "create", "bob"},
      {"token", "create", "t1"}, {"token", "delete", "t1"}, {"invite", "create", "bob"},
  };
  for (const auto& args : commands) {
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "data dir " + data() + " is not a folder\n") << args[0] << " " << args[1];
  }
  EXPECT_EQ(qbtest::readFile(data()), "not a folder");
}

// A data directory the program may not read or search is refused with the
// system's reason, by the server and by every offline command. Root reads
// everything, so a test run as root runs the program as "nobody".
TEST_F(ServerCommandLine, AFolderThatCannotBeReadIsRefused) {
  // Bob and t1 are there so that listing, deleting and inviting would work if the folder could be
  // read, and the refusal can come only from its permissions.
  ASSERT_EQ(run({"user", "create", "bob"}).exitCode, 0);
  ASSERT_EQ(run({"token", "create", "t1", "--user", "bob"}).exitCode, 0);
  std::vector<std::string> prefix = {qbserver::programPath()};
  if (::geteuid() == 0) {
    // setpriv goes before the program's path and starts it with user and group 65534 and no
    // further groups. Without the last, a group of root's could still open the folder.
    prefix.insert(prefix.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  // Mode 0700 is already enough to keep "nobody" out of a folder that belongs to root. When the
  // test is not run as root the owner is shut out instead, inside the loop.
  fs::permissions(data(), fs::perms::owner_all);
  const std::vector<std::vector<std::string>> commands = {
      {"user", "list"},
      {"token", "list"},
      {"user", "create", "eve"},
      {"token", "create", "t2"},
      {"token", "delete", "t1"},
      {"invite", "create", "bob"},
      {"--bind", "127.0.0.1", "--port", "1"},
  };
  for (const auto& args : commands) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {"--data-dir", data()});
    // Mode 0 keeps even the owner out, so it lasts only while the program runs. It is lifted
    // before the expectations, so that the next round, the last look at the tokens and the removal
    // of the temporary folder find the folder open.
    if (::geteuid() != 0) fs::permissions(data(), fs::perms::none);
    RunResult r = qbtest::run(argv);
    if (::geteuid() != 0) fs::permissions(data(), fs::perms::owner_all);
    EXPECT_EQ(r.exitCode, 1) << args[0] << " " << args[1] << ": " << r.out;
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
    EXPECT_EQ(r.err, "cannot read data dir " + data() + ": Permission denied\n")
        << args[0] << " " << args[1];
  }
  // t1 outlived the refused delete, and t2 was not made.
  EXPECT_EQ(lines(run({"token", "list"}).out), std::vector<std::string>{"t1"});
}

// A listing that fails is an error, not an empty list.
TEST_F(ServerCommandLine, AListThatCannotBeReadFails) {
  // This one command makes both folders the table needs: the token t1, and the user t1 that it
  // creates because none was named.
  ASSERT_EQ(run({"token", "create", "t1"}).exitCode, 0);
  struct Case {
    const char* folder;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {{"users", {"user", "list"}}, {"tokens", {"token", "list"}}};
  for (const Case& c : cases) {
    const fs::path folder = fs::path(data()) / c.folder;
    // The real folder is moved aside and a file takes its name, so listing it fails as it would
    // not if the name were simply gone.
    fs::rename(folder, folder.string() + ".kept");
    qbtest::writeFile(folder, "not a folder");
    RunResult r = run(c.command);
    EXPECT_EQ(r.exitCode, 1) << c.folder;
    EXPECT_EQ(r.out, "") << c.folder;
    EXPECT_EQ(r.err, "cannot list " + folder.string() + ": Not a directory\n") << c.folder;
    // The file has to go first, since a folder cannot be renamed onto a file. Afterwards the data
    // directory is whole again for the next row.
    fs::remove(folder);
    fs::rename(folder.string() + ".kept", folder);
  }
  // A data directory where nothing was listed yet lists nothing, and succeeds.
  fs::remove_all(fs::path(data()) / "users");
  // A folder that is not there is different from one that cannot be listed: nothing has been
  // stored yet, so the empty list is right and the exit code is 0.
  RunResult empty = run({"user", "list"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// Two creations of one name on a data directory that does not exist yet:
// the first to come makes the folder, and exactly one of them succeeds,
// round after round.
TEST_F(ServerCommandLine, TwoCreationsOnANewDataDirectoryKeepApart) {
  struct Case {
    std::vector<std::string> args;
    std::string refusal;
    std::string document;
  };
  // In the second row bob does not exist either, so the two commands meet over making the user as
  // well as the token.
  const std::vector<Case> cases = {
      {{"user", "create", "bob"}, "user 'bob' already exists\n", "users/bob.json"},
      {{"token", "create", "t1", "--user", "bob"}, "token 't1' already exists\n", "tokens/t1.json"},
  };
  // Which of the two comes first is left to the system, so a single round could pass by luck; the
  // rounds give different timings a chance.
  constexpr int kRounds = 25;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      // Each round has a folder of its own, such as new-user0/data, of which not even the parent
      // exists. On a folder used before, both commands would be refused and making the folder
      // would not be tried.
      const fs::path dir = temp_.path() / ("new-" + c.args[0] + std::to_string(round)) / "data";
      std::vector<std::string> args = c.args;
      args.insert(args.end(), {"--data-dir", dir.string()});
      RunResult results[2];
      // The threads only read args and write to different elements of results, so they need no
      // lock. The results may be read once both are joined.
      std::thread first([&] { results[0] = runProgram(args); });
      std::thread second([&] { results[1] = runProgram(args); });
      first.join();
      second.join();
      const int succeeded = (results[0].exitCode == 0) + (results[1].exitCode == 0);
      // A sum of 2 would mean that one creation wrote over the other, and 0 that both gave up.
      // With exactly one, the next line can tell which of the two was refused.
      ASSERT_EQ(succeeded, 1) << c.args[0] << " round " << round << ": " << results[0].err
                              << results[1].err;
      const RunResult& refused = results[0].exitCode == 0 ? results[1] : results[0];
      EXPECT_EQ(refused.exitCode, 1);
      EXPECT_EQ(refused.err, c.refusal);
      EXPECT_TRUE(fs::exists(dir / c.document));
      // The mask keeps the nine permission bits and drops others, such as a set-group-ID bit taken
      // over from the parent. What is left must be 0700, whichever of the two commands made the
      // folder.
      EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
}

TEST_F(ServerCommandLine, OptionsMayStandAnywhereAmongTheWords) {
  ASSERT_EQ(run({"token", "create", "one"}).exitCode, 0);
  // Given to runProgram directly, because run() would add a second --data-dir at the end and hide
  // where the first one stands.
  const std::vector<std::vector<std::string>> forms = {
      {"--data-dir", data(), "token", "list"},
      {"token", "--data-dir", data(), "list"},
      {"token", "list", "--data-dir", data()},
  };
  for (const auto& args : forms) {
    RunResult r = runProgram(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "one\n");
  }
}

TEST_F(ServerCommandLine, DefaultAndRelativeDataDirectories) {
  const fs::path local = temp_.path() / "local";
  // No --data-dir is given, so the folder comes from the environment, which the second argument
  // sets for this one run.
  RunResult made = runProgram({"token", "create", "t1"}, {{"LOCALAPPDATA", local.string()}});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_TRUE(fs::exists(local / "Quillbeck" / "quillbeckd-data" / "tokens" / "t1.json"));

  const fs::path xdg = temp_.path() / "xdg";
  // An empty LOCALAPPDATA counts as none, and XDG_DATA_HOME then decides.
  made = runProgram({"token", "create", "t2"},
                    {{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", xdg.string()}});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_TRUE(fs::exists(xdg / "Quillbeck" / "quillbeckd-data" / "tokens" / "t2.json"));

  // The last argument is the folder the program runs in, and a relative --data-dir is taken from
  // there.
  RunResult relative =
      qbtest::run({qbserver::programPath(), "token", "create", "t3", "--data-dir", "rel-data"}, {},
                  "", temp_.str());
  ASSERT_EQ(relative.exitCode, 0) << relative.err;
  EXPECT_TRUE(fs::exists(temp_.path() / "rel-data" / "tokens" / "t3.json"));

  // The next step of "user create" repeats --data-dir only when it was given:
  // as the absolute folder, quoted where a shell would split it.
  struct Hint {
    // ending is compared with the end of the output only, as the rest of the message is covered in
    // UserCreateMessagesAndDocuments.
    std::vector<std::string> args;
    std::string ending;
  };
  // The name has both a space and an apostrophe, so putting quotes around it is not enough: the
  // apostrophe would end them early.
  const fs::path spaced = temp_.path() / "it's data";
  // The first ending has its newline right after the name, so it fails if a --data-dir is printed
  // that nobody gave. In the last, the apostrophe becomes '\'' (close the quotes, one escaped
  // apostrophe, open them again); the backslash is doubled only for C++.
  const std::vector<Hint> hints = {
      {{"user", "create", "u1"}, "--user u1\n"},
      {{"user", "create", "u2", "--data-dir", "rel-data"},
       "--user u2 --data-dir " + (temp_.path() / "rel-data").string() + "\n"},
      {{"user", "create", "u3", "--data-dir", spaced.string()},
       "--user u3 --data-dir '" + temp_.str() + "/it'\\''s data'\n"},
  };
  for (const Hint& h : hints) {
    std::vector<std::string> argv = {qbserver::programPath()};
    argv.insert(argv.end(), h.args.begin(), h.args.end());
    RunResult r = qbtest::run(argv, {{"LOCALAPPDATA", local.string()}}, "", temp_.str());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Keeps the subtraction below from wrapping round on output shorter than the ending, which
    // would make substr throw.
    ASSERT_GE(r.out.size(), h.ending.size());
    EXPECT_EQ(r.out.substr(r.out.size() - h.ending.size()), h.ending) << r.out;
  }
  EXPECT_TRUE(fs::exists(local / "Quillbeck" / "quillbeckd-data" / "users" / "u1.json"));
  EXPECT_TRUE(fs::exists(spaced / "users" / "u3.json"));
  // Followed as printed, the step works on the same folder.
  const std::string quoted =
      "quillbeckd token create t4 --user u3 --data-dir '" + temp_.str() + "/it'\\''s data'";
  // bash takes the line apart as an operator's shell would, so the quoting is tried out and not
  // just compared. The program's folder goes to the front of PATH because the printed step names
  // the program without a path.
  RunResult followed = qbtest::run(
      {"bash", "-c",
       "PATH=" + fs::path(qbserver::programPath()).parent_path().string() + ":$PATH && " + quoted});
  ASSERT_EQ(followed.exitCode, 0) << followed.err;
  // With a wrongly split folder name the command would look elsewhere, find no u3 and make one,
  // and its output would say so.
  EXPECT_EQ(followed.out.find("did not exist"), std::string::npos) << followed.out;
  EXPECT_TRUE(fs::exists(spaced / "tokens" / "t4.json"));
}

}  // namespace
