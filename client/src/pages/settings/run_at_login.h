// Start at sign-in: an autostart desktop entry in the user's autostart
// folder, named after the application, whose Exec is this client's program
// in double quotes, followed by "--config-dir" and the configuration folder
// (absolute, in double quotes) when the client runs with one
// (QUILLBECK_CONFIG_DIR).
#pragma once

#include <QString>

// $XDG_CONFIG_HOME/autostart/<application name>.desktop
QString runAtLoginEntryPath();

// Whether the entry exists.
bool runAtLoginEnabled();

// Writes (on) or removes (off) the entry; false with the reason in err when
// the file could not be written or removed.
bool setRunAtLogin(bool on, QString* err = nullptr);
