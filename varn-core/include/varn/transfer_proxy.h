// The one proxy rule of every transfer the programs make: which proxy, if
// any, a request to an address goes through. Read from the environment as
// curl reads it, so that the programs take the road that curl and the other
// tools of the person's machine take; newCurlTransfer (curl_setup.h) hands
// the answer to each transfer, and the clients ask the same rule whether a
// token would cross a proxy in the clear.
#pragma once

#include <string>

namespace varn {

// The proxy a transfer to url goes through, as the environment names it
// ("http://proxy.example:3128", "socks5h://...", or a bare "host:port"),
// or empty: straight to the host. The rule:
// A variable that is set empty counts as not set.
// - no_proxy (NO_PROXY when no_proxy is not set) lists the hosts that are
//   reached straight: "*" alone is every host; otherwise a comma-separated
//   list of host names (a name also covers the names below it, a leading or
//   trailing dot aside, in any case) and IPv4 or IPv6 addresses, each
//   optionally a network as address/bits. The port is not looked at.
// - otherwise <scheme>_proxy for the url's scheme in lower case, for https
//   also HTTPS_PROXY (never HTTP_PROXY in upper case, which a web server's
//   CGI environment lets a caller set), then all_proxy, then ALL_PROXY: the
//   first of them that is set.
std::string transferProxy(const std::string& url);

// What a failed transfer to url adds to its reason when it went through a
// proxy: " (through the proxy http://proxy.example:3128)", the proxy shown
// without any user name and password it carries; empty without a proxy.
// A person then knows which machine refused or could not be reached.
std::string proxyNote(const std::string& url);

// Whether no_proxyList names the host (a name, or an address without
// brackets), read as transferProxy reads no_proxy.
bool noProxyNames(const std::string& noProxyList, const std::string& host);

}  // namespace varn
