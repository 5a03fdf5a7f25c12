// The command line of quillbeck-client. Arguments are compared exactly and
// case-sensitively; any other argument is ignored. An option that needs a
// value and has none is an error: the start stops with its message.
#pragma once

#include <QString>
#include <QStringList>

struct AppOptions {
  bool captureDocs = false;
  bool captureFennick = false;
  QString captureFolder;  // the argument after the option unless that is another
                          // option or a link; else "docs-shots"
  bool crashTest = false;
  bool reset = false;
  bool afterReset = false;
  bool hasConfigDir = false;
  QString configDir;    // the folder of the last "--config-dir",
                        // absolute (a relative one is taken from the current
                        // directory)
  QString pendingLink;  // the last argument beginning with "quillbeck://"
  // What the client cannot take of its command line ("--config-dir" without
  // a folder: the last argument, an empty one, or another option or a link
  // in the folder's place); empty when all is well.
  QString error;

  bool captureMode() const { return captureDocs || captureFennick; }
};

inline constexpr const char* kLinkScheme = "quillbeck://";

// args without the program name.
AppOptions parseAppOptions(const QStringList& args);

// Whether the command line asks for the usage ("--help" or "-h" anywhere):
// the program then prints appUsage() on standard output and ends with 0
// before it reads or writes anything.
bool asksForUsage(const QStringList& args);
QString appUsage();

// The configuration folder this client and every program it starts (the
// link scheme's command, the helper of an update, a client after a reset)
// use: the folder of "--config-dir" when one was given, else the inherited
// QUILLBECK_CONFIG_DIR; a relative one taken from the current directory
// once, at start. Empty when neither names a folder.
QString settledConfigDir(const AppOptions& options, const QString& inherited);
