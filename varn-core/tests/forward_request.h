// Passing a test server's request on to a real server: for stand-ins that
// hold, count or change what goes between the engine and its store.
#pragma once

#include <curl/curl.h>

#include <sstream>
#include <string>

#include "http_test_server.h"

namespace varntest {

namespace forwarding {

inline std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace forwarding

// Sends the request on to upstream (its scheme, address and port) and hands
// its answer back as it came, framed anew by the test server.
inline HttpResponse forwardRequest(const std::string& upstream, const HttpRequest& r) {
  HttpResponse res;
  CURL* h = curl_easy_init();
  std::string head;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : r.headers) {
    if (HttpRequest::equalsIgnoreCase(name, "Host") ||
        HttpRequest::equalsIgnoreCase(name, "Content-Length"))
      continue;
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  // a body sent this way is no form, whatever libcurl would call it
  if (!r.hasHeader("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  curl_easy_setopt(h, CURLOPT_URL, (upstream + r.target).c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, forwarding::collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &res.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, forwarding::collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
  long status = 502;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  res.status = static_cast<int>(status);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // The test server frames the body itself; a HEAD answer keeps the
    // object's length.
    if (HttpRequest::equalsIgnoreCase(name, "Connection") ||
        HttpRequest::equalsIgnoreCase(name, "Transfer-Encoding") ||
        (HttpRequest::equalsIgnoreCase(name, "Content-Length") && r.method != "HEAD"))
      continue;
    res.headers.emplace_back(name, value);
  }
  return res;
}

}  // namespace varntest
