// Choosing the program of a launch target: the open-file dialog of the
// launch-target editor, and the "Pick file" list that the admin console uses
// to choose one file of a channel's build.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Whether a file is a program that a launch target starts directly: a
// Windows program by its suffix ("exe", "com", "scr", in any case), or a
// file whose content begins as one (programByContent: an ELF image or a
// script that names its interpreter), whatever its suffix ("run.sh",
// "Game.x86_64", "server").
bool countsAsProgram(const QString& fileName, bool programByContent);

// The files of a build that "Pick file" offers, in their order: every one
// that countsAsProgram, programsByContent naming those whose content begins
// as a program. All files when none is.
QStringList programsToOffer(const QStringList& files, const QStringList& programsByContent);

// The name filters of the open-file dialog, in order. Besides executables by
// suffix and all files there is one entry that shows every program
// (countsAsProgram, read from the files themselves, with or without an
// execute bit), the usual way to find a program on Linux.
QStringList executableNameFilters();
// The entry of executableNameFilters() for every program.
QString programsFilter();

// Asks for one existing file under the caption "Choose executable", starting
// in folder; the chosen path, or empty when the dialog was cancelled.
QString chooseExecutableFile(QWidget* parent, const QString& folder);

// A modal list of paths with a filter line that starts as `filter`; the
// chosen path, or empty when cancelled or when the filter hides every path.
// A build's programs are offered by programsToOffer with an empty filter.
QString pickExecutableDialog(QWidget* parent, const QStringList& paths,
                             const QString& filter = QStringLiteral(".exe"));
