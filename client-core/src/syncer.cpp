// The start of a sync, the whole-file download and the activation.
#include "quillbeck/syncer.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QThreadPool>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "file_download.h"
#include "platform/file_lock.h"
#include "platform/flush.h"
#include "platform/folder_identity.h"
#include "platform/in_use.h"
#include "platform/move.h"
#include "platform/program_files.h"
#include "platform/test_stop.h"
#include "pool_task.h"
#include "quillbeck/config.h"
#include "quillbeck/install_state.h"
#include "varn/portable_path.h"
#include "varn_road.h"

namespace quillbeck {

namespace {

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// A manifest path as a message shows it: each control character written as
// "\u" and four hex digits.
QString shownPath(const QString& path) {
  QString shown;
  shown.reserve(path.size());
  for (const QChar c : path) {
    if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
      shown += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    } else {
      shown += c;
    }
  }
  return shown;
}

// How a swap by two moves ended.
enum class Moves {
  Done,             // the staged build is the install, the previous one in old
  InstallNotMoved,  // nothing moved (err says why)
  StagingNotMoved,  // the install went aside and came back (err says why)
  InstallAside,     // the previous install stayed in old (err says why)
};

// The swap where the file system cannot exchange two folders: the install
// goes aside to old and the staged build takes its place; when that second
// move fails, the install comes back. Both moves are decided on inUse, the
// look taken right before the exchange was tried: between them the install
// folder is missing, and looking at every process again there would keep
// it missing for as long as that takes.
Moves swapByMoves(const QString& staging, const QString& install, const QString& old,
                  const platform::InUseSet& inUse, std::string* err) {
  if (!platform::moveFolder(install.toStdString(), old.toStdString(), inUse, err))
    return Moves::InstallNotMoved;
  platform::stopPoint("activation-moved-aside");
  platform::pausePoint("activation-moved-aside");
  if (platform::moveFolder(staging.toStdString(), install.toStdString(), inUse, err))
    return Moves::Done;
  std::string back;
  if (platform::moveFolder(old.toStdString(), install.toStdString(), inUse, &back))
    return Moves::StagingNotMoved;
  *err = back;
  return Moves::InstallAside;
}

// Whether every path of the manifest is one the build may hold, and no two
// name the same file; else the problem. A manifest may list millions of
// files: each path is kept as a hash and its place, not as text.
bool checkManifestPaths(const WholeFileManifest& manifest, QString& problem) {
  std::vector<std::pair<std::size_t, qsizetype>> hashes;
  hashes.reserve(std::size_t(manifest.count()));
  for (qsizetype i = 0; i < manifest.count(); ++i) {
    const QString path = manifest.path(i);
    if (!isSafeRelativePath(path)) {
      problem = QStringLiteral("manifest contains an unsafe path: %1").arg(shownPath(path));
      return false;
    }
    hashes.emplace_back(qHash(path), i);
  }
  std::sort(hashes.begin(), hashes.end());
  for (std::size_t k = 1; k < hashes.size(); ++k) {
    if (hashes[k].first != hashes[k - 1].first) continue;
    const QString path = manifest.path(hashes[k].second);
    if (path == manifest.path(hashes[k - 1].second)) {
      problem = QStringLiteral("manifest lists %1 twice").arg(shownPath(path));
      return false;
    }
  }
  return true;
}

// "512 bytes", "1.5 MB", "4.0 GB" (steps of 1024).
QString byteSizeText(qint64 bytes) {
  if (bytes < 1024) return QStringLiteral("%1 bytes").arg(bytes);
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = double(bytes) / 1024;
  int unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(kUnits[unit]));
}

// How often a file under way shows how far it has come.
constexpr int kByteProgressMs = 2000;

// Whether two records say the same, member for member.
bool sameRecord(const InstallRecord& a, const InstallRecord& b) {
  return a.build == b.build && a.channel == b.channel && a.totalSize == b.totalSize &&
         a.hasTotalSize == b.hasTotalSize && a.server == b.server && a.folderId == b.folderId;
}

}  // namespace

bool isSafeRelativePath(const QString& path) {
  // The server's own rule for the paths of a build: a path it would never
  // have taken is never installed.
  return varn::isPortablePath(path.toUtf8().toStdString());
}

Syncer::Syncer(QObject* parent) : QObject(parent) {
  varnroad::initEngine();
  byteTimer_.setInterval(kByteProgressMs);
  connect(&byteTimer_, &QTimer::timeout, this, &Syncer::showFileBytes);
}

// A task of the Varn road may still run on the thread pool; it is told to
// stop and awaited, so that nothing writes into the install's state folder or
// reports to this object once it is gone.
Syncer::~Syncer() {
  stop_->store(true);
  for (QFutureWatcherBase* task : findChildren<QFutureWatcherBase*>()) task->waitForFinished();
}

void Syncer::send(const ApiRequest& request, const QString& words, qint64 answerCap,
                  void (Syncer::*handler)(const ApiAnswer&), bool readJson) {
  ApiOptions options = apiOptions;
  options.noDataTimeoutMs = transferTimeoutMs;
  options.answerCapBytes = answerCap;
  options.readJson = readJson;
  ApiClient(network_, options)
      .send(server_, token_, request, words, this,
            [this, handler](const ApiAnswer& answer) { (this->*handler)(answer); });
}

void Syncer::endRun() {
  byteTimer_.stop();
  running_ = false;
  runLock_.reset();
}

void Syncer::fail(const QString& message) {
  endRun();
  emit failed(message);
}

void Syncer::failAnswer(const ApiAnswer& answer) {
  failedHttpStatus_ = answer.status;
  fail(answer.error);
}

void Syncer::start(const Subscription& subscription, bool force) {
  if (running_) {
    emit failed(QStringLiteral("a sync is already running"));
    return;
  }
  force_ = force;
  failedHttpStatus_ = 0;
  foundNoBuild_ = false;
  engine_.clear();
  selfHeal_ = subscription.selfHeal < 0 ? defaultSelfHeal : subscription.selfHeal;
  name_ = subscription.name;
  server_ = subscription.server;
  channel_ = subscription.channel;
  dir_ = subscription.dir;
  token_ = SendableToken();
  Config config = configStore.read();
  const ServerEntry* known = config.findServer(server_);
  formerServers_ = known ? known->formerServers : QStringList();
  if (server_.isEmpty() || channel_.isEmpty() || dir_.isEmpty()) {
    emit failed(QStringLiteral("subscription '%1' is incomplete (needs server, channel, dir)")
                    .arg(name_.isEmpty() ? QStringLiteral("?") : name_));
    return;
  }
  QString reserved;
  if (!checkInstallNames(channel_, dir_, &reserved)) {
    emit failed(QStringLiteral("'%1': %2").arg(name_, reserved));
    return;
  }
  // A folder that another subscription owns (or one inside or around it) is
  // never written by this one; of two that share one, the earlier in
  // config.json keeps it.
  for (qsizetype i = 0; i < config.subscriptions.size(); ++i) {
    if (config.subscriptions.at(i).name != name_) continue;
    config.subscriptions.remove(i, config.subscriptions.size() - i);
    break;
  }
  QString owner;
  if (folderTaken(config, dir_, &owner)) {
    emit failed(folderSharedMessage(name_, dir_, owner));
    return;
  }
  // The state folder holds the records, the staging folder and the previous
  // install that a sync writes and removes: only the user's own is used.
  QString notOwn;
  if (!checkStateFolder(dir_, &notOwn)) {
    emit failed(QStringLiteral("'%1': %2").arg(name_, notOwn));
    return;
  }
  // One sync at a time writes a subscription's folders; a second one says so
  // and leaves them alone.
  const QString lockPath = statePath(dir_, QLatin1String(kSyncLockSuffix));
  auto lock = std::make_unique<platform::FileLock>();
  std::string lockError;
  bool busy = false;
  if (!makeOwnerFolder(QFileInfo(lockPath).absolutePath()) ||
      !lock->tryLock(QFile::encodeName(lockPath).toStdString(), lockError, busy)) {
    emit failed(busy ? QStringLiteral("'%1': another sync is writing into %2")
                           .arg(name_, native(QDir::cleanPath(dir_)))
                     : QStringLiteral("'%1': cannot lock %2: %3")
                           .arg(name_, native(lockPath), QString::fromStdString(lockError)));
    return;
  }
  runLock_ = std::move(lock);
  // A record that is there but cannot be read is never taken for a missing
  // one: the folder would be refused as a stranger's, or the build staged
  // for it lost.
  QString unreadable;
  if (!checkStateRecordsReadable(dir_, &unreadable)) {
    fail(QStringLiteral("'%1': %2").arg(name_, unreadable));
    return;
  }
  // An earlier run that stopped half-way through its swap is finished (or
  // its build staged again) before anything looks at the folders.
  QString unfinished;
  if (!finishInterruptedActivation(dir_, installServer(), channel_, &unfinished)) {
    fail(QStringLiteral("'%1': %2").arg(name_, unfinished));
    return;
  }
  removeInterruptedWrites(dir_);
  // What stands at the install folder is replaced only when this
  // subscription put it there: a user's folder is never moved or deleted.
  if (!installFolderIsReplaceable(dir_, installServer(), channel_)) {
    fail(notInstalledHereMessage(name_, dir_));
    return;
  }
  // The token is released once, before the first request: the fallback
  // token goes to the default server and to the one this run was told to
  // sync, and none goes where the person said No.
  QString heldBack;
  const std::optional<SendableToken> token =
      PlainHttpConsent(configStore.path())
          .release(server_, requestToken(config, server_, subscription.token, targetServer), asker,
                   &heldBack);
  if (!token) {
    fail(QStringLiteral("'%1': nothing was sent to %2 - %3").arg(name_, server_, heldBack));
    return;
  }
  token_ = *token;
  // A join, a sign-in or set-token may have renewed the entry's token since
  // this subscription took its copy.
  ownToken_ = subscription.token;
  const ServerEntry* entry = config.findServer(server_);
  entryToken_ =
      !ownToken_.isEmpty() && entry && entry->token != ownToken_ ? entry->token : QString();
  triedEntryToken_.clear();
  moveLegacyStateFiles(dir_, installServer(), channel_);
  running_ = true;
  buildId_.clear();
  files_.reset();
  fileIndex_ = 0;
  byteCount_ = 0;
  emit progress(QStringLiteral("'%1': checking channel '%2' ...").arg(name_, channel_));
  askForChannel();
}

void Syncer::askForChannel() {
  send(api::channel(channel_), QStringLiteral("'%1': sync").arg(name_), apiOptions.answerCapBytes,
       &Syncer::onChannelAnswer);
}

bool Syncer::tryEntryToken() {
  const QString entry = std::exchange(entryToken_, QString());
  if (entry.isEmpty()) return false;
  const std::optional<SendableToken> token =
      PlainHttpConsent(configStore.path()).release(server_, entry, asker);
  if (!token) return false;
  token_ = *token;
  triedEntryToken_ = entry;
  emit progress(QStringLiteral("'%1': the server refused the subscription's token - trying the "
                               "token stored for %2 ...")
                    .arg(name_, normalizedServer(server_)));
  askForChannel();
  return true;
}

void Syncer::keepEntryToken() {
  const QString taken = std::exchange(triedEntryToken_, QString());
  bool kept = false;
  QString error;
  const bool saved = configStore.update(
      [&](Config& config) {
        kept = false;
        for (Subscription& sub : config.subscriptions) {
          if (!sameServer(sub.server, server_) || sub.token != ownToken_) continue;
          sub.token = taken;
          kept = true;
        }
        return kept;
      },
      &error);
  if (!saved) {
    emit progress(QStringLiteral("'%1': the token stored for %2 works, but could not be kept for "
                                 "its subscriptions: %3")
                      .arg(name_, normalizedServer(server_), error));
  } else if (kept) {
    emit progress(QStringLiteral("'%1': the token stored for %2 works and is now kept for its "
                                 "subscriptions")
                      .arg(name_, normalizedServer(server_)));
  }
}

qsizetype Syncer::fileCount() const { return files_ ? files_->count() : 0; }

void Syncer::onChannelAnswer(const ApiAnswer& answer) {
  if (!answer.ok) {
    if (answer.status == 401 && tryEntryToken()) return;
    failAnswer(answer);
    return;
  }
  if (!triedEntryToken_.isEmpty()) keepEntryToken();
  // A 200 that is not a channel pointer (a page, a list, no body at all) is
  // a failed request, not a channel without a build.
  const QJsonValue build = answer.json.value(QStringLiteral("build"));
  if (!QJsonDocument::fromJson(answer.body).isObject() ||
      !(build.isString() || build.isUndefined())) {
    fail(QStringLiteral("'%1': sync failed: the answer is not a channel pointer").arg(name_));
    return;
  }
  const QJsonObject& pointer = answer.json;
  if (pointer.value(QStringLiteral("schema_version")).toInt(1) >= 2) {
    fail(QStringLiteral("'%1': this channel was written by a newer Quillbeck - please update")
             .arg(name_));
    return;
  }
  buildId_ = pointer.value(QStringLiteral("build")).toString();
  const bool varn = pointer.value(QStringLiteral("engine")).toString() == QLatin1String("varn");
  engine_ = varn ? QStringLiteral("varn") : QStringLiteral("wendle");
  if (varn) {
    syncVarn();
    return;
  }
  if (buildId_.isEmpty()) {
    removeIncompleteStaging(dir_);
    foundNoBuild_ = true;
    endRun();
    emit finished(false, QStringLiteral("'%1' has no build yet").arg(name_));
    return;
  }
  const InstallRecord installed =
      InstallRecord::read(statePath(dir_, QLatin1String(kInstalledSuffix)));
  if (!force_ && installed.build == buildId_) {
    // A whole-file download never resumes: what a stopped one staged goes.
    removeIncompleteStaging(dir_);
    endRun();
    emit finished(false, QStringLiteral("'%1' is up to date (build %2)").arg(name_, buildId_));
    return;
  }
  // A staged build is taken only while its staging folder is there and
  // holds that build; the staged record goes whenever that folder is made
  // anew.
  const InstallRecord staged = InstallRecord::read(statePath(dir_, QLatin1String(kStagedSuffix)));
  if (staged.build == buildId_ &&
      QFileInfo(statePath(dir_, QLatin1String(kStagingSuffix))).isDir() &&
      readStagingBuild(dir_) == buildId_) {
    emit progress(QStringLiteral("'%1': build %2 is already staged - retrying activation ...")
                      .arg(name_, buildId_));
    files_.reset();
    byteCount_ = staged.totalSize;
    activate();
    return;
  }
  emit progress(QStringLiteral("'%1': fetching manifest of build %2 ...").arg(name_, buildId_));
  send(api::build(buildId_), QStringLiteral("'%1': manifest fetch").arg(name_), kManifestCapBytes,
       &Syncer::onManifestAnswer, false);
}

void Syncer::onManifestAnswer(const ApiAnswer& answer) {
  if (!answer.ok) {
    failAnswer(answer);
    return;
  }
  auto manifest = std::make_shared<WholeFileManifest>();
  QString shape;
  if (!parseWholeFileManifest(answer.body, *manifest, shape)) {
    fail(QStringLiteral("'%1': manifest fetch failed: %2").arg(name_, shape));
    return;
  }
  if (manifest->schemaVersion() >= 2) {
    fail(QStringLiteral("'%1': this build was made by a newer Quillbeck - please update")
             .arg(name_));
    return;
  }
  if (manifest->isEmpty()) {
    fail(QStringLiteral("'%1': build %2 has an empty manifest").arg(name_, buildId_));
    return;
  }
  // Every file's size bounds its download, and every path names one file
  // the build may hold: a manifest that breaks either is refused before
  // anything is written.
  for (qsizetype i = 0; i < manifest->count(); ++i) {
    if (manifest->size(i) < 0) {
      fail(QStringLiteral("'%1': file %2 has no valid size")
               .arg(name_, shownPath(manifest->path(i))));
      return;
    }
  }
  QString problem;
  if (!checkManifestPaths(*manifest, problem)) {
    fail(QStringLiteral("'%1': %2").arg(name_, problem));
    return;
  }
  files_ = std::move(manifest);
  // A whole-file download never resumes.
  if (!resetStaging() || !markStaging()) return;
  fileIndex_ = 0;
  byteCount_ = 0;
  flushes_.clear();
  fetchNextFile();
}

bool Syncer::dropStagedRecord() {
  QFile staged(statePath(dir_, QLatin1String(kStagedSuffix)));
  if (!staged.exists() || staged.remove()) return true;
  fail(QStringLiteral("'%1': cannot remove %2: %3")
           .arg(name_, native(staged.fileName()), staged.errorString()));
  return false;
}

bool Syncer::markStaging() {
  QString error;
  if (writeStagingBuild(dir_, buildId_, &error)) return true;
  fail(QStringLiteral("'%1': cannot write %2: %3")
           .arg(name_, native(statePath(dir_, QLatin1String(kStagingBuildSuffix))), error));
  return false;
}

bool Syncer::resetStaging() {
  const QString staging = statePath(dir_, QLatin1String(kStagingSuffix));
  if (!dropStagedRecord()) return false;
  removeStateItem(staging);
  if (!QDir().mkpath(staging)) {
    fail(QStringLiteral("'%1': cannot create staging dir %2").arg(name_, staging));
    return false;
  }
  return true;
}

void Syncer::failWholeFile(const QString& message) {
  removeStateItem(statePath(dir_, QLatin1String(kStagingSuffix)));
  QFile::remove(statePath(dir_, QLatin1String(kStagingBuildSuffix)));
  fail(message);
}

void Syncer::fetchNextFile() {
  if (fileIndex_ == fileCount()) {
    activateWhenFlushed();
    return;
  }
  const QString path = files_->path(fileIndex_);
  emit progress(QStringLiteral("'%1': fetching %2/%3: %4")
                    .arg(name_)
                    .arg(fileIndex_ + 1)
                    .arg(fileCount())
                    .arg(path));
  shownPercent_ = static_cast<int>(qint64(fileIndex_) * 100 / fileCount());
  emit progressPercent(shownPercent_);

  const QString target = statePath(dir_, QLatin1String(kStagingSuffix)) + QLatin1Char('/') + path;
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
    failWholeFile(QStringLiteral("'%1': cannot create directory for %2").arg(name_, path));
    return;
  }
  FileDownload download;
  download.url =
      ApiClient::url(server_, api::buildFile(buildId_, path)).toString(QUrl::FullyEncoded);
  download.token = token_;
  download.target = target;
  download.server = normalizedServer(server_);
  download.listedSize = files_->size(fileIndex_);
  download.noDataMs = transferTimeoutMs;
  download.progressWindowMs = progressWindowMs;
  fileWritten_ = std::make_shared<std::atomic<qint64>>(0);
  download.written = fileWritten_;
  shownWritten_ = 0;
  byteTimer_.start();
  runOnPool<FileDownloadResult>(
      this, [download, stop = stop_] { return downloadFile(download, *stop); },
      [this, path, target](const FileDownloadResult& result) {
        onFileDownloaded(path, target, result);
      });
}

// A failed file ends the whole-file download, and what it staged goes: a
// whole-file download never resumes.
void Syncer::onFileDownloaded(const QString& path, const QString& target,
                              const FileDownloadResult& result) {
  byteTimer_.stop();
  const QString reason = result.reason.isEmpty() ? QString() : QStringLiteral(": ") + result.reason;
  switch (result.failure) {
    case FileDownloadResult::Failure::None:
      break;
    case FileDownloadResult::Failure::Transfer: {
      failedHttpStatus_ = result.status;
      QString text = QStringLiteral("'%1': download of %2 failed").arg(name_, path);
      if (result.status > 0) text += QStringLiteral(" (HTTP %1)").arg(result.status);
      failWholeFile(text + QStringLiteral(": ") + result.reason);
      return;
    }
    case FileDownloadResult::Failure::CannotWrite:
      failWholeFile(QStringLiteral("'%1': cannot write %2").arg(name_, target) + reason);
      return;
    case FileDownloadResult::Failure::CannotFinalize:
      failWholeFile(QStringLiteral("'%1': could not finalize %2").arg(name_, target) + reason);
      return;
  }
  // The file's bytes go to the disk while the next file downloads.
  flushes_.append(QtConcurrent::run(QThreadPool::globalInstance(), [target] {
    std::string error;
    const std::string path = QFile::encodeName(target).toStdString();
    return platform::flushFile(path, &error)
               ? QString()
               : target + QStringLiteral(": ") + QString::fromStdString(error);
  }));
  byteCount_ += result.bytes;
  ++fileIndex_;
  fetchNextFile();
}

void Syncer::showFileBytes() {
  if (!running_ || !files_ || !fileWritten_ || fileIndex_ >= fileCount()) return;
  const qint64 written = fileWritten_->load();
  if (written == shownWritten_) return;
  shownWritten_ = written;
  const qint64 size = files_->size(fileIndex_);
  emit progress(QStringLiteral("'%1': fetching %2/%3: %4 - %5 of %6")
                    .arg(name_)
                    .arg(fileIndex_ + 1)
                    .arg(fileCount())
                    .arg(files_->path(fileIndex_), byteSizeText(written), byteSizeText(size)));
  // The files before this one and this one's part; 100 only once the
  // build is in place.
  const qint64 share = size > 0 ? qMin<qint64>(written, size) * 100 / size : 0;
  const int percent =
      static_cast<int>(qMin<qint64>((qint64(fileIndex_) * 100 + share) / fileCount(), 99));
  if (percent > shownPercent_) {
    shownPercent_ = percent;
    emit progressPercent(percent);
  }
}

// Every file is on the disk before the build is swapped in, so that the
// install a power cut leaves behind is whole, the old build or the new one.
// What running programs hold is read meanwhile; the flushes' own passing
// handles on the staged files are not taken for a program's.
void Syncer::activateWhenFlushed() {
  struct Flushed {
    QString unflushed;  // the first file that could not be flushed, with the reason
    platform::InUseSet inUse;
  };
  const QList<QFuture<QString>> flushes = std::exchange(flushes_, {});
  runOnPool<Flushed>(
      this,
      [flushes] {
        QFuture<platform::InUseSet> gathering = QtConcurrent::run(
            QThreadPool::globalInstance(), [] { return platform::InUseSet::gather(true); });
        Flushed out;
        // Each result waits for its flush: all of them have ended here.
        for (QFuture<QString> flush : flushes) {
          const QString target = flush.result();
          if (out.unflushed.isEmpty()) out.unflushed = target;
        }
        out.inUse = gathering.result();
        return out;
      },
      [this](const Flushed& flushed) {
        if (!flushed.unflushed.isEmpty()) {
          failWholeFile(
              QStringLiteral("'%1': could not finalize %2").arg(name_, flushed.unflushed));
          return;
        }
        activate(&flushed.inUse);
      });
}

void Syncer::activate(const platform::InUseSet* gathered) {
  const QString staging = statePath(dir_, QLatin1String(kStagingSuffix));
  const QString old = statePath(dir_, QLatin1String(kOldSuffix));
  const QString install = QDir::cleanPath(dir_);
  const QString stagedPath = statePath(dir_, QLatin1String(kStagedSuffix));
  const QString server = normalizedServer(server_);
  // The staged record is what lets a later sync or the helper take the
  // staging folder for a whole build: without it nothing stays staged. It
  // names the staging folder itself, so that whoever finds a swap stopped
  // half-way can tell whether it was made.
  const InstallRecord staged{
      buildId_,
      channel_,
      byteCount_,
      true,
      server,
      QString::fromStdString(platform::folderIdentity(QFile::encodeName(staging).toStdString()))};
  const InstallRecord recorded = InstallRecord::read(stagedPath);
  const bool stagedBefore = recorded.build == buildId_;
  QString notWritten;
  if (!sameRecord(recorded, staged) && !staged.write(stagedPath, &notWritten)) {
    const QString message = QStringLiteral("'%1': %2").arg(name_, notWritten);
    // A build staged by an earlier run stays staged under its own record.
    if (stagedBefore) {
      fail(message);
      return;
    }
    QFile::remove(stagedPath);
    // A Varn download resumes from what it staged; a whole-file one never
    // does.
    if (fileCount() == 0) {
      fail(message);
    } else {
      failWholeFile(message);
    }
    return;
  }
  platform::stopPoint("activation-staged");
  emit progress(QStringLiteral("'%1': activating build %2 ...").arg(name_, buildId_));

  // What running programs hold: the first look decides whether to go on at
  // all, and every act on the install folder looks again right before it,
  // since a program may start there at any moment until then (the first
  // look of a whole-file sync was taken while its files were still being
  // flushed, seconds before).
  const bool ignoreOwnOpenFiles = gathered != nullptr;
  platform::InUseSet inUse = gathered ? *gathered : platform::InUseSet::gather();
  const auto lookAgain = [&] { inUse = platform::InUseSet::gather(ignoreOwnOpenFiles); };
  platform::pausePoint("activation-scanned");
  std::string err;
  // An interrupted swap may have left the only copy of the install in ".old".
  if (!QFileInfo::exists(install) && QFileInfo(old).isDir() &&
      !platform::moveFolder(old.toStdString(), install.toStdString(), inUse, &err)) {
    fail(QStringLiteral("'%1': the previous install in %2 could not be moved back to %3: %4")
             .arg(name_, native(old), native(install), QString::fromStdString(err)));
    return;
  }
  removeStateItem(old);

  // Checked again right before the move: the folder may have appeared while
  // the build downloaded.
  if (!installFolderIsReplaceable(install, installServer(), channel_)) {
    fail(notInstalledHereMessage(name_, dir_));
    return;
  }
  const auto inUseBlocks = [&] {
    endRun();
    emit blocked(buildId_, QStringLiteral("'%1': build %2 is downloaded and ready, but files in %3 "
                                          "are in use - the update will complete once they are "
                                          "closed")
                               .arg(name_, buildId_, native(install)));
  };
  const auto cannotReplace = [&](const QString& reason) {
    fail(QStringLiteral("'%1': build %2 is downloaded and ready, but %3 could not be replaced: %4")
             .arg(name_, buildId_, native(install), reason));
  };
  // An empty folder is removed, never moved and cleared: whatever lands in
  // it meanwhile stops the removal.
  if (isEmptyFolder(install)) {
    lookAgain();
    if (inUse.folderInUse(install.toStdString())) {
      inUseBlocks();
      return;
    }
    std::error_code removed;
    std::filesystem::remove(install.toStdString(), removed);
    if (removed) {
      if (!installFolderIsReplaceable(install, installServer(), channel_)) {
        fail(notInstalledHereMessage(name_, dir_));
      } else {
        cannotReplace(QString::fromStdString(removed.message()));
      }
      return;
    }
  }
  // A program that holds the install folder keeps the build staged, the
  // marker included: nothing is touched.
  if (QFileInfo::exists(install) && inUse.folderInUse(install.toStdString())) {
    inUseBlocks();
    return;
  }
  // The staged build and the install trade places in one step, so that a
  // program started at any moment, or a sync stopped at any point, finds a
  // whole build at the install folder. The marker goes first: once the two
  // have traded, the staging folder holds the previous build, which nothing
  // may take for the staged one.
  const QString marker = statePath(dir_, QLatin1String(kStagingBuildSuffix));
  const bool marked = QFileInfo::exists(marker);
  if (marked && !QFile::remove(marker)) {
    cannotReplace(QStringLiteral("cannot remove %1").arg(native(marker)));
    return;
  }
  platform::stopPoint("activation-unmarked");
  const auto remark = [&] {
    if (marked) writeStagingBuild(dir_, buildId_, nullptr);
  };
  const auto retryLater = [&] {
    remark();
    endRun();
    emit blocked(buildId_, QStringLiteral("'%1': build %2 is downloaded and ready, but could not "
                                          "be activated - the update will be retried")
                               .arg(name_, buildId_));
  };
  bool cannotExchange = false;
  lookAgain();
  if (!QFileInfo::exists(install)) {
    if (!platform::moveFolder(staging.toStdString(), install.toStdString(), inUse, &err)) {
      retryLater();
      return;
    }
  } else if (!platform::exchangeFolders(staging.toStdString(), install.toStdString(), inUse, &err,
                                        &cannotExchange)) {
    const Moves moved =
        cannotExchange ? swapByMoves(staging, install, old, inUse, &err) : Moves::InstallNotMoved;
    if (moved == Moves::InstallAside) {
      fail(QStringLiteral("'%1': build %2 could not be activated, and the previous install could "
                          "not be moved back from %3 to %4: %5")
               .arg(name_, buildId_, native(old), native(install), QString::fromStdString(err)));
      return;
    }
    if (moved == Moves::StagingNotMoved) {
      retryLater();
      return;
    }
    if (moved == Moves::InstallNotMoved) {
      // Only what running programs hold waits for them; any other reason
      // would stay for ever.
      if (inUse.folderInUse(install.toStdString())) {
        remark();
        inUseBlocks();
      } else if (inUse.folderInUse(staging.toStdString())) {
        retryLater();
      } else {
        remark();
        cannotReplace(QString::fromStdString(err));
      }
      return;
    }
  }
  platform::stopPoint("activation-swapped");
  // The staged record becomes the install record in one move, which needs
  // no room on the disk. Should even that fail, the staged record still
  // names the folder now in place, and the next sync finishes the step.
  const QString installedPath = statePath(dir_, QLatin1String(kInstalledSuffix));
  if (!platform::replaceFile(stagedPath.toStdString(), installedPath.toStdString(),
                             platform::InUseSet(), &err)) {
    fail(QStringLiteral("'%1': build %2 is in %3, but %4 could not be written: %5 - the next sync "
                        "records it")
             .arg(name_, buildId_, native(install), native(installedPath),
                  QString::fromStdString(err)));
    return;
  }
  platform::stopPoint("activation-recorded");
  // The staging folder (or ".old", after moves) now holds the previous
  // install, which this subscription made.
  removeStateItem(staging);
  removeStateItem(old);
  // The marker names the build last staged, as it did before the swap, once
  // nothing of the previous install is left in the staging folder.
  if (!QFileInfo::exists(staging)) remark();
  endRun();
  if (fileCount() == 0) {
    emit finished(
        true, QStringLiteral("'%1': synced build %2 -> %3").arg(name_, buildId_, native(install)));
  } else {
    emit finished(true, QStringLiteral("'%1': synced build %2 (%3 files, %4 bytes) -> %5")
                            .arg(name_, buildId_)
                            .arg(fileCount())
                            .arg(byteCount_)
                            .arg(native(install)));
  }
}

}  // namespace quillbeck
