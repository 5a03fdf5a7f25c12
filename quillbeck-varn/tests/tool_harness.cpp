/*
 * Drives the built command line program from tests and checks its effects from outside. A test
 * makes an environment, runs the program with it, then reads the bucket back through s3util or
 * compares folders on disk. Expected counts and build ids are worked out here with a separate
 * chunk model and the b3sum command, so they can disagree with the program. Failed helper commands
 * throw instead of returning a status. The recording listener runs on its own thread and shares
 * its request list with the test under a mutex.
 */
#include "tool_harness.h"

#include <arpa/inet.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "chunker_model.h"

namespace qbv {

namespace {

// cleanEnv() blanks exactly these names, so a variable missing from this list would not be
// overridden for the program under test.
const char* const kToolVariables[] = {"VARN_S3_ENDPOINT",    "VARN_S3_REGION",  "VARN_S3_BUCKET",
                                      "VARN_S3_KEY",         "VARN_S3_SECRET",  "VARN_CRYPT_KEY",
                                      "VARN_SIGN_KEY",       "VARN_VERIFY_KEY", "VARN_REGISTER_URL",
                                      "VARN_REGISTER_TOKEN", "QUILLBECK_TOKEN"};

[[noreturn]] void die(const std::string& what) { throw std::runtime_error(what); }

}  // namespace

std::string toolPath() { return qbtest::inBuild(QBV_TOOL_PATH); }

Env cleanEnv() {
  Env env;
  for (const char* name : kToolVariables) env[name] = "";
  return env;
}

// The crypt, sign, verify and register variables stay blank here; a test that needs one sets it on
// the returned map.
Env bucketEnv(const std::string& bucket) {
  Env env = cleanEnv();
  qbtest::S3Server s = qbtest::motoServer();
  env["VARN_S3_ENDPOINT"] = s.endpoint;
  env["VARN_S3_REGION"] = s.region;
  env["VARN_S3_BUCKET"] = bucket;
  env["VARN_S3_KEY"] = s.accessKey;
  env["VARN_S3_SECRET"] = s.secretKey;
  return env;
}

qbtest::RunResult tool(const std::vector<std::string>& args, const Env& env,
                       const std::string& cwd) {
  std::vector<std::string> argv = {toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qbtest::run(argv, env, "", cwd);
}

bool isUsage(const std::string& text) {
  // rfind with position 0 can match only at the very start, so usage text that follows another
  // message does not count.
  return text.rfind("quillbeck-varn - Varn build distribution\nusage:\n", 0) == 0;
}

std::map<std::string, long long> listBucket(const std::string& bucket, const std::string& prefix) {
  std::string out;
  std::vector<std::string> args = {"ls"};
  if (!prefix.empty()) args.push_back(prefix);
  if (qbtest::s3util(bucket, args, &out) != 0) die("s3util ls failed for " + bucket);
  std::map<std::string, long long> objects;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Each useful line is a key, a tab and a number; a line without a tab is skipped, and a
    // non-number after the tab makes stoll throw.
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    objects[line.substr(0, tab)] = std::stoll(line.substr(tab + 1));
  }
  return objects;
}

std::string getObject(const std::string& bucket, const std::string& key) {
  qbtest::TempDir tmp("qbv-get");
  fs::path file = tmp / "object";
  if (qbtest::s3util(bucket, {"get", key, file.string()}) != 0) die("s3util get failed: " + key);
  // The content is read into the return value before tmp is destroyed.
  return qbtest::readFile(file);
}

void putObject(const std::string& bucket, const std::string& key, const std::string& bytes) {
  qbtest::TempDir tmp("qbv-put");
  fs::path file = tmp / "object";
  qbtest::writeFile(file, bytes);
  if (qbtest::s3util(bucket, {"put", key, file.string()}) != 0) die("s3util put failed: " + key);
}

void removeObject(const std::string& bucket, const std::string& key) {
  if (qbtest::s3util(bucket, {"rm", key}) != 0) die("s3util rm failed: " + key);
}

Json::Value parseJsonText(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errs;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errs))
    die("not JSON: " + errs);
  return value;
}

Json::Value getManifest(const std::string& bucket, const std::string& channel) {
  return parseJsonText(getObject(bucket, "channels/" + channel + "/manifest.json"));
}

// The set folds a hash shared by several files into one entry. A manifest object without "files"
// yields an empty set, because jsoncpp gives a null value that iterates as empty.
std::set<std::string> manifestHashes(const Json::Value& manifest) {
  std::set<std::string> hashes;
  for (const auto& f : manifest["files"])
    for (const auto& c : f["chunks"]) hashes.insert(c["h"].asString());
  return hashes;
}

std::string chunksMissingFor(const std::string& bucket, const std::string& channel) {
  const auto listed = listBucket(bucket, "chunks/");
  std::string missing;
  for (const std::string& h : manifestHashes(getManifest(bucket, channel))) {
    // Objects are filed under the first two characters of their hash: "ab12..." becomes
    // "chunks/ab/ab12...". Only the presence of the key is checked, not its content.
    const std::string key = "chunks/" + h.substr(0, 2) + "/" + h;
    if (!listed.count(key)) missing += key + " ";
  }
  return missing;
}

std::vector<std::string> writeBuildTree(const fs::path& root, std::uint64_t seed) {
  std::string text;
  // The loop ends after the first whole line that reaches 307200 bytes. The text does not depend
  // on the seed, so trees with different seeds still share this file.
  for (int i = 0; text.size() < 300 * 1024; ++i)
    text += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  std::string assets = qbtest::randomBytes(7 * 1024 * 1024 + 4321, seed * 10 + 2);
  // Each random file gets its own seed: seed 1 uses 11, 12 and 13, seed 2 uses 21, 22 and 23. The
  // two assets files share one string, so their chunks repeat and exercise deduplication.
  std::vector<std::pair<std::string, std::string>> files = {
      {"app.bin", qbtest::randomBytes(5 * 1024 * 1024 + 77, seed * 10 + 1)},
      {"data/assets.pak", assets},
      {"data/copy-of-assets.pak", assets},
      {"docs/readme.txt", text},
      {"empty.cfg", ""},
      {"bin/deep/tool", qbtest::randomBytes(200 * 1024, seed * 10 + 3)},
  };
  std::vector<std::string> names;
  for (const auto& [rel, bytes] : files) {
    qbtest::writeFile(root / rel, bytes);
    names.push_back(rel);
  }
  return names;
}

namespace {

std::string b3sum(const std::string& bytes) {
  qbtest::RunResult r = qbtest::run({"b3sum", "--no-names"}, {}, bytes);
  // The digest is 64 hex digits; the newline after it is cut off below.
  if (r.exitCode != 0 || r.out.size() < 64) throw std::runtime_error("b3sum failed: " + r.err);
  return r.out.substr(0, 64);
}

// Paths compared element by element (enough for the ASCII names of fixtures).
bool pathBefore(const std::string& a, const std::string& b) {
  // Plain string order differs from element order: '-' sorts before '/', so "a-b/x" would precede
  // "a/x", while by elements "a" comes before "a-b".
  auto split = [](const std::string& p) {
    std::vector<std::string> parts;
    std::size_t start = 0, slash;
    while ((slash = p.find('/', start)) != std::string::npos) {
      parts.push_back(p.substr(start, slash - start));
      start = slash + 1;
    }
    parts.push_back(p.substr(start));
    return parts;
  };
  return split(a) < split(b);
}

}  // namespace

ExpectedBuild expectedBuild(const fs::path& root) {
  std::map<std::string, std::string> tree = readTree(root);
  std::vector<std::string> paths;
  for (const auto& [rel, bytes] : tree) paths.push_back(rel);
  // The map iterates in plain string order, so the paths need sorting again; the build id depends
  // on the order of the files.
  std::sort(paths.begin(), paths.end(), pathBefore);
  const chunkmodel::Params params{1024 * 1024, 4 * 1024 * 1024, 16 * 1024 * 1024};
  ExpectedBuild e;
  std::set<std::string> seen;
  std::string buildText;
  for (const std::string& rel : paths) {
    const std::string& bytes = tree[rel];
    ++e.files;
    e.totalBytes += bytes.size();
    // The one-character string is needed because appending the literal "\0" would add nothing.
    // Each file contributes its path, a zero byte, its size and a newline, followed by one
    // hash:size line per chunk.
    buildText += rel + std::string(1, '\0') + std::to_string(bytes.size()) + "\n";
    for (const chunkmodel::Cut& c : chunkmodel::chunkAll(bytes, params)) {
      const std::string hash = b3sum(bytes.substr(c.offset, c.size));
      buildText += hash + ":" + std::to_string(c.size) + "\n";
      ++e.chunks;
      // seen spans all files, so the second copy of the assets raises chunks and totalBytes but
      // neither uniqueChunks nor uniqueBytes.
      if (seen.insert(hash).second) {
        ++e.uniqueChunks;
        e.uniqueBytes += c.size;
      }
    }
  }
  e.build = b3sum(buildText);
  return e;
}

std::map<std::string, std::string> readTree(const fs::path& root) {
  std::map<std::string, std::string> files;
  // The directory iterator would throw on a missing root; this way it reads as an empty tree.
  if (!fs::exists(root)) return files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders are skipped, so compareTrees() does not notice an extra or missing empty folder.
    if (!e.is_regular_file()) continue;
    files[fs::relative(e.path(), root).generic_string()] = qbtest::readFile(e.path());
  }
  return files;
}

std::string compareTrees(const fs::path& expected, const fs::path& actual) {
  auto a = readTree(expected);
  auto b = readTree(actual);
  for (const auto& [rel, bytes] : a) {
    auto it = b.find(rel);
    if (it == b.end()) return "missing " + rel;
    if (it->second != bytes) return "content differs: " + rel;
  }
  // The first loop sees only names from expected, so files found only in actual need this second
  // pass.
  for (const auto& [rel, bytes] : b)
    if (!a.count(rel)) return "unexpected " + rel;
  return "";
}

int countLinesStartingWith(const std::string& text, const std::string& prefix) {
  int n = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

RecordingServer::RecordingServer(int status, std::string body, std::string contentType)
    : status_(status), body_(std::move(body)), contentType_(std::move(contentType)) {
  listenFd_ = qbtest::listenOnLoopback(&port_, 16);
  if (listenFd_ < 0) die("cannot listen on the loopback address");
  // Started last, once the socket and the reply fields that serve() reads are set. If listening
  // fails, the constructor throws before there is a thread to join.
  thread_ = std::thread([this] { serve(); });
}

RecordingServer::~RecordingServer() {
  // The flag must be set before the join, or serve() never returns; the socket is closed only
  // afterwards, as the thread still polls it.
  stop_ = true;
  thread_.join();
  ::close(listenFd_);
}

std::string RecordingServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordingServer::Request> RecordingServer::requests() {
  // Returns a copy made under the lock, since serve() may append at the same time.
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void RecordingServer::serve() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit lets an idle loop look at stop_ again soon.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::string data;
    char buf[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t need = 0;
    // Read the head, then as much body as Content-Length announces.
    while (true) {
      pollfd q{fd, POLLIN, 0};
      // A client silent for 5 seconds ends the reading; whatever arrived is still recorded and
      // answered.
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos) {
        headerEnd = data.find("\r\n\r\n");
        if (headerEnd != std::string::npos) {
          // With a head of 100 bytes and a Content-Length of 20, need is 100 + 4 + 20 = 124.
          // Without that header the request ends at the blank line.
          need = headerEnd + 4;
          std::string lower = data.substr(0, headerEnd);
          for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          auto cl = lower.find("\r\ncontent-length:");
          // 17 is the length of the search text including its line break, which keeps a name such
          // as "x-content-length" from matching.
          if (cl != std::string::npos) need += std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
        }
      }
      if (headerEnd != std::string::npos && data.size() >= need) break;
    }
    Request r;
    // If the head never completed, an empty Request is recorded, so the connection still shows up
    // in requests().
    if (headerEnd != std::string::npos) {
      std::istringstream head(data.substr(0, headerEnd));
      std::string line;
      std::getline(head, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::istringstream first(line);
      first >> r.method >> r.target;
      while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // Header names are case-insensitive in HTTP, so they are lowered before comparing; values
        // keep their case.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        if (name == "authorization") {
          r.authorization = value;
          // Tells a header sent with an empty value from one that was not sent.
          r.hasAuthorization = true;
        } else if (name == "content-length") {
          r.contentLength = value;
        }
      }
      r.body = data.substr(headerEnd + 4);
    }
    {
      // Recorded before the reply is written, so a client that has its answer will find its
      // request in requests().
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(r);
    }
    // A HEAD reply announces the full body length but carries no body, as HTTP allows.
    std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                        " Answer\r\nContent-Type: " + contentType_ +
                        "\r\nContent-Length: " + std::to_string(body_.size()) +
                        "\r\nConnection: close\r\n\r\n" + (r.method == "HEAD" ? "" : body_);
    std::size_t off = 0;
    while (off < reply.size()) {
      // write may take only part of the reply, so the loop continues from off until all is sent or
      // the write fails.
      ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace qbv
