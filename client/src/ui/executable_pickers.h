// Choosing the program of a launch target: the open-file dialog of the
// launch-target editor, and the "Pick file" list that the admin console uses
// to choose one file of a channel's build.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// The name filters of the open-file dialog, in order. Besides executables by
// suffix and all files there is one entry that shows programs (ELF images and
// "#!" scripts, with or without an execute bit) without a suffix, the usual
// form of a program on Linux.
QStringList executableNameFilters();
// The entry of executableNameFilters() for programs without a suffix.
QString suffixlessProgramsFilter();

// Asks for one existing file under the caption "Choose executable", starting
// in folder; the chosen path, or empty when the dialog was cancelled.
QString chooseExecutableFile(QWidget* parent, const QString& folder);

// A modal list of paths with a filter line that starts as `filter`; the
// chosen path, or empty when cancelled or when the filter hides every path.
QString pickExecutableDialog(QWidget* parent, const QStringList& paths,
                             const QString& filter = QStringLiteral(".exe"));
