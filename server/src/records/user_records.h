// User documents (users/<name>.json) and the reads that answer, from the
// stored documents alone, who the users are and what anybody may read
// without a token.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace server {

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
// The recovery account is the user named exactly "admin".
bool isRecoveryAccount(const std::string& name);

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
