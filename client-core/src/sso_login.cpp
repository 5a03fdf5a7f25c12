#include "quillbeck/sso_login.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include "quillbeck/config.h"

namespace quillbeck {

namespace {

constexpr int kHeadLimit = 4096;

const QByteArray kSignedInPage = QByteArrayLiteral(
    "<!doctype html><meta charset=utf-8><title>Quillbeck</title><body "
    "style='font-family:system-ui;background:#060a14;color:#dce7f5;display:grid;place-items:center;"
    "height:100vh;margin:0'><div style='text-align:center'><h2>Signed in</h2><p>You can close this "
    "window and return to Quillbeck.</p></div><script>history.replaceState(null,'','/')</script>");
const QByteArray kNothingPage = QByteArrayLiteral(
    "<!doctype html><meta charset=utf-8><title>Quillbeck</title><body>Nothing to see here.</body>");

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
    state += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(62)]);
  }
  return state;
}

}  // namespace

SsoLogin::SsoLogin(QObject* parent) : QObject(parent) {}

bool SsoLogin::start(const QString& server, QString& browserUrl, QString& error) {
  server_ = normalizedServer(server);
  listener_ = new QTcpServer(this);
  if (!listener_->listen(QHostAddress(QHostAddress::LocalHost), 0)) {
    error = QStringLiteral("could not open a loopback port: %1").arg(listener_->errorString());
    return false;
  }
  clientState_ = randomState();
  browserUrl = server_ + QStringLiteral("/api/sso/start?port=%1&client_state=%2")
                             .arg(listener_->serverPort())
                             .arg(clientState_);
  connect(listener_, &QTcpServer::newConnection, this, &SsoLogin::onNewConnection);
  return true;
}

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
  const QByteArray head = connection->peek(kHeadLimit);
  if (!head.contains("\r\n\r\n") && head.size() < kHeadLimit) return;
  const QByteArray request = connection->readAll();
  QString target;
  const qsizetype first = request.indexOf(' ');
  const qsizetype second = first < 0 ? -1 : request.indexOf(' ', first + 1);
  if (second > first) target = QString::fromLatin1(request.mid(first + 1, second - first - 1));
  const QUrlQuery query(QUrl(QStringLiteral("http://127.0.0.1") + target, QUrl::TolerantMode));
  const QString code = query.queryItemValue(QStringLiteral("handoff"), QUrl::FullyDecoded);
  const QString state = query.queryItemValue(QStringLiteral("client_state"), QUrl::FullyDecoded);
  // Only the browser that this sign-in sent out carries its client state.
  const bool post = !code.isEmpty() && !done_ && state == clientState_;

  connection->disconnect(this);
  connection->write(pageAnswer(post ? kSignedInPage : kNothingPage));
  // The connection goes once the page has been sent.
  connect(connection, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
  connection->disconnectFromHost();
  if (connection->state() == QAbstractSocket::UnconnectedState) connection->deleteLater();
  if (!post) return;

  done_ = true;
  listener_->close();
  QNetworkRequest request2 = authorizedRequest(apiUrl(server_, QStringLiteral("/api/sso/handoff")),
                                               QString(), transferTimeoutMs);
  request2.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  QJsonObject body;
  body[QStringLiteral("code")] = code;
  QNetworkReply* reply =
      network_.post(request2, QJsonDocument(body).toJson(QJsonDocument::Compact));
  connect(reply, &QNetworkReply::finished, this, [this, reply] { onHandoffReply(reply); });
}

void SsoLogin::onHandoffReply(QNetworkReply* reply) {
  reply->deleteLater();
  if (reply->error() != QNetworkReply::NoError) {
    emit finished(false, QJsonObject(), replyErrorText(reply, QStringLiteral("sign-in")));
    return;
  }
  const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
  const QJsonValue token = doc.object().value(QStringLiteral("token"));
  if (!doc.isObject() || !token.isString() || token.toString().isEmpty()) {
    emit finished(false, QJsonObject(),
                  QStringLiteral("sign-in failed: the server's answer holds no token"));
    return;
  }
  emit finished(true, doc.object(), QString());
}

bool storeSignIn(const QString& server, const QJsonObject& result, const QString& installRoot) {
  const QString token = result.value(QStringLiteral("token")).toString();
  if (token.isEmpty()) return false;
  QJsonObject config = loadConfig();
  QString root = installRoot;
  if (root.isEmpty())
    root = findServer(config, server).value(QStringLiteral("install_root")).toString();
  root = effectiveInstallRoot(root);
  upsertServer(config, server, token, root);

  // Sets key to value in every element of the list that belongs to the server.
  auto setForServer = [&config, &server](const QString& list, const QString& key,
                                         const QJsonValue& value) {
    QJsonArray items = config.value(list).toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
      QJsonObject item = items.at(i).toObject();
      if (!sameServer(item.value(QStringLiteral("server")).toString(), server)) continue;
      item[key] = value;
      items[i] = item;
    }
    config[list] = items;
  };
  setForServer(QStringLiteral("servers"), QStringLiteral("sso"), true);
  // Subscriptions carry their own copy of the token.
  setForServer(QStringLiteral("subscriptions"), QStringLiteral("token"), token);
  if (config.value(QStringLiteral("server")).toString().isEmpty()) {
    config[QStringLiteral("server")] = normalizedServer(server);
  }
  return saveConfig(config);
}

}  // namespace quillbeck
