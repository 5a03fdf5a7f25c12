// One file of a whole-file build, fetched straight into its place in the
// staging folder on the calling thread (a pool thread: the network is read
// and the file written by the same thread, with no hand-over between them).
//
// The download is held to bounds: it stops as soon as the body passes the
// size the manifest lists (or the server announces more), when no data come
// for a while, and when too little comes for too long (a slow download
// that keeps moving finishes; a drip does not hold the sync). Nothing of a
// stopped or failed download stays at the target; a complete one is written
// but not yet flushed to the disk (the caller does that, off the path of the
// next download).
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <memory>
#include <vector>

#include "quillbeck/sendable_token.h"

namespace quillbeck {

struct FileDownload {
  QString url;
  SendableToken token;     // sent as a bearer token when not empty
  QString target;          // written through a save file: whole and flushed, or not at all
  QString server;          // the server as messages name it
  qint64 listedSize = -1;  // the manifest's size; -1 when it lists none
  int noDataMs = 0;        // 0: no limit
  // Less than progressBytes arriving within progressWindowMs ends the
  // download; 0: no limit.
  int progressWindowMs = 0;
  qint64 progressBytes = kProgressBytes;
  static constexpr qint64 kProgressBytes = 64 << 10;
  // When set, holds the bytes written to the target so far, for another
  // thread to show while the download runs.
  std::shared_ptr<std::atomic<qint64>> written;
};

struct FileDownloadResult {
  enum class Failure { None, Transfer, CannotWrite, CannotFinalize };
  Failure failure = Failure::None;
  int status = 0;    // the HTTP status of the answer; 0 when none came
  qint64 bytes = 0;  // bytes written to the target
  // Why it failed: the server's "error" text, what went wrong with the
  // transfer, or the system's reason a write failed.
  QString reason;
};

// A whole-file build's manifest as the download reads it: the path and
// size of each file, in manifest order. The decoded paths stay inside the
// manifest's own text, so a manifest of many small entries costs little
// more than its text.
class WholeFileManifest {
 public:
  int schemaVersion() const { return schemaVersion_; }
  qsizetype count() const { return qsizetype(entries_.size()); }
  bool isEmpty() const { return entries_.empty(); }
  QString path(qsizetype i) const;
  // -1 when the entry lists no valid size.
  qint64 size(qsizetype i) const { return entries_[std::size_t(i)].size; }

 private:
  friend class ManifestReader;
  friend bool parseWholeFileManifest(QByteArray text, WholeFileManifest& manifest, QString& error);
  struct Entry {
    qint64 size = -1;
    quint32 offset = 0;
    quint32 length = 0;
  };
  QByteArray text_;
  std::vector<Entry> entries_;
  int schemaVersion_ = 1;
};

// Reads a manifest answer; false, with error, when it is not a JSON object.
// Members other than "schema_version", "files" and the entries' "path" and
// "size" are passed over.
bool parseWholeFileManifest(QByteArray text, WholeFileManifest& manifest, QString& error);

// Runs the download; stop, once set, ends it early (the result then fails).
FileDownloadResult downloadFile(const FileDownload& request, const std::atomic<bool>& stop);

}  // namespace quillbeck
