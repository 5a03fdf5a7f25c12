// The user's side of a subscription's launch targets as config.json stores
// it: own targets in "launch_targets", and for each channel target an
// override in "admin_overrides" under the target's key. The editor, the
// settings dialog and the favourite switch all read and write them here.
//
// A page that shows a target remembers which one it is (LaunchTargetRef) and
// every write locates that target again in a freshly loaded configuration,
// so that a list that changed meanwhile (the channel's targets were merged
// in, another page removed an own target) never gets a neighbour's values.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <functional>

class QWidget;
namespace quillbeck {
class ConfigStore;
}

// The values a user sets on one launch target.
struct LaunchTargetFields {
  QString label;
  QString exe;
  bool allowOutside = false;
  QString preArgs;
  QString postArgs;
  bool ignoreServer = false;
  bool favorite = false;

  // From an effective target; "pre_args" when the target has that key, else
  // the older "args".
  static LaunchTargetFields fromTarget(const QJsonObject& target);
};

// A typed label as stored: trimmed, "Run" when nothing remains.
QString storedLaunchLabel(const QString& typed);

// A new own target holding exactly the stored keys of one.
QJsonObject ownTargetRecord(const LaunchTargetFields& fields);

// The override of a channel target with exactly its four members.
QJsonObject overrideRecord(const LaunchTargetFields& fields);

// Which target a page shows: a channel target by its key, an own target by
// its position in "launch_targets" together with its label and executable.
struct LaunchTargetRef {
  bool channel = false;
  QString akey;
  int uindex = -1;
  QString label;
  QString exe;

  static LaunchTargetRef of(const QJsonObject& effectiveTarget);
  // Its row in a subscription's effective list, or -1 when it is gone.
  int rowIn(const QJsonArray& effectiveTargets) const;
};

// NotWritten: config.json could not be locked, read or written; the file
// stays as it was and the edit's error says why.
enum class TargetEditResult { Saved, Unchanged, NoSubscription, TargetGone, NotWritten };

struct TargetEdit {
  TargetEditResult result = TargetEditResult::NoSubscription;
  int row = -1;              // the target's row in the freshly loaded list
  QJsonObject subscription;  // the subscription as stored after the edit
  QString error;             // NotWritten: the store's reason
};

// Under config.json's lock, hands the first subscription of that name to
// change and writes the file when change altered it; false when there is
// no such subscription, or when the file could not be locked, read or
// written (error then says why). after receives the subscription as it
// would be stored afterwards.
bool editSubscription(const quillbeck::ConfigStore& config, const QString& subscriptionName,
                      const std::function<void(QJsonObject& subscription)>& change,
                      QJsonObject* after = nullptr, QString* error = nullptr);

// The box that tells the person a change of their launch targets was not
// saved, and why.
void warnLaunchEditNotWritten(QWidget* parent, const QString& title, const QString& error);

// Under config.json's lock, finds the subscription and the target, and hands
// both to change (the stored subscription and the target's effective entry
// as read); writes when the subscription changed.
using SubscriptionChange =
    std::function<void(QJsonObject& subscription, const QJsonObject& target)>;
TargetEdit editSubscriptionAt(const quillbeck::ConfigStore& config, const QString& subscriptionName,
                              const LaunchTargetRef& ref, const SubscriptionChange& change);

// The same for the target's own stored record: the entry in
// "launch_targets", or the override (an empty object when there is none).
TargetEdit editStoredTarget(const quillbeck::ConfigStore& config, const QString& subscriptionName,
                            const LaunchTargetRef& ref,
                            const std::function<void(QJsonObject& record)>& change);

// Number of channel targets of a stored subscription.
int channelTargetCount(const QJsonObject& subscription);
