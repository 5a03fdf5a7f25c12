#include "routes/first_run_claim.h"

#include <sodium.h>

#include <cerrno>

#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"

namespace server {

namespace {

bool pinMatches(const std::string& pin, const std::string& given) {
  if (pin.empty() || given.size() != pin.size()) return false;
  return sodium_memcmp(given.data(), pin.data(), given.size()) == 0;
}

}  // namespace

Response handleClaimStatus(ServerState& state, const Request&) {
  Json::Value status(Json::objectValue);
  status["schema_version"] = 1;
  status["claimable"] = state.settings.claimable;
  status["claimed"] = adminExists(state);
  return jsonResponse(status);
}

Response handleClaim(ServerState& state, const Request& request) {
  if (!state.settings.claimable) return jsonError(404, "claiming is not enabled");
  // Two claims at once must not both find the server unclaimed.
  auto store = state.docs.lockStore();
  if (adminExists(state)) return jsonError(409, "already set up - an admin exists");
  if (!pinMatches(state.settings.claimPin, request.query("pin"))) {
    return jsonError(403, "invalid claim pin");
  }
  const fs::path adminFile = state.paths.user("admin");
  if (fileExists(adminFile)) {
    // A user took the recovery account's name without its role; handing out
    // a token for it would give the claimer that user, not an admin.
    return jsonError(409,
                     "a user named 'admin' exists without the admin role - "
                     "set the server up with the offline commands");
  }
  // The token first: the claim closes when the admin exists, so it may only
  // close once the token that goes with it is stored. The token is bound to
  // the admin about to be stored.
  NewUser fields;
  fields.name = "admin";
  fields.role = "admin";
  const UserRecord admin = newUserRecord(fields);
  std::string tokenName;
  const std::string token = mintMachineToken(state, admin, request.query("machine"), tokenName);
  if (token.empty()) return storeFailure(errno, "could not create token");
  Json::Value adminDoc(Json::objectValue);
  writeUserRecord(admin, adminDoc);
  if (state.docs.create(adminFile, adminDoc) != Created::kCreated) {
    const int error = errno;
    state.docs.remove(state.paths.token(tokenName));
    state.docs.remove(adminFile);
    return storeFailure(error, "could not create user");
  }
  Json::Value claimed(Json::objectValue);
  claimed["schema_version"] = 1;
  claimed["token"] = token;
  claimed["token_name"] = tokenName;
  claimed["user"] = "admin";
  claimed["role"] = "admin";
  return jsonResponse(claimed);
}

}  // namespace server
