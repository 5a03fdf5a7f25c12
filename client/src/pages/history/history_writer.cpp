/*
 * Turns each change into a job for context_, an object living on thread_, whose event loop runs
 * the jobs one by one. add, remove and clear each end in run, which loads the file, applies the
 * change, puts the backlog through addHistoryEntry, saves and emits done. Since only jobs touch
 * backlog_, it needs no lock.
 */
#include "pages/history/history_writer.h"

#include <QMetaObject>
#include <algorithm>

namespace {

// The subscription's newest entry that decides what the next one of that
// subscription does; -1 when none. Failed entries do not decide whether a
// waiting build was told already.
qsizetype newestOf(const QList<DownloadHistoryEntry>& entries, const QString& sub,
                   bool skipFailures) {
  for (qsizetype i = entries.size() - 1; i >= 0; --i) {
    const DownloadHistoryEntry& e = entries.at(i);
    if (e.sub != sub) continue;
    if (skipFailures && e.outcome == QLatin1String("failed")) continue;
    return i;
  }
  return -1;
}

}  // namespace

void addHistoryEntry(QList<DownloadHistoryEntry>& entries, const DownloadHistoryEntry& entry) {
  const QLatin1String failed("failed");
  // Failures are skipped in the search, so blocked, failed, blocked for one build keeps just the
  // first blocked entry; another outcome in between lets the second be added.
  if (entry.outcome == QLatin1String("blocked") && !entry.build.isEmpty()) {
    const qsizetype at = newestOf(entries, entry.sub, true);
    if (at >= 0 && entries.at(at).outcome == QLatin1String("blocked") &&
        entries.at(at).build == entry.build) {
      return;
    }
  }
  if (entry.outcome == failed) {
    const qsizetype at = newestOf(entries, entry.sub, false);
    if (at >= 0 && entries.at(at).outcome == failed && entries.at(at).detail == entry.detail &&
        entries.at(at).build == entry.build && entries.at(at).channel == entry.channel) {
      DownloadHistoryEntry folded = entries.takeAt(at);
      // A count below 1 is taken as 1: stored 3 plus new 1 gives 4, stored 0 plus new 1 gives 2.
      folded.count = std::max(folded.count, 1) + std::max(entry.count, 1);
      folded.ts = entry.ts;
      folded.engine = entry.engine;
      entries.append(folded);
      return;
    }
  }
  appendHistoryEntry(entries, entry);
}

HistoryWriter::HistoryWriter(const QString& path) : path_(path), context_(new QObject) {
  qRegisterMetaType<HistoryWriteResult>("HistoryWriteResult");
  thread_.setObjectName(QStringLiteral("history"));
  context_->moveToThread(&thread_);
  // context_ has no parent, as moveToThread refuses an object with one, so the thread's end
  // deletes it.
  connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
  thread_.start();
}

HistoryWriter::~HistoryWriter() {
  // Without this, quit could end the event loop with jobs still queued, losing their entries.
  flush();
  thread_.quit();
  thread_.wait();
}

void HistoryWriter::flush() {
  // An empty job returns only after those queued before it; waiting on thread_ itself would
  // deadlock.
  QMetaObject::invokeMethod(context_, [] {}, Qt::BlockingQueuedConnection);
}

void HistoryWriter::add(const QList<DownloadHistoryEntry>& entries) {
  const int sent = static_cast<int>(entries.size());
  QMetaObject::invokeMethod(context_, [this, entries, sent] {
    backlog_.append(entries);
    run(sent, QString(), [](QList<DownloadHistoryEntry>&) {});
  });
}

void HistoryWriter::remove(const QList<DownloadHistoryEntry>& chosen, const QString& what) {
  QMetaObject::invokeMethod(context_, [this, chosen, what] {
    run(0, what, [chosen](QList<DownloadHistoryEntry>& entries) {
      for (const DownloadHistoryEntry& gone : chosen) {
        const qsizetype at = entries.indexOf(gone);
        if (at >= 0) entries.removeAt(at);
      }
    });
  });
}

void HistoryWriter::clear(const QString& what) {
  QMetaObject::invokeMethod(context_, [this, what] {
    run(0, what, [](QList<DownloadHistoryEntry>& entries) { entries.clear(); });
  });
}

void HistoryWriter::run(int sent, const QString& what,
                        const std::function<void(QList<DownloadHistoryEntry>&)>& change) {
  QList<DownloadHistoryEntry> entries = loadHistory(path_);
  change(entries);
  // remove and clear act on what the file held; waiting entries are added afterwards.
  for (const DownloadHistoryEntry& entry : backlog_) addHistoryEntry(entries, entry);
  if (beforeWrite) beforeWrite();
  HistoryWriteResult result;
  result.sent = sent;
  result.what = what;
  if (saveHistory(path_, entries, &result.error)) {
    backlog_.clear();
  } else if (backlog_.size() > kHistoryLimit) {
    // Drops the oldest waiting entries, so repeated failures cannot grow the backlog without end.
    backlog_.remove(0, backlog_.size() - kHistoryLimit);
  }
  result.unwritten = static_cast<int>(backlog_.size());
  emit done(result);
}
