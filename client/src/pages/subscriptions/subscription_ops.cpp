#include "pages/subscriptions/subscription_ops.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

#include "quillbeck/config.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"

namespace {

QString cleanAbsolute(const QString& path) {
  return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

}  // namespace

int indexOfSubscription(const QJsonArray& subscriptions, const QString& name) {
  for (int i = 0; i < subscriptions.size(); ++i) {
    if (subscriptions.at(i).toObject().value(QStringLiteral("name")).toString() == name) return i;
  }
  return -1;
}

bool isFollowableChannel(const QString& channel) {
  return !channel.isEmpty() && !channel.contains(QLatin1Char('/')) &&
         !channel.contains(QLatin1Char('\\')) && channel != QLatin1String(".") &&
         channel != QLatin1String("..");
}

QString addSubscription(SyncScheduler* scheduler, const QString& server, const QString& channel) {
  if (!isFollowableChannel(channel)) return {};
  QJsonObject config = quillbeck::loadConfig();
  const QJsonObject entry = quillbeck::findServer(config, server);
  const QString root =
      quillbeck::effectiveInstallRoot(entry.value(QStringLiteral("install_root")).toString());
  QJsonArray subscriptions = quillbeck::configSubscriptions(config);

  QSet<QString> names;
  QSet<QString> folders;
  for (const QJsonValue& value : subscriptions) {
    const QJsonObject s = value.toObject();
    names.insert(s.value(QStringLiteral("name")).toString());
    const QString dir = s.value(QStringLiteral("dir")).toString();
    if (!dir.isEmpty()) folders.insert(cleanAbsolute(dir));
  }
  // The folder is named after the channel. Two servers may offer channels of
  // the same name under one install root; the second subscription then gets
  // a folder named after its own unique name, so that no two syncs ever
  // write into one folder.
  QString name = quillbeck::uniqueSubscriptionName(config, channel);
  QString dir = cleanAbsolute(root + QLatin1Char('/') + channel);
  if (folders.contains(dir)) {
    for (int n = 2;; ++n) {
      name = QStringLiteral("%1-%2").arg(channel).arg(n);
      dir = cleanAbsolute(root + QLatin1Char('/') + name);
      if (!names.contains(name) && !folders.contains(dir)) break;
    }
  }

  QJsonObject subscription;
  subscription.insert(QStringLiteral("name"), name);
  subscription.insert(QStringLiteral("server"), server);
  subscription.insert(QStringLiteral("channel"), channel);
  subscription.insert(QStringLiteral("dir"), dir);
  subscription.insert(QStringLiteral("interval_seconds"), -1);
  subscription.insert(QStringLiteral("token"), entry.value(QStringLiteral("token")).toString());
  subscriptions.append(subscription);
  config.insert(QStringLiteral("subscriptions"), subscriptions);
  if (!quillbeck::saveConfig(config)) return {};
  if (scheduler) {
    scheduler->reload();
    scheduler->enqueue(name, false);
  }
  return name;
}

void removeSubscription(SyncScheduler* scheduler, const QString& name) {
  if (name.isEmpty()) return;
  QJsonObject config = quillbeck::loadConfig();
  QJsonArray kept;
  for (const QJsonValue& value : quillbeck::configSubscriptions(config)) {
    if (value.toObject().value(QStringLiteral("name")).toString() != name) kept.append(value);
  }
  config.insert(QStringLiteral("subscriptions"), kept);
  quillbeck::saveConfig(config);
  if (scheduler) scheduler->reload();
}

bool unsubscribe(QWidget* parent, SyncScheduler* scheduler, const QString& name) {
  if (name.isEmpty()) return false;
  if (!confirmAction(
          parent, QStringLiteral("Unsubscribe"),
          QStringLiteral("Stop following '%1'?\n(Installed files stay on disk.)").arg(name),
          QStringLiteral("Unsubscribe"))) {
    return false;
  }
  removeSubscription(scheduler, name);
  return true;
}
