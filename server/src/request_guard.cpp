/*
 * Sorts a request through a fixed series of gates, where the first one that matches decides.
 * Credential posts are charged to a rate budget, then public paths pass, then the token is
 * resolved to a user document, and last the method and the user's role are weighed. The path
 * tables and the small helpers feed these gates. The guard itself keeps no state between requests;
 * the counting is left to the rate limiter, under the client's key.
 */
#include "request_guard.h"

#include <array>
#include <string_view>

#include "rate_limiter.h"
#include "store.h"
#include "tokens.h"
#include "user_records.h"

namespace server {

namespace {

struct PublicPath {
  std::string_view path;
  // When set, other methods on the path go on to the token check: POST /api/access-requests passes
  // without a token, GET does not.
  bool postOnly;
};

constexpr std::array<PublicPath, 11> kPublicPaths = {{
    {"/api/version", false},
    {"/api/openapi.yaml", false},
    {"/api/docs", false},
    {"/api/invites/redeem", false},
    {"/api/claim", false},
    {"/api/access-requests", true},
    {"/api/sso/status", false},
    {"/api/sso/start", false},
    {"/api/sso/callback", false},
    {"/api/sso/handoff", true},
    {"/", false},
}};

constexpr std::array<std::string_view, 4> kCredentialPaths = {
    "/api/invites/redeem", "/api/claim", "/api/access-requests", "/api/sso/handoff"};

bool isCredentialPath(std::string_view path) {
  for (std::string_view p : kCredentialPaths) {
    if (p == path) return true;
  }
  return false;
}

bool isPublic(std::string_view method, std::string_view path) {
  for (const PublicPath& p : kPublicPaths) {
    if (p.path == path) return !p.postOnly || method == "POST";
  }
  return false;
}

// The routes a publisher may call besides GET: uploads into and finalising
// any build, and creating and promoting the channels of its allow-list.
bool publisherMayCall(std::string_view method, const std::string& path, const Json::Value& user) {
  if (method == "PUT" && matchSegmentRoute(path, "/api/builds/", "/files")) return true;
  if (method != "POST") return false;
  if (matchSegmentRoute(path, "/api/builds/", "/finalize")) return true;
  std::string channel;
  if (matchSegmentRoute(path, "/api/channels/", "/promote", &channel)) {
    return jsonArrayContains(member(user, "channels"), channel);
  }
  if (matchSegmentRoute(path, "/api/channels/", "", &channel)) {
    return jsonArrayContains(member(user, "channels"), channel);
  }
  return false;
}

}  // namespace

Response adminRoleRequired() { return jsonError(403, "this operation requires the admin role"); }

void requestGuard(const Request& request, const Answer& answer,
                  const std::function<void()>& proceed) {
  const std::string& method = request.method();
  const std::string& path = request.path();
  const std::string key = clientKey(request);

  // Must come before the public check: all four credential paths are public too, so their posts
  // would otherwise proceed uncounted.
  if (method == "POST" && isCredentialPath(path)) {
    std::int32_t wait = 0;
    if (!rateLimitAllow(key, kCredentialBudget, &wait)) {
      answer(tooManyRequests(wait));
      return;
    }
  }
  if (isPublic(method, path)) {
    proceed();
    return;
  }

  std::shared_ptr<const Json::Value> user = requestUser(request);
  if (!user) {
    if (method == "GET" && isAnonymousReadable(path)) {
      proceed();
      return;
    }
    // Only refused requests draw on this budget; anonymous reads have already left above. Once it
    // is spent, the answer changes from 401 to 429 with the wait.
    std::int32_t wait = 0;
    if (rateLimitAllow(key, kNoTokenBudget, &wait)) {
      answer(jsonError(401, "missing or invalid token"));
    } else {
      answer(tooManyRequests(wait));
    }
    return;
  }

  // Every role may GET, so a read meant for admins alone has to be refused by its handler, with
  // isAdminRequest and adminRoleRequired.
  if (method == "GET") {
    proceed();
    return;
  }
  const std::string role = asText(member(*user, "role"));
  if (role == "admin") {
    proceed();
    return;
  }
  if (role == "publisher") {
    if (publisherMayCall(method, path, *user)) {
      proceed();
      return;
    }
    answer(jsonError(403, "outside this publisher's scope"));
    return;
  }
  // Reached by every role other than admin and publisher, including a missing one.
  answer(adminRoleRequired());
}

bool isAdminRequest(const Request& request) {
  std::shared_ptr<const Json::Value> user = requestUser(request);
  return user && asText(member(*user, "role")) == "admin";
}

}  // namespace server
