// Plain GET and POST transfers against a local server that records what it
// was sent: bearer tokens, redirects and their limits, failures and time limits.
#include "varn/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "http_test_server.h"
#include "qbtest/qbtest.h"
#include "varn/core.h"

namespace {

using varntest::HttpRequest;
using varntest::HttpResponse;
using varntest::TestHttpServer;

// The comma expression runs coreInit() while this file's globals are initialised, ahead of the
// test bodies that make transfers; the value true merely gives the constant something to hold.
const bool kInit = (varn::coreInit(), true);

// The location goes out exactly as given, so a test can pass a bare path or a whole URL. The page
// has a body of its own so that text leaking from a redirect into the caller's buffer would break
// the body comparisons.
HttpResponse redirectTo(const std::string& location, int status = 302) {
  return {status, {{"Location", location}}, "redirect page"};
}

TEST(HttpGet, SendsTheBearerTokenOnlyWhenGiven) {
  TestHttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "hello"}; });
  // The order matters: the checks below take seen[0] as the request without a token and seen[1] as
  // the one with it.
  for (const std::string token : {"", "tok-123"}) {
    std::string body, err;
    long status = 0;
    ASSERT_TRUE(varn::httpGet(server.base() + "/d.json", &body, &status, &err, token)) << err;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "hello");
  }
  // The server records a request before it answers, so once httpGet has returned its request is in
  // this copy.
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/d.json");
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen[1].header("User-Agent"), "quillbeck-varn/0.1");
}

TEST(HttpGet, ErrorStatusIsAnAnswer) {
  TestHttpServer server([](const HttpRequest&) { return HttpResponse{404, {}, "no such page"}; });
  std::string body = "kept:", err;
  long status = 0;
  EXPECT_TRUE(varn::httpGet(server.base() + "/missing", &body, &status, &err));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, "kept:no such page");  // appended to the caller's buffer
  EXPECT_EQ(err, "");
  // without a buffer the body is dropped and the status still reported
  status = 0;
  EXPECT_TRUE(varn::httpGet(server.base() + "/missing", nullptr, &status, nullptr));
  EXPECT_EQ(status, 404);
}

TEST(HttpGet, FollowsRedirectsOnTheSameHostWithTheToken) {
  // Two hops, 301 and then 307, lead to the 200, so one call leaves three recorded requests:
  // /start, /middle and /final.
  TestHttpServer server([](const HttpRequest& r) {
    if (r.target == "/start") return redirectTo("/middle", 301);
    if (r.target == "/middle") return redirectTo("/final", 307);
    return HttpResponse{200, {}, "final body"};
  });
  std::string body, err;
  long status = 0;
  ASSERT_TRUE(varn::httpGet(server.base() + "/start", &body, &status, &err, "tok")) << err;
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "final body");  // nothing of the redirect pages
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;
}

TEST(HttpGet, TokenNeverFollowsToAnotherHostOrPort) {
  TestHttpServer otherHost(
      [](const HttpRequest&) {
        return HttpResponse{200, {}, "elsewhere"};
      },
      "127.0.0.2");
  TestHttpServer otherPort([](const HttpRequest&) { return HttpResponse{200, {}, "elsewhere"}; });
  TestHttpServer origin([&](const HttpRequest& r) {
    if (r.target == "/to-host") return redirectTo(otherHost.base() + "/x");
    if (r.target == "/to-port") return redirectTo(otherPort.base() + "/x");
    return HttpResponse{404, {}, ""};
  });
  for (const std::string path : {"/to-host", "/to-port"}) {
    std::string body, err;
    long status = 0;
    ASSERT_TRUE(varn::httpGet(origin.base() + path, &body, &status, &err, "secret-token")) << err;
    EXPECT_EQ(status, 200) << path;
    EXPECT_EQ(body, "elsewhere") << path;
  }
  ASSERT_EQ(origin.requests().size(), 2u);
  for (const auto& r : origin.requests())
    EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
  // Exactly one arrival shows that the redirect really was followed; otherwise a missing
  // Authorization header would prove nothing, and index 0 would not exist.
  ASSERT_EQ(otherHost.requests().size(), 1u);
  EXPECT_FALSE(otherHost.requests()[0].hasHeader("Authorization"));
  ASSERT_EQ(otherPort.requests().size(), 1u);
  EXPECT_FALSE(otherPort.requests()[0].hasHeader("Authorization"));
}

TEST(HttpGet, RedirectsLeaveOnlyForHttpAndHttps) {
  TestHttpServer server([](const HttpRequest& r) {
    // Nothing needs to listen on port 1: the expected error is about the protocol, so the refusal
    // has to come before any attempt to connect.
    if (r.target == "/ftp") return redirectTo("ftp://127.0.0.1:1/x");
    if (r.target == "/file") return redirectTo("file:///etc/passwd");
    if (r.target == "/gopher") return redirectTo("gopher://127.0.0.1:1/x");
    return redirectTo("/loop");  // endless
  });
  for (const std::string path : {"/ftp", "/file", "/gopher"}) {
    std::string body, err;
    long status = -7;
    EXPECT_FALSE(varn::httpGet(server.base() + path, &body, &status, &err)) << path;
    EXPECT_EQ(err, "curl: Unsupported protocol") << path;
    EXPECT_EQ(status, -7) << path;  // not written on failure
    // A passwd file normally contains "root:", so finding it here would mean that the file
    // redirect had been read into the body.
    EXPECT_EQ(body.find("root:"), std::string::npos);
  }
  std::string err;
  EXPECT_FALSE(varn::httpGet(server.base() + "/loop", nullptr, nullptr, &err));
  EXPECT_EQ(err, "curl: Number of redirects hit maximum amount");
  // The three scheme cases cost one request each. The loop may add at most 11, which is the first
  // request and ten followed redirects; this is an upper bound, not an exact count.
  EXPECT_LE(server.requests().size(), 3u + 11u);
}

TEST(HttpPost, SendsAnEmptyBodyAndDoesNotFollowRedirects) {
  TestHttpServer server([](const HttpRequest& r) {
    // The recorded target includes the query, so the comparison must too. Were this 307 followed,
    // /elsewhere would answer 200, and both the status and the request count below would be wrong.
    if (r.target == "/api/channels/main?engine=varn") return redirectTo("/elsewhere", 307);
    return HttpResponse{200, {}, "{}"};
  });
  long status = 0;
  std::string err;
  ASSERT_TRUE(
      varn::httpPost(server.base() + "/api/channels/main?engine=varn", "tok", &status, &err))
      << err;
  EXPECT_EQ(status, 307);
  ASSERT_TRUE(varn::httpPost(server.base() + "/plain", "", &status, &err)) << err;
  EXPECT_EQ(status, 200);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);  // the redirect was not followed
  EXPECT_EQ(seen[0].method, "POST");
  // header() gives an empty string for an absent header, so "0" proves that the length was sent
  // explicitly.
  EXPECT_EQ(seen[0].header("Content-Length"), "0");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[0].header("User-Agent"), "quillbeck-varn/0.1");
  EXPECT_FALSE(seen[1].hasHeader("Authorization"));
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
}

TEST(HttpTransfers, NoAnswerIsAFailureWithTheTransferMessage) {
  const std::string closed = varntest::closedAddress();
  // The two addresses fail at different stages: the first has a port with no listener, the second
  // a name under the reserved .invalid domain that does not resolve.
  for (const std::string& url : {closed + "/x", std::string("http://no-such-host.invalid/x")}) {
    long status = -7;
    std::string err;
    EXPECT_FALSE(varn::httpGet(url, nullptr, &status, &err, "t")) << url;
    // rfind with position 0 tests for a prefix. The rest of the message is left open because it
    // differs with the kind of failure.
    EXPECT_EQ(err.rfind("curl: ", 0), 0u) << err;
    EXPECT_EQ(status, -7);
    // Cleared so that the POST check cannot pass on the message left by the GET.
    err.clear();
    EXPECT_FALSE(varn::httpPost(url, "t", &status, &err)) << url;
    EXPECT_EQ(err.rfind("curl: ", 0), 0u) << err;
    EXPECT_EQ(status, -7);
  }
}

TEST(HttpTransfers, SilentServerTimesOut) {
  EXPECT_EQ(varn::TransferLimits{}.connectTimeoutSeconds, 30);
  EXPECT_EQ(varn::TransferLimits{}.lowSpeedTimeSeconds, 60);
  // Limits far below the defaults keep the test short: both calls are expected to give up after 1
  // s without data, where the default of 60 s would break the bound of 10 s at the end.
  const varn::TransferLimits limits{3, 1, 300, 120, 65536};

  varntest::SilentListener silent;
  auto started = std::chrono::steady_clock::now();
  std::string err;
  EXPECT_FALSE(varn::httpGet(silent.base() + "/x", nullptr, nullptr, &err, "", nullptr, limits));
  EXPECT_EQ(err, "curl: Timeout was reached (no data for 1 s)");
  err.clear();
  EXPECT_FALSE(varn::httpPost(silent.base() + "/x", "", nullptr, &err, limits));
  EXPECT_EQ(err, "curl: Timeout was reached (no data for 1 s)");
  // The cast drops fractions, so 9.9 s counts as 9 and passes, while 10.0 s fails.
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  EXPECT_LT(seconds, 10);
}

// The streaming PUT sends the file's bytes with their length, the token and
// the content type, and hands back the answer whatever its status; a path
// that is no readable file is refused before anything is sent.
TEST(HttpPutFile, SendsTheFileAndReturnsTheAnswer) {
  TestHttpServer server([](const HttpRequest& r) {
    // The answer repeats the target, so each case can tell that the body it got belongs to its own
    // request.
    return HttpResponse{r.target == "/refused" ? 403 : 201, {}, "stored " + r.target};
  });
  qbtest::TempDir dir("http-put");
  // 3145745 bytes, far more than the 65536 the server takes in one read and no multiple of it, so
  // the body has to be put together from many reads.
  const std::string bytes = qbtest::randomBytes(3 * 1024 * 1024 + 17, 77);
  qbtest::writeFile(dir / "build.zip", bytes);
  qbtest::writeFile(dir / "empty", "");

  // sent is what should arrive at the server. An empty token or type means that the matching
  // header is expected to be absent.
  struct Case {
    std::string target, file, token, type;
    long status;
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"/up", "build.zip", "tok", "application/zip", 201, bytes},
      {"/refused", "build.zip", "", "", 403, bytes},
      {"/none", "empty", "", "text/plain", 201, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    long status = 0;
    std::string body, err;
    ASSERT_TRUE(varn::httpPutFile(server.base() + c.target, c.token, (dir / c.file).string(),
                                  c.type, &status, &body, &err))
        << err;
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(body, "stored " + c.target);
    // Calls run one after another, so the last record is this case's. It is copied because
    // requests() returns a temporary, and a reference into it would dangle.
    const HttpRequest seen = server.requests().back();
    EXPECT_EQ(seen.method, "PUT");
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(c.sent.size()));
    // Compared as a boolean so that a mismatch reports a size instead of printing megabytes of
    // binary data.
    EXPECT_TRUE(seen.body == c.sent) << seen.body.size() << " bytes arrived";
    EXPECT_EQ(seen.header("Authorization"), c.token.empty() ? "" : "Bearer " + c.token);
    // header() cannot tell an absent header from an empty one, so presence is checked separately.
    EXPECT_EQ(seen.hasHeader("Content-Type"), !c.type.empty());
    EXPECT_EQ(seen.header("Content-Type"), c.type);
  }

  const std::size_t sent = server.requests().size();
  // The directory is a case of its own because Linux lets a directory be opened for reading,
  // although its bytes cannot be read.
  for (const std::string& bad : {(dir / "missing").string(), dir.str()}) {
    long status = -3;
    std::string err;
    EXPECT_FALSE(varn::httpPutFile(server.base() + "/x", "", bad, "", &status, nullptr, &err));
    EXPECT_EQ(err, "cannot open " + bad);
    EXPECT_EQ(status, -3);
  }
  EXPECT_EQ(server.requests().size(), sent);
}

// An answer that announces more than its budget is refused on its head, not
// after whatever body the peer sends or withholds.
TEST(HttpGet, AnnouncedLengthBeyondTheBudgetIsRefusedAtOnce) {
  TestHttpServer server([](const HttpRequest&) {
    // The head announces 10 GiB but 8 bytes follow before the connection closes. Without a check
    // on the head, the transfer would end as a partial file with those bytes delivered.
    return HttpResponse{200, {{"Content-Length", "10737418240"}}, "a little"};
  });
  // 1 << 20 is the 1048576 named in the expected message.
  const varn::TransferBudget budget{1 << 20, 0};
  std::string body, err;
  long status = 0;
  EXPECT_FALSE(varn::httpGet(server.base() + "/chunk", &body, &status, &err, "", &budget));
  EXPECT_EQ(err, "curl: answer larger than 1048576 bytes");
  EXPECT_EQ(body, "");
}

// An answer that announces its length lands in one buffer of exactly that
// length. The length is only believed as far as the bytes go: an answer
// that holds more than it announced is cut there, one that holds less fails,
// and one without a length is read to its end.
TEST(HttpGet, AnAnnouncedBodyLandsInOneBufferAndAWrongLengthNeverPassesForIt) {
  const std::string sent = qbtest::randomBytes(3000001, 7);
  const std::string size = std::to_string(sent.size());
  struct Case {
    const char* name;
    std::string announced;  // "" for none
    bool answered;
    std::string body;
    std::string err;
  } cases[] = {
      {"announced as it is", size, true, sent, ""},
      {"announced shorter", "1000", true, sent.substr(0, 1000), ""},
      {"announced longer", std::to_string(sent.size() + 1000), false, "",
       "curl: Transferred a partial file"},
      {"not announced", "", true, sent, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest&) {
      // An empty length makes the server leave the header out, so the end of the connection marks
      // the end of the body.
      return HttpResponse{200, {{"Content-Length", c.announced}}, sent};
    });
    // 17 << 20 is 17825792, above the largest announced length of 3001001, so the budget decides
    // none of these cases.
    const varn::TransferBudget budget{17 << 20, 0};
    std::string body, err;
    long status = 0;
    EXPECT_EQ(varn::httpGet(server.base() + "/chunk", &body, &status, &err, "", &budget),
              c.answered);
    EXPECT_EQ(err, c.err);
    // After a failure the status and whatever part of the body arrived are left unchecked.
    if (!c.answered) continue;
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == c.body) << body.size() << " bytes";
    if (!c.announced.empty()) {
      // Equal capacity and size, 1000 or 3000001 here, show that the buffer was sized once from
      // the announced length; growing step by step would usually leave spare room. Without a
      // length that growth is allowed, so the check is skipped.
      EXPECT_EQ(body.capacity(), body.size());
    }
  }
}

}  // namespace
