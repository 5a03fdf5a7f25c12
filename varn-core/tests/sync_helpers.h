// Test support for publishing and syncing builds against the moto server:
// a fresh bucket per test, boto3 read-back, folder fixtures, a store wrapper
// that records or disturbs requests, and child processes that hold files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "varn/s3.h"
#include "varn/storage.h"
#include "varn/sync.h"

namespace synctest {

// A fresh bucket on the default-mode moto server, with settings and a provider.
struct TestBucket {
  std::string name;
  varn::S3Config config;
  std::unique_ptr<varn::StorageProvider> store;
};
TestBucket freshBucket();

// Read-back and changes through boto3.
std::map<std::string, std::int64_t> listObjects(const std::string& bucket,
                                                const std::string& prefix = "");
std::string getObject(const std::string& bucket, const std::string& key);
void putObject(const std::string& bucket, const std::string& key, const std::string& bytes);
void removeObject(const std::string& bucket, const std::string& key);

// Compressible text (log-like lines) of exactly n bytes.
std::string textBytes(std::size_t n, std::uint64_t seed);

// Writes relative path -> bytes under root (parents made).
void writeTree(const std::filesystem::path& root, const std::map<std::string, std::string>& files);
// Every regular file under root, relative path -> bytes.
std::map<std::string, std::string> readTree(const std::filesystem::path& root);

// Expects index to hold, for every chunk of the regular files under dir (links
// to folders not entered), the first place met while walking the folder in
// order, and nothing else.
void expectWalkOrderIndex(const std::filesystem::path& dir, const varn::LocalIndex& index);

// The chunk hashes of each file of a manifest text, in order, by path.
std::map<std::string, std::vector<std::string>> chunkHashes(const std::string& manifestText);

// Verifies an ed25519 detached signature with the openssl command line.
bool opensslVerify(const std::string& publicKeyHex, const std::string& message,
                   const std::string& signatureHex);

// A child process that runs until it is stopped.
class Child {
 public:
  // Runs argv (argv[0] a path); with stdinFile, the child's standard input is
  // that file opened for reading, so the child holds it open.
  Child(const std::vector<std::string>& argv, const std::string& stdinFile = "",
        const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  void stop();  // SIGKILL and reap
  void wait();  // reap after it ended on its own

 private:
  pid_t pid_ = -1;
};

// Forwards to a real provider and records every request in order; hooks may
// disturb a request before it is sent. Records how many requests overlapped.
class RecordingStore : public varn::StorageProvider {
 public:
  struct Call {
    std::string method;  // "PUT", "GET", "HEAD", "LIST", "DELETE"
    std::string key;
  };
  explicit RecordingStore(varn::StorageProvider* inner) : inner_(inner) {}

  bool put(const std::string& key, const std::string& bytes, std::string* err) override;
  bool putIf(const std::string& key, const std::string& bytes, const varn::PutCondition& condition,
             varn::PutReceipt& receipt, std::string* err) override;
  bool get(const std::string& key, std::string& out, std::string* err) override;
  varn::HeadResult head(const std::string& key, std::string* err) override;
  bool list(const std::string& prefix, std::vector<varn::ObjectInfo>& out,
            std::string* err) override;
  bool remove(const std::string& key, std::string* err) override;
  bool removeIf(const std::string& key, const std::string& etag, bool& refused,
                std::string* err) override;
  std::string chunkKey(const std::string& hash) override { return inner_->chunkKey(hash); }
  bool storeTime(std::int64_t& now, std::string* err) override {
    return inner_->storeTime(now, err);
  }

  std::vector<Call> calls() const;
  int maxConcurrent() const { return maxConcurrent_; }

  // Runs before a request of that method is forwarded (method, key).
  std::function<void(const std::string&, const std::string&)> before;
  // When set and returning a status, a HEAD answers with it instead.
  std::function<int(const std::string&)> headStatus;

 private:
  void enter(const std::string& method, const std::string& key);
  void leave();

  varn::StorageProvider* inner_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::atomic<int> active_{0};
  std::atomic<int> maxConcurrent_{0};
};

}  // namespace synctest
