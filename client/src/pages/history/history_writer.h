// The one writer of download-history.json: every change of the file is a
// job run on a thread of its own, one after another in the order they were
// given, so that a slow or stuck disk never holds up the window. Each job
// reads the file, changes what it read, and writes it back whole; what it
// did comes back to the window's thread as `done`.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QThread>
#include <functional>

#include "pages/history/download_history.h"

// What one job did, as the window's thread learns it.
struct HistoryWriteResult {
  int sent = 0;       // entries the job was given to add
  int unwritten = 0;  // entries added by this or earlier jobs that still wait
  QString error;      // why the file could not be written; empty when it was
  QString what;       // the person's action that asked for the change, if any
};

class HistoryWriter : public QObject {
  Q_OBJECT

 public:
  explicit HistoryWriter(const QString& path);
  // Waits for the jobs given so far, then ends the thread.
  ~HistoryWriter() override;

  // Adds the entries, oldest first. Entries that could not be written stay
  // and go with the next job (only as many as the file keeps).
  void add(const QList<DownloadHistoryEntry>& entries);
  // Removes one stored entry equal to each of these (what the person chose
  // on the page; an entry that has gone meanwhile matches nothing).
  void remove(const QList<DownloadHistoryEntry>& entries, const QString& what);
  // Empties the history.
  void clear(const QString& what);
  // Waits until every job given so far has run.
  void flush();

  // Runs on the writer's thread right before each write of the file; for
  // tests that hold a write up. Set before the first job.
  std::function<void()> beforeWrite;

 signals:
  void done(const HistoryWriteResult& result);

 private:
  // Runs change on the file's entries and writes them, on the writer's
  // thread.
  void run(int sent, const QString& what,
           const std::function<void(QList<DownloadHistoryEntry>&)>& change);

  QString path_;
  QThread thread_;
  QObject* context_;  // lives on thread_
  // Added entries that could not be written yet (writer's thread only).
  QList<DownloadHistoryEntry> backlog_;
};

// Adds one entry as the history keeps it: a blocked sync of the build the
// subscription's newest entry already names as waiting adds nothing; a
// failure of a subscription whose newest entry failed with the same message
// is folded into that entry (its count grows, its time becomes the new
// one's, and it moves to the end). Then the oldest go beyond kHistoryLimit.
void addHistoryEntry(QList<DownloadHistoryEntry>& entries, const DownloadHistoryEntry& entry);
