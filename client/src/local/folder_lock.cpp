/*
 * Locks a folder through a sibling file, giving the caller either the held lock or a message to
 * show.
 */
#include "local/folder_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

std::unique_ptr<platform::FileLock> lockBesideFolder(const QString& folder, const QString& busyText,
                                                     QString* why) {
  // Pass no trailing slash: "/a/data" gives "/a/data.lock", but "/a/data/" gives "/a/data/.lock",
  // inside the folder.
  const QString lockPath = folder + QStringLiteral(".lock");
  auto lock = std::make_unique<platform::FileLock>();
  std::string error;
  bool busy = false;
  // If mkpath fails, tryLock is skipped, so busy stays false and the empty error selects "cannot
  // make its folder".
  if (QDir().mkpath(QFileInfo(folder).absolutePath()) &&
      lock->tryLock(QFile::encodeName(lockPath).toStdString(), error, busy)) {
    return lock;
  }
  *why = busy ? busyText.arg(QDir::toNativeSeparators(folder))
              : QStringLiteral("Couldn't lock %1: %2")
                    .arg(QDir::toNativeSeparators(lockPath),
                         error.empty() ? QStringLiteral("cannot make its folder")
                                       : QString::fromLocal8Bit(error.c_str()));
  return nullptr;
}
