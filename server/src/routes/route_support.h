// Small pieces that several route handlers share: reading comma lists, the
// group lists and validity of invites, the answers of a document change, and
// the token names of a person's machines.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exchange/http_types.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace server {

struct ServerState;
struct NewInvite;
struct UserRecord;

// The pieces of a comma-separated text, empty pieces included ("a,,b" gives
// three pieces; "" gives one empty piece).
std::vector<std::string> splitCommas(const std::string& text);

// The group list of an invite (?groups=): empty text gives no groups; every
// comma-separated piece must be a valid name of an existing group. On failure
// the answer to send goes to failure.
bool parseGroupList(ServerState& state, const std::string& text, Json::Value& groups,
                    Response& failure);

// Whether a stored document is a record of its kind (parses with the
// record's parser); false with the reason.
using RecordCheck = bool (*)(const Json::Value& doc, std::string& error);
bool isUserDocument(const Json::Value& doc, std::string& error);
bool isGroupDocument(const Json::Value& doc, std::string& error);
bool isChannelDocument(const Json::Value& doc, std::string& error);

// The refusal of a name that a record has: 409 existsText, or 500 naming
// the file when what stands there cannot be read or is no record of its
// kind (isRecord fails: members of the wrong type): it is no record to speak
// of, and the name stays taken until it is fixed or removed.
Response existingAnswer(DocumentStore& docs, const fs::path& path, const std::string& existsText,
                        RecordCheck isRecord);

// The one frame of the routes that create a record: the document is stored
// unless its name is taken (409 existsText, or existingAnswer's 500), and is
// the answer; when it cannot be written, 507 for a full disk, else 500
// failedText.
Response createAndAnswer(DocumentStore& docs, const fs::path& path, const Json::Value& doc,
                         RecordCheck isRecord,
                         const std::string& existsText, const std::string& failedText);

// The ?groups= and ?days= items of the routes that make an invite (days
// defaults to defaultDays) into invite; a refusal to answer when one breaks
// its rule.
std::optional<Response> readInviteQuery(ServerState& state, const Request& request,
                                        std::int32_t defaultDays, NewInvite& invite);

// The ?days= validity of an invite in days: fallback when the item is missing
// or empty, else 1 to 3650. On failure the answer goes to failure.
bool parseInviteDays(const Request& request, std::int32_t fallback, std::int32_t& days,
                     Response& failure);

// Mints a token for a person's machine: the name is the user name, "-" and
// the machine name reduced to letters, digits, "-", "." and "_" ("device"
// when nothing remains), cut to the 128 bytes of the name rule; while that
// name is taken, a hyphen and four random letters and digits are added.
// Holds the store lock while it chooses the name and writes the document.
// The token is bound to the user as the record has it. Returns the token
// (empty when the document could not be written) and the chosen name in
// tokenName.
std::string mintMachineToken(ServerState& state, const UserRecord& user, const std::string& machine,
                             std::string& tokenName);

// The versions a request's If-Match header accepts: each comma-separated
// value with or without its quotes, "*" for any. Without the header there
// is no check.
VersionCheck ifMatch(const Request& request);
// The removal of a settings document (the storage settings, the backup
// schedule) as a DELETE asks it: under the document's lock, and with
// If-Match only while it is a version the header names. Nothing when it is
// gone (or was not there); else the refusal: 412 naming record, 500 naming
// the file that cannot be read, or 500 failedText when it stays.
std::optional<Response> removeSettingsDocument(DocumentStore& docs, const fs::path& path,
                                               const Request& request, const std::string& record,
                                               const std::string& failedText);

// A change of a settings document that asks, with If-None-Match: *, to be
// made only while the document does not exist (a first set-up): absentOnly
// says so. Any other If-None-Match value is refused (400), so that a
// condition the client meant is never dropped unseen.
std::optional<Response> ifNoneMatch(const Request& request, bool& absentOnly);

// The refusal of a request whose If-Match header names no version (it is
// empty, or holds only commas and blanks): 400, so that a client that meant
// to send a version never has its change made without the check.
std::optional<Response> emptyIfMatch(const Request& request);

// A change of one stored document that answers with the document.
struct DocumentChange {
  fs::path path;
  std::string notFound;    // 404 when the document does not exist
  std::string failedText;  // 500 when it could not be written
  // What the document is to its clients ("user 'ann'"): with it, the answer
  // carries the document's version (an ETag header and an "etag" member),
  // and a version that the request's check does not accept is answered 412
  // "<record> changed since it was read - reload it and try again".
  std::string record;
  VersionCheck expected;
};

// The answer of such a change: the document when it was stored or kept, the
// refusal that the edit chose when it has one, 404 when the document is
// missing, 412 when its version was not accepted, 500 with the store's
// message when it exists but cannot be read, 507 or 500 when the write
// failed.
Response changedAnswer(const DocumentChange& change, const ChangeResult& result,
                       const Json::Value& doc, std::optional<Response> refusal);

// The frame of every route that changes one stored document and answers
// with it: the document is changed under its lock by edit, which returns a
// refusal to answer instead (nothing is stored then) or nothing to store it.
template <typename EditDocument>
Response changeAndAnswer(DocumentStore& docs, const DocumentChange& change, EditDocument edit) {
  std::optional<Response> refusal;
  Json::Value stored;
  ChangeOptions options;
  options.expected = change.expected;
  const ChangeResult result = docs.changeDocument(
      change.path,
      [&](Json::Value& doc) {
        refusal = edit(doc);
        stored = doc;
        return refusal ? Edit::kKeep : Edit::kStore;
      },
      options);
  return changedAnswer(change, result, stored, std::move(refusal));
}

template <typename EditDocument>
Response changeAndAnswer(DocumentStore& docs, const fs::path& path, const std::string& notFound,
                         const std::string& failedText, EditDocument edit) {
  return changeAndAnswer(docs, DocumentChange{path, notFound, failedText, {}, {}}, edit);
}

// changeAndAnswer on a typed record: the stored document is read into its
// record by parse, edit changes the record (or returns a refusal), and write
// puts the record back into the document. A stored document that does not
// read as the record (a member of the wrong type) is left as it is and
// answers 500 naming the file and the reason.
template <typename Record, typename EditRecord>
Response changeRecordAndAnswer(DocumentStore& docs, const DocumentChange& change,
                               bool (*parse)(const Json::Value&, Record&, std::string&),
                               void (*write)(const Record&, Json::Value&), EditRecord edit) {
  return changeAndAnswer(docs, change, [&](Json::Value& doc) -> std::optional<Response> {
    Record record;
    std::string error;
    if (!parse(doc, record, error)) return jsonError(500, docs.unreadableText(change.path, error));
    if (auto refusal = edit(record)) return refusal;
    write(record, doc);
    return std::nullopt;
  });
}

template <typename Record, typename EditRecord>
Response changeRecordAndAnswer(DocumentStore& docs, const fs::path& path,
                               const std::string& notFound, const std::string& failedText,
                               bool (*parse)(const Json::Value&, Record&, std::string&),
                               void (*write)(const Record&, Json::Value&), EditRecord edit) {
  return changeRecordAndAnswer(docs, DocumentChange{path, notFound, failedText, {}, {}}, parse,
                               write, edit);
}

// The record a request names but does not change (the group a user joins,
// the channel a group is given): nothing when it is there and reads, else
// the answer: 404 notFound when there is none, 500 naming the file and the
// reason when it is there but cannot be read.
template <typename Record>
std::optional<Response> namedRecord(DocumentStore& docs, const fs::path& path,
                                    bool (*parse)(const Json::Value&, Record&, std::string&),
                                    const std::string& notFound) {
  Record record;
  std::string problem;
  switch (docs.readRecord(path, parse, record, problem)) {
    case RecordRead::kRead:
      return std::nullopt;
    case RecordRead::kAbsent:
      return jsonError(404, notFound);
    case RecordRead::kUnreadable:
      break;
  }
  return jsonError(500, problem);
}

// The message of the first record of a folder that cannot be read as a
// Record; empty when every one reads.
template <typename Record>
std::string firstUnreadableRecord(DocumentStore& docs, const fs::path& folder,
                                  bool (*parse)(const Json::Value&, Record&, std::string&)) {
  for (const fs::path& path : docs.recordEntries(folder)) {
    Record record;
    std::string problem;
    if (docs.readRecord(path, parse, record, problem) == RecordRead::kUnreadable) return problem;
  }
  return {};
}

// A record whose removal reaches into other records (a group's members, a
// channel's groups and followers) goes in three steps, so that nothing of it
// reaches a later record of the same name: under the store lock its document
// is renamed to its removal mark ("<name>.removing" beside it), so the name is
// gone for every reader and no record can take it up again; then the other
// records drop the name; the mark goes last. While the mark is there the name
// cannot be created anew, and a server that stopped half-way finishes the
// removal when it starts again (resumeGroupRemovals, resumeChannelRemovals).
fs::path removalMark(const fs::path& folder, const std::string& name);
// The first step, taken under the store lock: nothing when the removal has
// begun (or an earlier one is still under way, to be finished by this
// caller), else the refusal to answer. Once it has begun, the thread's later
// locks wait without a deadline (as after any write, LockWaitScope), so the
// caller finishes the removal before it answers.
struct RecordRemoval {
  fs::path folder;
  std::string name;
  std::string notFound;    // 404 when there is no record of that name
  std::string failedText;  // 500 when it could not be marked
  // What the record is to its clients ("group 'eng'"), for the 412 of a
  // version that the request's check does not accept.
  std::string record;
  VersionCheck expected;
  // Whether the stored document reads as the record; false with the reason.
  // One that does not read answers 500 naming the file, and stays.
  std::function<bool(const Json::Value&, std::string&)> reads;
};
std::optional<Response> beginRemoval(DocumentStore& docs, const RecordRemoval& removal);

// The check of RecordRemoval::reads for a record parser.
template <typename Record>
std::function<bool(const Json::Value&, std::string&)> readsAs(bool (*parse)(const Json::Value&,
                                                                            Record&,
                                                                            std::string&)) {
  return [parse](const Json::Value& doc, std::string& reason) {
    Record record;
    return parse(doc, record, reason);
  };
}
// Whether a removal of the name is under way; the caller holds the store lock
// when it goes on to create the name.
bool removalUnderWay(const fs::path& folder, const std::string& name);
// The names whose removal marks a folder holds.
std::vector<std::string> marksIn(const fs::path& folder);

// Takes a name out of the records of a folder that hold it, for a removal
// that spans the folder (a group's or a channel's). The folder is scanned
// without any lock; then each record found is changed on its own, under its
// document's lock only, where drop (which takes the name out of one of the
// record's lists and tells whether it was there) looks again at the record as
// it is then. A document that does not read is left as it is, and told: it
// may hold the name. The caller holds no lock, and has first made sure
// under the store lock that no record can take the name up again. Changed
// documents keep mode.
struct Dropped {
  int changed = 0;  // the records changed
  // The first record that could not be read or written, which may still
  // hold the name; empty when none.
  std::string problem;
};
template <typename Record, typename Drop>
Dropped dropFromRecords(DocumentStore& docs, const fs::path& folder,
                        bool (*parse)(const Json::Value&, Record&, std::string&),
                        void (*write)(const Record&, Json::Value&), Drop drop,
                        mode_t mode = kPlainFileMode) {
  Dropped dropped;
  auto kept = [&dropped](const std::string& problem) {
    if (dropped.problem.empty()) dropped.problem = problem;
  };
  std::vector<fs::path> holders;
  for (const fs::path& path : docs.recordEntries(folder)) {
    Record record;
    std::string problem;
    switch (docs.readRecord(path, parse, record, problem)) {
      case RecordRead::kRead:
        if (drop(record)) holders.push_back(path);
        break;
      case RecordRead::kUnreadable:
        kept(problem);
        break;
      case RecordRead::kAbsent:
        break;
    }
  }
  for (const fs::path& path : holders) {
    std::string problem;
    ChangeOptions options;
    options.mode = mode;
    const ChangeResult result = docs.changeDocument(
        path,
        [&](Json::Value& doc) {
          Record record;
          std::string error;
          if (!parse(doc, record, error)) {
            problem = docs.unreadableText(path, error);
            return Edit::kKeep;
          }
          if (!drop(record)) return Edit::kKeep;
          write(record, doc);
          return Edit::kStore;
        },
        options);
    if (result.outcome == Changed::kStored) ++dropped.changed;
    if (result.outcome == Changed::kUnreadable) problem = result.problem;
    if (result.outcome == Changed::kFailed) {
      problem =
          "could not write " + docs.documentName(path) + ": " + writeFailureReason(result.error);
    }
    if (!problem.empty()) kept(problem);
  }
  return dropped;
}

}  // namespace server
