// What another console changed in a record between this console's read and
// its save. A save names the version it read; when the server refuses it
// (412) the console reads the record again, tells the person what changed
// meanwhile and offers the edit again on the fresh record.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "quillbeck/api_records.h"

class QWidget;

// HTTP status of a save whose version no longer matches the stored record.
inline constexpr int kStaleVersionStatus = 412;

// The last line of the box when a dialog opens again on the fresh record.
extern const QString kOfferedAgain;
// The last line of the box when a removal of settings was refused: the tab
// is read again.
extern const QString kSettingsAsTheyAreNow;

// One line per difference of a user between the two reads; before or after
// null: the user was not there.
QStringList userChangesMeanwhile(const QString& name, const quillbeck::UserRecord* before,
                                 const quillbeck::UserRecord* after);
// One line per launch target added, removed or changed, by label.
QStringList launchTargetChangesMeanwhile(const QList<quillbeck::LaunchTargetRecord>& before,
                                         const QList<quillbeck::LaunchTargetRecord>& after);
// One line per mapping entry added, removed or changed, and per claim name or
// default role changed.
QStringList ssoMappingChangesMeanwhile(const quillbeck::SsoMappingRules& before,
                                       const quillbeck::SsoMappingRules& after);

// A list of names the person edited from `base` to `mine`, taken onto the
// list as stored now: `now` without the names the person removed, then the
// names the person added.
QStringList mergedNames(const QStringList& mine, const QStringList& base, const QStringList& now);

// The box that says the save was refused: the server's reason, what changed
// meanwhile (that the record was deleted, or that nothing could be told
// apart) and what happens now.
void showChangedMeanwhile(QWidget* parent, const QString& title, const QString& refusal,
                          const QStringList& changes, const QString& next, bool deleted = false);

// The box's text, as showChangedMeanwhile shows it.
QString changedMeanwhileText(const QString& refusal, const QStringList& changes,
                             const QString& next, bool deleted = false);
