// A subscription's copy of its channel: the engine and the channel's launch
// targets, refreshed from the server whenever the user turns to the
// subscription, with the user's adjustments of vanished targets pruned.
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSet>

#include "pages/subscriptions/subscription_ops.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config.h"
#include "quillbeck/launch_targets.h"
#include "quillbeck/requests.h"
#include "ui/engine_badge.h"

namespace {

constexpr int kChannelDetailsTimeoutMs = 8000;

}  // namespace

bool ChannelDetails::parse(const QByteArray& body, ChannelDetails* out) {
  const QJsonDocument doc = QJsonDocument::fromJson(body);
  if (!doc.isObject()) return false;
  const QJsonObject pointer = doc.object();
  const QJsonValue engine = pointer.value(QStringLiteral("engine"));
  out->engine = engine.isString() ? engine.toString() : QStringLiteral("wendle");
  out->launchTargets = pointer.value(QStringLiteral("launch_targets")).toArray();
  return true;
}

bool mergeChannelDetails(QJsonObject& subscription, const ChannelDetails& details,
                         bool* engineChanged) {
  const bool changedEngine =
      details.engine != subscription.value(QStringLiteral("engine")).toString();
  if (engineChanged) *engineChanged = changedEngine;
  const bool sameTargets =
      subscription.value(QStringLiteral("admin_launch_targets")).toArray() == details.launchTargets;
  if (sameTargets && !changedEngine) return false;

  subscription.insert(QStringLiteral("admin_launch_targets"), details.launchTargets);
  if (changedEngine) subscription.insert(QStringLiteral("engine"), details.engine);
  const QJsonObject overrides = subscription.value(QStringLiteral("admin_overrides")).toObject();
  if (!overrides.isEmpty()) {
    QSet<QString> keys;
    for (const QJsonValue& target : details.launchTargets) {
      keys.insert(quillbeck::launchTargetKey(target.toObject()));
    }
    QJsonObject kept;
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (keys.contains(it.key())) kept.insert(it.key(), it.value());
    }
    if (kept.size() != overrides.size()) {
      subscription.insert(QStringLiteral("admin_overrides"), kept);
    }
  }
  return true;
}

void SubscriptionsPage::fetchChannelDetails(const QString& name) {
  if (!context_.network) return;
  const QJsonObject config = quillbeck::loadConfig();
  const QJsonObject sub = quillbeck::findSubscription(config, name);
  const QString server = sub.value(QStringLiteral("server")).toString();
  const QString channel = sub.value(QStringLiteral("channel")).toString();
  if (server.isEmpty() || channel.isEmpty()) return;
  const QString token =
      quillbeck::findServer(config, server).value(QStringLiteral("token")).toString();
  const QNetworkRequest request = quillbeck::authorizedRequest(
      quillbeck::apiUrl(server, QStringLiteral("/api/channels/") + quillbeck::pathSegment(channel)),
      token, kChannelDetailsTimeoutMs);
  QNetworkReply* reply = context_.network->get(request);
  connect(reply, &QNetworkReply::finished, this,
          [this, reply, name] { applyChannelDetails(reply, name); });
}

void SubscriptionsPage::applyChannelDetails(QNetworkReply* reply, const QString& name) {
  reply->deleteLater();
  const bool stored = mergeAnswer(reply, name);
  emit channelDetailsApplied(name, stored);
}

bool SubscriptionsPage::mergeAnswer(QNetworkReply* reply, const QString& name) {
  if (reply->error() != QNetworkReply::NoError) return false;
  // A body that is not a JSON object (a proxy's page answered with 200) is
  // no channel: keeping what is stored beats dropping every channel target.
  ChannelDetails details;
  if (!ChannelDetails::parse(reply->readAll(), &details)) return false;

  QJsonObject config = quillbeck::loadConfig();
  QJsonArray subscriptions = quillbeck::configSubscriptions(config);
  const int i = indexOfSubscription(subscriptions, name);
  if (i < 0) return false;
  QJsonObject subscription = subscriptions.at(i).toObject();
  bool engineChanged = false;
  const bool changed = mergeChannelDetails(subscription, details, &engineChanged);
  const bool shown = selectedSubscriptionName() == name;
  if (engineChanged) {
    if (shown) {
      engineValueLabel->setText(engineLabel(details.engine));
      subscriptionSelfHealCombo->setEnabled(details.engine == QLatin1String("varn"));
    }
    for (int row = 0; row < subscriptionList->count(); ++row) {
      QListWidgetItem* item = subscriptionList->item(row);
      if (item->data(Qt::UserRole).toString() != name) continue;
      item->setData(kSubscriptionEngineRole, details.engine);
      item->setData(kSubscriptionIconRole, engineIcon(details.engine));
      break;
    }
  }
  if (!changed) return false;
  subscriptions.replace(i, subscription);
  config.insert(QStringLiteral("subscriptions"), subscriptions);
  quillbeck::saveConfig(config);
  if (shown) {
    launchTargetsSignature.clear();
    showSubscriptionDetails();
  }
  return true;
}
