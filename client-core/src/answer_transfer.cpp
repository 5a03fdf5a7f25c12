/*
 * Performs one HTTP request on the calling thread by driving a curl multi handle in its own loop.
 * The curl callbacks write the status line, the Location, the body and the time of the last
 * traffic into an Exchange on the stack, and set a stop reason when the cap is passed. After each
 * step the loop looks at that state, at the time limits and at AnswerStop, through which another
 * thread can end the transfer. At the end a stop reason comes before a network failure, and that
 * before the HTTP status, when the AnswerResult is filled.
 */
#include "answer_transfer.h"

#include <curl/curl.h>

#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "varn/curl_setup.h"
#include "varn/transfer_proxy.h"

namespace quillbeck {

// Lets stop reach the transfer that runs while it is registered.
class AnswerWake {
 public:
  // Publishes the multi handle under the lock, so that stop() can wake it. A null stop makes both
  // constructor and destructor do nothing.
  AnswerWake(AnswerStop* stop, CURLM* multi) : stop_(stop) {
    if (!stop_) return;
    std::lock_guard<std::mutex> hold(stop_->mutex_);
    stop_->multi_ = multi;
  }
  // The lock waits out a stop() that is just waking the handle; afterwards the pointer is null and
  // the handle may be freed. This object must therefore go before the multi handle, which its
  // later declaration in runAnswerTransfer ensures.
  ~AnswerWake() {
    if (!stop_) return;
    std::lock_guard<std::mutex> hold(stop_->mutex_);
    stop_->multi_ = nullptr;
  }
  AnswerWake(const AnswerWake&) = delete;
  AnswerWake& operator=(const AnswerWake&) = delete;

 private:
  AnswerStop* stop_;
};

// The flag stays set, so a transfer that registers later still sees it. curl_multi_wakeup may be
// called from another thread and ends a waiting curl_multi_poll early.
void AnswerStop::stop() {
  std::lock_guard<std::mutex> hold(mutex_);
  stopped_ = true;
  if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

bool AnswerStop::stopped() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return stopped_;
}

namespace {

using Clock = std::chrono::steady_clock;

// What libcurl reads from the socket at a time: the most that is held of an
// answer beside its body.
constexpr long kReceiveBlockBytes = 256 << 10;

// Touched by one thread, since curl runs the callbacks inside curl_multi_perform. The request is
// held by reference and must outlive it. lastData starts at construction, so the time spent on
// connecting counts towards the no-data limit.
struct Exchange {
  const AnswerRequest& request;
  CURL* curl = nullptr;
  Clock::time_point lastData = Clock::now();
  curl_off_t uploaded = 0;
  int status = 0;
  QByteArray reason;    // the status line's words
  QByteArray location;  // the answer's Location
  QByteArray body;
  AnswerResult::Stop stop = AnswerResult::Stop::None;

  explicit Exchange(const AnswerRequest& r) : request(r) {}
};

// Curl hands over one whole header line per call. Returning 0 instead of n makes it abort the
// transfer, which is how the cap is enforced here and in onBody.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const std::size_t n = size * count;
  x->lastData = Clock::now();
  const QByteArray line = QByteArray(data, qsizetype(n)).trimmed();
  if (line.startsWith("HTTP/")) {
    // "HTTP/1.1 404 Not Found": each answer's own line (an interim 100 too).
    const QList<QByteArray> parts = line.split(' ');
    x->status = parts.size() > 1 ? parts.at(1).toInt() : 0;
    // In "HTTP/1.1 404 Not Found" the second space is at index 12, so the words start at 13.
    // "HTTP/2 404" has no second space and leaves the reason empty.
    const qsizetype words = line.indexOf(' ', line.indexOf(' ') + 1);
    x->reason = words > 0 ? line.mid(words + 1) : QByteArray();
    // A Location from an earlier answer must not count for this one.
    x->location.clear();
    return n;
  }
  if (line.left(9).toLower() == "location:") {
    x->location = line.mid(9).trimmed();
    return n;
  }
  if (!line.isEmpty() || x->status < 200) return n;
  // The head of the final answer is complete: a length over the cap is
  // refused before any of the body.
  curl_off_t length = -1;
  // Curl gives -1 when no length is announced; such an answer passes here and is bounded block by
  // block in onBody.
  curl_easy_getinfo(x->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > x->request.capBytes) {
    x->stop = AnswerResult::Stop::TooLarge;
    return 0;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const std::size_t n = size * count;
  x->lastData = Clock::now();
  const qint64 cap = x->request.capBytes;
  // A body of exactly the cap passes. With a cap of 10 and 8 bytes held, a block of 2 is taken and
  // one of 3 stops the transfer before it is copied.
  if (qint64(n) > cap - x->body.size()) {
    x->stop = AnswerResult::Stop::TooLarge;
    return 0;
  }
  // The body grows by doubling, and to at most the cap.
  const qint64 wanted = x->body.size() + qint64(n);
  // A full capacity of 300 that needs 400 grows to 600, or to 500 when that is the cap. Reserving
  // first keeps append from growing the buffer by its own rule.
  if (wanted > x->body.capacity()) {
    x->body.reserve(qsizetype(qMin(cap, qMax(wanted, 2 * qint64(x->body.capacity())))));
  }
  x->body.append(data, qsizetype(n));
  return n;
}

int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded) {
  auto* x = static_cast<Exchange*>(self);
  // Curl also calls this while nothing moves, so only a changed count is traffic. Received data
  // needs no test here: onHeader and onBody note it.
  if (uploaded != x->uploaded) {
    x->uploaded = uploaded;
    x->lastData = Clock::now();
  }
  return 0;
}

// The network's reason, in the words people know from the clients.
QString failureText(CURLcode code, CURL* curl, const char* detail, const QUrl& url) {
  long osError = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
  const QString more =
      detail[0] ? QString::fromUtf8(detail) : QString::fromUtf8(curl_easy_strerror(code));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return QStringLiteral("Host %1 not found").arg(url.host());
    case CURLE_COULDNT_CONNECT:
      if (osError == ECONNREFUSED) return QStringLiteral("Connection refused");
      if (osError == ENETUNREACH) return QStringLiteral("Network unreachable");
      return osError ? QString::fromLocal8Bit(std::strerror(int(osError))) : more;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return QStringLiteral("Connection closed");
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return QStringLiteral("SSL handshake failed: %1").arg(more);
    default:
      return more;
  }
}

AnswerResult stopped(AnswerResult::Stop why) {
  AnswerResult result;
  result.stop = why;
  return result;
}

}  // namespace

AnswerResult runAnswerTransfer(const AnswerRequest& request, AnswerStop* stop) {
  const QByteArray address = request.url.toString(QUrl::FullyEncoded).toUtf8();
  const varn::CurlHandle curl = varn::newCurlTransfer(address.toStdString(), "quillbeck");
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(),
                                                              &curl_multi_cleanup);
  if (!curl || !multi) {
    AnswerResult result;
    result.networkError = QStringLiteral("cannot start a transfer");
    return result;
  }
  curl_slist* lines = nullptr;
  for (const QByteArray& header : request.headers)
    lines = curl_slist_append(lines, header.constData());
  // The answer comes as it is, never compressed: the cap counts the bytes
  // that arrive. A body goes at once, without waiting for the server's
  // leave to send it.
  lines = curl_slist_append(lines, "Accept-Encoding: identity");
  if (request.sendsBody) lines = curl_slist_append(lines, "Expect:");
  const varn::CurlHeaders headers(lines);

  Exchange x(request);
  x.curl = curl.get();
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBlockBytes);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  if (request.sendsBody) {
    // Curl does not copy the body, so the request must stay alive during the transfer. The
    // explicit size lets a body with zero bytes inside go whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.constData());
  }
  // POSTFIELDS turns the request into a POST, so a body under another method needs that method
  // named.
  if (request.method != "GET" || request.sendsBody) {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.constData());
  }

  // A stop() from before this point is seen by the next test, and nothing is sent; a later one
  // wakes the poll.
  const AnswerWake wake(stop, multi.get());
  if (stop && stop->stopped()) return stopped(AnswerResult::Stop::Stopped);
  curl_multi_add_handle(multi.get(), h);
  const auto started = Clock::now();
  const auto until = [](Clock::time_point end) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  };
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi.get(), &running);
    if (!running) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
        if (message->msg == CURLMSG_DONE) code = message->data.result;
      }
      break;
    }
    if (stop && stop->stopped()) x.stop = AnswerResult::Stop::Stopped;
    // Each round waits for the nearest limit, at most a second: with 300 ms left for data and 5000
    // ms to the deadline it waits 300 ms. Socket activity or a wakeup ends the wait sooner.
    long waitMs = 1000;
    if (x.stop == AnswerResult::Stop::None && request.noDataMs > 0) {
      const long left = long(until(x.lastData + std::chrono::milliseconds(request.noDataMs)));
      if (left <= 0) x.stop = AnswerResult::Stop::NoData;
      waitMs = qMin(waitMs, left);
    }
    if (x.stop == AnswerResult::Stop::None && request.deadlineMs > 0) {
      const long left = long(until(started + std::chrono::milliseconds(request.deadlineMs)));
      if (left <= 0) x.stop = AnswerResult::Stop::Deadline;
      waitMs = qMin(waitMs, left);
    }
    if (x.stop != AnswerResult::Stop::None) break;
    curl_multi_poll(multi.get(), nullptr, 0, int(qMax(waitMs, 1L)), nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);

  // A callback that refused the answer also leaves an error in code, so the stop reason has to be
  // tested first.
  if (x.stop != AnswerResult::Stop::None) return stopped(x.stop);
  AnswerResult result;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  result.status = int(status);
  // A proxy in the way is named: it may be what refused or could not be
  // reached, and what answered instead of the server.
  const QString throughProxy = QString::fromStdString(varn::proxyNote(address.toStdString()));
  if (code != CURLE_OK) {
    result.networkError = failureText(code, h, detail, request.url) + throughProxy;
    return result;
  }
  // The body is kept for an error status too: ApiClient::answerOf looks in it for the server's own
  // "error" text.
  result.body = std::move(x.body);
  if (result.status >= 300 && result.status < 400 && !x.location.isEmpty()) {
    result.location = request.url.resolved(QUrl::fromEncoded(x.location));
    result.networkError =
        QStringLiteral("%1 to %2").arg(QString::fromUtf8(x.reason), result.location.toString());
  } else if (result.status < 200 || result.status >= 300) {
    result.networkError = QStringLiteral("Error transferring %1 - server replied: %2")
                              .arg(request.url.toString(), QString::fromUtf8(x.reason)) +
                          throughProxy;
  }
  return result;
}

}  // namespace quillbeck
