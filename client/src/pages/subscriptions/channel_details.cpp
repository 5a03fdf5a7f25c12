// A subscription's copy of its channel: the engine and the channel's launch
// targets, refreshed from the server whenever the user turns to the
// subscription, with the user's adjustments of vanished targets pruned.
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QSet>

#include "common/server_helpers.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"
#include "ui/engine_badge.h"

// Fills out only after both checks have passed, so on false it is untouched and the caller keeps
// what is stored.
bool ChannelDetails::parse(const quillbeck::ApiAnswer& answer, ChannelDetails* out) {
  // A body that is empty or not a channel (a proxy's page answered with 200)
  // is no channel: keeping what is stored beats dropping every channel
  // target.
  if (answer.body.trimmed().isEmpty()) return false;
  quillbeck::ChannelRecord channel;
  QString error;
  // The error text is dropped: the caller learns only that there is no channel to merge.
  if (!quillbeck::readAnswer(answer, QStringLiteral("channel details"), channel, error)) {
    return false;
  }
  // A channel without an engine counts as "wendle", so details.engine is never empty after a
  // successful parse.
  out->engine = channel.engine.isEmpty() ? QStringLiteral("wendle") : channel.engine;
  out->launchTargets = quillbeck::launchTargetsJson(channel.launchTargets);
  return true;
}

// Returns true when the subscription was altered and so needs saving. engineChanged may be null;
// otherwise it is set even when nothing else differs.
bool mergeChannelDetails(QJsonObject& subscription, const ChannelDetails& details,
                         bool* engineChanged) {
  const bool changedEngine =
      details.engine != subscription.value(QStringLiteral("engine")).toString();
  if (engineChanged) *engineChanged = changedEngine;
  // The order counts: the same targets in another sequence are a change. A missing list equals an
  // empty one.
  const bool sameTargets =
      subscription.value(QStringLiteral("admin_launch_targets")).toArray() == details.launchTargets;
  if (sameTargets && !changedEngine) return false;

  subscription.insert(QStringLiteral("admin_launch_targets"), details.launchTargets);
  if (changedEngine) subscription.insert(QStringLiteral("engine"), details.engine);
  const QJsonObject overrides = subscription.value(QStringLiteral("admin_overrides")).toObject();
  if (!overrides.isEmpty()) {
    // Overrides are filed under their target's key. With overrides for a and b and new targets a
    // and c, only a's override stays.
    QSet<QString> keys;
    for (const QJsonValue& target : details.launchTargets) {
      keys.insert(quillbeck::launchTargetKey(target.toObject()));
    }
    QJsonObject kept;
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (keys.contains(it.key())) kept.insert(it.key(), it.value());
    }
    // The loop can only drop entries, so equal sizes mean that nothing was pruned.
    if (kept.size() != overrides.size()) {
      subscription.insert(QStringLiteral("admin_overrides"), kept);
    }
  }
  return true;
}

void SubscriptionsPage::fetchChannelDetails(const QString& name) {
  if (!context_.api) return;
  const quillbeck::Config config = context_.config->read();
  const quillbeck::Subscription* sub = config.findSubscription(name);
  if (!sub || sub->server.isEmpty() || sub->channel.isEmpty()) return;
  // The answer comes later, so the lambda copies the name: sub points into the local config, which
  // is gone by then.
  context_.api->send(
      sub->server, sendableToken(config, sub->server), quillbeck::api::channel(sub->channel),
      QStringLiteral("channel details"), this,
      [this, name](const quillbeck::ApiAnswer& answer) { applyChannelDetails(answer, name); });
}

void SubscriptionsPage::applyChannelDetails(const quillbeck::ApiAnswer& answer,
                                            const QString& name) {
  // The signal follows every answer, with false for one that was unusable or changed nothing.
  const bool stored = mergeAnswer(answer, name);
  emit channelDetailsApplied(name, stored);
}

bool SubscriptionsPage::mergeAnswer(const quillbeck::ApiAnswer& answer, const QString& name) {
  ChannelDetails details;
  if (!ChannelDetails::parse(answer, &details)) return false;

  bool found = false;
  bool engineChanged = false;
  bool changed = false;
  // Looks the subscription up afresh, since it may have been removed while the request was under
  // way. The merge works on its JSON form, which is parsed back only after a change.
  context_.config->update([&](quillbeck::Config& config) {
    quillbeck::Subscription* stored = config.findSubscription(name);
    if (!stored) return false;
    found = true;
    QJsonObject subscription = quillbeck::subscriptionJson(*stored);
    changed = mergeChannelDetails(subscription, details, &engineChanged);
    if (changed) *stored = quillbeck::parseSubscription(subscription);
    return changed;
  });
  if (!found) return false;
  // The user may have selected another subscription meanwhile. The inspector is touched only if
  // this one is still shown, its list row in either case.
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
  if (shown) {
    // An empty signature never equals a built one, which contains separators, so the launch panel
    // is rebuilt even when only the engine changed.
    launchTargetsSignature.clear();
    showSubscriptionDetails();
  }
  return true;
}
