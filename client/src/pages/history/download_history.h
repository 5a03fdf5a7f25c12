// download-history.json: the local record of what background syncs did, one
// entry per sync that downloaded a build, was blocked or failed. The file is
// one compact JSON array, oldest entry first, at most kHistoryLimit entries,
// each object's keys in sorted order.
#pragma once

#include <QList>
#include <QString>

inline constexpr int kHistoryLimit = 500;

struct DownloadHistoryEntry {
  QString ts;  // local date and time, ISO 8601 to the second, no offset
  QString sub;
  QString channel;
  QString build;
  QString engine;
  QString outcome;  // "downloaded", "blocked" or "failed"
  QString detail;
  qint64 size = -1;  // bytes of the install after a download; -1 = none
  // How many syncs in a row ended this way ("count", written when above 1):
  // repeated identical failures of a subscription share one entry.
  int count = 1;

  bool operator==(const DownloadHistoryEntry&) const = default;
};

// "download-history.json" in the per-user application data folder.
QString downloadHistoryPath();

// The entries of the file; a missing, unreadable or corrupt file gives none.
// Missing keys read as empty texts and a missing "size" as -1. problem, when
// given, says why something at the name could not be read ("could not read
// <path>: not a regular file"); it is emptied otherwise.
QList<DownloadHistoryEntry> loadHistory(const QString& path, QString* problem = nullptr);

// Writes the entries whole and atomically, creating the folder. A file
// there that does not hold a JSON array is first kept beside it as
// "download-history.json.bad". False (with the reason) when nothing could
// be written; the file then stays as it was.
bool saveHistory(const QString& path, const QList<DownloadHistoryEntry>& entries,
                 QString* error = nullptr);

// Appends the entry and drops the oldest entries beyond kHistoryLimit.
void appendHistoryEntry(QList<DownloadHistoryEntry>& entries, const DownloadHistoryEntry& entry);

// The current local time in the "ts" form.
QString historyTimestamp();

// The sum of the sizes of all files below the folder; symbolic links are
// skipped and linked folders are not entered. 0 for a missing folder.
qint64 installedSize(const QString& dir);

// "Downloaded", "Update waiting", "Failed", or the outcome capitalised.
QString outcomeLabel(const QString& outcome);
