/*
 * Changes the subscriptions array inside a loaded config object and writes the whole object back,
 * then has the scheduler reload it. Adding also queues a sync, while removing only filters the
 * array. Asking the user is a separate step that changes nothing, so a caller confirms first and
 * removes afterwards. The scheduler pointer may be null; the config is then changed all the same.
 */
#include "pages/wizard/subscription_changes.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QListWidget>

#include "pages/servers/server_helpers.h"
#include "quillbeck/config.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"

QString addChannelSubscription(SyncScheduler* scheduler, const QString& server,
                               const QString& channel) {
  // The channel becomes the last part of the folder path below. With the root /builds, ".." would
  // clean to "/" and "." to /builds itself, and a separator would add levels.
  if (channel.isEmpty() || channel.contains(QLatin1Char('/')) ||
      channel.contains(QLatin1Char('\\')) || channel == QStringLiteral(".") ||
      channel == QStringLiteral("..")) {
    return {};
  }
  QJsonObject config = quillbeck::loadConfig();
  const QJsonObject entry = quillbeck::findServer(config, server);
  QString root = entry.value(QStringLiteral("install_root")).toString();
  // Used when the server's entry has no install root of its own.
  if (root.isEmpty()) root = defaultBuildsRoot();
  const QString name = quillbeck::uniqueSubscriptionName(config, channel);
  QJsonObject sub;
  sub[QStringLiteral("name")] = name;
  sub[QStringLiteral("server")] = server;
  sub[QStringLiteral("channel")] = channel;
  sub[QStringLiteral("dir")] = QDir::cleanPath(root + QLatin1Char('/') + channel);
  sub[QStringLiteral("interval_seconds")] = -1;
  sub[QStringLiteral("token")] = entry.value(QStringLiteral("token")).toString();
  QJsonArray subscriptions = quillbeck::configSubscriptions(config);
  subscriptions.append(sub);
  config[QStringLiteral("subscriptions")] = subscriptions;
  // Returns before the scheduler is touched, so it is not asked to sync a name that was not saved.
  if (!quillbeck::saveConfig(config)) return {};
  if (scheduler) {
    // Reload comes first, so that the scheduler has the new subscription before its name is
    // queued.
    scheduler->reload();
    scheduler->enqueue(name, false);
  }
  return name;
}

void removeSubscriptionNamed(SyncScheduler* scheduler, const QString& name) {
  if (name.isEmpty()) return;
  QJsonObject config = quillbeck::loadConfig();
  QJsonArray kept;
  // Copies over each entry with a different name; the comparison is exact, and an unknown name
  // leaves the array's contents as they were.
  for (const QJsonValue& v : quillbeck::configSubscriptions(config)) {
    if (v.toObject().value(QStringLiteral("name")).toString() != name) kept.append(v);
  }
  config[QStringLiteral("subscriptions")] = kept;
  quillbeck::saveConfig(config);
  if (scheduler) scheduler->reload();
}

bool confirmUnsubscribe(QWidget* parent, const QString& name) {
  // Counts as a "no" without showing a dialog.
  if (name.isEmpty()) return false;
  return confirmAction(
      parent, QStringLiteral("Unsubscribe"),
      QStringLiteral("Stop following '%1'?\n(Installed files stay on disk.)").arg(name),
      QStringLiteral("Unsubscribe"));
}

void showSubscription(QListWidget* navigation, const QString&) {
  if (navigation) navigation->setCurrentRow(2);
}
