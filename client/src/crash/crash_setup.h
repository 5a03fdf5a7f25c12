// Crash reporting of the desktop client: armed at every start, before the
// single-instance check and before any window.
#pragma once

#include <QString>
#include <functional>

// "ask" (default), "always" or "never"; asks the user about unsent reports.
using ConsentPrompt = std::function<QString(int unsentCount)>;

struct CrashSetupOptions {
  QString dataLocation;  // per-user application-local data folder
  QString programDir;    // where the client (and the handler) lie
  QString version;       // the client's version string
  ConsentPrompt ask;     // empty: askCrashConsent
};

// The crash database folder: the data folder + "/crashpad".
QString crashDatabaseFolder(const QString& dataLocation);

void setUpCrashReporting(const CrashSetupOptions& options);
// With the application's own folders and version.
void setUpCrashReporting();

// The "Quillbeck crashed" prompt; "always" or "never". Stores the answer as
// "crash/consent" when "Remember my choice" is ticked.
QString askCrashConsent(int unsentCount);

// Appends "<UTC time>: <line>" to the folder's crash-setup.log.
void appendCrashSetupLog(const QString& folder, const QString& line);
