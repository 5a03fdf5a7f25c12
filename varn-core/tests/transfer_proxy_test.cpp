// The one proxy rule of every transfer, held against the curl program of
// this machine: for each setting of the environment, a request goes through
// the proxy exactly when curl's own goes through it, and the engine's
// transfers take that road.
#include "varn/transfer_proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "http_test_server.h"
#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/http.h"

namespace {

using varntest::HttpRequest;
using varntest::HttpResponse;
using varntest::TestHttpServer;

const bool kInit = (varn::coreInit(), true);

const char* const kVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                  "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The proxy variables of this process set to exactly these ("NAME=value",
// an empty value set as empty) while the object lives.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::vector<std::string>& settings) {
    for (const char* name : kVariables) {
      if (const char* value = ::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    for (const std::string& setting : settings) {
      const std::size_t equals = setting.find('=');
      ::setenv(setting.substr(0, equals).c_str(), setting.substr(equals + 1).c_str(), 1);
    }
  }
  ~ProxyEnvironment() {
    for (const char* name : kVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A proxy that records what it is asked and answers every request 502.
struct RecordingProxy {
  TestHttpServer server{[](const HttpRequest&) { return HttpResponse{502, {}, ""}; }};
  std::string address() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

struct Case {
  const char* what;
  std::vector<std::string> settings;  // "$P" stands for the proxy's host:port
  std::string url;                    // "$R": a loopback port where nothing listens
  bool throughProxy;
};

std::string filled(std::string text, const std::string& proxy, const std::string& refused) {
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"$P", proxy}, {"$R", refused}}) {
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
      text.replace(at, mark.size(), value);
  }
  return text;
}

const Case kCases[] = {
    {"http_proxy", {"http_proxy=http://$P"}, "http://127.0.0.1:$R/x", true},
    {"a proxy without its scheme", {"http_proxy=$P"}, "http://127.0.0.1:$R/x", true},
    {"HTTP_PROXY is not read", {"HTTP_PROXY=http://$P"}, "http://127.0.0.1:$R/x", false},
    {"https_proxy for https", {"https_proxy=http://$P"}, "https://127.0.0.1:$R/x", true},
    {"HTTPS_PROXY for https", {"HTTPS_PROXY=http://$P"}, "https://127.0.0.1:$R/x", true},
    {"http_proxy is not for https", {"http_proxy=http://$P"}, "https://127.0.0.1:$R/x", false},
    {"https_proxy is not for http", {"https_proxy=http://$P"}, "http://127.0.0.1:$R/x", false},
    {"all_proxy", {"all_proxy=http://$P"}, "http://127.0.0.1:$R/x", true},
    {"ALL_PROXY for https", {"ALL_PROXY=http://$P"}, "https://127.0.0.1:$R/x", true},
    {"an empty http_proxy counts as none",
     {"http_proxy=", "all_proxy=http://$P"},
     "http://127.0.0.1:$R/x",
     true},
    {"no_proxy names the address",
     {"http_proxy=http://$P", "no_proxy=127.0.0.1"},
     "http://127.0.0.1:$R/x",
     false},
    {"no_proxy names its network",
     {"http_proxy=http://$P", "no_proxy=10.0.0.0/8, 127.0.0.0/8"},
     "http://127.0.0.1:$R/x",
     false},
    {"no_proxy names another network",
     {"http_proxy=http://$P", "no_proxy=127.0.1.0/24"},
     "http://127.0.0.1:$R/x",
     true},
    {"no_proxy is *", {"http_proxy=http://$P", "no_proxy=*"}, "http://127.0.0.1:$R/x", false},
    {"* among others is no wildcard",
     {"http_proxy=http://$P", "no_proxy=*,example.org"},
     "http://127.0.0.1:$R/x",
     true},
    {"NO_PROXY", {"http_proxy=http://$P", "NO_PROXY=127.0.0.1"}, "http://127.0.0.1:$R/x", false},
    {"an empty no_proxy counts as none",
     {"http_proxy=http://$P", "no_proxy=", "NO_PROXY=127.0.0.1"},
     "http://127.0.0.1:$R/x",
     false},
    {"no_proxy outranks NO_PROXY",
     {"http_proxy=http://$P", "no_proxy=example.org", "NO_PROXY=127.0.0.1"},
     "http://127.0.0.1:$R/x",
     true},
    {"an IPv6 address in no_proxy",
     {"http_proxy=http://$P", "no_proxy=::1"},
     "http://[::1]:$R/x",
     false},
    {"no_proxy names the domain",
     {"http_proxy=http://$P", "no_proxy=other.test,corp.test"},
     "http://builds.corp.test:$R/x",
     false},
    {"no_proxy names the domain with a dot and blanks",
     {"http_proxy=http://$P", "no_proxy= other.test , .CORP.test."},
     "http://builds.corp.test:$R/x",
     false},
    {"no_proxy names a name that only ends alike",
     {"http_proxy=http://$P", "no_proxy=ds.corp.test"},
     "http://builds.corp.test:$R/x",
     true},
    {"no_proxy names the host with a port",
     {"http_proxy=http://$P", "no_proxy=builds.corp.test:80"},
     "http://builds.corp.test:$R/x",
     true},
    {"no_proxy names localhost",
     {"http_proxy=http://$P", "no_proxy=localhost"},
     "http://localhost:$R/x",
     false},
    {"nothing set", {}, "http://127.0.0.1:$R/x", false},
};

// Whether the curl program of this machine sent its request for the url to
// the proxy, with exactly these settings in its environment.
bool curlWentThrough(const RecordingProxy& proxy, const std::vector<std::string>& settings,
                     const std::string& url) {
  const std::size_t before = proxy.server.requests().size();
  std::vector<std::string> argv = {"env", "-i", "PATH=/usr/bin:/bin"};
  argv.insert(argv.end(), settings.begin(), settings.end());
  for (const char* item : {"curl", "-q", "-s", "-o", "/dev/null", "--max-time", "60"})
    argv.push_back(item);
  argv.push_back(url);
  qbtest::run(argv);
  return proxy.server.requests().size() > before;
}

TEST(TransferProxy, ChoosesAsTheCurlProgramDoes) {
  RecordingProxy proxy;
  int refusedPort = 0;
  const int refused = TestHttpServer::listenOn("127.0.0.1", refusedPort, false);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> settings;
    for (const std::string& s : c.settings)
      settings.push_back(filled(s, proxy.address(), std::to_string(refusedPort)));
    const std::string url = filled(c.url, proxy.address(), std::to_string(refusedPort));
    EXPECT_EQ(curlWentThrough(proxy, settings, url), c.throughProxy) << "the curl program";
    const ProxyEnvironment environment(settings);
    const std::string chosen = varn::transferProxy(url);
    EXPECT_EQ(!chosen.empty(), c.throughProxy) << chosen;
    if (c.throughProxy) {
      EXPECT_NE(chosen.find(proxy.address()), std::string::npos) << chosen;
    }
  }
  ::close(refused);
}

// The engine's own requests take the road the rule names: through the proxy
// when it names one, and straight to the host when no_proxy names it.
TEST(TransferProxy, TheEnginesRequestsTakeTheChosenRoad) {
  RecordingProxy proxy;
  TestHttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "direct"}; });
  const std::string url = server.base() + "/d.json";
  {
    const ProxyEnvironment environment({"http_proxy=http://" + proxy.address()});
    std::string body, err;
    long status = 0;
    ASSERT_TRUE(varn::httpGet(url, &body, &status, &err, "")) << err;
    EXPECT_EQ(status, 502);
    ASSERT_EQ(proxy.server.requests().size(), 1u);
    EXPECT_EQ(proxy.server.requests()[0].target, url);
    EXPECT_TRUE(server.requests().empty());
  }
  {
    const ProxyEnvironment environment(
        {"http_proxy=http://" + proxy.address(), "no_proxy=127.0.0.1"});
    std::string body, err;
    long status = 0;
    ASSERT_TRUE(varn::httpGet(url, &body, &status, &err, "")) << err;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "direct");
    EXPECT_EQ(proxy.server.requests().size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

}  // namespace

namespace {

// A failure names the proxy it went through, and never the user name and
// password that the proxy's address may carry.
TEST(TransferProxy, AFailureNamesTheProxyWithoutItsCredentials) {
  const struct {
    std::vector<std::string> settings;
    const char* note;
  } cases[] = {
      {{"http_proxy=http://ann:s3cret@proxy.example:3128"},
       " (through the proxy http://proxy.example:3128)"},
      {{"http_proxy=ann@proxy.example:3128/"}, " (through the proxy proxy.example:3128/)"},
      {{"all_proxy=socks5h://proxy.example"}, " (through the proxy socks5h://proxy.example)"},
      {{"http_proxy=http://proxy.example:3128", "no_proxy=build.example"}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    const ProxyEnvironment environment(c.settings);
    EXPECT_EQ(varn::proxyNote("http://build.example/x"), c.note);
  }
  // The engine's own failure through a proxy that cannot be reached.
  const std::string refused = varntest::closedAddress();
  const ProxyEnvironment environment({"http_proxy=" + refused});
  std::string body, err;
  long status = 0;
  EXPECT_FALSE(varn::httpGet("http://build.example/x", &body, &status, &err, ""));
  EXPECT_EQ(err, "curl: Couldn't connect to server (through the proxy " + refused + ")");
}

}  // namespace
