/*
 * Walks through a sign-in one HTTP request at a time over a single curl handle, whose cookie jar
 * carries the sessions. Redirects are not left to curl: walk() looks at each answer, stops before
 * requesting the address it waits for, and otherwise goes on with a GET for a redirect or a POST
 * for a form. For a form, the page's address and its Referrer-Policy, picked out of the response
 * headers, decide through formHeaders() what the next request sends along. The text helpers expect
 * absolute addresses with a scheme.
 */
#include "signin_browser.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <regex>
#include <vector>

namespace ssotest {

namespace {

struct Page {
  long status = 0;
  std::string location;
  std::string body;
  std::string policy;  // the Referrer-Policy header
};

// curl may deliver a body in several pieces, so each is appended. Returning anything but the full
// byte count would make curl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// curl calls this once for each header line, line ending included; the status line has no colon
// and is passed over. "Referrer-Policy: Origin" is kept as "origin", and a later header of the
// same name replaces an earlier one.
std::size_t keepPolicy(char* data, std::size_t size, std::size_t count, void* user) {
  const std::string line(data, size * count);
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos && lower(line.substr(0, colon)) == "referrer-policy") {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r\n") + 1);
    // Of several comma-separated tokens the last that a browser knows counts;
    // the pages here send one.
    *static_cast<std::string*>(user) = lower(value.substr(value.rfind(',') + 1));
  }
  return size * count;
}

std::string origin(const std::string& url) {
  const std::size_t slash = url.find('/', url.find("://") + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string schemeOf(const std::string& url) { return url.substr(0, url.find("://")); }

// The host of an origin, without its port.
std::string hostOf(const std::string& originText) {
  std::string host = originText.substr(originText.find("://") + 3);
  // An IPv6 host has colons of its own: [::1]:8080 must be cut after the bracket, not at the first
  // colon.
  if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
  return host.substr(0, host.find(':'));
}

// A target without a scheme is put behind the origin of base, not behind its folder, so it has to
// begin with a slash.
std::string absolute(const std::string& base, const std::string& target) {
  if (target.find("://") != std::string::npos) return target;
  return origin(base) + target;
}

// Makes one request and fills page. False means that the transfer failed; an HTTP error status
// still returns true and is left to the caller to judge.
bool fetch(CURL* h, const std::string& url, const std::string* form,
           const std::vector<std::string>& headers, Page& page) {
  page = Page{};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &page.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, keepPolicy);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &page.policy);
  // curl does not copy the form, so it must stay alive until the transfer ends. The other branch
  // sets GET explicitly because the handle is reused and may have sent a POST before.
  if (form) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_slist* list = nullptr;
  for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  const bool done = curl_easy_perform(h) == CURLE_OK;
  // The handle outlives the list, so it must let go of it before the list is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  if (!done) return false;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &page.status);
  char* location = nullptr;
  // curl gives the redirect's target as an absolute address, or null when there is none. The
  // string belongs to the handle and is copied before the next request.
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location) page.location = location;
  return true;
}

}  // namespace

std::string queryParam(const std::string& url, const std::string& name) {
  const std::size_t q = url.find('?');
  if (q == std::string::npos) return {};
  std::size_t start = q + 1;
  while (start < url.size()) {
    std::size_t end = url.find('&', start);
    if (end == std::string::npos) end = url.size();
    const std::string item = url.substr(start, end - start);
    // Matching the name together with "=" at the start of the item keeps code from matching
    // code_challenge. The first match wins: in ?a=1&code=x%2Fy+z the value of code is x/y z.
    if (item.rfind(name + "=", 0) == 0) {
      const std::string raw = item.substr(name.size() + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // A percent sign without two characters after it is kept as it stands.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    start = end + 1;
  }
  return {};
}

std::string confirmationCode(const std::string& page) {
  // The code consists of letters and digits only, so walk() can put it into a form without
  // encoding it.
  static const std::regex kCode("name=\"confirmation\" value=\"([A-Za-z0-9]+)\"");
  std::smatch match;
  return std::regex_search(page, match, kCode) ? match[1].str() : std::string();
}

std::vector<std::string> formHeaders(const std::string& pageUrl, const std::string& givenPolicy,
                                     const std::string& target) {
  // What a browser does without a policy of the page's.
  const std::string policy = givenPolicy.empty() ? "strict-origin-when-cross-origin" : givenPolicy;
  const std::string from = origin(pageUrl);
  const std::string to = origin(target);
  const bool sameOrigin = from == to;
  // Going from https to a target without it; the policies that depend on this withhold the address
  // there.
  const bool downgrade = schemeOf(from) == "https" && schemeOf(to) != "https";
  // The Origin of a form sent with POST (the fetch standard's serialising
  // of a request's origin): withheld, as "null", where the policy would
  // withhold even the origin from the target.
  std::string originHeader = from;
  if (policy == "no-referrer" || (policy == "same-origin" && !sameOrigin) ||
      ((policy == "no-referrer-when-downgrade" || policy == "strict-origin" ||
        policy == "strict-origin-when-cross-origin") &&
       downgrade)) {
    originHeader = "null";
  }
  // The Referer: the page's address, its origin alone, or nothing.
  const std::string full = pageUrl.substr(0, pageUrl.find('#'));
  // Stays empty, and the header is then left out, for no-referrer and for a policy not named
  // below.
  std::string referer;
  if (policy == "unsafe-url") {
    referer = full;
  } else if (policy == "same-origin") {
    referer = sameOrigin ? full : "";
  } else if (policy == "origin") {
    referer = from + "/";
  } else if (policy == "strict-origin") {
    referer = downgrade ? "" : from + "/";
  } else if (policy == "origin-when-cross-origin") {
    referer = sameOrigin ? full : from + "/";
  } else if (policy == "no-referrer-when-downgrade") {
    referer = downgrade ? "" : full;
  } else if (policy == "strict-origin-when-cross-origin") {
    referer = sameOrigin ? full : downgrade ? "" : from + "/";
  }
  const std::string site = sameOrigin ? "same-origin"
                           : schemeOf(from) == schemeOf(to) && hostOf(from) == hostOf(to)
                               ? "same-site"
                               : "cross-site";
  std::vector<std::string> headers = {"Origin: " + originHeader, "Sec-Fetch-Site: " + site,
                                      "Sec-Fetch-Mode: navigate", "Sec-Fetch-User: ?1",
                                      "Sec-Fetch-Dest: document"};
  if (!referer.empty()) headers.push_back("Referer: " + referer);
  return headers;
}

// Keeps curl out of the header; the handle is released together with the Browser.
struct Browser::Handle {
  std::unique_ptr<CURL, void (*)(CURL*)> curl{curl_easy_init(), curl_easy_cleanup};
};

Browser::Browser() : handle_(std::make_unique<Handle>()) {
  curl_easy_setopt(handle_->curl.get(), CURLOPT_COOKIEFILE, "");  // an empty jar in memory
  // The limit holds for each request, not for the whole walk.
  curl_easy_setopt(handle_->curl.get(), CURLOPT_TIMEOUT, 30L);
}

// Defined here because destroying the unique_ptr needs the complete Handle, which the header only
// declares.
Browser::~Browser() = default;

bool Browser::walk(const std::string& url, const std::string& login, const std::string& stopAt,
                   std::string& landed, std::string& error, Person person) {
  CURL* h = handle_->curl.get();
  static const std::regex kAction("<form[^>]*action=\"([^\"]+)\"");
  std::string current = url;
  std::string form;
  const std::string* post = nullptr;
  std::vector<std::string> headers;
  // Each step is one request, so a loop of redirects ends with an error after 20 of them.
  for (int step = 0; step < 20; ++step) {
    Page page;
    if (!fetch(h, current, post, headers, page)) {
      error = "no answer from " + current;
      return false;
    }
    // Stored before the answer is judged, so page() also works after a walk that fails later. When
    // a request gets no answer, the page before it remains.
    page_ = page.body;
    pageUrl_ = current;
    pagePolicy_ = page.policy;
    // A redirect is followed by a plain GET; only a form found below sets the body and its headers
    // again.
    post = nullptr;
    headers.clear();
    if (page.status >= 300 && page.status < 400) {
      const std::string next = absolute(current, page.location);
      // Checked before the request is made, so the address in landed is never fetched and its
      // query is left for the test to use.
      if (next.rfind(stopAt, 0) == 0) {
        landed = next;
        return true;
      }
      current = next;
      continue;
    }
    std::smatch match;
    if (page.status != 200 || !std::regex_search(page.body, match, kAction)) {
      error = "stuck at " + current + " (HTTP " + std::to_string(page.status) +
              "): " + page.body.substr(0, 300);
      return false;
    }
    if (person == Person::kClicksNothing) {
      error = "left at the form of " + current;
      return false;
    }
    const std::string code = confirmationCode(page.body);
    // current is about to become the form's target, but the headers depend on the page the form
    // was on.
    const std::string from = current;
    current = absolute(current, match[1].str());
    // A confirmation code marks the server's own page and a login field the provider's login page;
    // every other form is answered as consent. login goes into the body unencoded, so it must hold
    // no characters special to a form.
    if (!code.empty()) {
      form = "confirmation=" + code;
    } else if (page.body.find("name=\"login\"") != std::string::npos) {
      form = "prompt=login&login=" + login + "&password=any";
    } else {
      form = "prompt=consent";
    }
    // The person's click sends the form with what the browser adds.
    headers = formHeaders(from, page.policy, current);
    // form is declared outside the loop because the next step's fetch still reads it through this
    // pointer.
    post = &form;
  }
  error = "too many steps";
  return false;
}

bool browseSignin(const std::string& url, const std::string& login, const std::string& stopAt,
                  std::string& landed, std::string& error) {
  // The browser is gone when this returns, and its cookies and last page with it; error is all
  // that tells of a failed walk.
  return Browser().walk(url, login, stopAt, landed, error);
}

}  // namespace ssotest
