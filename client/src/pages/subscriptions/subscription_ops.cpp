/*
 * Removes subscriptions by name from the stored configuration, either directly or after asking the
 * person. Both ways do the removal inside an update of the store and then have the scheduler
 * reload. The asking way looks at the managed flag twice, before the question and inside the
 * update, because the configuration can change while the question is open.
 */
#include "pages/subscriptions/subscription_ops.h"

#include <QMessageBox>

#include "common/page.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"
#include "ui/small_widgets.h"

namespace {

// Takes every subscription of that name out; true when there was one.
bool dropSubscription(quillbeck::Config& config, const QString& name) {
  // removeIf gives the number of entries taken out: two of the same name give 2 and so true, none
  // gives 0 and so false.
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

QString managedUnsubscribeTip() {
  return QStringLiteral("Managed subscriptions are removed by changing the server assignment");
}

bool unsubscribe(Page& page, const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                 const QString& name) {
  if (name.isEmpty()) return false;
  const auto refuseManaged = [&page, &name] {
    QMessageBox::information(
        &page, QStringLiteral("Unsubscribe"),
        QStringLiteral("'%1' is managed by the server: it follows a group assignment, and the "
                       "server would bring it back at its next check. %2.")
            .arg(name, managedUnsubscribeTip()));
  };
  const auto managed = [&name](const quillbeck::Config& stored) {
    const quillbeck::Subscription* sub = stored.findSubscription(name);
    return sub && sub->managed;
  };
  if (managed(config.read())) {
    refuseManaged();
    return false;
  }
  if (!confirmAction(
          &page, QStringLiteral("Unsubscribe"),
          QStringLiteral("Stop following '%1'?\n(Installed files stay on disk.)").arg(name),
          QStringLiteral("Unsubscribe"))) {
    return false;
  }
  bool removed = false;
  bool becameManaged = false;
  page.updateConfig(config, [&](quillbeck::Config& stored) {
    // Looked at again under the lock: a walk may have made it the server's.
    becameManaged = managed(stored);
    // A subscription that became managed stops the && before the list is touched, so removed stays
    // false.
    return removed = !becameManaged && dropSubscription(stored, name);
  });
  // Told only after the update has returned, so that the store's lock is not held while the
  // message box waits.
  if (becameManaged) refuseManaged();
  if (scheduler) scheduler->reload();
  return removed;
}
