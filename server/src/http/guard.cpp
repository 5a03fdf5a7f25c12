#include "http/guard.h"

#include <string>

#include "http/rate_limiter.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

Response outsideScope() { return jsonError(403, "outside this publisher's scope"); }

// A request with a valid token on a route whose rule is not met: a
// publisher is told it is outside its scope, anybody else that the route
// needs an admin.
Response refusalFor(const std::string& role) {
  return role == "publisher" ? outsideScope() : adminRoleRequired();
}

bool isPublic(const RouteMatch& match) {
  if (!match.route) return match.publicPath;
  return match.route->access == Access::kPublic || match.route->access == Access::kPublicMethod;
}

bool userAllowed(ServerState& state, const RouteMatch& match, const std::string& method,
                 const UserRecord& user, Response& refusal) {
  const std::string& role = user.role;
  if (role == "admin") return true;
  if (!match.route) {
    // No route: reads go on to the not-found answer, anything else needs an admin.
    if (method == "GET") return true;
    refusal = refusalFor(role);
    return false;
  }
  switch (match.route->access) {
    case Access::kPublic:
    case Access::kPublicMethod:
    case Access::kToken:
    case Access::kTokenOrPublicChannel:
    case Access::kTokenOrPublicBuild:
      return true;
    case Access::kAdminRead:
      refusal = adminRoleRequired();
      return false;
    case Access::kPublisherAnyBuild:
      if (role == "publisher") return true;
      break;
    case Access::kPublisherAllowList: {
      // The list holds channels by what they are: a name it kept from a
      // channel deleted since grants nothing in a later channel of the name.
      auto channel = match.params.find("channel");
      if (role == "publisher" && channel != match.params.end() &&
          allowListHoldsChannel(state, user, channel->second)) {
        return true;
      }
      break;
    }
    case Access::kAdmin:
      break;
  }
  refusal = refusalFor(role);
  return false;
}

}  // namespace

bool isAnonymousRead(ServerState& state, const RouteMatch& match) {
  if (!match.route) return false;
  auto param = [&match](const char* name) {
    auto it = match.params.find(name);
    return it == match.params.end() ? std::string() : it->second;
  };
  switch (match.route->access) {
    case Access::kTokenOrPublicChannel:
      return isPublicChannel(state, param("channel"));
    case Access::kTokenOrPublicBuild:
      return isBuildOnPublicChannel(state, param("id"));
    default:
      return false;
  }
}

Response adminRoleRequired() { return jsonError(403, "this operation requires the admin role"); }

bool admitRequest(ServerState& state, const Request& request, const RouteMatch& match,
                  Response& refusal) {
  // Each client is charged under its own key: behind a proxy on this
  // machine that is the client the proxy names, never the proxy, so the
  // people behind one proxy do not share a budget.
  const std::string key = clientKey(request);
  if (match.route && match.route->budget != Budget::kNone) {
    const bool credential = match.route->budget == Budget::kCredential;
    std::int32_t wait = 0;
    if (!state.limiter.allow(key, credential ? kCredentialBudget : kNoTokenBudget, &wait)) {
      refusal = tooManyRequests(wait);
      return false;
    }
  }
  if (isPublic(match)) return true;

  std::shared_ptr<const UserRecord> user = requestUser(state, request);
  if (!user) {
    if (request.method() == "GET" && isAnonymousRead(state, match)) return true;
    std::int32_t wait = 0;
    refusal = state.limiter.allow(key, kNoTokenBudget, &wait)
                  ? jsonError(401, "missing or invalid token")
                  : tooManyRequests(wait);
    return false;
  }
  return userAllowed(state, match, request.method(), *user, refusal);
}

}  // namespace server
