#include "quillbeck/install_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <cerrno>
#include <cstring>

#include "platform/file_lock.h"
#include "platform/folder_identity.h"
#include "platform/in_use.h"
#include "platform/own_folder.h"
#include "platform/whole_file.h"
#include "quillbeck/config.h"

namespace quillbeck {

bool InstallServer::names(const QString& address) const {
  for (const QString& known : addresses) {
    if (sameServer(known, address)) return true;
  }
  return false;
}

namespace {

const QString kStateFolder = QStringLiteral(".quillbeck");

bool isStateFolderName(const QString& name) {
  return name.compare(kStateFolder, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool checkInstallNames(const QString& channel, const QString& dir, QString* error) {
  QString why;
  if (isStateFolderName(channel)) {
    why = QStringLiteral(
              "a channel named '%1' cannot be installed: '%2' is the name of the "
              "install state folder")
              .arg(channel, kStateFolder);
  } else if (!dir.isEmpty() && isStateFolderName(QFileInfo(QDir::cleanPath(dir)).fileName())) {
    why = QStringLiteral(
              "the folder %1 cannot be an install folder: '%2' is the name of the "
              "install state folder")
              .arg(QDir::toNativeSeparators(QDir::cleanPath(dir)), kStateFolder);
  }
  if (why.isEmpty()) return true;
  if (error) *error = why;
  return false;
}

namespace {

// The state item's path; nothing is created.
QString stateItem(const QString& dir, const QString& suffix, QString* stateDir = nullptr) {
  const QFileInfo install(QDir::cleanPath(dir));
  const QString folder =
      QDir::cleanPath(QDir(install.absolutePath()).absoluteFilePath(kStateFolder));
  if (stateDir) *stateDir = folder;
  return folder + QLatin1Char('/') + install.fileName() + suffix;
}

}  // namespace

namespace {

// Made by hand rather than with the process's mask, which may let the group
// write (002): a state folder others may write into is refused.
// The system's reason when the folder could not be made; 0 otherwise.
int makeStateFolder(const QString& folder) {
  if (QFileInfo(folder).isDir()) return 0;
  QDir().mkpath(QFileInfo(folder).path());
  if (::mkdir(QFile::encodeName(folder).constData(), 0755) == 0) return 0;
  return errno == EEXIST ? 0 : errno;
}

}  // namespace

QString statePath(const QString& dir, const QString& suffix) {
  QString stateDir;
  const QString path = stateItem(dir, suffix, &stateDir);
  makeStateFolder(stateDir);
  return path;
}

QString stateFolder(const QString& dir) {
  QString folder;
  stateItem(dir, QString(), &folder);
  return folder;
}

bool checkStateFolder(const QString& dir, QString* error) {
  const QString folder = stateFolder(dir);
  if (const int notMade = makeStateFolder(folder)) {
    // Where the install root is not the user's to write in, the state
    // folder is never there to be judged.
    if (error) {
      *error =
          QStringLiteral("cannot create %1: %2")
              .arg(QDir::toNativeSeparators(folder), QString::fromLocal8Bit(strerror(notMade)));
    }
    return false;
  }
  // Looked at without following a link: a link, another user's folder or
  // one that others may write into could lead a removal to their files.
  platform::FolderProblem problem;
  if (platform::ensureOwnFolder(QFile::encodeName(folder).toStdString(), &problem)) return true;
  if (error) {
    *error = QStringLiteral("%1 is not this user's own folder: %2 - it is left as it is")
                 .arg(QDir::toNativeSeparators(folder), QString::fromStdString(problem.reason));
    if (!problem.remedy.empty())
      *error += QStringLiteral("; ") + QString::fromStdString(problem.remedy);
  }
  return false;
}

bool removeStateItem(const QString& path) {
  const QByteArray name = QFile::encodeName(path);
  struct stat st {};
  if (::lstat(name.constData(), &st) != 0) return errno == ENOENT;
  // A link (or a file) is removed itself, never cleared through.
  if (!S_ISDIR(st.st_mode)) return ::unlink(name.constData()) == 0;
  return QDir(path).removeRecursively();
}

namespace {

// Whether the record names the channel and, when it names one, the server.
bool namesSubscription(const InstallRecord& record, const InstallServer& server,
                       const QString& channel) {
  if (record.channel.isEmpty() || record.channel != channel) return false;
  return record.server.isEmpty() || server.names(record.server);
}

// Whether an install record of the folder (in the state folder, or beside
// the folder as older clients kept it) names the subscription.
bool recordedFor(const QString& install, const InstallServer& server, const QString& channel) {
  for (const QString& path : {stateItem(install, QLatin1String(kInstalledSuffix)),
                              install + QLatin1String(kInstalledSuffix)}) {
    if (namesSubscription(InstallRecord::read(path), server, channel)) return true;
  }
  return false;
}

}  // namespace

void moveLegacyStateFiles(const QString& dir, const InstallServer& server, const QString& channel) {
  const QString base = QDir::cleanPath(dir);
  // The folders beside the install carry no record of their own: they are
  // an older client's only when a record of that layout lay beside them
  // before anything moved, and it names this subscription.
  bool legacyOurs = false;
  for (const char* suffix : {kInstalledSuffix, kStagedSuffix}) {
    if (namesSubscription(InstallRecord::read(base + QLatin1String(suffix)), server, channel))
      legacyOurs = true;
  }
  for (const char* suffix : {kInstalledSuffix, kStagedSuffix, kStagingBuildSuffix}) {
    const QString oldPath = base + QLatin1String(suffix);
    const QString newPath = statePath(dir, QLatin1String(suffix));
    if (QFileInfo::exists(oldPath) && !QFileInfo::exists(newPath)) QDir().rename(oldPath, newPath);
  }
  // The previous install is taken only while it is the one copy of it (the
  // install folder is missing). A user's "<folder>.old" or
  // "<folder>.staging" beside an install stays where it is.
  const bool installMissing = !QFileInfo(base).exists() && !QFileInfo(base).isSymLink();
  for (const char* suffix : {kStagingSuffix, kOldSuffix}) {
    if (!legacyOurs || (suffix == kOldSuffix && !installMissing)) continue;
    const QString oldPath = base + QLatin1String(suffix);
    const QString newPath = statePath(dir, QLatin1String(suffix));
    const QFileInfo found(oldPath);
    if (found.isDir() && !found.isSymLink() && !QFileInfo::exists(newPath))
      QDir().rename(oldPath, newPath);
  }
}

namespace {

// Far above any record or settings file these folders hold.
constexpr std::size_t kSmallFileCap = 4 << 20;

// The regular file's bytes; empty when it is missing or cannot be read. A
// pipe or a device in its place is never waited on.
QByteArray readSmallFile(const QString& path) {
  std::string bytes;
  if (platform::readRegularFile(QFile::encodeName(path).toStdString(), kSmallFileCap, &bytes,
                                nullptr) != platform::WholeRead::Read) {
    return {};
  }
  return QByteArray::fromStdString(bytes);
}

}  // namespace

QJsonObject readJsonObjectFile(const QString& path) {
  return QJsonDocument::fromJson(readSmallFile(path)).object();
}

bool writeJsonObjectFile(const QString& path, const QJsonObject& object, QString* error) {
  std::string why;
  if (platform::replaceFile(QFile::encodeName(path).toStdString(),
                            QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString(),
                            false, &why)) {
    return true;
  }
  if (error) {
    *error = QStringLiteral("could not write %1: %2")
                 .arg(QDir::toNativeSeparators(path), QString::fromStdString(why));
  }
  return false;
}

namespace {

// The state item's path; empty when the state folder does not exist, so that
// a look creates nothing.
QString existingStateItem(const QString& dir, const char* suffix) {
  QString stateDir;
  const QString path = stateItem(dir, QLatin1String(suffix), &stateDir);
  return QFileInfo(stateDir).isDir() ? path : QString();
}

QString recordedBuild(const QString& dir, const char* suffix) {
  const QString record = existingStateItem(dir, suffix);
  if (record.isEmpty()) return {};
  return readJsonObjectFile(record).value(QStringLiteral("build")).toString();
}

}  // namespace

QString completeStagedBuild(const QString& dir) {
  const QString build = recordedBuild(dir, kStagedSuffix);
  if (build.isEmpty() || !QFileInfo(existingStateItem(dir, kStagingSuffix)).isDir()) return {};
  return readStagingBuild(dir) == build ? build : QString();
}

QString installedBuild(const QString& dir) { return recordedBuild(dir, kInstalledSuffix); }

InstallRecord InstallRecord::read(const QString& path) {
  const QJsonObject o = readJsonObjectFile(path);
  InstallRecord r;
  r.build = o.value(QStringLiteral("build")).toString();
  r.channel = o.value(QStringLiteral("channel")).toString();
  r.hasTotalSize = o.contains(QStringLiteral("total_size"));
  r.totalSize = o.value(QStringLiteral("total_size")).toInteger(0);
  r.server = o.value(QStringLiteral("server")).toString();
  r.folderId = o.value(QStringLiteral("folder_id")).toString();
  return r;
}

bool InstallRecord::write(const QString& path, QString* error) const {
  QJsonObject o;
  o[QStringLiteral("schema_version")] = 1;
  o[QStringLiteral("build")] = build;
  o[QStringLiteral("channel")] = channel;
  if (hasTotalSize) o[QStringLiteral("total_size")] = totalSize;
  if (!server.isEmpty()) o[QStringLiteral("server")] = server;
  if (!folderId.isEmpty()) o[QStringLiteral("folder_id")] = folderId;
  return writeJsonObjectFile(path, o, error);
}

QString readStagingBuild(const QString& dir) {
  return QString::fromUtf8(readSmallFile(statePath(dir, QLatin1String(kStagingBuildSuffix))))
      .trimmed();
}

bool checkStateRecordsReadable(const QString& dir, QString* error) {
  for (const char* suffix : {kInstalledSuffix, kStagedSuffix, kStagingBuildSuffix}) {
    const QString path = existingStateItem(dir, suffix);
    if (path.isEmpty()) return true;
    // A folder in a record's place is met where the record is written,
    // which then says so.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    std::string bytes;
    std::string why;
    if (platform::readRegularFile(QFile::encodeName(path).toStdString(), kSmallFileCap, &bytes,
                                  &why) != platform::WholeRead::Failed) {
      continue;
    }
    if (error) {
      *error = QStringLiteral("cannot read %1: %2 - %3 is left as it is")
                   .arg(QDir::toNativeSeparators(path), QString::fromStdString(why),
                        QDir::toNativeSeparators(QDir::cleanPath(dir)));
    }
    return false;
  }
  return true;
}

bool writeStagingBuild(const QString& dir, const QString& build, QString* error) {
  std::string why;
  if (platform::replaceFile(
          QFile::encodeName(statePath(dir, QLatin1String(kStagingBuildSuffix))).toStdString(),
          build.toUtf8().toStdString(), false, &why)) {
    return true;
  }
  if (error) *error = QString::fromStdString(why);
  return false;
}

bool isEmptyFolder(const QString& dir) {
  const QFileInfo info(dir);
  if (info.isSymLink() || !info.isDir()) return false;
  return QDir(dir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

namespace {

std::string encoded(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The staged record of the subscription that names the folder it was
// written for; an empty record otherwise.
InstallRecord stagedRecordOf(const QString& dir, const InstallServer& server,
                             const QString& channel) {
  const QString path = existingStateItem(dir, kStagedSuffix);
  if (path.isEmpty()) return {};
  InstallRecord staged = InstallRecord::read(path);
  if (staged.build.isEmpty() || staged.folderId.isEmpty() ||
      !namesSubscription(staged, server, channel)) {
    return {};
  }
  return staged;
}

}  // namespace

bool installFolderIsReplaceable(const QString& dir, const InstallServer& server,
                                const QString& channel) {
  const QString install = QDir::cleanPath(dir);
  const QFileInfo info(install);
  // A link is never taken for a folder of ours, not even a dangling one:
  // clearing it would clear whatever it points at.
  if (info.isSymLink()) return false;
  if (!info.exists() || isEmptyFolder(install)) return true;
  if (recordedFor(install, server, channel)) return true;
  const InstallRecord staged = stagedRecordOf(install, server, channel);
  return !staged.folderId.isEmpty() &&
         QString::fromStdString(platform::folderIdentity(encoded(install))) == staged.folderId;
}

bool finishInterruptedActivation(const QString& dir, const InstallServer& server,
                                 const QString& channel, QString* error) {
  const QString install = QDir::cleanPath(dir);
  const QString old = stateItem(install, QLatin1String(kOldSuffix));
  const auto fail = [error](const QString& what, const std::string& why) {
    if (error) *error = what + QStringLiteral(": ") + QString::fromStdString(why);
    return false;
  };
  const platform::InUseSet nothingHeld;
  std::string why;
  // A swap by two moves that stopped after the first left the previous
  // install as the only copy, in ".old": it goes back first.
  const QFileInfo installInfo(install);
  if (!installInfo.exists() && !installInfo.isSymLink() && QFileInfo(old).isDir() &&
      !QFileInfo(old).isSymLink() &&
      !platform::moveFolder(encoded(old), encoded(install), platform::InUseSet::gather(), &why)) {
    return fail(QStringLiteral("the previous install in %1 could not be moved back to %2")
                    .arg(QDir::toNativeSeparators(old), QDir::toNativeSeparators(install)),
                why);
  }
  const QString marker = stateItem(install, QLatin1String(kStagingBuildSuffix));
  const QString staging = stateItem(install, QLatin1String(kStagingSuffix));
  const QString stagedPath = stateItem(install, QLatin1String(kStagedSuffix));
  // A swap that stopped once the build was recorded left the previous
  // install where the staging folder (or ".old") was: with neither staged
  // record nor marker, nothing is staged there.
  const auto present = [](const QString& path) {
    return QFileInfo::exists(path) || QFileInfo(path).isSymLink();
  };
  if (present(install) && !present(stagedPath) && !present(marker)) {
    removeStateItem(staging);
    removeStateItem(old);
    return true;
  }
  const InstallRecord staged = stagedRecordOf(install, server, channel);
  if (staged.folderId.isEmpty()) return true;
  const std::string id = staged.folderId.toStdString();
  if (platform::folderIdentity(encoded(install)) == id) {
    // The staged build is in place: its record becomes the install record.
    const QString installedPath = stateItem(install, QLatin1String(kInstalledSuffix));
    if (!platform::replaceFile(encoded(stagedPath), encoded(installedPath), nothingHeld, &why)) {
      return fail(QStringLiteral("build %1 is in %2, but %3 could not be written")
                      .arg(staged.build, QDir::toNativeSeparators(install),
                           QDir::toNativeSeparators(installedPath)),
                  why);
    }
    // What the swap moved out is the previous install of this subscription.
    removeStateItem(staging);
    removeStateItem(old);
    return true;
  }
  if (platform::folderIdentity(encoded(staging)) == id && !QFileInfo::exists(marker)) {
    // The swap was not made: the staged build waits as before.
    QString notWritten;
    if (!writeStagingBuild(install, staged.build, &notWritten)) {
      return fail(QStringLiteral("cannot write %1").arg(QDir::toNativeSeparators(marker)),
                  notWritten.toStdString());
    }
  }
  return true;
}

void removeInterruptedWrites(const QString& dir) {
  QString folder;
  stateItem(dir, QString(), &folder);
  if (!QFileInfo(folder).isDir()) return;
  for (const char* suffix : {kInstalledSuffix, kStagedSuffix, kStagingBuildSuffix}) {
    platform::removeInterruptedReplacements(
        QFile::encodeName(stateItem(dir, QLatin1String(suffix))).toStdString());
  }
}

void removeIncompleteStaging(const QString& dir, const QString& keepBuild) {
  const QString staging = existingStateItem(dir, kStagingSuffix);
  if (staging.isEmpty()) return;
  const QFileInfo found(staging);
  if (!found.exists() && !found.isSymLink()) return;
  if (!completeStagedBuild(dir).isEmpty()) return;
  if (!keepBuild.isEmpty() && !found.isSymLink() && readStagingBuild(dir) == keepBuild) return;
  removeStateItem(staging);
  QFile::remove(stateItem(dir, QLatin1String(kStagingBuildSuffix)));
}

bool claimInstallFolder(const QString& dir, const InstallServer& server, const QString& channel) {
  const QString path = statePath(dir, QLatin1String(kInstalledSuffix));
  const InstallRecord current = InstallRecord::read(path);
  if (current.channel == channel && sameServer(current.server, server.current())) return true;
  InstallRecord claim;
  claim.channel = channel;
  claim.server = normalizedServer(server.current());
  return claim.write(path);
}

bool moveInstallServer(const QString& dir, const QString& channel, const QString& from,
                       const QString& to, bool* busy, QString* error) {
  if (busy) *busy = false;
  if (dir.isEmpty() || sameServer(from, to)) return true;
  const QString install = QDir::cleanPath(dir);
  const QString lockPath = stateItem(install, QLatin1String(kSyncLockSuffix));
  // Without a state folder no sync made the folder: nothing names it.
  if (!QFileInfo(QFileInfo(lockPath).absolutePath()).isDir()) return true;
  platform::FileLock lock;
  std::string why;
  bool held = false;
  if (!lock.tryLock(encoded(lockPath), why, held)) {
    if (busy) *busy = held;
    if (error) {
      *error =
          held ? QStringLiteral("a sync is writing into %1").arg(QDir::toNativeSeparators(install))
               : QStringLiteral("cannot lock %1: %2")
                     .arg(QDir::toNativeSeparators(lockPath), QString::fromStdString(why));
    }
    return false;
  }
  bool ok = true;
  for (const char* suffix : {kInstalledSuffix, kStagedSuffix}) {
    for (const QString& path :
         {stateItem(install, QLatin1String(suffix)), install + QLatin1String(suffix)}) {
      const QFileInfo info(path);
      if (!info.isFile() || info.isSymLink()) continue;
      QJsonObject record = readJsonObjectFile(path);
      const QString server = record.value(QStringLiteral("server")).toString();
      if (record.value(QStringLiteral("channel")).toString() != channel || server.isEmpty() ||
          !sameServer(server, from)) {
        continue;
      }
      record[QStringLiteral("server")] = normalizedServer(to);
      QString failed;
      if (!writeJsonObjectFile(path, record, &failed)) {
        if (ok && error) *error = failed;
        ok = false;
      }
    }
  }
  return ok;
}

QString notInstalledHereMessage(const QString& name, const QString& dir) {
  return QStringLiteral(
             "'%1': %2 exists and was not installed by this subscription - it is left as it is; "
             "empty it or give '%1' another folder")
      .arg(name, QDir::toNativeSeparators(QDir::cleanPath(dir)));
}

}  // namespace quillbeck
