/*
 * Builds the urls and requests for calls to a server, picks the proxy they go through, and words a
 * failed reply. authorizedRequest leaves the decision on the token to the SendableToken, which
 * yields a header only for its own origin. takeTransferProxies is called on a network manager so
 * that its requests take the proxies varn::transferProxy names.
 */
#include "quillbeck/requests.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>

#include "quillbeck/config.h"
#include "varn/transfer_proxy.h"

namespace quillbeck {

// Whole seconds stay plain and others keep their fraction: 30000 gives "30 s", 1500 gives "1.5 s".
QString secondsText(int ms) {
  if (ms % 1000 == 0) return QStringLiteral("%1 s").arg(ms / 1000);
  return QStringLiteral("%1 s").arg(ms / 1000.0);
}

QUrl apiUrl(const QString& server, const QString& path) {
  return QUrl(normalizedServer(server) + path, QUrl::TolerantMode);
}

// A "/" within the name is encoded too ("a/b" gives "a%2Fb"), so the name stays one segment of a
// path.
QString pathSegment(const QString& name) {
  return QString::fromLatin1(QUrl::toPercentEncoding(name));
}

QNetworkRequest authorizedRequest(const QUrl& url, const SendableToken& token,
                                  int transferTimeoutMs) {
  QNetworkRequest request(url);
  request.setTransferTimeout(transferTimeoutMs);
  // A redirect never carries the token to another server.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::SameOriginRedirectPolicy);
  // The answer comes as it is, never compressed: each bound counts the bytes
  // that arrive, and an answer sent compressed anyway is taken as those bytes.
  request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
  const QByteArray authorization = token.authorizationFor(url);
  if (!authorization.isEmpty())
    request.setRawHeader(QByteArrayLiteral("Authorization"), authorization);
  return request;
}

namespace {

class TransferProxies : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    const QString proxy = QString::fromStdString(
        varn::transferProxy(query.url().toString(QUrl::FullyEncoded).toStdString()));
    if (proxy.isEmpty()) return {QNetworkProxy(QNetworkProxy::NoProxy)};
    // Written without its scheme it is an http proxy, at libcurl's port.
    const QUrl hop(
        proxy.contains(QStringLiteral("://")) ? proxy : QStringLiteral("http://") + proxy,
        QUrl::TolerantMode);
    const QString scheme = hop.scheme().toLower();
    const bool socks = scheme == QLatin1String("socks5") || scheme == QLatin1String("socks5h");
    // A url without a port gets 1080, and each scheme other than the two socks ones is taken as
    // http.
    return {QNetworkProxy(socks ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy, hop.host(),
                          static_cast<quint16>(hop.port(1080)), hop.userName(), hop.password())};
  }
};

}  // namespace

void takeTransferProxies(QNetworkAccessManager& network) {
  // A second call changes nothing, so the factory in place is kept.
  if (dynamic_cast<TransferProxies*>(network.proxyFactory())) return;
  // The manager owns the factory from here on.
  network.setProxyFactory(new TransferProxies);
}

QString replyErrorText(QNetworkReply* reply, const QString& words) {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  QString text = words + QStringLiteral(" failed");
  if (status > 0) text += QStringLiteral(" (HTTP %1)").arg(status);
  text += QStringLiteral(": ");
  // A closed reply gives no body, and a body without an "error" field falls back to Qt's own text.
  const QJsonDocument doc =
      QJsonDocument::fromJson(reply->isOpen() ? reply->readAll() : QByteArray());
  if (doc.isObject() && doc.object().contains(QStringLiteral("error"))) {
    text += doc.object().value(QStringLiteral("error")).toString();
  } else {
    text += reply->errorString();
  }
  return text;
}

bool sameOrigin(const QString& a, const QString& b) {
  // An address without an origin matches nothing, not even another such address.
  const QString origin = serverOrigin(a);
  return !origin.isEmpty() && origin == serverOrigin(b);
}

}  // namespace quillbeck
