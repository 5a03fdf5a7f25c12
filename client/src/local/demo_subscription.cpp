// Writing the demo subscription of a server on this machine.
#include "local/demo_subscription.h"

#include <QDir>
#include <QFileInfo>
#include <memory>
#include <utility>

#include "common/server_helpers.h"
#include "local/fennick_bundle.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "shell/sync_scheduler.h"

namespace {

// Whether path lies strictly inside root (after cleaning both).
bool insideFolder(const QString& path, const QString& root) {
  const QString cleanRoot = QDir::cleanPath(QDir(root).absolutePath());
  const QString cleanPath = QDir::cleanPath(QDir(path).absolutePath());
  return cleanPath.startsWith(cleanRoot + QLatin1Char('/'));
}

}  // namespace

namespace {

// Removes the earlier demo install's folder, unless config.json names it
// again or it no longer holds that install (looked at right before).
void removeEarlierInstall(const quillbeck::ConfigStore& store, const QString& dir,
                          const QString& server) {
  for (const quillbeck::Subscription& sub : store.read().subscriptions) {
    if (QDir::cleanPath(sub.dir) == QDir::cleanPath(dir)) return;
  }
  if (!quillbeck::installFolderIsReplaceable(dir, server, kDemoChannel)) return;
  QDir(dir).removeRecursively();
}

}  // namespace

bool addDemoSubscription(const ClientContext& context, const DemoSubscription& demo,
                         QString* error) {
  QString name;
  QStringList removedDirs;
  // The earlier entries that sync now (name and folder): their folders stay
  // until their syncs ended.
  const QStringList running = context.scheduler->running();
  QList<std::pair<QString, QString>> syncing;
  const bool saved = context.config->update([&](quillbeck::Config& config) {
    removedDirs.clear();
    syncing.clear();
    const QString root = defaultBuildsRoot();
    config.subscriptions.removeIf([&](const quillbeck::Subscription& sub) {
      if (sub.server != demo.server || sub.channel != kDemoChannel) return false;
      // Only a folder below the builds root that this subscription installed
      // (or that is missing or empty) goes; a folder the user keeps there by
      // other means, or a link in its place, is never touched.
      if (!sub.dir.isEmpty() && insideFolder(sub.dir, root) &&
          quillbeck::installFolderIsReplaceable(sub.dir, sub.server, sub.channel)) {
        if (running.contains(sub.name)) {
          syncing.append({sub.name, sub.dir});
        } else {
          removedDirs.append(sub.dir);
        }
      }
      return true;
    });
    name = quillbeck::uniqueSubscriptionName(config, kDemoChannel);

    // The earlier install's folder is free again: it goes below. One that a
    // sync still works in is not.
    const auto taken = [&](const QString& folder) {
      return QFileInfo::exists(folder) && !removedDirs.contains(folder);
    };
    QString folder = QDir(root).filePath(demo.folderBase);
    for (int n = 2; taken(folder); ++n) {
      folder = QDir(root).filePath(QStringLiteral("%1-%2").arg(demo.folderBase).arg(n));
    }

    quillbeck::Subscription sub;
    sub.name = name;
    sub.server = demo.server;
    sub.channel = kDemoChannel;
    sub.stored.insert(QStringLiteral("engine"), demo.engine);
    sub.dir = folder;
    sub.intervalSeconds = 15;
    sub.token = demo.token;
    config.subscriptions.append(sub);
    return true;
  });
  if (!saved && error) {
    *error = QStringLiteral("the demo subscription could not be saved to config.json");
  }
  // The earlier install goes once the saved entries no longer name it (the
  // new one may take its folder, to be synced afresh).
  if (saved) {
    for (const QString& dir : removedDirs) QDir(dir).removeRecursively();
  }
  for (const std::pair<QString, QString>& earlier : saved ? syncing : decltype(syncing)()) {
    const QString syncingName = earlier.first;
    const QString syncingDir = earlier.second;
    // The earlier entry's sync works in its folder: the folder goes once
    // that sync has ended (the scheduler does not start it again, its entry
    // being gone).
    SyncScheduler* scheduler = context.scheduler;
    const quillbeck::ConfigStore* store = context.config;
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(
        scheduler, &SyncScheduler::syncEnded, scheduler,
        [once, store, scheduler, syncingName, syncingDir, name, server = demo.server](
            const QString& ended) {
          if (ended != syncingName) return;
          QObject::disconnect(*once);
          removeEarlierInstall(*store, syncingDir, server);
          // The new entry may have the earlier one's name, which could not be
          // queued while that one ran.
          scheduler->enqueue(name, false);
        });
  }
  context.scheduler->reload();
  if (saved && !name.isEmpty()) context.scheduler->enqueue(name, false);
  return saved;
}
