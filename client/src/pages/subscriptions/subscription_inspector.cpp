// The inspector of the selected subscription: its values, the auto-sync and
// self-heal choices, the scheduler's status line and download progress, and
// the Launch Targets panel.
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "pages/launch_editor/launch_editor_page.h"
#include "pages/subscriptions/subscription_ops.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"
#include "shell/sync_scheduler.h"
#include "ui/engine_badge.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace {

QString compactJson(const QJsonValue& value) {
  return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
}

QHBoxLayout* legendRow(const QString& engine, const QString& text) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* icon = new QLabel;
  icon->setPixmap(engineIcon(engine).pixmap(16, 16));
  icon->setFixedWidth(18);
  icon->setAlignment(Qt::AlignTop);
  row->addWidget(icon);
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setStyleSheet(QStringLiteral("font-size:12px;"));
  row->addWidget(label, 1);
  return row;
}

// Stores one value of the selected subscription, through the page's change
// rule, when it differs from the stored one; true when config.json was
// written.
bool storeChoice(Page& page, const quillbeck::ConfigStore& store, const QString& name,
                 int quillbeck::Subscription::*member, int value) {
  if (name.isEmpty()) return false;
  bool changed = false;
  const bool written = page.updateConfig(store, [&](quillbeck::Config& config) {
    quillbeck::Subscription* subscription = config.findSubscription(name);
    if (!subscription || subscription->*member == value) return false;
    subscription->*member = value;
    changed = true;
    return true;
  });
  return changed && written;
}

}  // namespace

void fillSelfHealCombo(QComboBox* combo) {
  combo->addItem(QIcon(), QStringLiteral("None (trust the build marker)"), 0);
  combo->addItem(QIcon(), QStringLiteral("Quick (file exists + size)"), 1);
  combo->addItem(QIcon(), QStringLiteral("Full (hash every chunk)"), 2);
}

QWidget* SubscriptionsPage::buildSubscriptionDetails() {
  inspectorStack = new QStackedWidget;
  auto* none = new QLabel(QStringLiteral("Select a subscription."));
  none->setAlignment(Qt::AlignCenter);
  inspectorStack->addWidget(none);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* details = new QWidget;
  auto* box = new QVBoxLayout(details);
  box->setContentsMargins(28, 22, 28, 22);
  box->setSpacing(8);
  // The content is never made shorter than its rows: when it grows (the
  // progress bar comes into sight) the scroll area scrolls it, and a resize
  // that the scroll area makes before it has seen the new height cannot
  // squeeze the rows.
  box->setSizeConstraint(QLayout::SetMinimumSize);

  managedNote =
      new QLabel(QStringLiteral("Managed by the server \u2014 follows a group assignment"));
  followTheme(managedNote, [note = managedNote] {
    note->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(warningColour()));
  });
  managedNote->setContentsMargins(0, 0, 0, 0);
  box->addWidget(managedNote);
  // The status first: a running sync's progress is in sight at any height.
  auto* status = new QLabel(QStringLiteral("Status"));
  status->setStyleSheet(QStringLiteral("font-weight:600;"));
  box->addWidget(status);
  syncStatusLabel = new MiddleElidedLabel;
  box->addWidget(syncStatusLabel);
  syncProgressBar = new PercentBar;
  syncProgressBar->setRange(0, 100);
  syncProgressBar->setTextVisible(true);
  syncProgressBar->setMaximumWidth(320);
  syncProgressBar->setFixedHeight(20);
  syncProgressBar->hide();
  box->addWidget(syncProgressBar);

  auto* heading = new QVBoxLayout;
  heading->setContentsMargins(0, 0, 0, 0);
  heading->setSpacing(4);
  launchTargetsTitle = new QLabel(QStringLiteral("Launch Targets"));
  launchTargetsTitle->setStyleSheet(QStringLiteral("margin-top:8px;font-weight:600;"));
  heading->addWidget(launchTargetsTitle);
  box->addLayout(heading);

  auto* panel = new QWidget;
  launchTargetsLayout = new QVBoxLayout(panel);
  launchTargetsLayout->setContentsMargins(0, 0, 0, 0);
  launchTargetsLayout->setSpacing(6);
  box->addWidget(panel);

  auto* gap = new QLabel;
  gap->setStyleSheet(QStringLiteral("margin-top:8px;"));
  box->addWidget(gap);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  form->setHorizontalSpacing(16);
  form->setVerticalSpacing(8);
  // A channel name may have 128 characters: it elides to the inspector's
  // width, whole in its tool tip.
  channelValueLabel = new ElidedLabel;
  engineValueLabel = new QLabel;
  // The address and the folder elide too (a folder name without blanks
  // cannot wrap): the inspector never grows wider than its place.
  serverValueLabel = new ElidedLabel;
  directoryValueLabel = new MiddleElidedLabel;
  subscriptionIntervalCombo = new QComboBox;
  subscriptionIntervalCombo->setMaximumWidth(220);
  const std::pair<const char*, int> intervals[] = {
      {"Default (global setting)", -1}, {"Manual (only when I sync)", 0},
      {"Every 30 seconds", 30},         {"Every minute", 60},
      {"Every 5 minutes", 300},         {"Every 15 minutes", 900},
      {"Every 30 minutes", 1800},       {"Every hour", 3600}};
  for (const auto& [text, seconds] : intervals) {
    subscriptionIntervalCombo->addItem(QString::fromLatin1(text), seconds);
  }
  subscriptionSelfHealCombo = new QComboBox;
  subscriptionSelfHealCombo->setMaximumWidth(220);
  subscriptionSelfHealCombo->addItem(QStringLiteral("Default (global setting)"), -1);
  fillSelfHealCombo(subscriptionSelfHealCombo);
  subscriptionSelfHealCombo->setToolTip(
      QStringLiteral("Varn channels: how thoroughly an auto-sync checks an install that is "
                     "already at the channel's build (and repairs it if it drifted)."));
  form->addRow(QStringLiteral("Channel:"), channelValueLabel);
  form->addRow(QStringLiteral("Engine:"), engineValueLabel);
  form->addRow(QStringLiteral("Server:"), serverValueLabel);
  form->addRow(QStringLiteral("Directory:"), directoryValueLabel);
  form->addRow(QStringLiteral("Auto-sync:"), subscriptionIntervalCombo);
  form->addRow(QStringLiteral("Self-heal:"), subscriptionSelfHealCombo);
  box->addLayout(form);

  box->addStretch();

  auto* legend = new QVBoxLayout;
  legend->setContentsMargins(0, 10, 0, 0);
  legend->setSpacing(4);
  legend->addLayout(legendRow(QStringLiteral("varn"),
                              QStringLiteral("Delta (Varn) - only changed data is transferred")));
  legend->addLayout(legendRow(QStringLiteral("wendle"), QStringLiteral("Wendle - whole files")));
  box->addLayout(legend);

  scroll->setWidget(details);
  inspectorStack->addWidget(scroll);

  connect(subscriptionIntervalCombo, &QComboBox::currentIndexChanged, this,
          &SubscriptionsPage::applyIntervalChoice);
  connect(subscriptionSelfHealCombo, &QComboBox::currentIndexChanged, this,
          &SubscriptionsPage::applySelfHealChoice);
  return inspectorStack;
}

void SubscriptionsPage::showSubscriptionDetails() {
  showSubscriptionDetails(context_.config->read());
}

void SubscriptionsPage::showSubscriptionDetails(const quillbeck::Config& config) {
  const QString name = selectedSubscriptionName();
  const quillbeck::Subscription* found = config.findSubscription(name);
  // The editor shows one subscription: once that is not the selected one
  // (it was removed, here or on another page), the page leaves the editor.
  if (launchEditorOpen() && (!found || launchEditorPage->subscriptionName() != name)) {
    closeLaunchEditor();
  }
  if (!found) {
    inspectorStack->setCurrentIndex(0);
    return;
  }
  const quillbeck::Subscription& sub = *found;
  inspectorStack->setCurrentIndex(1);
  managedNote->setVisible(sub.managed);
  const QString& engine = sub.engine;
  channelValueLabel->setText(sub.channel);
  engineValueLabel->setText(engineLabel(engine));
  serverValueLabel->setText(sub.server);
  directoryValueLabel->setFullText(QDir::toNativeSeparators(sub.dir));

  {
    const QSignalBlocker block(subscriptionIntervalCombo);
    const int seconds = sub.intervalSeconds;
    int index = subscriptionIntervalCombo->findData(seconds);
    if (index < 0) {
      subscriptionIntervalCombo->addItem(QStringLiteral("Every %1 seconds").arg(seconds), seconds);
      index = subscriptionIntervalCombo->count() - 1;
    }
    subscriptionIntervalCombo->setCurrentIndex(index);
  }
  {
    const QSignalBlocker block(subscriptionSelfHealCombo);
    const int index = subscriptionSelfHealCombo->findData(sub.selfHeal);
    subscriptionSelfHealCombo->setCurrentIndex(index < 0 ? 0 : index);
    subscriptionSelfHealCombo->setEnabled(engine == QLatin1String("varn"));
  }

  showSyncStatus();
  updateSubscriptionActions(config);

  // The launch-target lists are the subscription's own document, read by
  // the launch-target functions whole.
  const QJsonObject& stored = sub.stored;
  const QString key =
      name + QLatin1Char('|') + compactJson(stored.value(QStringLiteral("launch_targets"))) +
      QLatin1Char('|') + compactJson(stored.value(QStringLiteral("admin_launch_targets")));
  if (key != launchTargetsSignature) {
    launchTargetsSignature = key;
    refreshLaunchPanel(stored);
  }
  if (!name.isEmpty() && name != channelDetailsFor) {
    channelDetailsFor = name;
    fetchChannelDetails(name);
  }
}

void SubscriptionsPage::showSyncStatus() {
  if (inspectorStack->currentIndex() != 1) return;  // nothing selected
  const QString name = selectedSubscriptionName();
  const QString line = context_.scheduler ? context_.scheduler->status(name) : QString();
  const QString text = line.isEmpty() ? QStringLiteral("(pending)") : line;
  syncStatusLabel->setFullText(text);
  const int percent = context_.scheduler ? context_.scheduler->percentOf(name) : -1;
  if (percent >= 0 && syncProgressBar->value() != percent) syncProgressBar->setValue(percent);
  if (syncProgressBar->isHidden() == (percent >= 0)) syncProgressBar->setVisible(percent >= 0);
}

// The window owns the panel's content (its Run buttons start programs).
void SubscriptionsPage::refreshLaunchPanel(const QJsonObject& subscription) {
  ++launchPanelBuilds_;
  emit launchPanelRequested(subscription);
}

void SubscriptionsPage::applyIntervalChoice() {
  const QString name = selectedSubscriptionName();
  const int seconds = subscriptionIntervalCombo->currentData().toInt();
  if (storeChoice(*this, *context_.config, name, &quillbeck::Subscription::intervalSeconds,
                  seconds) &&
      context_.scheduler) {
    context_.scheduler->reload();
  }
}

void SubscriptionsPage::applySelfHealChoice() {
  // The level is read from config.json when the next sync starts.
  storeChoice(*this, *context_.config, selectedSubscriptionName(),
              &quillbeck::Subscription::selfHeal, subscriptionSelfHealCombo->currentData().toInt());
}
