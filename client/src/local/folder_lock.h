// A folder that every client of one user shares (each configuration folder
// has its own client) is held by one of them at a time: the holder takes a
// lock file beside the folder, not in it, so that erasing the folder leaves
// the lock in place.
#pragma once

#include <QString>
#include <memory>

#include "platform/file_lock.h"

// Takes "<folder>.lock" without waiting (making the folder's parent first).
// Null when another process holds it, with why set to busyText (its "%1"
// the folder), or when it cannot be taken, with why naming the file and the
// system's reason.
std::unique_ptr<platform::FileLock> lockBesideFolder(const QString& folder, const QString& busyText,
                                                     QString* why);
