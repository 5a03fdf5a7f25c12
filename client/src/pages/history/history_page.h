// The History page: download-history.json newest first, with an extra top
// row for each sync that is downloading right now (one per server at most), and the actions "Remove
// selected" and "Clear all". The file is the only store: every refresh,
// log, removal and clear reads it again.
#pragma once

#include <QFutureWatcher>
#include <QList>
#include <QString>
#include <QWidget>

#include "common/client_context.h"
#include "common/page.h"
#include "pages/history/download_history.h"
#include "pages/history/history_writer.h"

class QLabel;
class QTableWidget;

class HistoryPage : public Page {
  Q_OBJECT

 public:
  // historyFile: where download-history.json lives.
  HistoryPage(const ClientContext& ctx, const QString& historyFile, QWidget* parent = nullptr);
  // Entries still waiting for their size are written before the page goes.
  ~HistoryPage() override;
  // The file's one writer (its thread writes every change).
  HistoryWriter* writer() { return &writer_; }

  void refreshHistoryTable();
  // Shown: the table reads the file again.
  void shown() override { refreshHistoryTable(); }
  // One outcome of a sync: ends its running row and records the entry. The
  // size of a downloaded build is summed off the GUI thread; entries are
  // written in the order they were logged. build names the build a blocked
  // sync left waiting, engine the engine the sync used (empty: the
  // subscription's). A build that waits is recorded once: a blocked sync of
  // the build the subscription's newest entry already names as waiting adds
  // nothing. Entries that cannot be written stay to be written with the
  // next one, and the page says why they were not.
  void logDownload(const QString& sub, const QString& outcome, const QString& detail,
                   const QString& build = QString(), const QString& engine = QString());
  // A progress report of a running sync; the table follows it only while
  // it is shown (pageShown).
  void onSyncProgress(const QString& sub, int pct, bool pageShown);
  // The sync of sub ended without an outcome worth an entry.
  void clearRunningDownload(const QString& sub, bool pageShown);
  void removeSelectedHistory();
  void clearHistory();

  QTableWidget* table() const { return historyTable; }
  // Why the history could not be written last time; empty when it was.
  QString saveProblem() const { return saveProblem_; }
  QString historyPath() const { return historyFile_; }
  // The subscriptions whose running rows show, top row first.
  QStringList runningDownloads() const;
  // Logged entries not yet written (a size walk still runs, the writer has
  // them, or they wait to be written with the next one).
  int pendingEntries() const {
    return static_cast<int>(pending_.size()) + entriesWriting_ + entriesUnwritten_;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fillRunningRow(int row, const QString& sub, int percent);
  // Sizes the columns to the view's width (see the definition).
  void fitColumns();
  void startNextWalk();
  void writePending();
  // What the writer did: on failure a person's action gets a box, and the
  // page's notice names the reason in every case.
  void written(const HistoryWriteResult& result);
  void showSaveProblem(const QString& problem);
  // The notice: why the history was not written, else why it cannot be
  // read; hidden when neither.
  void showNotice();

  struct Pending {
    DownloadHistoryEntry entry;
    QString walkDir;  // empty: no size to sum
  };

  ClientContext ctx;
  QString historyFile_;
  QTableWidget* historyTable = nullptr;
  QLabel* notice = nullptr;
  QString saveProblem_;
  QString readProblem_;
  // The syncs that reported progress and have not ended, each with its last
  // percent (-1: none reported yet), in the order they first reported.
  struct RunningDownload {
    QString sub;
    int percent = -1;
  };
  QList<RunningDownload> running_;
  QList<DownloadHistoryEntry> shown_;  // the entries the table shows, as read
  QList<Pending> pending_;  // oldest first; only the first one's walk runs
  QFutureWatcher<qint64> walk_;
  HistoryWriter writer_;
  int entriesWriting_ = 0;    // handed to the writer, not answered yet
  int entriesUnwritten_ = 0;  // the writer's answer: entries that still wait
};
