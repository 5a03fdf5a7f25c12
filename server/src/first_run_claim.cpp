#include "first_run_claim.h"

#include <sodium.h>

#include "daemon_options.h"
#include "route_support.h"
#include "store.h"
#include "user_records.h"

namespace server {

namespace {

bool pinMatches(const std::string& given) {
  if (claimPin.empty() || given.size() != claimPin.size()) return false;
  return sodium_memcmp(given.data(), claimPin.data(), given.size()) == 0;
}

}  // namespace

void handleClaimStatus(const Request&, const Answer& answer) {
  Json::Value status(Json::objectValue);
  status["schema_version"] = 1;
  status["claimable"] = claimable;
  status["claimed"] = adminExists();
  answer(jsonResponse(status));
}

void handleClaim(const Request& request, const Answer& answer) {
  if (!claimable) {
    answer(jsonError(404, "claiming is not enabled"));
    return;
  }
  // Two claims at once must not both find the server unclaimed.
  auto store = lockStore();
  if (adminExists()) {
    answer(jsonError(409, "already set up - an admin exists"));
    return;
  }
  if (!pinMatches(request.query("pin"))) {
    answer(jsonError(403, "invalid claim pin"));
    return;
  }
  const fs::path adminFile = usersDir() / "admin.json";
  if (fileExists(adminFile)) {
    // A user took the recovery account's name without its role; handing out
    // a token for it would give the claimer that user, not an admin.
    answer(jsonError(409,
                     "a user named 'admin' exists without the admin role - "
                     "set the server up with the offline commands"));
    return;
  }
  // The token first: the claim closes when the admin exists, so it may only
  // close once the token that goes with it is stored.
  std::string tokenName;
  const std::string token = mintMachineToken("admin", request.query("machine"), tokenName);
  if (token.empty()) {
    answer(jsonError(500, "could not create token"));
    return;
  }
  if (!createUser("admin", "admin", {}, "", "", false)) {
    removeFile(tokensDir() / (tokenName + ".json"));
    removeFile(adminFile);
    answer(jsonError(500, "could not create user"));
    return;
  }
  Json::Value claimed(Json::objectValue);
  claimed["schema_version"] = 1;
  claimed["token"] = token;
  claimed["token_name"] = tokenName;
  claimed["user"] = "admin";
  claimed["role"] = "admin";
  answer(jsonResponse(claimed));
}

}  // namespace server
