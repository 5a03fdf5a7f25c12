#include "pages/subscriptions/subscription_ops.h"

#include "common/page.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"

namespace {

// Takes every subscription of that name out; true when there was one.
bool dropSubscription(quillbeck::Config& config, const QString& name) {
  return config.subscriptions.removeIf(
             [&name](const quillbeck::Subscription& s) { return s.name == name; }) > 0;
}

}  // namespace

bool removeSubscription(const quillbeck::ConfigStore& store, SyncScheduler* scheduler,
                        const QString& name) {
  if (name.isEmpty()) return false;
  bool removed = false;
  store.update([&](quillbeck::Config& config) { return removed = dropSubscription(config, name); });
  if (scheduler) scheduler->reload();
  return removed;
}

bool unsubscribe(Page& page, const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                 const QString& name) {
  if (name.isEmpty()) return false;
  if (!confirmAction(
          &page, QStringLiteral("Unsubscribe"),
          QStringLiteral("Stop following '%1'?\n(Installed files stay on disk.)").arg(name),
          QStringLiteral("Unsubscribe"))) {
    return false;
  }
  bool removed = false;
  page.updateConfig(
      config, [&](quillbeck::Config& stored) { return removed = dropSubscription(stored, name); });
  if (scheduler) scheduler->reload();
  return removed;
}
