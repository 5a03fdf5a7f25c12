// Commands that read and change only the local config.json.
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include "commands.h"
#include "plain_http_question.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "server_requests.h"

namespace cli {

namespace {

// Serves both as the config key that the user types and as the JSON member name, so the text that
// selects the token is also the text that is stripped from printed output.
const QString kToken = QStringLiteral("token");
const QString kSubscriptions = QStringLiteral("subscriptions");

// Takes the object by value, so the caller's copy keeps its token. Only the top-level member goes;
// tokens inside nested arrays need withoutTokens. An object without a token comes back unchanged.
QJsonObject withoutToken(QJsonObject object) {
  object.remove(kToken);
  return object;
}

// Builds a new array in the same order. An item that is not an object turns into an empty object,
// since toObject gives one for any other type.
QJsonArray withoutTokens(const QJsonArray& items) {
  QJsonArray copy;
  for (const QJsonValue& item : items) copy.append(withoutToken(item.toObject()));
  return copy;
}

// Unknown keys get a line naming the known ones.
bool checkConfigKey(Session& session, const QString& key) {
  // The match is exact and case-sensitive.
  if (session.knownConfigKeys.contains(key)) return true;
  session.err() << "Unknown key '" << key
                << "'. Known keys: " << session.knownConfigKeys.join(QStringLiteral(", ")) << '\n';
  return false;
}

// A save that failed: the store's text names the file and the system's
// reason; config.json stays as it was.
int couldNotWrite(Session& session, const QString& error) {
  printError(session, error);
  return 2;
}

// Shows the configuration without ever printing a token. The JSON form starts from the full
// configuration and has tokens stripped at three places: the top level, each server entry and each
// subscription. A new section that holds tokens would need the same treatment here.
int listConfig(Session& session) {
  const quillbeck::Config config = session.store.read();
  if (session.jsonOutput) {
    QJsonObject shown = withoutToken(quillbeck::configJson(config));
    // Assigning through operator[] creates a missing member, so without this test a configuration
    // with no servers would be listed with an empty array.
    if (shown.contains(QStringLiteral("servers"))) {
      shown[QStringLiteral("servers")] =
          withoutTokens(shown.value(QStringLiteral("servers")).toArray());
    }
    if (shown.contains(kSubscriptions)) {
      shown[kSubscriptions] = withoutTokens(shown.value(kSubscriptions).toArray());
    }
    printJson(session, shown);
    return 0;
  }
  // A "server" member that is there, even empty, is shown as it is.
  const bool serverSet = config.stored.value(QStringLiteral("server")).isString();
  session.out() << "server = " << (serverSet ? config.server : QStringLiteral("(not set)")) << '\n'
                << "token = " << (config.token.isEmpty() ? "(not set)" : "(set)") << '\n'
                << "\nSubscriptions:\n";
  if (config.subscriptions.isEmpty()) session.out() << "  (none)\n";
  for (const quillbeck::Subscription& subscription : config.subscriptions) {
    session.out() << "  ";
    printSubscription(session, subscription);
  }
  session.out() << "\nConfig file: " << native(session.store.path()) << '\n';
  return 0;
}

// The value of a "set-interval" or "set-self-heal" stored into one
// subscription.
struct SubscriptionSetting {
  QString key;                           // "interval_seconds" or "self_heal"
  int quillbeck::Subscription::*member;  // the record's member of that key
  // Sets the bool to false for invalid text; the returned number means nothing then.
  int (*parse)(const QString&, bool&);
  // Turns the stored number into the words that end the confirmation line.
  QString (*describe)(int);
  QString invalidMessage;
  QString confirmation;  // after "Subscription '<name>"
};

// Shared body of the two subscription setters; the setting supplies the parser, the target member
// and the texts. For "dev 90" with the interval setting, parse gives 90, the update stores it in
// dev's intervalSeconds, and the output is "Subscription 'dev' now syncs every 90s".
int setSubscriptionValue(Session& session, const QStringList& args,
                         const SubscriptionSetting& setting) {
  if (args.size() != 2) return printUsage(session);
  const QString& name = args.at(0);
  bool valid = false;
  // Parsed before the store is touched, so invalid text never starts an update.
  const int value = setting.parse(args.at(1), valid);
  if (!valid) {
    printError(session, setting.invalidMessage);
    return 1;
  }
  bool found = false;
  QString error;
  const bool saved = session.store.update(
      [&](quillbeck::Config& config) {
        quillbeck::Subscription* subscription = config.findSubscription(name);
        found = subscription != nullptr;
        // The pointer to member picks the field, which is how one function can write either
        // intervalSeconds or selfHeal.
        if (found) subscription->*setting.member = value;
        return found;
      },
      &error);
  // An unknown name makes the callback return false, which is not a failed save. Testing both
  // flags keeps the two apart: an unknown name is a local refusal with exit code 1, a failed
  // update goes on to couldNotWrite and exit code 2.
  if (!found && saved) {
    printError(session, QStringLiteral("no subscription named '%1'").arg(name));
    return 1;
  }
  if (!saved) return couldNotWrite(session, error);
  if (session.jsonOutput) {
    // JSON carries the stored number rather than its description, so "default" appears as -1.
    printJson(session, QJsonObject{{QStringLiteral("name"), name}, {setting.key, value}});
  } else {
    session.out() << "Subscription '" << name << setting.confirmation << setting.describe(value)
                  << '\n';
  }
  return 0;
}

}  // namespace

// Maps text to the stored form: a positive number of seconds, 0 for manual, -1 for the global
// default. Case and outer blanks are ignored. Invalid text also returns 0, the same number as
// manual, so callers must look at valid before they use the result.
int parseInterval(const QString& text, bool& valid) {
  const QString word = text.trimmed().toLower();
  valid = true;
  if (word == QLatin1String("manual") || word == QLatin1String("off") ||
      word == QLatin1String("0")) {
    return 0;
  }
  if (word == QLatin1String("default") || word == QLatin1String("-1")) return -1;
  // Only the exact word "0" means manual. "00" gets here, parses as 0 and fails the lower bound,
  // and "-5" fails because parseCount takes no sign.
  const int seconds = parseCount(word, valid);
  valid = valid && seconds >= 1;
  return valid ? seconds : 0;
}

// Valid only when both tests pass: the characters are all ASCII digits and the number fits an int.
// "007" gives 7; "2147483648" is all digits but overflows, so toInt reports failure and the result
// is 0 with valid false.
int parseCount(const QString& text, bool& valid) {
  // Digits only: toInt alone would take a sign or surrounding blanks.
  const bool digits = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
  });
  bool number = false;
  const int count = text.toInt(&number, 10);
  valid = digits && number;
  return valid ? count : 0;
}

// Maps the words to the stored levels: none 0, quick 1, full 2, default -1. The numbers themselves
// are not accepted, so "1" is invalid. Invalid text returns 0, which is also the level for none,
// so valid decides.
int parseSelfHeal(const QString& text, bool& valid) {
  const QString word = text.trimmed().toLower();
  valid = true;
  if (word == QLatin1String("none") || word == QLatin1String("off")) return 0;
  if (word == QLatin1String("quick")) return 1;
  if (word == QLatin1String("full")) return 2;
  if (word == QLatin1String("default")) return -1;
  valid = false;
  return 0;
}

// The counterpart of parseInterval for output. Any negative number reads as the default, not just
// -1.
QString describeInterval(int seconds) {
  if (seconds < 0) return QStringLiteral("the global default");
  if (seconds == 0) return QStringLiteral("manual (no auto-sync)");
  return QStringLiteral("every %1s").arg(seconds);
}

// The words match those parseSelfHeal accepts, so a listed value can be typed back as it stands.
QString describeSelfHeal(int level) {
  if (level < 0) return QStringLiteral("default");
  if (level == 0) return QStringLiteral("none");
  // A stored level above 2 is checked the quick way by every sync.
  if (level == 2) return QStringLiteral("full");
  return QStringLiteral("quick");
}

// Writes one complete line including its newline, but no indentation; callers that want some print
// it first. The token is left out. The bracketed part reads, for 60 seconds and level -1, "(every
// 60s, self-heal default)".
void printSubscription(Session& session, const quillbeck::Subscription& subscription) {
  session.out() << subscription.name << ": " << subscription.channel << " @ " << subscription.server
                << " -> " << native(subscription.dir) << "  ("
                << describeInterval(subscription.intervalSeconds) << ", self-heal "
                << describeSelfHeal(subscription.selfHeal) << ")";
  if (subscription.managed) session.out() << "  [managed]";
  session.out() << '\n';
}

// Dispatches on the first word and the exact number of words. No words at all means list; any form
// not matched here falls through to the usage text.
int configCmd(Session& session, QStringList args) {
  if (args.isEmpty() || args.first() == QLatin1String("list")) return listConfig(session);
  const QString& verb = args.first();
  const bool getOrSet = verb == QLatin1String("get") || verb == QLatin1String("set");
  // Tested ahead of the word count and the known keys, so "config set channel" gets this hint even
  // without a value.
  if (getOrSet && args.size() >= 2 &&
      (args.at(1) == QLatin1String("channel") || args.at(1) == QLatin1String("download-dir"))) {
    session.err() << "'" << args.at(1) << "' moved into subscriptions - use "
                  << "'quillbeck subscribe' / 'quillbeck subscriptions'" << '\n';
    return 1;
  }
  if (verb == QLatin1String("get") && args.size() == 2) {
    const QString& key = args.at(1);
    if (!checkConfigKey(session, key)) return 1;
    const quillbeck::Config config = session.store.read();
    // Looks at the stored JSON rather than the parsed value, which tells a member that is absent
    // from one that is present but empty. The empty one prints a blank line and succeeds.
    if (!config.stored.contains(key)) {
      session.err() << key << " is not set" << '\n';
      return 1;
    }
    // Every key other than token is read as the server, here and in the set branch. Another known
    // key would need a case of its own in both.
    session.out() << (key == kToken ? config.token : config.server) << '\n';
    return 0;
  }
  if (verb == QLatin1String("set") && args.size() == 3) {
    const QString& key = args.at(1);
    if (!checkConfigKey(session, key)) return 1;
    QString value = args.at(2);
    if (key == kToken) {
      QString error;
      // A refusal ends the command before the store is touched.
      if (!secretArgument(args.at(2), value, error)) {
        printError(session, error);
        return 1;
      }
    } else {
      // An empty value clears the default server; anything else is an
      // address that every command of the server takes.
      if (!value.isEmpty() && !checkServerAddress(session, value)) return 1;
      value = quillbeck::normalizedServer(value);
    }
    QString error;
    const bool saved = session.store.update(
        [&](quillbeck::Config& config) {
          (key == kToken ? config.token : config.server) = value;
          // An empty value is set too: the member is written even when empty.
          config.stored[key] = value;
          return true;
        },
        &error);
    if (!saved) return couldNotWrite(session, error);
    // Runs once the token is saved, and reads the store again to pair it with the default server
    // as it now stands. Clearing the token asks nothing.
    if (key == kToken && !value.isEmpty()) {
      askAboutStoredToken(session, session.store.read().server, value);
    }
    session.out() << key << " = " << (key == kToken ? QStringLiteral("(set)") : value) << '\n';
    return 0;
  }
  return printUsage(session);
}

// Checks everything that needs no configuration first, then does the rest in one store update:
// token choice, name check, adding the subscription and updating the server entry. The callback
// reports refusals through nameTaken and refused, which are turned into messages after the update.
int subscribeCmd(Session& session, QStringList args) {
  const QString dir = takeOption(args, QStringLiteral("--dir"));
  const QString nameOption = takeOption(args, QStringLiteral("--name"));
  const QString tokenOption = takeOption(args, QStringLiteral("--token"));
  bool intervalValid = false;
  bool selfHealValid = false;
  // Leaving --interval out stores 60 seconds, which is not the same as typing "default", which
  // stores -1 and follows the global setting.
  const int interval = parseInterval(
      takeOption(args, QStringLiteral("--interval"), QStringLiteral("60")), intervalValid);
  const int selfHeal = parseSelfHeal(
      takeOption(args, QStringLiteral("--self-heal"), QStringLiteral("default")), selfHealValid);
  if (!intervalValid) {
    return printUsage(session, QStringLiteral("--interval takes seconds, manual or default"));
  }
  if (!selfHealValid) {
    return printUsage(session, QStringLiteral("--self-heal takes none, quick, full or default"));
  }
  // The options have been taken out of args by now, so exactly the server and the channel must
  // remain.
  if (args.size() != 2 || dir.isEmpty()) return printUsage(session);
  const QString& server = args.at(0);
  const QString& channel = args.at(1);
  if (!checkServerAddress(session, server)) return 1;
  // The home folder is never an install folder, which each sync makes the
  // channel's build. One named folder below it is: it holds one channel,
  // not every channel as an install root would, and the rules on folders
  // this subscription did not make and on hidden names guard it.
  const QString folder = QDir::cleanPath(QDir(dir).absolutePath());
  // Only whether a refusal text came back matters here; the message printed is this command's own.
  // The path is made absolute and cleaned first, so "." typed in the home folder is recognised
  // too.
  if (!quillbeck::homeInstallRootRefusal(folder).isEmpty()) {
    printError(session,
               QStringLiteral("--dir %1 is your home folder - a sync would make it the channel's "
                              "build; give the channel a folder of its own, such as %2")
                   .arg(native(folder), native(QDir(folder).filePath(channel))));
    return 1;
  }
  QString token;
  if (!tokenOption.isEmpty()) {
    QString error;
    if (!secretArgument(tokenOption, token, error)) {
      printError(session, error);
      return 1;
    }
  }
  quillbeck::Subscription subscription;
  // The channel name is the default, so subscribing to a channel of the same name on a second
  // server needs --name.
  subscription.name = nameOption.isEmpty() ? channel : nameOption;
  subscription.server = server;
  subscription.channel = channel;
  subscription.dir = dir;
  subscription.intervalSeconds = interval;
  subscription.selfHeal = selfHeal;
  bool nameTaken = false;
  QString refused;
  QString error;
  const bool saved = session.store.update(
      [&](quillbeck::Config& config) {
        // Without a token of its own, what a sync of this subscription
        // would send: its server entry's (join, login, set-token) as the
        // file holds it now, else nothing from the defaults unless this is
        // the default server. One read before the file was locked could
        // write a token back over the one a join stored meanwhile.
        if (tokenOption.isEmpty()) token = quillbeck::requestToken(config, server);
        subscription.token = token;
        // Checked inside the update, against the same configuration the subscription is added to,
        // so a name taken by another command in the meantime is noticed.
        nameTaken = config.findSubscription(subscription.name) != nullptr;
        if (nameTaken) return false;
        // Returning here also skips the server entry below, so a refused subscription leaves no
        // token behind in it.
        if (!quillbeck::addSubscription(config, subscription, refused, &subscription)) return false;
        if (!token.isEmpty()) {
          const quillbeck::ServerEntry* entry = config.findServer(server);
          // Must be worked out before upsertServer stores the new token, or the comparison would
          // always find them equal. A token equal to the entry's own keeps its sso and invite
          // marks.
          const bool typedAnew = !entry || entry->token != token;
          quillbeck::upsertServer(config, server, token, entry ? entry->installRoot : QString());
          // A token given here came from neither a sign-in nor an invite:
          // once refused, it is not a new sign-in or invite that helps.
          quillbeck::ServerEntry* stored = config.findServer(server);
          if (typedAnew && stored) {
            stored->sso = false;
            stored->invite = false;
          }
        }
        return true;
      },
      &error);
  // A refusal in the callback is not a failed save, so write errors are handled first and the two
  // refusals after them.
  if (!saved) return couldNotWrite(session, error);
  if (nameTaken) {
    session.err() << "A subscription named '" << subscription.name
                  << "' already exists - pick another with --name" << '\n';
    return 1;
  }
  if (!refused.isEmpty()) {
    printError(session, refused);
    return 1;
  }
  if (!token.isEmpty()) askAboutStoredToken(session, server, token);
  if (session.jsonOutput) {
    printJson(session, withoutToken(quillbeck::subscriptionJson(subscription)));
  } else {
    session.out() << "Subscribed:\n  ";
    printSubscription(session, subscription);
  }
  return 0;
}

// Removes by exact name and leaves the server entry alone, so a token kept there is still
// available to a later subscribe.
int unsubscribeCmd(Session& session, QStringList args) {
  if (args.size() != 1) return printUsage(session);
  const QString& name = args.at(0);
  bool found = false;
  QString error;
  const bool saved = session.store.update(
      [&](quillbeck::Config& config) {
        // removeIf returns how many entries it removed, so found is false when the name matched
        // nothing, and the callback then declines the update.
        found = config.subscriptions.removeIf(
                    [&](const quillbeck::Subscription& s) { return s.name == name; }) > 0;
        return found;
      },
      &error);
  if (!saved) return couldNotWrite(session, error);
  if (!found) {
    session.err() << "No subscription named '" << name << "'" << '\n';
    return 1;
  }
  if (session.jsonOutput) {
    printJson(session, QJsonObject{{QStringLiteral("unsubscribed"), name}});
  } else {
    session.out() << "Unsubscribed '" << name << "' (installed files stay on disk)" << '\n';
  }
  return 0;
}

// Any further words are ignored. Having no subscriptions is not an error: JSON gives an empty
// array, the text form a hint, and both exit with 0.
int subscriptionsCmd(Session& session, QStringList) {
  const quillbeck::Config config = session.store.read();
  if (session.jsonOutput) {
    QJsonArray subscriptions;
    for (const quillbeck::Subscription& s : config.subscriptions) {
      subscriptions.append(withoutToken(quillbeck::subscriptionJson(s)));
    }
    printJson(session, QJsonObject{{kSubscriptions, subscriptions}});
    return 0;
  }
  if (config.subscriptions.isEmpty()) {
    session.out() << "No subscriptions. Add one with:\n"
                  << "  quillbeck subscribe <server> <channel> --dir <path>\n";
  }
  for (const quillbeck::Subscription& s : config.subscriptions) printSubscription(session, s);
  return 0;
}

// The braces fill SubscriptionSetting by position, so their order must follow its fields. "dev
// manual" stores 0 and prints "Subscription 'dev' now syncs manual (no auto-sync)".
int subscriptionSetIntervalCmd(Session& session, QStringList args) {
  return setSubscriptionValue(
      session, args,
      {QStringLiteral("interval_seconds"), &quillbeck::Subscription::intervalSeconds, parseInterval,
       describeInterval,
       QStringLiteral("interval must be a positive number of seconds, 'manual', or 'default'"),
       QStringLiteral("' now syncs ")});
}

// Works as the interval setter does, with levels: "dev full" stores 2 and prints "Subscription
// 'dev' self-heal check: full".
int subscriptionSetSelfHealCmd(Session& session, QStringList args) {
  return setSubscriptionValue(
      session, args,
      {QStringLiteral("self_heal"), &quillbeck::Subscription::selfHeal, parseSelfHeal,
       describeSelfHeal, QStringLiteral("self-heal must be 'none', 'quick', 'full', or 'default'"),
       QStringLiteral("' self-heal check: ")});
}

}  // namespace cli
