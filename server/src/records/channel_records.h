// Channel documents (channels/<name>.json): {"schema_version": 1,
// "creation_id", "engine" ("wendle" when absent), "build" (the current build,
// empty before the first promotion), "created_at", "promoted_at", "public"
// and "launch_targets" once they are set}.
#pragma once

#include <json/value.h>

#include <optional>
#include <string>
#include <vector>

namespace server {

struct LaunchTarget {
  std::string label;
  std::string exe;  // install-relative path
  std::string args;
  bool primary = false;
};

// A stored channel. Members that a document may lack are optional, so that a
// document is written back with exactly the members it had.
struct ChannelRecord {
  // Which channel this is, for good: drawn when the channel is created and
  // never changed, so that a channel deleted and created again under the
  // same name is another channel. Absent in channels created before it was
  // kept (see channelIdentity).
  std::optional<std::string> creationId;
  std::optional<std::string> engine;
  std::optional<std::string> build;
  std::optional<std::string> createdAt;
  std::optional<std::string> promotedAt;
  std::optional<bool> isPublic;
  std::optional<std::vector<LaunchTarget>> launchTargets;

  const std::string& engineName() const;    // "wendle" when absent
  const std::string& currentBuild() const;  // empty when absent
  bool publicChannel() const { return isPublic.value_or(false); }
};

// What tells this channel from every other channel that held or will hold
// its name: "creation_id:<id>", or for a channel created before that was
// kept, "created_at:<time>" (every channel created since has a creation_id,
// so no later channel shares it). What a publisher's allow-list entry is
// bound to.
std::string channelIdentity(const ChannelRecord& channel);

// A new channel's "creation_id": 16 random letters and digits.
std::string newChannelId();

// Reads a stored channel; false with the reason when doc is not an object, a
// text member is not text, "public" is neither true/false nor a number, or
// "launch_targets" is not a list of launch targets.
bool parseChannelRecord(const Json::Value& doc, ChannelRecord& channel, std::string& error);

// Writes the record's members into doc (an object), with schema_version 1;
// members the record does not know are kept, and an absent optional member
// is removed.
void writeChannelRecord(const ChannelRecord& channel, Json::Value& doc);

// The stored form of launch targets: objects with every member.
Json::Value launchTargetList(const std::vector<LaunchTarget>& targets);

}  // namespace server
