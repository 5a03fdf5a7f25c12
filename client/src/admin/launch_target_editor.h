// The channel launch-target editor: one table row per target (primary radio,
// label, file, arguments), moved, added, removed and picked from the
// channel's current build, and saved as one list.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

#include "quillbeck/api_records.h"

class AdminPage;
class QButtonGroup;
class QDialog;
class QTableWidget;
class QWidget;

// What the buttons of one editor dialog share; it lives as long as the dialog.
struct LaunchTargetEditor {
  AdminPage* window = nullptr;
  QDialog* dialog = nullptr;
  QTableWidget* table = nullptr;
  QButtonGroup* primaries = nullptr;
  QString radioStyle;
  QString channel;
  QString build;
  // The targets as the dialog read them and the channel's version then; a
  // save names that version, and a refused save moves both to the channel
  // as stored now.
  QList<quillbeck::LaunchTargetRecord> read;
  QString version;
  // The build's files, read at most once per dialog.
  QStringList files;
  bool filesLoaded = false;
  // Those of them that are programs by their content, read at most once.
  QStringList programs;
  bool programsLoaded = false;
};

void addLaunchTargetRow(LaunchTargetEditor& editor, const QString& label, const QString& exe,
                        const QString& args, bool primary);
void moveLaunchTargetRow(LaunchTargetEditor& editor, int step);
void pickLaunchTargetFile(LaunchTargetEditor& editor);
void saveChannelLaunchTargets(LaunchTargetEditor& editor);
// After another console changed the channel's targets from `editor.read` to
// `now`: the rows the person left as read follow the other console (a target
// it added is appended, one it removed goes, one it changed takes its
// change); every row the person edited stays as it is.
void mergeLaunchTargetsChangedMeanwhile(LaunchTargetEditor& editor,
                                        const QList<quillbeck::LaunchTargetRecord>& now);

// The editor dialog of a channel's launch targets, read from and saved to
// the page's server; it opens once the channel's record is in. listedEngine:
// the channel's engine as its list row has it, for a record that names
// none. `saved` runs when the targets were saved and the page still shows
// that server.
void editChannelLaunchTargets(AdminPage& page, QWidget* parent, const QString& channel,
                              const QString& listedEngine, const std::function<void()>& saved);
