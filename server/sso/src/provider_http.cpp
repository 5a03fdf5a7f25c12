/*
 * Runs one blocking HTTP exchange through curl and collects the reply in memory up to the
 * request's byte limit; `answered` becomes true only when the transfer completes, and the status
 * is left for the caller to judge.
 */
#include "sso/provider_http.h"

#include "varn/curl_setup.h"

namespace sso {

namespace {

struct BodySink {
  std::string* body;
  std::size_t limit;
};

// Returning less than it was given ends the transfer with an error.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* user) {
  BodySink* sink = static_cast<BodySink*>(user);
  const std::size_t bytes = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap: with limit 100 and 90
  // stored, 10 bytes fit and 11 do not.
  if (bytes > sink->limit - sink->body->size()) return 0;
  sink->body->append(data, bytes);
  return bytes;
}

}  // namespace

ProviderAnswer sendProviderRequest(const ProviderRequest& request) {
  ProviderAnswer answer;
  const varn::CurlHandle h = varn::newCurlTransfer(request.url, "quillbeckd");
  if (!h) return answer;
  // Declared outside the POST branch because curl keeps only a pointer to the list, which must
  // outlive the transfer.
  varn::CurlHeaders headers;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeLimit.count()));
  // An announced length over the limit is refused before the body comes.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxAnswerBytes));
  BodySink sink{&answer.body, request.maxAnswerBytes};
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.post) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy this buffer either.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.formBody.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.formBody.size()));
  }
  if (curl_easy_perform(c) != CURLE_OK) {
    // Drops whatever part arrived before the failure.
    answer.body.clear();
    return answer;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.answered = true;
  return answer;
}

}  // namespace sso
