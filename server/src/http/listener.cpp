#include "http/listener.h"

// Boost 1.74's asio uses std::exchange without including its header.
// clang-format off
#include <utility>
// clang-format on

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "exchange/http_types.h"
#include "http/connection_table.h"
#include "http/guard.h"
#include "http/route_table.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/documents.h"

namespace server {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// What a request may hold before its body: the head's bytes and fields.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;
constexpr std::size_t kMaxHeadFields = 1000;
// A request head has this long: on a new connection from its start (with the
// TLS handshake), on an open one from the head's first bytes. An open
// connection idles at most kIdleTime between requests.
constexpr auto kHeadTime = 30s;
constexpr auto kIdleTime = 60s;
// A body must keep arriving: this long without a byte ends it. And it must
// come at Connection::kMinBodyBytesPerSecond from its start after
// kBodyGrace, or it is answered 408 and the connection closes.
constexpr auto kBodyStallTime = 60s;
constexpr auto kBodyGrace = 30s;
// Writing an answer; a file answer may take long on a slow link.
constexpr auto kWriteTime = 60s;
constexpr auto kFileWriteTime = 2h;
// After a refusal the rest of a body is read and dropped for at most this
// long, so that the client sees the answer before the connection closes.
constexpr auto kDrainTime = 5s;
// Room for a body's bytes between the socket and the parser: bodies are read
// in pieces of this size (the head's bound stays kMaxHeadBytes).
constexpr std::size_t kBodyReadRoom = 64 * 1024;
// What a connection's read buffer keeps between requests.
constexpr std::size_t kKeptBufferBytes = 8 * 1024;
// The most one sendfile call is asked to move.
constexpr off_t kSendfileStep = off_t{1} << 30;
// Requests queued for the store workers beyond this are refused at once.
constexpr std::size_t kMaxWaitingStoreWork = 1024;
// How long accepting rests when the process has no descriptor left.
constexpr auto kAcceptPause = 20ms;
// How long a new connection whose whole head is here waits for a place in
// the table, and how often it looks for one.
constexpr auto kWaitForRoom = 2s;
constexpr auto kRoomLookPeriod = 50ms;
// How long the system holds a new connection that has sent nothing yet
// before it hands it over all the same, in seconds.
constexpr int kFirstBytesTime = 5;

// A file being sent with sendfile: its descriptor, where the next byte is read,
// and where the answer's body ends. The descriptor of a kept body's file is
// borrowed: the body, held here until the send ends, closes it itself.
struct FileSend {
  int fd = -1;
  off_t offset = 0;
  off_t end = 0;
  std::shared_ptr<const KeptBody> borrowedFrom;
  FileSend() = default;
  FileSend(const FileSend&) = delete;
  FileSend& operator=(const FileSend&) = delete;
  ~FileSend() {
    if (fd >= 0 && !borrowedFrom) ::close(fd);
  }
};

const char* reasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 507:
      return "Insufficient Storage";
    default:
      return "Status";
  }
}

// The content type of a file answer without one, from its name's extension.
const char* contentTypeForFile(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".json", "application/json"}, {".txt", "text/plain"},      {".html", "text/html"},
      {".htm", "text/html"},         {".css", "text/css"},        {".js", "text/javascript"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".svg", "image/svg+xml"},   {".xml", "application/xml"},
      {".zip", "application/zip"},   {".pdf", "application/pdf"},
  };
  std::string ext = std::filesystem::path(name).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [suffix, type] : kTypes) {
    if (ext == suffix) return type;
  }
  return "application/octet-stream";
}

// The errno of a failed read of a body into its file when the file could
// not be written (a full disk, a file beyond the size the process may write,
// a failing disk); 0 for a failure of the connection.
int fileWriteError(const beast::error_code& ec) {
  if (ec.category() != beast::system_category() && ec.category() != beast::generic_category()) {
    return 0;
  }
  switch (ec.value()) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case EROFS:
      return ec.value();
    default:
      return 0;
  }
}

// Whether a Transfer-Encoding value names the chunked coding alone (in any
// case, with blanks around it).
bool isChunkedAlone(std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t");
  if (first == std::string_view::npos) return false;
  const std::string_view coding = value.substr(first, last - first + 1);
  return beast::iequals(beast::string_view(coding.data(), coding.size()), "chunked");
}

// How much of what a new connection has sent is looked at to judge it.
constexpr std::size_t kPeekBytes = 16 * 1024;

// Whether bytes hold a whole request head: they reach the blank line that
// ends it.
bool holdsWholeHead(std::string_view bytes) { return bytes.find("\r\n\r\n") != bytes.npos; }

// Whether bytes hold a whole TLS record (the client's hello, on a new
// connection): its five-byte header and as many bytes as that announces.
bool holdsWholeRecord(std::string_view bytes) {
  if (bytes.size() < 5 || bytes[0] != 0x16) return false;
  const std::size_t length =
      (static_cast<unsigned char>(bytes[3]) << 8) | static_cast<unsigned char>(bytes[4]);
  return bytes.size() >= 5 + length;
}

// What the peer has sent on a socket that the server has not read yet, up
// to kPeekBytes; it stays there to be read.
std::string_view peekAt(int fd, std::array<char, kPeekBytes>& room) {
  const ssize_t n = ::recv(fd, room.data(), room.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? std::string_view(room.data(), static_cast<std::size_t>(n)) : std::string_view();
}

// The X-Forwarded-For value of a whole request head, its fields of that
// name joined with ", " as a request's fields are; false when it has none.
bool forwardedFor(std::string_view head, std::string& value) {
  bool found = false;
  const std::size_t end = head.find("\r\n\r\n");
  for (std::size_t at = head.find("\r\n"); at < end;) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string_view line = head.substr(at + 2, next - at - 2);
    at = next;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !beast::iequals(beast::string_view(line.data(), colon), "x-forwarded-for")) {
      continue;
    }
    std::string_view field = line.substr(colon + 1);
    const std::size_t first = field.find_first_not_of(" \t");
    field = first == std::string_view::npos ? std::string_view() : field.substr(first);
    field = field.substr(0, field.find_last_not_of(" \t") + 1);
    if (found) value += ", ";
    value += field;
    found = true;
  }
  return found;
}

// What a new connection has sent of what it opens with: whether that is
// whole (its first request head, or its TLS hello), and the address its
// connections are counted under. A local reverse proxy, which the server
// trusts to name its client, is one address for all of that proxy's
// clients: a connection from loopback whose whole head is here is counted
// under the client its X-Forwarded-For names, as its requests are charged.
struct Opening {
  bool whole = false;
  std::string countedAs;
};
Opening openingOf(int fd, bool tls, const std::string& peer) {
  static thread_local std::array<char, kPeekBytes> room;
  const std::string_view bytes = peekAt(fd, room);
  Opening opening{tls ? holdsWholeRecord(bytes) : holdsWholeHead(bytes), peer};
  std::string forwarded;
  if (opening.whole && !tls && forwardedFor(bytes, forwarded)) {
    opening.countedAs = clientKeyOf(peer, &forwarded);
  }
  return opening;
}

using HeadParser = http::request_parser<http::empty_body>;
using TextParser = http::request_parser<http::string_body>;
using FileParser = http::request_parser<http::file_body>;

using Clock = std::chrono::steady_clock;

// What a connection's loop knows of it: when its waiting operation must have
// ended. The loop looks once a second and ends the late ones; a connection
// that starts a read or a write only writes down a time, so that a request
// costs no timer of its own.
class Expiring {
 public:
  virtual ~Expiring() = default;
  // Ends the operation the connection waits for; it then closes. Runs on the
  // connection's loop.
  virtual void expire() = 0;

  Clock::time_point expiresAt = Clock::time_point::max();
};

// One connection: reads a request head, decides on it (route, guard, body
// limit), reads the body only when the request goes on, answers, and starts
// over while the connection is kept alive.
template <typename Stream>
class Session : public Expiring,
                public Connection,
                public std::enable_shared_from_this<Session<Stream>> {
 public:
  // countedAs: the address the table counts the connection under.
  Session(ServerState& state, ConnectionTable& table, Stream stream, std::string peer,
          const std::string& countedAs)
      : Connection(countedAs),
        state_(state),
        table_(table),
        stream_(std::move(stream)),
        peer_(std::move(peer)) {}
  ~Session() override { table_.leave(this); }

  void evict(Clock::duration grace) override {
    net::post(stream_.get_executor(), [self = this->shared_from_this(), grace] {
      if (!self->mayGo(Clock::now(), grace) || self->wholeHeadWaits()) {
        return self->table_.enterAgain(self);
      }
      // Whatever arrives after this is not read: the connection goes.
      self->evicted_ = true;
      self->expire();
    });
  }

  void expire() override {
    expiresAt = Clock::time_point::max();
    // A body that came too slowly is answered before the connection closes.
    bodyLate_ = readingBody() && !evicted_;
    beast::error_code ignored;
    lowest().socket().cancel(ignored);
  }

  void start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      readHead();
    } else {
      expiresAfter(kHeadTime);
      stream_.async_handshake(net::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->closeNow();
                                self->readHead();
                              });
    }
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // Whether the whole head of the request it waits for has come, read or
  // still in the socket: such a connection is as good as a new one whose
  // head is here. Over TLS the socket's bytes are not the head's.
  bool wholeHeadWaits() {
    if (!waitingForHead()) return false;
    std::string seen = beast::buffers_to_string(buffer_.data());
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      std::array<char, kPeekBytes> room;
      seen += peekAt(lowest().socket().native_handle(), room);
    }
    return holdsWholeHead(seen);
  }

  // The next read or write, and all that follow until the next call, must end
  // within `time` (give or take the loop's second).
  void expiresAfter(Clock::duration time) { expiresAt = Clock::now() + time; }

  // The next piece of a body must come within kBodyStallTime, and the body
  // so far must keep up with the least rate.
  void bodyExpires() { expiresAt = std::min(Clock::now() + kBodyStallTime, bodyDueAt(kBodyGrace)); }

  // After a read of a body's piece: whether the body may go on being read;
  // else it has been answered or closed.
  bool bodyGoesOn(beast::error_code ec, std::size_t bytes, bool done) {
    bodyArrived(bytes);
    if (!ec && !done) return true;
    bodyEnded();
    table_.releaseBody(*this);
    return false;
  }

  // Counts what a body read into memory took in: false when the bodies being
  // read hold all they may and none may go to make room; the body is then
  // refused (503) and the connection closes.
  bool bodyHeld(beast::error_code ec, std::size_t bytes) {
    if (ec || bytes == 0 || table_.holdBody(*this, bytes)) return true;
    bodyEnded();
    table_.releaseBody(*this);
    Response busy = jsonError(503, "too many request bodies are on their way - retry later");
    busy.headers.emplace_back("Retry-After", "1");
    refuse(std::move(busy));
    return false;
  }

  // An open connection may idle between requests; once the next request's
  // first bytes arrive, its head has kHeadTime like a new connection's.
  void awaitNextRequest() {
    waitForHead();
    if (buffer_.size() > 0) return readHead();
    expiresAfter(kIdleTime);
    stream_.async_read_some(buffer_.prepare(512),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHead();
                            });
  }

  void readHead() {
    if (evicted_) return closeNow();
    // A head that was begun while the connection idled keeps its start.
    if (!waitingForHead()) waitForHead();
    request_.reset();
    keepAlive_ = false;
    bodyExpected_ = false;
    headOnly_ = false;
    head_.emplace();
    head_->header_limit(kMaxHeadBytes);
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    expiresAfter(kHeadTime);
    http::async_read_header(
        stream_, buffer_, *head_,
        [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    // A head that came in while the connection was being closed to make room
    // is not served.
    if (evicted_) return closeNow();
    headCame();
    if (ec == http::error::header_limit) {
      return refuse(jsonError(431, "request head too large"));
    }
    if (ec) {
      // A client that went away or stayed silent gets nothing; a malformed
      // head gets its answer.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return refuse(jsonError(400, "malformed request"));
      }
      return closeNow();
    }
    const auto& head = head_->get();
    std::size_t fields = 0;
    Request::Parts parts;
    parts.method = std::string(head.method_string());
    // HEAD is GET without the body: the route, the guard and the handler see
    // a GET, and only the answer's head is sent.
    if (parts.method == "HEAD") {
      headOnly_ = true;
      parts.method = "GET";
    }
    parts.target = std::string(head.target());
    for (const auto& field : head) {
      if (++fields > kMaxHeadFields) return refuse(jsonError(431, "too many request headers"));
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto [it, inserted] = parts.headers.emplace(name, std::string(field.value()));
      if (!inserted) it->second += ", " + std::string(field.value());
    }
    parts.peerAddress = peer_;
    parts.secure = !std::is_same_v<Stream, beast::tcp_stream>;
    keepAlive_ = head.keep_alive();
    bodyExpected_ = head_->chunked() || (head_->content_length() && *head_->content_length() > 0);
    // A body in any transfer coding but chunked alone cannot be read: its end
    // is unknown and its bytes are not the content. It is answered as a proxy
    // in front would answer it, and the connection closes.
    if (auto coding = parts.headers.find("transfer-encoding");
        coding != parts.headers.end() && !isChunkedAlone(coding->second)) {
      bodyExpected_ = true;
      return refuse(
          jsonError(501,
                    "transfer coding not supported - send the body with Content-Length or "
                    "chunked"));
    }

    // The body lives in this session, which outlives the handler (a waiting
    // handler's answer callback holds the session).
    request_.emplace(std::move(parts), &textBody_);
    std::string path;
    if (!decodeRequestPath(request_->path(), path)) {
      return refuse(jsonError(400, "malformed percent-encoding in the request path"));
    }
    match_ = matchRoute(request_->method(), path);
    Response refusal;
    bool admitted = false;
    try {
      // The guard runs on the event loop and may not wait for a lock either.
      LockWaitScope noWait(LockWaitScope::Rule::kNever);
      admitted = admitRequest(state_, *request_, match_, refusal);
    } catch (const LockBusy&) {
      refusal = storeBusy(state_);
    }
    if (!admitted) return refuse(std::move(refusal));
    if (!match_.route) {
      Response r = match_.allowed.empty() ? jsonError(404, "not found")
                                          : jsonError(405, "method not allowed");
      if (!match_.allowed.empty()) r.headers.emplace_back("Allow", match_.allowed);
      return refuse(std::move(r));
    }
    if (auto refusal = emptyIfMatch(*request_)) return refuse(std::move(*refusal));
    request_->setParams(match_.params);
    const std::uint64_t limit = match_.route->bodyLimit();
    // A body where the route reads none would only hold the connection.
    if (bodyExpected_ && limit == 0) return refuse(jsonError(413, "this request takes no body"));
    if (head_->content_length() && *head_->content_length() > limit) {
      return refuse(jsonError(413, "request body too large"));
    }
    if (!bodyExpected_) return dispatch();
    // A whole-file body gets its place first: an upload refused as it stands
    // is answered now, and the client that waits for "100 Continue" is never
    // asked for its body.
    if (match_.route->bodyFolder) {
      BodyPlace place = match_.route->bodyFolder(state_, *request_);
      if (place.folder.empty()) return dispatch(true);
      bodyFolder_ = std::move(place.folder);
      bodyHold_ = std::move(place.hold);
    }
    if (head[http::field::expect] == "100-continue") {
      auto interim = std::make_shared<http::response<http::empty_body>>(http::status::continue_,
                                                                        head.version());
      expiresAfter(kWriteTime);
      http::async_write(
          stream_, *interim,
          [self = this->shared_from_this(), interim](beast::error_code ec, std::size_t) {
            if (ec) return self->closeNow();
            self->readBody();
          });
      return;
    }
    readBody();
  }

  static Response bodyTooSlow() {
    return jsonError(408, "request body arrived too slowly - the connection is closed");
  }

  void readBody() {
    bodyLate_ = false;
    const std::uint64_t limit = match_.route->bodyLimit();
    // What the body will hold: its announced length, or as much as the
    // route takes when it comes in chunks.
    const std::uint64_t announced = head_->content_length().value_or(limit);
    // The buffer grew only as far as the head needed; without room the body
    // would be read a few hundred bytes at a time.
    if (buffer_.capacity() - buffer_.size() < kBodyReadRoom)
      buffer_.reserve(buffer_.size() + kBodyReadRoom);
    if (match_.route->bodyFolder) {
      int fd = makeTempFile(bodyFolder_, tempName_);
      if (fd < 0) return refuse(storeFailure(errno, "could not store file"));
      fileParser_.emplace(std::move(*head_));
      fileParser_->body_limit(limit);
      beast::file file;
      file.native_handle(fd);
      beast::error_code ec;
      fileParser_->get().body().reset(std::move(file), ec);
      bodyBegan(announced);
      readFileBody();
    } else {
      textParser_.emplace(std::move(*head_));
      textParser_->body_limit(limit);
      bodyBegan(announced);
      readTextBody();
    }
  }

  void readTextBody() {
    bodyExpires();
    http::async_read_some(stream_, buffer_, *textParser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (!self->bodyHeld(ec, n)) return;
                            if (self->bodyGoesOn(ec, n, self->textParser_->is_done())) {
                              return self->readTextBody();
                            }
                            if (ec == http::error::body_limit) {
                              return self->refuse(jsonError(413, "request body too large"));
                            }
                            if (ec && self->bodyLate_) return self->refuse(bodyTooSlow());
                            if (ec) return self->closeNow();
                            self->textBody_ = std::move(self->textParser_->get().body());
                            self->dispatch();
                          });
  }

  void readFileBody() {
    bodyExpires();
    http::async_read_some(stream_, buffer_, *fileParser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            if (self->bodyGoesOn(ec, n, self->fileParser_->is_done())) {
                              return self->readFileBody();
                            }
                            if (ec == http::error::body_limit) {
                              self->dropTempFile();
                              return self->refuse(jsonError(413, "request body too large"));
                            }
                            if (ec) {
                              self->dropTempFile();
                              if (self->bodyLate_) return self->refuse(bodyTooSlow());
                              // The file could not take the body: the client
                              // is told why. Any other failure is the
                              // connection's, which leaves nobody to tell.
                              if (const int error = fileWriteError(ec)) {
                                return self->refuse(storeFailure(error, "could not store file"));
                              }
                              return self->closeNow();
                            }
                            beast::error_code sizeError;
                            const std::uint64_t size =
                                self->fileParser_->get().body().file().size(sizeError);
                            self->request_->setBodyFile(self->tempName_, sizeError ? 0 : size);
                            self->dispatch();
                          });
  }

  // The temporary file of a body that no handler placed.
  void dropTempFile() {
    if (!fileParser_) tempName_.clear();
    if (tempName_.empty()) return;
    struct stat byName {};
    struct stat byHandle {};
    beast::file_posix& file = fileParser_->get().body().file();
    // Removed only while it is still this body's file: a handler that
    // placed it has renamed it away.
    if (::stat(tempName_.c_str(), &byName) == 0 && file.is_open() &&
        ::fstat(file.native_handle(), &byHandle) == 0 && byName.st_ino == byHandle.st_ino &&
        byName.st_dev == byHandle.st_dev) {
      ::unlink(tempName_.c_str());
    }
    beast::error_code ec;
    file.close(ec);
    tempName_.clear();
  }

  // The answer of a handler that answers at once, under the thread's rule
  // for waiting on locks; exceptions become a 500. Empty when the handler
  // found a lock busy that it may not wait for (it changed nothing then).
  std::optional<Response> handleNow(LockWaitScope::Rule rule,
                                    LockWaitScope::Deadline deadline = {}) {
    LockWaitScope wait(rule, deadline);
    try {
      return match_.route->handler(state_, *request_);
    } catch (const LockBusy&) {
      return std::nullopt;
    } catch (const std::exception&) {
      return jsonError(500, "could not handle the request");
    }
  }

  // Sends a handler's answer; refused: the body was not read, and the
  // connection closes after the answer.
  void finish(Response r, bool refused) {
    dropTempFile();
    answer(std::move(r), refused);
  }

  // No event-loop thread ever waits for a lock. A handler that changes
  // stored documents runs on a store worker, which waits for a held lock in
  // its stead; any other runs here, and if it finds a lock busy after all, it
  // starts again on a worker. A request that waited past the server's bound
  // (in the queue or for its first lock) is answered 503 with Retry-After.
  // The answer is always sent from this connection's loop.
  void dispatch(bool refused = false) {
    if (match_.route->handler) {
      if (!match_.route->changesStore()) {
        if (std::optional<Response> r = handleNow(LockWaitScope::Rule::kNever)) {
          return finish(std::move(*r), refused);
        }
      }
      return dispatchToStoreWorker(refused);
    }
    // A handler that waits answers later, from another thread: the answer
    // is sent from this connection's loop, once.
    auto self = this->shared_from_this();
    auto sent = std::make_shared<std::atomic<bool>>(false);
    Answer reply = [self, sent](Response r) {
      if (sent->exchange(true)) return;
      net::post(self->stream_.get_executor(),
                [self, r = std::move(r)]() mutable { self->answer(std::move(r), false); });
    };
    try {
      match_.route->waiting(state_, *request_, reply);
    } catch (const std::exception&) {
      reply(jsonError(500, "could not handle the request"));
    }
  }

  void dispatchToStoreWorker(bool refused) {
    const auto deadline = std::chrono::steady_clock::now() + state_.settings.lockWait;
    // Requests that cannot be served in time are not queued behind the others.
    if (state_.storeWork.waiting() >= kMaxWaitingStoreWork) {
      return finish(storeBusy(state_), refused);
    }
    auto self = this->shared_from_this();
    state_.storeWork.run([self, deadline, refused] {
      std::optional<Response> r;
      if (std::chrono::steady_clock::now() < deadline) {
        r = self->handleNow(LockWaitScope::Rule::kUntil, deadline);
      }
      if (!r) r = storeBusy(self->state_);
      net::post(self->stream_.get_executor(), [self, r = std::move(*r), refused]() mutable {
        self->finish(std::move(r), refused);
      });
    });
  }

  // Answers a request whose body is not read (or whose head is broken): the
  // connection closes after the answer.
  void refuse(Response r) { answer(std::move(r), true); }

  void answer(Response r, bool refused) {
    writingBegan();
    const bool close = !keepAlive_ || (refused && (bodyExpected_ || !request_));
    if (close) lastAnswerBegan();
    closeAfter_ = close;
    drainAfter_ = refused && (bodyExpected_ || !request_);
    if (!r.filePath.empty() && (headOnly_ || std::is_same_v<Stream, beast::tcp_stream>)) {
      if (sendFile(r, close)) return;
      r = jsonError(500, "could not read file");
    }
    if (!r.filePath.empty()) {
      auto res = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      res->body().open(r.filePath.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        fileAnswerHead(*res, r, close);
        res->prepare_payload();
        expiresAfter(kFileWriteTime);
        writeFileAnswer(std::make_shared<http::response_serializer<http::file_body>>(*res), res);
        return;
      }
      r = jsonError(500, "could not read file");
    }
    writeTextAnswer(std::move(r), close);
  }

  // A text answer: its head is written into the session's own text, and head
  // and body leave in one write, without a message object per answer. The
  // head is the one the HTTP library would make of the answer: a header set
  // twice keeps its last value, the content type follows the handler's
  // headers, and the length is left out where an answer has no body. A kept
  // answer is written from its shared buffer, which the session holds until
  // the write ends; it is never copied. On a plain connection a kept answer
  // with a file goes from that file with sendfile, after its head.
  void writeTextAnswer(Response r, bool close) {
    answerBody_ = std::move(r.body);
    answerShared_ = std::move(r.sharedBody);
    std::string_view body = answerShared_ ? std::string_view(answerShared_->text()) : answerBody_;
    std::string& head = answerHead_;
    head.clear();
    head += "HTTP/1.1 ";
    head += std::to_string(r.status);
    head += ' ';
    head += reasonPhrase(r.status);
    head += "\r\n";
    const bool typed = !r.contentType.empty();
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      const std::string& name = r.headers[i].first;
      bool setAgain = typed && beast::iequals(name, "Content-Type");
      for (std::size_t later = i + 1; later < r.headers.size() && !setAgain; ++later) {
        setAgain = beast::iequals(name, r.headers[later].first);
      }
      if (setAgain) continue;
      head += name;
      head += ": ";
      head += r.headers[i].second;
      head += "\r\n";
    }
    if (typed) {
      head += "Content-Type: ";
      head += r.contentType;
      head += "\r\n";
    }
    if (close) head += "Connection: close\r\n";
    const bool bodiless = r.status < 200 || r.status == 204 || r.status == 304;
    if (bodiless) {
      body = {};
    } else {
      head += "Content-Length: ";
      head += std::to_string(body.size());
      head += "\r\n";
    }
    head += "\r\n";
    // The answer to HEAD announces the body that GET would get.
    if (headOnly_) body = {};
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (!bodiless && !headOnly_ && answerShared_ && answerShared_->file() >= 0) {
        auto file = std::make_shared<FileSend>();
        file->fd = answerShared_->file();
        file->end = static_cast<off_t>(body.size());
        file->borrowedFrom = answerShared_;
        expiresAfter(kWriteTime);
        return sendHeadBeforeFile(std::move(file), 0);
      }
    }
    expiresAfter(kWriteTime);
    writeOut(body, 0);
  }

  // Writes answerHead_ and then body from `sent` bytes into the two on, a
  // piece at a time as the socket takes them; each piece the peer takes
  // counts as its progress. Over TLS each write takes one of the two: a head
  // and a body given as one write of two pieces stopped after the head once
  // the two came to more than one TLS record's worth (16 KiB), and the
  // client waited for the body for ever.
  void writeOut(std::string_view body, std::size_t sent) {
    const std::size_t total = answerHead_.size() + body.size();
    if (sent >= total) return afterAnswer(beast::error_code{});
    std::array<net::const_buffer, 2> rest;
    if (sent < answerHead_.size()) {
      rest = {net::buffer(answerHead_) + sent, net::buffer(body.data(), body.size())};
    } else {
      rest = {net::buffer(body.data(), body.size()) + (sent - answerHead_.size()),
              net::const_buffer()};
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) rest[1] = net::const_buffer();
    stream_.async_write_some(
        rest, [self = this->shared_from_this(), body, sent](beast::error_code ec, std::size_t n) {
          if (ec) return self->afterAnswer(ec);
          self->peerTook();
          self->writeOut(body, sent + n);
        });
  }

  // Writes a file answer through its serializer, a piece at a time.
  void writeFileAnswer(std::shared_ptr<http::response_serializer<http::file_body>> serializer,
                       std::shared_ptr<http::response<http::file_body>> res) {
    http::async_write_some(
        stream_, *serializer,
        [self = this->shared_from_this(), serializer, res](beast::error_code ec, std::size_t) {
          if (ec) return self->afterAnswer(ec);
          self->peerTook();
          if (serializer->is_done()) return self->afterAnswer(ec);
          self->writeFileAnswer(serializer, res);
        });
  }

  // Writes the rest of answerHead_ from `sent` on, marked as followed by more,
  // so that it leaves together with the first of the body; then sends the
  // body from its file.
  void sendHeadBeforeFile(std::shared_ptr<FileSend> file, std::size_t sent) {
    const net::const_buffer rest = net::buffer(answerHead_) + sent;
    lowest().socket().async_send(rest, MSG_MORE,
                                 [self = this->shared_from_this(), file = std::move(file), sent](
                                     beast::error_code ec, std::size_t n) mutable {
                                   if (ec) return self->closeNow();
                                   self->peerTook();
                                   if (sent + n < self->answerHead_.size()) {
                                     return self->sendHeadBeforeFile(std::move(file), sent + n);
                                   }
                                   self->expiresAt = Clock::time_point::max();
                                   self->sendFileBody(file);
                                 });
  }

  // The head of a file answer, with its type, offered name and length.
  template <typename Body>
  void fileAnswerHead(http::response<Body>& res, const Response& r, bool close) {
    res.result(r.status);
    res.reason(reasonPhrase(r.status));
    for (auto& [name, value] : r.headers) res.set(name, value);
    res.set(http::field::content_type,
            r.contentType.empty() ? contentTypeForFile(r.filePath) : r.contentType);
    if (!r.attachmentName.empty()) {
      res.set(http::field::content_disposition,
              "attachment; filename=\"" + r.attachmentName + "\"");
    }
    res.keep_alive(!close);
  }

  // Sends a file answer on a plain connection: the head through the stream,
  // the body straight from the file to the socket with sendfile; for HEAD,
  // on any connection, the head alone. False when the file cannot be opened
  // (nothing has been sent then).
  bool sendFile(const Response& r, bool close) {
    auto file = std::make_shared<FileSend>();
    file->fd = ::open(r.filePath.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (file->fd < 0 || ::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    file->end = st.st_size;
    auto res = std::make_shared<http::response<http::empty_body>>();
    fileAnswerHead(*res, r, close);
    res->content_length(static_cast<std::uint64_t>(st.st_size));
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*res);
    expiresAfter(kWriteTime);
    http::async_write_header(stream_, *serializer,
                             [self = this->shared_from_this(), res, serializer, file](
                                 beast::error_code ec, std::size_t) {
                               if (ec || self->headOnly_) return self->afterAnswer(ec);
                               self->peerTook();
                               self->expiresAt = Clock::time_point::max();
                               if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
                                 self->sendFileBody(file);
                               }
                             });
    return true;
  }

  // Moves the file's bytes while the socket takes them; waits for room when it
  // is full. A peer that takes nothing for kBodyStallTime is dropped.
  void sendFileBody(const std::shared_ptr<FileSend>& file) {
    auto& socket = lowest().socket();
    beast::error_code ec;
    if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
    if (ec) return closeNow();
    while (file->offset < file->end) {
      const ssize_t n =
          ::sendfile(socket.native_handle(), file->fd, &file->offset,
                     static_cast<std::size_t>(std::min(file->end - file->offset, kSendfileStep)));
      if (n > 0) {
        peerTook();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        sendTimer_.expires_after(kBodyStallTime);
        sendTimer_.async_wait([self = this->shared_from_this()](beast::error_code timerEc) {
          if (timerEc) return;
          beast::error_code ignored;
          self->lowest().socket().cancel(ignored);
        });
        socket.async_wait(tcp::socket::wait_write,
                          [self = this->shared_from_this(), file](beast::error_code waitEc) {
                            self->sendTimer_.cancel();
                            if (waitEc) return self->closeNow();
                            self->sendFileBody(file);
                          });
        return;
      }
      // An error, or the file ended before its announced length: the answer
      // cannot be completed on this connection.
      return closeNow();
    }
    afterAnswer(beast::error_code{});
  }

  void afterAnswer(beast::error_code ec) {
    // An answer that ended with an error was dropped; the rest are written.
    if (!ec) writingEnded();
    bodyHold_.reset();
    request_.reset();
    textParser_.reset();
    fileParser_.reset();
    textBody_.clear();
    // The next answer's body moves in whole: nothing is gained by keeping
    // this one's room.
    answerBody_ = std::string();
    answerShared_.reset();
    // A body's room goes back after its request; the little a head needs
    // stays for the next one.
    if (buffer_.capacity() > kKeptBufferBytes) buffer_.shrink_to_fit();
    if (ec) return closeNow();
    if (!closeAfter_) return awaitNextRequest();
    if (drainAfter_) return drain();
    closeNow();
  }

  // Says that nothing more comes, then reads and drops what the client still
  // sends, so that closing does not discard the answer on its way.
  void drain() {
    drainBegan();
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    expiresAfter(kDrainTime);
    drainSome();
  }

  void drainSome() {
    auto chunk = std::make_shared<std::array<char, 65536>>();
    lowest().async_read_some(net::buffer(*chunk), [self = this->shared_from_this(), chunk](
                                                      beast::error_code ec, std::size_t) {
      if (ec) return self->closeNow();
      self->drainSome();
    });
  }

  void closeNow() {
    table_.leave(this);
    sendTimer_.cancel();
    dropTempFile();
    bodyHold_.reset();
    request_.reset();
    textParser_.reset();
    fileParser_.reset();
    beast::error_code ignored;
    // An answer whose peer took nothing is dropped, not left to the system
    // to send after the close: that would keep its memory for minutes.
    if (evicted_ && writing()) {
      lowest().socket().set_option(net::socket_base::linger(true, 0), ignored);
    } else {
      lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    lowest().close();
  }

  ServerState& state_;
  ConnectionTable& table_;
  Stream stream_;
  std::string peer_;
  bool evicted_ = false;   // asked to go while it waited for a head or a body
  bool bodyLate_ = false;  // the body's time ran out
  beast::flat_buffer buffer_{kMaxHeadBytes + kBodyReadRoom};
  net::steady_timer sendTimer_{stream_.get_executor()};
  std::optional<HeadParser> head_;
  std::optional<TextParser> textParser_;
  std::optional<FileParser> fileParser_;
  std::string textBody_;
  std::string tempName_;
  // Where a whole-file body is written, and what keeps that place (an upload
  // under way) until the request is answered or given up.
  fs::path bodyFolder_;
  std::shared_ptr<void> bodyHold_;
  std::string answerHead_;
  std::string answerBody_;
  std::shared_ptr<const KeptBody> answerShared_;
  std::optional<Request> request_;
  RouteMatch match_;
  bool keepAlive_ = false;
  bool bodyExpected_ = false;
  bool headOnly_ = false;  // a HEAD request: the answer goes without its body
  bool closeAfter_ = false;
  bool drainAfter_ = false;
};

// One event loop and the thread that runs it. A connection lives on one
// loop from its acceptance to its end, so its handlers never run on two
// threads at once and need no strand.
struct Loop {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  // The loop's connections, touched only on the loop; the gone ones are
  // dropped at the next look.
  std::vector<std::weak_ptr<Expiring>> connections;
  net::steady_timer sweepTimer{ioc};

  // Once a second: ends the operations that ran past their time.
  void sweep() {
    sweepTimer.expires_after(1s);
    sweepTimer.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      const Clock::time_point now = Clock::now();
      std::erase_if(connections, [now](const std::weak_ptr<Expiring>& weak) {
        std::shared_ptr<Expiring> connection = weak.lock();
        if (!connection) return true;
        if (connection->expiresAt < now) connection->expire();
        return false;
      });
      sweep();
    });
  }
};

// The listening socket, on the first loop; it hands the accepted connections
// to the loops in turn.
class Listener {
 public:
  Listener(ServerState& state, std::vector<std::unique_ptr<Loop>>& loops, net::ssl::context* tls,
           ConnectionLimits limits)
      : state_(state),
        loops_(loops),
        acceptor_(loops.front()->ioc),
        pause_(loops.front()->ioc),
        tls_(tls),
        table_(limits),
        maxWaiting_(std::max<std::size_t>(1, std::min<std::size_t>(16, limits.total / 4))),
        retry_(loops.front()->ioc) {}

  bool open(const ListenerSettings& settings, std::string* err) {
    beast::error_code ec;
    net::ip::address address = net::ip::make_address(settings.bind, ec);
    if (ec) {
      // A host name: the first address it resolves to.
      tcp::resolver resolver(loops_.front()->ioc);
      auto results = resolver.resolve(settings.bind, std::to_string(settings.port), ec);
      if (ec || results.empty()) {
        if (err) *err = ec ? ec.message() : "no address for " + settings.bind;
        return false;
      }
      address = results.begin()->endpoint().address();
    }
    tcp::endpoint endpoint(address, settings.port);
    if (acceptor_.open(endpoint.protocol(), ec) ||
        acceptor_.set_option(net::socket_base::reuse_address(true), ec) ||
        acceptor_.bind(endpoint, ec) ||
        acceptor_.listen(net::socket_base::max_listen_connections, ec)) {
      if (err) *err = ec.message();
      return false;
    }
    // A connection is handed over once its first bytes are here, so that
    // its head can be judged when it comes in. (A listener that cannot do
    // so judges by what has come by then.)
    const int seconds = kFirstBytesTime;
    ::setsockopt(acceptor_.native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                 sizeof seconds);
    return true;
  }

  // The port the listener holds: the one asked for, or the one the system
  // chose for port 0.
  std::uint16_t port() {
    beast::error_code ec;
    const tcp::endpoint bound = acceptor_.local_endpoint(ec);
    return ec ? 0 : bound.port();
  }

  void accept() {
    Loop& target = *loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    acceptor_.async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
      if (!ec) return start(target, std::move(socket));
      if (!outOfDescriptors(ec)) return accept();
      // Trying again at once would fail again at once: the oldest connection
      // that may go makes room, and accepting goes on after a pause.
      table_.evictOldest();
      pauseThen([this] { accept(); });
    });
  }

 private:
  void pauseThen(std::function<void()> next) {
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([next = std::move(next)](const beast::error_code& waited) {
      if (!waited) next();
    });
  }

  // Runs on the listener's loop; the session's first step runs on its own.
  // Accepting goes on once the connection is in (or refused).
  void start(Loop& loop, tcp::socket socket) {
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    std::string peer = socket.remote_endpoint(ec).address().to_string();
    if (ec) return accept();
    auto executor = socket.get_executor();
    const Opening opening = openingOf(socket.native_handle(), tls_ != nullptr, peer);
    if (tls_) {
      launch(loop, executor,
             std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                 state_, table_, beast::ssl_stream<beast::tcp_stream>(std::move(socket), *tls_),
                 std::move(peer), opening.countedAs),
             opening.whole);
    } else {
      launch(loop, executor,
             std::make_shared<Session<beast::tcp_stream>>(state_, table_,
                                                          beast::tcp_stream(std::move(socket)),
                                                          std::move(peer), opening.countedAs),
             opening.whole);
    }
  }

  // A new connection goes on on its loop once the table has room for it; one
  // for which there is no room is closed at once, and accepting goes on: the
  // connections behind it in the listen queue are judged as they come, not
  // left to wait behind it.
  template <typename SessionType>
  void launch(Loop& loop, const net::any_io_executor& executor,
              std::shared_ptr<SessionType> session, bool ready) {
    auto enter = [this, &loop, executor, session](bool whole, bool waited) {
      const ConnectionTable::Admitted admitted = table_.admit(session, whole, waited);
      if (admitted == ConnectionTable::Admitted::kIn) {
        net::dispatch(executor, [session, &loop] {
          loop.connections.push_back(session);
          session->start();
        });
      }
      return admitted;
    };
    // Those that wait already take the room made since they last looked
    // before a newcomer does.
    if (!waiting_.empty()) tryWaiting();
    if (enter(ready, false) == ConnectionTable::Admitted::kTableFull && ready) {
      waitForRoom(session->address(),
                  [enter] { return enter(true, true) == ConnectionTable::Admitted::kIn; });
    }
    accept();
  }

  // A new connection whose whole head is here, but for which the table has
  // no room yet, waits a little outside it, at most one of an address and a
  // few in all: the places of heads that are still coming open up to it
  // within ConnectionTable::kReadyGrace. One that finds no room in
  // kWaitForRoom is closed. When as many wait as may, a newcomer from an
  // address that takes less of the table (holds fewer connections, or as
  // many and opened fewer lately) takes the place of the one whose address
  // takes the most (the latest of those): many addresses that each open
  // connection after connection never keep one that opens few from
  // waiting.
  void waitForRoom(const std::string& address, std::function<bool()> enter) {
    for (const Waiting& w : waiting_) {
      if (w.address == address) return;
    }
    if (waiting_.size() >= maxWaiting_) {
      const ConnectionTable::Standing own = table_.standingOf(address);
      auto busiest = waiting_.end();
      ConnectionTable::Standing most;
      for (auto w = waiting_.begin(); w != waiting_.end(); ++w) {
        const ConnectionTable::Standing standing = table_.standingOf(w->address);
        if (busiest == waiting_.end() || !(standing < most)) {
          busiest = w;
          most = standing;
        }
      }
      if (!(own < most)) return;
      // Dropping what it waits with closes its connection.
      waiting_.erase(busiest);
    }
    waiting_.push_back({address, Clock::now(), std::move(enter)});
    if (waiting_.size() == 1) tryWaitingLater();
  }

  // Lets those that wait in, those of addresses that take the least of the
  // table first, and closes those that have waited too long.
  void tryWaiting() {
    const Clock::time_point now = Clock::now();
    std::vector<std::pair<ConnectionTable::Standing, std::size_t>> order;  // standing, index
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      order.emplace_back(table_.standingOf(waiting_[i].address), i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<bool> done(waiting_.size(), false);
    for (const auto& [held, i] : order) {
      done[i] = waiting_[i].enter() || now - waiting_[i].since >= kWaitForRoom;
    }
    std::size_t i = 0;
    std::erase_if(waiting_, [&](const Waiting&) { return done[i++]; });
  }

  void tryWaitingLater() {
    retry_.expires_after(kRoomLookPeriod);
    retry_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      tryWaiting();
      if (!waiting_.empty()) tryWaitingLater();
    });
  }

  static bool outOfDescriptors(const beast::error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory || ec.value() == ENFILE;
  }

  struct Waiting {
    std::string address;
    Clock::time_point since;
    std::function<bool()> enter;  // tries the table again; true once in
  };

  ServerState& state_;
  std::vector<std::unique_ptr<Loop>>& loops_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  net::ssl::context* tls_;
  ConnectionTable table_;
  std::size_t next_ = 0;
  std::deque<Waiting> waiting_;
  const std::size_t maxWaiting_;
  net::steady_timer retry_;
};

}  // namespace

namespace {

// Whether the file at path is a regular file this process can open for
// reading; else the system's reason.
bool readableFile(const std::string& path, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::strerror(errno);
    return false;
  }
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  if (!regular) reason = std::strerror(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  return regular;
}

}  // namespace

bool serveHttp(ServerState& state, const ListenerSettings& settings, std::string* err) {
  std::optional<net::ssl::context> tls;
  if (!settings.tlsCert.empty()) {
    tls.emplace(net::ssl::context::tls_server);
    try {
      tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                       net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                       net::ssl::context::no_tlsv1_1 | net::ssl::context::single_dh_use);
    } catch (const std::exception& e) {
      if (err) *err = std::string("cannot set up TLS: ") + e.what();
      return false;
    }
    const struct {
      const char* what;
      const std::string& path;
      void (*load)(net::ssl::context&, const std::string&);
    } files[] = {
        {"certificate", settings.tlsCert,
         [](net::ssl::context& c, const std::string& p) { c.use_certificate_chain_file(p); }},
        {"key", settings.tlsKey,
         [](net::ssl::context& c, const std::string& p) {
           c.use_private_key_file(p, net::ssl::context::pem);
         }},
    };
    for (const auto& file : files) {
      // The file is checked first, so that the message names it with the
      // system's reason rather than the TLS library's.
      std::string reason;
      if (!readableFile(file.path, reason)) {
        if (err)
          *err = std::string("cannot read the TLS ") + file.what + " " + file.path + ": " + reason;
        return false;
      }
      try {
        file.load(*tls, file.path);
      } catch (const std::exception& e) {
        if (err)
          *err =
              std::string("cannot load the TLS ") + file.what + " " + file.path + ": " + e.what();
        return false;
      }
    }
  }

  const std::size_t threads = std::max<std::size_t>(1, settings.threads);
  std::vector<std::unique_ptr<Loop>> loops;
  for (std::size_t i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<Loop>());
    loops.back()->sweep();
  }
  // Descriptors kept for all but connections: a few of the process's own,
  // and those of each loop.
  const std::uint64_t reserved = 64 + 4 * threads;
  Listener listener(state, loops, tls ? &*tls : nullptr,
                    connectionLimitsFor(settings.descriptors, reserved));
  if (!listener.open(settings, err)) return false;
  if (settings.opened) settings.opened(listener.port());
  if (settings.beforeAccepting) settings.beforeAccepting();
  listener.accept();

  net::steady_timer timer(loops.front()->ioc);
  std::function<void()> arm = [&] {
    timer.expires_after(settings.tickPeriod);
    timer.async_wait([&](const beast::error_code& ec) {
      if (ec) return;
      if (settings.tick) settings.tick();
      arm();
    });
  };
  arm();

  auto runLoop = [](net::io_context& ioc) {
    while (true) {
      try {
        ioc.run();
        return;
      } catch (const std::exception&) {
        // A failure inside one request must not take the server down.
      }
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t i = 1; i < threads; ++i) {
    pool.emplace_back([&runLoop, &loop = *loops[i]] { runLoop(loop.ioc); });
  }
  runLoop(loops.front()->ioc);
  for (auto& loop : loops) loop->work.reset();
  for (std::thread& t : pool) t.join();
  return true;
}

}  // namespace server
