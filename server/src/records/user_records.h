// User documents (users/<name>.json) and the reads that answer, from the
// stored documents alone, who the users are and what anybody may read
// without a token.
#pragma once

#include <json/value.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "store/documents.h"

namespace server {

struct ChannelRecord;
struct ServerState;

// A stored user. Members that a document may lack are optional, so that a
// document is written back with exactly the members it had, and answers
// that copy a member show a missing one as null.
struct UserRecord {
  std::string name;
  // What tells this holder of the name from an earlier one: drawn when the
  // user is created, and stored in every token made for it. Drawn anew when
  // the user is disabled, which ends every token made before. Absent in
  // users created before tokens were bound to their user (until disabled).
  std::optional<std::string> id;
  // Which user this is, for good: drawn when the user is created and never
  // changed, so that a user deleted and created again under the same name is
  // another user. Absent in users created before it was kept (see
  // userIdentity).
  std::optional<std::string> creationId;
  std::string role;
  std::optional<std::vector<std::string>> groups;
  std::optional<std::vector<std::string>> channels;  // a publisher's allow-list
  // For each name of the allow-list, the channel it was given for
  // (channelIdentity): a later channel of that name is not on the list.
  // Names without an entry were given before this was kept, and stand
  // only for channels created before then. Stored only when not empty.
  std::map<std::string, std::string> channelIdentities;
  std::optional<std::vector<std::string>> follows;
  std::optional<bool> disabled;
  std::optional<bool> service;
  std::optional<bool> sso;  // made by a sign-in
  std::optional<std::string> displayName;
  std::optional<std::string> email;
  std::optional<std::string> createdAt;

  bool isDisabled() const { return disabled.value_or(false); }
  bool isService() const { return service.value_or(false); }
  bool isAdmin() const { return role == "admin"; }
};

// Reads a stored user; false with the reason when doc is not an object, a
// text member is not text, a list member is not a list of names or a flag is
// neither true/false nor a number.
bool parseUserRecord(const Json::Value& doc, UserRecord& user, std::string& error);

// Reads users/<name>.json. kUnreadable when the document is there but is no
// user record (not JSON, a folder in its place, a member of the wrong type):
// problem then names the file and the reason, as DocumentStore::read does.
enum class UserRead { kRead, kAbsent, kUnreadable };
UserRead readUser(ServerState& state, const std::string& name, UserRecord& user,
                  std::string& problem);

// Writes the record's members into doc (an object), with schema_version 1;
// members the record does not know are kept, and an absent optional member
// is removed.
void writeUserRecord(const UserRecord& user, Json::Value& doc);

// Adds text to a list member unless it is there (an absent list becomes
// one); removes every copy of text. Each tells whether the list changed.
bool addToList(std::optional<std::vector<std::string>>& list, const std::string& text);
bool removeFromList(std::optional<std::vector<std::string>>& list, const std::string& text);

// Whether the user's allow-list holds the channel stored under name: the
// name is on it, given for this very channel (not for an earlier channel of
// the name, which may have been deleted with the list left as it was).
bool allowListHolds(const UserRecord& user, const std::string& name, const ChannelRecord& channel);
// The same for the channel stored now under name; false when there is none
// or its document does not read.
bool allowListHoldsChannel(ServerState& state, const UserRecord& user, const std::string& name);
// What an allow-list entry for name is given for: the channelIdentity of the
// channel stored now under it (kRead), none (kAbsent), or a document that
// does not read (kUnreadable, problem naming it).
RecordRead allowListEntryFor(ServerState& state, const std::string& name, std::string& identity,
                             std::string& problem);
// Takes the channel name off the allow-list; whether it was there.
bool removeFromAllowList(UserRecord& user, const std::string& name);

// A new user's "id" and "creation_id": 16 random letters and digits.
std::string newUserId();

// What tells this user from every other user that held or will hold its
// name: its "creation_id", or for a user created before that was kept, its
// "created_at" (every user created since has a "creation_id", so no later
// user shares it). What an invite for an existing user is bound to.
std::string userIdentity(const UserRecord& user);

// The new user document: {"schema_version": 1, "name", "id", "creation_id",
// "role", "groups": [],
// "channels" (for a publisher, or when the list is not empty),
// "display_name" and "email" (when not empty), "service": true (service
// accounts only), "created_at"}.
struct NewUser {
  std::string name;
  std::string role = "member";
  std::vector<std::string> channels;
  // The channelIdentity of each name of channels.
  std::map<std::string, std::string> channelIdentities;
  std::string displayName;
  std::string email;
  bool service = false;
};
UserRecord newUserRecord(const NewUser& user);
Json::Value newUserDocument(const NewUser& user);

// Creates users/<name>.json unless it already exists. An existing document
// is returned in user unchanged and nothing is written. False when the
// document is there but is no user record it can read (problem says so,
// naming the file and
// the reason; the file is left as it is), or when a new document could not
// be written (problem: "could not create user '<name>': " and the reason;
// user then still holds the document that was meant). Callers check the
// name, role and channel names first.
bool createUser(ServerState& state, const NewUser& fields, Json::Value* user = nullptr,
                std::string* problem = nullptr);

// Whether some user document has the role "admin" (disabled users included).
bool adminExists(ServerState& state);
bool isServiceAccount(const UserRecord& user);
// The name "admin" is the recovery account's: it is how an operator gets back
// in when every other sign-in is lost.
bool isRecoveryAccount(const std::string& name);
// The recovery account itself: the admin named "admin". A user of that name
// without the admin role (which only an older server could make) is no way
// back in, and may be disabled, deleted or given another role like anybody.
bool isRecoveryAccount(const UserRecord& user);
// Whether a new user of this name and role would take the recovery
// account's name: every road that makes a user ("admin" may only be made as
// an admin) refuses it with recoveryNameText.
bool takesRecoveryName(const std::string& name, const std::string& role);
// "'admin' is the recovery account's name - " and the advice.
std::string recoveryNameText(const std::string& advice);

// The channels a user receives: its "follows", then the "channels" of each of
// its groups in the order of "groups", each name once.
Json::Value userVisibleChannels(ServerState& state, const UserRecord& user);

// Names of the channels whose current build is id, in listing order.
std::vector<std::string> channelsOnBuild(ServerState& state, const std::string& id);
bool isBuildDisabled(ServerState& state, const std::string& id);
// Whether a channel is public, and whether a build is the current build of a
// public channel: what may be read without a token.
bool isPublicChannel(ServerState& state, const std::string& name);
bool isBuildOnPublicChannel(ServerState& state, const std::string& id);

}  // namespace server
