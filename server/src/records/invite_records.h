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
  // The role of that existing user, told in the answer; empty for a new
  // user.
  std::string userRole;
  Json::Value groups{Json::arrayValue};  // names of existing groups
  std::int64_t validitySeconds = 7 * 86400;
  std::string displayName;  // stored when not empty
  std::string email;        // stored when not empty
  // The id of the invite this one takes the place of (a re-issue), stored
  // as "replaces" when not empty: a server stopped before it removed that
  // invite removes it as it starts again.
  std::string replaces;
};

// Stores a new invite with a fresh code and id, valid from now for the
// given time, and puts its InviteCreated record (with the code, shown only
// this once, and what the invite opens) in result. False when the document
// could not be written.
bool createInvite(ServerState& state, const NewInvite& invite, Json::Value& result);

// Whom a stored invite is for: a new user of its name, or the existing user
// of that identity (userIdentity). An invite for a new user that made its
// user is for that user from then on. An invite stored before invites said
// whom they were for is for holder, the user that holds its name now, when
// that user was created before the invite was made; otherwise (nobody holds
// the name, one created in the same second or later, or without a creation
// time) it is for a new user.
struct InviteFor {
  bool newUser = true;
  std::string identity;  // the existing user's; empty for a new user
};
InviteFor inviteFor(const Json::Value& invite, const UserRecord* holder);

// Why the stored invite may not be redeemed by holder, the user that holds
// the invite's name now (null when nobody does); nothing when it may.
// An invite for a new user opens no user that exists; one for an existing
// user opens only that user, never a later user of its name, and makes
// none when that user is gone.
std::optional<std::string> inviteRefusal(const Json::Value& invite, const UserRecord* holder);

// The refusal of an invite, or of a new invite for a new user, when name
// belongs to holder: it names the user and its role, and says to choose
// another name.
std::string nameTakenText(const std::string& name, const UserRecord& holder);

// Adds to the InviteInfo of a stored invite what it opens, as holder (the
// user that holds its name now, or null) shows it: "new_user"; for an
// existing user that still holds the name, "user_role"; and "name_taken"
// when the name belongs to a user the invite does not open, so that it
// cannot be redeemed.
void describeInviteTarget(const Json::Value& invite, const UserRecord* holder, Json::Value& info);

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
