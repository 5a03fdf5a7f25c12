/*
 * Turns each storage operation into signed HTTP requests and judges the answers. Most operations
 * go through request, which signs an in-memory payload and passes it to send; putFile hashes its
 * file first and calls send itself with a body read from disk. Both report only whether an answer
 * arrived, so each operation checks the status and words its own error. Listing repeats such
 * requests page by page. The two functions at the end build a store, encrypted if a key is given,
 * and read its configuration from the environment.
 */
#include "store/s3_provider.h"

#include <curl/curl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "store/list_page.h"
#include "store/transfer.h"
#include "varn/encryption.h"
#include "varn/escaped_text.h"
#include "varn/hex.h"
#include "varn/s3_signing.h"

namespace varn {

namespace {

// Bounds how much of a store's error answer is quoted in a message.
constexpr std::size_t kExcerptBytes = 300;

bool is2xx(long status) { return status / 100 == 2; }

// The payload is borrowed, so it must stay alive and unchanged until the transfer ends.
struct UploadSource {
  const std::string* bytes;
  std::size_t offset;
};

// Copies the next piece and moves the offset. A payload of 40000 bytes with a buffer of 16384 goes
// out as 16384, 16384 and 7232 bytes; the next call returns 0, which tells libcurl that the body
// is complete.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* src = static_cast<UploadSource*>(user);
  std::size_t n = std::min(size * count, src->bytes->size() - src->offset);
  src->bytes->copy(buffer, n, src->offset);
  src->offset += n;
  return n;
}

// A file sent as the body of a PUT, exactly size bytes from its start.
struct FileSource {
  // Borrowed from the caller and not closed here.
  int fd;
  std::uint64_t offset;
  std::uint64_t size;
  // Tells putFile that the file, not the network, ended the transfer.
  bool shortRead;
};

std::size_t readFileBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* src = static_cast<FileSource*>(user);
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(size * count, src->size - src->offset));
  // All announced bytes are out. A file that has grown since it was hashed is cut here, so the
  // body keeps the length that was announced and hashed.
  if (want == 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(src->fd, buffer, want, static_cast<off_t>(src->offset));
    if (n < 0 && errno == EINTR) continue;
    // The file ended early or could not be read. Returning 0 would look like a normal end of the
    // body, so the transfer is aborted and the cause noted for putFile.
    if (n <= 0) {
      src->shortRead = true;
      return CURL_READFUNC_ABORT;
    }
    src->offset += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }
}

void setErr(std::string* err, std::string text) {
  if (err) *err = std::move(text);
}

}  // namespace

TransferBudget S3Provider::budgetOf(const std::string& key) const {
  // A chunk may take the time of the largest chunk; everything else is a
  // document or a listing page.
  const bool chunk = key.rfind("chunks/", 0) == 0;
  // An empty key addresses the bucket itself, as list and storeTime do.
  return chunk         ? chunkBudget(limits_, kMaxChunkObjectBytes)
         : key.empty() ? listPageBudget(limits_)
                       : documentBudget(limits_);
}

bool S3Provider::request(const std::string& method, const std::string& key,
                         const std::string& query, const std::string* body, std::string* reply,
                         long* status, std::string* excerpt, std::int64_t* length, std::string* err,
                         const TransferBudget* budget, const Extras* extras) const {
  static const std::string kNoBody;
  // A request without a body is signed over an empty payload.
  const std::string& payload = body ? *body : kNoBody;
  // Signed anew with the current time for each request, because the signature covers the date.
  const SignedRequest signedReq =
      signRequestAt(config_, method, key, query, payload, std::time(nullptr));
  UploadSource upload{&payload, 0};
  // The source is passed for every method, but send reads it only for a PUT. It may live on this
  // stack because send returns after the transfer has ended.
  const Body source{readBody, &upload, payload.size()};
  return send(method, signedReq, &source, reply, status, excerpt, length, err,
              budget ? *budget : budgetOf(key), extras);
}

bool S3Provider::send(const std::string& method, const SignedRequest& signedReq, const Body* body,
                      std::string* reply, long* status, std::string* excerpt, std::int64_t* length,
                      std::string* err, const TransferBudget& budget, const Extras* extras) const {
  std::string ownBody;
  std::string* sink = reply ? reply : &ownBody;
  Transfer t(signedReq.url, sink, budget, limits_);
  CURL* h = t.handle();
  if (h) {
    curl_slist* headers = nullptr;
    // Host, date and payload hash are taken from the signed request, since the store recomputes
    // the signature from what it receives. Values that differed from the signed ones would make it
    // reject the request.
    headers = curl_slist_append(headers, ("Host: " + signedReq.host).c_str());
    headers = curl_slist_append(headers, ("x-amz-date: " + signedReq.amzDate).c_str());
    headers =
        curl_slist_append(headers, ("x-amz-content-sha256: " + signedReq.payloadHash).c_str());
    headers = curl_slist_append(headers, ("Authorization: " + signedReq.authorization).c_str());
    // no wait for "100 Continue" before an upload
    headers = curl_slist_append(headers, "Expect:");
    // This line is added after signing and was not given to the signer, so the signature does not
    // cover it.
    if (extras && !extras->header.empty())
      headers = curl_slist_append(headers, extras->header.c_str());
    t.setHeaders(headers);
    // A GET matches none of these branches: it is what libcurl does by default.
    if (method == "PUT") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, body->read);
      curl_easy_setopt(h, CURLOPT_READDATA, body->data);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body->size));
    } else if (method == "HEAD") {
      t.headOnly();
    } else if (method == "DELETE") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
  }

  if (!t.perform(status, err)) return false;
  // Filled for any status, so a caller must not take the tag of an error answer for that of an
  // object.
  if (extras && extras->etag) *extras->etag = t.answerHeader("ETag");
  if (extras && extras->date) *extras->date = t.answerHeader("Date");
  if (length) {
    curl_off_t reported = -1;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reported) != CURLE_OK)
      reported = -1;
    *length = reported;
  }
  // the store's words, shown on a terminal
  if (excerpt) *excerpt = reply ? std::string() : escapedText(ownBody.substr(0, kExcerptBytes));
  return true;
}

bool S3Provider::put(const std::string& key, const std::string& bytes, std::string* err) {
  long status = 0;
  std::string excerpt;
  if (!request("PUT", key, "", &bytes, nullptr, &status, &excerpt, nullptr, err)) return false;
  if (is2xx(status)) return true;
  setErr(err, "PUT " + key + " -> HTTP " + std::to_string(status) + " " + excerpt);
  return false;
}

bool S3Provider::putIf(const std::string& key, const std::string& bytes,
                       const PutCondition& condition, PutReceipt& receipt, std::string* err) {
  // Clears what an earlier call left, so that refused and etag speak of this write alone.
  receipt = PutReceipt{};
  Extras extras;
  extras.etag = &receipt.etag;
  // A tag is sent as the store gave it; a header line cannot hold a line end.
  if (condition.kind == PutCondition::Kind::kAbsent) {
    // The star matches any existing object, so the store takes the bytes only if the key is free.
    extras.header = "If-None-Match: *";
  } else if (condition.kind == PutCondition::Kind::kMatches) {
    // Without a usable tag the condition cannot be sent, and sending the write without it would
    // overwrite whatever is there. It is refused here in the form of the store's own 412, with no
    // request made.
    if (condition.etag.empty() || condition.etag.find_first_of("\r\n") != std::string::npos) {
      receipt.refused = true;
      setErr(err, "PUT " + key + " -> HTTP 412 the object is not the one that was seen");
      return false;
    }
    extras.header = "If-Match: " + condition.etag;
  }
  long status = 0;
  std::string excerpt;
  // Without an answer refused stays false: the store may or may not have taken the bytes.
  if (!request("PUT", key, "", &bytes, nullptr, &status, &excerpt, nullptr, err, nullptr, &extras))
    return false;
  if (is2xx(status)) return true;
  // The tag came with an error answer, so it does not name a written object.
  receipt.etag.clear();
  // Separates a lost condition from other errors. A 404 counts only for kMatches, where the object
  // seen before is gone; for kAbsent it is a plain failure.
  receipt.refused = condition.kind != PutCondition::Kind::kAny &&
                    (status == 412 || status == 409 ||
                     (status == 404 && condition.kind == PutCondition::Kind::kMatches));
  setErr(err, "PUT " + key + " -> HTTP " + std::to_string(status) + " " + excerpt);
  return false;
}

bool S3Provider::putFile(const std::string& key, FileUpload& file, std::string* err) {
  // An unreadable file is reported through file.unreadable with an empty message, so old text must
  // not remain.
  if (err) err->clear();
  // First pass: the payload hash that the signature covers, and the length.
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The file is hashed in blocks of 65536 bytes, so memory use does not grow with its size.
  std::vector<char> block(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so the second pass
    // can start from 0 without a seek.
    const ssize_t n = ::pread(file.fd, block.data(), block.size(), static_cast<off_t>(total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      file.unreadable = true;
      return false;
    }
    // The end of the file fixes total, the exact length that the second pass announces and sends.
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                              static_cast<unsigned long long>(n));
    total += static_cast<std::uint64_t>(n);
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  const std::string payloadHash =
      hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));

  // Second pass: the body, read as libcurl asks for it. A file that now ends
  // early aborts the transfer.
  FileSource source{file.fd, 0, total, false};
  const Body body{readFileBody, &source, total};
  TransferBudget budget = documentBudget(limits_);
  budget.timeoutSeconds = 0;
  // The time is taken after the hashing pass, so a long read of a large file does not age the
  // signature.
  const SignedRequest signedReq =
      signRequestForPayloadAt(config_, "PUT", key, "", payloadHash, std::time(nullptr));
  long status = 0;
  std::string excerpt;
  const bool answered =
      send("PUT", signedReq, &body, nullptr, &status, &excerpt, nullptr, err, budget);
  // Checked before answered, because the abort also makes send fail. Its transfer error would hide
  // the real cause, so the message is cleared and the file is flagged instead.
  if (source.shortRead) {
    file.unreadable = true;
    if (err) err->clear();
    return false;
  }
  if (!answered) return false;
  if (!is2xx(status)) {
    setErr(err, "PUT " + key + " -> HTTP " + std::to_string(status) + " " + excerpt);
    return false;
  }
  // Set only once the store has accepted the whole body.
  file.bytes = total;
  return true;
}

bool S3Provider::get(const std::string& key, std::string& out, std::string* err) {
  const bool chunk = key.rfind("chunks/", 0) == 0;
  return getWithin(
      key, chunk ? chunkBudget(limits_, kMaxChunkObjectBytes) : documentBudget(limits_), out, err);
}

// The caller knows the chunk's size, so the limit follows it rather than the largest chunk that
// get has to allow for.
bool S3Provider::getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                          std::string* err) {
  return getWithin(key, chunkBudget(limits_, chunkBytes), out, err);
}

bool S3Provider::getWithin(const std::string& key, const TransferBudget& budget, std::string& out,
                           std::string* err) {
  long status = 0;
  if (!request("GET", key, "", nullptr, &out, &status, nullptr, nullptr, err, &budget))
    return false;
  if (is2xx(status)) return true;
  // the store's error document went into the buffer; it is no object content
  out.clear();
  // Only the status is given: with a reply buffer, request returns no excerpt.
  setErr(err, "GET " + key + " -> HTTP " + std::to_string(status) + " ");
  return false;
}

// No answer leaves the result at its defaults with err set. An answer such as 404 is not an error
// here: it gives exists = false and the status, and adds no message.
HeadResult S3Provider::head(const std::string& key, std::string* err) {
  HeadResult result;
  long status = 0;
  std::int64_t length = -1;
  std::string etag;
  Extras extras;
  extras.etag = &etag;
  if (!request("HEAD", key, "", nullptr, nullptr, &status, nullptr, &length, err, nullptr, &extras))
    return result;
  result.status = static_cast<std::int32_t>(status);
  result.exists = is2xx(status);
  // Stays -1 when the answer reported no length.
  result.size = length;
  if (result.exists) result.etag = std::move(etag);
  return result;
}

// S3 answers the DELETE of a missing key with 204, so there removing an object twice succeeds.
bool S3Provider::remove(const std::string& key, std::string* err) {
  long status = 0;
  std::string excerpt;
  if (!request("DELETE", key, "", nullptr, nullptr, &status, &excerpt, nullptr, err)) return false;
  if (is2xx(status)) return true;
  setErr(err, "DELETE " + key + " -> HTTP " + std::to_string(status) + " " + excerpt);
  return false;
}

bool S3Provider::removeIf(const std::string& key, const std::string& etag, bool& refused,
                          std::string* err) {
  refused = false;
  // A tag is sent as the store gave it; a header line cannot hold a line end.
  if (etag.empty() || etag.find_first_of("\r\n") != std::string::npos) {
    // An unusable tag is refused without a request, because a DELETE without the condition would
    // remove whatever object is there now.
    refused = true;
    setErr(err, "DELETE " + key + " -> HTTP 412 the object is not the one that was seen");
    return false;
  }
  Extras extras;
  extras.header = "If-Match: " + etag;
  long status = 0;
  std::string excerpt;
  if (!request("DELETE", key, "", nullptr, nullptr, &status, &excerpt, nullptr, err, nullptr,
               &extras))
    return false;
  if (is2xx(status)) return true;
  // A 404 counts as refused too: the object that was seen is no longer there. Other failures, such
  // as 403 or 500, leave refused false.
  refused = status == 412 || status == 404 || status == 409;
  setErr(err, "DELETE " + key + " -> HTTP " + std::to_string(status) + " " + excerpt);
  return false;
}

bool S3Provider::storeTime(std::int64_t& now, std::string* err) {
  std::string date;
  Extras extras;
  extras.date = &date;
  long status = 0;
  if (!request("HEAD", "", "", nullptr, nullptr, &status, nullptr, nullptr, err, nullptr, &extras))
    return false;
  // curl_getdate gives -1 for text it cannot read, so a missing Date and an unreadable one end in
  // the same error, and now stays untouched.
  const std::time_t when = date.empty() ? -1 : curl_getdate(date.c_str(), nullptr);
  if (when < 0) {
    setErr(err, "HEAD of the bucket -> HTTP " + std::to_string(status) + " without a Date");
    return false;
  }
  now = static_cast<std::int64_t>(when);
  return true;
}

// Entries are appended to out page by page, so after a failure it may hold part of the listing. It
// is complete only when this returns true.
bool S3Provider::list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) {
  std::string token;
  std::unordered_set<std::string> seenTokens;
  std::string page;
  const long maxPages = limits_.maxListPages;
  for (long pages = 0;; ++pages) {
    // Checked before the next request: with a limit of 2, two pages are fetched and the third
    // round fails. A listing that ends on page 2 has already returned.
    if (pages == maxPages) {
      setErr(err, "LIST: more than " + std::to_string(maxPages) + " pages");
      return false;
    }
    // parameters in the sorted order the signature needs
    std::string query;
    if (!token.empty()) query += "continuation-token=" + uriEncode(token, true) + "&";
    query += "list-type=2";
    if (!prefix.empty()) query += "&prefix=" + uriEncode(prefix, true);

    page.clear();
    long status = 0;
    if (!request("GET", "", query, nullptr, &page, &status, nullptr, nullptr, err)) return false;
    if (!is2xx(status)) {
      setErr(err, "LIST -> HTTP " + std::to_string(status) + " " +
                      escapedText(page.substr(0, kExcerptBytes)));
      return false;
    }
    bool truncated = false;
    std::string next;
    if (!parseListPage(page, out, truncated, next, err)) return false;
    // An empty token here means the last page, because parseListPage fails on a truncated page
    // without one.
    if (next.empty()) return true;
    // Remembering every token catches longer cycles as well: after A and B, a second A fails to
    // insert and ends a loop that would list the same entries again.
    if (!seenTokens.insert(next).second) {
      setErr(err, "LIST: the store repeated continuation token " + escapedText(next));
      return false;
    }
    token = std::move(next);
  }
}

}  // namespace varn

namespace varn {

std::unique_ptr<StorageProvider> makeS3Provider(const S3Config& config,
                                                const StoreOptions& options) {
  std::unique_ptr<StorageProvider> store = std::make_unique<S3Provider>(config, options.limits);
  // Without a store key objects are kept as the caller gives them; with one, the encrypting store
  // takes ownership of this one and stands in front of it.
  if (options.storeKey.empty()) return store;
  return makeEncryptedProvider(std::move(store), options.storeKey);
}

// An unset variable reads as an empty string, so unset and empty count alike as missing. The
// config is filled before the check and may be partly set when this fails.
bool s3ConfigFromEnv(S3Config& config, std::string* err) {
  auto read = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
  };
  config.endpoint = read("VARN_S3_ENDPOINT");
  config.region = read("VARN_S3_REGION");
  config.bucket = read("VARN_S3_BUCKET");
  config.accessKey = read("VARN_S3_KEY");
  config.secretKey = read("VARN_S3_SECRET");

  // Gathers every missing name before failing, so one message shows them all. Without endpoint and
  // key it reads "missing env vars: VARN_S3_ENDPOINT VARN_S3_KEY"; each name brings its own
  // leading space.
  std::string missing;
  if (config.endpoint.empty()) missing += " VARN_S3_ENDPOINT";
  if (config.bucket.empty()) missing += " VARN_S3_BUCKET";
  if (config.accessKey.empty()) missing += " VARN_S3_KEY";
  if (config.secretKey.empty()) missing += " VARN_S3_SECRET";
  if (!missing.empty()) {
    if (err) *err = "missing env vars:" + missing;
    return false;
  }
  // The region is the one optional setting, which is why it is not among the missing names.
  if (config.region.empty()) config.region = "auto";
  return true;
}

}  // namespace varn
