// Brings one subscription's install folder to the current build of its
// channel: asks the server for the channel, downloads the build into the
// staging folder (whole files, or the Varn engine on the global thread pool)
// and swaps it into place.
//
// One sync at a time, driven by the owner thread's event loop; every sync
// that start() accepts ends with exactly one of finished, blocked or failed.
// Deleting the Syncer during a sync stops the sync's pool work and waits
// for it; the sync then reports nothing.
#pragma once

#include <QByteArray>
#include <QFuture>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "quillbeck/install_state.h"
#include "quillbeck/plain_http_consent.h"
#include "quillbeck/requests.h"

class QNetworkReply;

namespace platform {
class FileLock;
class InUseSet;
}  // namespace platform

namespace quillbeck {

namespace varnroad {
struct Links;
}
struct FileDownloadResult;
class WholeFileManifest;

// A manifest path that stays inside the folder it is joined to and that
// every system can install, by the server's own rule for the paths of a
// build (varn::isPortablePath): 1 to 1024 bytes, no backslash, colon or
// control character, no leading "/", no empty, "." or ".." part, no part
// that ends with "." or a blank, and no device name.
bool isSafeRelativePath(const QString& path);

// A whole-file download during which less than 64 KiB arrive within this
// long fails.
inline constexpr int kProgressWindowMs = 60 * 1000;

class Syncer : public QObject {
  Q_OBJECT

 public:
  explicit Syncer(QObject* parent = nullptr);
  ~Syncer() override;

  // Starts a sync of the subscription and returns at once; config.json is
  // read once, for the other subscriptions' folders and the token. The
  // token is the subscription's, else its server's entry's, else the
  // fallback token; it goes only as the plain-http record beside config.json
  // releases it (PlainHttpConsent::release, with asker): a token held back
  // fails the sync before anything is sent. When the server refuses the
  // subscription's own token (401) while the entry holds another one, the
  // entry's is tried once; when the server takes it, every subscription of
  // the server that held the refused token gets it in config.json. force
  // skips the up-to-date test.
  void start(const Subscription& subscription, bool force);

  // Self-heal level for subscriptions whose "self_heal" is negative.
  int defaultSelfHeal = 1;
  // A request that receives no data for this long fails.
  int transferTimeoutMs = kTransferTimeoutMs;
  // A whole-file download during which less than 64 KiB arrive within
  // this long fails; 0: no limit.
  int progressWindowMs = kProgressWindowMs;
  // The answer cap and the overall deadline of the sync's JSON requests
  // (their no-data time-out is transferTimeoutMs).
  ApiOptions apiOptions;
  // The server this run of the program was told to sync (QUILLBECK_TOKEN
  // goes there, see fallbackToken); empty when none was named.
  QString targetServer;
  // Where the token and the other subscriptions' folders are read from;
  // the plain-http record lies beside it.
  ConfigStore configStore;
  // Asks about a server nobody was asked about (none: the token goes, as
  // from every sender that asks no one). Called on the Syncer's thread.
  PlainHttpAsker asker;

  // The HTTP status of the server's answer that made the last sync fail; 0
  // when it failed for another reason or has not failed.
  int failedHttpStatus() const { return failedHttpStatus_; }
  // Whether the last sync ended (finished, nothing downloaded) because the
  // channel has no build yet, rather than because the install is current.
  bool foundNoBuild() const { return foundNoBuild_; }
  // The engine of the channel the last sync found ("wendle" or "varn"); empty
  // when it ended before the server named the channel's engine.
  QString engineUsed() const { return engine_; }

 signals:
  void progress(const QString& message);
  void progressPercent(int pct);
  void finished(bool downloaded, const QString& message);
  void blocked(const QString& buildId, const QString& message);
  void failed(const QString& message);

 private:
  struct VarnResult {
    bool ok = false;
    QString text;  // the note of a check, or the error of a download
  };

  void send(const ApiRequest& request, const QString& words, qint64 answerCap,
            void (Syncer::*handler)(const ApiAnswer&), bool readJson = true);
  void fail(const QString& message);
  // The run is over: not running, and the subscription's lock let go.
  void endRun();
  void failAnswer(const ApiAnswer& answer);
  void onChannelAnswer(const ApiAnswer& answer);
  void askForChannel();
  // Asks for the channel again with the server entry's token; false when
  // there is none to try.
  bool tryEntryToken();
  // The entry's token was taken: the subscriptions that held the refused
  // one get it.
  void keepEntryToken();
  void onManifestAnswer(const ApiAnswer& answer);
  void fetchNextFile();
  void onFileDownloaded(const QString& path, const QString& target,
                        const FileDownloadResult& result);
  // While a whole-file download runs: how far its file has come.
  void showFileBytes();
  void activateWhenFlushed();
  // Each fails the sync, with the reason, when the step could not be done.
  bool dropStagedRecord();
  bool markStaging();  // ".staging.build" names buildId_
  // An empty staging folder, with no staged record.
  bool resetStaging();
  // Fails a whole-file download and removes what it staged.
  void failWholeFile(const QString& message);
  // Swaps the staged build in; inUse is what running programs hold,
  // gathered here when not given.
  void activate(const platform::InUseSet* inUse = nullptr);

  void syncVarn();
  void onVarnDescriptorAnswer(const ApiAnswer& answer);
  void onVerifyFinished(const VarnResult& result, std::shared_ptr<const varnroad::Links> links);
  void startVarnDownload(std::shared_ptr<const varnroad::Links> links);
  void onVarnDownloadProgress(const QString& name, int percent, double megabytes);
  void onVarnDownloadFinished(const VarnResult& result);

  QNetworkAccessManager network_;
  bool running_ = false;
  // Held while a run may write the subscription's folders: a second sync of
  // the same folder, in this process or another, finds it taken.
  std::unique_ptr<platform::FileLock> runLock_;
  bool force_ = false;
  int selfHeal_ = 1;
  QString name_;
  QString server_;
  // The server as the install's records may name it: server_, and the
  // earlier addresses of the same server that config.json keeps.
  QStringList formerServers_;
  InstallServer installServer() const { return InstallServer(server_, formerServers_); }
  QString channel_;
  QString dir_;
  SendableToken token_;
  // The subscription's own token, and the server entry's when that is
  // another one and has not been tried yet; the entry's once it was sent
  // in place of the refused one.
  QString ownToken_;
  QString entryToken_;
  QString triedEntryToken_;
  QString buildId_;
  // Whole-file road: the manifest's files; none for a Varn sync and for a
  // retried activation.
  std::shared_ptr<const WholeFileManifest> files_;
  qsizetype fileCount() const;
  int fileIndex_ = 0;
  qint64 byteCount_ = 0;
  // Whole-file road: the flushes of the files downloaded so far, run on the
  // pool while the next file downloads; each gives the target it could not
  // flush, or an empty text.
  QList<QFuture<QString>> flushes_;
  // The bytes of the file under way written so far, shown every so often
  // (a file of several GB would otherwise show one line for minutes).
  QTimer byteTimer_;
  std::shared_ptr<std::atomic<qint64>> fileWritten_;
  qint64 shownWritten_ = 0;
  int shownPercent_ = 0;
  int failedHttpStatus_ = 0;
  bool foundNoBuild_ = false;
  QString engine_;
  // Set when the Syncer goes away; a running download then stops early.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quillbeck
