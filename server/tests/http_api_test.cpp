// The running server over HTTP: banner and first-run hint, the request
// guard's rules for every kind of caller, the route table, the identity
// route and the meta pages.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

#include "qbtest/process.h"
#include "server_harness.h"

namespace {

namespace fs = std::filesystem;
using qbserver::get;
using qbserver::HttpResult;
using qbserver::send;
using qbserver::Server;

// Keeps the items in the order given. JsonCpp compares arrays element by element, so an
// expectation such as texts({"b", "a"}) checks the order of an answer as well as its contents.
Json::Value texts(std::initializer_list<const char*> items) {
  Json::Value array(Json::arrayValue);
  for (const char* item : items) array.append(item);
  return array;
}

// A private channel gets no "public" member at all rather than a false one. The build may be
// empty, as for the channel "other" below, which exists but points at no build.
Json::Value channelDoc(const std::string& build, bool isPublic) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["engine"] = "wendle";
  doc["build"] = build;
  doc["created_at"] = "2025-01-01T00:00:00Z";
  if (isPublic) doc["public"] = true;
  return doc;
}

TEST(ServerStart, BannerAndFirstRunHintOnAMissingDataDirectory) {
  qbtest::TempDir temp("qbstart");
  // The folder is named but not made, so the server has to start from a path that does not exist
  // yet.
  const std::string data = (temp.path() / "fresh").string();
  Server server({"--rate-limit", "off"}, data);
  // The port and the folder each appear several times in the text, so the expectation can be put
  // together only once the server has started and its port is known.
  const std::string expected =
      "quillbeckd 0.7.10+g3f9c2ad\n"
      "  listening on http://127.0.0.1:" +
      std::to_string(server.port()) +
      "\n"
      "  data dir: " +
      data +
      "\n"
      "\n  No tokens exist yet - every request will be rejected with 401.\n"
      "  Mint your first (admin) token with:\n\n"
      "    quillbeckd user create <name> --role admin --data-dir " +
      data +
      "\n"
      "    quillbeckd token create <token-name> --user <name> --data-dir " +
      data +
      "\n\n"
      "  Configure clients with:\n\n"
      "    quillbeck config set server http://127.0.0.1:" +
      std::to_string(server.port()) +
      "\n"
      "    quillbeck config set token -    (paste the token, then Enter)\n\n";
  // The whole output is compared, not searched, so one extra or missing line fails the test.
  EXPECT_EQ(server.output(), expected);
  EXPECT_EQ(get(server.url("/api/version")).status, 200);
  // The server makes the folder to hold its lock and its identity there,
  // and nothing else: the record folders are left to the first writes.
  std::set<std::string> entries;
  // The folder is listed after a request has been answered, so the check also covers what serving
  // that request might have written. A set makes the result independent of the order in which the
  // system lists entries.
  for (const fs::directory_entry& entry : fs::directory_iterator(data)) {
    entries.insert(entry.path().filename().string());
  }
  EXPECT_EQ(entries, (std::set<std::string>{".server.lock", "server-identity.json"}));
  // The mask leaves the permission bits alone, and they must equal owner_all (0700): nothing for
  // the group or for others.
  EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);
  // and no second server takes the folder meanwhile.
  const qbtest::RunResult second =
      qbserver::runProgram({"--bind", "127.0.0.1", "--port",
                            std::to_string(qbtest::closedLoopbackPort()), "--data-dir", data});
  EXPECT_EQ(second.exitCode, 1);
  // Standard error is compared as a whole, so the refusal has to be about the folder and not about
  // the port.
  EXPECT_EQ(second.err, "another quillbeckd serves " + data + "\n");
}

// A token folder that cannot be read is told as such: its tokens are
// refused until it can be, and minting a first one would not help.
TEST(ServerStart, ATokenFolderThatCannotBeListedIsNotTakenForNoTokens) {
  qbtest::TempDir temp("qbstart");
  const std::string data = (temp.path() / "data").string();
  qbserver::mintToken(data, "root", "admin");
  const fs::path tokens = fs::path(data) / "tokens";
  // The real folder is moved aside and a plain file takes its name. Listing it then fails with
  // ENOTDIR for every user, whereas removing read permission would not stop a test that runs as
  // root.
  fs::rename(tokens, tokens.string() + ".kept");
  qbtest::writeFile(tokens, "not a folder");
  Server server({}, data);
  const std::string out = server.output();
  EXPECT_NE(out.find("\n  cannot list " + tokens.string() +
                     ": Not a directory - every request will be rejected with 401 until it can "
                     "be read.\n"),
            std::string::npos)
      << out;
  // The two hints exclude each other: a failed listing must not be reported as an empty one.
  EXPECT_EQ(out.find("No tokens exist yet"), std::string::npos) << out;
}

TEST(ServerStart, ExistingDataDirectoryGetsItsFoldersAndNoHintOnceATokenExists) {
  qbtest::TempDir temp("qbstart");
  const std::string data = (temp.path() / "data").string();
  // Minting before the start means that the data directory and one token are already there when
  // the server comes up, which is what suppresses the first-run hint.
  qbserver::mintToken(data, "root", "admin");
  Server server({"--varn-only"}, data);
  std::string out = server.output();
  EXPECT_NE(out.find("  listening on http://127.0.0.1:" + std::to_string(server.port()) +
                     "  (Varn-only)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("No tokens exist yet"), std::string::npos);
  // Contrast with the start on a missing directory, which leaves just the lock and the identity
  // behind. In a directory that already exists, the record folders are expected as soon as the
  // server runs, before any request.
  for (const char* folder :
       {"users", "tokens", "channels", "groups", "invites", "access-requests", "builds"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(data) / folder)) << folder;
  }
}

// Asked for port 0, the server listens where the system puts it, and the
// banner and the first-run hint name that port, so that a client set up as
// they say reaches it.
TEST(ServerStart, PortZeroNamesThePortTheSystemChose) {
  qbtest::TempDir temp("qbstart");
  const std::string data = (temp.path() / "data").string();
  const std::string out = (temp.path() / "server.out").string();
  qbtest::ChildOptions child;
  // Standard output goes to a file so that the test can read it again and again while the child is
  // still running.
  child.fds = {{1, out, O_WRONLY | O_CREAT | O_TRUNC}, {2, "", 0, 1}};
  const pid_t pid = qbtest::startChild(
      {qbserver::programPath(), "--bind", "127.0.0.1", "--port", "0", "--data-dir", data}, child);
  ASSERT_GT(pid, 0);
  std::string banner;
  // Two minutes is an upper bound for a slow machine; the loop normally ends much sooner. The
  // steady clock keeps a change of the system time from shortening or stretching the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    banner = qbtest::readFile(out);
    // This text stands in the last line of the hint. Once it is in the file, the lines with the
    // port are there too, so the checks below do not work on a half-written banner.
    if (banner.find("(paste the token, then Enter)") != std::string::npos) break;
    // A child that has ended will write nothing more. Leaving the loop here lets the assertion
    // below show its output at once instead of after the full wait.
    if (qbtest::hasEnded(pid)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string line = "  listening on http://127.0.0.1:";
  const std::size_t at = banner.find(line);
  ASSERT_NE(at, std::string::npos) << banner;
  // atoi stops at the first character that is not a digit, here the end of the line. A banner that
  // repeated the requested port 0 would give 0 and fail the next check.
  const int port = std::atoi(banner.c_str() + at + line.size());
  EXPECT_GT(port, 0) << banner;
  // The printed port is checked against this very process, so an answer from some other program on
  // that port would not be enough.
  EXPECT_TRUE(qbtest::listensOn(pid, port)) << banner;
  EXPECT_NE(banner.find("    quillbeck config set server http://127.0.0.1:" + std::to_string(port) +
                        "\n"),
            std::string::npos)
      << banner;
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(port) + "/api/version").status, 200);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

TEST(ServerStart, APortInUseEndsTheServerWithItsMessage) {
  qbtest::TempDir temp("qbstart");
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The braces set every field to zero, including the port. Binding to port 0 lets the system
  // choose a free one, so the test does not depend on a fixed number.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A listening socket keeps the port busy even for a program that binds with SO_REUSEADDR.
  ASSERT_EQ(::listen(holder, 4), 0);
  // getsockname reads this length as the size of the buffer and writes the used size back. It also
  // replaces the zero port in addr with the chosen one.
  socklen_t length = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &length);
  // The port is stored in network byte order, so it is converted before it is printed. The holder
  // stays open until the program has ended; closing it earlier would free the port.
  const std::string port = std::to_string(ntohs(addr.sin_port));
  qbtest::RunResult r = qbserver::runProgram(
      {"--bind", "127.0.0.1", "--port", port, "--data-dir", (temp.path() / "data").string()});
  ::close(holder);
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
  // reason that follows the prefix is checked separately.
  EXPECT_EQ(r.err.rfind("quillbeckd: cannot serve on 127.0.0.1:" + port + ": ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Address already in use"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening on"), std::string::npos)
      << "no banner claims a listener that never opened: " << r.out;
}

// One server with an admin, a publisher allowed on "web", a member, a
// disabled member and a user with an unknown role; a public channel "demo"
// on build b1 and a private channel "web" on build b2.
class ServerGuard : public ::testing::Test {
 protected:
  // All documents are in place before the server starts. Users are made through mintToken first
  // and edited afterwards, because their documents must exist before they can be read back and
  // changed.
  void SetUp() override {
    data_ = (temp_.path() / "data").string();
    qbserver::writeDocument(data_, "channels/web.json", channelDoc("b2", false));
    // "other" exists so that a publisher refused on it is refused for its scope and not because
    // the channel is missing.
    qbserver::writeDocument(data_, "channels/other.json", channelDoc("", false));
    qbserver::writeDocument(data_, "channels/demo.json", channelDoc("b1", true));
    admin_ = qbserver::mintToken(data_, "root", "admin");
    publisher_ = qbserver::mintToken(data_, "pub", "publisher", "web");
    member_ = qbserver::mintToken(data_, "mem", "member");
    disabled_ = qbserver::mintToken(data_, "gone", "member");
    Json::Value gone = qbserver::readDocument(data_, "users/gone.json");
    // The token of "gone" stays as it was minted. Only the user document changes, so a refusal
    // shows that the guard looks at the user behind a token too.
    gone["disabled"] = true;
    qbserver::writeDocument(data_, "users/gone.json", gone);
    odd_ = qbserver::mintToken(data_, "odd", "member");
    Json::Value odd = qbserver::readDocument(data_, "users/odd.json");
    // "owner" is written straight into the document, after minting as a member. The role table
    // expects such a user to read like a member and to be refused the writes of an admin.
    odd["role"] = "owner";
    qbserver::writeDocument(data_, "users/odd.json", odd);
    // The tests send many requests in quick succession from one address. With the rate limit off,
    // a refusal comes from the rule under test and not from the number of requests.
    server_ = std::make_unique<Server>(std::vector<std::string>{"--rate-limit", "off"}, data_);
  }

  // An empty token stands for a caller that presents none.
  HttpResult call(const std::string& method, const std::string& path, const std::string& token) {
    return send(method, server_->url(path), token);
  }

  // Members are destroyed in reverse order of declaration, so the server goes before the temporary
  // directory it works in.
  qbtest::TempDir temp_{"qbguard"};
  std::string data_;
  std::string admin_, publisher_, member_, disabled_, odd_;
  std::unique_ptr<Server> server_;
};

// The same path with different callers shows the order of the checks. DELETE /api/nothing is 404
// for the admin, 403 for the publisher and the member, and "none" gets 401 for GET on it: the
// guard answers before the router. Anonymous reading follows public channels: "demo" is public and
// points at b1, so b1 gets the handler's 404, while b2, known from the private "web", gets 401.
TEST_F(ServerGuard, RoleRules) {
  const std::string kAdminOnly = "this operation requires the admin role";
  const std::string kScope = "outside this publisher's scope";
  const std::string kToken = "missing or invalid token";
  struct Case {
    std::string who;
    std::string method;
    std::string path;
    long status;
    std::string error;  // empty: any body
  };
  // Answers of the handlers themselves (200, and their own 4xx and 503
  // refusals) show that the guard let the request through.
  const std::vector<Case> cases = {
      {"admin", "GET", "/api/channels", 200, ""},
      {"admin", "DELETE", "/api/channels/missing", 404, "channel not found"},
      {"admin", "POST", "/api/users/CON", 400, "invalid user name"},
      {"admin", "POST", "/api/channels/missing/public?value=true", 404, "channel not found"},
      {"admin", "PUT", "/api/storage", 400, "JSON body required"},
      {"admin", "DELETE", "/api/nothing", 404, "not found"},
      {"publisher", "GET", "/api/users", 200, ""},
      {"publisher", "PUT", "/api/builds/any-build/files?path=a.txt", 200, ""},
      {"publisher", "POST", "/api/builds/any-build/finalize", 200, ""},
      {"publisher", "POST", "/api/channels/web/promote?build=b3", 404,
       "build not found or not finalized"},
      // Passed by the guard; the refusal carries the channel's engine as well.
      {"publisher", "POST", "/api/channels/web?engine=varn", 409, ""},
      {"publisher", "POST", "/api/channels/other/promote?build=b3", 403, kScope},
      {"publisher", "POST", "/api/channels/other", 403, kScope},
      {"publisher", "POST", "/api/channels/web/public?value=true", 403, kScope},
      {"publisher", "POST", "/api/channels/web/launch", 403, kScope},
      {"publisher", "DELETE", "/api/channels/web", 403, kScope},
      {"publisher", "DELETE", "/api/builds/b2", 403, kScope},
      {"publisher", "PUT", "/api/builds//files?path=a", 403, kScope},
      {"publisher", "POST", "/api/builds/a/b/finalize", 403, kScope},
      {"publisher", "POST", "/api/invites?user=x", 403, kScope},
      {"publisher", "PUT", "/api/backup/config", 403, kScope},
      {"publisher", "DELETE", "/api/nothing", 403, kScope},
      {"member", "GET", "/api/groups", 200, ""},
      {"member", "GET", "/api/invites", 403, kAdminOnly},  // the handler's own check
      {"member", "GET", "/api/varn/sync/web", 404, "no such Varn channel"},
      {"member", "GET", "/api/nothing", 404, "not found"},
      {"member", "DELETE", "/api/nothing", 403, kAdminOnly},
      {"member", "POST", "/api/channels/web", 403, kAdminOnly},
      {"member", "PUT", "/api/builds/x/files?path=a", 403, kAdminOnly},
      {"member", "DELETE", "/api/users/mem", 403, kAdminOnly},
      {"odd", "POST", "/api/groups/g", 403, kAdminOnly},
      {"odd", "GET", "/api/me", 200, ""},
      {"none", "GET", "/api/me", 401, kToken},
      {"none", "GET", "/api/nothing", 401, kToken},
      {"none", "DELETE", "/api/channels/demo", 401, kToken},
      {"none", "GET", "/api/channels", 401, kToken},
      {"none", "GET", "/api/channels/web", 401, kToken},
      {"none", "GET", "/api/channels/demo", 200, ""},
      {"none", "GET", "/api/builds/b1", 404, "build not found"},
      {"none", "GET", "/api/builds/b1/files?path=a.txt", 404, "file not found"},
      {"none", "GET", "/api/builds/b2", 401, kToken},
      {"none", "GET", "/api/builds", 401, kToken},
      {"none", "GET", "/api/varn/sync/demo", 401, kToken},
      {"none", "GET", "/api/access-requests", 401, kToken},
      {"none", "GET", "/api/sso/handoff", 401, kToken},
      {"disabled", "GET", "/api/me", 401, kToken},
      {"disabled", "GET", "/api/channels/web", 401, kToken},
      {"disabled", "GET", "/api/channels/demo", 200, ""},
  };
  // The cases share one server and run in table order, and some leave data behind: the publisher's
  // upload to any-build comes before the row that finalizes it. Keep that in mind when moving
  // rows.
  for (const Case& c : cases) {
    // A name that matches none of the five callers, such as "none", falls through to the empty
    // token.
    std::string token = c.who == "admin"       ? admin_
                        : c.who == "publisher" ? publisher_
                        : c.who == "member"    ? member_
                        : c.who == "disabled"  ? disabled_
                        : c.who == "odd"       ? odd_
                                               : "";
    HttpResult r = call(c.method, c.path, token);
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.method << " " << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.errorText(), c.error) << c.who << " " << c.method << " " << c.path;
      // This holds for the rows that name an error text. An answer with further members, such as
      // the 409 for a channel of another engine, therefore leaves the text empty in the table.
      EXPECT_EQ(r.json().size(), 1u) << "an error answer has the single member \"error\"";
    }
  }
}

// A status other than 401 or 403 shows that the guard let the request pass. The 400, 404 and 405
// rows are refusals by what lies behind it, for example a redeem code that does not exist.
TEST_F(ServerGuard, PublicPathsNeedNoToken) {
  struct Case {
    std::string method;
    std::string path;
    long status;
  };
  const std::vector<Case> cases = {
      {"GET", "/", 200},
      {"GET", "/api/version", 200},
      {"GET", "/api/openapi.yaml", 200},
      {"GET", "/api/docs", 200},
      {"POST", "/api/invites/redeem?code=x", 404},
      {"GET", "/api/claim", 200},
      {"POST", "/api/claim?pin=1", 404},
      {"POST", "/api/access-requests", 400},
      {"GET", "/api/sso/status", 200},
      {"GET", "/api/sso/start?port=5000", 404},  // no provider is set up
      {"GET", "/api/sso/callback", 400},
      {"POST", "/api/sso/handoff", 404},
      {"POST", "/api/version", 405},  // public for every method; the route takes only GET
      {"DELETE", "/", 405},
  };
  for (const Case& c : cases) {
    HttpResult r = call(c.method, c.path, "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
  }
  // The request is repeated to look at its headers: a 405 must also tell the caller which method
  // the route takes.
  HttpResult r = call("POST", "/api/version", "");
  EXPECT_EQ(r.headers["allow"], "GET");
  // A token on a public path is not looked at, not even an invalid one.
  EXPECT_EQ(call("GET", "/api/version", "not-a-token").status, 200);
}

// Every name here is an ordinary one with some characters written as hex codes: %6F is "o", %65 is
// "e", %62%31 is "b1" and %76 is "v". If the guard judged the raw text and the router the decoded
// one, a private channel could be taken for an unknown name, or a public one refused.
TEST_F(ServerGuard, PercentEncodedNamesAreJudgedAsTheNamesTheyAre) {
  // The guard and the router see the same decoded path.
  HttpResult demo = call("GET", "/api/channels/dem%6F", "");
  EXPECT_EQ(demo.status, 200) << demo.body;
  // The build proves that "dem%6F" reached the channel "demo" and not merely some route that
  // answers 200.
  EXPECT_EQ(demo.json()["build"].asString(), "b1");
  // "w%65b" is the private "web", so an anonymous caller is refused just as with the plain
  // spelling.
  EXPECT_EQ(call("GET", "/api/channels/w%65b", "").status, 401);
  EXPECT_EQ(call("GET", "/api/builds/%62%31", "").status, 404) << "b1 is public, and not finalised";
  EXPECT_EQ(call("GET", "/api/%76ersion", "").status, 200);
  // A publisher's allow-list holds "web", however the name is written.
  EXPECT_EQ(call("POST", "/api/channels/w%65b/promote?build=none", publisher_).errorText(),
            "build not found or not finalized");
  // Decoding works against the caller as well: "%6Fther" is "other", which is not on the
  // publisher's list.
  EXPECT_EQ(call("POST", "/api/channels/%6Fther/promote?build=none", publisher_).errorText(),
            "outside this publisher's scope");
  // An encoded "/" stays inside its segment.
  EXPECT_EQ(call("GET", "/api/channels/a%2Fb", member_).errorText(), "invalid channel name");
}

TEST_F(ServerGuard, MalformedAuthorizationHeadersCarryNoToken) {
  // Each entry departs from the form "Authorization: Bearer <token>" in one way: a lower-case
  // scheme, no token, a second space, another scheme, no scheme, and one character too many. All
  // but the second contain the admin's real token, so accepting the header loosely would give 200.
  const std::vector<std::string> headers = {
      "Authorization: bearer " + admin_,  "Authorization: Bearer",
      "Authorization: Bearer  " + admin_, "Authorization: Token " + admin_,
      "Authorization: " + admin_,         "Authorization: Bearer " + admin_ + "x",
  };
  for (const std::string& header : headers) {
    // The token argument stays empty and the header is passed as written, since the point is its
    // exact spelling.
    HttpResult r = send("GET", server_->url("/api/me"), "", {header});
    EXPECT_EQ(r.status, 401) << header;
    EXPECT_EQ(r.errorText(), "missing or invalid token");
    // The same header on a public channel still reads it anonymously.
    EXPECT_EQ(send("GET", server_->url("/api/channels/demo"), "", {header}).status, 200);
  }
  // The counterpart to the loop: the same token in the proper form works, so the refusals above
  // are due to the form.
  EXPECT_EQ(call("GET", "/api/me", admin_).status, 200);
}

// The program's own list of routes drives the test, so a route that is listed but not served shows
// up here without a second list to maintain.
TEST_F(ServerGuard, EveryRouteOfTheTableIsRegistered) {
  qbtest::RunResult dump = qbserver::runProgram({"--dump-routes"});
  ASSERT_EQ(dump.exitCode, 0);
  std::istringstream in(dump.out);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    // Each line holds a method, a space and a path. "GET /api/channels/{channel}" splits at the
    // first space into "GET" and "/api/channels/{channel}", and the path then becomes
    // "/api/channels/web".
    std::string method = line.substr(0, line.find(' '));
    std::string path = line.substr(line.find(' ') + 1);
    // {name} becomes "mem" and not "root", so a route that deletes or changes the named user does
    // not touch the admin whose token the whole loop depends on.
    for (auto [from, to] : {std::pair<std::string, std::string>{"{channel}", "web"},
                            {"{id}", "b2"},
                            {"{name}", "mem"}}) {
      std::size_t at = path.find(from);
      if (at != std::string::npos) path.replace(at, from.size(), to);
    }
    // The admin's token keeps the guard from refusing, so the answer comes from the router or a
    // handler. The routes run one after another on the same data, and a handler may well find that
    // an earlier one removed its object.
    HttpResult r = call(method, path, admin_);
    // A handler may answer 404 itself; the router's own answer says "not found".
    EXPECT_FALSE(r.status == 404 && r.errorText() == "not found") << line;
    EXPECT_NE(r.status, 405) << line;
    // Zero is not an HTTP status, so it cannot stand for an answer from the server.
    EXPECT_NE(r.status, 0) << line;
  }
  // Without a fixed count, an empty or shortened list would pass the loop unnoticed. Adding or
  // removing a route means changing this number.
  EXPECT_EQ(count, 66);
}

// The fixture writes no storage or backup settings, so the routes show how they behave before
// anything is configured. Reading or deleting the settings is still a success, while using them is
// refused with a reason.
TEST_F(ServerGuard, StorageAndBackupRoutesOfAServerWithoutSettings) {
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string error;  // empty: a 200 answer
  };
  const std::vector<Case> cases = {
      {"POST", "/api/backup", 503, "backups not configured - run: quillbeckd backup init ..."},
      {"PUT", "/api/backup/config", 503, "backups not configured on this server"},
      {"POST", "/api/backup/init", 400, "JSON body required"},
      {"POST", "/api/storage/test", 400,
       "varn storage not configured (missing data-dir varn.json)"},
      {"GET", "/api/backups", 200, ""},
      {"GET", "/api/storage", 200, ""},
      {"DELETE", "/api/storage", 200, ""},
      {"DELETE", "/api/backup/config", 200, ""},
  };
  for (const Case& c : cases) {
    // The request is built by hand because call() has no way to pass a body.
    qbserver::HttpRequest request;
    request.method = c.method;
    request.url = server_->url(c.path);
    request.headers = {"Authorization: Bearer " + admin_};
    // The empty object gives PUT a JSON body, so its refusal is about the missing configuration.
    // The POST to /api/backup/init goes without one and is expected to be refused for exactly
    // that.
    if (c.method == "PUT") request.body = "{}";
    HttpResult r = qbserver::http(request);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.errorText(), c.error) << c.method << " " << c.path;
    } else {
      // The two DELETE rows come here as well: removing settings that were never made answers 200
      // and reports the same state as reading them.
      EXPECT_FALSE(r.json()["configured"].asBool()) << c.method << " " << c.path << ": " << r.body;
    }
  }
}

TEST_F(ServerGuard, IdentityRouteNamesTheUserAndTheChannelsItReceives) {
  // The group and the user are changed while the server is running, and the next request must
  // already reflect both.
  Json::Value g1(Json::objectValue);
  g1["schema_version"] = 1;
  g1["name"] = "g1";
  g1["channels"] = texts({"a", "b"});
  qbserver::writeDocument(data_, "groups/g1.json", g1);
  Json::Value mem = qbserver::readDocument(data_, "users/mem.json");
  // No document is written for "deleted-group", so the user refers to a group that does not exist.
  mem["groups"] = texts({"g1", "deleted-group"});
  mem["follows"] = texts({"b"});
  qbserver::writeDocument(data_, "users/mem.json", mem);

  HttpResult r = call("GET", "/api/me", member_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.headers["content-type"].find("application/json"), std::string::npos);
  Json::Value me = r.json();
  EXPECT_EQ(me["schema_version"].asInt(), 1);
  EXPECT_EQ(me["name"].asString(), "mem");
  EXPECT_EQ(me["role"].asString(), "member");
  // The missing group is still listed by name, as the user document has it, but it contributes no
  // channels and does not make the request fail.
  EXPECT_EQ(me["groups"], texts({"g1", "deleted-group"}));
  // The followed channel comes first, then what the groups add, without repeats: follows gives
  // "b", g1 holds "a" and "b", and the result is "b", "a".
  EXPECT_EQ(me["channels"], texts({"b", "a"}));
  // The server's identity, as GET /api/version states it.
  EXPECT_EQ(me["server_id"].asString().size(), 64u);
  EXPECT_EQ(me["server_id"], call("GET", "/api/version", "").json()["server_id"]);
  // Six members are checked by name above; the size makes sure that the answer reveals nothing
  // beyond them.
  EXPECT_EQ(me.size(), 6u);

  // A publisher's allow-list is not something it receives.
  Json::Value pub = call("GET", "/api/me", publisher_).json();
  EXPECT_EQ(pub["role"].asString(), "publisher");
  // The publisher was minted with "web" on its list. The comparison asks for an empty array, so a
  // missing or null member would not do.
  EXPECT_EQ(pub["channels"], Json::Value(Json::arrayValue));
}

TEST_F(ServerGuard, RevokedTokensAndDisabledUsersLoseAccessAtOnce) {
  // A server whose document store takes every document as settled keeps
  // them in memory from the first read; then they change.
  server_.reset();
  Server::Options options;
  options.args = {"--rate-limit", "off"};
  options.dataDir = data_;
  options.testFlags = {"--test-store-clock-offset", "5"};
  server_ = std::make_unique<Server>(options);
  ASSERT_EQ(call("GET", "/api/me", member_).status, 200);
  ASSERT_EQ(call("GET", "/api/me", publisher_).status, 200);
  // The second round asks again for what the first has already read, so both users are being
  // answered from kept documents before anything changes.
  ASSERT_EQ(call("GET", "/api/me", member_).status, 200);
  ASSERT_EQ(call("GET", "/api/me", publisher_).status, 200);

  // The deletion is done by a separate process on the same folder. The running server is not told,
  // so it has to notice the change on disk by itself.
  qbtest::RunResult deleted =
      qbserver::runProgram({"token", "delete", "mem-token", "--data-dir", data_});
  ASSERT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(call("GET", "/api/me", member_).status, 401);

  Json::Value pub = qbserver::readDocument(data_, "users/pub.json");
  pub["disabled"] = true;
  qbserver::writeDocument(data_, "users/pub.json", pub);
  // The publisher's token document is untouched; the refusal comes from the user document alone.
  EXPECT_EQ(call("GET", "/api/me", publisher_).status, 401);
  // Enabling the user again restores access with the same token, so the earlier refusal must not
  // be remembered either.
  pub["disabled"] = false;
  qbserver::writeDocument(data_, "users/pub.json", pub);
  EXPECT_EQ(call("GET", "/api/me", publisher_).status, 200);
}

// The token document written here has no "user" member. The test walks through three states of the
// user "ci": absent, made in the old form, and made anew after the token.
TEST_F(ServerGuard, OlderTokenWithoutUserAuthenticatesOnlyAnExistingUser) {
  const std::string token = "older-form-token-of-the-ci-machine-000000000000";
  // b3sum reads the token from standard input, and the result is what a token document stores: the
  // hash, not the token itself.
  qbtest::RunResult b3 = qbtest::run({"b3sum", "--no-names"}, {}, token);
  ASSERT_EQ(b3.exitCode, 0);
  Json::Value legacy(Json::objectValue);
  legacy["schema_version"] = 1;
  legacy["name"] = "ci";
  // A BLAKE3 digest of 256 bits is 64 hex characters; taking just those drops the line end that
  // b3sum prints.
  legacy["token_hash"] = b3.out.substr(0, 64);
  qbserver::writeDocument(data_, "tokens/ci.json", legacy);

  // No user "ci": nobody is authenticated, and no admin appears.
  EXPECT_EQ(call("GET", "/api/me", token).status, 401);
  EXPECT_FALSE(fs::exists(fs::path(data_) / "users" / "ci.json"));

  // A user "ci" that a server of the token's time made: the token is its.
  Json::Value older(Json::objectValue);
  older["schema_version"] = 1;
  older["name"] = "ci";
  older["role"] = "member";
  older["groups"] = Json::Value(Json::arrayValue);
  qbserver::writeDocument(data_, "users/ci.json", older);
  HttpResult me = call("GET", "/api/me", token);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["role"].asString(), "member");
  // The first successful use completes the old document: the token now names its user.
  EXPECT_EQ(qbserver::readDocument(data_, "tokens/ci.json")["user"].asString(), "ci");

  // A user "ci" made today came after the token: it is not reached.
  fs::remove(fs::path(data_) / "users" / "ci.json");
  ASSERT_EQ(qbserver::runProgram({"user", "create", "ci", "--data-dir", data_}).exitCode, 0);
  // By now the token document names "ci" itself, and a user of that name exists. The refusal shows
  // that a matching name is not enough to pass an old token on to a new user.
  EXPECT_EQ(call("GET", "/api/me", token).status, 401);
}

TEST(ServerMetaPages, VersionLandingAndDocumentation) {
  Server server({"--rate-limit", "off"}, "");

  HttpResult version = get(server.url("/api/version"));
  ASSERT_EQ(version.status, 200);
  EXPECT_NE(version.headers["content-type"].find("application/json"), std::string::npos);
  Json::Value record = version.json();
  EXPECT_EQ(record["name"].asString(), "quillbeckd");
  // The program prints its version with a line end, which the JSON value lacks, so one is added
  // before comparing.
  EXPECT_EQ(record["version"].asString() + "\n", qbserver::runProgram({"--version"}).out);
  EXPECT_EQ(record["schema_version"].asInt(), 1);
  EXPECT_EQ(record["server_id"].asString().size(), 64u);
  EXPECT_EQ(record.size(), 4u);

  HttpResult landing = get(server.url("/"));
  ASSERT_EQ(landing.status, 200);
  // Only the start is compared, so a charset parameter after the type is allowed.
  EXPECT_EQ(landing.headers["content-type"].rfind("text/html", 0), 0u);
  // The pieces are searched one by one and not in order, so the page may be rearranged. The
  // sentence with a line break in it must match including that break.
  for (const char* part : {"<!DOCTYPE html>",
                           "<html lang=\"en\">",
                           "<meta charset=\"utf-8\">",
                           "name=\"viewport\"",
                           "<title>Quillbeck server</title>",
                           "This is a Quillbeck server.",
                           "It delivers software to the machines subscribed to it, through the\n"
                           "Quillbeck client &mdash; there is nothing to browse here.",
                           "What is Quillbeck?</a>",
                           "<a href=\"/api/docs\">API reference</a>",
                           "#16294d",
                           "#0a1020",
                           "#060a14",
                           "#dce7f5",
                           "#2b6b80",
                           "#1F4E5F",
                           "#eaf7fb",
                           "#8fa3bf",
                           "#9fd8e8",
                           "#c9eef8",
                           "64px"}) {
    EXPECT_NE(landing.body.find(part), std::string::npos) << part;
  }
  // The landing page has to work without scripts or outside resources, unlike the documentation
  // page below, which needs its viewer.
  EXPECT_EQ(landing.body.find("<script"), std::string::npos);
  EXPECT_EQ(landing.body.find("src="), std::string::npos) << "the page loads nothing";

  HttpResult docs = get(server.url("/api/docs"));
  ASSERT_EQ(docs.status, 200);
  EXPECT_EQ(docs.headers["content-type"].rfind("text/html", 0), 0u);
  EXPECT_NE(docs.body.find("<title>Quillbeck API</title>"), std::string::npos);
  // The positions are kept, not just tested, because the order of the three parts matters below.
  std::size_t redoc = docs.body.find("<redoc spec-url=\"/api/openapi.yaml\"></redoc>");
  std::size_t script = docs.body.find("<script src=\"https://");
  std::size_t noscript = docs.body.find(
      "<noscript>JavaScript (and internet access for the viewer script) is needed<br>");
  ASSERT_NE(redoc, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  ASSERT_NE(noscript, std::string::npos);
  // The element stands before the script, so it is already part of the page when the script runs
  // and looks for it.
  EXPECT_LT(redoc, script);
  EXPECT_LT(script, noscript);
  EXPECT_NE(docs.body.find("to render this page - the raw API description is at "
                           "/api/openapi.yaml.</noscript>"),
            std::string::npos);
  // The viewer comes from one exact version, checked by its integrity hash.
  std::string tag = docs.body.substr(script, docs.body.find('>', script) - script);
  EXPECT_NE(tag.find("redoc@2."), std::string::npos) << tag;
  EXPECT_EQ(tag.find("@latest"), std::string::npos);
  EXPECT_NE(tag.find("integrity=\"sha384-"), std::string::npos) << tag;
  // Browsers can check the integrity of a script from another origin only when it is fetched with
  // CORS, which this attribute asks for.
  EXPECT_NE(tag.find("crossorigin=\"anonymous\""), std::string::npos) << tag;

  HttpResult yaml = get(server.url("/api/openapi.yaml"));
  ASSERT_EQ(yaml.status, 200);
  EXPECT_EQ(yaml.headers["content-type"].rfind("text/plain", 0), 0u);
  // The match includes the carriage return, so the description must be delivered with CRLF line
  // ends.
  EXPECT_EQ(yaml.body.rfind("openapi: 3.0.3\r\n", 0), 0u);
}

TEST(ServerRequestLimits, BodiesOfTwoGibibytesAreTakenAndLargerOnesRefused) {
  qbtest::TempDir temp("qblimit");
  const std::string data = (temp.path() / "data").string();
  std::string admin = qbserver::mintToken(data, "root", "admin");
  Server server({"--rate-limit", "off"}, data);

  // Sends the head of an upload of the announced length and a little of its
  // body; returns what the server answered within the wait: its first bytes,
  // "closed" when it closed the connection, or "waiting" when it is still
  // reading the body.
  auto announce = [&](const std::string& length, int waitSeconds) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    // The empty string matches neither accepted outcome, so a failed connection fails the test. It
    // is spelled as a std::string because the lambda's return type is deduced and every return
    // must agree.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::string();
    std::string head =
        "PUT /api/builds/b/files?path=a HTTP/1.1\r\nHost: x\r\n"
        "Authorization: Bearer " +
        admin + "\r\nContent-Length: " + length + "\r\n\r\n" + std::string(1 << 16, 'x');
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    // Without a limit, recv would block for as long as the server waits for the rest of the body.
    // When the time runs out it returns -1, which becomes "waiting".
    timeval timeout{waitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[512];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
    return std::string(n == 0 ? "closed" : "waiting");
  };
  // This is 2 GiB plus one byte, the smallest length beyond the limit. The body never follows, so
  // the server has to decide from the header.
  std::string over = announce("2147483649", 10);
  // Either closing the connection or answering with a 4xx status counts as a refusal; "waiting"
  // would mean that the length was accepted.
  EXPECT_TRUE(over == "closed" || over.rfind("HTTP/1.1 4", 0) == 0) << over;

  // A body of exactly 2 GiB is taken whole and stored.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // 2^31 is one more than a signed 32-bit integer can hold, so this size also finds a length or a
  // counter that is kept in too small a type.
  const std::uint64_t size = 2147483648ull;
  std::string head =
      "PUT /api/builds/big/files?path=two.bin HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      admin + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // One block of 1 MiB is sent over and over, 2048 times if each send takes it whole, so the test
  // does not need 2 GiB of memory.
  const std::string block(1 << 20, 'x');
  for (std::uint64_t sent = 0; sent < size;) {
    // send may take less than it is offered, so progress is counted by its result. The minimum
    // keeps the last call from going past the announced length, and MSG_NOSIGNAL turns a closed
    // connection into an error instead of a SIGPIPE that would end the test program.
    ssize_t n =
        ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), size - sent), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "the server stopped reading after " << sent << " bytes";
    sent += static_cast<std::uint64_t>(n);
  }
  std::string answer;
  char buffer[4096];
  // Reading stops at the closing brace of the JSON answer. Waiting for the end of the stream
  // instead could hang, since an HTTP/1.1 connection may stay open after the answer.
  for (ssize_t n;
       answer.find("}") == std::string::npos && (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"size\":2147483648"), std::string::npos) << answer;
  // The answer alone could just repeat the announced length; the file on disk shows that all bytes
  // were stored.
  EXPECT_EQ(fs::file_size(fs::path(data) / "builds/big/files/two.bin"), size);
  // Frees the 2 GiB at once instead of leaving them until the test ends.
  fs::remove(fs::path(data) / "builds/big/files/two.bin");
  // The server must have survived both uploads, the refused one and the full one, and still answer
  // other requests.
  EXPECT_TRUE(server.running());
  EXPECT_EQ(get(server.url("/api/version")).status, 200);
}

}  // namespace
