// Creating and deleting subscriptions for the whole desktop client: the
// Subscriptions page, the channel browser and the add-subscription wizard
// all go through these, so that a subscription is always made and removed
// the same way. Each change reads config.json and writes it under the
// store's lock.
#pragma once

#include <QJsonArray>
#include <QString>

class QWidget;
class SyncScheduler;
namespace quillbeck {
class ConfigStore;
}

// Index of the first element whose "name" equals name, else -1.
int indexOfSubscription(const QJsonArray& subscriptions, const QString& name);

// Whether a channel name can serve as one folder name: not empty, no "/" or
// "\", and not "." or "..".
bool isFollowableChannel(const QString& channel);

// Follows the channel of the server: stores a new subscription, reloads the
// scheduler and queues its first sync. The result is the new subscription's
// name, or empty when the channel cannot be followed or the configuration
// could not be written.
QString addSubscription(const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                        const QString& server, const QString& channel);

// Removes every subscription of that name (installed files stay) and reloads
// the scheduler. An empty name does nothing.
void removeSubscription(const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                        const QString& name);

// Asks "Stop following ...?" on parent and removes the subscription when the
// user agrees; true when it was removed.
bool unsubscribe(QWidget* parent, const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                 const QString& name);
