#include "dispatch.h"

#include <iterator>

#include "commands.h"

namespace cli {

namespace {

using Handler = int (*)(Session&, QStringList);

struct Command {
  const char* words[3];  // the command words; unused ones are null
  Handler handler;       // null: not available in this build yet
  // The argument list must have exactly this many items (0: any number).
  int exactItems = 0;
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
    {{"backups"}, nullptr},
    {{"run"}, runCmd},
    {{"backup", "schedule"}, nullptr},
    {{"backup", "init"}, nullptr},
    {{"backup", "forget"}, nullptr},
    {{"sso"}, nullptr},
    {{"storage", "init"}, storageInitCmd},
    {{"storage"}, nullptr},
    {{"backup"}, nullptr},
    {{"server", "set-root"}, serverSetRootCmd, 5},
    {{"server", "set-token"}, serverSetTokenCmd, 5},
    {{"server-version"}, nullptr},
    {{"push"}, nullptr},
    {{"builds"}, nullptr},
    {{"build", "delete"}, nullptr},
    {{"build", "disable"}, nullptr},
    {{"build", "enable"}, nullptr},
    // "build <id>": any second word that the rows above did not take.
    {{"build"}, nullptr, 0, 3},
    {{"channels"}, nullptr},
    {{"channel", "create"}, nullptr},
    {{"channel", "delete"}, nullptr},
    {{"channel", "public"}, nullptr},
    {{"channel", "launch", "list"}, nullptr},
    {{"channel", "launch", "add"}, nullptr},
    {{"channel", "launch", "remove"}, nullptr},
    {{"channel", "launch", "primary"}, nullptr},
    {{"channel", "launch", "clear"}, nullptr},
    {{"promote"}, nullptr},
    {{"whoami"}, whoamiCmd},
    {{"users"}, nullptr},
    {{"token", "create"}, nullptr},
    {{"user", "create"}, nullptr},
    {{"user", "join-group"}, nullptr},
    {{"user", "leave-group"}, nullptr},
    {{"user", "follow"}, nullptr},
    {{"user", "unfollow"}, nullptr},
    {{"user", "disable"}, nullptr},
    {{"user", "enable"}, nullptr},
    {{"user", "delete"}, nullptr},
    {{"user", "set-role"}, nullptr},
    {{"groups"}, nullptr},
    {{"invite", "create"}, nullptr},
    {{"invite", "revoke"}, nullptr},
    {{"invites"}, nullptr},
    {{"login"}, nullptr},
    {{"request-access"}, nullptr},
    {{"requests"}, nullptr},
    {{"request", "approve"}, nullptr},
    {{"request", "decline"}, nullptr},
    {{"join"}, nullptr},
    {{"reconcile"}, nullptr},
    {{"group", "create"}, nullptr},
    {{"group", "assign-channel"}, nullptr},
    {{"group", "unassign-channel"}, nullptr},
    {{"group", "delete"}, nullptr},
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
  if (command.exactItems > 0 && items.size() != command.exactItems) return false;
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
    if (!command.handler) {
      printError(session, QStringLiteral("'%1' is not available yet in this version of quillbeck")
                              .arg(joinedWords(command)));
      return 1;
    }
    return command.handler(session, items.mid(1 + wordCount(command)));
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
