// Channel deletion and garbage collection. A chunk object is garbage when no
// manifest and no push under way uses it and it is not younger than the
// grace. The chunks are listed first and the push records after them, so a
// chunk uploaded by a push is either not listed or listed after its record
// was written; the records are read before the manifests, so a push that
// wrote its manifest and then removed its record is seen in one or the
// other. A deleting run reads both again before each batch of removals.
#include "varn/gc.h"

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "engine/push_claims.h"
#include "platform/sleep_counting_clock.h"
#include "varn/escaped_text.h"
#include "varn/manifest.h"
#include "varn/storage.h"

namespace varn {
namespace {

// Every wait and every "how long since" of a run counts the time its
// machine slept: others saw its mark stand still all the while.
using Clock = platform::SleepCountingClock;

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// True when obj may belong to a publish that has not written its manifest
// yet: changed less than grace seconds ago, or at a time the listing does
// not tell.
bool isYoung(const ObjectInfo& obj, std::int64_t now, std::int64_t grace) {
  if (grace <= 0) return false;
  return obj.lastModified < 0 || now - obj.lastModified < grace;
}

// Last written at least expiry seconds ago, as the listing tells.
bool isExpired(const ObjectInfo& obj, std::int64_t now, std::int64_t expiry) {
  return obj.lastModified >= 0 && now - obj.lastModified >= expiry;
}

// A removal that ends later than this after the reading that allowed it may
// come after a push that started meanwhile stopped waiting for this gc.
constexpr std::chrono::seconds kLateRemoval(kGcPassSeconds - 20);

// What a stopped run says; the caller's words follow with the count.
constexpr char kStopped[] = "stopped";

// What the store says is in use, read afresh by each check: the chunk keys
// of every manifest and of every live push record. Both sets only grow
// during a run, so a chunk once seen in use is never removed by it. A
// document whose tag in the listing is the one already read is not read
// again.
class InUse {
 public:
  // A deleting run marks itself from its first reading until this goes.
  InUse(StorageProvider* store, const GcOptions& options) : store_(store), options_(options) {
    if (options.deleteGarbage) mark_.emplace(store, options.markBeat);
  }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

  bool check(std::string* err) {
    checkedAt_ = Clock::now();
    if (mark_ && !(mark_->nextReading(err) && readStoreTime(err))) return false;
    if (!mark_) askStoreTime();
    return readClaims(err) && readManifests(err);
  }

  // The store's clock now, as far as the run can tell without trusting the
  // clock of this machine, which may run ahead of it by hours: the time the
  // store gave the run's mark at its latest reading (a dry run, which writes
  // nothing, asks the store for its time instead), plus what has passed
  // here since. It is never ahead of the store's clock, so nothing looks
  // older than it is. A store that tells no time takes this machine's
  // clock.
  std::int64_t now() const {
    if (storeTime_ < 0) return static_cast<std::int64_t>(std::time(nullptr));
    return storeTime_ +
           std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - storeTimeSeen_).count();
  }

  // The longest the store went without taking the run's mark since its
  // latest reading (a dry run has none).
  Clock::duration sinceMarked() const {
    return mark_ ? mark_->longestUnrenewed() : Clock::duration::zero();
  }

  // Keeps the mark standing with the latest reading, saying that a removal
  // the store did not answer may still be applied (see varn/gc.h).
  bool holdMark(std::chrono::seconds stands, std::string* err) {
    return mark_ && mark_->holdForUnansweredRemoval(stands, err);
  }

  bool referenced(const std::string& key) const { return referenced_.count(key) != 0; }
  bool claimed(const std::string& key) const { return claimed_.count(key) != 0; }
  Clock::duration sinceCheck() const { return Clock::now() - checkedAt_; }
  std::uint64_t manifests() const { return manifestTags_.size(); }
  std::uint64_t referencedCount() const { return referenced_.size(); }
  const std::map<std::string, std::string>& expiredClaims() const { return expired_; }

 private:
  // A record that cannot be read is not taken as absent: it may be the only
  // thing that keeps a push's chunks. One that is gone was removed by its
  // push after its manifest, which the manifests read next include.
  bool readClaims(std::string* err) {
    std::vector<ObjectInfo> listed;
    if (!store_->list(kPushClaimPrefix, listed, err)) return false;
    const std::int64_t at = now();
    for (const ObjectInfo& obj : listed) {
      if (stopped(err)) return false;
      if (isExpired(obj, at, options_.claimExpirySeconds)) {
        expired_[obj.key] = obj.etag;
        continue;
      }
      expired_.erase(obj.key);
      if (readUnchanged(claimTags_, obj)) continue;
      std::string bytes;
      std::string why;
      if (!store_->get(obj.key, bytes, &why)) {
        if (goneSinceListed(obj.key)) continue;
        return fail(err, why);
      }
      PushClaim claim;
      if (!parsePushClaim(bytes, claim, &why)) return fail(err, escapedText(obj.key) + ": " + why);
      claimTags_[obj.key] = obj.etag;
      claimed_.insert(claim.chunkKeys.begin(), claim.chunkKeys.end());
    }
    return true;
  }

  // Every manifest is read and understood before anything is removed: one
  // that cannot be read must never make its chunks look unused.
  bool readManifests(std::string* err) {
    std::vector<ObjectInfo> listed;
    if (!store_->list("channels/", listed, err)) return false;
    for (const ObjectInfo& obj : listed) {
      if (stopped(err)) return false;
      if (!endsWith(obj.key, "/manifest.json")) continue;
      if (readUnchanged(manifestTags_, obj)) continue;
      std::string bytes;
      if (!store_->get(obj.key, bytes, err)) {
        // deleted since the listing: its chunks are no longer used by it
        if (goneSinceListed(obj.key)) continue;
        return false;
      }
      Manifest manifest;
      std::string why;
      if (!parseManifest(bytes, manifest, &why))
        return fail(err, escapedText(obj.key) + ": " + why);
      manifestTags_[obj.key] = obj.etag;
      for (const ManifestFile& f : manifest.files)
        for (const ManifestChunk& c : f.chunks) referenced_.insert(store_->chunkKey(c.hash));
    }
    return true;
  }

  // Reads the time the store gave the mark just written.
  bool readStoreTime(std::string* err) {
    std::vector<ObjectInfo> listed;
    if (!store_->list(mark_->key(), listed, err)) return false;
    const Clock::time_point seen = Clock::now();
    for (const ObjectInfo& obj : listed)
      if (obj.key == mark_->key() && obj.lastModified >= 0) {
        storeTime_ = obj.lastModified;
        storeTimeSeen_ = seen;
      }
    return true;
  }

  // A dry run's reading of the store's clock; without one, the last stays.
  void askStoreTime() {
    std::int64_t now = -1;
    if (!store_->storeTime(now, nullptr)) return;
    storeTime_ = now;
    storeTimeSeen_ = Clock::now();
  }

  // True, with the message, once the run is asked to stop.
  bool stopped(std::string* err) const {
    if (!options_.stop || !options_.stop->load()) return false;
    if (err) *err = kStopped;
    return true;
  }

  // True when the store answers that nothing lies under key any more.
  bool goneSinceListed(const std::string& key) const {
    const HeadResult seen = store_->head(key, nullptr);
    return !seen.exists && seen.status == 404;
  }

  // True when obj was read before under the same tag.
  static bool readUnchanged(const std::map<std::string, std::string>& tags, const ObjectInfo& obj) {
    auto it = tags.find(obj.key);
    return it != tags.end() && !obj.etag.empty() && it->second == obj.etag;
  }

  StorageProvider* store_;
  const GcOptions& options_;
  std::optional<GcMark> mark_;
  std::int64_t storeTime_ = -1;  // as the store gave the mark, -1 when unknown
  Clock::time_point storeTimeSeen_;
  Clock::time_point checkedAt_;
  std::map<std::string, std::string> manifestTags_;  // manifest key -> tag when read
  std::map<std::string, std::string> claimTags_;     // record key -> tag when read
  std::map<std::string, std::string> expired_;       // records of pushes that died
  std::set<std::string> referenced_;
  std::set<std::string> claimed_;
};

// Removes the records of pushes that died and the marks of gcs that died.
// Neither is needed for anything; a failure only leaves them for next time.
void removeDeadRecords(StorageProvider* store, const InUse& inUse, std::int64_t expiry) {
  std::string ignored;
  for (const auto& [key, tag] : inUse.expiredClaims()) store->remove(key, &ignored);
  std::vector<ObjectInfo> marks;
  if (!store->list(kGcMarkPrefix, marks, &ignored)) return;
  const std::int64_t now = inUse.now();
  for (const ObjectInfo& mark : marks)
    if (isExpired(mark, now, expiry)) store->remove(mark.key, &ignored);
}

// True when the object under obj's key is the one listed: the store
// shows it with the tag the listing gave.
bool stillAsListed(StorageProvider* store, const ObjectInfo& obj) {
  const HeadResult seen = store->head(obj.key, nullptr);
  return seen.exists && !seen.etag.empty() && seen.etag == obj.etag;
}

// True when a removal that failed with why may still be applied by the
// store: it gave no answer (the transfer's failure), or one that does not
// tell (a 5xx, a gateway's time limit). A 4xx answer refused it.
bool removalMayLand(const std::string& why) {
  return why.rfind("DELETE ", 0) != 0 || why.find(" -> HTTP 4") == std::string::npos;
}

// How often a run that keeps its mark for an unanswered removal looks at
// the object.
constexpr std::chrono::seconds kUnansweredLook(1);

// After a removal of obj that the store did not answer (why): keeps the
// run's mark standing, saying so, until the object is gone (the store
// applied the removal) or no longer the object listed (a conditional
// removal can no longer apply), the hold has passed, or the run is asked to
// stop. Returns the run's failure message.
std::string holdForUnanswered(StorageProvider* store, InUse& inUse, const GcOptions& options,
                              const ObjectInfo& obj, const std::string& why) {
  const std::string removal = escapedText(obj.key);
  if (options.notice)
    options.notice("the removal of " + removal + " got no answer (" + why +
                   ") - the store may still apply it: this gc keeps its mark for up to " +
                   std::to_string(options.unansweredRemovalHold.count()) +
                   " s so that pushes wait, then stops");
  std::string ignored;
  inUse.holdMark(options.unansweredRemovalHold, &ignored);
  const auto began = Clock::now();
  const auto end = began + options.unansweredRemovalHold;
  while (Clock::now() < end && !(options.stop && options.stop->load())) {
    const HeadResult seen = store->head(obj.key, nullptr);
    if (!seen.exists && seen.status == 404)
      return why +
             " - the store gave no answer to this removal but has applied it since; gc "
             "kept its mark until then and stops here - run gc again";
    if (seen.exists && !obj.etag.empty() && !seen.etag.empty() && seen.etag != obj.etag)
      break;  // replaced: the removal was of the object listed, and can no longer apply
    std::this_thread::sleep_for(kUnansweredLook);
  }
  const auto kept = std::chrono::ceil<std::chrono::seconds>(Clock::now() - began).count();
  return why + " - the store gave no answer to this removal and may still apply it; gc kept " +
         "its mark for " + std::to_string(kept) +
         " s so that pushes waited, and stops here - run gc again";
}

}  // namespace

bool deleteChannel(StorageProvider* store, const std::string& channel, std::string* err) {
  if (!store) return fail(err, "no store");
  if (!checkChannelName(channel, err)) return false;
  const std::string key = manifestKey(channel);
  if (!store->remove(key, err)) return false;
  // An unsigned channel has no signature object; its removal may fail freely.
  std::string ignored;
  store->remove(key + ".sig", &ignored);
  return true;
}

bool collectGarbage(StorageProvider* store, bool deleteGarbage, const GcProgress& progress,
                    GcStats* stats, std::string* err) {
  GcOptions options;
  options.deleteGarbage = deleteGarbage;
  options.graceSeconds = 0;
  options.progress = progress;
  return collectGarbage(store, options, stats, err);
}

bool collectGarbage(StorageProvider* store, const GcOptions& options, GcStats* stats,
                    std::string* err) {
  if (!store) return fail(err, "no store");

  GcStats s;
  // A stopped run says how far it came; its mark goes with inUse.
  std::string message;
  const auto failed = [&] {
    if (message == kStopped)
      message = "stopped - " + std::to_string(s.deleted) +
                " chunk object(s) removed before that, the others stay";
    return fail(err, message);
  };
  const auto stopAsked = [&] {
    if (!options.stop || !options.stop->load()) return false;
    message = kStopped;
    return true;
  };

  std::vector<ObjectInfo> chunks;
  if (!store->list("chunks/", chunks, err)) return false;
  if (stopAsked()) return failed();
  InUse inUse(store, options);
  if (!inUse.check(&message)) return failed();

  const std::size_t perCheck = options.deletionsPerCheck > 0 ? options.deletionsPerCheck : 1;
  std::size_t sinceCheck = 0;
  std::vector<std::string> late;  // removed long after the reading that allowed it
  for (const ObjectInfo& obj : chunks) {
    if (stopAsked()) return failed();
    // A mark the store has not taken for a while may be taken for a gc that
    // died: reading again rewrites it before anything more is removed.
    if (options.deleteGarbage &&
        (sinceCheck >= perCheck || inUse.sinceCheck() >= std::chrono::seconds(kGcCheckSeconds) ||
         inUse.sinceMarked() > options.markLapse)) {
      if (!inUse.check(&message)) return failed();
      sinceCheck = 0;
    }
    if (inUse.referenced(obj.key)) continue;
    if (inUse.claimed(obj.key)) {
      ++s.claimed;
      continue;
    }
    if (isYoung(obj, inUse.now(), options.graceSeconds)) {
      ++s.kept;
      continue;
    }
    bool deleted = false;
    if (options.deleteGarbage) {
      // Only the object listed goes: one gone since (another gc took it) or
      // replaced (a push put it back) is not this run's to remove or count.
      bool refused = false;
      std::string why;
      bool removed = obj.etag.empty() ? store->remove(obj.key, &why)
                                      : store->removeIf(obj.key, obj.etag, refused, &why);
      if (!removed && refused) {
        if (!stillAsListed(store, obj)) {
          ++s.goneMeanwhile;
          continue;
        }
        // A store that does not take back the tags it lists: the object is
        // the one listed, and goes without a condition.
        removed = store->remove(obj.key, &why);
      }
      if (!removed) {
        if (!removalMayLand(why)) return fail(err, why);
        message = holdForUnanswered(store, inUse, options, obj, why);
        return fail(err, message);
      }
      if (inUse.sinceCheck() > kLateRemoval || inUse.sinceMarked() > 2 * options.markLapse)
        late.push_back(obj.key);
      ++sinceCheck;
      deleted = true;
      ++s.deleted;
    }
    ++s.garbage;
    s.garbageBytes += obj.size;
    if (options.progress) options.progress(obj.key, obj.size, deleted);
  }

  // A removal that took so long that a push may have stopped waiting for
  // this gc is checked once more: if anything uses it now, the run says so.
  if (!late.empty()) {
    if (!inUse.check(&message)) return failed();
    for (const std::string& key : late)
      if (inUse.referenced(key) || inUse.claimed(key))
        return fail(err, escapedText(key) +
                             " was removed long after gc last read the manifests, and a push "
                             "that began meanwhile uses it - push that channel again");
  }
  s.expiredClaims = inUse.expiredClaims().size();
  if (options.deleteGarbage) removeDeadRecords(store, inUse, options.claimExpirySeconds);

  s.manifests = inUse.manifests();
  s.referenced = inUse.referencedCount();
  s.chunkObjects = chunks.size();
  if (stats) *stats = s;
  return true;
}

}  // namespace varn
