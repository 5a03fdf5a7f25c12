// Unsigned transfers of the engine: GETs of presigned links and of sync
// descriptors, and the POST that registers a pushed channel.
#include "varn/http.h"

#include "store/transfer.h"

namespace varn {

namespace {

curl_slist* bearerHeader(const std::string& token) {
  if (token.empty()) return nullptr;
  return curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
}

}  // namespace

bool httpGet(const std::string& url, std::string* body, long* status, std::string* err,
             const std::string& bearerToken, const TransferBudget* budget) {
  Transfer t(url, body, budget ? *budget : documentBudget());
  if (t.handle()) {
    t.setHeaders(bearerHeader(bearerToken));
    t.followRedirects();
  }
  return t.perform(status, err);
}

bool httpPost(const std::string& url, const std::string& bearerToken, long* status,
              std::string* err) {
  Transfer t(url, nullptr, documentBudget());
  if (t.handle()) {
    t.setHeaders(bearerHeader(bearerToken));
    curl_easy_setopt(t.handle(), CURLOPT_POST, 1L);
    curl_easy_setopt(t.handle(), CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(t.handle(), CURLOPT_POSTFIELDSIZE, 0L);
  }
  return t.perform(status, err);
}

}  // namespace varn
