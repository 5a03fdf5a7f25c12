/*
 * Turns query items and headers into checked values, runs the create, change and remove steps on
 * the document store, and maps their outcomes to HTTP answers. Helpers that can refuse a request
 * either return an optional Response, where nothing means "go on", or return false and put the
 * answer into failure. A removal starts in beginRemoval, which renames the document to a mark;
 * removalUnderWay and marksIn find that mark again later. Where the store lock and a document's
 * lock are both needed, the store lock is taken first.
 */
#include "routes/route_support.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "records/channel_records.h"
#include "records/group_records.h"
#include "records/invite_records.h"
#include "records/tokens.h"
#include "records/user_records.h"
#include "server_state.h"
#include "store/text_rules.h"

namespace server {

namespace {

// Must not exceed what the name rule accepts: mintMachineToken cuts to this length and does not
// check its result with isValidName.
constexpr std::size_t kMaxNameBytes = 128;

}  // namespace

std::vector<std::string> splitCommas(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // For the last piece comma is npos, which as a count takes the rest of the text. After a
    // trailing comma, as in "a,", start equals the size (2), where substr still gives an empty
    // piece.
    pieces.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pieces;
}

bool parseGroupList(ServerState& state, const std::string& text, Json::Value& groups,
                    Response& failure) {
  groups = Json::Value(Json::arrayValue);
  if (text.empty()) return true;
  for (const std::string& piece : splitCommas(text)) {
    // Checked before the piece becomes part of a path. Pieces are not trimmed, so "a, b" tests "
    // b" with its blank.
    if (!isValidName(piece)) {
      failure = jsonError(400, "invalid group name in ?groups=");
      return false;
    }
    if (auto missing = namedRecord(state.docs, state.paths.group(piece), parseGroupRecord,
                                   "group '" + piece + "' does not exist")) {
      failure = std::move(*missing);
      return false;
    }
    // On failure groups still holds the pieces accepted so far, so callers use it only after true.
    // A group named twice is listed twice.
    groups.append(piece);
  }
  return true;
}

bool parseInviteDays(const Request& request, std::int32_t fallback, std::int32_t& days,
                     Response& failure) {
  const std::string text = request.query("days");
  if (text.empty()) {
    // The fallback is taken as it is, without the range check below.
    days = fallback;
    return true;
  }
  std::optional<std::int32_t> value = leadingInt32(text);
  if (!value || *value < 1 || *value > 3650) {
    failure = jsonError(400, "days must be 1..3650");
    return false;
  }
  days = *value;
  return true;
}

std::string mintMachineToken(ServerState& state, const UserRecord& user, const std::string& machine,
                             std::string& tokenName) {
  std::string kept;
  for (char c : machine) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have for bytes above 127. "My PC" is reduced to "MyPC", so user "ann" gets "ann-MyPC".
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      kept.push_back(c);
    }
  }
  if (kept.empty()) kept = "device";
  std::string name = (user.name + "-" + kept).substr(0, kMaxNameBytes);

  // The name rule allows every byte that is left; only the length needs care
  // when a clash adds its suffix.
  auto lock = state.docs.lockStore();
  // A further clash extends the name tried last, not the first one, so the name grows by 5 bytes a
  // round until it reaches the limit.
  while (fileExists(state.paths.token(name))) {
    std::string next = name + "-" + randomString(4);
    if (next.size() > kMaxNameBytes) {
      // Leaves room for the hyphen and four characters: a name of 126 bytes would grow to 131, so
      // it is cut to 123 and ends at 128. At full length this replaces the previous suffix.
      next = name.substr(0, kMaxNameBytes - 5) + "-" + randomString(4);
    }
    name = std::move(next);
  }
  // Set before the write, so the caller has the name even when createToken returns an empty token.
  tokenName = name;
  return createToken(state, name, user);
}

bool isUserDocument(const Json::Value& doc, std::string& error) {
  UserRecord user;
  return parseUserRecord(doc, user, error);
}

bool isGroupDocument(const Json::Value& doc, std::string& error) {
  GroupRecord group;
  return parseGroupRecord(doc, group, error);
}

bool isChannelDocument(const Json::Value& doc, std::string& error) {
  ChannelRecord channel;
  return parseChannelRecord(doc, channel, error);
}

// A document that vanished since the caller found the name taken still gets the 409, as only the
// unreadable and read states are treated apart.
Response existingAnswer(DocumentStore& docs, const fs::path& path, const std::string& existsText,
                        RecordCheck isRecord) {
  const StoredDocument stored = docs.read(path);
  if (stored.state == StoredDocument::State::kUnreadable) return jsonError(500, stored.problem);
  std::string error;
  if (stored.state == StoredDocument::State::kRead && !isRecord(*stored.doc, error)) {
    return jsonError(500, docs.unreadableText(path, error));
  }
  return jsonError(409, existsText);
}

Response createAndAnswer(DocumentStore& docs, const fs::path& path, const Json::Value& doc,
                         RecordCheck isRecord, const std::string& existsText,
                         const std::string& failedText) {
  switch (docs.create(path, doc)) {
    case Created::kCreated:
      return jsonResponse(doc);
    case Created::kExists:
      return existingAnswer(docs, path, existsText, isRecord);
    case Created::kFailed:
      break;
  }
  // errno must still be the one docs.create left, so no other call may come between the switch and
  // this line.
  return storeFailure(errno, failedText);
}

std::optional<Response> readInviteQuery(ServerState& state, const Request& request,
                                        std::int32_t defaultDays, NewInvite& invite) {
  Response failure;
  // Groups are checked before days: when both are wrong, the answer is about the groups. When only
  // days is wrong, invite.groups has already been filled.
  if (!parseGroupList(state, request.query("groups"), invite.groups, failure)) return failure;
  std::int32_t days = 0;
  if (!parseInviteDays(request, defaultDays, days, failure)) return failure;
  // Widened before the multiplication, since defaultDays is not range-checked and 32 bits overflow
  // beyond 24855 days. The longest validity a query can ask for, 3650 days, gives 315360000
  // seconds.
  invite.validitySeconds = static_cast<std::int64_t>(days) * 86400;
  return std::nullopt;
}

namespace {

// Shared by removalMark and marksIn. With a changed suffix, marks already on disk would no longer
// be recognised and their removals would stay unfinished.
constexpr std::string_view kRemovalMark = ".removing";

}  // namespace

fs::path removalMark(const fs::path& folder, const std::string& name) {
  // Appended as text, so a name with a dot keeps all of it: "a.b" gives "a.b.removing".
  return folder / (name + std::string(kRemovalMark));
}

std::optional<Response> beginRemoval(DocumentStore& docs, const RecordRemoval& removal) {
  // Records that take up a name check under the store lock that it exists:
  // once it is gone, none takes it up again.
  auto store = docs.lockStore();
  const fs::path document = removal.folder / (removal.name + ".json");
  // Taken after the store lock; code that took the two in the opposite order could deadlock with
  // this. Both are held until the return, so the version checked below is still the one that gets
  // renamed.
  auto lock = docs.lockDocument(document);
  const StoredDocument stored = docs.read(document);
  if (stored.state == StoredDocument::State::kAbsent) {
    // A removal that stopped short (a record that could not be read held
    // the name) is finished by the next one; no version of it is left.
    if (!removalUnderWay(removal.folder, removal.name)) return jsonError(404, removal.notFound);
    // Only the mark is left, so there is no version that an If-Match could be compared with.
    // Without that header the caller goes on and finishes the earlier removal.
    if (removal.expected.active()) return outdatedAnswer(removal.record);
    LockWaitScope::changeBegun();
    return std::nullopt;
  }
  // A document that cannot be read is no record to remove: it is told, and
  // stays as it is.
  if (stored.state == StoredDocument::State::kUnreadable) return jsonError(500, stored.problem);
  std::string reason;
  // The caller must have set reads: calling an empty std::function throws.
  if (!removal.reads(*stored.doc, reason)) {
    return jsonError(500, docs.unreadableText(document, reason));
  }
  if (removal.expected.active() && !removal.expected.accepts(stored.version)) {
    return outdatedAnswer(removal.record);
  }
  // From the rename on the removal is under way, and it is finished before
  // the answer: the locks of its later steps wait as long as they must, so
  // that no deadline leaves the name gone and refused.
  LockWaitScope::changeBegun();
  std::error_code ec;
  // A rename within one folder is atomic on POSIX, so no reader meets a half-moved document, and
  // an older mark of the same name is replaced.
  fs::rename(document, removalMark(removal.folder, removal.name), ec);
  if (ec) return jsonError(500, removal.failedText);
  return std::nullopt;
}

bool removalUnderWay(const fs::path& folder, const std::string& name) {
  return fileExists(removalMark(folder, name));
}

std::vector<std::string> marksIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened gives no names, and an error on the way ends the scan with the
  // names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    std::error_code typeError;
    // The size test also skips a file called just ".removing", which would give an empty name.
    // "eng.removing" has 12 bytes, 9 of them the suffix, and gives "eng".
    if (!it->is_regular_file(typeError) || file.size() <= kRemovalMark.size() ||
        !file.ends_with(kRemovalMark)) {
      continue;
    }
    const std::string name = file.substr(0, file.size() - kRemovalMark.size());
    if (isValidName(name)) names.push_back(name);
  }
  return names;
}

VersionCheck ifMatch(const Request& request) {
  VersionCheck check;
  if (!request.hasHeader("if-match")) return check;
  for (std::string value : splitCommas(request.header("if-match"))) {
    const std::size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    value = value.substr(first, value.find_last_not_of(" \t") - first + 1);
    // Compared before the quotes come off, so a star inside quotes counts as an ordinary version.
    if (value == "*") {
      check.anyVersion = true;
      continue;
    }
    // The size test keeps a lone quote from matching as both ends, where size() - 2 would wrap
    // around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    check.versions.push_back(value);
  }
  return check;
}

std::optional<Response> removeSettingsDocument(DocumentStore& docs, const fs::path& path,
                                               const Request& request, const std::string& record,
                                               const std::string& failedText) {
  std::string problem;
  switch (docs.remove(path, ifMatch(request), problem)) {
    case Removed::kRemoved:
    // A document that was not there counts as removed, so a repeated DELETE succeeds too.
    case Removed::kMissing:
      return std::nullopt;
    case Removed::kOutdated:
      return outdatedAnswer(record);
    case Removed::kUnreadable:
      return jsonError(500, problem);
    case Removed::kFailed:
      break;
  }
  return jsonError(500, failedText);
}

std::optional<Response> ifNoneMatch(const Request& request, bool& absentOnly) {
  absentOnly = false;
  if (!request.hasHeader("if-none-match")) return std::nullopt;
  std::string value = request.header("if-none-match");
  const std::size_t first = value.find_first_not_of(" \t");
  value = first == std::string::npos
              ? std::string()
              : value.substr(first, value.find_last_not_of(" \t") - first + 1);
  // A header that is present but blank is trimmed to "" and refused here as well, instead of
  // passing for a missing one.
  if (value != "*") return jsonError(400, "If-None-Match accepts only \"*\" here");
  absentOnly = true;
  return std::nullopt;
}

// For such a header ifMatch gives a check that is not active, just as when the header is missing,
// so a handler has to ask here before it relies on that check.
std::optional<Response> emptyIfMatch(const Request& request) {
  if (!request.hasHeader("if-match") || ifMatch(request).active()) return std::nullopt;
  return jsonError(400,
                   "If-Match names no version - send the \"etag\" that was read, or "
                   "leave the header out");
}

Response changedAnswer(const DocumentChange& change, const ChangeResult& result,
                       const Json::Value& doc, std::optional<Response> refusal) {
  // Must come before the outcome: a refused edit keeps the document, and kKept would otherwise be
  // answered as a success.
  if (refusal) return std::move(*refusal);
  switch (result.outcome) {
    case Changed::kStored:
    case Changed::kKept: {
      if (change.record.empty()) return jsonResponse(doc);
      return versionedResponse(doc, result.version);
    }
    case Changed::kMissing:
      return jsonError(404, change.notFound);
    case Changed::kOutdated:
      return outdatedAnswer(change.record.empty() ? std::string("the record") : change.record);
    case Changed::kUnreadable:
      return jsonError(500, result.problem);
    case Changed::kFailed:
      // Uses the error carried in the result, not errno, which later calls may have overwritten by
      // now.
      return storeFailure(result.error, change.failedText);
  }
  return jsonError(500, change.failedText);
}

}  // namespace server
