// What a push and a deleting gc leave in the store while they run, so that
// each sees the other (the rule is written out in varn/gc.h):
//
//   pushes/<id>.json  a push under way: its channel, its build and the key of
//                     every chunk its manifest names
//   gc/<id>.json      a deleting gc under way: the number of its latest
//                     reading of the push records and the manifests,
//                     rewritten with a new number at each reading and with
//                     the same number every few seconds in between; while
//                     a removal the store did not answer may still be
//                     applied, also how long the gc keeps it standing
//
// <id> is 32 random hexadecimal digits. Both are ordinary objects of the
// store, sealed like any other in an encrypted store.
//
// Both name the version of the rule by which pushes and gcs keep out of each
// other's way ("version", kCoordinationVersion). A document without one was
// written by a tool from before versions were written down, whose rule is
// version 1, and is read as version 1. A gc refuses to run beside a push
// record of a version it does not know, and a push waits for a mark it
// cannot read as for a gc that has not read again. Whatever its version, a
// document not rewritten for kPushClaimExpirySeconds belongs to a push or a
// gc that died.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sleep_counting_clock.h"

namespace varn {

class StorageProvider;

inline constexpr char kPushClaimPrefix[] = "pushes/";
inline constexpr std::uint64_t kCoordinationVersion = 1;
inline constexpr char kGcMarkPrefix[] = "gc/";

// A push's record: the one document of "pushes/".
struct PushClaim {
  std::string channel;
  std::string build;
  std::vector<std::string> chunkKeys;  // keys in the store, as chunkKey gives them
};

std::string writePushClaim(const PushClaim& claim);
// Errors: "push record parse error: ..." with the JSON reader's report,
// "malformed push record", or, for a record of a version this tool does not
// know, "a push record of version <n>, which this tool does not know ...".
bool parsePushClaim(const std::string& text, PushClaim& claim, std::string* err);

// prefix + 32 random hexadecimal digits + ".json".
std::string newRecordKey(const char* prefix);

// An object of the store that is written, then rewritten on a thread of its
// own every `every` while this lives, and removed when this goes. Writes
// never overlap, so the store keeps them in the order they were made. The
// store must take calls from several threads at once.
class KeptObject {
 public:
  // The text of a write; beat counts the rewrites since the last write().
  using Text = std::function<std::string(std::uint64_t beat)>;

  KeptObject(StorageProvider* store, std::string key, std::chrono::milliseconds every);
  ~KeptObject();
  KeptObject(const KeptObject&) = delete;
  KeptObject& operator=(const KeptObject&) = delete;

  // Writes text(0) now, and text(1), text(2) ... on the rewrites from then
  // on. False with the store's message when this write failed (the
  // rewrites still try).
  bool write(Text text, std::string* err);

  // The longest time since the last write() that the store may have gone
  // without taking a write of the object: the longest stretch from sending
  // one write it took to the answer to the next, or the time since the last
  // one it took was sent, whichever is longer (from the object's making
  // when none was taken yet). The clock counts the machine's sleep: a
  // suspend between two writes is a stretch in which others saw none.
  platform::SleepCountingClock::duration longestUnrenewed() const;

  const std::string& key() const { return key_; }

 private:
  void rewrite();

  StorageProvider* store_;
  const std::string key_;
  const std::chrono::milliseconds every_;
  std::mutex writing_;  // held across each write
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool written_ = false;
  Text text_;
  std::uint64_t beat_ = 0;
  platform::SleepCountingClock::time_point lastWritten_;  // when the last one taken was sent
  platform::SleepCountingClock::duration longestGap_{};   // since the last write()
  std::thread thread_;
};

// The record of one push for as long as the object lives: written by start,
// rewritten every refresh, removed when the object goes.
class PushRecord {
 public:
  PushRecord(StorageProvider* store, PushClaim claim, std::chrono::milliseconds refresh,
             std::chrono::milliseconds lapse);

  // Writes the record and starts rewriting it. False with the store's
  // message when the first write failed.
  bool start(std::string* err);

  // False when the record stood unrenewed for longer than the lapse at any
  // time since it was written (the machine slept, the store did not
  // answer): a gc may have taken the push for dead and its chunks for
  // garbage, also when the record has been renewed since.
  bool stillHeld(std::string* err) const;

  // After start: true when the store took a create-only write over the
  // record, which exists: it ignores If-None-Match (and so, as a rule,
  // If-Match), and two writers of one object cannot be told apart.
  bool conditionsIgnored() const { return conditionsIgnored_; }

  // After start, when conditionsIgnored() is false: true when the store
  // removed the record under a tag it does not have (it ignores If-Match
  // on DELETE): a push that removes a signature it saw may remove one that
  // another push wrote since.
  bool removalConditionsIgnored() const { return removalConditionsIgnored_; }

  const std::string& key() const { return object_.key(); }

 private:
  StorageProvider* store_;
  const std::string text_;
  const std::chrono::milliseconds lapse_;
  bool conditionsIgnored_ = false;
  bool removalConditionsIgnored_ = false;
  KeptObject object_;
};

// The mark of a deleting gc under "gc/" for as long as the object lives.
class GcMark {
 public:
  GcMark(StorageProvider* store, std::chrono::milliseconds beat);

  // Writes the mark of the next reading. False with the store's message.
  bool nextReading(std::string* err);

  // Writes the mark of the latest reading again, saying that a removal the
  // store did not answer may still be applied and that the gc keeps its
  // mark for up to `stands` more: pushes then wait for it that long beyond
  // kGcPassSeconds. False with the store's message.
  bool holdForUnansweredRemoval(std::chrono::seconds stands, std::string* err);

  platform::SleepCountingClock::duration longestUnrenewed() const {
    return object_.longestUnrenewed();
  }

  const std::string& key() const { return object_.key(); }

 private:
  std::uint64_t reading_ = 0;
  KeptObject object_;
};

// For a push that found chunks present, before it writes its manifest
// (written is the key of the push's record, the object it wrote last): waits
// until every deleting gc under way has read the manifests and push records
// again since (its mark holds a later reading, or is gone), has not
// rewritten its mark for deadAfter (a gc that died), or kGcPassSeconds have
// passed since its mark was first seen (for a mark that tells of a removal
// the store did not answer, kGcPassSeconds beyond the time it says it
// stands). How long a mark has stood unchanged counts by the store's clock,
// which the listed time of written tells, so a mark of a gc that died long
// ago is taken for stopped at once, and one older than expirySeconds passed
// over without a word; this machine's clock of the day is not used, and its
// waits count its sleep. An object under "gc/" that this tool cannot read
// as a mark (another version's, or a stray one) is judged the same way by
// how long it has stood unchanged. notice, when given, is called once before
// a wait, and once for each mark taken for dead or passed over. False with
// the store's message when the marks could not be listed.
bool waitForGcReadings(StorageProvider* store, const std::string& written,
                       std::int64_t expirySeconds, std::chrono::milliseconds deadAfter,
                       const std::function<void(const std::string&)>& notice, std::string* err);

}  // namespace varn
