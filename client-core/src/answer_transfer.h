// One request whose answer is read on the thread of the transfer itself,
// the road of the whole-file downloads: libcurl reads a block from the
// socket, the block is taken into the body or the transfer stops, and
// nothing else holds any of the answer. What the answer costs is therefore
// its cap and one block, however fast it comes and however busy the thread
// that waits for it is.
//
// The API client runs it on a thread of its own and hands the result to the
// caller's thread; the blocking Cloudflare calls run it where they are.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <mutex>

namespace quillbeck {

struct AnswerRequest {
  QByteArray method = "GET";
  QUrl url;
  QList<QByteArray> headers;  // "Name: value" lines
  bool sendsBody = false;     // body goes, also when it is empty
  QByteArray body;
  qint64 capBytes = 0;  // a longer answer (or one announced longer) stops the transfer
  int noDataMs = 0;     // nothing sent or received for this long stops it; 0: no limit
  int deadlineMs = 0;   // the whole transfer; 0: no limit
};

struct AnswerResult {
  enum class Stop { None, TooLarge, NoData, Deadline, Stopped };
  Stop stop = Stop::None;  // a bound (or the caller) ended the transfer
  int status = 0;          // HTTP status of the answer; 0 when none came
  QByteArray body;         // at most the cap; empty when stopped
  // Without a whole answer: the network's reason ("Connection refused",
  // "Host x not found", "Connection closed", ...). With an error status: the
  // status line's own words, as "server replied: Not Found"; for a redirect,
  // with where it leads ("Moved Permanently to https://...").
  QString networkError;
  // Where a redirect leads (its Location, made whole against the request's
  // address); empty for any other answer. Redirects are not followed.
  QUrl location;
};

// Ends a transfer early from another thread, at once (a transfer that has
// not started yet ends as it starts).
class AnswerStop {
 public:
  void stop();
  bool stopped() const;

 private:
  friend class AnswerWake;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  void* multi_ = nullptr;  // the running transfer's, woken by stop
};

// Runs the request on the calling thread until the answer is whole, a bound
// stops it or stop (when given) is used.
AnswerResult runAnswerTransfer(const AnswerRequest& request, AnswerStop* stop = nullptr);

}  // namespace quillbeck
