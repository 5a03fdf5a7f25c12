#include "offline_commands.h"

#include <json/value.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backup_commands.h"
#include "records/invite_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "routes/route_support.h"
#include "server_state.h"
#include "store/data_paths.h"
#include "store/text_rules.h"

namespace server {

namespace {

int fail(const char* format, const std::string& a = {}) {
  std::fprintf(stderr, format, a.c_str());
  return 1;
}

std::string joinTexts(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ",";
    text += item;
  }
  return text;
}

// A path as one word of a shell command line: quoted unless it holds only
// characters that no shell treats specially.
std::string shellWord(const std::string& text) {
  const bool plain = !text.empty() && text.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789/._-+:,@%=") == std::string::npos;
  if (plain) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// What a printed next step repeats of this command line, so that it works on
// the same data directory when followed as printed.
std::string dataDirHint(const DaemonOptions& options) {
  return options.dataDirGiven ? " --data-dir " + shellWord(options.dataDir.string()) : "";
}

int userCreate(ServerState& state, const DaemonOptions& options, const std::string& name) {
  if (!isValidName(name)) return fail("invalid user name\n");
  // The checks and the write keep out the server and every other offline
  // command on this data directory, so that of two creations of one user
  // exactly one succeeds.
  auto store = state.docs.lockStore();
  std::string role = options.role;
  if (role != "admin" && role != "member" && role != "publisher") {
    return fail("--role must be admin, member or publisher\n");
  }
  if (!options.channels.empty() && role != "publisher") {
    return fail("--channels only applies to --role publisher\n");
  }
  if (takesRecoveryName(name, options.service ? "publisher" : role)) {
    return fail("%s\n", recoveryNameText(options.service
                                             ? "a service account cannot take it, choose another "
                                               "name"
                                             : "create it with --role admin, or choose another "
                                               "name"));
  }
  // Each channel of the allow-list with what it is now: a later channel of
  // its name is not on the list.
  std::vector<std::string> channels;
  std::map<std::string, std::string> identities;
  if (!options.channels.empty()) {
    for (const std::string& piece : splitCommas(options.channels)) {
      if (!isValidName(piece)) return fail("invalid channel name in --channels\n");
      std::string identity, problem;
      switch (allowListEntryFor(state, piece, identity, problem)) {
        case RecordRead::kRead:
          break;
        case RecordRead::kAbsent:
          return fail("channel '%s' is not declared on this server\n", piece);
        case RecordRead::kUnreadable:
          return fail("%s\n", problem);
      }
      channels.push_back(piece);
      identities[piece] = identity;
    }
  }
  // What stands in the name's place but cannot be read is named, as the
  // route names it, not taken for a user.
  if (fileExists(state.paths.user(name))) {
    const StoredDocument stored = state.docs.read(state.paths.user(name));
    if (stored.state == StoredDocument::State::kUnreadable) return fail("%s\n", stored.problem);
    // A user that an older server let take the recovery account's name
    // without its role is no way back in: the way in is another admin.
    UserRecord holder;
    std::string ignored;
    if (isRecoveryAccount(name) && stored.doc && parseUserRecord(*stored.doc, holder, ignored) &&
        !holder.isAdmin()) {
      return fail(
          "user 'admin' already exists without the admin role - create an admin under another "
          "name (quillbeckd user create <name> --role admin%s), then delete 'admin' or make it "
          "an admin\n",
          dataDirHint(options));
    }
    return fail("user '%s' already exists\n", name);
  }
  if (options.service) {
    if (role == "member") role = "publisher";
    if (role != "publisher") return fail("--service accounts always have role publisher\n");
  }
  NewUser fields;
  fields.name = name;
  fields.role = role;
  fields.channels = channels;
  fields.channelIdentities = identities;
  fields.service = options.service;
  switch (state.docs.create(state.paths.user(name), newUserDocument(fields))) {
    case Created::kCreated:
      break;
    case Created::kExists:
      return fail("user '%s' already exists\n", name);
    case Created::kFailed:
      return fail("%s\n", "could not create user '" + name + "': " + writeFailureReason(errno));
  }

  const char* n = name.c_str();
  const std::string next = dataDirHint(options);
  const char* d = next.c_str();
  if (options.service) {
    std::printf(
        "Service account '%s' created (role: publisher; tokens only, cannot be invited or "
        "promoted).\nGive your CI access with:\n"
        "  quillbeckd token create <token-name> --user %s%s\n",
        n, n, d);
  } else if (role == "publisher") {
    std::printf(
        "User '%s' created (role: publisher; may promote to: %s).\nGive them access with:\n"
        "  quillbeckd token create <token-name> --user %s%s\n",
        n, options.channels.empty() ? "(no channels)" : options.channels.c_str(), n, d);
  } else {
    std::printf(
        "User '%s' created (role: %s). Give them access with:\n"
        "  quillbeckd token create <token-name> --user %s%s\n",
        n, role.c_str(), n, d);
  }
  return 0;
}

int userList(ServerState& state) {
  std::vector<fs::path> users;
  std::string reason;
  if (!listRecordFolder(state.paths.users(), users, reason)) return fail("%s\n", reason);
  // A user whose document cannot be read is named with its file and why,
  // and the command fails, after it has listed the others.
  int exitCode = 0;
  for (const fs::path& path : state.docs.recordEntries(state.paths.users())) {
    UserRecord user;
    std::string problem;
    const RecordRead read = state.docs.readRecord(path, parseUserRecord, user, problem);
    if (read == RecordRead::kUnreadable) exitCode = fail("%s\n", problem);
    if (read != RecordRead::kRead) continue;
    const std::string& name = user.name;
    const std::string& role = user.role;
    if (role == "publisher") {
      std::string channels = joinTexts(user.channels.value_or(std::vector<std::string>{}));
      std::printf("%s (publisher: %s)\n", name.c_str(),
                  channels.empty() ? "(no channels)" : channels.c_str());
    } else {
      std::printf("%s (%s)\n", name.c_str(), role.c_str());
    }
  }
  return exitCode;
}

int tokenCreate(ServerState& state, const DaemonOptions& options, const std::string& name) {
  if (!isValidName(name)) return fail("invalid token name\n");
  // Token names are one namespace, which the server's minting routes check
  // under the same lock: of two mints of one name exactly one succeeds.
  auto store = state.docs.lockStore();
  if (fileExists(state.paths.token(name))) return fail("token '%s' already exists\n", name);
  const std::string user = options.user.empty() ? name : options.user;
  if (!isValidName(user)) return fail("invalid user name\n");
  NewUser fields;
  fields.name = user;
  // A user of another name than meant (a typing error, another data
  // directory) must not pass unnoticed: a new member is reported. A user
  // document that is there but cannot be read is no member to be made anew:
  // it stays as it is, and the command stops.
  const bool userExisted = fileExists(state.paths.user(user));
  // The recovery account's name is never made a member's on the way.
  if (!userExisted && takesRecoveryName(user, "member")) {
    return fail("%s\n", recoveryNameText("create it first with: quillbeckd user create admin "
                                         "--role admin" +
                                         dataDirHint(options)));
  }
  std::string problem;
  Json::Value userDoc;
  if (!createUser(state, fields, &userDoc, &problem)) return fail("%s\n", problem);
  UserRecord record;
  std::string unused;
  const bool disabled = parseUserRecord(userDoc, record, unused) && record.isDisabled();
  const std::string token = createToken(state, name, user);
  if (token.empty()) return fail("could not store token: %s\n", writeFailureReason(errno));
  if (!userExisted) {
    std::printf("User '%s' did not exist - created it as a member.\n", user.c_str());
  }
  std::printf("Token '%s' created for user '%s'. Save it now - it is shown only once:\n\n  %s\n",
              name.c_str(), user.c_str(), token.c_str());
  // A disabled user's requests are refused whatever token they carry; this
  // one starts to work when an admin enables the user again.
  if (disabled) {
    std::printf(
        "\nUser '%s' is disabled: the token is refused until an admin enables the user"
        " again.\n",
        user.c_str());
  }
  return 0;
}

int tokenDelete(ServerState& state, const std::string& name) {
  if (!isValidTokenName(name)) return fail("invalid token name\n");
  if (state.docs.remove(state.paths.token(name)) == Removed::kRemoved) {
    std::printf("Token '%s' deleted - access revoked immediately.\n", name.c_str());
    return 0;
  }
  return fail("no token named '%s'\n", name);
}

int tokenList(ServerState& state) {
  std::vector<fs::path> tokens;
  std::string reason;
  if (!listRecordFolder(state.paths.tokens(), tokens, reason)) return fail("%s\n", reason);
  for (const fs::path& path : tokens) {
    std::printf("%s\n", path.stem().c_str());
  }
  return 0;
}

int inviteCreate(ServerState& state, const DaemonOptions& options, const std::string& user) {
  if (!isValidName(user)) return fail("invalid user name\n");
  UserRecord existing;
  std::string problem;
  switch (readUser(state, user, existing, problem)) {
    case UserRead::kAbsent:
      return fail("user '%s' does not exist\n", user);
    case UserRead::kUnreadable:
      return fail("%s\n", problem);
    case UserRead::kRead:
      break;
  }
  // A service account's invite could never be redeemed.
  if (isServiceAccount(existing)) {
    return fail("service accounts cannot be invited - they use tokens\n");
  }

  const bool daysGiven = options.days >= 0;
  const bool hoursGiven = options.hours >= 0;
  std::int64_t validity = 604800;
  if (daysGiven && hoursGiven) return fail("use --days or --hours, not both\n");
  if (hoursGiven) {
    if (options.hours < 1 || options.hours > 87600) return fail("--hours must be 1..87600\n");
    validity = static_cast<std::int64_t>(options.hours) * 3600;
  } else if (daysGiven) {
    if (options.days < 1 || options.days > 3650) return fail("--days must be 1..3650\n");
    validity = static_cast<std::int64_t>(options.days) * 86400;
  }

  makeFolders(state.paths.invites());
  if (options.replace) {
    for (const fs::path& path : state.docs.list(state.paths.invites())) {
      Json::Value doc;
      if (state.docs.load(path, doc) && asText(member(doc, "user")) == user) {
        state.docs.remove(path);
      }
    }
  }

  NewInvite invite;
  invite.user = user;
  invite.forUser = userIdentity(existing);
  invite.userRole = existing.role;
  invite.validitySeconds = validity;
  Json::Value created;
  if (!createInvite(state, invite, created)) {
    return fail("could not store invite: %s\n", writeFailureReason(errno));
  }
  std::printf(
      "Invite for user '%s' created, valid until %s. Single use, shown only once:\n\n  %s\n",
      user.c_str(), asText(created["expires_at"]).c_str(), asText(created["code"]).c_str());
  return 0;
}

}  // namespace

int runOfflineCommand(const DaemonOptions& options) {
  const std::vector<std::string>& w = options.words;
  // Backups and restores work on the data directory's files alone (a
  // restore on a folder that does not exist yet).
  if (isBackupCommand(w)) {
    BackupCommandOptions backup;
    backup.dataDir = options.dataDir;
    backup.words = w;
    backup.endpoint = options.endpoint;
    backup.region = options.region;
    backup.bucket = options.bucket;
    backup.accessKey = options.accessKey;
    backup.secretKey = options.secretKey;
    backup.prefix = options.prefix;
    backup.prefixGiven = options.prefixGiven;
    backup.key = options.key;
    backup.fromInput = options.fromInput;
    backup.from = options.from;
    backup.keep = options.keep;
    backup.graceSeconds = options.graceSeconds;
    backup.lockWait = options.lockWait;
    return runBackupCommand(backup, stdout, stderr);
  }
  // The commands refuse what the server refuses: anything but a folder they
  // can read where the data directory belongs.
  std::string refusal;
  const DataFolder folder = checkDataFolder(options.dataDir, refusal);
  if (folder == DataFolder::kRefused) return fail("%s\n", refusal);
  const bool exists = folder == DataFolder::kUsable;
  // The commands that write make the data directory before they take its
  // lock: the lock lives in the folder, and two commands on a folder that
  // does not exist yet must still keep apart.
  const bool writes = w.size() == 3 && w[1] == "create";
  if (!exists && writes && !makeFolders(options.dataDir)) {
    return fail("could not create data dir %s\n", options.dataDir.string());
  }
  ServerState state(options.dataDir, ServerSettings{});
  // Without the data directory's locks a command would write beside a
  // running server as though it were alone.
  if (!state.docs.sharedLocksHold(refusal)) return fail("%s\n", refusal);
  if (w.size() == 3 && w[0] == "user" && w[1] == "create") return userCreate(state, options, w[2]);
  if (w.size() == 2 && w[0] == "user" && w[1] == "list") return userList(state);
  if (w.size() == 3 && w[0] == "token" && w[1] == "create")
    return tokenCreate(state, options, w[2]);
  if (w.size() == 3 && w[0] == "token" && w[1] == "delete") return tokenDelete(state, w[2]);
  if (w.size() == 2 && w[0] == "token" && w[1] == "list") return tokenList(state);
  if (w.size() == 3 && w[0] == "invite" && w[1] == "create")
    return inviteCreate(state, options, w[2]);
  return fail("unknown command\n");
}

}  // namespace server
