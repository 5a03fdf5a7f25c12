/*
 * Gives tests a separate path to the bucket: the object helpers run s3util and turn a nonzero
 * result into an exception, while the code under test uses the varn provider from freshBucket.
 * Folder helpers move trees between disk and maps keyed by relative path, so that two trees
 * compare with ==. RecordingStore brackets each forwarded request with enter and leave, which
 * share an atomic count of active requests and a mutex-guarded call list. Child owns one process,
 * and its pid stays positive only until the process is reaped.
 */
#include "sync_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"
#include "varn/chunker.h"
#include "varn/s3.h"

namespace synctest {
namespace fs = std::filesystem;

TestBucket freshBucket() {
  TestBucket b;
  b.name = qbtest::makeBucket("sync");
  qbtest::S3Server server = qbtest::motoServer();
  b.config.endpoint = server.endpoint;
  b.config.region = server.region;
  b.config.bucket = b.name;
  b.config.accessKey = "test";
  b.config.secretKey = "test";
  b.store = varn::makeS3Provider(b.config);
  return b;
}

std::map<std::string, std::int64_t> listObjects(const std::string& bucket,
                                                const std::string& prefix) {
  std::string out;
  std::vector<std::string> args = {"ls"};
  if (!prefix.empty()) args.push_back(prefix);
  if (qbtest::s3util(bucket, args, &out) != 0) throw std::runtime_error("s3util ls failed");
  std::map<std::string, std::int64_t> objects;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each line is expected as key, tab, size. A line without a tab is skipped, while a size that
    // is not a number makes stoll throw.
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    objects[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
  }
  return objects;
}

std::string getObject(const std::string& bucket, const std::string& key) {
  qbtest::TempDir tmp("s3get");
  std::string file = (tmp / "object").string();
  if (qbtest::s3util(bucket, {"get", key, file}) != 0)
    throw std::runtime_error("s3util get failed: " + key);
  return qbtest::readFile(file);
}

void putObject(const std::string& bucket, const std::string& key, const std::string& bytes) {
  qbtest::TempDir tmp("s3put");
  fs::path file = tmp / "object";
  qbtest::writeFile(file, bytes);
  if (qbtest::s3util(bucket, {"put", key, file.string()}) != 0)
    throw std::runtime_error("s3util put failed: " + key);
}

void removeObject(const std::string& bucket, const std::string& key) {
  if (qbtest::s3util(bucket, {"rm", key}) != 0)
    throw std::runtime_error("s3util rm failed: " + key);
}

// The same n and seed give the same bytes on each run, so a test can rebuild its expected content.
std::string textBytes(std::size_t n, std::uint64_t seed) {
  static const char* const words[] = {"sync", "chunk",  "build",   "manifest", "upload", "store",
                                      "file", "folder", "channel", "bucket",   "verify", "hash"};
  std::string s;
  // One line is at most 96 characters even with a 20-digit line number, so the last line's
  // overshoot past n fits in the 128 spare bytes.
  s.reserve(n + 128);
  // Seed 0 gives state 1 here. A state of 0 would stay 0 through the shifts and xors below, and
  // the lines would then differ only in their number.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  std::uint64_t line = 0;
  while (s.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s += "2024-05-";
    s += std::to_string(10 + x % 20);
    s += " line ";
    s += std::to_string(line++);
    s += ": ";
    for (int w = 0; w < 6; ++w) {
      s += words[(x >> (w * 4)) % 12];
      s += ' ';
    }
    s += std::to_string(x % 1000);
    s += '\n';
  }
  // Cuts the overshoot, so the last line may end midway and without a newline.
  s.resize(n);
  return s;
}

void writeTree(const fs::path& root, const std::map<std::string, std::string>& files) {
  fs::create_directories(root);
  for (const auto& [rel, bytes] : files) qbtest::writeFile(root / rel, bytes);
}

// Empty folders leave no trace in the result, and the iterator does not descend into linked
// folders. A link to a regular file counts as one, since is_regular_file follows it.
std::map<std::string, std::string> readTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    files[fs::relative(e.path(), root).generic_string()] = qbtest::readFile(e.path());
  }
  return files;
}

std::map<std::string, std::vector<std::string>> chunkHashes(const std::string& manifestText) {
  Json::Value doc;
  std::istringstream in(manifestText);
  in >> doc;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : doc["files"]) {
    // The lookup creates the entry, so a file without chunks still appears, with an empty list.
    auto& list = out[f["path"].asString()];
    for (const auto& c : f["chunks"]) list.push_back(c["h"].asString());
  }
  return out;
}

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  // Testing i + 1 keeps an empty string from underflowing and drops an unpaired last digit:
  // "302a3" gives the two bytes 0x30 and 0x2a.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

bool opensslVerify(const std::string& publicKeyHex, const std::string& message,
                   const std::string& signatureHex) {
  qbtest::TempDir tmp("sigcheck");
  // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the 32 raw bytes
  qbtest::writeFile(tmp / "pub.der", unhex("302a300506032b6570032100" + publicKeyHex));
  qbtest::writeFile(tmp / "msg", message);
  qbtest::writeFile(tmp / "sig", unhex(signatureHex));
  auto r = qbtest::run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                        (tmp / "pub.der").string(), "-rawin", "-in", (tmp / "msg").string(),
                        "-sigfile", (tmp / "sig").string()});
  // False covers every nonzero exit, so a key openssl cannot parse looks the same as a signature
  // that does not match.
  return r.exitCode == 0;
}

Child::Child(const std::vector<std::string>& argv, const std::string& stdinFile,
             const std::string& cwd) {
  qbtest::ChildOptions options;
  options.cwd = cwd;
  if (!stdinFile.empty()) options.fds = {{0, stdinFile, O_RDONLY}};
  pid_t pid = qbtest::startChild(argv, options);
  // After a failed start pid_ stays -1, so running() is false and stop() and wait() do nothing.
  // Callers have to check running().
  if (pid > 0) pid_ = pid;
}

Child::~Child() { stop(); }

void Child::stop() {
  // The guard matters beyond repeated calls: kill with pid -1 would signal every process this one
  // may signal, and 0 its whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait();
}

// Blocks until the child ends, so a child that does not end by itself needs stop() instead.
void Child::wait() {
  if (pid_ <= 0) return;
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the pid may be given to another process; forgetting it keeps a later stop() or
  // the destructor from killing that one.
  pid_ = -1;
}

// The lock covers only the list and is released before the hook runs. A hook may therefore block,
// or call calls(), while other threads record their requests.
void RecordingStore::enter(const std::string& method, const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({method, key});
  }
  int now = ++active_;
  int seen = maxConcurrent_.load();
  // A failed exchange reloads seen. With now = 3 and seen = 1, if another thread stores 2 first,
  // the loop retries and stores 3; if it stored 4, the loop ends and 4 stays.
  while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
  }
  // Runs after the count was raised, so a request held in the hook counts as active for
  // maxConcurrent().
  if (before) before(method, key);
}

void RecordingStore::leave() { --active_; }

bool RecordingStore::put(const std::string& key, const std::string& bytes, std::string* err) {
  enter("PUT", key);
  bool ok = inner_->put(key, bytes, err);
  leave();
  return ok;
}

bool RecordingStore::putIf(const std::string& key, const std::string& bytes,
                           const varn::PutCondition& condition, varn::PutReceipt& receipt,
                           std::string* err) {
  // Recorded under the same name as a plain put, so hooks and calls() cannot tell the two apart.
  enter("PUT", key);
  bool ok = inner_->putIf(key, bytes, condition, receipt, err);
  leave();
  return ok;
}

bool RecordingStore::get(const std::string& key, std::string& out, std::string* err) {
  enter("GET", key);
  bool ok = inner_->get(key, out, err);
  leave();
  return ok;
}

varn::HeadResult RecordingStore::head(const std::string& key, std::string* err) {
  enter("HEAD", key);
  varn::HeadResult r;
  // 0 means no injection and forwards the request. Any other status is answered without asking the
  // inner store, though the call is still recorded: 204 / 100 is 2, so the object exists; 503 /
  // 100 is 5, so it does not.
  int injected = headStatus ? headStatus(key) : 0;
  if (injected) {
    r.status = injected;
    r.exists = injected / 100 == 2;
  } else {
    r = inner_->head(key, err);
  }
  leave();
  return r;
}

bool RecordingStore::list(const std::string& prefix, std::vector<varn::ObjectInfo>& out,
                          std::string* err) {
  enter("LIST", prefix);
  bool ok = inner_->list(prefix, out, err);
  leave();
  return ok;
}

bool RecordingStore::remove(const std::string& key, std::string* err) {
  enter("DELETE", key);
  bool ok = inner_->remove(key, err);
  leave();
  return ok;
}

bool RecordingStore::removeIf(const std::string& key, const std::string& etag, bool& refused,
                              std::string* err) {
  enter("DELETE", key);
  bool ok = inner_->removeIf(key, etag, refused, err);
  leave();
  return ok;
}

std::vector<RecordingStore::Call> RecordingStore::calls() const {
  // Returns a copy made under the lock, so a caller can iterate over it while requests are still
  // being added.
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void expectWalkOrderIndex(const std::filesystem::path& dir, const varn::LocalIndex& index) {
  varn::LocalIndex expected;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // A failed ASSERT returns from this helper only; the calling test goes on unless it checks for
    // a fatal failure.
    ASSERT_TRUE(
        varn::chunkFile(e.path().string(), varn::defaultChunkerParams(), [&](const varn::Chunk& c) {
          // try_emplace leaves an existing entry untouched, so a hash met again later in the walk
          // keeps its first file and offset.
          expected.try_emplace(c.hash, varn::ChunkRef{e.path().string(), c.offset, c.size});
        }));
  }
  // Equal sizes, together with finding each expected hash below, prove that the index holds no
  // extra entries.
  ASSERT_EQ(index.size(), expected.size());
  for (const auto& [h, ref] : expected) {
    auto it = index.find(h);
    ASSERT_NE(it, index.end()) << h;
    EXPECT_EQ(it->second.file, ref.file);
    EXPECT_EQ(it->second.offset, ref.offset);
    EXPECT_EQ(it->second.size, ref.size);
  }
}

}  // namespace synctest
