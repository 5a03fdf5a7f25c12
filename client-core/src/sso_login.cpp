/*
 * Signs a user in through the browser. start() listens on a loopback port and builds a URL that
 * carries the port and a random client state. The browser comes back to that port with a handoff
 * code, and the first request with a code and the matching state is exchanged at the server for a
 * token. The outcome is reported through finished(). done_ is shared by cancel() and the request
 * handler, and once it is set no code is accepted. storeSignIn() is a separate step that writes a
 * result's token to the config.
 */
#include "quillbeck/sso_login.h"

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "quillbeck/config.h"
#include "quillbeck/same_server.h"

namespace quillbeck {

namespace {

constexpr int kHeadLimit = 4096;

// The script replaces the page's address with "/", so the handoff code and client state do not
// stay in the address bar or the history entry.
const QByteArray kSignedInPage = QByteArrayLiteral(
    "<!doctype html><meta charset=utf-8><title>Quillbeck</title><body "
    "style='font-family:system-ui;background:#060a14;color:#dce7f5;display:grid;place-items:center;"
    "height:100vh;margin:0'><div style='text-align:center'><h2>Signed in</h2><p>You can close this "
    "window and return to Quillbeck.</p></div><script>history.replaceState(null,'','/')</script>");
const QByteArray kNothingPage = QByteArrayLiteral(
    "<!doctype html><meta charset=utf-8><title>Quillbeck</title><body>Nothing to see here.</body>");

// Content-Length counts the bytes of the page, so it stays right if a page gains non-ASCII text.
QByteArray pageAnswer(const QByteArray& page) {
  return QByteArrayLiteral(
             "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: "
             "close\r\nContent-Length: ") +
         QByteArray::number(page.size()) + QByteArrayLiteral("\r\n\r\n") + page;
}

// 32 random letters and digits.
QString randomState() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  QString state;
  for (int i = 0; i < 32; ++i) {
    // bounded(62) gives 0 to 61, which covers the 26 + 26 + 10 characters and never the
    // terminating zero.
    state += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
  }
  return state;
}

}  // namespace

SsoLogin::SsoLogin(QObject* parent) : QObject(parent) {}

// Returns once the listener is up; the rest runs from the event loop. browserUrl is set only on
// success, error only on failure.
bool SsoLogin::start(const QString& server, QString& browserUrl, QString& error) {
  server_ = normalizedServer(server);
  listener_ = new QTcpServer(this);
  // Port 0 lets the system pick a free port, so serverPort() is known only after this call.
  if (!listener_->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
    error = QStringLiteral("could not open a loopback port: %1").arg(listener_->errorString());
    return false;
  }
  clientState_ = randomState();
  browserUrl = ApiClient::url(server_, api::ssoStart(listener_->serverPort(), clientState_))
                   .toString(QUrl::FullyEncoded);
  connect(listener_, &QTcpServer::newConnection, this, &SsoLogin::onNewConnection);
  return true;
}

// Works before start() too, when there is no listener. A connection already accepted still gets an
// answer, but its code is ignored.
void SsoLogin::cancel() {
  done_ = true;
  if (listener_) listener_->close();
}

void SsoLogin::onNewConnection() {
  while (QTcpSocket* connection = listener_->nextPendingConnection()) {
    connect(connection, &QTcpSocket::readyRead, this,
            [this, connection] { onLoopbackRequest(connection); });
  }
}

void SsoLogin::onLoopbackRequest(QTcpSocket* connection) {
  // Peeking leaves the bytes in the socket, so a head that arrives in pieces is seen from its
  // start at the next readyRead.
  const QByteArray head = connection->peek(kHeadLimit);
  // Waits for the blank line that ends the head, but no further than 4096 bytes.
  if (!head.contains("\r\n\r\n") && head.size() < kHeadLimit) return;
  const QByteArray request = connection->readAll();
  QString target;
  const qsizetype first = request.indexOf(' ');
  const qsizetype second = first < 0 ? -1 : request.indexOf(' ', first + 1);
  // The target lies between the first two spaces: in "GET /?handoff=a HTTP/1.1" they are at 3 and
  // 15, so 11 characters from 4 give "/?handoff=a". Without two spaces it stays empty, and so does
  // the code.
  if (second > first) target = QString::fromLatin1(request.mid(first + 1, second - first - 1));
  const QUrlQuery query(QUrl(QStringLiteral("http://127.0.0.1") + target, QUrl::TolerantMode));
  const QString code = query.queryItemValue(QStringLiteral("handoff"), QUrl::FullyDecoded);
  const QString state = query.queryItemValue(QStringLiteral("client_state"), QUrl::FullyDecoded);
  // Only the browser that this sign-in sent out carries its client state.
  const bool post = !code.isEmpty() && !done_ && state == clientState_;

  // Later bytes on this connection must not run the handler a second time.
  connection->disconnect(this);
  connection->write(pageAnswer(post ? kSignedInPage : kNothingPage));
  // The connection goes once the page has been sent.
  connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
  connection->disconnectFromHost();
  // A peer that has already gone sends no further disconnected signal, so the socket is released
  // here.
  if (connection->state() == QAbstractSocket::UnconnectedState) connection->deleteLater();
  if (!post) return;

  // Set before the request goes out, so a repeat of the same URL on another open connection gets
  // the neutral page and the code is sent once.
  done_ = true;
  listener_->close();
  ApiOptions options = apiOptions;
  options.noDataTimeoutMs = transferTimeoutMs;
  ApiClient(network_, options)
      .send(server_, SendableToken(), api::ssoHandoff(code), QStringLiteral("sign-in"), this,
            [this](const ApiAnswer& answer) { onHandoffAnswer(answer); });
}

void SsoLogin::onHandoffAnswer(const ApiAnswer& answer) {
  if (!answer.ok) {
    emit finished(false, QJsonObject(), answer.error);
    return;
  }
  const QJsonValue token = answer.json.value(QStringLiteral("token"));
  // A successful answer without a usable token counts as a failed sign-in, so finished(true)
  // always comes with a non-empty one.
  if (!token.isString() || token.toString().isEmpty()) {
    emit finished(false, QJsonObject(),
                  QStringLiteral("sign-in failed: the server's answer holds no token"));
    return;
  }
  emit finished(true, answer.json, QString());
}

bool storeSignIn(const ConfigStore& store, const QString& signedInAt, const QJsonObject& result,
                 const QString& installRoot, QString* error, const ServerMatch* match,
                 ServerChanges* changes) {
  const QString token = result.value(QStringLiteral("token")).toString();
  // Nothing is stored without a token, and error is left untouched in this case.
  if (token.isEmpty()) return false;
  // An empty install root keeps the entry's own, else the default root.
  const auto root = [&](const Config& config) {
    // Looks the entry up in the config it is handed, not in one read beforehand.
    QString chosen = installRoot;
    if (chosen.isEmpty()) {
      const ServerEntry* entry = config.findServer(signedInAt);
      if (entry) chosen = entry->installRoot;
    }
    return effectiveInstallRoot(chosen);
  };
  return storeGrant(store, signedInAt, token, TokenSource::SignIn, root, match, changes, error);
}

bool storeSignIn(const QString& server, const QJsonObject& result, const QString& installRoot) {
  return storeSignIn(ConfigStore(), server, result, installRoot);
}

}  // namespace quillbeck
