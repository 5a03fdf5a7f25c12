// Deleting channels and collecting the chunks that no manifest uses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace varn {

class StorageProvider;

struct GcStats {
  std::uint64_t manifests = 0;
  std::uint64_t referenced = 0;
  std::uint64_t chunkObjects = 0;
  std::uint64_t garbage = 0;
  std::uint64_t deleted = 0;
  std::int64_t garbageBytes = 0;
  // Chunk objects that no manifest uses but that are younger than the grace
  // period: neither garbage nor deleted.
  std::uint64_t kept = 0;
  // Chunk objects that no manifest uses yet but a push under way does (its
  // record names them): neither garbage nor deleted.
  std::uint64_t claimed = 0;
  // Records of pushes that died (not rewritten within the expiry): their
  // chunks are no longer kept for them, and a deleting run removes them.
  std::uint64_t expiredClaims = 0;
  // Garbage objects that were gone, or no longer the object listed, when a
  // deleting run came to remove them (another gc removed them, or a push
  // put them back): neither garbage nor deleted in this run.
  std::uint64_t goneMeanwhile = 0;
};

// (object key, listed size, deleted)
using GcProgress = std::function<void(const std::string&, std::int64_t, bool)>;

// How long an unused chunk object is left alone unless a caller says
// otherwise: an hour.
inline constexpr std::int64_t kDefaultGcGraceSeconds = 3600;

// How a push and a deleting gc see each other. A push writes a record of
// the chunks its manifest will use under "pushes/" before it looks at the
// first of them, rewrites it every kPushClaimRefreshSeconds while it runs,
// and removes it once its manifest is written (or it failed). gc keeps every
// chunk that such a record names. A record not rewritten for
// kPushClaimExpirySeconds (by the time the store gives it) belongs to a push
// that died: gc keeps nothing for it, and a deleting gc removes it. A push
// that could not rewrite its record for half that time (by its own clock)
// gives up before it writes its manifest, so a push never counts on a
// record that gc may have taken for dead.
inline constexpr std::int64_t kPushClaimRefreshSeconds = 60;
inline constexpr std::int64_t kPushClaimExpirySeconds = 3600;

// A deleting gc marks itself under "gc/" while it runs and removes the mark
// when it ends, also when it is stopped (GcOptions::stop). The mark holds
// the number of the gc's reading: it is rewritten with a new number each
// time gc reads the push records and the manifests again, which it does
// before it removes anything more than kGcCheckSeconds (or
// deletionsPerCheck removals) after its last reading; and with the same
// number every kGcCheckSeconds in between, so that a gc that runs can be
// told from one that died (killed, its machine gone) and left its mark.
//
// A push that found chunks already present looks at those marks before it
// writes its manifest; for each it waits until the mark holds a later
// reading or is gone, until it has not been rewritten for
// kGcMarkDeadSeconds (a gc that died; an object under "gc/" that is no mark
// this tool can read is judged the same way by how long it has stood
// unchanged), or until kGcPassSeconds have passed,
// and only then looks at its present chunks again, puts back any that went,
// and writes its manifest: every removal decided before the push's record
// existed is over by then, so a manifest never names a chunk that such a
// removal takes. A gc whose mark the store has not taken for half of
// kGcMarkDeadSeconds reads again before it removes anything more, so that
// no removal follows a reading of a gc that a push has taken for dead.
//
// Records and marks name the version of this rule (1). A gc refuses to run
// beside a push record of another version ("<key>: a push record of version
// <n>, which this tool does not know ..."), and a push waits for a mark of
// another version, or one it cannot read, until it is gone or
// kGcPassSeconds have passed. A record or a mark without a version was
// written before versions were, under version 1, and is read as version 1.
//
// Every age is measured by the store's clock (the times its listing gives
// the objects a run or a push has just written), never by the clock of the
// machine that runs them, which may be hours apart from it. What a run or a
// push measures itself (how long since its last reading, since its record
// or mark was last renewed, how long it has waited) counts the time its
// machine slept: a laptop suspended mid-run wakes to readings that others
// have long taken for dead, and reads again.
inline constexpr std::int64_t kGcCheckSeconds = 5;
inline constexpr std::int64_t kGcMarkDeadSeconds = 30;
inline constexpr std::int64_t kGcPassSeconds = 120;
inline constexpr std::int64_t kUnansweredRemovalHoldSeconds = 180;
inline constexpr std::int64_t kGcMarkLongestHold = 600;

struct GcOptions {
  bool deleteGarbage = false;  // off: a dry run that only reports
  // A push uploads its chunks before the manifest that uses them, so a chunk
  // object that no manifest uses yet may belong to a push under way. One
  // whose listed time of change is less than this many seconds ago (by the
  // store's clock, as a deleting run and a dry run alike read it) is kept,
  // and so is one listed without a time; 0 takes every unused chunk object.
  std::int64_t graceSeconds = kDefaultGcGraceSeconds;
  // When a push's record counts as the record of a push that died.
  std::int64_t claimExpirySeconds = kPushClaimExpirySeconds;
  // A deleting run reads the push records and the manifests again before
  // every this many removals (and after kGcCheckSeconds).
  std::size_t deletionsPerCheck = 100;
  GcProgress progress;  // called once for every garbage object
  // How often a deleting run rewrites its mark between readings, and how
  // long the store may go without taking it before the run reads again
  // ahead of its next removal (see above).
  std::chrono::milliseconds markBeat{kGcCheckSeconds * 1000};
  std::chrono::milliseconds markLapse{kGcMarkDeadSeconds * 1000 / 2};
  // How long a deleting run keeps its mark standing after a removal that
  // the store did not answer (see above) while the object is still there.
  std::chrono::seconds unansweredRemovalHold{kUnansweredRemovalHoldSeconds};
  // When set, the run stops as soon as this turns true (between two requests
  // to the store): it removes its mark and fails with "stopped - <n> chunk
  // object(s) removed before it; the rest stay". What it removed stays
  // removed; nothing that is in use is among it.
  const std::atomic<bool>* stop = nullptr;
  // A line for the person who runs the gc while it keeps its mark for a
  // removal the store did not answer (may be empty).
  std::function<void(const std::string&)> notice;
};

// Removes the channel's manifest, then its ".sig" (whose absence is no
// failure). The chunks stay for gc. False with the store's message when the
// manifest could not be removed.
bool deleteChannel(StorageProvider* store, const std::string& channel, std::string* err = nullptr);

// Lists the chunk objects, then reads every push record and every manifest,
// and reports (and with deleteGarbage removes) each chunk object that none
// of them uses and that is not younger than the grace, in listing order.
// A removal goes only to the object listed (under its tag): one that is gone
// or was replaced since is counted in goneMeanwhile, not as garbage.
// Nothing is removed unless every manifest and every live push record could
// be read and understood; a deleting run reads them again before each batch
// of removals, so a manifest written meanwhile keeps its chunks. False with
// the store's or the reader's message ("<key>: manifest parse error: ...");
// what was removed before a failure stays removed and stats are not written.
// A removal the store did not answer ends the run after the mark was kept
// for it (see above), with the store's message and " - the store gave no
// answer to this removal and may still apply it ..." (or "... and has
// applied it ..." when the object went meanwhile).
bool collectGarbage(StorageProvider* store, const GcOptions& options, GcStats* stats = nullptr,
                    std::string* err = nullptr);

// Every chunk object that no manifest uses, whatever its age (a grace of 0):
// for a store whose only writer runs its collections itself, one after its
// own publish.
bool collectGarbage(StorageProvider* store, bool deleteGarbage, const GcProgress& progress = {},
                    GcStats* stats = nullptr, std::string* err = nullptr);

}  // namespace varn
