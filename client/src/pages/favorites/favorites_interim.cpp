// Until the launch-target settings arrive: the favourite flag of one target,
// and a settings dialog that shows nothing.
#include <QJsonArray>

#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/config.h"
#include "ui/main_window.h"

// Finds the subscription by name in a freshly loaded config, sets the flag and saves the whole
// config. A lookup that fails returns before the save.
void MainWindow::setLaunchTargetFavorite(const QJsonObject& subscription,
                                         const QJsonObject& target, bool favorite) {
  QJsonObject config = quillbeck::loadConfig();
  QJsonArray subscriptions = quillbeck::configSubscriptions(config);
  const int index =
      indexOfSubscription(subscriptions, subscription.value(QStringLiteral("name")).toString());
  if (index < 0) return;
  QJsonObject sub = subscriptions.at(index).toObject();
  // The flag of an "admin" target goes into "admin_overrides" under its "akey", so the target
  // itself is not edited. Other targets hold the flag in their own record.
  if (target.value(QStringLiteral("source")).toString() == QLatin1String("admin")) {
    const QString key = target.value(QStringLiteral("akey")).toString();
    QJsonObject overrides = sub.value(QStringLiteral("admin_overrides")).toObject();
    QJsonObject entry = overrides.value(key).toObject();
    entry.insert(QStringLiteral("favorite"), favorite);
    overrides.insert(key, entry);
    sub.insert(QStringLiteral("admin_overrides"), overrides);
  } else {
    // A missing or non-integer "uindex" reads as -1 and is refused with the indexes past the end.
    const int own = target.value(QStringLiteral("uindex")).toInt(-1);
    QJsonArray targets = sub.value(QStringLiteral("launch_targets")).toArray();
    if (own < 0 || own >= targets.size()) return;
    QJsonObject stored = targets.at(own).toObject();
    stored.insert(QStringLiteral("favorite"), favorite);
    targets.replace(own, stored);
    sub.insert(QStringLiteral("launch_targets"), targets);
  }
  // QJsonObject and QJsonArray hand out copies, so each changed level must be put back into its
  // parent, innermost first.
  subscriptions.replace(index, sub);
  config.insert(QStringLiteral("subscriptions"), subscriptions);
  quillbeck::saveConfig(config);
  refreshFavorites();
}

void MainWindow::showLaunchSettingsDialog(const QJsonObject&, const QJsonObject&) {}
