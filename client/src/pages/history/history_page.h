// The History page: download-history.json newest first, with an extra top
// row for the sync that is downloading right now, and the actions "Remove
// selected" and "Clear all". The file is the only store: every refresh,
// log, removal and clear reads it again.
#pragma once

#include <QString>
#include <QWidget>

class QTableWidget;

class HistoryPage : public QWidget {
  Q_OBJECT

 public:
  // historyFile: where download-history.json lives.
  explicit HistoryPage(const QString& historyFile, QWidget* parent = nullptr);

  void refreshHistoryTable();
  // One outcome of a sync: ends the running row and records the entry.
  void logDownload(const QString& sub, const QString& outcome, const QString& detail);
  // A progress report of the running sync; the table follows it only while
  // it is shown (pageShown).
  void onSyncProgress(const QString& sub, int pct, bool pageShown);
  // A sync ended without an outcome worth an entry.
  void clearRunningDownload(bool pageShown);
  void removeSelectedHistory();
  void clearHistory();

  QTableWidget* table() const { return historyTable; }
  QString historyPath() const { return historyFile_; }
  QString runningDownload() const { return runningDownload_; }

 private:
  void fillRunningRow(int row);

  QString historyFile_;
  QTableWidget* historyTable = nullptr;
  QString runningDownload_;
  int runningDownloadPercent_ = -1;
};
