// The person at the browser in sign-in tests: an HTTP client with a cookie
// jar that follows the provider's redirects and fills in its development
// login and consent pages.
#pragma once

#include <string>

namespace ssotest {

// Starts at url and follows redirects and the provider's forms, signing in
// as login, until a redirect leads to an address that begins with stopAt;
// that address goes to landed. False (with the reason in error) when the
// walk ends anywhere else.
bool browseSignin(const std::string& url, const std::string& login, const std::string& stopAt,
                  std::string& landed, std::string& error);

// The decoded value of a query item of url; empty when absent.
std::string queryParam(const std::string& url, const std::string& name);

}  // namespace ssotest
