// Pings of the listed servers and the version line of the server panel:
// both the server's version asked without a token, answered asynchronously.
#include "pages/servers/server_status.h"

#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QTimer>

#include "common/server_helpers.h"
#include "pages/servers/servers_page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace {

// Upper bound for a ping; the version line below has its own, shorter one, so the two requests for
// the same record can end differently on a slow server.
constexpr int kPingTimeoutMs = 8000;
constexpr int kVersionTimeoutMs = 6000;
// The grey dot stays at least this long after an answer.
constexpr int kStatusSettleMs = 300;

}  // namespace

ServerStatusDelegate::~ServerStatusDelegate() = default;

// Words not named here, "checking" among them, end in the grey of the last line.
QColor ServerStatusDelegate::dotColour(const QString& status) {
  if (status == QStringLiteral("offline")) return QColor(192, 57, 43);
  if (status == QStringLiteral("ok")) return QColor(63, 174, 106);
  // It answers, but wants something of the person.
  if (status == kNeedsToken || status == kNeedsSignIn) return QColor(240, 180, 41);
  return QColor(143, 163, 191);
}

void ServerStatusDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                 const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
  // The status word sits in the item under the role that setServerStatus and refreshServerList
  // write; another role here would leave the rows without dots.
  const QString status = index.data(Qt::UserRole + 2).toString();
  if (status.isEmpty()) return;
  // The view uses the same painter for the following rows, so brush, pen and render hint are put
  // back afterwards.
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setBrush(dotColour(status));
  painter->setPen(Qt::NoPen);
  // The centre lies 14 pixels in from the right edge with a radius of 5: for a row whose right()
  // is 269 the dot spans x from 250 to 260.
  painter->drawEllipse(QPointF(option.rect.right() - 14, option.rect.center().y()), 5, 5);
  painter->restore();
}

void ServersPage::setServerStatus(const QString& url, const QString& status,
                                  const QString& tooltip) {
  // The maps are written before the row is looked for, and also when no row matches. They outlive
  // the list items, and refreshServerList takes dot and tooltip from them when it rebuilds the
  // rows.
  serverStatus[url] = status;
  serverStatusTips[url] = tooltip;
  for (int i = 0; i < serverList->count(); ++i) {
    QListWidgetItem* item = serverList->item(i);
    if (item->data(Qt::UserRole).toString() == url) {
      item->setData(Qt::UserRole + 2, status);
      item->setToolTip(tooltip);
      return;
    }
  }
}

// Turns the dot grey at once, sends the version request without a token, and settles the dot from
// the answer after a short delay.
void ServersPage::pingServer(const QString& url) {
  if (url.isEmpty()) return;
  setServerStatus(url, QStringLiteral("checking"), QStringLiteral("Checking…"));
  boundedApi(ctx, kPingTimeoutMs)
      .send(url, {}, quillbeck::api::version(), QStringLiteral("ping"), this,
            [this, url](const quillbeck::ApiAnswer& answer) {
              // A server that refuses a request without a token answers all
              // the same: it is no offline server.
              const bool wantsToken = !answer.ok && (answer.status == 401 || answer.status == 403);
              QString status = QStringLiteral("ok");
              QString tip = reachableTip(url);
              if (!answer.ok && !wantsToken) {
                status = QStringLiteral("offline");
                tip = QStringLiteral("Offline - can't reach this server");
              }
              // The delay keeps the grey dot visible even if the answer comes at once. The refusal
              // is looked up when the timer fires, not when the answer arrives, so one reported
              // within those 300 ms still counts. Having the page as context drops the timer if
              // the page is destroyed.
              QTimer::singleShot(kStatusSettleMs, this, [this, url, status, tip, wantsToken] {
                // A server that refused the token sent to it still does,
                // whatever an answer without one says.
                const bool refused = status != QLatin1String("offline") &&
                                     refusedServers_.contains(quillbeck::normalizedServer(url));
                // With an answer of 200 and a recorded refusal, status is "ok" but refused is
                // true, so showNeeds decides and the dot turns amber instead of green.
                if (wantsToken || refused) {
                  showNeeds(url, refused);
                } else {
                  setServerStatus(url, status, tip);
                }
              });
            });
}

QString ServersPage::reachableTip(const QString& url) const {
  return isLocalServerUrl(url) ? QStringLiteral("Reachable (local test server)")
                               : QStringLiteral("Reachable - the server answered");
}

// Picks the dot from two facts, whether the token was refused and what is stored. A stored token
// without a refusal gives green; a refused one asks for sign-in if the entry is marked sso, else
// for a token. Without a stored token it asks for one, refused or not.
void ServersPage::showNeeds(const QString& url, bool refused) {
  const quillbeck::Config config = ctx.config->read();
  const quillbeck::ServerEntry* entry = config.findServer(url);
  const QString token = entry ? entry->token : QString();
  // A missing "sso" value reads as false, so such an entry is treated as one with a plain token.
  const bool sso = entry && entry->stored.value(QStringLiteral("sso")).toBool(false);
  if (!refused && !token.isEmpty()) {
    // It answers only with a token, and one is stored: the syncs and the
    // walks show whether it takes it.
    setServerStatus(url, QStringLiteral("ok"),
                    QStringLiteral("Reachable - the server answers only with a token, and one "
                                   "is stored"));
  } else if (sso && !token.isEmpty()) {
    setServerStatus(url, kNeedsSignIn,
                    QStringLiteral("Reachable, but your sign-in was refused - sign in with your "
                                   "organisation again"));
  } else if (!token.isEmpty()) {
    setServerStatus(url, kNeedsToken,
                    QStringLiteral("Reachable, but it refused the stored token - use Set token, "
                                   "or Join with invite…"));
  } else {
    setServerStatus(url, kNeedsToken,
                    QStringLiteral("Reachable, but it answers only with a token - use Set "
                                   "token, or Join with invite…"));
  }
}

// Any answer clears a red dot, but an amber one goes only when tokenTaken is true, since a plain
// answer says nothing about the token. A grey dot is left to its running ping.
void ServersPage::showAnswered(const QString& server, bool tokenTaken) {
  if (tokenTaken) refusedServers_.remove(quillbeck::normalizedServer(server));
  for (auto it = serverStatus.cbegin(); it != serverStatus.cend(); ++it) {
    if (!quillbeck::sameServer(it.key(), server)) continue;
    const QString& status = it.value();
    const bool needs = status == kNeedsToken || status == kNeedsSignIn;
    if (status == QLatin1String("offline") || (tokenTaken && needs)) {
      setServerStatus(it.key(), QStringLiteral("ok"), reachableTip(it.key()));
    }
    // Leaving after the first match also means the iterator is not advanced once setServerStatus
    // has written to the map it walks.
    return;
  }
}

void ServersPage::pingAllServers() {
  // Counts rounds over the whole list, not single pings.
  ++serverPings_;
  for (int i = 0; i < serverList->count(); ++i) {
    const QString url = serverList->item(i)->data(Qt::UserRole).toString();
    if (!url.isEmpty()) pingServer(url);
  }
}

// The label is held by QPointer, which turns null when the label is deleted, because the panel can
// be rebuilt while the request is out.
void ServersPage::fetchServerVersion(const QString& url, QPointer<QLabel> label) {
  boundedApi(ctx, kVersionTimeoutMs)
      .send(url, {}, quillbeck::api::version(), QStringLiteral("version"), this,
            [this, label, url](const quillbeck::ApiAnswer& answer) {
              // An answer for a panel that has been rebuilt since is dropped.
              if (!label || currentServerUrl() != url) return;
              QString text;
              if (!answer.ok) {
                // 404 means the server answered but does not know this request, so it gets its own
                // text instead of "unavailable".
                text = answer.status == 404 ? QStringLiteral("Version: unknown (older server)")
                                            : QStringLiteral("Version: unavailable");
              } else {
                quillbeck::VersionRecord record;
                QString error;
                quillbeck::readAnswer(answer, QStringLiteral("version"), record, error);
                const QString& version = record.version;
                text = version.isEmpty() ? QStringLiteral("Version: unknown")
                                         : QStringLiteral("Version: %1").arg(version);
              }
              label->setText(text);
            });
}
