// Pings of the listed servers and the version line of the server panel:
// both a plain GET of /api/version without a token, answered asynchronously.
#include "pages/servers/server_status.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QNetworkReply>
#include <QPainter>
#include <QTimer>

#include "common/server_helpers.h"
#include "quillbeck/requests.h"
#include "window/main_window.h"

namespace {

constexpr int kPingTimeoutMs = 8000;
constexpr int kVersionTimeoutMs = 6000;
// The grey dot stays at least this long after an answer.
constexpr int kStatusSettleMs = 300;

}  // namespace

ServerStatusDelegate::~ServerStatusDelegate() = default;

QColor ServerStatusDelegate::dotColour(const QString& status) {
  if (status == QStringLiteral("offline")) return QColor(192, 57, 43);
  if (status == QStringLiteral("ok")) return QColor(63, 174, 106);
  return QColor(143, 163, 191);
}

void ServerStatusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
  const QString status = index.data(Qt::UserRole + 2).toString();
  if (status.isEmpty()) return;
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setBrush(dotColour(status));
  painter->setPen(Qt::NoPen);
  painter->drawEllipse(QPointF(option.rect.right() - 14, option.rect.center().y()), 5, 5);
  painter->restore();
}

void MainWindow::setServerStatus(const QString& url, const QString& status,
                                 const QString& tooltip) {
  serverStatus[url] = status;
  serverStatusTips[url] = tooltip;
  if (!serverList) return;
  for (int i = 0; i < serverList->count(); ++i) {
    QListWidgetItem* item = serverList->item(i);
    if (item->data(Qt::UserRole).toString() == url) {
      item->setData(Qt::UserRole + 2, status);
      item->setToolTip(tooltip);
      return;
    }
  }
}

void MainWindow::pingServer(const QString& url) {
  if (url.isEmpty() || !serverList) return;
  setServerStatus(url, QStringLiteral("checking"), QStringLiteral("Checking…"));
  QNetworkRequest request(quillbeck::apiUrl(url, QStringLiteral("/api/version")));
  request.setTransferTimeout(kPingTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  QNetworkReply* reply = network.get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply, url] {
    reply->deleteLater();
    QString status = QStringLiteral("ok");
    QString tip = QStringLiteral("Reachable - the server answered");
    if (reply->error() != QNetworkReply::NoError) {
      status = QStringLiteral("offline");
      tip = QStringLiteral("Offline - can't reach this server");
    } else if (isLocalServerUrl(url)) {
      tip = QStringLiteral("Reachable (local test server)");
    }
    QTimer::singleShot(kStatusSettleMs, this,
                       [this, url, status, tip] { setServerStatus(url, status, tip); });
  });
}

void MainWindow::pingAllServers() {
  ++serverPings_;
  if (!serverList) return;
  for (int i = 0; i < serverList->count(); ++i) {
    const QString url = serverList->item(i)->data(Qt::UserRole).toString();
    if (!url.isEmpty()) pingServer(url);
  }
}

void MainWindow::fetchServerVersion(const QString& url, QPointer<QLabel> label) {
  QNetworkRequest request(quillbeck::apiUrl(url, QStringLiteral("/api/version")));
  request.setTransferTimeout(kVersionTimeoutMs);
  QNetworkReply* reply = network.get(request);
  connect(reply, &QNetworkReply::finished, this, [this, reply, label, url] {
    reply->deleteLater();
    // An answer for a panel that has been rebuilt since is dropped.
    if (!label || currentServerUrl() != url) return;
    QString text;
    if (reply->error() != QNetworkReply::NoError) {
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      text = status == 404 ? QStringLiteral("Version: unknown (older server)")
                           : QStringLiteral("Version: unavailable");
    } else {
      const QString version = QJsonDocument::fromJson(reply->readAll())
                                  .object()
                                  .value(QStringLiteral("version"))
                                  .toString();
      text = version.isEmpty() ? QStringLiteral("Version: unknown")
                               : QStringLiteral("Version: %1").arg(version);
    }
    label->setText(text);
  });
}
