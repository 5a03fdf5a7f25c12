// A team behind a corporate forward proxy: the real quillbeckd, moto's S3
// server and Debian's tinyproxy, which alone knows the server's and the
// bucket's host names. Every transfer of quillbeck and quillbeck-varn (the
// server's answers, whole-file uploads and downloads, Varn chunks and
// manifests) takes the proxy the environment names, as curl reads it, or
// none of them does.
#include <gtest/gtest.h>

#include <QJsonArray>

#include "cli_testing.h"
#include "qbtest/forward_proxy.h"
#include "qbtest/nginx.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

const std::string kServerHost = "builds.corp.test";

// The library that gives a program the names a test lists (LD_PRELOAD).
std::string resolverModule() { return qbtest::inBuild(QB_HOSTS_RESOLVER_PATH); }
// One label: moto takes the first label of a dotted host for a bucket name.
const std::string kBucketHost = "corpstorage";

// The environment of a program of the case: every proxy variable of the
// test's own environment removed, then the case's settings ("$P" stands
// for the proxy's address); the program looks the names it reaches
// straight up itself.
std::map<std::string, std::string> caseEnvironment(
    const std::map<std::string, std::string>& settings, const qbtest::ForwardProxy& proxy,
    const std::map<std::string, std::string>& straight) {
  std::map<std::string, std::string> env;
  for (const char* name : kProxyVariables) env[name] = "";
  for (auto [name, value] : settings) {
    const std::size_t at = value.find("$P");
    if (at != std::string::npos) value.replace(at, 2, proxy.url());
    env[name] = value;
  }
  if (!straight.empty()) {
    env["LD_PRELOAD"] = resolverModule();
    env["QBTEST_HOST_ALIASES"] = qbtest::hostAliases(straight);
  }
  return env;
}

// quillbeckd on 127.0.0.1, known to the clients only as builds.corp.test,
// with its Varn bucket on moto known only as corpstorage (the server
// itself resolves that name); the member ann is in group eng, which gets
// the channels files (whole-file) and chunks (Varn).
class CorporateTeam {
 public:
  CorporateTeam() {
    data_ = (temp_ / "data").string();
    admin_ = qbserver::mintToken(data_, "root", "admin");
    s3_ = qbtest::motoServer();
    bucket_ = qbtest::makeBucket("qbproxy");
    Json::Value settings(Json::objectValue);
    settings["endpoint"] = bucketEndpoint();
    settings["region"] = s3_.region;
    settings["bucket"] = bucket_;
    settings["access_key"] = "test";
    settings["secret_key"] = "test";
    qbserver::writeDocument(data_, "varn.json", settings);
    qbserver::Server::Options options;
    options.args = {"--rate-limit", "off"};
    options.dataDir = data_;
    options.env = {std::string("LD_PRELOAD=") + resolverModule(),
                   "QBTEST_HOST_ALIASES=" + qbtest::hostAliases({{kBucketHost, "127.0.0.1"}})};
    server_ = std::make_unique<qbserver::Server>(options);
    for (const char* path : {"/api/channels/files", "/api/groups/eng",
                             "/api/groups/eng/channels?channel=files", "/api/users/ann"}) {
      EXPECT_EQ(call("POST", path).status, 200) << path;
    }
  }
  // The server and the bucket as the clients name them.
  std::string url() const {
    return "http://" + kServerHost + ":" + std::to_string(server_->port());
  }
  std::string bucketEndpoint() const {
    return "http://" + kBucketHost + ":" + s3_.endpoint.substr(s3_.endpoint.rfind(':') + 1);
  }
  const std::string& bucket() const { return bucket_; }
  const std::string& adminToken() const { return admin_; }
  // A request of the test's own, straight to the server's loopback port.
  qbserver::HttpResult call(const std::string& method, const std::string& path) {
    qbserver::HttpRequest request;
    request.method = method;
    request.url = server_->url(path);
    request.headers.push_back("Authorization: Bearer " + admin_);
    return qbserver::http(request);
  }

 private:
  qbtest::TempDir temp_{"qbcorp"};
  std::string data_;
  std::string admin_;
  qbtest::S3Server s3_;
  std::string bucket_;
  std::unique_ptr<qbserver::Server> server_;
};

struct Road {
  const char* what;
  std::map<std::string, std::string> settings;
  // Else straight there, the programs resolving the name themselves.
  bool serverThroughProxy;
  bool bucketThroughProxy;
};

// From a publisher's push to a member's sync, every program with the same
// proxy settings: a whole-file push, a Varn push to the bucket, a join and
// a sync of both channels.
TEST(ProxyRoads, EveryTransferTakesTheRoadTheEnvironmentNames) {
  const Road roads[] = {
      {"http_proxy", {{"http_proxy", "$P"}}, true, true},
      {"all_proxy", {{"all_proxy", "$P"}}, true, true},
      {"no_proxy names the bucket",
       {{"http_proxy", "$P"}, {"no_proxy", "example.org, " + kBucketHost}},
       true,
       false},
      {"NO_PROXY names the bucket", {{"all_proxy", "$P"}, {"NO_PROXY", kBucketHost}}, true, false},
      {"no_proxy names the server's domain",
       {{"http_proxy", "$P"}, {"no_proxy", "corp.test"}},
       false,
       true},
      {"no_proxy is *", {{"http_proxy", "$P"}, {"no_proxy", "*"}}, false, false},
  };
  const std::map<std::string, std::string> files = {{"app.txt", "whole-file build"},
                                                    {"bin/tool", std::string(300000, 't')}};
  const std::map<std::string, std::string> chunked = {
      {"data.bin", qbtest::randomBytes(3 << 20, 87)}, {"readme.txt", "varn build"}};
  // Each road on its own: a road that fails stops only itself.
  const auto travel = [&](const Road& road) {
    const qbtest::ForwardProxy proxy({{kServerHost, "127.0.0.1"}, {kBucketHost, "127.0.0.1"}},
                                     resolverModule());
    ASSERT_TRUE(proxy.running());
    CorporateTeam team;
    std::map<std::string, std::string> straight;
    if (!road.serverThroughProxy) straight[kServerHost] = "127.0.0.1";
    if (!road.bucketThroughProxy) straight[kBucketHost] = "127.0.0.1";
    const std::map<std::string, std::string> env = caseEnvironment(road.settings, proxy, straight);
    qbtest::TempDir work("qbproxyroad");
    qbclient::writeTree(work / "files", files);
    qbclient::writeTree(work / "chunked", chunked);

    // The publisher: a whole-file push, and a Varn push that registers the
    // channel with the server.
    Cli publisher;
    ASSERT_TRUE(publisher.useServer(team.url(), team.adminToken()));
    RunResult r = publisher.run({"push", (work / "files").string(), "--channel", "files"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << proxy.log();
    std::map<std::string, std::string> varnEnv = env;
    varnEnv.insert({{"VARN_S3_ENDPOINT", team.bucketEndpoint()},
                    {"VARN_S3_REGION", "us-east-1"},
                    {"VARN_S3_BUCKET", team.bucket()},
                    {"VARN_S3_KEY", "test"},
                    {"VARN_S3_SECRET", "test"},
                    {"VARN_CRYPT_KEY", ""},
                    {"VARN_SIGN_KEY", ""},
                    {"QUILLBECK_TOKEN", ""}});
    r = qbtest::run({qbtest::inBuild(QUILLBECK_VARN_PATH), "push", (work / "chunked").string(),
                     "chunks", "--register", team.url(), "--register-token", team.adminToken()},
                    varnEnv);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << proxy.log();
    ASSERT_EQ(team.call("POST", "/api/groups/eng/channels?channel=chunks").status, 200);
    const std::string code =
        team.call("POST", "/api/invites?user=ann&groups=eng").json()["code"].asString();

    // The member joins and syncs both channels.
    Cli member;
    const std::string root = (work / "builds").string();
    r = member.run({"join", team.url(), code, "--install-root", root}, env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << proxy.log();
    r = member.run({"sync"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err << proxy.log();
    EXPECT_EQ(qbclient::tree(fs::path(root) / "files"), files);
    EXPECT_EQ(qbclient::tree(fs::path(root) / "chunks"), chunked);

    // Each kind of transfer took its host's road: the server's answers,
    // uploads and downloads, and the bucket's chunks and manifest.
    const std::string server = team.url();
    const std::string bucket = team.bucketEndpoint() + "/" + team.bucket();
    if (road.serverThroughProxy) {
      for (const std::string& expected :
           {"PUT " + server + "/api/builds/", "POST " + server + "/api/invites/redeem",
            "GET " + server + "/api/channels/files", "GET " + server + "/api/builds/",
            "GET " + server + "/api/varn/sync/chunks"}) {
        EXPECT_FALSE(proxy.requestsWith(expected).empty()) << expected << "\n" << proxy.log();
      }
    } else {
      EXPECT_EQ(proxy.requestsWith(" " + server + "/"), std::vector<std::string>());
    }
    if (road.bucketThroughProxy) {
      for (const std::string& expected :
           {"PUT " + bucket + "/chunks/", "GET " + bucket + "/chunks/",
            "GET " + bucket + "/channels/chunks"}) {
        EXPECT_FALSE(proxy.requestsWith(expected).empty()) << expected << "\n" << proxy.log();
      }
    } else {
      EXPECT_EQ(proxy.requestsWith(" " + team.bucketEndpoint() + "/"), std::vector<std::string>());
    }
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    travel(road);
  }
}

// A plain-http server on this machine reached through a proxy on another:
// its token would cross to the proxy unencrypted, so the person is asked
// once, as for a plain-http server elsewhere. A proxy on this machine, or
// no_proxy naming the server, leaves the token on this machine: no question.
TEST(ProxyRoads, ATokenThatWouldCrossAPlainHttpProxyIsAskedAboutOnce) {
  qbclient::Team team;
  const qbtest::ForwardProxy proxy;
  ASSERT_TRUE(proxy.running());
  const std::string server = team.url().toStdString();
  const std::string remoteProxy = "http://proxy.corp.test:" + std::to_string(proxy.port());
  const std::map<std::string, std::string> proxyName = {
      {"LD_PRELOAD", resolverModule()},
      {"QBTEST_HOST_ALIASES", qbtest::hostAliases({{"proxy.corp.test", "127.0.0.1"}})}};
  const std::string question = "Send the token to " + server + "? [y/N] ";
  const struct {
    const char* what;
    std::map<std::string, std::string> settings;
    std::vector<std::string> answers;  // empty: never asked
    bool sent;
    bool throughProxy;
  } cases[] = {
      {"a proxy elsewhere, No", {{"http_proxy", remoteProxy}}, {"n"}, false, false},
      {"a proxy elsewhere, Yes", {{"http_proxy", remoteProxy}}, {"y"}, true, true},
      {"a proxy on this machine", {{"http_proxy", proxy.url()}}, {}, true, true},
      {"no_proxy names the server",
       {{"http_proxy", remoteProxy}, {"no_proxy", "127.0.0.1"}},
       {},
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Cli cli;
    ASSERT_TRUE(cli.useServer(server, team.adminToken()));
    std::map<std::string, std::string> env = proxyName;
    for (const char* name : kProxyVariables) env[name] = "";
    for (const auto& [name, value] : c.settings) env[name] = value;
    const std::size_t before = proxy.requests().size();
    const RunResult first = cli.runOnTerminal({"whoami"}, c.answers, env);
    if (c.answers.empty()) {
      EXPECT_EQ(first.err.find("[y/N]"), std::string::npos) << first.err;
    } else {
      EXPECT_NE(first.err.find(server + " is reached over plain http through the proxy " +
                               remoteProxy + ": its token would travel unencrypted"),
                std::string::npos)
          << first.err;
      EXPECT_NE(first.err.find(question), std::string::npos) << first.err;
    }
    EXPECT_EQ(first.exitCode, c.sent ? 0 : 2) << first.out << first.err;
    // The answer holds for the next command: it is not asked again.
    const RunResult again = cli.runOnTerminal({"whoami"}, {}, env);
    EXPECT_EQ(again.err.find("[y/N]"), std::string::npos) << again.err;
    EXPECT_EQ(again.exitCode, c.sent ? 0 : 2) << again.out << again.err;
    const std::vector<std::string> asked = proxy.requests();
    EXPECT_EQ(asked.size() - before, c.throughProxy ? 2u : 0u) << proxy.log();
    for (std::size_t i = before; i < asked.size(); ++i)
      EXPECT_EQ(asked[i].rfind("GET " + server + "/api/me ", 0), 0u) << asked[i];
  }
}

// nginx in front answers a plain-http request with a redirect: the refusal
// names where it leads and, when that is the same route below another
// address, the address to use, which then leads to the server.
TEST(FrontProxy, ARedirectNamesWhereItLeadsAndTheAddressToUse) {
  qbclient::Team team;
  const std::string server = team.url().toStdString();
  const struct {
    const char* what;
    std::string locations;
    std::string status;  // and the status line's words
    std::string to;      // where /api/me leads ("/...": on nginx itself)
    std::string advice;  // the address to use; empty: none
  } cases[] = {
      {"the server moved", "    return 301 " + server + "$request_uri;", "301): Moved Permanently",
       server + "/api/me", server},
      {"only https is answered", "    return 301 https://$host:8443$request_uri;",
       "301): Moved Permanently", "https://127.0.0.1:8443/api/me", "https://127.0.0.1:8443"},
      {"a page of its own", "    location / { return 302 /sign-in; }", "302): Moved Temporarily",
       "/sign-in", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qbtest::Nginx front(c.locations);
    ASSERT_TRUE(front.running()) << front.errorLog();
    const std::string to = c.to.front() == '/' ? front.url() + c.to : c.to;
    Cli cli;
    ASSERT_TRUE(cli.useServer(front.url(), team.adminToken()));
    RunResult r = cli.run({"whoami"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "/api/me failed (HTTP " + c.status + " to " + to +
                         (c.advice.empty() ? "" : " - use " + c.advice) + "\n");
    if (c.advice != server) continue;
    // The advice followed: the same command reaches the server.
    ASSERT_EQ(cli.run({"config", "set", "server", c.advice}).exitCode, 0);
    r = cli.run({"whoami"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("On " + server + " you are 'root' (admin)", 0), 0u) << r.out;
  }
}

// A proxy that cannot be reached is named in the failure of every kind of
// transfer, so the person looks at the proxy and not at the server; its
// password never shows.
TEST(ProxyRoads, AProxyThatCannotBeReachedIsNamedInTheFailure) {
  qbclient::Team team;
  const std::string closed = "127.0.0.1:" + std::to_string(qbclient::closedPort());
  std::map<std::string, std::string> env;
  for (const char* name : kProxyVariables) env[name] = "";
  env["http_proxy"] = "http://ann:s3cret@" + closed;
  const std::string note = " (through the proxy http://" + closed + ")";
  Cli cli;
  ASSERT_TRUE(cli.useServer(team.url().toStdString(), team.adminToken()));
  RunResult r = cli.run({"whoami"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "/api/me failed: Connection refused" + note + "\n");
  qbtest::TempDir work("qbproxydown");
  qbclient::writeTree(work / "build", {{"a.txt", "a"}});
  r = cli.run({"push", (work / "build").string(), "--channel", "app"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("upload of a.txt failed: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(note + "\n"), std::string::npos) << r.err;
  std::map<std::string, std::string> varnEnv = env;
  varnEnv.insert({{"VARN_S3_ENDPOINT", "http://127.0.0.1:9"},
                  {"VARN_S3_REGION", "us-east-1"},
                  {"VARN_S3_BUCKET", "b"},
                  {"VARN_S3_KEY", "test"},
                  {"VARN_S3_SECRET", "test"}});
  r = qbtest::run({qbtest::inBuild(QUILLBECK_VARN_PATH), "push", (work / "build").string(), "app"},
                  varnEnv);
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("Couldn't connect to server" + note), std::string::npos) << r.err;
  for (const std::string& output : {r.out, r.err}) {
    EXPECT_EQ(output.find("s3cret"), std::string::npos) << output;
  }
}

}  // namespace
