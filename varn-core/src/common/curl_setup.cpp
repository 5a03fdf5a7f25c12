#include "varn/curl_setup.h"

#include <mutex>

#include "varn/transfer_proxy.h"

namespace varn {

namespace {

void setUpCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

}  // namespace

CurlHandle newCurlTransfer(const std::string& url, const char* userAgent) {
  setUpCurlOnce();
  CurlHandle handle(curl_easy_init());
  if (!handle) return handle;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The proxy is decided here, once, by the one rule; an empty text tells
  // libcurl to go straight to the host whatever the environment holds.
  const std::string proxy = transferProxy(url);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  return handle;
}

void followCurlRedirects(CURL* handle, long maxRedirects) {
  // libcurl sends our Authorization line only while the scheme, host and port
  // match the first request, so a token never travels to another host. A
  // redirect keeps the first request's proxy, unless no_proxy names the
  // host it leads to.
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maxRedirects);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_UNRESTRICTED_AUTH, 0L);
}

}  // namespace varn
