// push and promote against the real quillbeckd: the files as the server
// stores them, the order and names of the uploads, build ids, refusals and
// failed requests, and promote by id or from another channel.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QRegularExpression>
#include <set>

#include "cli_testing.h"
#include "quillbeck/api_client.h"
#include "standin_http.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbclient::TestListener;
using qbtest::RunResult;
using Files = std::map<std::string, std::string>;

// Every test here starts with a running server, a command line already configured with that server
// and the admin token, and a whole-file channel named game that has no build yet. Tests make their
// input with folder(), run push or promote through cli_, then ask the server itself what it
// stored, so the program's own output is never the only evidence. Members are built in declaration
// order, which server_ depends on.
class CliPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cli_.useServer(server_, team_.adminToken()));
    ASSERT_EQ(team_.call("POST", "/api/channels/game").status, 200);
  }
  // Each call writes into a new numbered directory, f1 then f2, so the files of two calls never
  // mix in one build.
  std::string folder(const Files& files) {
    const fs::path dir = work_ / ("f" + std::to_string(++folders_));
    qbclient::writeTree(dir, files);
    return dir.string();
  }
  // Hands back only the parsed body and drops the status. A test that expects a refusal therefore
  // uses team_.call directly and looks at the status.
  Json::Value get(const std::string& path) { return team_.call("GET", path).json(); }

  qbclient::Team team_;
  Cli cli_;
  qbtest::TempDir work_{"qbclipush"};
  // Initialised from team_, so it has to stay declared below it; moved above, it would read a
  // member that isn't constructed yet.
  std::string server_ = team_.url().toStdString();
  int folders_ = 0;
};

TEST_F(CliPublish, PushUploadsEveryFileInPathOrderAndPointsTheChannel) {
  // The sizes add up to the total expected below: 2 + 3 + 0 + 4 + 300000 = 300009. The order is by
  // byte value, so the capital in A.txt puts it before b.txt. The set also covers a zero-length
  // file, a subfolder and a name full of characters that are special in a URL.
  const Files files = {{"b.txt", "bee"},
                       {"A.txt", "ay"},
                       {"sub/c.txt", qbtest::randomBytes(300000, 7)},
                       {"odd name+&%.txt", "plus"},
                       {"empty", ""}};
  const std::string dir = folder(files);
  // A name that starts with a dot is left out without a message: the counts below stay at 5.
  qbtest::writeFile(fs::path(dir) / ".hidden", "not published");
  RunResult r = cli_.run({"push", dir, "--channel", "game", "--build", "b1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Pushing 5 files as build b1 to " + server_ +
                       " ...\n"
                       "  A.txt (2 bytes)\n"
                       "  b.txt (3 bytes)\n"
                       "  empty (0 bytes)\n"
                       "  odd name+&%.txt (4 bytes)\n"
                       "  sub/c.txt (300000 bytes)\n"
                       "Finalized build b1 (5 files, 300009 bytes)\n"
                       "Channel 'game' now at build b1\n");
  EXPECT_EQ(get("/api/channels/game")["build"].asString(), "b1");
  // The server holds each file byte for byte under its relative path.
  const Json::Value build = get("/api/builds/b1");
  ASSERT_EQ(build["files"].size(), 5u);
  for (const Json::Value& f : build["files"]) {
    const std::string path = f["path"].asString();
    // Stops the test on a path that was never pushed, because files.at() below would throw for it.
    ASSERT_EQ(files.count(path), 1u) << path;
    // Unencoded, the & would end the path parameter, the % would start an escape and the + could
    // be read as a space. The odd name travels as odd%20name%2B%26%25.txt.
    const std::string query = QUrl::toPercentEncoding(QString::fromStdString(path)).toStdString();
    EXPECT_EQ(team_.call("GET", "/api/builds/b1/files?path=" + query).body, files.at(path)) << path;
  }
}

// Links are read through: one that leads out of the build folder publishes
// what it leads to. The push says so for each such link, in the Varn push's
// words, and publishes the build as it is; so it does for what it leaves
// out, a link to a folder (never followed) and a link that leads nowhere. A
// link that stays inside goes by without a word.
TEST_F(CliPublish, PushWarnsOfLinksThatLeadOutOfTheFolder) {
  const std::string dir = folder({{"bin/app", "app"}, {"docs/readme.txt", "read me"}});
  // Lies beside the build folder, not in it, so a link to it leads out even though both share
  // work_.
  qbtest::writeFile(work_ / "ci" / "credentials", "secret = 1\n");
  fs::create_symlink(work_ / "ci" / "credentials", fs::path(dir) / "creds");
  // A relative target is resolved from the folder that holds the link, so this one stays inside
  // the build and must cause no warning.
  fs::create_symlink("docs/readme.txt", fs::path(dir) / "readme-link.txt");
  fs::create_directory_symlink(work_ / "ci", fs::path(dir) / "ci-folder");
  fs::create_symlink(work_ / "gone", fs::path(dir) / "docs" / "dangling");
  // The warning prints the fully resolved target. The temporary directory may itself be reached
  // through a link, so the expected path is resolved too.
  const std::string outside = fs::canonical(work_ / "ci" / "credentials").string();
  // What is left out is reported first, then the links that lead outside. The whole error stream
  // is compared, so a word about readme-link.txt would fail the test.
  const std::string warning =
      "push: warning: 'ci-folder' is a link to a folder - left out of the build (a push does not "
      "enter linked folders)\n"
      "push: warning: 'docs/dangling' is a link that leads nowhere - left out of the build\n"
      "push: warning: 'creds' is a link to " +
      outside + ", outside the build folder - what it leads to is published with the build\n";
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"push", dir, "--channel", "game"};
    if (json) args.push_back("--json");
    const RunResult r = cli_.run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, warning);
    if (json) {
      // Four files: the two real ones plus creds and readme-link.txt, which are published as the
      // contents they lead to.
      EXPECT_EQ(qbcli::jsonLine(r.out)["file_count"].toInt(), 4) << r.out;
    }
  }
  // No build id was given, so it is read from the channel, which by now points at the build of the
  // second, JSON push.
  const Json::Value build = get("/api/builds/" + get("/api/channels/game")["build"].asString());
  std::set<std::string> paths;
  for (const Json::Value& f : build["files"]) paths.insert(f["path"].asString());
  EXPECT_EQ(paths,
            (std::set<std::string>{"bin/app", "creds", "docs/readme.txt", "readme-link.txt"}));
}

TEST_F(CliPublish, PushJsonAndBuildIds) {
  const std::string dir = folder({{"a", "1"}});
  // The slash after the address must do no harm to the requests, and the result repeats the
  // address exactly as it was typed.
  RunResult r = cli_.run({"--json", "push", dir, "--channel", "game", "--server", server_ + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject result = qbcli::jsonLine(r.out);
  // The first newline is also the last character, so the output is exactly one line that a script
  // can read.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  const QString id = result["build"].toString();
  // A generated id has the shape 12345678-123456-a1b2: eight digits, six digits, then four
  // lower-case letters or digits.
  EXPECT_TRUE(QRegularExpression("^\\d{8}-\\d{6}-[a-z0-9]{4}$").match(id).hasMatch())
      << id.toStdString();
  EXPECT_EQ(result["channel"].toString(), "game");
  EXPECT_EQ(result["server"].toString().toStdString(), server_ + "/");
  EXPECT_EQ(result["file_count"].toInt(), 1);
  EXPECT_EQ(result["total_size"].toInt(), 1);
  // A second push in the same second gets a build of its own.
  r = cli_.run({"--json", "push", dir, "--channel", "game"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QString second = qbcli::jsonLine(r.out)["build"].toString();
  EXPECT_NE(second, id);
  EXPECT_EQ(get("/api/channels/game")["build"].asString(), second.toStdString());
  // The first build can still be read after the channel has moved on to the second.
  EXPECT_EQ(get("/api/builds/" + id.toStdString())["file_count"].asInt(), 1);
}

// Exit code 1 means the command line or configuration is incomplete or wrong, 2 that the folder
// given can't be published. A missing or extra argument also prints the usage on standard output;
// a missing --channel gives only its one line.
TEST_F(CliPublish, PushRefusals) {
  const std::string dir = folder({{"a", "1"}});
  const std::string file = (fs::path(dir) / "a").string();
  const std::string empty = (work_ / "empty").string();
  fs::create_directories(empty);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"push", dir}, 1, "", "push needs --channel <name>\n"},
      {{"push", dir, "--channel"}, 1, "", "push needs --channel <name>\n"},
      {{"push", "--channel", "game"}, 1, qbcli::usageOf("push"), "push: missing <dir>\n\n"},
      {{"push", dir, "extra", "--channel", "game"},
       1,
       qbcli::usageOf("push"),
       "push: unexpected argument 'extra'\n\n"},
      {{"push", file, "--channel", "game"}, 2, "", file + " is not a directory\n"},
      {{"push", dir + "/missing", "--channel", "game"},
       2,
       "",
       dir + "/missing is not a directory\n"},
      {{"push", empty, "--channel", "game"}, 2, "", "No files found in " + empty + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.at(1));
    const RunResult r = cli_.run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No server configured, none given.
  Cli bare;
  // Folder and channel are both valid here, so the missing server is the only thing left to
  // refuse.
  const RunResult r = bare.run({"push", dir, "--channel", "game"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "'server' is not configured (quillbeck config set server <value>)\n");
}

TEST_F(CliPublish, FailedRequestsLeaveTheBuildUnfinished) {
  // A.txt is uploaded first, so it is the file that the failures below name.
  const std::string dir = folder({{"A.txt", "a"}, {"b.txt", "b"}});
  // A member may not publish: the first upload is refused and nothing else
  // is sent.
  RunResult r = cli_.run({"push", dir, "--channel", "game", "--build", "m1"},
                         {{"QUILLBECK_TOKEN", team_.token("mem")}});
  // The token in the environment wins over the admin token that SetUp stored; otherwise this
  // upload would be accepted.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("upload of A.txt failed (HTTP 403): ", 0), 0u) << r.err;
  // The refused upload did not leave even an empty build behind.
  EXPECT_EQ(team_.call("GET", "/api/builds/m1").status, 404);
  // An unknown channel: uploaded and finalised, then promote fails.
  r = cli_.run({"push", dir, "--channel", "nochannel", "--build", "n1"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("promote failed (HTTP 404): ", 0), 0u) << r.err;
  // Promotion is the last step, so its failure doesn't undo the build: n1 stays complete with both
  // files and can be promoted later by its id.
  EXPECT_EQ(get("/api/builds/n1")["file_count"].asInt(), 2);
  // Nothing listens.
  r = cli_.run({"push", dir, "--channel", "game", "--server",
                "http://127.0.0.1:" + std::to_string(qbclient::closedPort())});
  EXPECT_EQ(r.exitCode, 2);
  // No answer came, so the message carries no HTTP status, unlike the two failures above.
  EXPECT_EQ(r.err, "upload of A.txt failed: Couldn't connect to server\n");
}

// A refusal that is not our server's JSON (a proxy's page, a bare status)
// still says why: the start of what came, or that nothing did.
TEST(CliPushRefused, AnswerThatIsNotJsonIsShown) {
  Cli cli;
  qbtest::TempDir work("qbpushraw");
  qbtest::writeFile((work / "in" / "A.txt").string(), "a");
  // Line breaks inside the page are shown as single spaces and the one at the end is dropped,
  // which keeps the error on one line.
  const std::string html =
      "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n</body></html>\r\n";
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string reason;
  };
  // An error member of a JSON answer is shown alone; JSON without one is shown as it came. Long
  // text is cut: of 300 characters the first 200 remain, followed by three dots.
  const Case cases[] = {
      {500, "Internal Server Error", "text/plain", "Internal Server Error"},
      {502, html, "text/html",
       "<html> <head><title>502 Bad Gateway</title></head> <body> </body></html>"},
      {503, "", "text/plain", "the server gave no reason"},
      {500, std::string(300, 'x'), "text/plain", std::string(200, 'x') + "..."},
      {400, R"({"error":"bad path"})", "application/json", "bad path"},
      {500, R"({"detail":"no error member"})", "application/json",
       R"({"detail":"no error member"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Gives the same answer to every request, so the push already fails at its first upload. The
    // listener lives for one case only, so the reference to c stays valid.
    TestListener server(
        [&c](const std::string&) { return TestListener::answer(c.status, c.body, c.contentType); });
    const RunResult r = cli.run({"push", (work / "in").string(), "--channel", "game", "--server",
                                 server.url(), "--build", "b1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err,
              "upload of A.txt failed (HTTP " + std::to_string(c.status) + "): " + c.reason + "\n");
  }
}

// An upload's receipt is small JSON: one that never ends stops at the
// JSON cap, not at the cap of a manifest, however it is framed.
TEST(CliPushRefused, AnEndlessReceiptStopsAtTheJsonCap) {
  Cli cli;
  qbtest::TempDir work("qbpushreceipt");
  qbtest::writeFile((work / "in" / "A.txt").string(), "a");
  // Neither framing announces a length, so the client can't refuse up front and has to count the
  // bytes as they arrive.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "until the connection closes");
    qbclient::StandInHttp server([chunked](const qbclient::HttpExchange&) {
      // An opening brace and then spaces, 65537 bytes in all, sent over and over. Only the size
      // can end the transfer, as the object never closes.
      qbclient::HttpReply endless(200, "{" + std::string(64 << 10, ' '));
      endless.repeat = true;
      endless.chunked = chunked;
      return endless;
    });
    const RunResult r = cli.run({"push", (work / "in").string(), "--channel", "game", "--server",
                                 server.url(), "--build", "b1"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "upload of A.txt failed: answer larger than " +
                         std::to_string(quillbeck::kJsonCapBytes) + " bytes\n");
    // The server can have sent more than the client read, because data waits in socket buffers.
    // The limit is therefore a loose 64 MiB and not the cap itself.
    EXPECT_LT(server.bodyBytesSent(), std::size_t(64) << 20);
  }
}

TEST_F(CliPublish, PromoteByIdAndFromAnotherChannel) {
  // The steps below build on each other: game goes to s1, then to s2 from beta, and then stable
  // takes s2 from game. Reordering them changes the expected builds.
  team_.publish("stable", "s1", {{"x", "1"}});
  team_.publish("beta", "s2", {{"x", "2"}});
  ASSERT_EQ(team_.call("POST", "/api/channels/empty").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/channels/nightly?engine=varn").status, 200);

  RunResult r = cli_.run({"promote", "game", "s1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Channel 'game' now at build s1\n");
  EXPECT_EQ(get("/api/channels/game")["build"].asString(), "s1");

  r = cli_.run({"promote", "game", "--from", "beta"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Channel 'game' now at build s2 (from 'beta')\n");
  EXPECT_EQ(get("/api/channels/game")["build"].asString(), "s2");

  // Reads where game points now, s2 from the step before, and so moves stable off s1.
  r = cli_.run({"promote", "stable", "--from", "game", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject pointer = qbcli::jsonLine(r.out);
  EXPECT_EQ(pointer["build"].toString(), "s2");
  const Json::Value stable = get("/api/channels/stable");
  EXPECT_EQ(stable["build"].asString(), "s2");
  // The time printed has to equal the one the server stored for the channel.
  EXPECT_EQ(pointer["promoted_at"].toString().toStdString(), stable["promoted_at"].asString());

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // Here err is only the start of the expected message, since the 404 answers end with the
  // server's own reason. Standard output is still compared whole.
  const std::vector<Case> cases = {
      {{"promote", "game", "s1", "--from", "beta"},
       1,
       qbcli::usageOf("promote"),
       "promote: give a build id or --from, not both\n\n"},
      {{"promote", "game"},
       1,
       qbcli::usageOf("promote"),
       "promote: missing <build-id> or --from <channel>\n\n"},
      {{"promote", "game", "--from", "empty"}, 2, "", "'empty' has no build to promote\n"},
      {{"promote", "game", "--from", "nightly"},
       2,
       "",
       "'nightly' is a Varn channel - its builds live in the bucket, and a promotion takes "
       "whole-file builds\n"},
      {{"promote", "game", "--from", "nope"}, 2, "", "reading channel 'nope' failed (HTTP 404): "},
      {{"promote", "game", "nobuild"}, 2, "", "promote failed (HTTP 404): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    r = cli_.run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
  // None of the refused promotions moved the channel, including the one that named s1 and --from
  // together.
  EXPECT_EQ(get("/api/channels/game")["build"].asString(), "s2");
}

}  // namespace
