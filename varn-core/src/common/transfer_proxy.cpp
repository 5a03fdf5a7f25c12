/*
 * Chooses the proxy for a transfer from the environment, by rules close to libcurl's own. The URL
 * is first parsed into scheme and host; a host named by the no-proxy list goes direct, and only
 * then are the proxy variables tried, from the scheme's own to the general one. An empty result
 * means no proxy, which is also the answer for a URL that does not parse. The message helper runs
 * the same selection again and cuts the login part out of what it shows.
 */
#include "varn/transfer_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace varn {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextFree>;

// The scheme (lower case) and host of url as libcurl parses it, an IPv6
// address without its brackets; false when it is no URL.
bool schemeAndHost(const std::string& url, std::string* scheme, std::string* host) {
  const std::unique_ptr<CURLU, CurlUrlFree> parsed(curl_url());
  // With flags 0 libcurl guesses no scheme, so "example.com/x" fails here.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* schemeText = nullptr;
  char* hostText = nullptr;
  const bool got = curl_url_get(parsed.get(), CURLUPART_SCHEME, &schemeText, 0) == CURLUE_OK &&
                   curl_url_get(parsed.get(), CURLUPART_HOST, &hostText, 0) == CURLUE_OK;
  // Ownership is taken before the check below, so a scheme already fetched is freed even when the
  // host fails.
  const CurlText ownScheme(schemeText);
  const CurlText ownHost(hostText);
  if (!got || !schemeText || !hostText) return false;
  *scheme = schemeText;
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *host = hostText;
  // inet_pton refuses brackets, so they must go before the host is compared as an address.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  return true;
}

// The value of the variable, or null when it is not set or empty (an empty
// variable counts as none, as for libcurl).
const char* variable(const char* name) {
  // The pointer belongs to the environment and a later setenv may invalidate it; callers copy what
  // they keep.
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether address (an IPv4 or IPv6 address) lies in the network of the
// pattern "address" or "address/bits" of the same family.
bool inNetwork(int family, const unsigned char* address, const std::string& pattern) {
  std::string network = pattern;
  long bits = family == AF_INET ? 32 : 128;
  const std::size_t slash = pattern.find('/');
  if (slash != std::string::npos) {
    network = pattern.substr(0, slash);
    char* end = nullptr;
    const std::string count = pattern.substr(slash + 1);
    bits = std::strtol(count.c_str(), &end, 10);
    if (count.empty() || *end != '\0' || bits < 0 || bits > (family == AF_INET ? 32 : 128))
      return false;
  }
  if (network.size() >= 2 && network.front() == '[' && network.back() == ']')
    network = network.substr(1, network.size() - 2);
  unsigned char bytes[16] = {};
  if (inet_pton(family, network.c_str(), bytes) != 1) return false;
  for (long bit = 0; bit < bits; ++bit) {
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((address[bit / 8] & mask) != (bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// Whether the host name (no address) is the pattern or a name below it.
bool nameMatches(std::string name, std::string pattern) {
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
  if (!pattern.empty() && pattern.front() == '.') pattern.erase(0, 1);
  if (pattern.empty() || pattern.size() > name.size()) return false;
  const std::size_t start = name.size() - pattern.size();
  if (strncasecmp(name.c_str() + start, pattern.c_str(), pattern.size()) != 0) return false;
  return start == 0 || name[start - 1] == '.';
}

}  // namespace

bool noProxyNames(const std::string& list, const std::string& host) {
  if (list.empty() || host.empty()) return false;
  if (list == "*") return true;
  unsigned char address[16] = {};
  // Stays 0 for a host that is no address, which selects matching by name below.
  int family = 0;
  if (inet_pton(AF_INET, host.c_str(), address) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, host.c_str(), address) == 1) {
    family = AF_INET6;
  }
  std::size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && blank(list[at])) ++at;
    const std::size_t start = at;
    while (at < list.size() && !blank(list[at]) && list[at] != ',') ++at;
    const std::string pattern = list.substr(start, at - start);
    if (!pattern.empty() &&
        (family ? inNetwork(family, address, pattern) : nameMatches(host, pattern))) {
      return true;
    }
    // Anything but a comma after a pattern and its blanks ends that item.
    while (at < list.size() && list[at] != ',') ++at;
    if (at < list.size()) ++at;
  }
  return false;
}

std::string proxyNote(const std::string& url) {
  std::string proxy = transferProxy(url);
  if (proxy.empty()) return std::string();
  const std::size_t scheme = proxy.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = proxy.find_first_of("/?#", start);
  const std::size_t at = proxy.rfind('@', end == std::string::npos ? proxy.size() : end);
  if (at != std::string::npos && at >= start) proxy.erase(start, at + 1 - start);
  return " (through the proxy " + proxy + ")";
}

std::string transferProxy(const std::string& url) {
  std::string scheme;
  std::string host;
  if (!schemeAndHost(url, &scheme, &host)) return std::string();
  const char* noProxy = variable("no_proxy");
  if (!noProxy) noProxy = variable("NO_PROXY");
  if (noProxy && noProxyNames(noProxy, host)) return std::string();
  const std::string own = scheme + "_proxy";
  const char* proxy = variable(own.c_str());
  // HTTP_PROXY is left out because under CGI that variable carries a client's "Proxy" request
  // header; other schemes fall back to upper case, as https_proxy to HTTPS_PROXY.
  if (!proxy && own != "http_proxy") {
    std::string upper = own;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    proxy = variable(upper.c_str());
  }
  if (!proxy) proxy = variable("all_proxy");
  if (!proxy) proxy = variable("ALL_PROXY");
  return proxy ? std::string(proxy) : std::string();
}

}  // namespace varn
