// Starting launch targets and ending what they started: the command-line
// text a target shows, the start that keeps hold of the program, and the
// close that an update of a running program needs.
#pragma once

#include <QIcon>
#include <QJsonObject>
#include <QString>

#include "platform/in_use.h"
#include "quillbeck/launch_targets.h"
#include "shell/running_launches.h"

// The target's "exe" as stored ("(no file set)" when empty), then its own
// arguments (pre_args, or args without pre_args), the channel's arguments
// unless ignore_server, and post_args, each trimmed, empty ones left out.
QString launchCommandLine(const QJsonObject& target);

// The 16 x 16 row icon of an own target: an amber star for a favourite, an
// empty transparent icon otherwise (so that own rows keep one indent).
QIcon favoriteStarIcon(bool favorite);

// Starts a resolved program or script detached in its working folder. A
// program started directly comes back in launch, held from its start (with
// the label given); a script leaves launch without a process. False with the
// reason in error when nothing started.
bool startResolvedLaunch(const quillbeck::ResolvedLaunch& resolved, const QString& label,
                         RunningLaunch* launch, QString* error);

// Asks the windows of every process of the program's session, and of what
// it started that left the session, to close (they are asked to end when
// they have none), keeps the interface alive for up to timeoutMs while
// waiting, then ends whatever of them still runs by force and waits up to
// two more seconds. True when none of them runs any more.
bool closeProcessWindows(const platform::ProcessHandle& process, int timeoutMs);

// Processes as a person reads them: "viewer (process 4242), sleep (process
// 4250)"; empty for none.
QString describeHolders(const std::vector<platform::FolderHolder>& holders);

// Tells the desktop that a folder's contents changed after an install;
// nothing needs telling here.
void notifyShellOfInstall(const QString& folder);
