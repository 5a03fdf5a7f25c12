// The token documents by the hash they hold, so that a request with a token
// reads one document rather than every one.
//
// The index is kept current from the kernel's reports of changes in the
// tokens folder: a thread of its own takes the reports and reads the
// documents they name, off the threads that serve requests, so that a
// change costs one reading of the changed document and never a scan of
// them all. A lookup first takes the reports the kernel still holds (a
// change that completed before the lookup began is always among them, or
// already taken), then answers from the index and reads itself only the
// few documents changed since the thread last caught up: a token minted a
// moment ago is found, and a revoked one is not, with no stale moment.
//
// The whole folder is read again, once and on that thread, when the index
// is first needed (a server reads it before it listens) and whenever
// reports may have been lost (the kernel's queue ran over, the folder was
// removed or replaced); lookups wait for that one reading. Without any watch (none left to the
// account) the folder's listing stands in for the reports: while the document store hands out the
// listing the index was built from, nothing in the folder was added, removed or replaced.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server {

class DocumentStore;

class TokenIndex {
 public:
  // docs, and the folders, outlive the index.
  TokenIndex(DocumentStore& docs, std::filesystem::path root, std::filesystem::path tokens);
  // Stops the index's thread.
  ~TokenIndex();
  TokenIndex(const TokenIndex&) = delete;
  TokenIndex& operator=(const TokenIndex&) = delete;

  // Starts the first reading of the folder on the index's thread (lookups
  // start it anyway), and readFirst waits until it is done: a server reads
  // its tokens while it builds its listener and accepts once they are read,
  // so that no request waits for them.
  void startReading();
  void readFirst();
  // Runs `wait` on the index's thread before its first reading (the test
  // program's way to hold that reading); before startReading.
  void delayFirstReading(std::function<void()> wait);

  // Finds the token document whose "token_hash" is hash: its path and its
  // parsed content. False when no document holds it. Safe from any thread;
  // it may wait for the index's first reading of the folder (or one after
  // lost reports), never for a document lock.
  bool find(const std::string& hash, std::filesystem::path& path,
            std::shared_ptr<const Json::Value>& record);

  // Whether the system gave the index its report queue; when not, error
  // holds the system's reason and the listing stands in (see above).
  bool available(int* error = nullptr) const;
  // Gives the report queue up before the first lookup, as if the system had
  // refused it with error (the test program's way to run without watches).
  void giveUp(int error);

 private:
  void run();
  // Takes the reports the kernel holds, if any; with mutex_ held.
  void takeReports();
  // Reads every token document into a new index.
  void rebuild();
  // Reads the documents reported changed and puts what they hold in place.
  void catchUp();
  // With mutex_ held: puts name's hash (empty: no token) in the index.
  void place(const std::string& name, const std::string& hash);
  // With mutex_ held: wakes the index's thread.
  void wake();
  // Starts the thread and asks for the first reading; with mutex_ held.
  void startOnce();

  DocumentStore& docs_;
  const std::filesystem::path root_;
  const std::filesystem::path tokens_;

  int reports_ = -1;  // the kernel's report queue
  int error_ = 0;     // why there is none
  int wakeFd_ = -1;   // tells the thread that there is work, or to stop

  mutable std::mutex mutex_;
  std::condition_variable built_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  // Whole readings of the folder asked for and done; a lookup that asked
  // for reading n waits until done reaches n.
  std::function<void()> firstReadingDelay_;
  std::uint64_t readingsAsked_ = 0;
  std::uint64_t readingsDone_ = 0;
  int rootWatch_ = -1;
  int tokensWatch_ = -1;
  // The listing the index was built from, for a reading without reports.
  std::shared_ptr<const std::vector<std::filesystem::path>> builtFrom_;
  bool watched_ = false;  // the index was built with both watches in place
  std::unordered_map<std::string, std::vector<std::string>> byHash_;  // hash -> document names
  std::unordered_map<std::string, std::string> byName_;               // document name -> hash
  // Documents reported changed and not yet read again, with the number of
  // the latest report of each.
  std::map<std::string, std::uint64_t> changed_;
  std::uint64_t reportNumber_ = 0;
};

}  // namespace server
