// Invite documents (invites/<hash of the code>.json): made by the invite
// route, by an approved access request and by the offline "invite create".
#pragma once

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

struct ServerState;
struct UserRecord;

struct NewInvite {
  std::string user;
  // The user the invite is for: userIdentity of the user that holds the name
  // now, stored as "user_identity"; absent for an invite that makes a new
  // user, stored as "new_user": true (and given the new user's
  // "user_identity" by the redemption that makes it, before the user is
  // stored, so that a retry finds the user it made). Redemption joins only
  // that user.
  std::optional<std::string> forUser;
  Json::Value groups{Json::arrayValue};  // names of existing groups
  std::int64_t validitySeconds = 7 * 86400;
  std::string displayName;  // stored when not empty
  std::string email;        // stored when not empty
};

// Stores a new invite with a fresh code and id, valid from now for the
// given time, and puts its InviteCreated record (with the code, shown only
// this once) in result. False when the document could not be written.
bool createInvite(ServerState& state, const NewInvite& invite, Json::Value& result);

// Why the stored invite may not be redeemed by holder, the user that holds
// the invite's name now (null when nobody does); nothing when it may.
// An invite for a new user opens no user that exists but the one it made;
// one for an existing user opens only that user, never a later user of its
// name, and makes none when that user is gone. An invite
// stored before invites said whom they were for opens a user only when the
// user was created before the invite was made; one created in the same
// second, or without a creation time, is taken for a later user.
std::optional<std::string> inviteRefusal(const Json::Value& invite, const UserRecord* holder);

// The groups a stored invite gives: what a group's removal takes out of a
// pending invite. The rest of the document is kept as it is.
struct InviteGroups {
  std::vector<std::string> groups;  // names; entries that are not text are dropped
};

// Reads the "groups" array of an invite document (missing: none). False for
// a document that is not an object or whose "groups" is not an array.
bool parseInviteGroups(const Json::Value& doc, InviteGroups& invite, std::string& error);
// Puts the groups back into the invite document.
void writeInviteGroups(const InviteGroups& invite, Json::Value& doc);

}  // namespace server
