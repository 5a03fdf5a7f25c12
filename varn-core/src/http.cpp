// Unsigned transfers of the engine: GETs of presigned links and of sync
// descriptors, and the POST that registers a pushed channel.
#include "varn/http.h"

#include <curl/curl.h>

#include <atomic>

namespace varn {

namespace {

std::atomic<long> gConnectTimeoutSeconds{TransferLimits{}.connectTimeoutSeconds};
std::atomic<long> gLowSpeedTimeSeconds{TransferLimits{}.lowSpeedTimeSeconds};

constexpr const char* kUserAgent = "quillbeck-varn/0.1";
// More hops than any presigned link or server redirect needs; a loop ends here.
constexpr long kMaxRedirects = 10;

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t dropBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// Options every unsigned transfer shares. A store or server that accepts the
// connection and then stays silent fails after the low-speed time instead of
// holding the caller for ever.
void setCommonOptions(CURL* h, const std::string& url) {
  const TransferLimits limits = transferLimits();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, limits.connectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedTimeSeconds);
}

curl_slist* bearerHeader(const std::string& token) {
  if (token.empty()) return nullptr;
  return curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
}

bool finish(CURL* h, curl_slist* headers, CURLcode rc, long* status, std::string* err) {
  long code = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (rc != CURLE_OK) {
    if (err) *err = std::string("curl: ") + curl_easy_strerror(rc);
    return false;
  }
  if (status) *status = code;
  return true;
}

}  // namespace

void setTransferLimits(const TransferLimits& limits) {
  gConnectTimeoutSeconds.store(limits.connectTimeoutSeconds);
  gLowSpeedTimeSeconds.store(limits.lowSpeedTimeSeconds);
}

TransferLimits transferLimits() {
  TransferLimits limits;
  limits.connectTimeoutSeconds = gConnectTimeoutSeconds.load();
  limits.lowSpeedTimeSeconds = gLowSpeedTimeSeconds.load();
  return limits;
}

bool httpGet(const std::string& url, std::string* body, long* status, std::string* err,
             const std::string& bearerToken) {
  CURL* h = curl_easy_init();
  if (!h) {
    if (err) *err = "curl init failed";
    return false;
  }
  curl_slist* headers = bearerHeader(bearerToken);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  setCommonOptions(h, url);
  // Redirects stay on http and https. libcurl sends our Authorization line
  // only while the scheme, host and port match the first request, so the
  // token never travels to another host.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  if (body) {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  } else {
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropBody);
  }
  CURLcode rc = curl_easy_perform(h);
  return finish(h, headers, rc, status, err);
}

bool httpPost(const std::string& url, const std::string& bearerToken, long* status,
              std::string* err) {
  CURL* h = curl_easy_init();
  if (!h) {
    if (err) *err = "curl init failed";
    return false;
  }
  curl_slist* headers = bearerHeader(bearerToken);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  setCommonOptions(h, url);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropBody);
  CURLcode rc = curl_easy_perform(h);
  return finish(h, headers, rc, status, err);
}

}  // namespace varn
