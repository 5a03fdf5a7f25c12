// Unsigned transfers of the engine: GETs of presigned links and of sync
// descriptors, and the POST that registers a pushed channel.
#include "varn/http.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "store/transfer.h"

namespace varn {

namespace {

// An empty token gives a null list, so a request without a token carries no Authorization line at
// all. Appending to a null list starts a new one.
curl_slist* bearerHeader(const std::string& token) {
  if (token.empty()) return nullptr;
  return curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
}

// Runs inside libcurl: the caller's progress, which must not throw.
int onUploadProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
  (*static_cast<const UploadProgress*>(self))(static_cast<std::uint64_t>(sent));
  // Zero tells libcurl to go on with the transfer.
  return 0;
}

}  // namespace

bool httpGet(const std::string& url, std::string* body, long* status, std::string* err,
             const std::string& bearerToken, const TransferBudget* budget,
             const TransferLimits& limits) {
  // The caller's budget wins; without one the answer is held to what a document may be.
  Transfer t(url, body, budget ? *budget : documentBudget(limits), limits);
  if (t.handle()) {
    t.setHeaders(bearerHeader(bearerToken));
    t.followRedirects();
  }
  return t.perform(status, err);
}

// True means that an HTTP answer arrived, whatever its status, so the caller still has to look at
// status.
bool httpPost(const std::string& url, const std::string& bearerToken, long* status,
              std::string* err, const TransferLimits& limits, std::string* body) {
  Transfer t(url, body, documentBudget(limits), limits);
  if (t.handle()) {
    t.setHeaders(bearerHeader(bearerToken));
    curl_easy_setopt(t.handle(), CURLOPT_POST, 1L);
    // The empty body is set explicitly. With CURLOPT_POST alone libcurl would ask its read
    // callback for a body, which by default reads stdin.
    curl_easy_setopt(t.handle(), CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(t.handle(), CURLOPT_POSTFIELDSIZE, 0L);
  }
  return t.perform(status, err);
}

bool httpPutFile(const std::string& url, const std::string& bearerToken, const std::string& path,
                 const std::string& contentType, long* status, std::string* body, std::string* err,
                 const TransferLimits& limits, std::uint64_t maxAnswerBytes,
                 const UploadProgress& progress) {
  // Declared before the transfer, so the file is still open while perform reads from it. It is
  // closed on every return, and a failed open leaves a null pointer that is never passed to
  // fclose.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  // only a plain file has a length to announce (a folder opens, but reads
  // nothing)
  struct stat st {};
  if (!file || ::fstat(::fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
    if (err) *err = "cannot open " + path;
    return false;
  }
  const off_t size = st.st_size;
  TransferBudget budget = documentBudget(limits);
  budget.maxBodyBytes = maxAnswerBytes;
  // Zero lifts the limit on the whole transfer, since the time an upload needs grows with the
  // file.
  budget.timeoutSeconds = 0;
  Transfer t(url, body, budget, limits);
  if (t.handle()) {
    curl_slist* headers = bearerHeader(bearerToken);
    if (!contentType.empty()) {
      headers = curl_slist_append(headers, ("Content-Type: " + contentType).c_str());
    }
    t.setHeaders(headers);
    curl_easy_setopt(t.handle(), CURLOPT_UPLOAD, 1L);
    // No read function is set here, so libcurl reads the FILE with its default, fread.
    curl_easy_setopt(t.handle(), CURLOPT_READDATA, file.get());
    curl_easy_setopt(t.handle(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    if (progress) {
      // libcurl calls the progress function only when CURLOPT_NOPROGRESS is 0.
      curl_easy_setopt(t.handle(), CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(t.handle(), CURLOPT_XFERINFOFUNCTION, &onUploadProgress);
      curl_easy_setopt(t.handle(), CURLOPT_XFERINFODATA, &progress);
    }
  }
  return t.perform(status, err);
}

}  // namespace varn
