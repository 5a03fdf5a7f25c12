#include "signin_browser.h"

#include <curl/curl.h>

#include <memory>
#include <regex>

namespace ssotest {

namespace {

struct Page {
  long status = 0;
  std::string location;
  std::string body;
};

std::size_t append(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string origin(const std::string& url) {
  const std::size_t slash = url.find('/', url.find("://") + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

std::string absolute(const std::string& base, const std::string& target) {
  if (target.find("://") != std::string::npos) return target;
  return origin(base) + target;
}

bool fetch(CURL* h, const std::string& url, const std::string* form, Page& page) {
  page = Page{};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &page.body);
  if (form) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form->c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (curl_easy_perform(h) != CURLE_OK) return false;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &page.status);
  char* location = nullptr;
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
    if (item.rfind(name + "=", 0) == 0) {
      const std::string raw = item.substr(name.size() + 1);
      std::string out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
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

bool browseSignin(const std::string& url, const std::string& login, const std::string& stopAt,
                  std::string& landed, std::string& error) {
  std::unique_ptr<CURL, void (*)(CURL*)> h(curl_easy_init(), curl_easy_cleanup);
  curl_easy_setopt(h.get(), CURLOPT_COOKIEFILE, "");  // an empty jar in memory
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, 30L);
  static const std::regex kAction("<form[^>]*action=\"([^\"]+)\"");
  std::string current = url;
  std::string form;
  const std::string* post = nullptr;
  for (int step = 0; step < 20; ++step) {
    Page page;
    if (!fetch(h.get(), current, post, page)) {
      error = "no answer from " + current;
      return false;
    }
    post = nullptr;
    if (page.status >= 300 && page.status < 400) {
      const std::string next = absolute(current, page.location);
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
    current = absolute(current, match[1].str());
    if (page.body.find("name=\"login\"") != std::string::npos) {
      form = "prompt=login&login=" + login + "&password=any";
    } else {
      form = "prompt=consent";
    }
    post = &form;
  }
  error = "too many steps";
  return false;
}

}  // namespace ssotest
