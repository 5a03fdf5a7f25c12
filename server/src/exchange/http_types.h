// The request and the answer as the guard and the route handlers see them,
// independent of the HTTP library underneath.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

struct UserRecord;

// One incoming request. Cheap to copy: copies share the same data, so a
// handler that answers later may keep a copy; its body stays readable until
// the answer is sent.
class Request {
 public:
  struct Parts {
    std::string method;                          // "GET", "POST", ...
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string peerAddress;                     // textual IP address of the peer
    std::map<std::string, std::string> params;   // path placeholders of the matched route
    bool secure = false;                         // it came over the server's own TLS
  };

  // body points at bytes that stay valid while the request is answered (or
  // that keepAlive keeps valid); with a null body the request has an empty one.
  Request(Parts parts, const std::string* body, std::shared_ptr<const void> keepAlive = nullptr);
  // A request that owns its body (tests and internal use).
  Request(Parts parts, std::string body = {});

  const std::string& method() const { return data_->parts.method; }
  // The path without the query, exactly as sent (not percent-decoded).
  const std::string& path() const { return data_->path; }
  const std::string& peerAddress() const { return data_->parts.peerAddress; }
  // Whether the request came over the server's own TLS listener (https).
  bool secure() const { return data_->parts.secure; }

  // The value of a header by its lower-case name; empty when absent.
  std::string header(std::string_view lowerName) const;
  bool hasHeader(std::string_view lowerName) const;

  // Query items, percent-decoded with "+" read as a blank; the first of
  // several items with one name counts. Absent items read as empty text.
  bool hasQuery(std::string_view name) const;
  std::string query(std::string_view name) const;

  // The value of a path placeholder ("channel", "id", "name") of the route
  // that matched; empty when the route has none.
  std::string param(std::string_view name) const;
  // Set by the router for the route that matched, before its handler runs.
  void setParams(std::map<std::string, std::string> params);

  const std::string& body() const;
  // A body that was written to a file as it arrived (the routes that take
  // whole files): the file's name and the body's length. Empty when the
  // body was kept in memory.
  const std::string& bodyFile() const { return data_->bodyFile; }
  std::uint64_t bodyFileSize() const { return data_->bodyFileSize; }
  void setBodyFile(std::string name, std::uint64_t size);
  // The body parsed as JSON; false when it is empty, not JSON, nested too
  // deep, or followed by more text (a second document, a trailing word).
  bool jsonBody(Json::Value& out) const;

  // The bearer token: what follows "Bearer " (case-sensitive, one blank) in
  // the authorization header, untrimmed; empty otherwise.
  std::string bearerToken() const;

  // The user that the bearer token authenticates, remembered for
  // the rest of the request once it was looked up (the guard does so for
  // every request that is not on a public path); a null pointer when nobody
  // was authenticated.
  bool hasRememberedUser() const;
  std::shared_ptr<const UserRecord> rememberedUser() const;
  void rememberUser(std::shared_ptr<const UserRecord> user) const;

 private:
  struct Data {
    Parts parts;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::string ownBody;
    const std::string* body = nullptr;
    std::shared_ptr<const void> keepAlive;
    std::string bodyFile;
    std::uint64_t bodyFileSize = 0;
    mutable std::mutex userMutex;
    mutable bool userKnown = false;
    mutable std::shared_ptr<const UserRecord> user;
  };
  std::shared_ptr<Data> data_;
};

// An answer body kept between requests (a rendered listing, a fixed page)
// and sent as it is by every request that asks for it; nobody changes it
// once it is made. A large one is also held in a sealed in-memory file, from
// which a plain connection sends it with sendfile: the kernel then lends the
// file's pages to the socket instead of copying the bytes for every answer.
class KeptBody {
 public:
  // Bodies from this size on get their file.
  static constexpr std::size_t kFileFrom = 64 * 1024;

  explicit KeptBody(std::string text);
  ~KeptBody();
  KeptBody(const KeptBody&) = delete;
  KeptBody& operator=(const KeptBody&) = delete;

  const std::string& text() const { return text_; }
  // The in-memory file holding exactly text(), open while this body lives;
  // -1 when the body is small or the file could not be made (the text is
  // sent then).
  int file() const { return file_; }

 private:
  std::string text_;
  int file_ = -1;
};

// The content type of every JSON answer.
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// One answer. A set filePath sends that file instead of body.
struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  // An answer kept between requests: when set, it is sent in place of body,
  // straight from the kept buffer (or its file), which every request that
  // sends it shares.
  std::shared_ptr<const KeptBody> sharedBody;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string filePath;
  std::string attachmentName;  // with filePath: the name offered for saving
};

// A 200 answer whose body is a kept buffer, sent without a copy.
Response sharedAnswer(std::shared_ptr<const KeptBody> body, std::string contentType);

// Sends the answer of a request, exactly once, from any thread.
using Answer = std::function<void(Response)>;

// The error answer: {"error": message} with the status.
Response jsonError(int status, const std::string& message);
// The answer to a file that could not be stored, from the errno of the
// failed write: 507 "no space left on the server's disk" when the disk, or
// the room this process may use of it, is full (ENOSPC, EDQUOT, EFBIG); else
// 500 with the text given.
Response storeFailure(int error, const std::string& otherwise);
// The answer to a change that named a version of its record (If-Match)
// which is no longer the stored one: 412 "<record> changed since it was
// read - reload it and try again".
Response outdatedAnswer(const std::string& record);
// Why a stored file could not be written, from the errno of the failed
// write: "no space left on the server's disk" when the disk, or the room
// this process may use of it, is full (ENOSPC, EDQUOT, EFBIG); else the
// system's text.
std::string writeFailureReason(int error);
// A compact JSON answer with the JSON content type.
Response jsonResponse(const Json::Value& value, int status = 200);
// A 200 answer of a stored record with its version: the body with the
// member "etag" and the header ETag, both holding the version.
Response versionedResponse(Json::Value body, const std::string& version);
// Compact JSON text, as request and answer bodies are written.
std::string compactJson(const Json::Value& value);

// Percent-decodes text; with plusAsBlank a "+" becomes a blank. A "%" that is
// not followed by two hexadecimal digits stays as it is.
std::string percentDecode(std::string_view text, bool plusAsBlank);
// The value of one item of a form-encoded body ("a=1&b=x+y", as a query is
// written), decoded; the first of several items of that name counts, and
// an absent one reads as empty text.
std::string formItem(std::string_view form, std::string_view name);
// Percent-decodes a request path, except that an encoded "/" stays as it is
// sent; false when a "%" is not followed by two hexadecimal digits or the
// decoded bytes are not well-formed UTF-8.
bool decodeRequestPath(std::string_view path, std::string& out);

}  // namespace server
