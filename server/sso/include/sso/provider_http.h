// The one place where the sign-in code talks HTTP: a single blocking
// exchange with the identity provider, run off the request threads.
#pragma once

#include <chrono>
#include <string>

namespace sso {

struct ProviderRequest {
  std::string url;
  // Empty for a GET; otherwise the body of a form POST.
  std::string formBody;
  bool post = false;
  std::chrono::milliseconds timeLimit{10000};
};

struct ProviderAnswer {
  bool answered = false;  // false: no connection, a time-out or another transport error
  long status = 0;
  std::string body;
};

// Sends one request: TLS certificates and host names are always verified,
// only http and https are spoken, redirects are not followed, and the whole
// exchange ends at the time limit. Blocks the calling thread.
ProviderAnswer sendProviderRequest(const ProviderRequest& request);

}  // namespace sso
