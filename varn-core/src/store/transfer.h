// One transfer of the engine: a libcurl handle with the options every
// transfer shares (user agent, http and https only, time limits, a body held
// to its budget), for the plain HTTP functions and the S3 provider alike.
#pragma once

#include <curl/curl.h>

#include <string>

#include "varn/http.h"

namespace varn {

class Transfer {
 public:
  // body: where the answer's body goes (null: it is read and dropped), held
  // to budget.maxBodyBytes; the whole transfer to budget.timeoutSeconds;
  // connecting and a silent peer to limits.
  Transfer(const std::string& url, std::string* body, const TransferBudget& budget,
           const TransferLimits& limits);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Null when no handle could be made ("curl init failed").
  CURL* handle() const { return handle_; }

  // Header lines sent with the request (taken over and freed here).
  void setHeaders(curl_slist* headers);

  // Follows up to 10 redirects, to http and https only.
  void followRedirects();

  // Asks for the head only (HEAD): the announced length is then no body.
  void headOnly();

  // Runs the transfer. True when an HTTP answer arrived; its status is then
  // written. Errors: "curl init failed", "curl: <libcurl's text>", with the
  // time limit named when it ran out, or "curl: answer larger than <n> bytes"
  // (also at once when the answer announces a longer body).
  bool perform(long* status, std::string* err);

  // The value of the answer's header of that name after perform; "" when it
  // had none.
  std::string answerHeader(const char* name) const;

 private:
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self);
  void reserveAnnounced(std::string& body) const;

  std::string url_;  // named, with its proxy, in a failure
  CURL* handle_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string* body_;
  TransferBudget budget_;
  TransferLimits limits_;
  bool headOnly_ = false;
  bool sized_ = false;  // room for the announced length has been made
  bool tooLarge_ = false;
  bool noMemory_ = false;
};

}  // namespace varn
