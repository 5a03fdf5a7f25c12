// One file of a whole-file build, fetched straight into its place in the
// staging folder on the calling thread (a pool thread: the network is read
// and the file written by the same thread, with no hand-over between them).
//
// The download is held to bounds: it stops as soon as the body passes the
// size the manifest lists (or the server announces more), when no data come
// for a while, and when the whole download takes too long. Nothing of a
// stopped or failed download stays at the target; a complete one is written
// but not yet flushed to the disk (the caller does that, off the path of the
// next download).
#pragma once

#include <QString>
#include <QtGlobal>
#include <atomic>

namespace quillbeck {

struct FileDownload {
  QString url;
  QString token;           // sent as a bearer token when not empty
  QString target;          // written through a save file: whole and flushed, or not at all
  QString server;          // the server as messages name it
  qint64 listedSize = -1;  // the manifest's size; -1 when it lists none
  int noDataMs = 0;        // 0: no limit
  int deadlineMs = 0;      // 0: no limit
};

struct FileDownloadResult {
  enum class Failure { None, Transfer, CannotWrite, CannotFinalize };
  Failure failure = Failure::None;
  int status = 0;    // the HTTP status of the answer; 0 when none came
  qint64 bytes = 0;  // bytes written to the target
  QString reason;    // why a transfer failed: the server's "error" text, or what went wrong
};

// Runs the download; stop, once set, ends it early (the result then fails).
FileDownloadResult downloadFile(const FileDownload& request, const std::atomic<bool>& stop);

}  // namespace quillbeck
