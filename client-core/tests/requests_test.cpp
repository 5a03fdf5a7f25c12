// Request addresses, the bearer header and the failure text of a reply, with
// the real quillbeckd, a closed port and a listener that misbehaves.
#include "quillbeck/requests.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

#include "client_testing.h"
#include "scoped_env.h"

namespace {

using qbclient::str;
using qbclient::TestListener;

// The failure text of a GET of the URL, or "(no error)".
std::string failureOf(const QUrl& url, const QString& token = {}, int timeoutMs = 60000) {
  QNetworkAccessManager network;
  QNetworkReply* reply = network.get(
      quillbeck::authorizedRequest(url, qbclient::sendable(url.toString(), token), timeoutMs));
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  std::string text = reply->error() == QNetworkReply::NoError
                         ? "(no error)"
                         : str(quillbeck::replyErrorText(reply, "'a': sync"));
  delete reply;
  return text;
}

TEST(ClientRequests, AddressesAndHeaders) {
  EXPECT_EQ(quillbeck::apiUrl("http://h:1//", "/api/me").toString(), "http://h:1/api/me");
  EXPECT_EQ(quillbeck::apiUrl("http://h:1", "/api/me").toString(), "http://h:1/api/me");
  // Names go into the path percent-encoded, so they cannot change the route.
  const QString path = "/api/channels/" + quillbeck::pathSegment("a/../b?x=1#y %");
  EXPECT_EQ(quillbeck::apiUrl("http://h", path).toString(QUrl::FullyEncoded).toStdString(),
            "http://h/api/channels/a%2F..%2Fb%3Fx%3D1%23y%20%25");

  QNetworkRequest anonymous =
      quillbeck::authorizedRequest(QUrl("https://h/api/me"), qbclient::sendable("https://h", ""));
  EXPECT_FALSE(anonymous.hasRawHeader("Authorization"));
  EXPECT_EQ(anonymous.transferTimeout(), 60000);
  QNetworkRequest bearer = quillbeck::authorizedRequest(QUrl("https://h/api/me"),
                                                        qbclient::sendable("https://h", "tök"));
  EXPECT_EQ(bearer.rawHeader("Authorization"), QByteArray("Bearer t\xc3\xb6k"));
}

// A released token goes on requests to the origin of the server it was
// released for, and on no other: not another port, scheme or host.
TEST(ClientRequests, ATokenGoesOnlyToTheServerItWasReleasedFor) {
  const quillbeck::SendableToken token = qbclient::sendable("https://h:8443/base/", "t");
  ASSERT_FALSE(token.isEmpty());
  const struct {
    const char* url;
    bool carries;
  } cases[] = {
      {"https://h:8443/api/me", true},
      {"https://H:8443/api/builds?x=1", true},
      {"https://h/api/me", false},
      {"https://h:8444/api/me", false},
      {"http://h:8443/api/me", false},
      {"https://h.evil:8443/api/me", false},
      {"https://evil/?https://h:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const QNetworkRequest request = quillbeck::authorizedRequest(QUrl(c.url), token);
    EXPECT_EQ(request.rawHeader("Authorization"),
              c.carries ? QByteArray("Bearer t") : QByteArray());
    EXPECT_EQ(token.tokenFor(QUrl(c.url)), c.carries ? QString("t") : QString());
  }
  EXPECT_EQ(quillbeck::authorizedRequest(QUrl("https://h:8443/api/me"), quillbeck::SendableToken())
                .rawHeader("Authorization"),
            QByteArray());
}

TEST(ClientRequests, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"http://h:8080", "http://h:8080/", true},
      {"http://H:8080", "http://h:8080", true},
      {"http://h", "http://h:80", true},
      {"https://h", "https://h:443/", true},
      {"http://h", "https://h", false},
      {"http://h:8080", "http://h:8081", false},
      {"http://h", "http://h.evil", false},
      {"http://h", "", false},
      {"", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quillbeck::sameOrigin(c.a, c.b), c.same) << c.a << " " << c.b;
}

TEST(ClientRequests, FailureTexts) {
  qbclient::Team team;
  // The server's own error text.
  EXPECT_EQ(failureOf(quillbeck::apiUrl(team.url(), "/api/me"), "wrong"),
            "'a': sync failed (HTTP 401): missing or invalid token");
  EXPECT_EQ(failureOf(quillbeck::apiUrl(team.url(), "/api/me"),
                      QString::fromStdString(team.adminToken())),
            "(no error)");

  // No answer at all: the network's text, no status.
  const std::string refused =
      failureOf(QUrl("http://127.0.0.1:" + QString::number(qbclient::closedPort()) + "/api/me"));
  EXPECT_EQ(refused, "'a': sync failed: Connection refused");

  TestListener listener([](const std::string& request) {
    if (request.find("/html") != std::string::npos) {
      return TestListener::answer(500, "<html>oops</html>", "text/html");
    }
    if (request.find("/number") != std::string::npos) {
      return TestListener::answer(403, R"({"error": 42})");
    }
    return std::string();  // never answers
  });
  const std::string html = failureOf(QUrl(QString::fromStdString(listener.url() + "/html")));
  EXPECT_EQ(html.rfind("'a': sync failed (HTTP 500): ", 0), 0u) << html;
  EXPECT_NE(html.find("Internal Server Error"), std::string::npos) << html;
  EXPECT_EQ(failureOf(QUrl(QString::fromStdString(listener.url() + "/number"))),
            "'a': sync failed (HTTP 403): ");
  // A server that stops sending fails after the transfer time-out.
  const std::string stalled =
      failureOf(QUrl(QString::fromStdString(listener.url() + "/stall")), {}, 500);
  EXPECT_EQ(stalled.rfind("'a': sync failed: ", 0), 0u) << stalled;
}

TEST(ClientRequests, RedirectsStayOnTheSameServer) {
  TestListener other([](const std::string&) { return TestListener::answer(200, "{}"); });
  TestListener server([&other](const std::string& request) {
    if (request.rfind("GET /api/here ", 0) == 0) return TestListener::answer(200, "{}");
    const std::string to = request.find("/away") != std::string::npos ? other.url() : "";
    return "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: " + to + "/api/here\r\n\r\n";
  });
  const QString base = QString::fromStdString(server.url());
  const std::string away = failureOf(QUrl(base + "/away"), "secret");
  EXPECT_EQ(away.rfind("'a': sync failed", 0), 0u) << away;
  EXPECT_TRUE(other.requests().empty());
  // Within the server the redirect is followed, token and all.
  EXPECT_EQ(failureOf(QUrl(base + "/near"), "secret"), "(no error)");
  const std::vector<std::string> seen = server.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[2].rfind("GET /api/here ", 0), 0u) << seen[2];
  EXPECT_NE(seen[2].find("Authorization: Bearer secret"), std::string::npos);
}

// Requests sent through Qt's own network manager take the proxy that every
// other transfer takes, read from the environment as curl reads it: a
// loopback address goes through the proxy too unless no_proxy names it.
TEST(ClientRequests, TheNetworkManagersRequestsTakeTheEnvironmentsProxy) {
  TestListener proxy([](const std::string&) { return TestListener::answer(200, "proxied"); });
  TestListener server([](const std::string&) { return TestListener::answer(200, "direct"); });
  const struct {
    const char* what;
    std::string noProxy;
    std::string body;
  } cases[] = {
      {"through the proxy", "", "proxied"},
      {"no_proxy names the server", "example.org,127.0.0.1", "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const qbclient::ScopedEnv http("http_proxy", proxy.url());
    const qbclient::ScopedEnv noProxy("no_proxy", c.noProxy);
    const qbclient::ScopedEnv upperNoProxy("NO_PROXY", "");
    QNetworkAccessManager network;
    quillbeck::takeTransferProxies(network);
    quillbeck::takeTransferProxies(network);  // a second call changes nothing
    QNetworkReply* reply = network.get(quillbeck::authorizedRequest(
        QUrl(QString::fromStdString(server.url() + "/x")), quillbeck::SendableToken()));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    EXPECT_EQ(reply->readAll().toStdString(), c.body);
    delete reply;
  }
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0].rfind("GET " + server.url() + "/x HTTP/1.1", 0), 0u)
      << proxy.requests()[0];
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
