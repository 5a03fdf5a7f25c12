#include "engine/push_claims.h"

#include <sodium.h>

#include <ctime>
#include <utility>

#include "common/json_text.h"
#include "varn/gc.h"
#include "varn/hex.h"
#include "varn/storage.h"

namespace varn {

namespace {

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// How often a push looks at the marks of the gcs it waits for.
constexpr std::chrono::milliseconds kGcMarkPoll{250};

}  // namespace

std::string writePushClaim(const PushClaim& claim) {
  Json::Value doc(Json::objectValue);
  doc["schema"] = 1;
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

std::string writeGcMark(std::uint64_t check) {
  Json::Value doc(Json::objectValue);
  doc["check"] = Json::UInt64(check);
  doc["time"] = Json::Int64(std::time(nullptr));
  return writeJson(doc);
}

PushRecord::PushRecord(StorageProvider* store, PushClaim claim, std::chrono::milliseconds refresh,
                       std::chrono::milliseconds lapse)
    : store_(store),
      key_(newRecordKey(kPushClaimPrefix)),
      text_(writePushClaim(claim)),
      refresh_(refresh),
      lapse_(lapse) {}

PushRecord::~PushRecord() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
  // A record left behind only keeps the push's chunks until it expires.
  std::string ignored;
  if (written_) store_->remove(key_, &ignored);
}

bool PushRecord::start(std::string* err) {
  const auto began = std::chrono::steady_clock::now();
  if (!store_->put(key_, text_, err)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = true;
    lastWritten_ = began;
  }
  thread_ = std::thread([this] { rewrite(); });
  return true;
}

// A rewrite counts from the moment it was sent: the store's time of the
// record is no earlier than that.
void PushRecord::rewrite() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_.wait_for(lock, refresh_, [&] { return stopping_; })) return;
    lock.unlock();
    const auto began = std::chrono::steady_clock::now();
    const bool written = store_->put(key_, text_, nullptr);
    lock.lock();
    if (written) lastWritten_ = began;
  }
}

bool PushRecord::stillHeld(std::string* err) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto since = std::chrono::steady_clock::now() - lastWritten_;
  if (since <= lapse_) return true;
  return fail(err,
              "the store took no renewal of this push's record for " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(since).count()) +
                  " s - a gc may have taken the chunks it uploaded for garbage; push again");
}

bool waitForGcReadings(StorageProvider* store, std::int64_t expirySeconds,
                       const std::function<void(const std::string&)>& notice, std::string* err) {
  std::vector<ObjectInfo> marks;
  if (!store->list(kGcMarkPrefix, marks, err)) return false;
  struct Watched {
    std::string key;
    std::string etag;
  };
  std::vector<Watched> watched;
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  for (ObjectInfo& mark : marks) {
    if (mark.lastModified >= 0 && now - mark.lastModified >= expirySeconds) continue;
    std::string etag = std::move(mark.etag);
    if (etag.empty()) {
      const HeadResult seen = store->head(mark.key, nullptr);
      if (!seen.exists && seen.status == 404) continue;
      etag = seen.etag;
    }
    watched.push_back({std::move(mark.key), std::move(etag)});
  }
  if (watched.empty()) return true;
  if (notice)
    notice(
        "a gc is removing chunks - waiting until it has read this push's manifest before the "
        "chunks found present are looked at again");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kGcPassSeconds);
  for (;;) {
    std::vector<Watched> still;
    for (Watched& w : watched) {
      const HeadResult seen = store->head(w.key, nullptr);
      const bool gone = !seen.exists && seen.status == 404;
      const bool readAgain = seen.exists && !seen.etag.empty() && seen.etag != w.etag;
      if (!gone && !readAgain) still.push_back(std::move(w));
    }
    watched = std::move(still);
    if (watched.empty() || std::chrono::steady_clock::now() >= deadline) return true;
    std::this_thread::sleep_for(kGcMarkPoll);
  }
}

}  // namespace varn
