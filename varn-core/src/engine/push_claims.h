// What a push and a deleting gc leave in the store while they run, so that
// each sees the other (the rule is written out in varn/gc.h):
//
//   pushes/<id>.json  a push under way: its channel, its build and the key of
//                     every chunk its manifest names
//   gc/<id>.json      a deleting gc under way, rewritten each time it reads
//                     the push records and the manifests again
//
// <id> is 32 random hexadecimal digits. Both are ordinary objects of the
// store, sealed like any other in an encrypted store.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace varn {

class StorageProvider;

inline constexpr char kPushClaimPrefix[] = "pushes/";
inline constexpr char kGcMarkPrefix[] = "gc/";

// A push's record: the one document of "pushes/".
struct PushClaim {
  std::string channel;
  std::string build;
  std::vector<std::string> chunkKeys;  // keys in the store, as chunkKey gives them
};

std::string writePushClaim(const PushClaim& claim);
// Errors: "push record parse error: ..." with the JSON reader's report, or
// "malformed push record".
bool parsePushClaim(const std::string& text, PushClaim& claim, std::string* err);

// prefix + 32 random hexadecimal digits + ".json".
std::string newRecordKey(const char* prefix);

// The text of a gc's mark at its check-th reading; it differs from one
// reading to the next.
std::string writeGcMark(std::uint64_t check);

// The record of one push for as long as the object lives: written by start,
// rewritten every refresh on a thread of its own, removed when the object
// goes. The store must take calls from several threads at once.
class PushRecord {
 public:
  PushRecord(StorageProvider* store, PushClaim claim, std::chrono::milliseconds refresh,
             std::chrono::milliseconds lapse);
  ~PushRecord();
  PushRecord(const PushRecord&) = delete;
  PushRecord& operator=(const PushRecord&) = delete;

  // Writes the record and starts rewriting it. False with the store's
  // message when the first write failed.
  bool start(std::string* err);

  // False when the record was last written longer ago than the lapse: a gc
  // may have taken the push for dead and its chunks for garbage.
  bool stillHeld(std::string* err) const;

 private:
  void rewrite();

  StorageProvider* store_;
  const std::string key_;
  const std::string text_;
  const std::chrono::milliseconds refresh_;
  const std::chrono::milliseconds lapse_;
  mutable std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool written_ = false;
  std::chrono::steady_clock::time_point lastWritten_;
  std::thread thread_;
};

// After a push that found chunks present has written its manifest: waits
// until every deleting gc under way has read the manifests and push records
// again since (its mark rewritten or gone), or kGcPassSeconds have passed
// since its mark was first seen. A mark older than expirySeconds (a gc that
// died) is not waited for. notice, when given, is called once before a wait.
// False with the store's message when the marks could not be listed.
bool waitForGcReadings(StorageProvider* store, std::int64_t expirySeconds,
                       const std::function<void(const std::string&)>& notice, std::string* err);

}  // namespace varn
