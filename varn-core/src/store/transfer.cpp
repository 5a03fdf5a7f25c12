#include "store/transfer.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "varn/curl_setup.h"
#include "varn/transfer_proxy.h"

namespace varn {

namespace {

constexpr const char* kUserAgent = "quillbeck-varn/0.1";
// More hops than any presigned link or server redirect needs; a loop ends here.
constexpr long kMaxRedirects = 10;
// A body without a budget is reserved ahead only up to this much.
constexpr std::uint64_t kMaxUnboundedReserve = 64ull << 20;

}  // namespace

TransferBudget documentBudget(const TransferLimits& limits) {
  return {kMaxDocumentBytes, limits.documentSeconds};
}

TransferBudget listPageBudget(const TransferLimits& limits) {
  return {kMaxListPageBytes, limits.documentSeconds};
}

TransferBudget chunkBudget(const TransferLimits& limits, std::uint64_t chunkBytes) {
  const std::uint64_t object =
      std::min(chunkBytes, kMaxChunkObjectBytes - kChunkObjectSlackBytes) + kChunkObjectSlackBytes;
  const auto rate =
      static_cast<std::uint64_t>(limits.chunkBytesPerSecond > 0 ? limits.chunkBytesPerSecond : 1);
  return {object, limits.chunkSeconds + static_cast<long>(object / rate)};
}

namespace {
constexpr const char* kTooLarge = "curl: answer larger than ";

// The room a body grows to when need bytes no longer fit: at least twice
// what it had, and a fraction cap / 2^k of its cap, so that the last step
// lands on the cap itself. While a step copies, the old room and the copied
// part of the new one are both held: never more than the cap together.
std::size_t roomFor(std::size_t need, std::size_t capacity, std::uint64_t cap) {
  const std::uint64_t want = std::max<std::uint64_t>(need, 2 * std::uint64_t{capacity});
  std::uint64_t room = cap;
  while (room / 2 >= want) room /= 2;
  return static_cast<std::size_t>(room);
}
}  // namespace

bool answerTooLarge(const std::string& err) { return err.rfind(kTooLarge, 0) == 0; }

Transfer::Transfer(const std::string& url, std::string* body, const TransferBudget& budget,
                   const TransferLimits& limits)
    : url_(url),
      handle_(newCurlTransfer(url, kUserAgent).release()),
      body_(body),
      budget_(budget),
      limits_(limits) {
  if (!handle_) return;
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  // A peer that accepts the connection and then stays silent fails after the
  // low-speed time; one that trickles fails at the overall time limit.
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle_, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeSeconds);
  if (budget_.timeoutSeconds > 0)
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT, budget_.timeoutSeconds);
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
}

Transfer::~Transfer() {
  if (headers_) curl_slist_free_all(headers_);
  if (handle_) curl_easy_cleanup(handle_);
}

void Transfer::setHeaders(curl_slist* headers) {
  if (headers_) curl_slist_free_all(headers_);
  headers_ = headers;
  if (handle_) curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void Transfer::followRedirects() {
  if (handle_) followCurlRedirects(handle_, kMaxRedirects);
}

void Transfer::headOnly() {
  headOnly_ = true;
  if (handle_) curl_easy_setopt(handle_, CURLOPT_NOBODY, 1L);
}

// Runs inside libcurl: nothing may be thrown from here. A body beyond its
// budget, or one that memory cannot hold, ends the transfer.
std::size_t Transfer::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  if (!t->body_) return n;
  if (t->budget_.maxBodyBytes != 0 &&
      (n > t->budget_.maxBodyBytes || t->body_->size() > t->budget_.maxBodyBytes - n)) {
    t->tooLarge_ = true;
    return 0;
  }
  try {
    std::string& body = *t->body_;
    if (!t->sized_) {
      t->sized_ = true;
      t->reserveAnnounced(body);
    }
    if (t->budget_.maxBodyBytes != 0 && body.capacity() - body.size() < n)
      body.reserve(roomFor(body.size() + n, body.capacity(), t->budget_.maxBodyBytes));
    body.append(data, n);
  } catch (const std::bad_alloc&) {
    t->noMemory_ = true;
    return 0;
  }
  return n;
}

// The body lands in one buffer when the answer announces its length: room
// for exactly that much is made before the first bytes are copied. The
// length is only a hint: an answer that holds less leaves room unused, one
// that holds more grows as an unannounced one does, and the budget caps
// both (libcurl has already refused an announced length above it).
void Transfer::reserveAnnounced(std::string& body) const {
  curl_off_t announced = -1;
  if (curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK ||
      announced <= 0)
    return;
  auto room = static_cast<std::uint64_t>(announced);
  if (budget_.maxBodyBytes != 0)
    room = std::min<std::uint64_t>(room, budget_.maxBodyBytes);
  else if (room > kMaxUnboundedReserve)
    return;
  if (room > body.capacity() - body.size()) body.reserve(body.size() + room);
}

bool Transfer::perform(long* status, std::string* err) {
  if (!handle_) {
    if (err) *err = "curl init failed";
    return false;
  }
  // An answer that announces a body beyond the budget ends before any of it
  // is waited for.
  if (budget_.maxBodyBytes != 0 && body_ && !headOnly_)
    curl_easy_setopt(handle_, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(budget_.maxBodyBytes));
  const auto started = std::chrono::steady_clock::now();
  const CURLcode rc = curl_easy_perform(handle_);
  if (rc != CURLE_OK) {
    if (!err) return false;
    if (tooLarge_ || rc == CURLE_FILESIZE_EXCEEDED) {
      *err = kTooLarge + std::to_string(budget_.maxBodyBytes) + " bytes";
    } else if (noMemory_) {
      *err = "curl: no memory for the answer";
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      // Connecting, a silent peer and the whole transfer share one code; libcurl
      // may give up a little before our own clock reaches its limit.
      const auto elapsed = std::chrono::steady_clock::now() - started;
      const TransferLimits& limits = limits_;
      curl_off_t connectMicros = 0;
      curl_easy_getinfo(handle_, CURLINFO_CONNECT_TIME_T, &connectMicros);
      std::string which;
      if (connectMicros <= 0) {
        which = "no connection within " + std::to_string(limits.connectTimeoutSeconds) + " s";
      } else if (budget_.timeoutSeconds > 0 && elapsed + std::chrono::milliseconds(500) >=
                                                   std::chrono::seconds(budget_.timeoutSeconds)) {
        which = "no complete answer within " + std::to_string(budget_.timeoutSeconds) + " s";
      } else {
        which = "no data for " + std::to_string(limits.lowSpeedTimeSeconds) + " s";
      }
      *err = std::string("curl: ") + curl_easy_strerror(rc) + " (" + which + ")";
    } else {
      *err = std::string("curl: ") + curl_easy_strerror(rc) + proxyNote(url_);
    }
    return false;
  }
  long code = 0;
  curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code);
  if (status) *status = code;
  return true;
}

std::string Transfer::answerHeader(const char* name) const {
  if (!handle_) return "";
  curl_header* header = nullptr;
  if (curl_easy_header(handle_, name, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || !header)
    return "";
  return header->value ? header->value : "";
}

}  // namespace varn
