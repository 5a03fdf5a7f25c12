/*
 * Splits, decodes and answers HTTP messages without touching a socket. A request's target is cut
 * into a path, kept as sent, and query items decoded once at construction; the look-ups then
 * search these stored parts. Copies of a request share one data block, so what is set through one
 * copy shows in the others, and a mutex guards the remembered user. Answers run the other way: a
 * JSON tree becomes compact text, then a response with status and content type, while large bodies
 * meant for reuse also get a sealed in-memory file.
 */
#include "exchange/http_types.h"

#include <fcntl.h>
#include <json/writer.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/whole_file.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace server {

namespace {

// Gives 0 to 15 for a digit in either case, so 'b' and 'B' both give 11, and -1 for other
// characters. Callers must test for the negative value before they combine two digits.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps items in the order sent, duplicates included, which is what lets the look-ups take the
// first. "a=1&&b=x+y&c" gives a="1", b="x y" and c="": the empty piece is dropped, and an item
// without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> items;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(start, end - start);
    if (!item.empty()) {
      std::size_t eq = item.find('=');
      std::string_view name = item.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1);
      // Decoding comes after the split, so an encoded separator stays part of its value: "a=1%262"
      // is one item with the value "1&2".
      items.emplace_back(percentDecode(name, true), percentDecode(value, true));
    }
    // After the last item end equals the size, so start becomes size + 1 and the loop ends.
    start = end + 1;
  }
  return items;
}

}  // namespace

std::string percentDecode(std::string_view text, bool plusAsBlank) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text. A cut-off "%4" at the end falls through and is copied
    // as it is.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The decoded byte skips the "+" rule below, so
        // "%2B" stays a plus sign even where "+" means a blank.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsBlank && c == '+' ? ' ' : c);
  }
  return out;
}

// Stricter than percentDecode: a malformed escape refuses the whole path instead of being copied.
// When it returns false, out may hold a partly decoded path and must not be used.
bool decodeRequestPath(std::string_view path, std::string& out) {
  out.clear();
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    if (i + 2 >= path.size()) return false;
    int hi = hexValue(path[i + 1]);
    int lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const char decoded = static_cast<char>(hi * 16 + lo);
    // An encoded "/" stays encoded: it belongs to its segment and never
    // separates two.
    if (decoded == '/') {
      out.append(path.substr(i, 3));
    } else {
      out.push_back(decoded);
    }
    i += 2;
  }
  // Only the finished text can be checked, because one character may be spread over several
  // escapes, as in "%C3%A4".
  return isWellFormedUtf8(out);
}

Request::Request(Parts parts, const std::string* body, std::shared_ptr<const void> keepAlive)
    : data_(std::make_shared<Data>()) {
  data_->parts = std::move(parts);
  // Read from the stored parts, since the argument has been moved from by now.
  const std::string& target = data_->parts.target;
  std::size_t q = target.find('?');
  data_->path = target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view query = std::string_view(target).substr(q + 1);
    // A fragment is no part of the query: "/a?x=1#y" gives the path "/a" and the single item
    // x="1".
    query = query.substr(0, query.find('#'));
    data_->query = parseQuery(query);
  }
  data_->body = body;
  data_->keepAlive = std::move(keepAlive);
}

Request::Request(Parts parts, std::string body) : Request(std::move(parts), nullptr, nullptr) {
  data_->ownBody = std::move(body);
  // Points into the shared data block, not into this object, so the pointer stays right for every
  // copy of the request.
  data_->body = &data_->ownBody;
}

// The name is matched exactly, so one with capitals finds nothing among the lower-case keys. An
// absent header and an empty one read alike; hasHeader tells them apart.
std::string Request::header(std::string_view lowerName) const {
  auto it = data_->parts.headers.find(std::string(lowerName));
  return it == data_->parts.headers.end() ? std::string() : it->second;
}

bool Request::hasHeader(std::string_view lowerName) const {
  return data_->parts.headers.count(std::string(lowerName)) != 0;
}

bool Request::hasQuery(std::string_view name) const {
  for (const auto& item : data_->query) {
    if (item.first == name) return true;
  }
  return false;
}

std::string Request::query(std::string_view name) const {
  for (const auto& item : data_->query) {
    if (item.first == name) return item.second;
  }
  return {};
}

std::string formItem(std::string_view form, std::string_view name) {
  for (const auto& item : parseQuery(form)) {
    if (item.first == name) return item.second;
  }
  return {};
}

std::string Request::param(std::string_view name) const {
  auto it = data_->parts.params.find(std::string(name));
  return it == data_->parts.params.end() ? std::string() : it->second;
}

void Request::setParams(std::map<std::string, std::string> params) {
  data_->parts.params = std::move(params);
}

void Request::setBodyFile(std::string name, std::uint64_t size) {
  data_->bodyFile = std::move(name);
  data_->bodyFileSize = size;
}

const std::string& Request::body() const {
  // Static, so the returned reference stays valid for a request without a body.
  static const std::string kEmpty;
  return data_->body ? *data_->body : kEmpty;
}

bool Request::jsonBody(Json::Value& out) const {
  const std::string& text = body();
  if (text.empty()) return false;
  return readSoleJson(text, out) == JsonRead::kRead;
}

std::string Request::bearerToken() const {
  static constexpr std::string_view kScheme = "Bearer ";
  auto it = data_->parts.headers.find("authorization");
  if (it == data_->parts.headers.end()) return {};
  const std::string& value = it->second;
  // A value shorter than the scheme compares unequal too, so the substr below never starts past
  // the end.
  if (value.compare(0, kScheme.size(), kScheme) != 0) return {};
  return value.substr(kScheme.size());
}

bool Request::hasRememberedUser() const {
  std::lock_guard<std::mutex> lock(data_->userMutex);
  return data_->userKnown;
}

std::shared_ptr<const UserRecord> Request::rememberedUser() const {
  std::lock_guard<std::mutex> lock(data_->userMutex);
  return data_->user;
}

void Request::rememberUser(std::shared_ptr<const UserRecord> user) const {
  std::lock_guard<std::mutex> lock(data_->userMutex);
  data_->user = std::move(user);
  // Set for a null user as well: it separates "looked up, nobody found" from "not looked up yet",
  // which the pointer alone cannot show.
  data_->userKnown = true;
}

namespace {

// Compact JSON as the library's writer makes it (no blanks, members in key
// order, bytes of 128 and above as they are, control characters as \u00xx),
// written straight into text. False for a tree with a number that has a
// fraction, whose form is left to the library.
bool appendCompactJson(const Json::Value& value, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto appendText = [&out](const char* begin, const char* end) {
    out.push_back('"');
    for (const char* c = begin; c != end; ++c) {
      // Unsigned, because with a signed char bytes from 128 on would be negative and be taken for
      // control characters below.
      const unsigned char byte = static_cast<unsigned char>(*c);
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (byte < 0x20) {
            out += "\\u00";
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
          } else {
            out.push_back(static_cast<char>(byte));
          }
      }
    }
    out.push_back('"');
  };
  switch (value.type()) {
    case Json::nullValue:
      out += "null";
      return true;
    case Json::intValue:
      out += std::to_string(value.asLargestInt());
      return true;
    case Json::uintValue:
      out += std::to_string(value.asLargestUInt());
      return true;
    case Json::realValue:
      // Stops the whole walk, and out keeps what was written so far. The caller has to discard it.
      return false;
    case Json::booleanValue:
      out += value.asBool() ? "true" : "false";
      return true;
    case Json::stringValue: {
      const char* begin = nullptr;
      const char* end = nullptr;
      value.getString(&begin, &end);
      appendText(begin, end);
      return true;
    }
    case Json::arrayValue: {
      out.push_back('[');
      const Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) out.push_back(',');
        if (!appendCompactJson(value[i], out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case Json::objectValue: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        const char* end = nullptr;
        const char* begin = it.memberName(&end);
        appendText(begin, end);
        out.push_back(':');
        if (!appendCompactJson(*it, out)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

}  // namespace

std::string compactJson(const Json::Value& value) {
  std::string text;
  // Room for the usual small answer at once.
  text.reserve(256);
  // On false the partial text is dropped and the library writes the whole value again: for
  // {"a":1.5} the walk stops after the colon.
  if (appendCompactJson(value, text)) return text;
  // One writer per thread: building a writer costs more than most answers.
  thread_local std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

namespace {

// A sealed in-memory file holding exactly text; -1 when one cannot be made
// (no descriptor or memory to spare), which leaves the text to be sent.
int keptFile(const std::string& text) {
  // Sealing has to be allowed at creation, otherwise adding the seals below fails.
  const int fd = ::memfd_create("kept-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Sealed, the file can never differ from the text it stands for.
  if (!platform::writeAll(fd, text) ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

KeptBody::KeptBody(std::string text) : text_(std::move(text)) {
  // A text of 65536 bytes gets a file, one of 65535 does not. Failure leaves -1 here, and the text
  // still serves.
  if (text_.size() >= kFileFrom) file_ = keptFile(text_);
}

KeptBody::~KeptBody() {
  if (file_ >= 0) ::close(file_);
}

Response jsonError(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  return jsonResponse(body, status);
}

namespace {

constexpr const char* kDiskFull = "no space left on the server's disk";

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT || error == EFBIG; }

}  // namespace

Response storeFailure(int error, const std::string& otherwise) {
  if (isDiskFull(error)) return jsonError(507, kDiskFull);
  return jsonError(500, otherwise);
}

std::string writeFailureReason(int error) {
  if (isDiskFull(error)) return kDiskFull;
  // An errno of 0 names no cause, and strerror would describe it as success, so a fixed text
  // stands in.
  return error == 0 ? "the write failed" : std::strerror(error);
}

Response outdatedAnswer(const std::string& record) {
  return jsonError(412, record + " changed since it was read - reload it and try again");
}

// The status stays at the default 200 and body stays empty; only the pointer to the kept text is
// handed over.
Response sharedAnswer(std::shared_ptr<const KeptBody> body, std::string contentType) {
  Response r;
  r.contentType = std::move(contentType);
  r.sharedBody = std::move(body);
  return r;
}

Response jsonResponse(const Json::Value& value, int status) {
  Response r;
  r.status = status;
  r.contentType = kJsonContentType;
  r.body = compactJson(value);
  return r;
}

Response versionedResponse(Json::Value body, const std::string& version) {
  // The body is taken by value, so the caller's tree does not gain this member. It must be an
  // object or null, as the library allows named members on nothing else.
  body["etag"] = version;
  Response r = jsonResponse(body);
  // The header carries the version in double quotes, as HTTP writes entity tags, while the JSON
  // member holds it bare.
  r.headers.emplace_back("ETag", "\"" + version + "\"");
  return r;
}

}  // namespace server
