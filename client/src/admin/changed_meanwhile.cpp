/*
 * Turns the differences between two reads of a record into lines for people and shows them in a
 * warning box when a save was refused. The comparison functions take a record as first read and as
 * stored now, for users, launch targets and SSO mappings, and return their lines as a list.
 * changedMeanwhileText joins such a list with the refusal and a closing line, and
 * showChangedMeanwhile displays that text. mergedNames stands beside them and carries an edit of a
 * name list over to the fresh list. Nothing here reads from the server, so the caller fetches the
 * fresh record first.
 */
#include "admin/changed_meanwhile.h"

#include <QMap>
#include <QMessageBox>

namespace {

QString quotedList(const QStringList& names) {
  QStringList quoted;
  for (const QString& name : names) quoted << QStringLiteral("'%1'").arg(name);
  return quoted.join(QStringLiteral(", "));
}

// The names of `a` that `b` lacks, in a's order.
QStringList missingFrom(const QStringList& a, const QStringList& b) {
  // Run once in each direction, this gives both halves of a difference: (after, before) yields
  // what was added, (before, after) what was removed.
  QStringList out;
  for (const QString& name : a)
    if (!b.contains(name)) out << name;
  return out;
}

// Builds the phrase in steps: label "Game", exe "game.exe" and args "-w" on a primary target give
// 'Game' (game.exe -w, primary). The bracket opened in the first step is closed in the return.
QString targetText(const quillbeck::LaunchTargetRecord& target) {
  QString text = QStringLiteral("'%1' (%2").arg(target.label, target.exe);
  if (!target.args.isEmpty()) text += QLatin1Char(' ') + target.args;
  if (target.primary) text += QStringLiteral(", primary");
  return text + QLatin1Char(')');
}

// Lines for one claim-value map: added, removed and re-pointed entries.
void mapChanges(const QString& kind, const QMap<QString, QString>& before,
                const QMap<QString, QString>& after, QStringList& lines) {
  // Walking `after` finds the added and re-pointed keys; removed ones are no longer in it, so they
  // need the second walk over `before`.
  for (auto it = after.begin(); it != after.end(); ++it) {
    if (!before.contains(it.key())) {
      lines << QStringLiteral("added the %1 mapping '%2' → '%3'").arg(kind, it.key(), it.value());
    } else if (before.value(it.key()) != it.value()) {
      lines << QStringLiteral("changed the %1 mapping '%2' from '%3' to '%4'")
                   .arg(kind, it.key(), before.value(it.key()), it.value());
    }
  }
  for (auto it = before.begin(); it != before.end(); ++it)
    if (!after.contains(it.key()))
      lines << QStringLiteral("removed the %1 mapping '%2' → '%3'").arg(kind, it.key(), it.value());
}

}  // namespace

const QString kOfferedAgain =
    QStringLiteral("Your change is offered again on the current record: check it and save again.");

const QString kSettingsAsTheyAreNow =
    QStringLiteral("Nothing was removed. The tab shows the settings as they are now.");

QStringList userChangesMeanwhile(const QString& name, const quillbeck::UserRecord* before,
                                 const quillbeck::UserRecord* after) {
  // Deletion is tested first, so two nulls read as deleted. Past these two tests both pointers can
  // be followed.
  if (!after) return {QStringLiteral("'%1' was deleted").arg(name)};
  if (!before) return {QStringLiteral("'%1' was created").arg(name)};
  QStringList lines;
  if (before->role != after->role)
    lines << QStringLiteral("'%1' is now %2 (was %3)").arg(name, after->role, before->role);
  const QStringList added = missingFrom(after->channels, before->channels);
  if (!added.isEmpty())
    lines << QStringLiteral("'%1' may now publish to %2").arg(name, quotedList(added));
  const QStringList removed = missingFrom(before->channels, after->channels);
  if (!removed.isEmpty())
    lines << QStringLiteral("'%1' may no longer publish to %2").arg(name, quotedList(removed));
  if (before->displayName != after->displayName)
    lines << QStringLiteral("the display name of '%1' is now '%2' (was '%3')")
                 .arg(name, after->displayName, before->displayName);
  if (before->email != after->email)
    lines << QStringLiteral("the email of '%1' is now '%2' (was '%3')")
                 .arg(name, after->email, before->email);
  if (before->disabled != after->disabled)
    lines << QStringLiteral("'%1' was %2")
                 .arg(name,
                      after->disabled ? QStringLiteral("disabled") : QStringLiteral("enabled"));
  const QStringList joined = missingFrom(after->groups, before->groups);
  const QStringList left = missingFrom(before->groups, after->groups);
  if (!joined.isEmpty() || !left.isEmpty())
    lines << QStringLiteral("the groups of '%1' changed").arg(name);
  // A difference in a field not compared above still gives one line, so the result is never empty.
  if (lines.isEmpty()) lines << QStringLiteral("'%1' was changed").arg(name);
  return lines;
}

QStringList launchTargetChangesMeanwhile(const QList<quillbeck::LaunchTargetRecord>& before,
                                         const QList<quillbeck::LaunchTargetRecord>& after) {
  const auto byLabel = [](const QList<quillbeck::LaunchTargetRecord>& targets) {
    QMap<QString, quillbeck::LaunchTargetRecord> map;
    // insert replaces an earlier value, so a label that occurs twice is represented by its last
    // target.
    for (const quillbeck::LaunchTargetRecord& target : targets) map.insert(target.label, target);
    return map;
  };
  const auto was = byLabel(before);
  const auto now = byLabel(after);
  QStringList lines;
  for (const quillbeck::LaunchTargetRecord& target : after) {
    const auto old = was.constFind(target.label);
    if (old == was.constEnd()) {
      lines << QStringLiteral("added %1").arg(targetText(target));
    } else if (old->exe != target.exe || old->args != target.args ||
               old->primary != target.primary) {
      lines << QStringLiteral("changed %1 to %2").arg(targetText(*old), targetText(target));
    }
  }
  for (const quillbeck::LaunchTargetRecord& target : before)
    if (!now.contains(target.label)) lines << QStringLiteral("removed %1").arg(targetText(target));
  // A new order is inferred from equal sizes without any other line. With unequal sizes, as
  // repeated labels can cause, the list stays empty and changedMeanwhileText uses its general
  // sentence.
  if (lines.isEmpty() && before.size() == after.size()) lines << QStringLiteral("reordered them");
  return lines;
}

QStringList ssoMappingChangesMeanwhile(const quillbeck::SsoMappingRules& before,
                                       const quillbeck::SsoMappingRules& after) {
  QStringList lines;
  // Appends to `lines` through the reference capture, so the order of the calls below is the order
  // of the lines in the box.
  const auto field = [&](const QString& what, const QString& a, const QString& b) {
    if (a != b) lines << QStringLiteral("changed the %1 from '%2' to '%3'").arg(what, a, b);
  };
  field(QStringLiteral("roles claim"), before.rolesClaim, after.rolesClaim);
  field(QStringLiteral("groups claim"), before.groupsClaim, after.groupsClaim);
  field(QStringLiteral("default role"), before.defaultRole, after.defaultRole);
  mapChanges(QStringLiteral("role"), before.roles, after.roles, lines);
  mapChanges(QStringLiteral("group"), before.groups, after.groups, lines);
  return lines;
}

QStringList mergedNames(const QStringList& mine, const QStringList& base, const QStringList& now) {
  // With base [a, b], mine [a, c] and now [a, b, d], `removed` is [b], the loop over `now` keeps
  // [a, d], and the added c makes [a, d, c]. A name that only the other admin removed is missing
  // from `now` and stays out.
  const QStringList removed = missingFrom(base, mine);
  QStringList out;
  for (const QString& name : now)
    if (!removed.contains(name)) out << name;
  // The other admin may have added the same name already, hence the test before appending.
  for (const QString& name : missingFrom(mine, base))
    if (!out.contains(name)) out << name;
  return out;
}

QString changedMeanwhileText(const QString& refusal, const QStringList& changes,
                             const QString& next, bool deleted) {
  QString text = refusal;
  // Deletion outranks the list: any `changes` passed along with it are not shown.
  if (deleted) {
    text += QStringLiteral("\n\nAnother admin deleted it meanwhile.");
  } else if (changes.isEmpty()) {
    text += QStringLiteral("\n\nAnother admin saved it meanwhile.");
  } else {
    text += QStringLiteral("\n\nMeanwhile another admin:");
    for (const QString& line : changes) text += QStringLiteral("\n• ") + line;
  }
  if (!next.isEmpty()) text += QStringLiteral("\n\n") + next;
  return text;
}

void showChangedMeanwhile(QWidget* parent, const QString& title, const QString& refusal,
                          const QStringList& changes, const QString& next, bool deleted) {
  QMessageBox box(QMessageBox::Warning, title,
                  changedMeanwhileText(refusal, changes, next, deleted), QMessageBox::Ok, parent);
  // The text carries names and values from the records. Plain text keeps markup in them from being
  // interpreted and keeps the line breaks.
  box.setTextFormat(Qt::PlainText);
  box.exec();
}
