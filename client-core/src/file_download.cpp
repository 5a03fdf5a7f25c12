#include "file_download.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <chrono>
#include <memory>

#include "platform/program_files.h"
#include "quillbeck/requests.h"
#include "varn/curl_setup.h"
#include "varn/transfer_proxy.h"

namespace quillbeck {

namespace {

using Clock = std::chrono::steady_clock;

// What libcurl reads from the socket at a time, and so what one write to the
// file carries.
constexpr long kReceiveBlockBytes = 1 << 20;
// The body of an error answer is kept up to this much, for its "error" text.
constexpr qsizetype kErrorBodyBytes = 64 << 10;

struct Transfer {
  Transfer(const FileDownload& request, const std::atomic<bool>& stop, CURL* curl, QFile& file)
      : request(request), stop(stop), curl(curl), file(file) {}
  const FileDownload& request;
  const std::atomic<bool>& stop;
  CURL* curl;
  QFile& file;
  Clock::time_point started = Clock::now();
  Clock::time_point lastData = started;
  // The last time progressBytes more had arrived, and how much had then.
  Clock::time_point progressAt = started;
  qint64 progressArrived = 0;
  qint64 arrived = 0;  // body bytes of the answer, written or not
  qint64 bytes = 0;
  QByteArray errorBody;
  bool errorBodyHeld = false;  // an error answer's excerpt is full; the rest is not read
  bool writeFailed = false;
  QString writeError;  // the system's reason of a failed write
  QString stopReason;  // set when a bound cut the download short

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool success() const {
    const long code = status();
    return code >= 200 && code < 300;
  }
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  t->lastData = Clock::now();
  const bool headEnds = (n == 2 && data[0] == '\r') || (n == 1 && data[0] == '\n');
  if (!headEnds || !t->success() || t->request.listedSize < 0) return n;
  // A length over the manifest's size is refused before any of the body.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > t->request.listedSize) {
    t->stopReason = QStringLiteral("the server announced %1 bytes, the manifest lists %2")
                        .arg(qint64(length))
                        .arg(t->request.listedSize);
    return 0;
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  t->lastData = Clock::now();
  t->arrived += qint64(n);
  if (!t->success()) {
    // An error answer is read only as far as its excerpt: the rest, however
    // long, says nothing more.
    t->errorBody.append(data, qMin<qsizetype>(qsizetype(n), kErrorBodyBytes - t->errorBody.size()));
    if (t->errorBody.size() < kErrorBodyBytes) return n;
    t->errorBodyHeld = true;
    return 0;
  }
  // A body longer than the manifest says is cut off as soon as it passes
  // the size.
  if (t->request.listedSize >= 0 && t->bytes + qint64(n) > t->request.listedSize) {
    t->stopReason = QStringLiteral("received more than the %1 bytes the manifest lists")
                        .arg(t->request.listedSize);
    return 0;
  }
  // A short write is written on from where it stopped: the write that
  // cannot go on at all says why.
  for (qint64 written = 0; written < qint64(n);) {
    const qint64 step = t->file.write(data + written, qint64(n) - written);
    if (step <= 0) {
      t->writeFailed = true;
      t->writeError = t->file.errorString();
      return 0;
    }
    written += step;
  }
  t->bytes += qint64(n);
  if (t->request.written) t->request.written->store(t->bytes);
  return n;
}

// libcurl calls this often while data flow and about once a second while
// none do; a non-zero answer ends the transfer.
int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  if (t->stop) return 1;
  const auto now = Clock::now();
  const auto since = [now](Clock::time_point then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
  };
  const FileDownload& r = t->request;
  if (r.noDataMs > 0 && since(t->lastData) >= r.noDataMs) {
    t->stopReason = QStringLiteral("no data from %1 for %2").arg(r.server, secondsText(r.noDataMs));
    return 1;
  }
  if (r.progressWindowMs > 0) {
    if (t->arrived - t->progressArrived >= r.progressBytes) {
      t->progressAt = now;
      t->progressArrived = t->arrived;
    } else if (since(t->progressAt) >= r.progressWindowMs) {
      t->stopReason = QStringLiteral("less than %1 KiB from %2 in %3")
                          .arg(r.progressBytes >> 10)
                          .arg(r.server, secondsText(r.progressWindowMs));
      return 1;
    }
  }
  return 0;
}

FileDownloadResult transferFailed(int status, const QString& reason) {
  FileDownloadResult result;
  result.failure = FileDownloadResult::Failure::Transfer;
  result.status = status;
  result.reason = reason;
  return result;
}

}  // namespace

namespace {

FileDownloadResult transfer(const FileDownload& request, const std::atomic<bool>& stop,
                            QFile& file) {
  FileDownloadResult result;
  const varn::CurlHandle curl = varn::newCurlTransfer(request.url.toStdString(), "quillbeck");
  if (!curl) return transferFailed(0, QStringLiteral("cannot start a transfer"));
  const QByteArray authorization = request.token.authorizationFor(QUrl(request.url));
  const varn::CurlHeaders headers(
      authorization.isEmpty() ? nullptr
                              : curl_slist_append(nullptr, "Authorization: " + authorization));
  Transfer t(request, stop, curl.get(), file);
  char error[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBlockBytes);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  const CURLcode code = curl_easy_perform(h);

  const int status = int(t.status());
  if (!t.stopReason.isEmpty()) return transferFailed(0, t.stopReason);
  if (stop) return transferFailed(0, QStringLiteral("stopped"));
  if (t.writeFailed) {
    result.failure = FileDownloadResult::Failure::CannotWrite;
    result.reason = t.writeError;
    return result;
  }
  if (code != CURLE_OK && !t.errorBodyHeld) {
    // A proxy in the way is named: it may be what could not be reached.
    return transferFailed(
        status,
        (error[0] ? QString::fromUtf8(error) : QString::fromUtf8(curl_easy_strerror(code))) +
            QString::fromStdString(varn::proxyNote(request.url.toStdString())));
  }
  if (status < 200 || status >= 300) {
    const QJsonObject answer = QJsonDocument::fromJson(t.errorBody).object();
    return transferFailed(
        status, answer.contains(QStringLiteral("error"))
                    ? answer.value(QStringLiteral("error")).toString()
                    : QStringLiteral("the server answered with an error") +
                          QString::fromStdString(varn::proxyNote(request.url.toStdString())));
  }
  if (request.listedSize >= 0 && t.bytes != request.listedSize) {
    return transferFailed(0, QStringLiteral("received %1 bytes, the manifest lists %2")
                                 .arg(t.bytes)
                                 .arg(request.listedSize));
  }
  result.bytes = t.bytes;
  return result;
}

}  // namespace

FileDownloadResult downloadFile(const FileDownload& request, const std::atomic<bool>& stop) {
  QFile file(request.target);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
    FileDownloadResult result;
    result.failure = FileDownloadResult::Failure::CannotWrite;
    result.reason = file.errorString();
    return result;
  }
  FileDownloadResult result = transfer(request, stop, file);
  file.close();
  if (result.failure == FileDownloadResult::Failure::None && file.error() != QFile::NoError) {
    result.failure = FileDownloadResult::Failure::CannotFinalize;
    result.reason = file.errorString();
  }
  // A program of the build (an ELF image or a script) can be run as it is.
  std::string markError;
  if (result.failure == FileDownloadResult::Failure::None &&
      !platform::markIfProgram(request.target.toStdString(), &markError)) {
    result.failure = FileDownloadResult::Failure::CannotFinalize;
    result.reason = QString::fromStdString(markError);
  }
  if (result.failure != FileDownloadResult::Failure::None) file.remove();
  return result;
}

}  // namespace quillbeck
