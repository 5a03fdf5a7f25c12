// The "Add subscription" wizard: pick a configured server, then tick the
// channels to follow and untick the ones to leave; one Apply makes every
// change at once.
#include <QDialog>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QNetworkReply>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>
#include <memory>

#include "common/server_helpers.h"
#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/config.h"
#include "quillbeck/requests.h"
#include "ui/engine_badge.h"
#include "ui/painted_icons.h"
#include "ui/small_widgets.h"
#include "window/main_window.h"

namespace {

constexpr int kWanted = Qt::UserRole + 1;
constexpr int kFollowed = Qt::UserRole + 2;
constexpr int kBadge = Qt::UserRole + 3;

void fillWizardServers(QListWidget* list, const QString& select) {
  list->clear();
  const QJsonObject config = quillbeck::loadConfig();
  for (const QJsonValue& v : quillbeck::configServers(config)) {
    const QString url = v.toObject().value(QStringLiteral("server")).toString();
    auto* item = new QListWidgetItem(displayServerUrl(url));
    item->setData(Qt::UserRole, url);
    if (quillbeck::findServer(config, url).value(QStringLiteral("token")).toString().isEmpty()) {
      item->setData(Qt::UserRole + 2, QStringLiteral("\U0001F512 token required"));
    }
    list->addItem(item);
    if (url == select) list->setCurrentItem(item);
  }
  if (!list->currentItem() && list->count() > 0) list->setCurrentRow(0);
}

bool selectedServerHasToken(QListWidget* list) {
  QListWidgetItem* item = list->currentItem();
  return item && serverHasToken(item->data(Qt::UserRole).toString());
}

void addStatusRow(QListWidget* list, const QString& text) {
  auto* item = new QListWidgetItem(text);
  item->setFlags(Qt::NoItemFlags);
  list->addItem(item);
}

bool isChange(const QListWidgetItem* item) {
  return (item->flags() & Qt::ItemIsEnabled) &&
         item->data(kWanted).toBool() != item->data(kFollowed).toBool();
}

void setStepActive(QPushButton* button, bool active) {
  button->setProperty("active", active);
  button->style()->unpolish(button);
  button->style()->polish(button);
}

// The widgets of one run of the wizard.
struct Wizard {
  QDialog* dialog = nullptr;
  QPushButton* chooseStep = nullptr;
  QPushButton* selectStep = nullptr;
  QStackedWidget* pages = nullptr;
  QListWidget* servers = nullptr;
  QListWidget* channels = nullptr;
  QPushButton* addServer = nullptr;
  QPushButton* back = nullptr;
  QPushButton* next = nullptr;
  QPushButton* apply = nullptr;
  // Counts channel requests, so that only the newest answer fills the list.
  int request = 0;

  void updateApply() const {
    int changes = 0;
    for (int i = 0; i < channels->count(); ++i) changes += isChange(channels->item(i)) ? 1 : 0;
    apply->setEnabled(changes > 0);
    apply->setText(changes >= 2 ? QStringLiteral("Apply (%1)").arg(changes)
                                : QStringLiteral("Apply"));
  }

  void enableNext() const {
    const bool ok = selectedServerHasToken(servers);
    next->setEnabled(ok);
    selectStep->setEnabled(ok);
  }

  void showStep(int step) const {
    pages->setCurrentIndex(step);
    back->setVisible(step == 1);
    apply->setVisible(step == 1);
    addServer->setVisible(step == 0);
    next->setVisible(step == 0);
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
};

}  // namespace

void MainWindow::addSubscriptionWizard() {
  QJsonObject config = quillbeck::loadConfig();
  if (quillbeck::ensureServerEntries(config)) quillbeck::saveConfig(config);

  QDialog dialog(this);
  dialog.setWindowTitle(QStringLiteral("Add subscription"));
  dialog.setMinimumSize(560, 440);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(14);
  auto w = std::make_shared<Wizard>();
  w->dialog = &dialog;

  auto* steps = new QHBoxLayout;
  steps->setSpacing(4);
  w->chooseStep = new QPushButton(QStringLiteral("Choose server"));
  w->selectStep = new QPushButton(QStringLiteral("Select channels"));
  auto* separator = new QLabel(QStringLiteral("›"));
  separator->setStyleSheet(QStringLiteral("color:#8fa3bf;font-size:15px;"));
  for (QPushButton* step : {w->chooseStep, w->selectStep}) {
    step->setObjectName(QStringLiteral("stepBtn"));
    step->setCursor(Qt::PointingHandCursor);
  }
  steps->addWidget(w->chooseStep);
  steps->addWidget(separator);
  steps->addWidget(w->selectStep);
  steps->addStretch();
  layout->addLayout(steps);

  w->pages = new QStackedWidget;
  w->pages->setStyleSheet(QStringLiteral("background:transparent;"));
  auto* serverPage = new QWidget;
  auto* serverLayout = new QVBoxLayout(serverPage);
  serverLayout->setContentsMargins(0, 0, 0, 0);
  w->servers = new QListWidget;
  w->servers->setObjectName(QStringLiteral("wizardServers"));
  w->servers->setItemDelegate(new RightNoteDelegate(w->servers));
  serverLayout->addWidget(w->servers, 1);
  auto* channelPage = new QWidget;
  auto* channelLayout = new QVBoxLayout(channelPage);
  channelLayout->setContentsMargins(0, 0, 0, 0);
  auto* hint =
      new QLabel(QStringLiteral("Tick channels to follow, untick to unsubscribe, then Apply."));
  hint->setObjectName(QStringLiteral("dlgHint"));
  channelLayout->addWidget(hint);
  w->channels = new QListWidget;
  w->channels->setObjectName(QStringLiteral("wizardChannels"));
  w->channels->setItemDelegate(new RightNoteDelegate(w->channels));
  channelLayout->addWidget(w->channels, 1);
  w->pages->addWidget(serverPage);
  w->pages->addWidget(channelPage);
  layout->addWidget(w->pages, 1);

  auto* buttons = new QHBoxLayout;
  w->addServer = new QPushButton(QStringLiteral("+ Add a server…"));
  w->back = new QPushButton(QStringLiteral("‹ Back"));
  auto* cancel = new QPushButton(QStringLiteral("Cancel"));
  w->next = new QPushButton(QStringLiteral("Next ›"));
  w->apply = new QPushButton(QStringLiteral("Apply"));
  buttons->addWidget(w->addServer);
  buttons->addWidget(w->back);
  buttons->addStretch();
  buttons->addWidget(cancel);
  buttons->addWidget(w->next);
  buttons->addWidget(w->apply);
  layout->addLayout(buttons);

  fillWizardServers(w->servers, QString());

  auto loadChannels = [this, w](const QString& url) {
    w->channels->clear();
    w->apply->setEnabled(false);
    addStatusRow(w->channels, QStringLiteral("Loading…"));
    const QString token = quillbeck::findServer(quillbeck::loadConfig(), url)
                              .value(QStringLiteral("token"))
                              .toString();
    QNetworkReply* reply = network.get(quillbeck::authorizedRequest(
        quillbeck::apiUrl(url, QStringLiteral("/api/channels")), token, 0));
    const int request = ++w->request;
    connect(reply, &QNetworkReply::finished, w->dialog, [w, reply, url, request] {
      reply->deleteLater();
      // An answer for an earlier request (another server, or a reload) is
      // not this list's.
      if (request != w->request) return;
      w->channels->clear();
      if (reply->error() != QNetworkReply::NoError) {
        addStatusRow(w->channels, QStringLiteral("Could not list channels on this server."));
        return;
      }
      const QJsonObject config = quillbeck::loadConfig();
      const QJsonArray list = QJsonDocument::fromJson(reply->readAll())
                                  .object()
                                  .value(QStringLiteral("channels"))
                                  .toArray();
      for (const QJsonValue& v : list) {
        const QJsonObject info = v.toObject();
        const QString channel = info.value(QStringLiteral("channel")).toString();
        const bool followed = !subscriptionNameFor(config, url, channel).isEmpty();
        auto* item =
            new QListWidgetItem(makeCheckboxIcon(followed),
                                followed ? channel + QStringLiteral("  (subscribed)") : channel);
        item->setData(Qt::UserRole, channel);
        item->setData(kWanted, followed);
        item->setData(kFollowed, followed);
        item->setData(kBadge, engineIcon(info.value(QStringLiteral("engine")).toString()));
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        w->channels->addItem(item);
      }
      if (w->channels->count() == 0) {
        addStatusRow(w->channels, QStringLiteral("This server has no channels yet."));
      }
      w->updateApply();
    });
  };
  auto nextAction = [w, loadChannels] {
    if (!selectedServerHasToken(w->servers)) return;
    loadChannels(w->servers->currentItem()->data(Qt::UserRole).toString());
    w->showStep(1);
  };

  connect(w->servers, &QListWidget::currentRowChanged, &dialog, [w] { w->enableNext(); });
  connect(w->channels, &QListWidget::itemClicked, &dialog, [w](QListWidgetItem* item) {
    if (!(item->flags() & Qt::ItemIsEnabled)) return;
    const bool wanted = !item->data(kWanted).toBool();
    item->setData(kWanted, wanted);
    item->setIcon(makeCheckboxIcon(wanted));
    w->updateApply();
  });
  connect(w->chooseStep, &QPushButton::clicked, &dialog, [w] { w->showStep(0); });
  connect(w->back, &QPushButton::clicked, &dialog, [w] { w->showStep(0); });
  connect(w->selectStep, &QPushButton::clicked, &dialog, nextAction);
  connect(w->next, &QPushButton::clicked, &dialog, nextAction);
  connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  connect(w->addServer, &QPushButton::clicked, &dialog, [this, w] {
    const QString before = w->servers->currentItem()
                               ? w->servers->currentItem()->data(Qt::UserRole).toString()
                               : QString();
    addServerDialog();
    fillWizardServers(w->servers, before);
    if (before.isEmpty() && w->servers->count() > 0)
      w->servers->setCurrentRow(w->servers->count() - 1);
    w->enableNext();
  });
  connect(w->apply, &QPushButton::clicked, &dialog, [this, w] {
    if (!w->servers->currentItem()) return;
    const QString server = w->servers->currentItem()->data(Qt::UserRole).toString();
    QString firstAdded;
    for (int i = 0; i < w->channels->count(); ++i) {
      const QListWidgetItem* item = w->channels->item(i);
      if (!isChange(item)) continue;
      const QString channel = item->data(Qt::UserRole).toString();
      if (item->data(kWanted).toBool()) {
        const QString name = addSubscription(scheduler, server, channel);
        if (firstAdded.isEmpty()) firstAdded = name;
      } else {
        removeSubscription(scheduler,
                           subscriptionNameFor(quillbeck::loadConfig(), server, channel));
      }
    }
    w->dialog->accept();
    refreshSubscriptionList();
    if (!firstAdded.isEmpty()) selectSubscription(firstAdded);
  });

  w->showStep(0);
  dialog.exec();
}
