/*
 * Turns launch targets into stored records and back, and carries every edit of them through one
 * locked read-change-write of the configuration. The edit functions are layered: editStoredTarget
 * picks the record to change, editSubscriptionAt finds the target again in the current data, and
 * editSubscription compares the subscription before and after and has it written only when it
 * differs. The outcome travels back up as a TargetEdit, with the row that was found and the
 * subscription as it stands after the edit. Callers take a LaunchTargetRef when they show a target
 * and hand it in with each later write.
 */
#include "pages/launch_editor/launch_records.h"

#include <QMessageBox>

#include "pages/subscriptions/subscription_ops.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/launch_targets.h"

namespace {

const QString kLaunchTargets = QStringLiteral("launch_targets");
const QString kOverrides = QStringLiteral("admin_overrides");

}  // namespace

// Missing keys read as empty text or false, so a sparse record gives usable fields.
LaunchTargetFields LaunchTargetFields::fromTarget(const QJsonObject& target) {
  LaunchTargetFields f;
  f.label = target.value(QStringLiteral("label")).toString();
  f.exe = target.value(QStringLiteral("exe")).toString();
  f.allowOutside = target.value(QStringLiteral("allow_outside")).toBool();
  f.preArgs = target.contains(QStringLiteral("pre_args"))
                  ? target.value(QStringLiteral("pre_args")).toString()
                  : target.value(QStringLiteral("args")).toString();
  f.postArgs = target.value(QStringLiteral("post_args")).toString();
  f.ignoreServer = target.value(QStringLiteral("ignore_server")).toBool();
  f.favorite = target.value(QStringLiteral("favorite")).toBool();
  return f;
}

QString storedLaunchLabel(const QString& typed) {
  const QString label = typed.trimmed();
  return label.isEmpty() ? QStringLiteral("Run") : label;
}

// No "args" key is written: "pre_args" is always present here, and fromTarget then never looks at
// the older key.
QJsonObject ownTargetRecord(const LaunchTargetFields& f) {
  return {{"label", f.label},
          {"exe", f.exe},
          {"allow_outside", f.allowOutside},
          {"pre_args", f.preArgs},
          {"post_args", f.postArgs},
          {"ignore_server", f.ignoreServer},
          {"favorite", f.favorite}};
}

// Label, executable and allow_outside stay out, so an override built here cannot carry values for
// them.
QJsonObject overrideRecord(const LaunchTargetFields& f) {
  return {{"favorite", f.favorite},
          {"pre_args", f.preArgs},
          {"post_args", f.postArgs},
          {"ignore_server", f.ignoreServer}};
}

LaunchTargetRef LaunchTargetRef::of(const QJsonObject& target) {
  LaunchTargetRef ref;
  ref.channel = target.value(QStringLiteral("source")).toString() == QLatin1String("admin");
  ref.akey = target.value(QStringLiteral("akey")).toString();
  // A target without "uindex" gets -1 rather than 0, which would point at the first own target.
  ref.uindex = target.value(QStringLiteral("uindex")).toInt(-1);
  ref.label = target.value(QStringLiteral("label")).toString();
  ref.exe = target.value(QStringLiteral("exe")).toString();
  return ref;
}

// Channel targets match by key alone, so a new label or file from the channel does not lose them.
// For an own target the position must match and also the label and executable. If the form shows
// position 1, "Run" with "a.exe", and entry 0 is removed elsewhere, position 1 now holds the next
// target; its label or file differs, and the answer is -1 instead of that neighbour's row.
int LaunchTargetRef::rowIn(const QJsonArray& targets) const {
  for (int row = 0; row < targets.size(); ++row) {
    const QJsonObject t = targets.at(row).toObject();
    const bool isChannel = t.value(QStringLiteral("source")).toString() == QLatin1String("admin");
    if (isChannel != channel) continue;
    if (channel) {
      if (t.value(QStringLiteral("akey")).toString() == akey) return row;
    } else if (t.value(QStringLiteral("uindex")).toInt(-1) == uindex) {
      const bool same = t.value(QStringLiteral("label")).toString() == label &&
                        t.value(QStringLiteral("exe")).toString() == exe;
      // Only one entry is expected per position, so a mismatch ends the search.
      return same ? row : -1;
    }
  }
  return -1;
}

int channelTargetCount(const QJsonObject& subscription) {
  return int(subscription.value(QStringLiteral("admin_launch_targets")).toArray().size());
}

bool editSubscription(const quillbeck::ConfigStore& store, const QString& name,
                      const std::function<void(QJsonObject& subscription)>& change,
                      QJsonObject* after, QString* error) {
  bool found = false;
  QString why;
  const bool written = store.update(
      [&](quillbeck::Config& config) {
        quillbeck::Subscription* stored = config.findSubscription(name);
        if (!stored) return false;
        found = true;
        // The comparison is made on the JSON form, and the change works on a copy, so the stored
        // entry is untouched until the difference is known.
        const QJsonObject before = quillbeck::subscriptionJson(*stored);
        QJsonObject subscription = before;
        change(subscription);
        // Filled before the comparison, so the caller gets the subscription even when nothing
        // changed.
        if (after) *after = subscription;
        if (subscription == before) return false;
        *stored = quillbeck::parseSubscription(subscription);
        return true;
      },
      &why);
  // A successful update clears whatever text the caller's string held before.
  if (error) *error = written ? QString() : why;
  return found && written;
}

void warnLaunchEditNotWritten(QWidget* parent, const QString& title, const QString& error) {
  QMessageBox::warning(parent, title, QStringLiteral("Your change was not saved: %1").arg(error));
}

TargetEdit editSubscriptionAt(const quillbeck::ConfigStore& store, const QString& name,
                              const LaunchTargetRef& ref, const SubscriptionChange& change) {
  TargetEdit edit;
  bool changed = false;
  bool found = false;
  const bool written = editSubscription(
      store, name,
      [&](QJsonObject& subscription) {
        found = true;
        const QJsonArray targets = quillbeck::effectiveLaunchTargets(subscription);
        // The row is looked up in targets computed from the subscription just read under the lock,
        // not from the list a page shows.
        edit.row = ref.rowIn(targets);
        // Leaving without a change keeps the subscription equal to its earlier state, so nothing
        // is written for a target that has gone.
        if (edit.row < 0) return;
        const QJsonObject before = subscription;
        change(subscription, targets.at(edit.row).toObject());
        changed = subscription != before;
      },
      &edit.subscription, &edit.error);
  // The store's error is tested first: when the file cannot be read the callback never runs, found
  // stays false, and the next test would report a missing subscription instead.
  if (!written && !edit.error.isEmpty()) {
    edit.result = TargetEditResult::NotWritten;
  } else if (!found) {
    edit.result = TargetEditResult::NoSubscription;
  } else if (edit.row < 0) {
    edit.result = TargetEditResult::TargetGone;
  } else {
    edit.result = changed ? TargetEditResult::Saved : TargetEditResult::Unchanged;
  }
  return edit;
}

TargetEdit editStoredTarget(const quillbeck::ConfigStore& store, const QString& name,
                            const LaunchTargetRef& ref,
                            const std::function<void(QJsonObject& record)>& change) {
  return editSubscriptionAt(store, name, ref, [&](QJsonObject& subscription, const QJsonObject&) {
    if (ref.channel) {
      QJsonObject overrides = subscription.value(kOverrides).toObject();
      // A channel target without an override starts from an empty object. Qt's JSON values are
      // copies, so the changed record must be put back into the overrides, and those into the
      // subscription.
      QJsonObject record = overrides.value(ref.akey).toObject();
      change(record);
      overrides.insert(ref.akey, record);
      subscription.insert(kOverrides, overrides);
      return;
    }
    QJsonArray own = subscription.value(kLaunchTargets).toArray();
    // The position is valid here because editSubscriptionAt has just matched it against this same
    // subscription. As above, record and array are copies and both are put back.
    QJsonObject record = own.at(ref.uindex).toObject();
    change(record);
    own.replace(ref.uindex, record);
    subscription.insert(kLaunchTargets, own);
  });
}
