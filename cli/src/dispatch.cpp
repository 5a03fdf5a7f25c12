#include "dispatch.h"

#include <algorithm>
#include <iterator>

#include "commands.h"

namespace cli {

namespace {

using Handler = int (*)(Session&, QStringList);

struct Command {
  const char* words[3];  // the command words; unused ones are null
  Handler handler;
  // At least this many items (0: as many as there are command words).
  int minItems = 0;
};

// Searched in this order; the first row whose words match runs.
const Command kCommands[] = {
    {{"config"}, configCmd},
    {{"subscribe"}, subscribeCmd},
    {{"unsubscribe"}, unsubscribeCmd},
    {{"subscriptions"}, subscriptionsCmd},
    {{"subscription", "set-interval"}, subscriptionSetIntervalCmd},
    {{"subscription", "set-self-heal"}, subscriptionSetSelfHealCmd},
    {{"backups"}, backupsCmd},
    {{"run"}, runCmd},
    {{"backup", "schedule"}, backupScheduleCmd},
    {{"backup", "init"}, backupInitCmd},
    {{"backup", "forget"}, backupForgetCmd},
    {{"sso"}, ssoCmd},
    {{"storage"}, storageCmd},
    {{"backup"}, backupCmd},
    {{"server", "set-root"}, serverSetRootCmd},
    {{"server", "set-token"}, serverSetTokenCmd},
    {{"server", "plain-http"}, serverPlainHttpCmd},
    {{"server", "move"}, serverMoveCmd},
    {{"server-version"}, serverVersionCmd},
    {{"push"}, pushCmd},
    {{"builds"}, buildsCmd},
    {{"build", "delete"}, buildDeleteCmd},
    {{"build", "disable"}, buildDisableCmd},
    {{"build", "enable"}, buildEnableCmd},
    // "build <id>": any second word that the rows above did not take.
    {{"build"}, buildShowCmd, 3},
    {{"channels"}, channelsCmd},
    {{"channel", "create"}, channelCreateCmd},
    {{"channel", "delete"}, channelDeleteCmd},
    {{"channel", "public"}, channelPublicCmd},
    {{"channel", "launch", "list"}, channelLaunchListCmd},
    {{"channel", "launch", "add"}, channelLaunchAddCmd},
    {{"channel", "launch", "remove"}, channelLaunchRemoveCmd},
    {{"channel", "launch", "primary"}, channelLaunchPrimaryCmd},
    {{"channel", "launch", "clear"}, channelLaunchClearCmd},
    {{"promote"}, promoteCmd},
    {{"whoami"}, whoamiCmd},
    {{"users"}, usersCmd},
    {{"token", "create"}, tokenCreateCmd},
    {{"user", "create"}, userCreateCmd},
    {{"user", "join-group"}, userJoinGroupCmd},
    {{"user", "leave-group"}, userLeaveGroupCmd},
    {{"user", "follow"}, userFollowCmd},
    {{"user", "unfollow"}, userUnfollowCmd},
    {{"user", "disable"}, userDisableCmd},
    {{"user", "enable"}, userEnableCmd},
    {{"user", "delete"}, userDeleteCmd},
    {{"user", "set-role"}, userSetRoleCmd},
    {{"groups"}, groupsCmd},
    {{"invite", "create"}, inviteCreateCmd},
    {{"invite", "revoke"}, inviteRevokeCmd},
    {{"invites"}, invitesCmd},
    {{"login"}, loginCmd},
    {{"request-access"}, requestAccessCmd},
    {{"requests"}, requestsCmd},
    {{"request", "approve"}, requestApproveCmd},
    {{"request", "decline"}, requestDeclineCmd},
    {{"join"}, joinCmd},
    {{"reconcile"}, reconcileCmd},
    {{"group", "create"}, groupCreateCmd},
    {{"group", "assign-channel"}, groupAssignChannelCmd},
    {{"group", "unassign-channel"}, groupUnassignChannelCmd},
    {{"group", "delete"}, groupDeleteCmd},
    {{"sync"}, syncCmd},
    {{"version"}, versionCmd},
    {{"--version"}, versionCmd},
};

int wordCount(const Command& command) {
  int count = 0;
  while (count < 3 && command.words[count]) ++count;
  return count;
}

bool matches(const Command& command, const QStringList& items) {
  const int words = wordCount(command);
  if (items.size() < 1 + words) return false;
  if (command.minItems > 0 && items.size() < command.minItems) return false;
  for (int i = 0; i < words; ++i) {
    if (items.at(1 + i) != QLatin1String(command.words[i])) return false;
  }
  return true;
}

QString joinedWords(const Command& command) {
  QStringList words;
  for (int i = 0; i < wordCount(command); ++i) words.append(QLatin1String(command.words[i]));
  return words.join(QLatin1Char(' '));
}

}  // namespace

int dispatch(Session& session, const QStringList& items) {
  for (const Command& command : kCommands) {
    if (!matches(command, items)) continue;
    session.commandWords = items.mid(1, wordCount(command));
    session.commandArgs = items.mid(1 + wordCount(command));
    // Copies of config.json (tokens included) that a quillbeck killed in the
    // middle of a write left beside it go first.
    session.store.removeInterruptedWrites();
    // A config.json that is there but cannot be read is neither taken for an
    // empty one nor replaced: no command runs on it.
    const QString unreadable = session.store.readProblem();
    if (!unreadable.isEmpty()) {
      printError(session, unreadable);
      return 2;
    }
    return command.handler(session, session.commandArgs);
  }
  // Words that begin commands of the table without naming one ("channel",
  // "build", "channel rename"): what is missing or unknown, and the lines of
  // those commands.
  int known = 0;
  for (const Command& command : kCommands) {
    int n = 0;
    while (n < wordCount(command) && 1 + n < items.size() &&
           items.at(1 + n) == QLatin1String(command.words[n]))
      ++n;
    known = std::max(known, n);
  }
  if (known > 0) {
    session.commandWords = items.mid(1, known);
    session.commandArgs = items.mid(1 + known);
    return printUsage(session);
  }
  session.err() << "Unknown command '" << items.value(1) << "'"
                << "\n\n";
  session.err().flush();
  return printUsage(session);
}

QStringList commandWords() {
  QStringList all;
  for (const Command& command : kCommands) all.append(joinedWords(command));
  return all;
}

}  // namespace cli
