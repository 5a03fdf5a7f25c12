// Writing the demo subscription of a server on this machine.
#include "local/demo_subscription.h"

#include <QDir>
#include <QFileInfo>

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

bool addDemoSubscription(const ClientContext& context, const DemoSubscription& demo,
                         QString* error) {
  QString name;
  QStringList removedDirs;
  const bool saved = context.config->update([&](quillbeck::Config& config) {
    removedDirs.clear();
    const QString root = defaultBuildsRoot();
    config.subscriptions.removeIf([&](const quillbeck::Subscription& sub) {
      if (sub.server != demo.server || sub.channel != kDemoChannel) return false;
      // Only a folder below the builds root that this subscription installed
      // (or that is missing or empty) goes; a folder the user keeps there by
      // other means, or a link in its place, is never touched.
      if (!sub.dir.isEmpty() && insideFolder(sub.dir, root) &&
          quillbeck::installFolderIsReplaceable(sub.dir, sub.server, sub.channel))
        removedDirs.append(sub.dir);
      return true;
    });
    name = quillbeck::uniqueSubscriptionName(config, kDemoChannel);

    // The earlier install's folder is free again: it goes below.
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
  context.scheduler->reload();
  if (saved && !name.isEmpty()) context.scheduler->enqueue(name, false);
  return saved;
}
