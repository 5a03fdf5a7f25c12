// Browser sign-in against a stand-in that redirects the browser back as the
// server does, with the browser played by an HTTP client on its own thread.
#include "quillbeck/sso_login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QUrlQuery>
#include <future>

#include "client_testing.h"
#include "quillbeck/config.h"

namespace {

using qbclient::str;
using qbclient::TestListener;

// These are 92 bytes, the Content-Length that the first test expects with this page.
const std::string kNothing =
    "<!doctype html><meta charset=utf-8><title>Quillbeck</title><body>Nothing to see here.</body>";

// Runs the browser's steps on a thread while this thread's event loop runs.
template <typename F>
auto browse(F steps) -> decltype(steps()) {
  // The async policy is required: a deferred task would never report ready, and the loop below
  // would spin for ever. The sign-in answers from this thread's event loop, so waiting here
  // without running events would leave the browser's request unanswered. Steps may capture the
  // caller's locals by reference, as this function does not return before they are done.
  auto result = std::async(std::launch::async, steps);
  QEventLoop loop;
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // Handles events for up to 20 ms, then looks at the browser's thread again.
    loop.processEvents(QEventLoop::AllEvents, 20);
  }
  return result.get();
}

// The stand-in: /api/sso/start sends the browser back to the loopback port
// with the code "c+1 2" and the client state; the handoff answers by code.
class StandIn {
 public:
  StandIn()
      : listener_([this](const std::string& request) {
          if (request.rfind("GET /api/sso/start?", 0) == 0) {
            // Cuts the target out of the request line: "GET /api/sso/start?port=5 HTTP/1.1" gives
            // "/api/sso/start?port=5". The search starts at 4 to skip the blank after GET.
            const std::string target = request.substr(4, request.find(' ', 4) - 4);
            // The host is a filler that makes the target a full URL; only the query is read.
            const QUrlQuery q(QUrl(QString::fromStdString("http://x" + target)));
            return std::string(
                       "HTTP/1.1 302 Found\r\nContent-Length: 0\r\nLocation: http://127.0.0.1:") +
                   str(q.queryItemValue("port")) + "/?handoff=" + code_ +
                   "&client_state=" + str(q.queryItemValue("client_state")) + "\r\n\r\n";
          }
          if (request.rfind("POST /api/sso/handoff", 0) == 0) return handoffAnswer_;
          return TestListener::answer(404, "{}");
        }) {}
  std::string url() const { return listener_.url(); }
  // Picks the redemptions out of all requests seen, so tests can count them without the browser's
  // visit to the start address.
  std::vector<std::string> handoffs() const {
    std::vector<std::string> out;
    for (const std::string& r : listener_.requests()) {
      if (r.rfind("POST /api/sso/handoff", 0) == 0) out.push_back(r);
    }
    return out;
  }
  // Already percent-encoded, as it is pasted into the Location header unchanged. The plus sign and
  // the blank show whether the sign-in decodes the code exactly once.
  std::string code_ = "c%2B1%202";
  // Read anew for each handoff, so a test can replace it after construction, before the browser
  // sets off.
  std::string handoffAnswer_ = TestListener::answer(
      200,
      R"({"schema_version":1,"token":"T0k3n","token_name":"sso-m","user":"ann","role":"member","groups":[],"channels":["a"]})");

 private:
  // Declared last so that the code and the answer, which its handler reads, are built before it
  // and destroyed after it.
  TestListener listener_;
};

// The browser: follows the stand-in's redirect and returns the final page.
std::string followStart(const std::string& browserUrl) {
  // The redirect is taken by hand: the first reply must be the 302 itself. Anything else comes
  // back as text, which then shows up in the caller's failed page check.
  qbserver::HttpResult start = qbserver::get(browserUrl);
  if (start.status != 302) return "start answered " + std::to_string(start.status);
  return qbserver::get(start.headers["location"]).body;
}

// Sends the pieces as they are over a plain socket, so a test can split or leave unfinished a
// request head. It reads until the other side closes, so it relies on the listener ending the
// connection after its answer. A failed connect gives "(refused)".
std::string rawRequest(int port, const std::vector<std::string>& pieces) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "(refused)";
  }
  // The listener may answer and close before everything is sent, as with an overlong head.
  // MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that would end the test
  // program.
  for (const std::string& piece : pieces) {
    ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    // The pause makes it likely that each piece arrives as a read of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

// Text without a blank line comes back whole, so "(refused)" stays visible in comparisons.
std::string bodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? answer : answer.substr(end + 4);
}

int portOf(const QString& browserUrl) {
  return QUrlQuery(QUrl(browserUrl)).queryItemValue("port").toInt();
}

TEST(ClientSsoLogin, BrowserComesBackAndTheCodeIsRedeemed) {
  StandIn standIn;
  quillbeck::SsoLogin login;
  QString browserUrl, error;
  // The two extra slashes must not reach the browser's address; the pattern below allows just one
  // before "api".
  ASSERT_TRUE(login.start(QString::fromStdString(standIn.url() + "//"), browserUrl, error))
      << str(error);
  // The base is escaped because its dots would otherwise match any character. The state has to be
  // exactly 32 letters or digits.
  const QRegularExpression shape("^" +
                                 QRegularExpression::escape(QString::fromStdString(standIn.url())) +
                                 "/api/sso/start\\?port=[0-9]+&client_state=[A-Za-z0-9]{32}$");
  EXPECT_TRUE(shape.match(browserUrl).hasMatch()) << str(browserUrl);
  const int port = portOf(browserUrl);

  // Set up before any browsing, since the signal can fire while browse runs the event loop.
  QSignalSpy spy(&login, &quillbeck::SsoLogin::finished);
  // Requests that do not carry this sign-in's state get the neutral page.
  for (const std::string& target : {std::string("/favicon.ico"), std::string("/?handoff=x"),
                                    std::string("/?handoff=x&client_state=ABC")}) {
    // The three targets have no query, a code without a state, and a code with a wrong state.
    const std::string answer = browse(
        [&] { return rawRequest(port, {"GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"}); });
    EXPECT_EQ(bodyOf(answer), kNothing) << target;
    EXPECT_NE(answer.find("Content-Length: 92\r\n"), std::string::npos) << answer;
  }
  // A head of 4096 bytes without its end is answered at once.
  EXPECT_EQ(bodyOf(browse([&] { return rawRequest(port, {"GET /" + std::string(5000, 'a')}); })),
            kNothing);
  // Stray requests neither redeem a code nor end the sign-in: the real redirect below still
  // succeeds on the same port.
  EXPECT_TRUE(standIn.handoffs().empty());
  EXPECT_TRUE(spy.isEmpty());

  const std::string page = browse([&] { return followStart(str(browserUrl)); });
  EXPECT_NE(page.find("<h2>Signed in</h2>"), std::string::npos) << page;
  EXPECT_EQ(page.size(), 344u);
  // The signal may already have come during browse. Waiting then would look for a second one and
  // run into the time-out.
  if (spy.isEmpty()) {
    ASSERT_TRUE(spy.wait(30000));
  }
  ASSERT_EQ(spy.size(), 1);
  // The signal carries success, the server's answer and the error text, in that order.
  EXPECT_TRUE(spy[0][0].toBool());
  EXPECT_EQ(str(spy[0][1].toJsonObject()["token"].toString()), "T0k3n");
  EXPECT_EQ(spy[0][2].toString(), QString());

  const std::vector<std::string> handoffs = standIn.handoffs();
  ASSERT_EQ(handoffs.size(), 1u);
  // The code "c%2B1%202" from the address arrives decoded in the JSON body.
  EXPECT_EQ(bodyOf(handoffs[0]), R"({"code":"c+1 2"})");
  EXPECT_NE(handoffs[0].find("Content-Type: application/json"), std::string::npos);
  // The code alone stands for the user here; there is no token yet to send.
  EXPECT_EQ(handoffs[0].find("Authorization"), std::string::npos);
  // The listener is closed once a code was taken.
  EXPECT_EQ(browse([&] { return rawRequest(port, {"GET /?handoff=y HTTP/1.1\r\n\r\n"}); }),
            "(refused)");
}

TEST(ClientSsoLogin, HeadSplitOverPackets) {
  StandIn standIn;
  quillbeck::SsoLogin login;
  QString browserUrl, error;
  ASSERT_TRUE(login.start(QString::fromStdString(standIn.url()), browserUrl, error));
  const QString state = QUrlQuery(QUrl(browserUrl)).queryItemValue("client_state");
  QSignalSpy spy(&login, &quillbeck::SsoLogin::finished);
  // The first piece ends inside the request line, and the last CRLF completes the blank line on
  // its own. The state is complete after the first piece, yet the whole head has to be put
  // together before the answer.
  const std::string answer = browse([&] {
    return rawRequest(portOf(browserUrl), {"GET /?handoff=abc&client_state=" + str(state),
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n", "\r\n"});
  });
  EXPECT_NE(bodyOf(answer).find("Signed in"), std::string::npos) << answer;
  if (spy.isEmpty()) {
    ASSERT_TRUE(spy.wait(30000));
  }
  EXPECT_EQ(bodyOf(standIn.handoffs().at(0)), R"({"code":"abc"})");
}

TEST(ClientSsoLogin, RefusedOrEmptyRedemptions) {
  struct Case {
    const char* label;
    std::string answer;
    std::string error;
  };
  // An error status brings the server's own text and the number. A 200 still fails when the token
  // is empty or the body is no JSON, and then the message names no status.
  const Case cases[] = {
      {"spent code", TestListener::answer(400, R"({"error":"unknown or expired handoff code"})"),
       "sign-in failed (HTTP 400): unknown or expired handoff code"},
      {"no token", TestListener::answer(200, R"({"user":"ann","token":""})"),
       "sign-in failed: the server's answer holds no token"},
      {"not JSON", TestListener::answer(200, "<html>ok</html>", "text/html"),
       "sign-in failed: the server's answer holds no token"},
  };
  for (const Case& c : cases) {
    StandIn standIn;
    // Has to be in place before the browser starts, as the redemption follows straight from its
    // redirect.
    standIn.handoffAnswer_ = c.answer;
    quillbeck::SsoLogin login;
    QString browserUrl, error;
    ASSERT_TRUE(login.start(QString::fromStdString(standIn.url()), browserUrl, error));
    QSignalSpy spy(&login, &quillbeck::SsoLogin::finished);
    browse([&] { return followStart(str(browserUrl)); });
    if (spy.isEmpty()) {
      ASSERT_TRUE(spy.wait(30000)) << c.label;
    }
    EXPECT_FALSE(spy[0][0].toBool()) << c.label;
    // A failed sign-in hands over no part of the answer, not even the user name that the "no
    // token" reply holds.
    EXPECT_TRUE(spy[0][1].toJsonObject().isEmpty()) << c.label;
    EXPECT_EQ(str(spy[0][2].toString()), c.error) << c.label;
  }

  // A server that cannot be reached for the handoff.
  quillbeck::SsoLogin login;
  QString browserUrl, error;
  const std::string dead = "http://127.0.0.1:" + std::to_string(qbclient::closedPort());
  // Starting succeeds although the server is down, because it only opens the local port and builds
  // the address.
  ASSERT_TRUE(login.start(QString::fromStdString(dead), browserUrl, error));
  const QString state = QUrlQuery(QUrl(browserUrl)).queryItemValue("client_state");
  QSignalSpy spy(&login, &quillbeck::SsoLogin::finished);
  // The dead server cannot redirect, so the browser's return to the local port is made by hand
  // with the right state.
  browse([&] {
    return rawRequest(portOf(browserUrl),
                      {"GET /?handoff=z&client_state=" + str(state) + " HTTP/1.1\r\n\r\n"});
  });
  if (spy.isEmpty()) {
    ASSERT_TRUE(spy.wait(30000));
  }
  EXPECT_EQ(str(spy[0][2].toString()), "sign-in failed: Connection refused");
}

TEST(ClientSsoLogin, CancelClosesTheListener) {
  quillbeck::SsoLogin login;
  QString browserUrl, error;
  ASSERT_TRUE(login.start("http://127.0.0.1:1", browserUrl, error));
  QSignalSpy spy(&login, &quillbeck::SsoLogin::finished);
  login.cancel();
  // The browse call also runs the event loop, so a finished signal queued by the cancel would have
  // been delivered before the spy is checked.
  EXPECT_EQ(
      browse([&] { return rawRequest(portOf(browserUrl), {"GET /?handoff=q HTTP/1.1\r\n\r\n"}); }),
      "(refused)");
  EXPECT_TRUE(spy.isEmpty());
}

TEST(ClientStoreSignIn, WritesTheTokenForThatServerOnly) {
  qbclient::ConfigDir cfg;
  const QJsonObject signedIn{{"token", "NEW"}, {"user", "ann"}};
  // Nothing without a token, and no file appears.
  EXPECT_FALSE(quillbeck::storeSignIn("http://a", QJsonObject{{"user", "ann"}}, ""));
  EXPECT_FALSE(QFile::exists(cfg.file()));

  ASSERT_TRUE(quillbeck::saveConfig(QJsonDocument::fromJson(R"({"schema_version":2,
    "servers":[{"server":"http://a","token":"old","install_root":"/kept"}],
    "subscriptions":[{"name":"m","server":"http://a/","token":"old","managed":true},
                     {"name":"u","server":"http://a","token":"old"},
                     {"name":"o","server":"http://b","token":"other"}]})")
                                        .object()));
  ASSERT_TRUE(quillbeck::storeSignIn("http://a/", signedIn, ""));
  QJsonObject config = quillbeck::loadConfig();
  // The whole entry is compared: the token is replaced and the sso mark added, while the empty
  // root passed in leaves "/kept" alone.
  EXPECT_EQ(
      quillbeck::findServer(config, "http://a"),
      (QJsonObject{
          {"server", "http://a"}, {"token", "NEW"}, {"install_root", "/kept"}, {"sso", true}}));
  QStringList tokens;
  for (const QJsonValue& v : qbclient::configSubscriptions(config))
    tokens << v.toObject()["token"].toString();
  EXPECT_EQ(tokens, QStringList({"NEW", "NEW", "other"}));
  // The configuration saved above names no top-level server, so this sign-in supplies it, without
  // the trailing slash.
  EXPECT_EQ(str(config["server"].toString()), "http://a");

  // A new server gets the default root; the top-level server stays.
  ASSERT_TRUE(quillbeck::storeSignIn("http://c", signedIn, ""));
  config = quillbeck::loadConfig();
  EXPECT_EQ(quillbeck::findServer(config, "http://c")["install_root"].toString(),
            QDir::homePath() + "/Quillbeck-Builds");
  EXPECT_EQ(str(config["server"].toString()), "http://a");
  // A root that is given replaces the stored one, and a relative path is made absolute against the
  // current folder.
  ASSERT_TRUE(quillbeck::storeSignIn("http://c", signedIn, "rel/root"));
  EXPECT_EQ(quillbeck::findServer(quillbeck::loadConfig(), "http://c")["install_root"].toString(),
            QDir::current().absoluteFilePath("rel/root"));
}

}  // namespace
