// The one set-up of an outgoing libcurl transfer, shared by every program of
// the tree: the engine's transfers, the clients' whole-file downloads and the
// server's requests to its sign-in provider all start from it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace varn {

struct CurlHandleFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlHandleFree>;

struct CurlHeadersFree {
  void operator()(curl_slist* headers) const { curl_slist_free_all(headers); }
};
using CurlHeaders = std::unique_ptr<curl_slist, CurlHeadersFree>;

// A handle for one transfer of url, with what every transfer shares: libcurl
// set up once for the process, http and https only, no signals (transfers
// run on many threads), no progress calls, no redirects (a caller that
// follows them turns that on itself, to http and https only), the peer's
// certificate and name checked, userAgent, and the proxy that
// transferProxy (transfer_proxy.h) names for url, or none. Null when
// libcurl could not make a handle. A caller never sets a proxy of its own.
CurlHandle newCurlTransfer(const std::string& url, const char* userAgent);

// Turns on following redirects, at most maxRedirects hops and to http and
// https only; an Authorization line is never sent on to another host.
void followCurlRedirects(CURL* handle, long maxRedirects);

}  // namespace varn
