// The start of a sync, the whole-file download and the activation.
#include "quillbeck/syncer.h"

#include <QDir>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QNetworkReply>
#include <QSaveFile>
#include <QTimer>

#include "platform/in_use.h"
#include "quillbeck/config.h"
#include "quillbeck/install_state.h"
#include "varn_road.h"

namespace quillbeck {

namespace {

// Received data waits in the reply up to this much before it is written. A
// window this small keeps the blocks in the processor's cache between the
// network thread's copy out of the socket and the write here; larger windows
// measured slower and use more memory.
constexpr qint64 kReadBufferBytes = 256 << 10;
// The body is written through one block of this size, reused for every read.
constexpr qint64 kWriteBlockBytes = 256 << 10;

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

bool removeFolder(const QString& path) {
  QDir dir(path);
  return !dir.exists() || dir.removeRecursively();
}

}  // namespace

bool isSafeRelativePath(const QString& path) {
  if (path.isEmpty() || path.size() > 1024) return false;
  if (path.contains(QLatin1Char('\\')) || path.contains(QLatin1Char(':')) ||
      path.startsWith(QLatin1Char('/'))) {
    return false;
  }
  for (const QString& part : path.split(QLatin1Char('/'))) {
    if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")) return false;
  }
  return true;
}

Syncer::Syncer(QObject* parent) : QObject(parent) { varnroad::initEngine(); }

// A task of the Varn road may still run on the thread pool; it is told to
// stop and awaited, so that nothing writes into the install's state folder or
// reports to this object once it is gone.
Syncer::~Syncer() {
  stop_->store(true);
  for (QFutureWatcherBase* task : findChildren<QFutureWatcherBase*>()) task->waitForFinished();
}

void Syncer::send(const ApiRequest& request, const QString& words, qint64 answerCap,
                  void (Syncer::*handler)(const ApiAnswer&)) {
  ApiOptions options = apiOptions;
  options.noDataTimeoutMs = transferTimeoutMs;
  options.answerCapBytes = answerCap;
  ApiClient(network_, options)
      .send(server_, token_, request, words, this,
            [this, handler](const ApiAnswer& answer) { (this->*handler)(answer); });
}

void Syncer::fail(const QString& message) {
  if (file_) file_->cancelWriting();
  file_.reset();
  running_ = false;
  emit failed(message);
}

void Syncer::failAnswer(const ApiAnswer& answer) {
  failedHttpStatus_ = answer.status;
  fail(answer.error);
}

void Syncer::failReply(QNetworkReply* reply, const QString& words) {
  failedHttpStatus_ = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  fail(replyErrorText(reply, words));
}

void Syncer::start(const QJsonObject& subscription, bool force) {
  if (running_) {
    emit failed(QStringLiteral("a sync is already running"));
    return;
  }
  force_ = force;
  failedHttpStatus_ = 0;
  const int level = subscription.value(QStringLiteral("self_heal")).toInt(-1);
  selfHeal_ = level < 0 ? defaultSelfHeal : level;
  name_ = subscription.value(QStringLiteral("name")).toString();
  server_ = subscription.value(QStringLiteral("server")).toString();
  channel_ = subscription.value(QStringLiteral("channel")).toString();
  dir_ = subscription.value(QStringLiteral("dir")).toString();
  token_ = subscription.value(QStringLiteral("token")).toString();
  Config config = configStore.read();
  if (token_.isEmpty()) {
    // The fallback token goes to the default server and to the one this run
    // was told to sync.
    token_ = fallbackToken(config, server_, targetServer);
  }
  if (server_.isEmpty() || channel_.isEmpty() || dir_.isEmpty()) {
    emit failed(QStringLiteral("subscription '%1' is incomplete (needs server, channel, dir)")
                    .arg(name_.isEmpty() ? QStringLiteral("?") : name_));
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
    emit failed(QStringLiteral("'%1': the folder %2 belongs to subscription '%3' - give '%1' a "
                               "folder of its own")
                    .arg(name_, native(dir_), owner));
    return;
  }
  moveLegacyStateFiles(dir_);
  running_ = true;
  buildId_.clear();
  files_ = QJsonArray();
  fileIndex_ = 0;
  byteCount_ = 0;
  emit progress(QStringLiteral("'%1': checking channel '%2' ...").arg(name_, channel_));
  send(api::channel(channel_), QStringLiteral("'%1': sync").arg(name_), apiOptions.answerCapBytes,
       &Syncer::onChannelAnswer);
}

void Syncer::onChannelAnswer(const ApiAnswer& answer) {
  if (!answer.ok) {
    failAnswer(answer);
    return;
  }
  const QJsonObject& pointer = answer.json;
  if (pointer.value(QStringLiteral("schema_version")).toInt(1) >= 2) {
    fail(QStringLiteral("'%1': this channel was written by a newer Quillbeck - please update")
             .arg(name_));
    return;
  }
  buildId_ = pointer.value(QStringLiteral("build")).toString();
  if (pointer.value(QStringLiteral("engine")).toString() == QLatin1String("varn")) {
    syncVarn();
    return;
  }
  if (buildId_.isEmpty()) {
    running_ = false;
    emit finished(false, QStringLiteral("'%1' has no build yet").arg(name_));
    return;
  }
  const BuildRecord installed = BuildRecord::read(statePath(dir_, QLatin1String(kInstalledSuffix)));
  if (!force_ && installed.build == buildId_) {
    running_ = false;
    emit finished(false, QStringLiteral("'%1' is up to date (build %2)").arg(name_, buildId_));
    return;
  }
  // A staged build is taken only while its staging folder is there; the
  // staged record goes whenever that folder is made anew.
  const BuildRecord staged = BuildRecord::read(statePath(dir_, QLatin1String(kStagedSuffix)));
  if (staged.build == buildId_ &&
      QFileInfo(statePath(dir_, QLatin1String(kStagingSuffix))).isDir()) {
    emit progress(QStringLiteral("'%1': build %2 is already staged - retrying activation ...")
                      .arg(name_, buildId_));
    files_ = QJsonArray();
    byteCount_ = staged.totalSize;
    activate();
    return;
  }
  emit progress(QStringLiteral("'%1': fetching manifest of build %2 ...").arg(name_, buildId_));
  send(api::build(buildId_), QStringLiteral("'%1': manifest fetch").arg(name_), kManifestCapBytes,
       &Syncer::onManifestAnswer);
}

void Syncer::onManifestAnswer(const ApiAnswer& answer) {
  if (!answer.ok) {
    failAnswer(answer);
    return;
  }
  const QJsonObject& manifest = answer.json;
  if (manifest.value(QStringLiteral("schema_version")).toInt(1) >= 2) {
    fail(QStringLiteral("'%1': this build was made by a newer Quillbeck - please update")
             .arg(name_));
    return;
  }
  files_ = manifest.value(QStringLiteral("files")).toArray();
  if (files_.isEmpty()) {
    fail(QStringLiteral("'%1': build %2 has an empty manifest").arg(name_, buildId_));
    return;
  }
  // A whole-file download never resumes.
  if (!resetStaging()) return;
  QFile::remove(statePath(dir_, QLatin1String(kStagingBuildSuffix)));
  fileIndex_ = 0;
  byteCount_ = 0;
  fetchNextFile();
}

bool Syncer::resetStaging() {
  const QString staging = statePath(dir_, QLatin1String(kStagingSuffix));
  QFile::remove(statePath(dir_, QLatin1String(kStagedSuffix)));
  removeFolder(staging);
  if (!QDir().mkpath(staging)) {
    fail(QStringLiteral("'%1': cannot create staging dir %2").arg(name_, staging));
    return false;
  }
  return true;
}

void Syncer::fetchNextFile() {
  if (fileIndex_ == files_.size()) {
    activate();
    return;
  }
  const QJsonObject entry = files_.at(fileIndex_).toObject();
  const QString path = entry.value(QStringLiteral("path")).toString();
  if (!isSafeRelativePath(path)) {
    fail(QStringLiteral("'%1': manifest contains an unsafe path: %2").arg(name_, path));
    return;
  }
  emit progress(QStringLiteral("'%1': fetching %2/%3: %4")
                    .arg(name_)
                    .arg(fileIndex_ + 1)
                    .arg(files_.size())
                    .arg(path));
  emit progressPercent(static_cast<int>(qint64(fileIndex_) * 100 / files_.size()));

  const QString target = statePath(dir_, QLatin1String(kStagingSuffix)) + QLatin1Char('/') + path;
  if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
    fail(QStringLiteral("'%1': cannot create directory for %2").arg(name_, path));
    return;
  }
  file_ = std::make_unique<QSaveFile>(target);
  if (!file_->open(QIODevice::WriteOnly)) {
    file_.reset();
    fail(QStringLiteral("'%1': cannot write %2").arg(name_, target));
    return;
  }
  fileBytes_ = 0;
  fileWriteFailed_ = false;
  fileStopReason_.clear();
  fileExpectedSize_ = entry.value(QStringLiteral("size")).toInteger(-1);

  // The time-outs are kept by watchFile, which names them.
  const QUrl url = ApiClient::url(server_, api::buildFile(buildId_, path));
  QNetworkReply* reply = network_.get(authorizedRequest(url, token_, 0));
  // The network thread learns of the window only after the request has
  // started; what it received before then is over the window for the whole
  // file.
  reply->setReadBufferSize(kReadBufferBytes);
  watchFile(reply);
  connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onFileData(reply); });
  connect(reply, &QNetworkReply::finished, this, [this, reply, path] { onFileReply(reply, path); });
}

// Bounds the download of one file: no data for transferTimeoutMs, longer
// than fileDeadlineMs in all, or an announced length over the manifest's
// size stops it.
void Syncer::watchFile(QNetworkReply* reply) {
  const QString server = normalizedServer(server_);
  // Coarse timers may fire a little early; the bounds are meant exactly.
  auto* idle = new QTimer(reply);
  idle->setSingleShot(true);
  idle->setTimerType(Qt::PreciseTimer);
  connect(idle, &QTimer::timeout, this, [this, reply, server] {
    stopFile(reply,
             QStringLiteral("no data from %1 for %2").arg(server, secondsText(transferTimeoutMs)));
  });
  auto restartIdle = [this, idle] {
    if (transferTimeoutMs > 0) idle->start(transferTimeoutMs);
  };
  restartIdle();
  if (fileDeadlineMs > 0) {
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    connect(deadline, &QTimer::timeout, this, [this, reply, server] {
      stopFile(reply, QStringLiteral("the download from %1 took longer than %2")
                          .arg(server, secondsText(fileDeadlineMs)));
    });
    deadline->start(fileDeadlineMs);
    connect(reply, &QNetworkReply::finished, deadline, &QTimer::stop);
  }
  connect(reply, &QNetworkReply::readyRead, idle, restartIdle);
  // A finished reply waits for its deletion while the next file downloads;
  // its timers must not cut that one short.
  connect(reply, &QNetworkReply::finished, idle, &QTimer::stop);
  connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply, restartIdle] {
    restartIdle();
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 300) return;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    if (fileExpectedSize_ >= 0 && length.isValid() && length.toLongLong() > fileExpectedSize_) {
      stopFile(reply, QStringLiteral("the server announced %1 bytes, the manifest lists %2")
                          .arg(length.toLongLong())
                          .arg(fileExpectedSize_));
    }
  });
}

// Aborting the reply ends it at once; its end reports the reason.
void Syncer::stopFile(QNetworkReply* reply, const QString& reason) {
  if (!fileStopReason_.isEmpty()) return;
  fileStopReason_ = reason;
  reply->abort();
}

void Syncer::onFileData(QNetworkReply* reply) {
  if (!file_ || !fileStopReason_.isEmpty() || reply->error() != QNetworkReply::NoError) return;
  // Error answers keep their body for the failure text.
  if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 300) return;
  if (block_.size() != kWriteBlockBytes) block_.resize(kWriteBlockBytes);
  // After a failed write the rest is still read, so that the reply keeps
  // draining until the download ends and the failure is reported.
  for (;;) {
    const qint64 count = reply->read(block_.data(), kWriteBlockBytes);
    if (count <= 0) return;
    // A body longer than the manifest says is cut off as soon as it passes
    // the size; none of it is kept.
    if (fileExpectedSize_ >= 0 && fileBytes_ + count > fileExpectedSize_) {
      stopFile(reply, QStringLiteral("received more than the %1 bytes the manifest lists")
                          .arg(fileExpectedSize_));
      return;
    }
    if (fileWriteFailed_) continue;
    if (file_->write(block_.constData(), count) != count) {
      fileWriteFailed_ = true;
      continue;
    }
    fileBytes_ += count;
  }
}

void Syncer::onFileReply(QNetworkReply* reply, const QString& path) {
  reply->deleteLater();
  const QString words = QStringLiteral("'%1': download of %2").arg(name_, path);
  if (!fileStopReason_.isEmpty()) {
    fail(QStringLiteral("%1 failed: %2").arg(words, fileStopReason_));
    return;
  }
  if (reply->error() != QNetworkReply::NoError) {
    failReply(reply, words);
    return;
  }
  onFileData(reply);
  if (!fileStopReason_.isEmpty()) {
    fail(QStringLiteral("%1 failed: %2").arg(words, fileStopReason_));
    return;
  }
  const QString target = file_->fileName();
  if (fileWriteFailed_) {
    fail(QStringLiteral("'%1': cannot write %2").arg(name_, target));
    return;
  }
  if (fileExpectedSize_ >= 0 && fileBytes_ != fileExpectedSize_) {
    fail(QStringLiteral("%1 failed: received %2 bytes, the manifest lists %3")
             .arg(words)
             .arg(fileBytes_)
             .arg(fileExpectedSize_));
    return;
  }
  const bool committed = file_->commit();
  file_.reset();
  if (!committed) {
    fail(QStringLiteral("'%1': could not finalize %2").arg(name_, target));
    return;
  }
  byteCount_ += fileBytes_;
  ++fileIndex_;
  fetchNextFile();
}

void Syncer::activate() {
  const QString staging = statePath(dir_, QLatin1String(kStagingSuffix));
  const QString old = statePath(dir_, QLatin1String(kOldSuffix));
  const QString install = QDir::cleanPath(dir_);
  const QString stagedPath = statePath(dir_, QLatin1String(kStagedSuffix));
  BuildRecord staged{buildId_, channel_, byteCount_, true};
  staged.write(stagedPath);
  emit progress(QStringLiteral("'%1': activating build %2 ...").arg(name_, buildId_));

  const platform::InUseSet inUse = platform::InUseSet::gather();
  std::string err;
  // An interrupted swap may have left the only copy of the install in ".old".
  if (!QFileInfo::exists(install) && QFileInfo(old).isDir() &&
      !platform::moveFolder(old.toStdString(), install.toStdString(), inUse, &err)) {
    fail(QStringLiteral("'%1': the previous install in %2 could not be moved back to %3: %4")
             .arg(name_, native(old), native(install), QString::fromStdString(err)));
    return;
  }
  removeFolder(old);

  const bool hadInstall = QFileInfo::exists(install);
  if (hadInstall && !platform::moveFolder(install.toStdString(), old.toStdString(), inUse, &err)) {
    running_ = false;
    emit blocked(buildId_, QStringLiteral("'%1': build %2 is downloaded and ready, but files in %3 "
                                          "are in use - the update will complete once they are "
                                          "closed")
                               .arg(name_, buildId_, native(install)));
    return;
  }
  if (!platform::moveFolder(staging.toStdString(), install.toStdString(), inUse, &err)) {
    if (hadInstall &&
        !platform::moveFolder(old.toStdString(), install.toStdString(), inUse, &err)) {
      fail(QStringLiteral("'%1': build %2 could not be activated, and the previous install could "
                          "not be moved back from %3 to %4: %5")
               .arg(name_, buildId_, native(old), native(install), QString::fromStdString(err)));
      return;
    }
    running_ = false;
    emit blocked(buildId_, QStringLiteral("'%1': build %2 is downloaded and ready, but could not "
                                          "be activated - the update will be retried")
                               .arg(name_, buildId_));
    return;
  }
  removeFolder(old);
  const bool recorded = BuildRecord{buildId_, channel_, 0, false}.write(
      statePath(dir_, QLatin1String(kInstalledSuffix)));
  QFile::remove(stagedPath);
  running_ = false;
  if (!recorded) {
    emit failed(
        QStringLiteral("'%1': build activated, but could not record its id - next sync will "
                       "re-download")
            .arg(name_));
    return;
  }
  if (files_.isEmpty()) {
    emit finished(
        true, QStringLiteral("'%1': synced build %2 -> %3").arg(name_, buildId_, native(install)));
  } else {
    emit finished(true, QStringLiteral("'%1': synced build %2 (%3 files, %4 bytes) -> %5")
                            .arg(name_, buildId_)
                            .arg(files_.size())
                            .arg(byteCount_)
                            .arg(native(install)));
  }
}

}  // namespace quillbeck
