#include "sso/provisioning.h"

#include <set>
#include <vector>

#include "sso/json_text.h"
#include "sso/store_adapter.h"

namespace sso {

namespace {

constexpr std::size_t kMaxNameBytes = 128;

// The recovery account: the way back in when every other sign-in is lost.
// A sign-in never makes it and never changes its role.
constexpr const char* kRecoveryAccount = "admin";

// The values of a claim: an array's elements in order, or an object's member
// values in member-name order; any other claim has none.
std::vector<std::string> claimValues(const Json::Value& claims, const std::string& name) {
  std::vector<std::string> values;
  const Json::Value& claim = member(claims, name.c_str());
  if (claim.isArray()) {
    for (const Json::Value& v : claim) values.push_back(readText(v));
  } else if (claim.isObject()) {
    for (const std::string& key : claim.getMemberNames()) values.push_back(readText(claim[key]));
  }
  return values;
}

bool isTrue(const Json::Value& value) {
  return value.isBool() ? value.asBool() : value.isNumeric() && value.asDouble() != 0;
}

int rolePrecedence(const std::string& role) {
  if (role == "admin") return 2;
  if (role == "publisher") return 1;
  return 0;
}

std::string claimOrDefault(const Json::Value& mapping, const char* key, const char* fallback) {
  return mapping.isObject() && mapping.isMember(key) ? readText(mapping[key]) : fallback;
}

}  // namespace

std::string baseUserName(const Json::Value& claims) {
  std::string base = readText(member(claims, "preferred_username"));
  if (base.empty()) base = readText(member(claims, "email"));
  if (base.empty()) base = "sso-user";
  base = base.substr(0, base.find('@'));
  std::string name;
  for (char ch : base) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      ch == '-' || ch == '.' || ch == '_';
    if (keep) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (name.empty() || !store::isValidName(name)) name = "sso-user";
  return name;
}

std::string candidateUserName(const std::string& name, int counter) {
  if (counter < 2) return name;
  const std::string suffix = "-" + std::to_string(counter);
  return name.substr(0, kMaxNameBytes - suffix.size()) + suffix;
}

std::string mappedRole(const Json::Value& mapping, const Json::Value& claims) {
  std::string role = readText(member(mapping, "default_role"));
  if (role.empty()) role = "member";
  const Json::Value& roles = member(mapping, "roles");
  std::string best;
  for (const std::string& value :
       claimValues(claims, claimOrDefault(mapping, "roles_claim", "roles"))) {
    const std::string mapped = readText(member(roles, value.c_str()));
    if (mapped.empty()) continue;
    if (best.empty() || rolePrecedence(mapped) > rolePrecedence(best)) best = mapped;
  }
  return best.empty() ? role : best;
}

Json::Value mappedGroups(const CoreStore& core, const Json::Value& mapping,
                         const Json::Value& claims, const Json::Value& currentGroups) {
  const Json::Value& groups = member(mapping, "groups");
  std::set<std::string> managed;
  if (groups.isObject()) {
    for (const std::string& key : groups.getMemberNames()) managed.insert(readText(groups[key]));
  }
  std::set<std::string> granted;
  for (const std::string& value :
       claimValues(claims, claimOrDefault(mapping, "groups_claim", "groups"))) {
    const std::string target = readText(member(groups, value.c_str()));
    if (!target.empty() && core.groupExists(target)) granted.insert(target);
  }
  Json::Value result(Json::arrayValue);
  if (currentGroups.isArray()) {
    for (const Json::Value& entry : currentGroups) {
      if (!managed.count(readText(entry))) result.append(entry);
    }
  }
  for (const std::string& name : granted) result.append(name);
  return result;
}

namespace {

constexpr const char* kNoSubject = "token has no subject";
constexpr const char* kDisabled = "this account is disabled - ask the admin";

}  // namespace

bool Provisioner::wouldProvision(const Config& config, const Json::Value& claims,
                                 std::string& message) const {
  const std::string subject = readText(member(claims, "sub"));
  if (subject.empty()) {
    message = kNoSubject;
    return false;
  }
  std::string userName;
  Json::Value user;
  std::string problem;
  switch (core_.findSsoUser(config.issuer, subject, userName, user, problem)) {
    case CoreStore::Lookup::unreadable:
      message = problem;
      return false;
    case CoreStore::Lookup::found:
      if (isTrue(member(user, "disabled"))) {
        message = kDisabled;
        return false;
      }
      break;
    case CoreStore::Lookup::none:
      break;
  }
  message.clear();
  return true;
}

bool Provisioner::provisionSsoUser(const Config& config, const Json::Value& claims,
                                   Json::Value& result, std::string& message) {
  const std::string subject = readText(member(claims, "sub"));
  if (subject.empty()) {
    message = kNoSubject;
    return false;
  }
  const Json::Value& mapping = config.mapping;
  const std::string role = mappedRole(mapping, claims);
  const std::string now = store::isoTimeNow();
  std::string userName;
  Json::Value user;
  bool disabled = false;
  {
    std::lock_guard<std::mutex> lock(creationMutex_);
    // The mapped groups are checked and written under the store lock: a
    // group deleted meanwhile is either gone at the check or still there
    // when its deletion drops it from its members.
    const std::shared_ptr<void> store = core_.holdStoreLock();
    // A user document that cannot be read may be this person's: the
    // sign-in stops with it rather than make the person a second account.
    std::string problem;
    const CoreStore::Lookup lookup =
        core_.findSsoUser(config.issuer, subject, userName, user, problem);
    if (lookup == CoreStore::Lookup::unreadable) {
      message = problem;
      return false;
    }
    if (lookup == CoreStore::Lookup::none) {
      // The whole record is built before the single write that creates it.
      Json::Value record(Json::objectValue);
      record["schema_version"] = 1;
      record["role"] = role;
      record["groups"] = mappedGroups(core_, mapping, claims, Json::Value(Json::arrayValue));
      // a publisher's promote allow-list starts empty, as for every new publisher
      if (role == "publisher") record["channels"] = Json::Value(Json::arrayValue);
      const std::string displayName = readText(member(claims, "name"));
      const std::string email = readText(member(claims, "email"));
      if (!displayName.empty()) record["display_name"] = displayName;
      if (!email.empty()) record["email"] = email;
      record["created_at"] = now;
      record["sso"] = true;
      record["sso_subject"] = subject;
      record["sso_issuer"] = config.issuer;
      record["sso_last_login"] = now;
      const std::string base = baseUserName(claims);
      for (int counter = 1;; ++counter) {
        const std::string candidate = candidateUserName(base, counter);
        if (candidate == kRecoveryAccount) continue;
        record["name"] = candidate;
        const CoreStore::CreateResult created = core_.createUserExclusive(candidate, record);
        if (created == CoreStore::CreateResult::failed) {
          message = "could not save the user";
          return false;
        }
        if (created == CoreStore::CreateResult::created) {
          userName = candidate;
          user = record;
          break;
        }
      }
    } else {
      // A returning person: role and managed groups are applied again under
      // the user document's lock, unless an admin disabled the account.
      const CoreStore::UpdateResult updated = core_.updateUser(
          userName,
          [&](Json::Value& doc) {
            if (isTrue(member(doc, "disabled"))) {
              disabled = true;
              return false;
            }
            // The recovery account keeps the role and groups it has (an
            // older server may have let a sign-in make it).
            if (userName != kRecoveryAccount) {
              doc["role"] = role;
              doc["groups"] = mappedGroups(core_, mapping, claims, member(doc, "groups"));
            }
            doc["sso_last_login"] = now;
            user = doc;
            return true;
          },
          problem);
      if (disabled) {
        message = kDisabled;
        return false;
      }
      if (updated == CoreStore::UpdateResult::unreadable) {
        message = problem;
        return false;
      }
      if (updated != CoreStore::UpdateResult::saved) {
        message = "could not save the user";
        return false;
      }
    }
  }
  const std::string ownerName =
      readText(member(user, "name")).empty() ? userName : readText(member(user, "name"));
  const std::string tokenName = ownerName + "-sso-" + store::randomText(6);
  const std::string token = core_.createSsoToken(tokenName, ownerName);
  if (token.empty()) {
    message = "could not create token";
    return false;
  }
  result = Json::Value(Json::objectValue);
  result["schema_version"] = 1;
  result["token"] = token;
  result["token_name"] = tokenName;
  result["user"] = ownerName;
  result["role"] = member(user, "role");
  result["groups"] = member(user, "groups");
  result["channels"] = core_.userVisibleChannels(user);
  message.clear();
  return true;
}

}  // namespace sso
