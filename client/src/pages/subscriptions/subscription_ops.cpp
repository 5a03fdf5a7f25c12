#include "pages/subscriptions/subscription_ops.h"

#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"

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
