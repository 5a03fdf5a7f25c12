/*
 * Runs a two-step dialog over the stored config: one page lists the servers, the other the
 * channels the chosen server reports, and Apply turns the difference between ticks and present
 * subscriptions into follow and remove calls. The channel rows carry the state, and both the Apply
 * button's text and the final loop work from them. A token for the selected server gates the way
 * to the second step. Channel answers arrive later through a callback, so a request counter
 * decides whether one still belongs to the list.
 */
#include "pages/wizard/add_subscription_wizard.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

#include "common/server_helpers.h"
#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "ui/engine_badge.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"

namespace {

// Roles of a channel row; Qt::UserRole itself holds the channel's name. kFollowed stays as loaded
// while clicks flip kWanted, so a row ticked and then unticked again counts as no change.
constexpr int kWanted = Qt::UserRole + 1;
constexpr int kFollowed = Qt::UserRole + 2;
constexpr int kBadge = Qt::UserRole + 3;

// Having no flags makes the row disabled, which keeps it out of the click handler and out of
// isChange.
void addStatusRow(QListWidget* list, const QString& text) {
  auto* item = new QListWidgetItem(text);
  item->setFlags(Qt::NoItemFlags);
  list->addItem(item);
}

bool isChange(const QListWidgetItem* item) {
  return (item->flags() & Qt::ItemIsEnabled) &&
         item->data(kWanted).toBool() != item->data(kFollowed).toBool();
}

// A style sheet rule that tests a dynamic property is not evaluated again when the property
// changes, so the style is taken off and put on again to make the new look show.
void setStepActive(QPushButton* button, bool active) {
  button->setProperty("active", active);
  button->style()->unpolish(button);
  button->style()->polish(button);
}

}  // namespace

AddSubscriptionWizard::AddSubscriptionWizard(const ClientContext& context, QWidget* parent)
    : QDialog(parent), ctx(context) {
  // Must come before fillServers reads the config, so that the list is built from what this update
  // leaves there.
  ctx.config->update(
      [](quillbeck::Config& config) { return quillbeck::ensureServerEntries(config); });

  setWindowTitle(QStringLiteral("Add subscription"));
  setMinimumSize(560, 440);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);

  auto* steps = new QHBoxLayout;
  steps->setSpacing(4);
  chooseStep = new QPushButton(QStringLiteral("Choose server"));
  selectStep = new QPushButton(QStringLiteral("Select channels"));
  auto* separator = new QLabel(QStringLiteral("›"));
  separator->setStyleSheet(QStringLiteral("font-size:15px;"));
  for (QPushButton* step : {chooseStep, selectStep}) {
    step->setObjectName(QStringLiteral("stepBtn"));
    step->setCursor(Qt::PointingHandCursor);
  }
  steps->addWidget(chooseStep);
  steps->addWidget(separator);
  steps->addWidget(selectStep);
  steps->addStretch();
  layout->addLayout(steps);

  pages = new QStackedWidget;
  pages->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* serverPage = new QWidget;
  auto* serverLayout = new QVBoxLayout(serverPage);
  serverLayout->setContentsMargins(0, 0, 0, 0);
  servers = new QListWidget;
  servers->setObjectName(QStringLiteral("wizardServers"));
  servers->setItemDelegate(new RightNoteDelegate(servers));
  serverLayout->addWidget(servers, 1);
  auto* channelPage = new QWidget;
  auto* channelLayout = new QVBoxLayout(channelPage);
  channelLayout->setContentsMargins(0, 0, 0, 0);
  auto* hint =
      new QLabel(QStringLiteral("Tick channels to follow, untick to unsubscribe, then Apply."));
  hint->setObjectName(QStringLiteral("dlgHint"));
  channelLayout->addWidget(hint);
  channels = new QListWidget;
  channels->setObjectName(QStringLiteral("wizardChannels"));
  channels->setItemDelegate(new RightNoteDelegate(channels));
  channelLayout->addWidget(channels, 1);
  pages->addWidget(serverPage);
  pages->addWidget(channelPage);
  layout->addWidget(pages, 1);

  auto* buttons = new QHBoxLayout;
  addServerButton = new QPushButton(QStringLiteral("+ Add a server…"));
  back = new QPushButton(QStringLiteral("‹ Back"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  nextButton = new QPushButton(QStringLiteral("Next ›"));
  applyButton = new QPushButton(QStringLiteral("Apply"));
  buttons->addWidget(addServerButton);
  buttons->addWidget(back);
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(nextButton);
  buttons->addWidget(applyButton);
  layout->addLayout(buttons);

  // Filled before the row signal is connected, so this first selection does not reach enableNext;
  // the showStep(0) that ends the constructor does that instead.
  fillServers(QString());

  connect(servers, &QListWidget::currentRowChanged, this, [this] { enableNext(); });
  // The tick is an icon and not a Qt check state, so a click anywhere on the row flips it, and the
  // icon and kWanted have to be changed together.
  connect(channels, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
    if (!(item->flags() & Qt::ItemIsEnabled)) return;
    const bool wanted = !item->data(kWanted).toBool();
    item->setData(kWanted, wanted);
    item->setIcon(makeCheckboxIcon(wanted));
    updateApply();
  });
  connect(chooseStep, &QPushButton::clicked, this, [this] { showStep(0); });
  connect(back, &QPushButton::clicked, this, [this] { showStep(0); });
  // Goes through next() and not showStep(1), so the second step is not entered without the token
  // check and a fresh list. Pressed while already on that step, it loads the list again and the
  // ticks start over from the config.
  connect(selectStep, &QPushButton::clicked, this, &AddSubscriptionWizard::next);
  connect(nextButton, &QPushButton::clicked, this, &AddSubscriptionWizard::next);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(addServerButton, &QPushButton::clicked, this, &AddSubscriptionWizard::addServer);
  connect(applyButton, &QPushButton::clicked, this, &AddSubscriptionWizard::apply);
  showStep(0);
}

// Rebuilds the list and selects the row whose stored URL equals select. clear() deletes the old
// items, so a caller has to remember the URL, not an item pointer.
void AddSubscriptionWizard::fillServers(const QString& select) {
  servers->clear();
  const quillbeck::Config config = ctx.config->read();
  for (const quillbeck::ServerEntry& entry : config.servers) {
    auto* item = new QListWidgetItem(displayServerUrl(entry.server));
    // The visible text is only a display form of the URL; config lookups and requests use this
    // stored one.
    item->setData(Qt::UserRole, entry.server);
    if (entry.token.isEmpty()) {
      item->setData(Qt::UserRole + 2, QStringLiteral("\U0001F512 token required"));
    }
    servers->addItem(item);
    if (entry.server == select) servers->setCurrentItem(item);
  }
  // Covers an empty select and a server that is no longer listed. With no servers there is still
  // no current item, which is why the other methods test for one.
  if (!servers->currentItem() && servers->count() > 0) servers->setCurrentRow(0);
}

// Reads the config anew and does not rely on the row's note, so a token stored after the list was
// filled counts.
bool AddSubscriptionWizard::selectedServerHasToken() const {
  QListWidgetItem* item = servers->currentItem();
  return item && !serverToken(ctx.config->read(), item->data(Qt::UserRole).toString()).isEmpty();
}

// No change disables the button, one change gives a plain "Apply", and three give "Apply (3)".
void AddSubscriptionWizard::updateApply() const {
  int changes = 0;
  for (int i = 0; i < channels->count(); ++i) changes += isChange(channels->item(i)) ? 1 : 0;
  applyButton->setEnabled(changes > 0);
  applyButton->setText(changes >= 2 ? QStringLiteral("Apply (%1)").arg(changes)
                                    : QStringLiteral("Apply"));
}

void AddSubscriptionWizard::enableNext() const {
  const bool ok = selectedServerHasToken();
  nextButton->setEnabled(ok);
  selectStep->setEnabled(ok);
}

// step is also the page index: 0 for servers, 1 for channels. Buttons of the other step are
// hidden, not just disabled.
void AddSubscriptionWizard::showStep(int step) const {
  pages->setCurrentIndex(step);
  back->setVisible(step == 1);
  applyButton->setVisible(step == 1);
  addServerButton->setVisible(step == 0);
  nextButton->setVisible(step == 0);
  setStepActive(chooseStep, step == 0);
  setStepActive(selectStep, step == 1);
  chooseStep->setIcon(makeStepBadgeIcon(1, step == 0));
  selectStep->setIcon(makeStepBadgeIcon(2, step == 1));
  if (step == 1) {
    updateApply();
    selectStep->setEnabled(true);
  } else {
    enableNext();
  }
}

void AddSubscriptionWizard::loadChannels(const QString& url) {
  channels->clear();
  // The previous list's changes are gone with its rows, so Apply goes off until the answer has
  // been read.
  applyButton->setEnabled(false);
  addStatusRow(channels, QStringLiteral("Loading…"));
  const quillbeck::SendableToken token = sendableToken(ctx.config->read(), url);
  // Each call takes the next number and the callback keeps a copy. If server A was request 1 and
  // the user goes back and picks B as request 2, A's late answer finds 1 != 2 and is dropped.
  const int sent = ++request;
  ctx.api->send(
      url, token, quillbeck::api::channels(), QStringLiteral("list channels"), this,
      [this, url, sent](const quillbeck::ApiAnswer& answer) {
        // An answer for an earlier request (another server, or a reload) is
        // not this list's.
        if (sent != request) return;
        channels->clear();
        quillbeck::ChannelListRecord list;
        QString error;
        if (!quillbeck::readAnswer(answer, QStringLiteral("list channels"), list, error)) {
          // Leaves the status row as the only row and returns without touching Apply, which has
          // been disabled since the load began.
          addStatusRow(channels, QStringLiteral("Could not list channels on this server."));
          return;
        }
        // Read when the answer is in, not when the request was sent, so the ticks show the
        // subscriptions as they are now.
        const quillbeck::Config config = ctx.config->read();
        for (const quillbeck::ChannelRecord& info : list.channels) {
          const QString& channel = info.channel;
          const bool followed = !subscriptionNameFor(config, url, channel).isEmpty();
          auto* item =
              new QListWidgetItem(makeCheckboxIcon(followed),
                                  followed ? channel + QStringLiteral("  (subscribed)") : channel);
          item->setData(Qt::UserRole, channel);
          item->setData(kWanted, followed);
          item->setData(kFollowed, followed);
          item->setData(kBadge, engineIcon(info.engine));
          item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
          channels->addItem(item);
        }
        if (channels->count() == 0) {
          addStatusRow(channels, QStringLiteral("This server has no channels yet."));
        }
        updateApply();
      });
}

void AddSubscriptionWizard::next() {
  if (!selectedServerHasToken()) return;
  // Has to run before showStep(1), which counts changes at once: by then the old rows are replaced
  // by the "Loading…" row, and the count is 0.
  loadChannels(servers->currentItem()->data(Qt::UserRole).toString());
  showStep(1);
}

void AddSubscriptionWizard::addServer() {
  // The URL is copied out first because refilling the list deletes the item it comes from.
  const QString before =
      servers->currentItem() ? servers->currentItem()->data(Qt::UserRole).toString() : QString();
  emit addServerRequested();
  fillServers(before);
  // With nothing selected before, the last row is chosen in place of the first. Otherwise the
  // earlier selection is kept, even if a server was added.
  if (before.isEmpty() && servers->count() > 0) servers->setCurrentRow(servers->count() - 1);
  enableNext();
}

// Works through the changed rows one by one; a refused channel is noted and the rest still go
// ahead.
void AddSubscriptionWizard::apply() {
  if (!servers->currentItem()) return;
  const QString server = servers->currentItem()->data(Qt::UserRole).toString();
  QString firstAdded;
  QStringList refused;
  for (int i = 0; i < channels->count(); ++i) {
    const QListWidgetItem* item = channels->item(i);
    if (!isChange(item)) continue;
    const QString channel = item->data(Qt::UserRole).toString();
    if (item->data(kWanted).toBool()) {
      QString error;
      const QString name = followChannel(ctx, server, channel, &error);
      if (name.isEmpty()) {
        // Both values go in through one arg call, so a "%2" inside a channel name is not replaced
        // by the error text.
        refused << QStringLiteral("'%1': %2").arg(channel, error);
      } else if (firstAdded.isEmpty()) {
        firstAdded = name;
      }
    } else {
      // The config is read again for each removal, since earlier rounds of this loop may have
      // changed it.
      removeSubscription(*ctx.config, ctx.scheduler,
                         subscriptionNameFor(ctx.config->read(), server, channel));
    }
  }
  // Closes the wizard before any warning, which is why the message box hangs on the parent widget
  // and not on this dialog.
  accept();
  if (!refused.isEmpty()) {
    QMessageBox::warning(
        parentWidget(), QStringLiteral("Add subscription"),
        QStringLiteral("Could not follow %1").arg(refused.join(QStringLiteral("; "))));
  }
  // Sent even when every follow was refused, and ahead of subscriptionChosen, so that receivers
  // can refresh their lists before one entry is picked. If a is refused and b and c are added, b's
  // subscription is the one chosen.
  emit subscriptionsChanged();
  if (!firstAdded.isEmpty()) emit subscriptionChosen(firstAdded);
}
