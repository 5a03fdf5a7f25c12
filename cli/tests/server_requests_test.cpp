// Requests of quillbeck to a server: which token each one carries, how
// failures read, the request functions' methods, queries and bodies, and a
// server that stalls.
#include "server_requests.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUrl>
#include <QUrlQuery>
#include <chrono>
#include <future>

#include "cli_testing.h"
#include "standin_http.h"

namespace {

using qbcli::Cli;
using qbclient::TestListener;
using qbtest::RunResult;

// The answer of both listeners in CliTokens: two groups and an empty channel list, which whoami
// prints as "eng, qa" and "(none)".
const std::string kMe = R"({"name":"ann","role":"member","groups":["eng","qa"],"channels":[]})";

// Gives the value of the Authorization header, or "" when the request has none, so the tests read
// "" as "no token was sent". The search runs on a lower-cased copy because header names ignore
// case. The value is cut from the original, so the token keeps its own case; the offsets agree
// because the copy is changed byte for byte. The leading line break in the key keeps it from
// matching inside another header's name.
std::string authorization(const std::string& request) {
  const std::string key = "\r\nauthorization: ";
  std::string lower = request;
  // std::tolower is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char first.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  // Should no line break follow, end is npos and the length below becomes huge; substr then stops
  // at the end of the text.
  const std::size_t end = request.find("\r\n", at + key.size());
  return request.substr(at + key.size(), end - at - key.size());
}

// The text before the first line break; without one, find gives npos and the whole request comes
// back.
std::string requestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// Two listeners stand for the default server, home_, and for a server the configuration does not
// know, other_. Each test gets its own listeners and configuration, so request counts start at
// zero and no token is left over from another test.
class CliTokens : public ::testing::Test {
 protected:
  // Gives the same 200 answer whatever the path, so a command that expects another shape, such as
  // a channel or an invite, gets its request through and then finds nothing useful in the answer.
  static std::string answerAll(const std::string&) { return TestListener::answer(200, kMe); }
  // The default server, and another one.
  TestListener home_{answerAll};
  TestListener other_{answerAll};
  Cli cli_;

  // Runs after the members are built, because the configuration needs the address of home_. There
  // is no "servers" entry, so other_ has no token of its own until a test stores one.
  void SetUp() override {
    cli_.writeConfig(QJsonObject{{"schema_version", 2},
                                 {"server", QString::fromStdString(home_.url())},
                                 {"token", "default-token"}});
  }
  std::string lastAuthorization(const TestListener& listener) const {
    const std::vector<std::string> seen = listener.requests();
    return seen.empty() ? "<none>" : authorization(seen.back());
  }
};

// The steps go from the weakest token source for other_ to the strongest: none, then the
// environment, then a stored entry. The entry must come last, since set-token saves it for the
// later runs of the same Cli.
TEST_F(CliTokens, DefaultTokenGoesOnlyToTheDefaultServer) {
  RunResult r = cli_.run({"whoami"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "On " + home_.url() +
                       " you are 'ann' (member)\nGroups: eng, qa\nAssigned channels: (none)\n");
  EXPECT_EQ(lastAuthorization(home_), "Bearer default-token");

  r = cli_.run({"whoami", "--server", other_.url()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Exactly one request since the test began also shows that the first whoami, meant for home_,
  // did not touch this server.
  EXPECT_EQ(other_.requests().size(), 1u);
  EXPECT_EQ(lastAuthorization(other_), "");

  // A token handed to this run in the environment goes where the run goes.
  r = cli_.run({"whoami", "--server", other_.url()}, {{"QUILLBECK_TOKEN", "env-token"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(lastAuthorization(other_), "Bearer env-token");

  // The server's own entry wins; it is found also through a trailing "/".
  ASSERT_EQ(cli_.run({"server", "set-token", other_.url(), "entry-token"}).exitCode, 0);
  // The environment token is set again here, so that the stored entry has something to win over.
  r = cli_.run({"--json", "whoami", "--server", other_.url() + "/"},
               {{"QUILLBECK_TOKEN", "env-token"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbcli::jsonLine(r.out).value("name").toString(), "ann");
  EXPECT_EQ(lastAuthorization(other_), "Bearer entry-token");
  // The trailing "/" of the address must not show up as a double slash in the path.
  EXPECT_EQ(requestLine(other_.requests().back()), "GET /api/me HTTP/1.1");
}

TEST_F(CliTokens, SubscribeStoresNoDefaultTokenForAnotherServer) {
  qbtest::TempDir work("qbtok");
  ASSERT_EQ(cli_.run({"subscribe", other_.url(), "game", "--dir", (work / "o").string()}).exitCode,
            0);
  // The trailing "/" makes this address differ in text from the configured one; it must still
  // count as the default server and receive its token.
  ASSERT_EQ(cli_.run({"subscribe", home_.url() + "/", "game", "--name", "home", "--dir",
                      (work / "h").string()})
                .exitCode,
            0);
  const QJsonArray subs = cli_.readConfig().value("subscriptions").toArray();
  // toString() gives "" for an absent member too, so this holds whether the token is stored empty
  // or left out.
  EXPECT_EQ(subs.at(0).toObject().value("token").toString(), "");
  EXPECT_EQ(subs.at(1).toObject().value("token").toString(), "default-token");

  // The listeners answer every request with kMe, which is no channel: each
  // sync fails after its first request, and that request is what counts.
  RunResult r = cli_.run({"sync"}, {{"QUILLBECK_TOKEN", "env-token"}});
  // The count covers the whole test, so it also shows that subscribe itself sent nothing to this
  // server.
  EXPECT_EQ(other_.requests().size(), 1u);
  EXPECT_EQ(requestLine(other_.requests().back()), "GET /api/channels/game HTTP/1.1");
  EXPECT_EQ(lastAuthorization(other_), "");
  // The subscription's stored token is used although QUILLBECK_TOKEN is set for this run.
  EXPECT_EQ(lastAuthorization(home_), "Bearer default-token");

  // run asks the channel for its targets with the same rule.
  r = cli_.run({"run", "game"});
  // Exit code 1, not 2: the request itself succeeded, and kMe merely lists no launch targets.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "'game' has no launch targets (the channel admin defines them: quillbeck channel "
            "launch add ...)\n");
  EXPECT_EQ(requestLine(other_.requests().back()), "GET /api/channels/game HTTP/1.1");
  EXPECT_EQ(lastAuthorization(other_), "");
}

// QUILLBECK_TOKEN goes where the command goes: to the server it names, the
// server of the subscription it names, and the default server; never to the
// others, and an invite is redeemed without any token.
TEST_F(CliTokens, TheProcessTokenGoesOnlyWhereTheCommandGoes) {
  qbtest::TempDir work("qbtarget");
  // The only subscription, made without a token, so any token seen at other_ in a sync or run
  // comes from the environment.
  ASSERT_EQ(cli_.run({"subscribe", other_.url(), "game", "--dir", (work / "o").string()}).exitCode,
            0);
  const std::map<std::string, std::string> env{{"QUILLBECK_TOKEN", "env-token"}};
  // One command and what its last request must look like. An empty authorization means that the
  // header must be absent, not that it may be anything.
  struct Case {
    std::vector<std::string> args;
    bool withEnv;
    const TestListener* listener;
    std::string request;  // the start of the last request line there
    std::string authorization;
  };
  // The space at the end matters, here and in the table: the start of the line is compared, and
  // the space ends the target, so "GET /api/me " does not match a longer path or an added query.
  const std::string redeem = "POST /api/invites/redeem?code=c0de&machine=m ";
  // Neighbouring rows differ in one thing, such as the variable being set or the subscription
  // being named. A bare sync names no server, so other_ gets no token, while "--name game" sends
  // it there. The last row joins the default server, whose token is configured, and still expects
  // none.
  const std::vector<Case> cases = {
      {{"whoami", "--server", other_.url()}, false, &other_, "GET /api/me ", ""},
      {{"whoami", "--server", other_.url()}, true, &other_, "GET /api/me ", "Bearer env-token"},
      {{"sync"}, true, &other_, "GET /api/channels/game ", ""},
      {{"sync", "--name", "game"}, true, &other_, "GET /api/channels/game ", "Bearer env-token"},
      {{"sync", "--server", other_.url()},
       true,
       &other_,
       "GET /api/channels/game ",
       "Bearer env-token"},
      {{"sync", "--name", "game"}, false, &other_, "GET /api/channels/game ", ""},
      {{"run", "game"}, true, &other_, "GET /api/channels/game ", "Bearer env-token"},
      {{"run", "game"}, false, &other_, "GET /api/channels/game ", ""},
      {{"join", other_.url(), "c0de", "--machine", "m"}, true, &other_, redeem, ""},
      {{"join", home_.url(), "c0de", "--machine", "m"}, false, &home_, redeem, ""},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& word : c.args) label += word + " ";
    SCOPED_TRACE(label + (c.withEnv ? "(QUILLBECK_TOKEN set)" : ""));
    // The listeners keep the requests of all earlier rows. Without this count, a command that sent
    // nothing would be judged by the request of the row before it.
    const std::size_t before = c.listener->requests().size();
    // The result is dropped on purpose: kMe is neither a channel nor a redeemed invite, so several
    // of these commands fail after the request that is checked here.
    cli_.run(c.args, c.withEnv ? env : std::map<std::string, std::string>{});
    ASSERT_GT(c.listener->requests().size(), before);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(requestLine(c.listener->requests().back()).rfind(c.request, 0), 0u)
        << requestLine(c.listener->requests().back());
    EXPECT_EQ(lastAuthorization(*c.listener), c.authorization);
  }
}

// Exit code 1 stands for a command that cannot start its request, for want of a server or because
// of a surplus argument; 2 stands for a request that failed. With --json the same message goes to
// standard output as an "error" member.
TEST(CliRequests, FailuresReadAsTheOperationFailed) {
  Cli cli;
  TestListener missing(
      [](const std::string&) { return TestListener::answer(404, R"({"error":"no such user"})"); });
  // A 200 answer with no body is no failure: whoami prints blanks and "(none)" for what is
  // missing.
  TestListener empty(
      [](const std::string&) { return TestListener::answer(200, "", "text/plain"); });
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());

  RunResult r = cli.run({"whoami"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "'server' is not configured (quillbeck config set server <value>)\n");
  r = cli.run({"whoami", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"'server' is not configured (quillbeck config set server <value>)\"}\n");

  // All the trailing slashes are dropped, so the server still sees "/api/me", which the request
  // line below confirms.
  r = cli.run({"whoami", "--server", missing.url() + "///"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "/api/me failed (HTTP 404): no such user\n");
  EXPECT_EQ(requestLine(missing.requests().back()), "GET /api/me HTTP/1.1");
  r = cli.run({"--json", "whoami", "--server", missing.url()});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "{\"error\":\"/api/me failed (HTTP 404): no such user\"}\n");

  r = cli.run({"whoami", "--server", closed});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "/api/me failed: Connection refused\n");

  r = cli.run({"whoami", "--server", empty.url()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "On " + empty.url() + " you are '' ()\nGroups: (none)\nAssigned channels: (none)\n");
  r = cli.run({"whoami", "--server", empty.url(), "extra"});
  EXPECT_EQ(r.exitCode, 1);
}

// An answer that does not have the shape of the server's answer is a failed
// request, named by the member that is wrong, and nothing is printed or
// saved from it.
TEST(CliRequests, AnswersOfTheWrongShapeFail) {
  // Each path gets JSON that parses but has one thing wrong: a string or an object for a list, a
  // missing member, or a string for a boolean. The last return gives an array where an object is
  // due, which serves /api/version.
  TestListener odd([](const std::string& request) {
    const auto asked = [&](const char* line) { return request.rfind(line, 0) == 0; };
    if (asked("GET /api/me ")) return TestListener::answer(200, R"({"name":"ann","groups":"eng"})");
    if (asked("GET /api/users ")) return TestListener::answer(200, R"({"users":{}})");
    if (asked("GET /api/builds ")) return TestListener::answer(200, R"({"schema_version":1})");
    if (asked("GET /api/channels/game ")) {
      return TestListener::answer(200, R"({"launch_targets":[{"label":"Play","primary":"yes"}]})");
    }
    // No space follows the path here, because the code and machine come after it as a query.
    if (asked("POST /api/invites/redeem")) return TestListener::answer(200, R"({"user":"ann"})");
    return TestListener::answer(200, "[]");
  });
  const std::string server = odd.url();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The messages name the wrong member by its full path, so a fault inside a list carries its
  // index, as in "launch_targets[0].primary". Some begin with the request path and others with the
  // operation, such as "builds failed".
  const Case cases[] = {
      {{"whoami", "--server", server},
       "/api/me failed: unexpected answer: \"groups\" is not a list\n"},
      {{"users", "--server", server},
       "/api/users failed: unexpected answer: \"users\" is not a list\n"},
      {{"builds", "--server", server}, "builds failed: unexpected answer: \"builds\" is missing\n"},
      {{"channel", "launch", "list", "game", "--server", server},
       "/api/channels/game failed: unexpected answer: \"launch_targets[0].primary\" is not true "
       "or false\n"},
      {{"join", server, "code", "--install-root", "/tmp/qb-unused"},
       "join " + server + " failed: unexpected answer: \"token\" is missing\n"},
      {{"server-version", "--server", server},
       "/api/version failed: the answer is not a JSON object\n"},
  };
  // One configuration serves all the cases, so the check after the loop would find a server saved
  // by any of them.
  Cli cli;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    const RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The join saved no server.
  EXPECT_EQ(cli.run({"config", "list"}).out.find(server), std::string::npos);
}

// The request functions that the administration commands build on.
TEST(CliRequests, MethodsQueriesAndBodies) {
  // QCoreApplication keeps references to argc and argv, so both must outlive it. This test needs
  // the application object because it calls the request functions in its own process instead of
  // starting quillbeck.
  int argc = 1;
  char name[] = "cli-server-requests-test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  qbclient::ConfigDir config;
  TestListener server([](const std::string&) { return TestListener::answer(200, R"({"ok":1})"); });
  cli::Session session;
  session.activeToken = "active";
  // The added "/" puts every call below through the joining of address and path.
  const QString url = QString::fromStdString(server.url()) + "/";
  bool ok = false;
  using Body = quillbeck::ApiRequest::Body;
  // Builds a request from its parts. The path and query are given unencoded; escaping them is left
  // to restCall.
  auto request = [](const char* method, const char* path, quillbeck::QueryItems query, Body body,
                    const QJsonObject& json = {}) {
    quillbeck::ApiRequest r;
    r.method = method;
    r.path = path;
    r.query = std::move(query);
    r.body = body;
    r.json = json;
    return r;
  };
  // The space in the path must arrive as %20, and the "&" in the role as %26, or the server would
  // read "b" as a separate parameter. Body::Empty still sends a body header: a content type and a
  // length of 0.
  QJsonObject answer = cli::restCall(
      session, url,
      request("POST", "/api/users/bo b", {{"role", "a&b"}, {"service", "1"}}, Body::Empty),
      "user create", ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(answer.value("ok").toInt(), 1);
  // Body::None, unlike Body::Empty, must send no Content-Type at all.
  answer = cli::restCall(
      session, url, request("DELETE", "/api/users/x/channels", {{"channel", "c d"}}, Body::None),
      "unfollow", ok);
  EXPECT_TRUE(ok);
  cli::restCall(session, url,
                request("POST", "/api/access-requests", {}, Body::Json, QJsonObject{{"name", "n"}}),
                "request", ok);
  cli::restCall(
      session, url,
      request("PUT", "/api/sso/mapping", {}, Body::Json, QJsonObject{{"default_role", "member"}}),
      "sso map", ok);
  cli::restCall(session, url, request("DELETE", "/api/backup/config", {}, Body::None),
                "backup forget", ok);

  const std::vector<std::string> seen = server.requests();
  // Stops the test here if a request is missing, since the lines below index seen up to 4.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(requestLine(seen[0]), "POST /api/users/bo%20b?role=a%26b&service=1 HTTP/1.1");
  EXPECT_NE(seen[0].find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_NE(seen[0].find("Content-Length: 0"), std::string::npos);
  EXPECT_EQ(requestLine(seen[1]), "DELETE /api/users/x/channels?channel=c%20d HTTP/1.1");
  EXPECT_EQ(seen[1].find("Content-Type"), std::string::npos);
  EXPECT_EQ(requestLine(seen[2]), "POST /api/access-requests HTTP/1.1");
  EXPECT_NE(seen[2].find("Content-Type: application/json"), std::string::npos);
  // The body starts 4 characters after the start of the blank line that ends the headers, the
  // length of "\r\n\r\n".
  EXPECT_EQ(seen[2].substr(seen[2].find("\r\n\r\n") + 4), "{\"name\":\"n\"}");
  EXPECT_EQ(requestLine(seen[3]), "PUT /api/sso/mapping HTTP/1.1");
  EXPECT_EQ(seen[3].substr(seen[3].find("\r\n\r\n") + 4), "{\"default_role\":\"member\"}");
  EXPECT_EQ(requestLine(seen[4]), "DELETE /api/backup/config HTTP/1.1");
  for (const std::string& request : seen) EXPECT_EQ(authorization(request), "Bearer active");
  // Two slashes at the end of the address and one at the start of the path leave a single one
  // between them.
  EXPECT_EQ(cli::joinUrl("http://h:1//", "/api/me").toString().toStdString(), "http://h:1/api/me");
}

// A server that accepts the connection and never answers ends the command
// with 2 after the transfer time-out (set short here), for a request and for
// a sync alike.
TEST(CliRequests, StallingServerEndsWithTwo) {
  TestListener stall([](const std::string&) { return std::string(); });
  Cli cli;
  qbtest::TempDir work("qbstall");
  ASSERT_EQ(cli.run({"subscribe", stall.url(), "game", "--dir", (work / "g").string()}).exitCode,
            0);
  // 2000 ms is the "2 s" that the whoami message below must name.
  const std::map<std::string, std::string> shortTimeout = {{"QUILLBECK_TIMEOUT_MS", "2000"}};
  // Both commands wait at the same time, so the test takes about one time-out, not two. The lambda
  // borrows cli, stall and shortTimeout, which stay alive until get() returns.
  auto whoami = std::async(std::launch::async, [&] {
    return cli.run({"whoami", "--server", stall.url()}, shortTimeout);
  });
  // Taken before sync starts, so the lower bound of 2 s holds for sync alone, however early whoami
  // began.
  const auto start = std::chrono::steady_clock::now();
  const RunResult sync = cli.run({"sync", "--json"}, shortTimeout);
  const RunResult me = whoami.get();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(me.exitCode, 2);
  EXPECT_EQ(me.err, "/api/me failed: no data from " + stall.url() + " for 2 s\n");
  EXPECT_EQ(sync.exitCode, 2);
  // With --json a failed sync is reported in its entry of "results"; there is one subscription, so
  // it is the first.
  const QJsonObject result = qbcli::jsonLine(sync.out).value("results").toArray().at(0).toObject();
  EXPECT_EQ(result.value("result").toString(), "failed");
  EXPECT_TRUE(result.value("message").toString().startsWith("'game': sync failed: ")) << sync.out;
}

// A plain-http server of another machine (a documentation address that is
// never reached): after the person's No, kept beside config.json, no command
// sends it anything; each says why and exits 2. A record that cannot be read
// holds the token back too.
TEST(CliRequests, ATokenThePersonChoseNotToSendOverPlainHttpIsNotSent) {
  const std::string remote = "http://192.0.2.2:9";
  // "no" writes a complete record of the refusal, "cut short" a damaged one; why is the part of
  // the message that tells the two apart.
  const struct {
    const char* record;
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {"no", {"channels"}, "you chose not to send its token over plain http"},
      {"no", {"builds"}, "you chose not to send its token over plain http"},
      {"no", {"whoami"}, "you chose not to send its token over plain http"},
      {"no", {"sync"}, "you chose not to send its token over plain http"},
      {"cut short", {"channels"}, "cannot be read"},
      {"cut short", {"sync"}, "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.record) + " " + c.args.front());
    // A new configuration for each case, so that no record or setting carries over.
    Cli cli;
    qbtest::TempDir work("qbconsent");
    // The token is stored both as the default and in the server's entry, so each command has one
    // it could send. The subscription carries none of its own.
    cli.writeConfig(QJsonObject{
        {"schema_version", 2},
        {"server", QString::fromStdString(remote)},
        {"token", "plain-token"},
        {"servers", QJsonArray{QJsonObject{{"server", QString::fromStdString(remote)},
                                           {"token", "plain-token"}}}},
        {"subscriptions",
         QJsonArray{QJsonObject{{"name", "a"},
                                {"server", QString::fromStdString(remote)},
                                {"channel", "qa"},
                                {"dir", QString::fromStdString((work / "a").string())}}}}});
    const std::string record = R"({"schema_version":1,"servers":{")" + remote + R"(":"no"}})";
    // Dropping the last 3 characters, the closing quote and two braces, leaves text that ends in
    // :"no and is not valid JSON.
    const std::string text =
        std::string(c.record) == "no" ? record : record.substr(0, record.size() - 3);
    const QString recordPath = QFileInfo(cli.config().file()).absolutePath() + "/plain-http.json";
    QFile file(recordPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text.data(), static_cast<qint64>(text.size())),
              static_cast<qint64>(text.size()));
    // Closing writes out what QFile still buffers; the command started next must find the whole
    // record on disk.
    file.close();
    // A short limit so that a request that did go out ends soon.
    const RunResult run = cli.run(c.args, {{"QUILLBECK_TIMEOUT_MS", "3000"}});
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_NE(run.err.find("nothing was sent to " + remote + " - "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
  }
}

// Answers that never end, sent in chunks as fast as loopback carries them:
// every request of quillbeck stops at its cap with the cap's message, and
// the process never holds much more than the cap.
TEST(CliRequests, EndlessChunkedAnswersStopAtTheCap) {
  // The two channels answered here lead sync on to a later request, for a manifest or a
  // descriptor, and that one never ends. Every other path is endless at once, "pointer" included,
  // so each case hits the cap at a different request.
  qbclient::StandInHttp server([](const qbclient::HttpExchange& request) {
    if (request.path == "/api/channels/wendle")
      return qbclient::HttpReply(200, R"({"build":"b-1"})");
    if (request.path == "/api/channels/varn") {
      return qbclient::HttpReply(200, R"({"build":"b-2","engine":"varn"})");
    }
    // A bracket and 64 KiB of spaces form an array that never closes. Sent over and over, the
    // 128th piece passes 8 MiB and the 4096th passes 256 MiB.
    qbclient::HttpReply endless(200, "[" + std::string(64 << 10, ' '));
    endless.repeat = true;
    endless.chunked = true;
    return endless;
  });
  const std::string url = server.url();
  qbtest::TempDir work("qbchunked");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string message;  // the text that ends the command
    long capMib;          // the cap of the request that never ends
    int exitCode;
  };
  const std::string over8 = "the answer of " + url + " is larger than 8 MiB";
  // reconcile names the failure of a server but still exits with 0, unlike the others. The
  // manifest alone has the larger cap.
  const std::vector<Case> cases = {
      {"request", {"whoami", "--server", url}, "/api/me failed: " + over8, 8, 2},
      {"admin command", {"users", "--server", url}, "/api/users failed: " + over8, 8, 2},
      {"admin change",
       {"channel", "create", "x", "--server", url},
       "channel create failed: " + over8,
       8,
       2},
      {"channel pointer", {"sync", "--name", "pointer"}, "'pointer': sync failed: " + over8, 8, 2},
      {"varn descriptor", {"sync", "--name", "varn"}, "'varn': Varn sync failed: " + over8, 8, 2},
      {"reconcile", {"reconcile"}, url + ": reconcile failed: /api/me failed: " + over8, 8, 0},
      {"manifest",
       {"sync", "--name", "wendle"},
       "'wendle': manifest fetch failed: the answer of " + url + " is larger than 256 MiB",
       256,
       2},
  };
  // The three subscriptions differ in their channel, which decides how far a sync gets. reconcile
  // works from the "servers" entry instead.
  Cli cli;
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", QString::fromStdString(url)},
                                         {"token", "t"},
                                         {"install_root", QString::fromStdString(work.str())}}}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "pointer"},
                              {"server", QString::fromStdString(url)},
                              {"channel", "pointer"},
                              {"dir", QString::fromStdString((work / "pointer").string())}},
                  QJsonObject{{"name", "varn"},
                              {"server", QString::fromStdString(url)},
                              {"channel", "varn"},
                              {"dir", QString::fromStdString((work / "varn").string())}},
                  QJsonObject{{"name", "wendle"},
                              {"server", QString::fromStdString(url)},
                              {"channel", "wendle"},
                              {"dir", QString::fromStdString((work / "wendle").string())}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts below zero, so that the check for a value above 0 catches a run that could not be
    // measured.
    long peakKib = -1;
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = cli.runMeasured(c.args, &peakKib);
    // Only printed, never compared, since the time depends on the machine.
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // Both streams are searched, so a case need not say where its command reports.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.exitCode, c.exitCode);
    ASSERT_GT(peakKib, 0);
    // The shift turns MiB into KiB. With 56 MiB allowed for the process itself, the limit is
    // 65,536 KiB for a cap of 8 and 319,488 KiB for a cap of 256.
    EXPECT_LT(peakKib, (c.capMib + 56) << 10) << "peak " << peakKib << " KiB";
    std::printf("%s: peak %ld KiB, %lld s\n", c.label, peakKib, static_cast<long long>(seconds));
  }
}

// A whole-file manifest just under its 256 MiB cap, of millions of tiny
// entries, is read in a few times its text; its last entry lists no size,
// so the sync fails before it writes anything. The stand-in makes the text
// before the sync starts and sends it without a copy, so that the answer
// starts at once on a loaded machine too.
TEST(CliRequests, AManifestAtTheCapCostsAFewTimesItsText) {
  // Shared, so that copying the reply for a request copies a pointer and not 256 MiB of text.
  auto text = std::make_shared<std::string>(R"({"schema_version":1,"files":[)");
  std::string& manifest = *text;
  const std::string entry = R"({"path":"a","size":1},)";
  // 64 bytes below the cap, 268,435,392 in all. At 22 bytes an entry that makes about 12.2 million
  // entries.
  const std::size_t limit = (std::size_t(256) << 20) - 64;
  // Reserving the full size avoids regrowing and copying the text while it is filled. The loop
  // stops 32 bytes early, which leaves room for the 17 bytes of the last entry and the closing
  // brackets.
  manifest.reserve(limit);
  while (manifest.size() + entry.size() + 32 < limit) manifest += entry;
  manifest += R"({"path":"last"}]})";
  qbclient::HttpReply answer(200, std::string());
  answer.prepared = text;
  // The handler refers to answer, which is declared before the server and so outlives it.
  qbclient::StandInHttp server([&answer](const qbclient::HttpExchange& request) {
    if (request.path == "/api/channels/game") return qbclient::HttpReply(200, R"({"build":"b-1"})");
    if (request.path == "/api/builds/b-1") return answer;
    return qbclient::HttpReply(404, "{}");
  });
  qbtest::TempDir work("qbmanifest");
  Cli cli;
  ASSERT_EQ(
      cli.run({"subscribe", server.url(), "game", "--dir", (work / "game").string()}).exitCode, 0);
  long peakKib = -1;
  const RunResult r = cli.runMeasured({"sync"}, &peakKib);
  EXPECT_EQ(r.exitCode, 2);
  // The message names the last entry, which shows that the list was read to its end.
  EXPECT_NE((r.out + r.err).find("'game': file last has no valid size"), std::string::npos)
      << r.out << r.err;
  // Neither subscribe nor the failed sync may create the directory.
  EXPECT_FALSE(std::filesystem::exists(work / "game"));
  ASSERT_GT(peakKib, 0);
  // The text is 262,143 KiB when rounded down, so the limit is 1,048,572 KiB, just under 1 GiB.
  EXPECT_LT(peakKib, long(manifest.size() >> 10) * 4) << "peak " << peakKib << " KiB";
  std::printf("manifest of %zu bytes: peak %ld KiB\n", manifest.size(), peakKib);
}

// The sign-in handoff of login, answered without end in chunks: login fails
// with the cap's message, its memory near the cap.
TEST(CliRequests, AnEndlessSignInHandoffStopsAtTheCap) {
  qbclient::StandInHttp server([](const qbclient::HttpExchange&) {
    qbclient::HttpReply endless(200, "{" + std::string(64 << 10, ' '));
    endless.repeat = true;
    endless.chunked = true;
    return endless;
  });
  Cli cli;
  const qbtest::TempDir report("qbloginpeak");
  const QString peakFile = QString::fromStdString((report / "peak").string());
  QProcess login;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Keeps login on this test's configuration; a token set in the environment of the person running
  // the tests is taken out below.
  env.insert("QUILLBECK_CONFIG_DIR", cli.config().dir());
  env.remove("QUILLBECK_TOKEN");
  login.setProcessEnvironment(env);
  // time writes the peak memory in KiB (%M) to its own file, which keeps it out of the error text
  // checked below, and it passes on the exit code of login.
  login.start("/usr/bin/time",
              {"-o", peakFile, "-f", "%M", QString::fromStdString(qbcli::programPath()), "login",
               QString::fromStdString(server.url()), "--no-browser"});
  ASSERT_TRUE(login.waitForStarted());
  // The printed link names the loopback port and the state to send back.
  QByteArray out;
  // Output may arrive in pieces. Waiting for the newline as well as the name makes sure that the
  // link is not cut in the middle of its state.
  while (!out.contains("client_state=") || !out.endsWith('\n')) {
    ASSERT_TRUE(login.waitForReadyRead(-1)) << out.toStdString();
    out += login.readAllStandardOutput();
  }
  // The link follows the last pair of spaces in the output; trimmed() takes off the newline.
  const QString link = QString::fromUtf8(out).section("  ", -1).trimmed();
  const QUrlQuery query(QUrl(link).query());
  // This test plays the browser that returns from signing in. The state is read still
  // percent-encoded, so it can go back into a query unchanged.
  const std::string back = "GET /?handoff=abc&client_state=" +
                           query.queryItemValue("client_state", QUrl::FullyEncoded).toStdString() +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(query.queryItemValue("port").toUInt()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With MSG_NOSIGNAL a connection already closed by login makes send fail here, instead of ending
  // the test process with SIGPIPE.
  ASSERT_EQ(::send(fd, back.data(), back.size(), MSG_NOSIGNAL), ssize_t(back.size()));
  char page[4096];
  // Reads and drops the page until login closes the connection or an error ends it.
  while (::recv(fd, page, sizeof page, 0) > 0) {
  }
  ::close(fd);

  ASSERT_TRUE(login.waitForFinished(-1));
  const std::string err = login.readAllStandardError().toStdString();
  EXPECT_EQ(login.exitCode(), 2) << err;
  EXPECT_NE(err.find("sign-in failed: the answer of " + server.url() + " is larger than 8 MiB"),
            std::string::npos)
      << err;
  // Read only after the process has ended, because time writes its report at the end.
  const long peakKib = qbcli::peakKibOf(peakFile.toStdString());
  EXPECT_GT(peakKib, 0);
  // 65,536 KiB, or 64 MiB: the same 8 MiB cap and 56 MiB allowance as in the test of the other
  // requests.
  EXPECT_LT(peakKib, 64 << 10) << "peak " << peakKib << " KiB";
  std::printf("sign-in handoff: peak %ld KiB\n", peakKib);
}

}  // namespace
