// Free helpers of the Users and Groups tabs and their membership dialogs:
// the sort order of named records, the tooltip line of a role, the picked
// role of a role picker, and the walk that sends a checklist's changes.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>

class QButtonGroup;
class QLayout;
class QListWidget;
class QObject;
class QVBoxLayout;

// True when a's name orders before b's, compared case-insensitively.
template <typename Record>
bool lessByName(const Record& a, const Record& b) {
  return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
}

// The users list's tooltip line for a role; any unknown role reads as member.
QString roleDescription(const QString& role);

// The framed note (named recoveryNote) on the recovery account's page: what
// the account is for and how to get back in on this kind of server (one of
// the hosted offering, or one of the team's own); its link opens the guide
// while context lives.
QLayout* makeRecoveryNote(QObject* context, const QString& server);

// The "role" property of the checked button of a role picker; "member" when
// none is checked.
QString selectedRole(const QButtonGroup* group);

// Sends one change per name that differs between the two lists: first every
// name of `saved` that `preTicked` lacks (change(name, true, next)), in the
// order of `saved`, then every name of `preTicked` that `saved` lacks
// (change(name, false, next)). Each change calls next(ok) once it is
// answered, and the next change goes out only then. Stops at the first
// change that fails; done(true) when every change succeeded, also when there
// was none, done(false) after a failure.
using ChecklistChange =
    std::function<void(const QString& name, bool add, std::function<void(bool ok)> next)>;
void applyChecklistChanges(const QStringList& preTicked, const QStringList& saved,
                           const ChecklistChange& change, std::function<void(bool)> done);

// The publisher allow-list after ticking (add) or unticking a channel, with
// only the names of `existing` kept, so that a channel deleted since the
// list was stored never makes the server refuse the whole list.
QStringList editedAllowList(const QStringList& current, const QString& channel, bool add,
                            const QStringList& existing);

// Adds the "+ Create …" button row under a tab's list, the button named
// createRecord; clicks run `create`.
void addListCreateButton(QVBoxLayout* column, const QString& text, QObject* context,
                         const std::function<void()>& create);

// Makes current the row whose Qt::UserRole text is `key`; the selection
// stays as it was when there is none.
void selectRowByKey(QListWidget* list, const QString& key);
