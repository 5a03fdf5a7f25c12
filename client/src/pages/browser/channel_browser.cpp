// The channel browser inside the Servers page: the selected server's
// channels on the left (a tick for each one followed here), the chosen
// channel's page on the right, and the ways in when the server wants a token.
#include <QDateTime>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "common/hosted_service.h"
#include "common/server_helpers.h"
#include "pages/servers/servers_page.h"
#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "ui/engine_badge.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"

namespace {

QLabel* mutedLabel(const QString& text) {
  auto* label = new QLabel(text);
  return label;
}

}  // namespace

// The browser's heading: the server's host, with its port if the address names one, and the
// channel when one is chosen. An address without a scheme parses to an empty authority, so the
// address itself is shown instead.
QString ServersPage::channelBrowserTitle(const QString& channel) const {
  const QString url = currentServerUrl();
  QString host = QUrl(url, QUrl::TolerantMode).authority(QUrl::PrettyDecoded);
  if (host.isEmpty()) host = url;
  if (channel.isEmpty()) return host;
  return QStringLiteral("%1    ·    Channel: %2").arg(host, channel);
}

// Turns the header, detail and list stacks to their browser pages before asking for the channels.
// The order matters: loadServerChannels drops an answer that arrives while the detail stack is not
// on page 1.
void ServersPage::browseChannels() {
  if (currentServerUrl().isEmpty()) return;
  serversHeaderStack->setCurrentIndex(1);
  serversDetailStack->setCurrentIndex(1);
  serversListStack->setCurrentIndex(1);
  browserTitleLabel->setText(channelBrowserTitle(QString()));
  loadServerChannels();
}

// Empties the list and the page, puts up a loading line and asks the server for its channels. It
// also serves as the refresh after a subscription changes, and the answer goes on to
// onChannelsReply.
void ServersPage::loadServerChannels() {
  const QString url = currentServerUrl();
  if (url.isEmpty()) return;
  channelList->clear();
  clearLayout(channelPageLayout);
  channelPageLayout->addWidget(new QLabel(QStringLiteral("Loading channels…")));
  channelPageLayout->addStretch();
  const quillbeck::SendableToken token = sendableToken(ctx.config->read(), url);
  ctx.api->send(url, token, quillbeck::api::channels(), QStringLiteral("list channels"), this,
                [this, url](const quillbeck::ApiAnswer& answer) {
                  // Only the answer for the server still browsed fills the page.
                  if (currentServerUrl() == url && serversDetailStack->currentIndex() == 1)
                    onChannelsReply(url, answer);
                });
}

// Ends in one of four views: an error text, the ways in after a 401, the channel list, or a line
// saying there are no channels. Clearing first lets a second answer for the same server replace
// the first instead of adding to it. The channel column is shown at the start and hidden again by
// the views that have no list.
void ServersPage::onChannelsReply(const QString& url, const quillbeck::ApiAnswer& answer) {
  channelList->clear();
  clearLayout(channelPageLayout);
  channelColumn->show();

  if (!answer.ok) {
    channelColumn->hide();
    browserTitleLabel->setText(channelBrowserTitle(QString()));
    // Only a 401 is answered with the ways in. Any other failure, such as a 500 or a lost
    // connection, gets a text alone, with the network's error preferred over the answer's own.
    if (answer.status != 401) {
      auto* failed =
          new QLabel(QStringLiteral("Could not reach this server (%1).")
                         .arg(answer.networkError.isEmpty() ? answer.error : answer.networkError));
      failed->setWordWrap(true);
      channelPageLayout->addWidget(failed);
      channelPageLayout->addStretch();
      return;
    }
    const quillbeck::ServerEntry* entry = ctx.config->read().findServer(url);
    // A server with no entry, or an entry without the sso flag, counts as not using single sign-on
    // and gets the token notice.
    const bool sso = entry && entry->stored.value(QStringLiteral("sso")).toBool(false);
    auto* notice = new QLabel(
        sso ? QStringLiteral("Your sign-in to this server has expired. Sign in again to continue "
                             "receiving its builds.")
            : QStringLiteral("This server needs a token before its channels can be listed."));
    notice->setWordWrap(true);
    channelPageLayout->addWidget(notice);

    QList<QPushButton*> buttons;
    // Buttons are collected here and laid out later, because their common width is known only once
    // all exist. The actions capture url by value, as they run long after this method has
    // returned.
    auto addButton = [&](const QString& text, auto action) {
      auto* button = new QPushButton(text);
      connect(button, &QPushButton::clicked, this, action);
      buttons.append(button);
    };
    if (sso) {
      addButton(QStringLiteral("Sign in again…"), [this, url] { signInWithOrganisation(url, {}); });
    } else {
      addButton(QStringLiteral("Set token…"), [this, url] { setTokenDialog(url); });
      addButton(QStringLiteral("Request access…"), [this, url] { requestAccess(url); });
      if (!hostedTenantName(url).isEmpty()) {
        addButton(QStringLiteral("Lost access…"), [this, url] { requestRecoveryInvite(url); });
      }
      addButton(QStringLiteral("Sign in with your organisation…"),
                [this, url] { signInWithOrganisation(url, {}); });
    }
    // Gives the buttons the width of the widest: size hints of 90, 140 and 120 make all of them
    // 140. Each has a row of its own with a stretch behind it, which keeps it at the left.
    int width = 0;
    for (QPushButton* button : buttons) width = qMax(width, button->sizeHint().width());
    for (QPushButton* button : buttons) {
      button->setFixedWidth(width);
      auto* row = new QHBoxLayout;
      row->setContentsMargins(0, 0, 0, 0);
      row->addWidget(button);
      row->addStretch();
      channelPageLayout->addLayout(row);
    }
    channelPageLayout->addStretch();
    return;
  }

  // An answer that is no channel list lists no channels.
  quillbeck::ChannelListRecord list;
  QString error;
  quillbeck::readAnswer(answer, QStringLiteral("list channels"), list, error);
  // Read once before the loop, so that the ticks all reflect the same state of the configuration.
  const quillbeck::Config config = ctx.config->read();
  for (const quillbeck::ChannelRecord& info : list.channels) {
    const QString& name = info.channel;
    const bool followed = !subscriptionNameFor(config, url, name).isEmpty();
    auto* item = new QListWidgetItem(makeTickGlyphIcon(followed), name);
    item->setData(Qt::UserRole, name);
    // The whole record stays with the item as JSON, so that showBrowserChannel can build the
    // channel's page without asking the server again.
    item->setData(Qt::UserRole + 1,
                  QString::fromUtf8(QJsonDocument(info.json).toJson(QJsonDocument::Compact)));
    item->setData(Qt::UserRole + 3, engineIcon(info.engine));
    item->setToolTip(name);
    channelList->addItem(item);
  }
  if (channelList->count() > 0) {
    // Nothing is put on the page here; showBrowserChannel builds it from the list's current row.
    channelList->setCurrentRow(0);
    return;
  }
  channelColumn->hide();
  browserTitleLabel->setText(channelBrowserTitle(QString()));
  channelPageLayout->addWidget(mutedLabel(QStringLiteral("This server has no channels yet.")));
  channelPageLayout->addStretch();
}

// Rebuilds the right-hand page from the list's current item: title, state line, then the follow or
// unfollow row. The channel's details are those of the last listing, while the subscription is
// looked up afresh in the configuration. Without a current item the page stays blank under the
// server's title.
void ServersPage::showBrowserChannel() {
  clearLayout(channelPageLayout);
  QListWidgetItem* item = channelList->currentItem();
  if (!item) {
    browserTitleLabel->setText(channelBrowserTitle(QString()));
    channelPageLayout->addStretch();
    return;
  }
  const QString channel = item->data(Qt::UserRole).toString();
  browserTitleLabel->setText(channelBrowserTitle(channel));
  quillbeck::ChannelRecord info;
  QString why;
  quillbeck::parseAnswer(
      QJsonDocument::fromJson(item->data(Qt::UserRole + 1).toString().toUtf8()).object(), info,
      why);
  const QString url = currentServerUrl();
  const quillbeck::Config config = ctx.config->read();
  const QString sub = subscriptionNameFor(config, url, channel);

  // A long channel name or build id is elided, never widening the page.
  auto* title = new ElidedLabel;
  title->setText(channel);
  title->setObjectName(QStringLiteral("pageTitle"));
  title->setStyleSheet(QStringLiteral("font-size:18px;font-weight:700;"));
  channelPageLayout->addWidget(title);
  const QString& build = info.build;
  // A Varn channel has no build on the server: its state is its last push,
  // which the server reads from the bucket.
  const bool varn = info.engine == QLatin1String("varn");
  // Starts with a line break so that it can be appended to whichever state text is shown.
  // showLastPush gets it too, because its answer replaces the label's whole text and would
  // otherwise drop this line.
  const QString publicLine =
      info.isPublic ? QStringLiteral("\nPublic — followable without a token") : QString();
  QString text;
  if (varn) {
    text = QStringLiteral("Last push: checking…");
  } else {
    text = build.isEmpty() ? QStringLiteral("Current build: (no build yet)")
                           : QStringLiteral("Current build: %1").arg(build);
  }
  auto* details = new MiddleElidedLabel;
  details->setObjectName(QStringLiteral("channelState"));
  details->setFullText(text + publicLine);
  channelPageLayout->addWidget(details);
  if (varn) showLastPush(url, channel, publicLine, details);

  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(0, 10, 0, 0);
  // An empty name means that no subscription follows this channel, which decides between the
  // Subscribe button and the name with Unsubscribe.
  if (sub.isEmpty()) {
    auto* subscribe = new QPushButton(QStringLiteral("Subscribe"));
    connect(subscribe, &QPushButton::clicked, this,
            [this, url, channel] { subscribeTo(url, channel); });
    actions->addWidget(subscribe);
  } else {
    actions->addWidget(new QLabel(QStringLiteral("Following as")));
    // The name elides to the room left beside the button (the whole name is
    // its tool tip) and takes no more than it needs, so the button stays
    // right after it and in sight.
    auto* following = new ElidedLabel;
    following->setObjectName(QStringLiteral("followingName"));
    following->setStyleSheet(QStringLiteral("font-weight:700;"));
    following->setText(sub);
    // The bold style must be applied before the font is measured, or the width below would be that
    // of the plain font.
    following->ensurePolished();
    // The limit is the text's width plus margins and one spare pixel: a name 80 pixels wide with
    // no margins may take 81. qMax keeps the limit from falling below the label's own minimum.
    following->setMaximumWidth(
        qMax(following->minimumSizeHint().width(), following->fontMetrics().horizontalAdvance(sub) +
                                                       following->contentsMargins().left() +
                                                       following->contentsMargins().right() + 1));
    actions->addWidget(following, 1);
    auto* unsubscribeButton = new QPushButton(QStringLiteral("Unsubscribe"));
    unsubscribeButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    const quillbeck::Subscription* followed = config.findSubscription(sub);
    // A managed subscription cannot be dropped from here: the button stays visible but disabled,
    // and its tool tip is the explanation.
    if (followed && followed->managed) {
      unsubscribeButton->setEnabled(false);
      unsubscribeButton->setToolTip(managedUnsubscribeTip());
    }
    connect(unsubscribeButton, &QPushButton::clicked, this, [this, sub] {
      // The server panel is refreshed only when unsubscribe reports success, but the channels are
      // reloaded either way, so that ticks and buttons match the configuration.
      if (unsubscribe(*this, *ctx.config, ctx.scheduler, sub)) refreshServerPanel();
      loadServerChannels();
    });
    actions->addWidget(unsubscribeButton);
  }
  actions->addStretch();
  channelPageLayout->addLayout(actions);
  channelPageLayout->addStretch();
}

// Asks for a Varn channel's last push and replaces the "checking…" text in details once the answer
// is there. The label is already on the page by then, so the page never waits for this request.
void ServersPage::showLastPush(const QString& url, const QString& channel,
                               const QString& publicLine, MiddleElidedLabel* details) {
  const quillbeck::SendableToken token = sendableToken(ctx.config->read(), url);
  quillbeck::sendAs<quillbeck::SyncDescriptorRecord>(
      *ctx.api, url, token, quillbeck::api::varnSync(channel), QStringLiteral("read the last push"),
      details,
      [this, url, channel, publicLine, details](bool ok,
                                                const quillbeck::SyncDescriptorRecord& push,
                                                const QString& error, const quillbeck::ApiAnswer&) {
        // The page may show another channel or server by now.
        const QListWidgetItem* item = channelList->currentItem();
        // The list has no current item while it is being reloaded, so a missing item also counts
        // as having moved on.
        if (currentServerUrl() != url || !item || item->data(Qt::UserRole).toString() != channel)
          return;
        QString text;
        if (!ok) {
          text = QStringLiteral("Last push: unknown - %1").arg(error);
        } else if (push.build.isEmpty()) {
          text = QStringLiteral("Last push: (none yet)");
        } else if (push.created <= 0) {
          // Without a positive time only the build is named; formatting a zero would show the
          // start of the Unix epoch as the push time.
          text = QStringLiteral("Last push: build %1").arg(push.build);
        } else {
          // The time is in seconds since the epoch and is shown in the user's zone: 3600 is 01:00
          // UTC and reads 02:00 one hour to the east.
          const QDateTime when = QDateTime::fromSecsSinceEpoch(push.created).toLocalTime();
          text = QStringLiteral("Last push: build %1, %2")
                     .arg(push.build, when.toString(QStringLiteral("yyyy-MM-dd hh:mm")));
        }
        details->setFullText(text + publicLine);
      });
}

void ServersPage::subscribeTo(const QString& url, const QString& channel) {
  QString error;
  // followChannel's empty result means failure, with the reason in error. Both outcomes reload the
  // channels, a failure only after the warning has been closed, so the page shows what the
  // configuration really holds.
  if (!followChannel(ctx, url, channel, &error, this).isEmpty()) {
    loadServerChannels();
    return;
  }
  QMessageBox::warning(this, QStringLiteral("Subscribe"),
                       QStringLiteral("Could not follow '%1': %2").arg(channel, error));
  loadServerChannels();
}
