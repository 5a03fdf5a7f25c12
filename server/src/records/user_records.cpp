/*
 * Converts stored user documents to checked UserRecord values and back, creates users, and answers
 * which channels and builds a user or the public can reach. parseUserRecord is the gate on
 * reading: code that needs a user goes through it, and a member of the wrong type makes the whole
 * document no user record. writeUserRecord is the way back, and creation runs through it too, from
 * newUserRecord to newUserDocument to createUser. An allow list is kept in two parts, channel
 * names and the identity each name was given for, and both must be changed together. Nothing is
 * cached here; state lives in the document store.
 */
#include "records/user_records.h"

#include <algorithm>

#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/record_members.h"
#include "records/tokens.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

// An absent or null member leaves names unset, while `[]` gives an empty list, so the two stay
// distinct when the record is written back. A failure midway leaves the names read so far in
// place, which does no harm because parseUserRecord discards its partial record.
bool readNames(const Json::Value& doc, const char* key,
               std::optional<std::vector<std::string>>& names, std::string& error) {
  const Json::Value& value = member(doc, key);
  if (value.isNull()) return true;
  if (!value.isArray()) {
    error = std::string("user ") + key + " must be a list of names";
    return false;
  }
  names.emplace();
  for (const Json::Value& item : value) {
    if (!item.isString()) {
      error = std::string("user ") + key + " must be a list of names";
      return false;
    }
    names->push_back(item.asString());
  }
  return true;
}

bool readIdentities(const Json::Value& doc, std::map<std::string, std::string>& out,
                    std::string& error) {
  const Json::Value& value = member(doc, "channel_identities");
  if (value.isNull()) return true;
  // Set ahead of the checks so that both failing returns below carry it; it is cleared once every
  // entry has proved to be text.
  error = "user channel_identities must be an object of texts";
  if (!value.isObject()) return false;
  for (const std::string& name : value.getMemberNames()) {
    if (!value[name].isString()) return false;
    out[name] = value[name].asString();
  }
  error.clear();
  return true;
}

Json::Value nameList(const std::vector<std::string>& names) {
  Json::Value list(Json::arrayValue);
  for (const std::string& name : names) list.append(name);
  return list;
}

}  // namespace

// Reads into a local record and moves it out only at the end, so a failed parse leaves the
// caller's user untouched. The chain stops at the first member that fails, and error speaks of
// that one. A missing name or role is no failure: it becomes empty text, and a caller that needs
// the name must take it from elsewhere, as createToken does from the file's name.
bool parseUserRecord(const Json::Value& doc, UserRecord& user, std::string& error) {
  if (!doc.isObject()) {
    error = "user document is not an object";
    return false;
  }
  UserRecord read;
  std::optional<std::string> name, role;
  if (!readOptionalText(doc, "user", "name", name, error) ||
      !readOptionalText(doc, "user", "id", read.id, error) ||
      !readOptionalText(doc, "user", "creation_id", read.creationId, error) ||
      !readOptionalText(doc, "user", "role", role, error) ||
      !readNames(doc, "groups", read.groups, error) ||
      !readNames(doc, "channels", read.channels, error) ||
      !readIdentities(doc, read.channelIdentities, error) ||
      !readNames(doc, "follows", read.follows, error) ||
      !readOptionalFlag(doc, "user", "disabled", read.disabled, error) ||
      !readOptionalFlag(doc, "user", "service", read.service, error) ||
      !readOptionalFlag(doc, "user", "sso", read.sso, error) ||
      !readOptionalText(doc, "user", "display_name", read.displayName, error) ||
      !readOptionalText(doc, "user", "email", read.email, error) ||
      !readOptionalText(doc, "user", "created_at", read.createdAt, error)) {
    return false;
  }
  read.name = name.value_or("");
  read.role = role.value_or("");
  user = std::move(read);
  return true;
}

UserRead readUser(ServerState& state, const std::string& name, UserRecord& user,
                  std::string& problem) {
  switch (state.docs.readRecord(state.paths.user(name), parseUserRecord, user, problem)) {
    case RecordRead::kRead:
      return UserRead::kRead;
    case RecordRead::kAbsent:
      return UserRead::kAbsent;
    case RecordRead::kUnreadable:
      break;
  }
  return UserRead::kUnreadable;
}

// Updates doc in place: members this code doesn't know survive, while a list or identity map the
// record lacks is removed, so clearing a field in the record also clears it in the document.
// Anything but an object is replaced by a new one.
void writeUserRecord(const UserRecord& user, Json::Value& doc) {
  if (!doc.isObject()) doc = Json::Value(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = user.name;
  writeOptional(doc, "id", user.id);
  writeOptional(doc, "creation_id", user.creationId);
  doc["role"] = user.role;
  // An unset list drops its member and an empty one is written as `[]`, the same distinction
  // readNames makes on the way in.
  auto writeList = [&doc](const char* key, const std::optional<std::vector<std::string>>& list) {
    if (list) {
      doc[key] = nameList(*list);
    } else {
      doc.removeMember(key);
    }
  };
  writeList("groups", user.groups);
  writeList("channels", user.channels);
  if (!user.channelIdentities.empty()) {
    Json::Value identities(Json::objectValue);
    for (const auto& [name, identity] : user.channelIdentities) identities[name] = identity;
    doc["channel_identities"] = std::move(identities);
  } else {
    doc.removeMember("channel_identities");
  }
  writeList("follows", user.follows);
  writeOptional(doc, "disabled", user.disabled);
  writeOptional(doc, "service", user.service);
  writeOptional(doc, "sso", user.sso);
  writeOptional(doc, "display_name", user.displayName);
  writeOptional(doc, "email", user.email);
  writeOptional(doc, "created_at", user.createdAt);
}

// Returns whether the list changed. An unset list comes into being first: adding "a" to it gives
// ["a"] and true, and adding "a" again gives false.
bool addToList(std::optional<std::vector<std::string>>& list, const std::string& text) {
  if (!list) list.emplace();
  if (std::find(list->begin(), list->end(), text) != list->end()) return false;
  list->push_back(text);
  return true;
}

bool removeFromList(std::optional<std::vector<std::string>>& list, const std::string& text) {
  if (!list) return false;
  const auto kept = std::remove(list->begin(), list->end(), text);
  // Must be worked out before the erase, after which kept would no longer tell whether anything
  // was removed. A list that loses its last name stays set and empty.
  const bool removed = kept != list->end();
  list->erase(kept, list->end());
  return removed;
}

// The name alone isn't enough: the identity recorded with it must equal that of the channel now
// holding the name. If "beta" was listed for identity X and the channel called "beta" now has
// identity Y, the answer is false.
bool allowListHolds(const UserRecord& user, const std::string& name, const ChannelRecord& channel) {
  if (!user.channels ||
      std::find(user.channels->begin(), user.channels->end(), name) == user.channels->end()) {
    return false;
  }
  auto given = user.channelIdentities.find(name);
  if (given != user.channelIdentities.end()) return given->second == channelIdentity(channel);
  // A name given before the list kept what it was given for: it stands for
  // a channel of that time, never for one created since.
  return !channel.creationId;
}

// Takes out the identity along with the name; one left behind would be compared against if the
// same name were listed again without a new identity. Removing either part counts as a change.
bool removeFromAllowList(UserRecord& user, const std::string& name) {
  bool removed = removeFromList(user.channels, name);
  if (user.channelIdentities.erase(name) > 0) removed = true;
  return removed;
}

std::string newUserId() { return randomString(16); }

// The prefix keeps the two kinds of identity from ever being equal. The name is no part of it, and
// users with neither member all share the text "created_at:", so it tells apart successive holders
// of one name, not users in general.
std::string userIdentity(const UserRecord& user) {
  if (user.creationId) return "creation_id:" + *user.creationId;
  return "created_at:" + user.createdAt.value_or("");
}

// The id and creation id are separate draws, so they differ from each other and from call to call.
UserRecord newUserRecord(const NewUser& fields) {
  UserRecord user;
  user.name = fields.name;
  user.id = newUserId();
  user.creationId = newUserId();
  user.role = fields.role;
  user.groups.emplace();
  // A publisher gets a list even when no channels are given, stored as `[]`; any other role
  // without channels has no such member.
  if (fields.role == "publisher" || !fields.channels.empty()) user.channels = fields.channels;
  user.channelIdentities = fields.channelIdentities;
  if (!fields.displayName.empty()) user.displayName = fields.displayName;
  if (!fields.email.empty()) user.email = fields.email;
  if (fields.service) user.service = true;
  user.createdAt = isoTimeNow();
  return user;
}

Json::Value newUserDocument(const NewUser& fields) {
  Json::Value doc(Json::objectValue);
  writeUserRecord(newUserRecord(fields), doc);
  return doc;
}

// Succeeds both when the user is stored now and when a readable one already exists; in the second
// case fields are ignored and *user receives the stored document. *user is filled in on failure
// too, so only the return value tells whether the user exists.
bool createUser(ServerState& state, const NewUser& fields, Json::Value* user,
                std::string* problem) {
  const fs::path path = state.paths.user(fields.name);
  Json::Value doc;
  // An existing document that is JSON but no user record (a member of the
  // wrong type) is kept as it is, and no more a user than one that is no
  // JSON at all.
  std::string notARecord;
  ChangeOptions options;
  options.make = true;
  const ChangeResult result = state.docs.changeDocument(
      path,
      [&](Json::Value& stored) {
        if (!stored.isNull()) {
          doc = stored;
          UserRecord existing;
          // A non-empty notARecord is what later separates a kept document that is no user from a
          // kept, valid one, since both end as kKept.
          if (!parseUserRecord(stored, existing, notARecord)) {
            notARecord = state.docs.unreadableText(path, notARecord);
          }
          return Edit::kKeep;
        }
        // One call serves both, because a second would draw other ids and the caller would see a
        // user that differs from the stored one.
        stored = doc = newUserDocument(fields);
        return Edit::kStore;
      },
      options);
  // doc is still null when the edit above never ran, for instance because the file was unreadable;
  // the document made here is then stored nowhere.
  if (user) *user = doc.isNull() ? newUserDocument(fields) : doc;
  switch (result.outcome) {
    case Changed::kStored:
      return true;
    case Changed::kKept:
      if (notARecord.empty()) return true;
      if (problem) *problem = notARecord;
      return false;
    case Changed::kUnreadable:
      if (problem) *problem = result.problem;
      return false;
    default:
      if (problem) {
        *problem =
            "could not create user '" + fields.name + "': " + writeFailureReason(result.error);
      }
      return false;
  }
}

// Stops at the first admin found. Documents that don't load or parse are passed over and don't
// count as admins.
bool adminExists(ServerState& state) {
  for (const fs::path& path : state.docs.list(state.paths.users())) {
    Json::Value doc;
    UserRecord user;
    std::string error;
    if (state.docs.load(path, doc) && parseUserRecord(doc, user, error) && user.isAdmin()) {
      return true;
    }
  }
  return false;
}

bool isServiceAccount(const UserRecord& user) { return user.isService(); }

bool isRecoveryAccount(const std::string& name) { return name == "admin"; }

bool isRecoveryAccount(const UserRecord& user) {
  return isRecoveryAccount(user.name) && user.isAdmin();
}

// True for "admin" with role "publisher"; false for "admin" with role "admin", and for any other
// name.
bool takesRecoveryName(const std::string& name, const std::string& role) {
  return isRecoveryAccount(name) && role != "admin";
}

std::string recoveryNameText(const std::string& advice) {
  return "'admin' is the recovery account's name - " + advice;
}

// Followed channels come first, then those of the user's groups, each name once: follows ["a",
// "b"] and a group with ["b", "c"] give ["a", "b", "c"]. The allow list plays no part, and the
// names aren't checked against stored channels.
Json::Value userVisibleChannels(ServerState& state, const UserRecord& user) {
  Json::Value channels(Json::arrayValue);
  auto add = [&channels](const std::string& channel) {
    if (!jsonArrayContains(channels, channel)) channels.append(channel);
  };
  if (user.follows) {
    for (const std::string& channel : *user.follows) add(channel);
  }
  if (user.groups) {
    for (const std::string& name : *user.groups) {
      // The name comes from a document and is about to become a path, so it is checked first. A
      // group that is invalid, missing or malformed adds nothing, and the rest still count.
      if (!isValidName(name)) continue;
      Json::Value doc;
      GroupRecord group;
      std::string error;
      if (!state.docs.load(state.paths.group(name), doc) || !parseGroupRecord(doc, group, error)) {
        continue;
      }
      for (const std::string& channel : group.channels) add(channel);
    }
  }
  return channels;
}

namespace {

// The channel stored at path, when its document reads.
bool loadChannel(ServerState& state, const fs::path& path, ChannelRecord& channel) {
  // The reason for a failure is dropped here; allowListEntryFor uses readRecord instead to pass it
  // on.
  Json::Value doc;
  std::string error;
  return state.docs.load(path, doc) && parseChannelRecord(doc, channel, error);
}

}  // namespace

std::vector<std::string> channelsOnBuild(ServerState& state, const std::string& id) {
  std::vector<std::string> names;
  for (const fs::path& path : state.docs.list(state.paths.channels())) {
    ChannelRecord channel;
    if (loadChannel(state, path, channel) && channel.currentBuild() == id) {
      // The channel's name is taken from its file, so "beta.json" gives "beta" whatever the
      // document says.
      names.push_back(path.stem().string());
    }
  }
  return names;
}

// A build whose state document is missing or doesn't load counts as not disabled.
bool isBuildDisabled(ServerState& state, const std::string& id) {
  Json::Value doc;
  return state.docs.load(state.paths.buildState(id), doc) && asFlag(member(doc, "disabled"));
}

bool allowListHoldsChannel(ServerState& state, const UserRecord& user, const std::string& name) {
  if (!isValidName(name)) return false;
  ChannelRecord channel;
  return loadChannel(state, state.paths.channel(name), channel) &&
         allowListHolds(user, name, channel);
}

// Sets identity only when the channel was read; for any other result it keeps what the caller had
// in it, so check the result first.
RecordRead allowListEntryFor(ServerState& state, const std::string& name, std::string& identity,
                             std::string& problem) {
  ChannelRecord channel;
  const RecordRead read =
      state.docs.readRecord(state.paths.channel(name), parseChannelRecord, channel, problem);
  if (read == RecordRead::kRead) identity = channelIdentity(channel);
  return read;
}

bool isPublicChannel(ServerState& state, const std::string& name) {
  if (!isValidName(name)) return false;
  ChannelRecord channel;
  return loadChannel(state, state.paths.channel(name), channel) && channel.publicChannel();
}

bool isBuildOnPublicChannel(ServerState& state, const std::string& id) {
  // Without this, an empty id would match a public channel whose current build is empty text.
  if (id.empty()) return false;
  for (const fs::path& path : state.docs.list(state.paths.channels())) {
    ChannelRecord channel;
    if (loadChannel(state, path, channel) && channel.publicChannel() &&
        channel.currentBuild() == id) {
      return true;
    }
  }
  return false;
}

}  // namespace server
