#include "engine/push_claims.h"

#include <sodium.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <utility>

#include "common/json_text.h"
#include "varn/escaped_text.h"
#include "varn/gc.h"
#include "varn/hex.h"
#include "varn/storage.h"

namespace varn {

namespace {

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// The version a record or a mark names: 1 when it names none (written
// before versions were); false when "version" is there but no whole number.
bool coordinationVersion(const Json::Value& doc, std::uint64_t& version) {
  if (!doc.isObject()) return false;
  const Json::Value* named = jsonMember(doc, "version");
  if (!named) {
    version = 1;
    return true;
  }
  if (!named->isUInt64()) return false;
  version = named->asUInt64();
  return true;
}

// A tag no object has: a removal under it must be refused.
constexpr char kNoSuchTag[] = "\"00000000000000000000000000000000-0\"";

// How often a push looks at the marks of the gcs it waits for.
constexpr std::chrono::milliseconds kGcMarkPoll{250};

}  // namespace

std::string writePushClaim(const PushClaim& claim) {
  Json::Value doc(Json::objectValue);
  doc["version"] = Json::UInt64(kCoordinationVersion);
  doc["channel"] = claim.channel;
  doc["build"] = claim.build;
  doc["started"] = Json::Int64(std::time(nullptr));
  Json::Value chunks(Json::arrayValue);
  for (const std::string& key : claim.chunkKeys) chunks.append(key);
  doc["chunks"] = std::move(chunks);
  return writeJson(doc);
}

bool parsePushClaim(const std::string& text, PushClaim& claim, std::string* err) {
  Json::Value doc;
  std::string why;
  if (!parseJson(text, doc, &why)) {
    // The reader speaks of manifests; this is a push's record.
    const std::string manifestWords = "manifest parse error: ";
    if (why.rfind(manifestWords, 0) == 0) why.erase(0, manifestWords.size());
    return fail(err, "push record parse error: " + why);
  }
  std::uint64_t version = 0;
  if (!coordinationVersion(doc, version)) return fail(err, "malformed push record");
  if (version != kCoordinationVersion)
    return fail(err,
                "a push record of version " + std::to_string(version) +
                    ", which this tool does not know (it knows version " +
                    std::to_string(kCoordinationVersion) +
                    ") - a push by another version of the tools is under way; run gc with that "
                    "version");
  const Json::Value* chunks = jsonMember(doc, "chunks");
  if (!chunks || !chunks->isArray()) return fail(err, "malformed push record");
  PushClaim read;
  for (const Json::Value& key : *chunks) {
    if (!key.isString()) return fail(err, "malformed push record");
    read.chunkKeys.push_back(key.asString());
  }
  if (const Json::Value* channel = jsonMember(doc, "channel"); channel && channel->isString())
    read.channel = channel->asString();
  if (const Json::Value* build = jsonMember(doc, "build"); build && build->isString())
    read.build = build->asString();
  claim = std::move(read);
  return true;
}

std::string newRecordKey(const char* prefix) {
  unsigned char id[16];
  randombytes_buf(id, sizeof id);
  return prefix + hexEncode(std::string_view(reinterpret_cast<const char*>(id), sizeof id)) +
         ".json";
}

namespace {

// The text of a gc's mark: the number of its reading, a count of the
// rewrites since, so that every rewrite changes the object's tag, and, while
// a removal the store did not answer may still be applied, how many seconds
// more the gc keeps the mark standing.
std::string gcMarkText(std::uint64_t reading, std::uint64_t beat, std::int64_t unanswered) {
  Json::Value doc(Json::objectValue);
  doc["version"] = Json::UInt64(kCoordinationVersion);
  doc["check"] = Json::UInt64(reading);
  doc["beat"] = Json::UInt64(beat);
  doc["time"] = Json::Int64(std::time(nullptr));
  if (unanswered > 0) doc["unanswered_removal_seconds"] = Json::Int64(unanswered);
  return writeJson(doc);
}

// What a mark's text tells: the reading it names (-1 when it names none, or
// is of a version this tool does not know) and how long its gc keeps it for
// a removal the store did not answer (0 when it says nothing of one).
struct MarkReading {
  std::int64_t reading = -1;
  std::int64_t unanswered = 0;
};

MarkReading readGcMark(const std::string& text) {
  MarkReading read;
  Json::Value doc;
  std::uint64_t version = 0;
  if (!parseJson(text, doc, nullptr) || !coordinationVersion(doc, version) ||
      version != kCoordinationVersion)
    return read;
  const Json::Value* check = jsonMember(doc, "check");
  if (!check || !check->isUInt64() || check->asUInt64() > INT64_MAX) return read;
  read.reading = static_cast<std::int64_t>(check->asUInt64());
  const Json::Value* unanswered = jsonMember(doc, "unanswered_removal_seconds");
  if (unanswered && unanswered->isInt64() && unanswered->asInt64() > 0)
    read.unanswered = std::min<std::int64_t>(unanswered->asInt64(), kGcMarkLongestHold);
  return read;
}

}  // namespace

KeptObject::KeptObject(StorageProvider* store, std::string key, std::chrono::milliseconds every)
    : store_(store),
      key_(std::move(key)),
      every_(every),
      lastWritten_(platform::SleepCountingClock::now()) {}

KeptObject::~KeptObject() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
  // An object left behind is taken for dead once it is not rewritten.
  std::lock_guard<std::mutex> writing(writing_);
  std::string ignored;
  if (written_) store_->remove(key_, &ignored);
}

bool KeptObject::write(Text text, std::string* err) {
  std::lock_guard<std::mutex> writing(writing_);
  std::string bytes = text(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    beat_ = 0;
  }
  const auto began = platform::SleepCountingClock::now();
  const bool stored = store_->put(key_, bytes, err);
  std::lock_guard<std::mutex> lock(mutex_);
  // A failed write may still have landed: the object is removed at the end.
  written_ = true;
  if (stored) {
    lastWritten_ = began;
    longestGap_ = {};
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { rewrite(); });
  return stored;
}

// A rewrite counts from the moment it was sent: the store's time of the
// object is no earlier than that. The stretch it closes runs until its
// answer: the store's time of it is no later than that.
void KeptObject::rewrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_.wait_for(lock, every_, [&] { return stopping_; })) return;
    lock.unlock();
    {
      std::lock_guard<std::mutex> writing(writing_);
      std::string bytes;
      {
        std::lock_guard<std::mutex> state(mutex_);
        if (stopping_) return;
        bytes = text_(++beat_);
      }
      const auto began = platform::SleepCountingClock::now();
      if (store_->put(key_, bytes, nullptr)) {
        const auto answered = platform::SleepCountingClock::now();
        std::lock_guard<std::mutex> state(mutex_);
        longestGap_ = std::max(longestGap_, answered - lastWritten_);
        lastWritten_ = began;
      }
    }
    lock.lock();
  }
}

platform::SleepCountingClock::duration KeptObject::longestUnrenewed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(longestGap_, platform::SleepCountingClock::now() - lastWritten_);
}

PushRecord::PushRecord(StorageProvider* store, PushClaim claim, std::chrono::milliseconds refresh,
                       std::chrono::milliseconds lapse)
    : store_(store),
      text_(writePushClaim(claim)),
      lapse_(lapse),
      object_(store, newRecordKey(kPushClaimPrefix), refresh) {}

bool PushRecord::start(std::string* err) {
  const std::string text = text_;
  if (!object_.write([text](std::uint64_t) { return text; }, err)) return false;
  // The record exists now: a store that keeps to conditions refuses to
  // create it again. One that takes the write ignores them.
  PutReceipt receipt;
  conditionsIgnored_ =
      store_->putIf(object_.key(), text_, PutCondition::absent(), receipt, nullptr);
  if (conditionsIgnored_) return true;
  // One that keeps them on a write may still ignore If-Match on a removal:
  // it then removes the record under a tag that is not its own, and the
  // record is written again at once, before any chunk is looked at.
  bool refused = false;
  if (!store_->removeIf(object_.key(), kNoSuchTag, refused, nullptr) && refused) return true;
  std::string why;
  if (!store_->head(object_.key(), nullptr).exists) {
    removalConditionsIgnored_ = true;
    if (!object_.write([text](std::uint64_t) { return text; }, &why)) {
      if (err) *err = why;
      return false;
    }
  }
  return true;
}

bool PushRecord::stillHeld(std::string* err) const {
  const auto since = object_.longestUnrenewed();
  if (since <= lapse_) return true;
  return fail(err,
              "the store took no renewal of this push's record for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
                  " s - a gc may have taken the chunks it uploaded for garbage; push again");
}

GcMark::GcMark(StorageProvider* store, std::chrono::milliseconds beat)
    : object_(store, newRecordKey(kGcMarkPrefix), beat) {}

bool GcMark::nextReading(std::string* err) {
  const std::uint64_t reading = reading_++;
  return object_.write([reading](std::uint64_t beat) { return gcMarkText(reading, beat, 0); }, err);
}

bool GcMark::holdForUnansweredRemoval(std::chrono::seconds stands, std::string* err) {
  const std::uint64_t reading = reading_ > 0 ? reading_ - 1 : 0;
  // Each rewrite says what is left of the time it stands.
  const auto until = platform::SleepCountingClock::now() + stands;
  return object_.write(
      [reading, until](std::uint64_t beat) {
        const auto left =
            std::chrono::ceil<std::chrono::seconds>(until - platform::SleepCountingClock::now());
        return gcMarkText(reading, beat, std::max<std::int64_t>(left.count(), 1));
      },
      err);
}

bool waitForGcReadings(StorageProvider* store, const std::string& written,
                       std::int64_t expirySeconds, std::chrono::milliseconds deadAfter,
                       const std::function<void(const std::string&)>& notice, std::string* err) {
  using Clock = platform::SleepCountingClock;
  std::vector<ObjectInfo> marks;
  if (!store->list(kGcMarkPrefix, marks, err)) return false;
  if (marks.empty()) return true;
  // The store's clock, read off the object this push wrote last, never
  // ahead of it: this machine's clock may differ from it by hours.
  std::int64_t storeNow = -1;
  std::vector<ObjectInfo> listed;
  std::string ignored;
  if (store->list(written, listed, &ignored))
    for (const ObjectInfo& obj : listed)
      if (obj.key == written) storeNow = obj.lastModified;
  struct Watched {
    std::string key;
    std::string etag;
    std::string text;           // as last read
    Clock::time_point changed;  // when this push last saw the mark rewritten
    bool holding = false;       // its gc said it holds it for an unanswered removal
  };
  // A mark this push cannot read (of another version of the tools, or an
  // object that is no mark at all) tells neither its readings nor whether
  // a gc keeps it: it is waited for until it is gone, or until it has stood
  // unchanged as long as the mark of a gc that died.
  const auto readable = [](const Watched& w) { return readGcMark(w.text).reading >= 0; };
  const auto passedOver = [&notice, &readable](const Watched& w, Clock::duration quiet) {
    if (!notice) return;
    const std::string seconds =
        std::to_string(std::chrono::ceil<std::chrono::seconds>(quiet).count());
    if (readable(w))
      notice("the gc that marked itself " + escapedText(w.key) +
             " has not rewritten its mark for " + seconds + " s - taking it for stopped");
    else
      notice(escapedText(w.key) + " is no gc mark this tool can read, and it has not changed for " +
             seconds + " s - passing it over (remove it if nothing of yours keeps it)");
  };
  enum class Seen { kGone, kSame, kRewritten, kUnknown };
  // Looks at a mark again: gone, as it was, rewritten (w then holds what it
  // holds now), or not to be told (the store did not answer).
  const auto lookAgain = [store](Watched& w) {
    const HeadResult seen = store->head(w.key, nullptr);
    if (!seen.exists) return seen.status == 404 ? Seen::kGone : Seen::kUnknown;
    if (!seen.etag.empty() && seen.etag == w.etag) return Seen::kSame;
    std::string text;
    if (!store->get(w.key, text, nullptr)) {
      const HeadResult again = store->head(w.key, nullptr);
      return !again.exists && again.status == 404 ? Seen::kGone : Seen::kUnknown;
    }
    w.etag = seen.etag;
    if (text == w.text) return Seen::kSame;
    w.text = std::move(text);
    return Seen::kRewritten;
  };
  auto deadline = Clock::now() + std::chrono::seconds(kGcPassSeconds);
  // A gc that got no answer to a removal keeps its mark while the store may
  // still apply it: the wait for it lasts as long as it says, once.
  const auto heedHold = [&](Watched& w) {
    const std::int64_t stands = readGcMark(w.text).unanswered;
    if (stands <= 0 || w.holding) return;
    w.holding = true;
    deadline = std::max(deadline, Clock::now() + std::chrono::seconds(stands + kGcPassSeconds));
    if (notice)
      notice("the gc that marked itself " + escapedText(w.key) +
             " got no answer to a removal that the store may still apply - waiting while its mark "
             "stands, at most " +
             std::to_string(stands + kGcPassSeconds) + " s");
  };
  std::vector<Watched> watched;
  for (ObjectInfo& mark : marks) {
    // How long the mark has stood unchanged by the store's clock, at the
    // least: listed times are whole seconds, so one is taken off. Without
    // the store's time it counts from now.
    std::int64_t quiet = 0;
    if (storeNow >= 0 && mark.lastModified >= 0)
      quiet = std::max<std::int64_t>(storeNow - mark.lastModified - 1, 0);
    if (quiet >= expirySeconds) continue;
    Watched w;
    w.key = std::move(mark.key);
    w.changed = Clock::now() - std::chrono::seconds(quiet);
    if (lookAgain(w) == Seen::kGone) continue;
    if (std::chrono::seconds(quiet) >= deadAfter) {
      passedOver(w, std::chrono::seconds(quiet));
      continue;
    }
    watched.push_back(std::move(w));
  }
  if (watched.empty()) return true;
  if (notice) {
    notice(
        "a gc is removing chunks - waiting until it has read this push's record before the "
        "chunks found present are looked at again and the manifest is written");
    for (const Watched& w : watched)
      if (!readable(w))
        notice("cannot read the mark " + escapedText(w.key) +
               " (of another version of the tools?) - waiting until it goes or stands unchanged "
               "for " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(deadAfter).count()) +
               " s, at most " + std::to_string(kGcPassSeconds) + " s");
  }
  for (Watched& w : watched) heedHold(w);
  for (;;) {
    std::vector<Watched> still;
    for (Watched& w : watched) {
      const std::int64_t before = readGcMark(w.text).reading;
      switch (lookAgain(w)) {
        case Seen::kGone:
          continue;  // the gc has ended
        case Seen::kRewritten:
          // A later reading has seen this push's record; the same one
          // rewritten says the gc is alive.
          if (before >= 0 && readGcMark(w.text).reading > before) continue;
          w.changed = Clock::now();
          heedHold(w);
          break;
        case Seen::kSame: {
          const auto quiet = Clock::now() - w.changed;
          if (quiet < deadAfter) break;
          passedOver(w, quiet);
          continue;
        }
        case Seen::kUnknown:
          break;  // nothing is learnt while the store does not answer
      }
      still.push_back(std::move(w));
    }
    watched = std::move(still);
    if (watched.empty() || Clock::now() >= deadline) return true;
    std::this_thread::sleep_for(kGcMarkPoll);
  }
}

}  // namespace varn
