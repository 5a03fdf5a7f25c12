// Turns a verified sign-in into a user of the data directory and a fresh
// sign-in token: the user is found by the provider (issuer) and subject,
// made on first sign-in, given the mapped role and provider-managed groups
// at every sign-in, and handed a token that the client collects once.
#pragma once

#include <json/value.h>

#include <mutex>
#include <string>

#include "sso/config.h"
#include "sso/core_store.h"

namespace sso {

class Provisioner {
 public:
  explicit Provisioner(const CoreStore& core) : core_(core) {}

  // result: the Redeemed record {schema_version, token, token_name, user,
  // role, groups, channels}; message: why the sign-in is refused.
  bool provisionSsoUser(const Config& config, const Json::Value& claims, Json::Value& result,
                        std::string& message);
  // Whether provisionSsoUser would refuse the sign-in as things stand (a
  // token without a subject, a returning person whose account is
  // disabled), with its message; writes nothing. provisionSsoUser decides
  // again when it runs.
  bool wouldProvision(const Config& config, const Json::Value& claims, std::string& message) const;

 private:
  // First sign-ins are made one at a time, so two sign-ins of one person
  // never both create a user.
  std::mutex creationMutex_;
  const CoreStore& core_;
};

// The user name for a first sign-in before any suffix: the cleaned
// preferred_username, else the email's local part, else "sso-user".
std::string baseUserName(const Json::Value& claims);
// name itself, or name with "-<counter>" (counter from 2), cut so that the
// whole stays within the 128 bytes of the name rule.
std::string candidateUserName(const std::string& name, int counter);

// The role the mapping gives for the claims, and the user's groups after a
// sign-in: those the mapping does not control, then the mapped groups that
// exist, in byte order.
std::string mappedRole(const Json::Value& mapping, const Json::Value& claims);
Json::Value mappedGroups(const CoreStore& core, const Json::Value& mapping,
                         const Json::Value& claims, const Json::Value& currentGroups);

}  // namespace sso
