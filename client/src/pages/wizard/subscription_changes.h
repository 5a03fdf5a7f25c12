// Following and unfollowing channels from the Servers page, the channel
// browser and the add-subscription wizard: each change is made on a freshly
// loaded config.json, saved whole, and the scheduler reloaded.
#pragma once

#include <QString>

class QWidget;
class SyncScheduler;

// Adds a subscription of the server's channel (a unique name derived from
// the channel, the folder named after the channel under the server's
// install root, the server's token), saves, reloads the scheduler and queues
// its first sync. The new name; empty when the channel cannot be a folder
// name or config.json could not be saved.
QString addChannelSubscription(SyncScheduler* scheduler, const QString& server,
                               const QString& channel);

// Removes every subscription of that name and reloads the scheduler;
// installed files stay. An empty name does nothing.
void removeSubscriptionNamed(SyncScheduler* scheduler, const QString& name);

// "Stop following '<name>'?" with Unsubscribe and Cancel; true when confirmed.
bool confirmUnsubscribe(QWidget* parent, const QString& name);

class QListWidget;

// Shows the Subscriptions page (navigation row 2) after a subscription was
// added; picking its row there is the Subscriptions page's own selection.
void showSubscription(QListWidget* navigation, const QString& name);
