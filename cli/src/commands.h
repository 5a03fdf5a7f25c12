// The command handlers of quillbeck. Each gets the words after its command
// words (options included, "--json" already removed) and returns the exit
// code: 0 done, 1 usage or a local refusal, 2 a failed request, sync or
// save, 3 a sync left a build staged; run --wait returns the program's own.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>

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
int serverMoveCmd(Session& session, QStringList args);
int serverPlainHttpCmd(Session& session, QStringList args);
int versionCmd(Session& session, QStringList args);
int whoamiCmd(Session& session, QStringList args);

// Joining a server and keeping its subscriptions in line.
int joinCmd(Session& session, QStringList args);
int loginCmd(Session& session, QStringList args);
int reconcileCmd(Session& session, QStringList args);

// Publishing builds.
int pushCmd(Session& session, QStringList args);
int promoteCmd(Session& session, QStringList args);

// Builds and channels.
int buildsCmd(Session& session, QStringList args);
int buildShowCmd(Session& session, QStringList args);
int buildDeleteCmd(Session& session, QStringList args);
int buildDisableCmd(Session& session, QStringList args);
int buildEnableCmd(Session& session, QStringList args);
int channelsCmd(Session& session, QStringList args);
int channelCreateCmd(Session& session, QStringList args);
int channelDeleteCmd(Session& session, QStringList args);
int channelPublicCmd(Session& session, QStringList args);
int channelLaunchListCmd(Session& session, QStringList args);
int channelLaunchAddCmd(Session& session, QStringList args);
int channelLaunchRemoveCmd(Session& session, QStringList args);
int channelLaunchPrimaryCmd(Session& session, QStringList args);
int channelLaunchClearCmd(Session& session, QStringList args);

// People, tokens, groups, invites and access requests.
int serverVersionCmd(Session& session, QStringList args);
int usersCmd(Session& session, QStringList args);
int tokenCreateCmd(Session& session, QStringList args);
int userCreateCmd(Session& session, QStringList args);
int userJoinGroupCmd(Session& session, QStringList args);
int userLeaveGroupCmd(Session& session, QStringList args);
int userFollowCmd(Session& session, QStringList args);
int userUnfollowCmd(Session& session, QStringList args);
int userDisableCmd(Session& session, QStringList args);
int userEnableCmd(Session& session, QStringList args);
int userDeleteCmd(Session& session, QStringList args);
int userSetRoleCmd(Session& session, QStringList args);
int groupsCmd(Session& session, QStringList args);
int groupCreateCmd(Session& session, QStringList args);
int groupDeleteCmd(Session& session, QStringList args);
int groupAssignChannelCmd(Session& session, QStringList args);
int groupUnassignChannelCmd(Session& session, QStringList args);
int inviteCreateCmd(Session& session, QStringList args);
int inviteRevokeCmd(Session& session, QStringList args);
int invitesCmd(Session& session, QStringList args);
int requestAccessCmd(Session& session, QStringList args);
int requestsCmd(Session& session, QStringList args);
int requestApproveCmd(Session& session, QStringList args);
int requestDeclineCmd(Session& session, QStringList args);

// Server set-up: backups, sign-in and build storage.
int backupCmd(Session& session, QStringList args);
int backupsCmd(Session& session, QStringList args);
int backupScheduleCmd(Session& session, QStringList args);
int backupInitCmd(Session& session, QStringList args);
int backupForgetCmd(Session& session, QStringList args);
int ssoCmd(Session& session, QStringList args);
int storageCmd(Session& session, QStringList args);
// storage init on the server that storage resolved: the Cloudflare R2 set-up.
int storageInit(Session& session, const QString& server, QStringList args);

// Sync and run.
int syncCmd(Session& session, QStringList args);
int runCmd(Session& session, QStringList args);

// Interval and self-heal values of a subscription: parsed from what the
// user types (false when invalid) and described for listings.
int parseInterval(const QString& text, bool& valid);
int parseSelfHeal(const QString& text, bool& valid);
QString describeInterval(int seconds);
// A count typed by the user: decimal digits only (no sign, no blanks).
int parseCount(const QString& text, bool& valid);
QString describeSelfHeal(int level);
// One listing line of a subscription on standard output.
void printSubscription(Session& session, const quillbeck::Subscription& subscription);

// The items joined with ", "; whenEmpty for none.
QString joinedList(const QStringList& items, const QString& whenEmpty = {});

// The end of a command with one answer: a failed request (already printed)
// is 2; else the answer as it came under --json or the text, and 0.
int reportAnswer(Session& session, bool ok, const QJsonObject& answer,
                 const std::function<void()>& text);

}  // namespace cli
