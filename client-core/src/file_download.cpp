#include "file_download.h"

#include <curl/curl.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cctype>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/program_files.h"
#include "quillbeck/requests.h"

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
    t->errorBody.append(data, qMin<qsizetype>(n, kErrorBodyBytes - t->errorBody.size()));
    return n;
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

// Reads a manifest's JSON text in one pass without building a document:
// only the members the download needs are kept, each path as the place of
// its raw text (decoded when asked for).
class ManifestReader {
 public:
  ManifestReader(const QByteArray& text, WholeFileManifest& manifest)
      : m_(manifest), begin_(text.constData()), p_(begin_), end_(begin_ + text.size()) {}

  bool read() {
    space();
    if (!at('{')) return false;
    if (!members([this](const QByteArray& key) {
          if (key == "schema_version") return schemaVersion();
          if (key == "files") return files();
          return skipValue(0);
        })) {
      return false;
    }
    space();
    return p_ == end_;
  }

 private:
  static constexpr int kDepthLimit = 512;

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at(char c) const { return p_ < end_ && *p_ == c; }
  bool take(char c) {
    space();
    if (!at(c)) return false;
    ++p_;
    return true;
  }

  // The members of the object whose "{" is at p_, each key handed to
  // member with p_ at its value.
  template <typename Member>
  bool members(Member member) {
    ++p_;
    space();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      space();
      const char* keyStart = nullptr;
      qsizetype keyLength = 0;
      if (!string(keyStart, keyLength) || !take(':')) return false;
      space();
      // Keys that matter are short and written plainly.
      const QByteArray key =
          keyLength <= 16 ? QByteArray::fromRawData(keyStart, keyLength) : QByteArray();
      if (!member(key)) return false;
      space();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  // A string at p_, passed over; start and length give its raw text
  // between the quotes.
  bool string(const char*& start, qsizetype& length) {
    if (!at('"')) return false;
    start = ++p_;
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        length = p_ - start;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (++p_ == end_) return false;
        if (*p_ == 'u') {
          for (int i = 0; i < 4; ++i) {
            if (++p_ == end_ || !std::isxdigit(static_cast<unsigned char>(*p_))) return false;
          }
        } else if (!std::strchr("\"\\/bfnrt", *p_)) {
          return false;
        }
      }
      ++p_;
    }
    return false;
  }

  // A number at p_; value is set when it is a plain non-negative integer
  // that fits, and stays -1 otherwise.
  bool number(qint64& value) {
    value = -1;
    const char* start = p_;
    const bool negative = at('-');
    if (negative) ++p_;
    const char* digits = p_;
    while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
    const qsizetype digitCount = p_ - digits;
    if (digitCount == 0 || (digitCount > 1 && *digits == '0')) return false;
    bool integer = true;
    if (at('.')) {
      integer = false;
      const char* fraction = ++p_;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == fraction) return false;
    }
    if (at('e') || at('E')) {
      integer = false;
      ++p_;
      if (at('+') || at('-')) ++p_;
      const char* exponent = p_;
      while (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))) ++p_;
      if (p_ == exponent) return false;
    }
    if (integer && !negative && digitCount <= 18) {
      value = QByteArray::fromRawData(start, p_ - start).toLongLong();
    }
    return true;
  }

  bool literal(const char* word) {
    const qsizetype n = qsizetype(std::strlen(word));
    if (end_ - p_ < n || std::memcmp(p_, word, std::size_t(n)) != 0) return false;
    p_ += n;
    return true;
  }

  bool skipValue(int depth) {
    space();
    if (p_ == end_ || depth > kDepthLimit) return false;
    switch (*p_) {
      case '{':
        return members([this, depth](const QByteArray&) { return skipValue(depth + 1); });
      case '[':
        return elements([this, depth] { return skipValue(depth + 1); });
      case '"': {
        const char* start = nullptr;
        qsizetype length = 0;
        return string(start, length);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default: {
        qint64 ignored = 0;
        return number(ignored);
      }
    }
  }

  // The elements of the list whose "[" is at p_.
  template <typename Element>
  bool elements(Element element) {
    ++p_;
    space();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      if (!element()) return false;
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  bool schemaVersion() {
    if (!at('-') && !(p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_)))) {
      m_.schemaVersion_ = 1;
      return skipValue(1);
    }
    qint64 value = -1;
    if (!number(value)) return false;
    // A version that is no plain integer reads as the first.
    m_.schemaVersion_ = value < 0 ? 1 : int(qMin<qint64>(value, 1 << 30));
    return true;
  }

  bool files() {
    m_.entries_.clear();
    if (!at('[')) return skipValue(1);
    return elements([this] {
      space();
      WholeFileManifest::Entry entry;
      if (!at('{')) {
        m_.entries_.push_back(entry);
        return skipValue(2);
      }
      const bool read = members([this, &entry](const QByteArray& key) {
        if (key == "path" && at('"')) {
          const char* start = nullptr;
          qsizetype length = 0;
          if (!string(start, length)) return false;
          entry.offset = quint32(start - begin_);
          entry.length = quint32(length);
          return true;
        }
        if (key == "path") {
          entry.offset = entry.length = 0;
        } else if (key == "size" &&
                   (at('-') || (p_ < end_ && std::isdigit(static_cast<unsigned char>(*p_))))) {
          return number(entry.size);
        } else if (key == "size") {
          entry.size = -1;
        }
        return skipValue(3);
      });
      m_.entries_.push_back(entry);
      return read;
    });
  }

  WholeFileManifest& m_;
  const char* begin_;
  const char* p_;
  const char* end_;
};

namespace {

FileDownloadResult transfer(const FileDownload& request, const std::atomic<bool>& stop,
                            QFile& file) {
  FileDownloadResult result;
  const std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return transferFailed(0, QStringLiteral("cannot start a transfer"));
  const std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      request.token.isEmpty()
          ? nullptr
          : curl_slist_append(nullptr, ("Authorization: Bearer " + request.token).toUtf8()),
      curl_slist_free_all);
  Transfer t(request, stop, curl.get(), file);
  char error[CURL_ERROR_SIZE] = {};
  const QByteArray url = request.url.toUtf8();
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.constData());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // No proxy from the environment, and no redirect: the token goes to the
  // server of the subscription and nowhere else.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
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
  if (code != CURLE_OK) {
    return transferFailed(
        status, error[0] ? QString::fromUtf8(error) : QString::fromUtf8(curl_easy_strerror(code)));
  }
  if (status < 200 || status >= 300) {
    const QJsonObject answer = QJsonDocument::fromJson(t.errorBody).object();
    return transferFailed(status, answer.contains(QStringLiteral("error"))
                                      ? answer.value(QStringLiteral("error")).toString()
                                      : QStringLiteral("the server answered with an error"));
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

QString WholeFileManifest::path(qsizetype i) const {
  const Entry& e = entries_[std::size_t(i)];
  const QByteArray raw = QByteArray::fromRawData(text_.constData() + e.offset, e.length);
  if (!raw.contains('\\')) return QString::fromUtf8(raw);
  // The reader has checked the string; it is decoded as the JSON string it
  // is.
  return QJsonDocument::fromJson("[\"" + raw + "\"]").array().at(0).toString();
}

bool parseWholeFileManifest(QByteArray text, WholeFileManifest& manifest, QString& error) {
  manifest = WholeFileManifest();
  // Offsets are kept in 32 bits; the manifest cap is far below.
  if (text.size() > qsizetype(std::numeric_limits<quint32>::max())) {
    error = QStringLiteral("the manifest is too large");
    return false;
  }
  ManifestReader reader(text, manifest);
  if (!reader.read()) {
    manifest = WholeFileManifest();
    error = QStringLiteral("the answer is not a JSON object");
    return false;
  }
  manifest.text_ = std::move(text);
  return true;
}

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
