// Launch targets: the named ways to start a program of an installed build.
// A subscription holds the channel's targets ("admin_launch_targets", with
// the user's adjustments in "admin_overrides") and the user's own
// ("launch_targets"); these functions merge them, resolve one against the
// install folder and start it.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace quillbeck {

// One target resolved against its install folder.
struct ResolvedLaunch {
  bool ok = false;
  QString error;    // why resolution failed
  QString program;  // absolute path, forward slashes
  QString workingDir;
  QStringList arguments;  // the target's, then the caller's extra ones
  // No suffix, "exe", "com" or "scr", or a file that is a program by its
  // content (an ELF image or a script with an interpreter line).
  bool isExecutable = false;
  bool isScript = false;  // "bat", "cmd" or "ps1"
};

// label + U+001F + exe: the name of a channel target's adjustments.
QString launchTargetKey(const QJsonObject& target);

// The merged list: one entry per channel target ("source" "admin", "akey"),
// then the user's own targets as stored ("source" "user", "uindex").
QJsonArray effectiveLaunchTargets(const QJsonObject& subscription);

// pre_args (or args when there is no pre_args), then admin_args unless
// ignore_server, then post_args; each split like a command line.
QStringList launchArguments(const QJsonObject& target);

// A channel's target ("source" "admin") whose working folder lies outside
// the install folder, by its path or through a link, does not resolve.
ResolvedLaunch resolveLaunchTarget(const QJsonObject& subscription, const QJsonObject& target,
                                   const QStringList& extraArguments);

// The program and arguments that start a resolved target: ".ps1" through
// PowerShell ("pwsh"), everything else directly; a program file without its
// execute bit gets it (for its owner). False with a message for what cannot
// run on this system: ".bat" and ".cmd" scripts, and ".ps1" when PowerShell
// is not installed.
bool launchCommand(const ResolvedLaunch& resolved, QString& program, QStringList& arguments,
                   QString* error = nullptr);

// Starts the target detached in its working folder (through launchCommand).
// pid gets the process id of a program started directly, 0 for a script.
// False, with error set, when the target is not runnable or did not start.
bool startLaunchTarget(const ResolvedLaunch& resolved, qint64* pid = nullptr,
                       QString* error = nullptr);

}  // namespace quillbeck
