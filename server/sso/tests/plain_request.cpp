/*
 * Lets a test call a sign-in route like a plain function: the plain fields become the server's
 * request, the handler runs with a callback, and the caller blocks until that callback delivers
 * the response.
 */
#include "plain_request.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "sso/json_text.h"

namespace ssotest {

server::Request PlainRequest::toRequest() const {
  server::Request::Parts parts;
  parts.method = method;
  parts.target = path;
  char separator = '?';
  for (const auto& [name, value] : query) {
    parts.target += separator + sso::formEncode(name) + "=" + sso::formEncode(value);
    separator = '&';
  }
  parts.headers = headers;
  parts.peerAddress = peerAddress;
  parts.secure = secure;
  return server::Request(std::move(parts), body);
}

server::Response serve(sso::SigninService& service, SigninHandler handler,
                       const PlainRequest& request) {
  // Shared with the callback, so an answer that comes after the wait was given up still finds a
  // live promise.
  auto promise = std::make_shared<std::promise<server::Response>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  (service.*handler)(request.toRequest(), [promise, calls](server::Response response) {
    // A second set_value would throw, so later answers are dropped.
    if (calls->fetch_add(1) == 0) promise->set_value(std::move(response));
  });
  auto future = promise->get_future();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    server::Response none;
    none.status = 0;  // no answer came
    return none;
  }
  return future.get();
}

std::string headerOf(const server::Response& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return {};
}

}  // namespace ssotest
