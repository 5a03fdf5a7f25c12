// Registers the "quillbeck://" link scheme for the user: a desktop entry in
// the user's applications folder that handles x-scheme-handler/quillbeck, and
// the default-handler line in the user's mimeapps.list. No helper program is
// run.
#pragma once

#include <QString>

struct LinkSchemeOptions {
  QString program;          // absolute path of quillbeck-client
  QString configDir;        // "--config-dir" folder for the command; empty: none
  QString applicationsDir;  // empty: $XDG_DATA_HOME/applications
  QString mimeAppsFile;     // empty: $XDG_CONFIG_HOME/mimeapps.list
};

inline constexpr const char* kDesktopEntryName = "quillbeck-client.desktop";

// One argument of a desktop entry's Exec key: in double quotes, with ", `, $
// and \ escaped by a backslash, and % doubled so that it is no field code.
QString quoteExecArgument(const QString& arg);
// A value of a desktop entry string key: backslashes and line breaks escaped.
QString escapeValue(const QString& value);

// The Exec value of the entry: the program, then --config-dir and the folder
// when one is given, then %u; every argument quoted by the desktop entry rules.
QString linkSchemeExecLine(const LinkSchemeOptions& options);

// Writes both files; false with the reason in err when one could not be
// written.
bool registerLinkScheme(const LinkSchemeOptions& options, QString* err);
