#include "pages/subscriptions/subscription_ops.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QSet>

#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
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

QString addSubscription(const quillbeck::ConfigStore& store, SyncScheduler* scheduler,
                        const QString& server, const QString& channel) {
  if (!isFollowableChannel(channel)) return {};
  QString name;
  const bool saved = store.update([&](quillbeck::Config& config) {
    const quillbeck::ServerEntry* entry = config.findServer(server);
    const QString root = quillbeck::effectiveInstallRoot(entry ? entry->installRoot : QString());
    QSet<QString> names;
    QSet<QString> folders;
    for (const quillbeck::Subscription& s : config.subscriptions) {
      names.insert(s.name);
      if (!s.dir.isEmpty()) folders.insert(cleanAbsolute(s.dir));
    }
    // The folder is named after the channel. Two servers may offer channels
    // of the same name under one install root; the second subscription then
    // gets a folder named after its own unique name, so that no two syncs
    // ever write into one folder.
    name = quillbeck::uniqueSubscriptionName(config, channel);
    QString dir = cleanAbsolute(root + QLatin1Char('/') + channel);
    if (folders.contains(dir)) {
      for (int n = 2;; ++n) {
        name = QStringLiteral("%1-%2").arg(channel).arg(n);
        dir = cleanAbsolute(root + QLatin1Char('/') + name);
        if (!names.contains(name) && !folders.contains(dir)) break;
      }
    }
    // A followed channel's subscription holds exactly these members.
    config.subscriptions.append(quillbeck::parseSubscription(
        QJsonObject{{QStringLiteral("name"), name},
                    {QStringLiteral("server"), server},
                    {QStringLiteral("channel"), channel},
                    {QStringLiteral("dir"), dir},
                    {QStringLiteral("interval_seconds"), -1},
                    {QStringLiteral("token"), entry ? entry->token : QString()}}));
    return true;
  });
  if (!saved) return {};
  if (scheduler) {
    scheduler->reload();
    scheduler->enqueue(name, false);
  }
  return name;
}

void removeSubscription(const quillbeck::ConfigStore& store, SyncScheduler* scheduler,
                        const QString& name) {
  if (name.isEmpty()) return;
  store.update([&name](quillbeck::Config& config) {
    config.subscriptions.removeIf(
        [&name](const quillbeck::Subscription& s) { return s.name == name; });
    return true;
  });
  if (scheduler) scheduler->reload();
}

bool unsubscribe(QWidget* parent, const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                 const QString& name) {
  if (name.isEmpty()) return false;
  if (!confirmAction(
          parent, QStringLiteral("Unsubscribe"),
          QStringLiteral("Stop following '%1'?\n(Installed files stay on disk.)").arg(name),
          QStringLiteral("Unsubscribe"))) {
    return false;
  }
  removeSubscription(config, scheduler, name);
  return true;
}
