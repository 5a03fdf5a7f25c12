// The person at the browser in sign-in tests: an HTTP client with a cookie
// jar that follows the provider's redirects, fills in its development login
// and consent pages, and confirms the sign-in on the server's page. Each
// form goes with the headers a browser gives a person's click on it: the
// origin and referrer as the page's own Referrer-Policy allows, and the
// fetch metadata of a navigation from that page. (The real engine is driven
// by testing/browser; this one is for the many sign-ins of the suite.)
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace ssotest {

// A browser whose cookies (the provider's session among them) last from
// one walk to the next.
class Browser {
 public:
  Browser();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // What the person does with the forms the browser shows.
  enum class Person {
    kSignsIn,        // fills in the provider's pages and confirms on the server's
    kClicksNothing,  // the walk ends at the first page with a form
  };

  // Starts at url and follows redirects, and the forms as the person does,
  // until a redirect leads to an address that begins with stopAt; that
  // address goes to landed. The person signs in as login. False (with the
  // reason in error) when the walk ends anywhere else; page() then holds
  // the page it ended on.
  bool walk(const std::string& url, const std::string& login, const std::string& stopAt,
            std::string& landed, std::string& error, Person person = Person::kSignsIn);

  // The page the last walk ended on: its body, address and Referrer-Policy
  // header (empty when it sent none).
  const std::string& page() const { return page_; }
  const std::string& pageUrl() const { return pageUrl_; }
  const std::string& pagePolicy() const { return pagePolicy_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  std::string page_;
  std::string pageUrl_;
  std::string pagePolicy_;
};

// One walk of a new browser (no session at the provider yet) in which the
// person confirms the sign-in.
bool browseSignin(const std::string& url, const std::string& login, const std::string& stopAt,
                  std::string& landed, std::string& error);

// The decoded value of a query item of url; empty when absent.
std::string queryParam(const std::string& url, const std::string& name);

// The one-time code in the form of the server's confirmation page; empty
// when the page has none.
std::string confirmationCode(const std::string& page);

// The headers with which a browser sends the person's click on a form of the
// page at pageUrl, whose Referrer-Policy header is policy (empty: none, and
// the browser's default applies), to target: Origin ("null" where the
// policy withholds it) and Referer as the policy says, and the fetch
// metadata of a navigation the person set off.
std::vector<std::string> formHeaders(const std::string& pageUrl, const std::string& policy,
                                     const std::string& target);

}  // namespace ssotest
