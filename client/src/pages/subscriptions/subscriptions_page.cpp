/*
 * Builds the page of followed channels and keeps its list, tool bar and status bar count in step
 * with the stored configuration. A fill reads the configuration once, updates or rebuilds the
 * rows, and hands the same copy on to the inspector. The name stored in the current row is the key
 * by which the actions find their subscription. Choosing a row refills the inspector and leaves
 * the launch editor if it is open, while the refill of a non-empty list blocks that signal and
 * fills the inspector itself.
 */
#include "pages/subscriptions/subscriptions_page.h"

#include <QAction>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>

#include "common/plain_http_questions.h"
#include "pages/launch_editor/launch_editor_page.h"
#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/engine_badge.h"
#include "ui/flow_tool_bar.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"

namespace {

QString rowText(const quillbeck::Subscription& subscription) {
  QString text = subscription.name;
  if (subscription.managed) text += QStringLiteral("  [managed]");
  return text;
}

}  // namespace

// The order of the addWidget calls fixes the stack indexes used further down: header 0 is the tool
// bar and 1 the back bar, body 0 the empty state and 1 the list, detail 0 the inspector and 1 the
// launch editor. context.config must be set, as it is used without a check, unlike the scheduler,
// reconciler and status bar.
SubscriptionsPage::SubscriptionsPage(const SubscriptionsPageContext& context, QWidget* parent)
    : Page(parent), context_(context) {
  // The shown subscription's channel was read without its token while the
  // person's answer about plain http waited: after a Yes it is read again.
  connect(PlainHttpQuestions::instance(), &PlainHttpQuestions::answered, this,
          [this](const QString& server, bool yes) {
            if (!yes) return;
            const QString name = selectedSubscriptionName();
            const quillbeck::Config config = context_.config->read();
            const quillbeck::Subscription* shown = config.findSubscription(name);
            // The answer is given per server, so it matters here only when the subscription shown
            // right now comes from that server.
            if (!shown || !quillbeck::sameServer(shown->server, server)) return;
            channelDetailsFor = name;
            fetchChannelDetails(name);
          });
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);

  subscriptionsHeaderStack = new CurrentPageStack;
  subscriptionsHeaderStack->setMinimumHeight(48);
  auto* toolbar = new FlowToolBar;
  toolbar->addAction(QStringLiteral("Sync all now"), this, [this] {
    if (context_.scheduler) context_.scheduler->syncAllNow();
  });
  toolbar->addAction(QStringLiteral("Refresh"), this, [this] {
    if (context_.reconciler) context_.reconciler->startOrFollow();
    if (context_.scheduler) context_.scheduler->reload();
  });
  toolbar->addSeparator();
  syncNowAction =
      toolbar->addAction(QStringLiteral("Sync now"), this, &SubscriptionsPage::syncSelected);
  // Differs from "Sync now" only in the second argument of enqueue, true here and false in
  // syncSelected.
  forceSyncAction = toolbar->addAction(QStringLiteral("Force sync"), this, [this] {
    const QString name = selectedSubscriptionName();
    if (!name.isEmpty() && context_.scheduler) context_.scheduler->enqueue(name, true);
  });
  openSubscriptionFolderAction = toolbar->addAction(QStringLiteral("Open folder"), this,
                                                    &SubscriptionsPage::openSelectedFolder);
  configureLaunchAction = toolbar->addAction(QStringLiteral("Configure launch"), this,
                                             &SubscriptionsPage::showLaunchTargetsPage);
  unsubscribeAction = toolbar->addAction(QStringLiteral("Unsubscribe"), this, [this] {
    // Taken before the call: a removal can refill the list and move the selection, and the signal
    // must still carry the removed name.
    const QString name = selectedSubscriptionName();
    if (unsubscribe(*this, *context_.config, context_.scheduler, name)) emit unsubscribed(name);
  });
  subscriptionsHeaderStack->addWidget(toolbar);

  auto* backBar = new FlowToolBar;
  auto* gap = new QWidget;
  gap->setFixedWidth(170);
  backBar->addWidget(gap);
  backBar->addAction(QStringLiteral("\u2039 Back"), this,
                     &SubscriptionsPage::backToSubscriptionList);
  subscriptionHeaderTitle = new QLabel;
  subscriptionHeaderTitle->setStyleSheet(QStringLiteral("font-weight:600;padding-left:10px;"));
  backBar->addWidget(subscriptionHeaderTitle);
  subscriptionsHeaderStack->addWidget(backBar);
  page->addWidget(subscriptionsHeaderStack);

  subscriptionsStack = new QStackedWidget;
  QPushButton* emptyAdd = makeAccentButton(QStringLiteral("+  Add subscription"));
  connect(emptyAdd, &QPushButton::clicked, this, &SubscriptionsPage::addSubscriptionRequested);
  subscriptionsStack->addWidget(emptyStatePage(
      QStringLiteral("No subscriptions yet"),
      QStringLiteral("Subscriptions are the channels this machine follows \u2014 each one keeps a "
                     "build up to date automatically. Join a server with an invite, or add one "
                     "manually."),
      emptyAdd));

  auto* content = new QWidget;
  auto* contentLayout = new QHBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->setSpacing(0);
  subscriptionListColumn = new QWidget;
  subscriptionListColumn->setObjectName(QStringLiteral("listColumn"));
  subscriptionListColumn->setFixedWidth(200);
  auto* column = new QVBoxLayout(subscriptionListColumn);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  subscriptionList = new QListWidget;
  subscriptionList->setFixedWidth(200);
  subscriptionList->setItemDelegate(new RightNoteDelegate(subscriptionList));
  // A long name (a channel's name may have 128 characters) is elided in the
  // middle, whole in the row's tool tip, instead of scrolling the list
  // sideways.
  subscriptionList->setTextElideMode(Qt::ElideMiddle);
  subscriptionList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(subscriptionList, 1);
  auto* addRow = new QHBoxLayout;
  addRow->setContentsMargins(0, 2, 0, 6);
  auto* add = new QPushButton(QStringLiteral("+ Add subscription"));
  connect(add, &QPushButton::clicked, this, &SubscriptionsPage::addSubscriptionRequested);
  addRow->addWidget(add);
  addRow->addStretch();
  column->addLayout(addRow);
  contentLayout->addWidget(subscriptionListColumn);

  subscriptionDetailStack = new QStackedWidget;
  subscriptionDetailStack->addWidget(buildSubscriptionDetails());
  launchEditorPage = new LaunchEditorPage(*context_.config);
  connect(launchEditorPage, &LaunchEditorPage::titleChanged, subscriptionHeaderTitle,
          &QLabel::setText);
  // Connected ahead of the link to changed below. Direct slots run in the order of connection, so
  // the signature is already cleared when changed goes out.
  connect(launchEditorPage, &LaunchEditorPage::launchTargetsChanged, this,
          &SubscriptionsPage::launchTargetsEdited);
  // Editing a launch target changes what the other pages show (a removal
  // says so itself, through the change rule).
  connect(launchEditorPage, &LaunchEditorPage::launchTargetsChanged, this, &Page::changed);
  subscriptionDetailStack->addWidget(launchEditorPage);
  contentLayout->addWidget(subscriptionDetailStack, 1);
  subscriptionsStack->addWidget(content);
  page->addWidget(subscriptionsStack, 1);

  // Connected last, as the slot uses the header stack and the inspector, which have to exist by
  // then. The editor was opened for the earlier row's name, so another row closes it.
  connect(subscriptionList, &QListWidget::currentRowChanged, this, [this] {
    if (subscriptionsHeaderStack->currentIndex() == 1) backToSubscriptionList();
    showSubscriptionDetails();
  });
}

// Searches all child widgets, the launch editor's included, for an exact match of the text.
// Rewording a button above therefore makes a lookup by the old text return null.
QAction* SubscriptionsPage::action(const QString& text) const {
  for (QAction* a : findChildren<QAction*>()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

// Reads the name from the row's data, not from its text, which may end in "[managed]". Without a
// current row the name is empty, and callers take that as nothing selected.
QString SubscriptionsPage::selectedSubscriptionName() const {
  const QListWidgetItem* item = subscriptionList->currentItem();
  return item ? item->data(Qt::UserRole).toString() : QString();
}

// Compares names and their order only: rows a, b against a stored b, a do not match and lead to a
// rebuild, while a changed engine or managed flag still matches. The count is compared first, so
// item(i) exists for each index.
bool SubscriptionsPage::rowsMatch(const quillbeck::Config& config) const {
  const QList<quillbeck::Subscription>& subscriptions = config.subscriptions;
  if (subscriptionList->count() != subscriptions.size()) return false;
  for (int i = 0; i < subscriptions.size(); ++i) {
    if (subscriptionList->item(i)->data(Qt::UserRole).toString() != subscriptions.at(i).name) {
      return false;
    }
  }
  return true;
}

namespace {

// When and how large the file was: a change of either means a new file.
QString fileStamp(const QString& path) {
  const QFileInfo file(path);
  // A missing file has an empty stamp, the same as before the first fill.
  if (!file.exists()) return {};
  // A file of 2048 bytes changed 1500 ms after the epoch gives "1500 2048".
  return QString::number(file.lastModified().toMSecsSinceEpoch()) + QLatin1Char(' ') +
         QString::number(file.size());
}

}  // namespace

void SubscriptionsPage::refreshIfConfigChanged() {
  if (fileStamp(context_.config->path()) != shownConfigStamp_) refreshSubscriptionList();
}

void SubscriptionsPage::refresh() {
  // Cleared before the fill, so that this same fill rebuilds the Launch Targets panel.
  launchTargetsEdited();
  refreshSubscriptionList();
}

void SubscriptionsPage::refreshSubscriptionList() {
  // Taken before the read: if the file changes in between, the kept stamp is the older one and the
  // next refreshIfConfigChanged fills the list again. Taken afterwards, it could hide that change.
  shownConfigStamp_ = fileStamp(context_.config->path());
  // Copied out before the rows may be cleared, since the current item goes with them.
  const QString selected = selectedSubscriptionName();
  const quillbeck::Config config = context_.config->read();
  const QList<quillbeck::Subscription>& subscriptions = config.subscriptions;
  if (subscriptions.isEmpty()) {
    // Closed before the list is cleared, so that the row-change slot no longer finds the editor
    // open.
    if (launchEditorOpen()) closeLaunchEditor();
    subscriptionsHeaderStack->hide();
    subscriptionsStack->setCurrentIndex(0);
    subscriptionList->clear();
    updateSubscriptionActions(config);
    showCount(QStringLiteral("No subscriptions"));
    return;
  }
  subscriptionsHeaderStack->show();
  subscriptionsStack->setCurrentIndex(1);
  {
    // Without the block, clear and setCurrentRow would run the row-change slot, which would close
    // an open launch editor on a mere refresh and fill the inspector from a half-built list.
    const QSignalBlocker block(subscriptionList);
    // The list is refreshed on every status tick of a running sync; rows
    // that stand for the same subscriptions are updated in place, which
    // shows the same as a rebuild without redrawing the whole list.
    const bool inPlace = rowsMatch(config);
    if (!inPlace) subscriptionList->clear();
    // Stays 0 when the selected name is gone: with b selected in a, b, c and b removed, the
    // selection goes to a.
    int row = 0;
    for (int i = 0; i < subscriptions.size(); ++i) {
      const quillbeck::Subscription& s = subscriptions.at(i);
      const QString& name = s.name;
      const QString& engine = s.engine;
      QListWidgetItem* item = inPlace ? subscriptionList->item(i) : new QListWidgetItem;
      const QString text = rowText(s);
      // The names match in place, but the managed mark may have come or gone, which changes the
      // text.
      if (item->text() != text) {
        item->setText(text);
        item->setToolTip(text);
      }
      if (!inPlace) item->setData(Qt::UserRole, name);
      // A new row needs its icon even when the engine is empty, where comparing with the unset
      // role would find no difference.
      if (!inPlace || item->data(kSubscriptionEngineRole).toString() != engine) {
        item->setData(kSubscriptionEngineRole, engine);
        item->setData(kSubscriptionIconRole, engineIcon(engine));
      }
      if (!inPlace) subscriptionList->addItem(item);
      if (name == selected) row = i;  // the last one of that name wins
    }
    if (subscriptionList->currentRow() != row) subscriptionList->setCurrentRow(row);
  }
  showSubscriptionDetails(config);
  showCount(QStringLiteral("%1 subscription(s)").arg(subscriptions.size()));
}

void SubscriptionsPage::showCount(const QString& text) {
  if (!context_.statusBar) return;
  const QString current = context_.statusBar->currentMessage();
  // The line is replaced only when it is empty or still holds the count written last, so "3
  // subscription(s)" gives way to "2 subscription(s)" but another message stays. The comparison
  // needs the old shownCount_, which is why it is overwritten afterwards, even when nothing was
  // shown.
  if (current.isEmpty() || current == shownCount_) context_.statusBar->showMessage(text);
  shownCount_ = text;
}

void SubscriptionsPage::showSubscriptionCount() { showSubscriptionCount(context_.config->read()); }

// The count shown whatever the line holds now (a message that ended gives
// the line back to it).
void SubscriptionsPage::showSubscriptionCount(const quillbeck::Config& config) {
  if (!context_.statusBar) return;
  const qsizetype count = config.subscriptions.size();
  shownCount_ = count == 0 ? QStringLiteral("No subscriptions")
                           : QStringLiteral("%1 subscription(s)").arg(count);
  context_.statusBar->showMessage(shownCount_);
}

void SubscriptionsPage::selectSubscriptionRow(const QString& name) {
  for (int i = 0; i < subscriptionList->count(); ++i) {
    if (subscriptionList->item(i)->data(Qt::UserRole).toString() == name) {
      // Signals are on here, unlike in the refill, so a change of row also fills the inspector and
      // closes an open launch editor.
      subscriptionList->setCurrentRow(i);
      return;
    }
  }
}

void SubscriptionsPage::updateSubscriptionActions() {
  updateSubscriptionActions(context_.config->read());
}

void SubscriptionsPage::updateSubscriptionActions(const quillbeck::Config& config) {
  const QString name = selectedSubscriptionName();
  const quillbeck::Subscription* sub = name.isEmpty() ? nullptr : config.findSubscription(name);
  // A name the configuration does not hold counts as not managed. The button state is only a hint
  // from the last fill; unsubscribe checks the flag again when clicked.
  const bool managed = sub && sub->managed;
  syncNowAction->setEnabled(!name.isEmpty());
  openSubscriptionFolderAction->setEnabled(!name.isEmpty());
  configureLaunchAction->setEnabled(!name.isEmpty());
  unsubscribeAction->setEnabled(!name.isEmpty() && !managed);
  unsubscribeAction->setToolTip(managed ? managedUnsubscribeTip() : QString());
}

void SubscriptionsPage::syncSelected() {
  const QString name = selectedSubscriptionName();
  if (name.isEmpty() || !context_.scheduler) return;
  context_.scheduler->enqueue(name, false);
}

void SubscriptionsPage::openSelectedFolder() {
  const QString name = selectedSubscriptionName();
  if (name.isEmpty()) return;
  const quillbeck::Config config = context_.config->read();
  const quillbeck::Subscription* sub = config.findSubscription(name);
  const QString dir = sub ? sub->dir : QString();
  // Nothing is opened or signalled when the subscription has gone from the configuration or has no
  // folder yet.
  if (dir.isEmpty()) return;
  emit folderOpened(dir);
  // fromLocalFile builds a file URL from the path; parsed as a plain URL, the drive letter in
  // "C:/builds" would be read as a scheme.
  QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

void SubscriptionsPage::showLaunchTargetsPage() {
  const QString name = selectedSubscriptionName();
  if (name.isEmpty()) return;
  subscriptionListColumn->hide();
  // The editor is loaded with the name before the stacks turn to it, so it does not first appear
  // with another subscription's targets.
  launchEditorPage->open(name);
  subscriptionDetailStack->setCurrentIndex(1);
  subscriptionsHeaderStack->setCurrentIndex(1);
}

void SubscriptionsPage::backToSubscriptionList() {
  closeLaunchEditor();
  showSubscriptionDetails();
}

bool SubscriptionsPage::launchEditorOpen() const {
  // Either stack standing at 1 counts as open, so that a half-switched page is also turned back
  // whole.
  return subscriptionDetailStack->currentIndex() == 1 ||
         subscriptionsHeaderStack->currentIndex() == 1;
}

// The editor's tool bar, its page and the hidden list column turn back
// together: the page is never half in the editor.
void SubscriptionsPage::closeLaunchEditor() {
  subscriptionDetailStack->setCurrentIndex(0);
  subscriptionsHeaderStack->setCurrentIndex(0);
  subscriptionListColumn->show();
  // The targets may have been edited meanwhile; an empty signature makes the next fill rebuild the
  // panel.
  launchTargetsSignature.clear();
}

void SubscriptionsPage::launchTargetsEdited() { launchTargetsSignature.clear(); }
