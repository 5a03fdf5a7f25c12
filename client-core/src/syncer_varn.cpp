// The Varn road of a sync: the descriptor, the check of an up-to-date install
// and the download, whose engine work runs on the global thread pool.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QPointer>
#include <atomic>

#include "pool_task.h"
#include "quillbeck/install_state.h"
#include "quillbeck/syncer.h"
#include "varn_road.h"

namespace quillbeck {

// Only sends the request; the sync goes on in onVarnDescriptorAnswer, which gets the answer, or a
// failure when the body exceeds answerCapBytes.
void Syncer::syncVarn() {
  emit progress(QStringLiteral("'%1': checking Varn channel '%2' ...").arg(name_, channel_));
  send(api::varnSync(channel_), QStringLiteral("'%1': Varn sync").arg(name_),
       apiOptions.answerCapBytes, &Syncer::onVarnDescriptorAnswer);
}

void Syncer::onVarnDescriptorAnswer(const ApiAnswer& answer) {
  if (!answer.ok) {
    failAnswer(answer);
    return;
  }
  const QByteArray& body = answer.body;
  const QJsonObject descriptor = QJsonDocument::fromJson(body).object();
  // The build id decides both whether the install is current and whether staging can be resumed.
  // Without a "build" string the "created" number stands in as text: created 1700000000 gives
  // "1700000000", and a descriptor with neither gives "0".
  QString build = descriptor.value(QStringLiteral("build")).toString();
  if (build.isEmpty()) {
    build = QString::number(descriptor.value(QStringLiteral("created")).toInteger(0));
  }
  auto links = std::make_shared<varnroad::Links>();
  QString error;
  if (!varnroad::parseDescriptor(body, *links, error)) {
    fail(QStringLiteral("'%1': bad Varn descriptor: %2").arg(name_, error));
    return;
  }
  // No link to a manifest: nothing was pushed to the channel yet.
  if (links->manifestUrl.empty()) {
    removeIncompleteStaging(dir_);
    foundNoBuild_ = true;
    endRun();
    emit finished(false, QStringLiteral("'%1' has no build yet").arg(name_));
    return;
  }
  // Set before any download starts, because startVarnDownload compares it with what the staging
  // folder holds.
  buildId_ = build;
  const InstallRecord installed =
      InstallRecord::read(statePath(dir_, QLatin1String(kInstalledSuffix)));
  // The install record alone is not enough: if the folder was deleted but its record remains, the
  // build is downloaded again.
  const bool upToDate = !force_ && installed.build == build && QFileInfo(dir_).isDir();
  if (!upToDate) {
    startVarnDownload(links);
    return;
  }
  if (selfHeal_ == 0) {
    removeIncompleteStaging(dir_);
    endRun();
    emit finished(false, QStringLiteral("'%1' is up to date").arg(name_));
    return;
  }
  // selfHeal_ 0 has already returned on the record alone. Here 2 asks for the full verification,
  // and any other value for the quick check.
  const bool quick = selfHeal_ != 2;
  emit progress(QStringLiteral("'%1': %2 install ...")
                    .arg(name_, quick ? QStringLiteral("checking") : QStringLiteral("verifying")));
  const std::string channel = channel_.toStdString();
  const std::string folder = QDir::cleanPath(dir_).toStdString();
  // The work lambda captures copies and the shared links, never this, so it reads no member of the
  // Syncer from the pool thread. The second lambda takes the outcome back to onVerifyFinished.
  runOnPool<VarnResult>(
      this,
      [channel, folder, links, quick] {
        std::uint64_t missing = 0, corrupt = 0;
        QString error;
        // A check that could not run counts as ok, with its reason in the text. Lack of a verdict
        // is no proof of damage, so it must not set off a repair.
        if (!varnroad::checkInstall(channel, folder, *links, quick, missing, corrupt, error)) {
          return VarnResult{true, QStringLiteral(" (check skipped: %1)").arg(error)};
        }
        if (missing == 0 && corrupt == 0) {
          return VarnResult{true,
                            quick ? QStringLiteral(" (checked)") : QStringLiteral(" (verified)")};
        }
        return VarnResult{
            false, QStringLiteral("%1 file(s) missing, %2 corrupt").arg(missing).arg(corrupt)};
      },
      [this, links](const VarnResult& result) { onVerifyFinished(result, links); });
}

// result.text has two shapes. When ok it is a suffix with a leading space, such as " (checked)";
// otherwise it is a phrase such as "3 file(s) missing, 1 corrupt". A repair is an ordinary
// download of the same build with the links already at hand, so no second descriptor is requested.
void Syncer::onVerifyFinished(const VarnResult& result,
                              std::shared_ptr<const varnroad::Links> links) {
  if (result.ok) {
    removeIncompleteStaging(dir_);
    endRun();
    emit finished(false, QStringLiteral("'%1' is up to date%2").arg(name_, result.text));
    return;
  }
  emit progress(QStringLiteral("'%1': %2 - repairing ...").arg(name_, result.text));
  startVarnDownload(std::move(links));
}

void Syncer::startVarnDownload(std::shared_ptr<const varnroad::Links> links) {
  const QString staging = statePath(dir_, QLatin1String(kStagingSuffix));
  // A download of the same build resumes into what an interrupted one left;
  // any other build starts from an empty folder. Either way the staging
  // folder is no longer a complete build until activation records it again,
  // unless it holds this very build complete already: that stays staged, so
  // that a failed activation never loses it.
  if (completeStagedBuild(dir_) != buildId_ && !dropStagedRecord()) return;
  if (!(QFileInfo(staging).isDir() && readStagingBuild(dir_) == buildId_)) {
    if (!resetStaging()) return;
  }
  if (!markStaging()) return;
  byteCount_ = 0;
  files_.reset();
  emit progress(QStringLiteral("'%1': downloading Varn build ...").arg(name_));

  const std::string channel = channel_.toStdString();
  const std::string stagingPath = staging.toStdString();
  const std::string install = QDir::cleanPath(dir_).toStdString();
  const QString name = name_;
  // The last percentage shown. Starting at -1 makes the first report count as a change even when
  // it is 0.
  auto cell = std::make_shared<std::atomic<int>>(-1);
  // The chunk slots that needed no download (in place already, or a chunk
  // fetched before): the share shown is of the download's own work.
  struct Counted {
    std::uint64_t done = 0;
    std::int64_t bytes = 0;
    std::uint64_t inPlace = 0;
  };
  auto counted = std::make_shared<Counted>();
  QPointer<Syncer> self(this);
  // The task keeps its own share of the flag, because varnroad::download takes it by reference and
  // needs it alive until the download returns.
  std::shared_ptr<const std::atomic<bool>> stop = stop_;
  varnroad::Progress onProgress = [self, name, cell, counted](
                                      std::uint64_t done, std::uint64_t total, std::int64_t bytes) {
    // Slots that advance while the byte count stands still cost no download. With 100 slots, 40 of
    // them in place, inPlace becomes 40 and work 60; once 30 more are fetched, done is 70 and the
    // result is (70 - 40) * 100 / 60 = 50. If every slot is in place, work is 0 and the result is
    // 100, which also avoids a division by zero.
    if (bytes == counted->bytes) counted->inPlace += done - counted->done;
    counted->done = done;
    counted->bytes = bytes;
    const std::uint64_t work = total - counted->inPlace;
    const int percent = total == 0  ? 0
                        : work == 0 ? 100
                                    : static_cast<int>((done - counted->inPlace) * 100 / work);
    // exchange stores the new percentage and returns the old one, so repeated values queue
    // nothing. The megabytes shown therefore move only when the percentage does.
    if (cell->exchange(percent) == percent || !self) return;
    const double megabytes = static_cast<double>(bytes) / 1048576.0;
    // The progress callback belongs to the pool's work; queueing the call makes the Syncer emit
    // its signals from its own thread's event loop.
    QMetaObject::invokeMethod(
        self,
        [self, name, percent, megabytes] {
          if (self) self->onVarnDownloadProgress(name, percent, megabytes);
        },
        Qt::QueuedConnection);
  };
  runOnPool<VarnResult>(
      this,
      [channel, stagingPath, install, links, onProgress, stop] {
        QString error;
        const bool ok =
            varnroad::download(channel, stagingPath, install, *links, onProgress, *stop, error);
        return VarnResult{ok, error};
      },
      [this](const VarnResult& result) { onVarnDownloadFinished(result); });
}

// Sends the same step twice, as text and as a bare number. 45 percent at 12345678 bytes reads "45%
// (11.8 MB)".
void Syncer::onVarnDownloadProgress(const QString& name, int percent, double megabytes) {
  emit progress(QStringLiteral("'%1': downloading Varn build %2% (%3 MB) ...")
                    .arg(name)
                    .arg(percent)
                    .arg(megabytes, 0, 'f', 1));
  emit progressPercent(percent);
}

// The staged build is activated only after the engine reports success; an error, including one
// caused by a stop, goes to fail() and leaves activation out.
void Syncer::onVarnDownloadFinished(const VarnResult& result) {
  if (!result.ok) {
    fail(QStringLiteral("'%1': Varn sync: %2").arg(name_, result.text));
    return;
  }
  activate();
}

}  // namespace quillbeck
