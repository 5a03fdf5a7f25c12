// The one place where the sign-in code talks HTTP: a single blocking
// exchange with the identity provider, run off the request threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace sso {

struct ProviderRequest {
  std::string url;
  // Empty for a GET; otherwise the body of a form POST.
  std::string formBody;
  bool post = false;
  // The whole exchange, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeLimit{10000};
  // An answer body longer than this ends the exchange unanswered.
  std::size_t maxAnswerBytes = 1 << 20;
};

struct ProviderAnswer {
  // false: no connection, a time-out, an answer over the size limit or
  // another transport error
  bool answered = false;
  long status = 0;
  std::string body;
};

// Sends one request: TLS certificates and host names are always verified,
// only http and https are spoken, redirects are not followed, the whole
// exchange ends at the time limit and no more than maxAnswerBytes of the
// answer are kept. Blocks the calling thread.
ProviderAnswer sendProviderRequest(const ProviderRequest& request);

}  // namespace sso
