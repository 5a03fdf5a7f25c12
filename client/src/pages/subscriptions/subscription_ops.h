// Removing subscriptions for the whole desktop client (a subscription is
// made by followChannel, common/server_helpers.h): the Subscriptions page and
// the channel browser go through these. Each change reads config.json and
// writes it under the store's lock.
#pragma once

#include <QString>

class Page;
class QWidget;
class SyncScheduler;
namespace quillbeck {
class ConfigStore;
}

// Removes every subscription of that name (installed files stay) and reloads
// the scheduler; true when one was removed. An empty name does nothing. A
// caller that removes several in a row says once that config.json changed.
bool removeSubscription(const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                        const QString& name);

// Asks "Stop following ...?" on the page and, when the user agrees, removes
// the subscription through the page's change rule (Page::updateConfig), so
// that the other pages follow at once; true when it was removed. A
// subscription the server assigns (managed) is never removed here, as the
// next walk would bring it back: the page says so instead.
bool unsubscribe(Page& page, const quillbeck::ConfigStore& config, SyncScheduler* scheduler,
                 const QString& name);

// Why a managed subscription offers no Unsubscribe (the button's tool tip).
QString managedUnsubscribeTip();
