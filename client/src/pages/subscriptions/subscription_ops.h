// Removing subscriptions for the whole desktop client (a subscription is
// made by followChannel, common/server_helpers.h): the Subscriptions page and
// the channel browser go through these. Each change reads config.json and
// writes it under the store's lock.
#pragma once

#include <QString>

class QWidget;
class SyncScheduler;
namespace quillbeck {
class ConfigStore;
}

// Removes every subscription of that name (installed files stay) and reloads
// the scheduler. An empty name does nothing.
void removeSubscription(const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                        const QString& name);

// Asks "Stop following ...?" on parent and removes the subscription when the
// user agrees; true when it was removed.
bool unsubscribe(QWidget* parent, const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                 const QString& name);
