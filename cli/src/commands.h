// The command handlers of quillbeck. Each gets the words after its command
// words (options included, "--json" already removed) and returns the exit
// code: 0 done, 1 usage or a local refusal, 2 a failed request, sync or
// save, 3 a sync left a build staged; run --wait returns the program's own.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include "session.h"

namespace cli {

// Local configuration and subscriptions.
int configCmd(Session& session, QStringList args);
int subscribeCmd(Session& session, QStringList args);
int unsubscribeCmd(Session& session, QStringList args);
int subscriptionsCmd(Session& session, QStringList args);
int subscriptionSetIntervalCmd(Session& session, QStringList args);
int subscriptionSetSelfHealCmd(Session& session, QStringList args);

// Server entries and the program itself.
int serverSetRootCmd(Session& session, QStringList args);
int serverSetTokenCmd(Session& session, QStringList args);
int versionCmd(Session& session, QStringList args);
int whoamiCmd(Session& session, QStringList args);

// Build storage.
int storageInitCmd(Session& session, QStringList args);

// Sync and run.
int syncCmd(Session& session, QStringList args);
int runCmd(Session& session, QStringList args);

// Interval and self-heal values of a subscription: parsed from what the
// user types (false when invalid) and described for listings.
int parseInterval(const QString& text, bool& valid);
int parseSelfHeal(const QString& text, bool& valid);
QString describeInterval(int seconds);
QString describeSelfHeal(int level);
// One listing line of a subscription on standard output.
void printSubscription(Session& session, const QJsonObject& subscription);

}  // namespace cli
