/*
 * Helpers for the backup tests: they build requests with a given role, make buckets and
 * credentials, inspect buckets, and fill, measure and compare data directories. Buckets are read
 * through the separate s3util tool, so a test doesn't rely on the server's own storage code to
 * confirm what that code stored. The helpers that return a value report problems with EXPECT and
 * carry on, because gtest's ASSERT macros work only in functions returning void; a failed tool
 * call therefore marks the test failed and still returns a result.
 */
#include "backup_test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "json_text.h"
#include "records/user_records.h"
#include "server_harness.h"
#include "store/documents.h"

namespace backuptest {

// Makes a bucket on every call, so tests don't see each other's objects. The braces fill S3Config
// by position: endpoint, region, bucket, access key, secret key.
varn::S3Config freshBucket(const std::string& prefix) {
  qbtest::S3Server moto = qbtest::motoServer();
  return {moto.endpoint, moto.region, qbtest::makeBucket(prefix), "AKIATESTKEY1234", "secret"};
}

namespace {

// A request with the body whose user the guard found to have the role.
server::Request callAs(const char* role, const std::string& body) {
  // The request has no parts such as headers; the user is attached directly, so a handler sees the
  // role without any sign-in taking place.
  server::Request request(server::Request::Parts{}, body);
  auto user = std::make_shared<server::UserRecord>();
  user->role = role;
  request.rememberUser(std::move(user));
  return request;
}

}  // namespace

server::Request adminCall(const std::string& body) { return callAs("admin", body); }
server::Request memberCall(const std::string& body) { return callAs("member", body); }

Json::Value bodyOf(const server::Response& response) {
  Json::Value doc;
  // A body that doesn't parse becomes a null value, so looking up a member gives an empty string
  // and the caller's comparison fails instead of throwing.
  if (!server::parseJsonText(response.body, doc)) return Json::Value();
  return doc;
}

std::string credentialsBody(const varn::S3Config& c) { return credentialsJson(c).toStyledString(); }

// Returns the object rather than text so that a test can add members, such as mode, before sending
// it.
Json::Value credentialsJson(const varn::S3Config& c) {
  Json::Value body(Json::objectValue);
  body["endpoint"] = c.endpoint;
  body["region"] = c.region;
  body["bucket"] = c.bucket;
  body["access_key"] = c.accessKey;
  body["secret_key"] = c.secretKey;
  return body;
}

std::vector<std::string> botoKeys(const std::string& bucket, const std::string& prefix) {
  std::string out;
  std::vector<std::string> args = {"ls"};
  if (!prefix.empty()) args.push_back(prefix);
  EXPECT_EQ(qbtest::s3util(bucket, args, &out), 0);
  std::vector<std::string> keys;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // Keeps what stands before the first tab. Without a tab, find gives npos and substr returns
    // the whole line.
    if (!line.empty()) keys.push_back(line.substr(0, line.find('\t')));
  }
  // Sorted so that tests can compare with a fixed list whatever order the tool prints.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string botoGet(const std::string& bucket, const std::string& key) {
  qbtest::TempDir tmp("boto-get");
  const fs::path file = tmp / "object";
  EXPECT_EQ(qbtest::s3util(bucket, {"get", key, file.string()}), 0) << key;
  return qbtest::readFile(file);
}

// Maps each key to the bytes the tool prints for it, sent as hex after a tab so that binary data
// survives line-by-line reading.
std::map<std::string, std::string> botoStarts(const std::string& bucket,
                                              const std::string& prefix) {
  std::string out;
  std::vector<std::string> args = {"starts"};
  if (!prefix.empty()) args.push_back(prefix);
  EXPECT_EQ(qbtest::s3util(bucket, args, &out), 0);
  std::map<std::string, std::string> starts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string bytes;
    // Decodes two digits at a time: for "k", a tab and "4142", at is 2 and then 4, giving "AB".
    // The bound at + 1 skips a lone last digit.
    for (std::size_t at = tab + 1; at + 1 < line.size(); at += 2) {
      bytes += static_cast<char>(std::stoi(line.substr(at, 2), nullptr, 16));
    }
    starts[line.substr(0, tab)] = bytes;
  }
  return starts;
}

std::string closedEndpoint() {
  return "http://127.0.0.1:" + std::to_string(qbtest::refusedLoopbackPort());
}

// Returns the permission bits with setuid, setgid and sticky, without the file type: 0100600
// becomes 0600. A path that can't be read gives 0, which matches none of the modes the tests
// expect.
mode_t fileMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lists each path whose mode isn't exactly 0700 for a folder or 0600 for anything else, one per
// line with its mode. An empty result means the whole tree is private.
std::string loosePrivacy(const fs::path& dir) {
  std::string loose;
  auto check = [&](const fs::path& p) {
    const mode_t want = fs::is_directory(fs::symlink_status(p)) ? 0700 : 0600;
    const mode_t mode = fileMode(p);
    if (mode != want) {
      // Enough room: the mask in fileMode allows at most 7777, four digits and the terminator.
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode));
      loose += p.string() + " " + octal + "\n";
    }
  };
  // The iterator yields only what lies below dir, so dir itself needs its own check.
  check(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) check(entry.path());
  return loose;
}

// Keys are paths relative to dir, so maps of two trees can be compared directly. Names in except
// must match a whole relative path, and folders don't appear, so a missing empty folder goes
// unnoticed here.
std::map<std::string, std::string> filesOf(const fs::path& dir,
                                           const std::vector<std::string>& except) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), dir).string();
    if (std::find(except.begin(), except.end(), rel) == except.end())
      files[rel] = qbtest::readFile(entry.path());
  }
  return files;
}

// Covers shapes a backup must carry: a larger binary, nested folders, an empty file and empty
// folders.
void fillDataDir(const fs::path& dir) {
  qbtest::writeFile(dir / "users/admin.json", "{\"name\": \"admin\", \"role\": \"admin\"}\n");
  qbtest::writeFile(dir / "tokens/ci.json", "{\"name\": \"ci\", \"user\": \"admin\"}\n");
  qbtest::writeFile(dir / "channels/main.json", "{\"build\": \"b1\"}\n");
  qbtest::writeFile(dir / "builds/b1/files/game.bin", qbtest::randomBytes(300000, 7));
  qbtest::writeFile(dir / "builds/b1/files/data/levels/one.txt", "level one\n");
  qbtest::writeFile(dir / "builds/b1/files/empty.txt", "");
  qbtest::writeFile(dir / "builds/b1/manifest.json", "{\"build\": \"b1\"}\n");
  // The record folders a server makes at start-up, empty ones included.
  for (const char* folder : {"groups", "invites", "access-requests"}) {
    fs::create_directories(dir / folder);
  }
}

// Counts regular files only. A directory filled by fillDataDir alone gives 7 files: the empty one
// counts and adds no bytes, and the empty folders add nothing.
TreeStats treeStats(const fs::path& dir) {
  TreeStats stats;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    ++stats.files;
    stats.bytes += static_cast<std::int64_t>(entry.file_size());
  }
  return stats;
}

// Changes the endpoint and keeps the other members, writing with the secret file mode again. A
// failed ASSERT leaves only this helper, so the calling test goes on.
void setBackupEndpoint(const fs::path& dataDir, const std::string& endpoint) {
  Json::Value doc;
  ASSERT_TRUE(server::loadJsonDocument(dataDir / "backup.json", doc));
  doc["endpoint"] = endpoint;
  ASSERT_TRUE(server::writeJsonDocument(dataDir / "backup.json", doc, server::kSecretFileMode));
}

qbtest::RunResult runCommand(const std::vector<std::string>& args) {
  return qbserver::runProgram(args);
}

// diff exits with 0 when the trees match and 1 when they differ. It also reports a folder found on
// one side only, even an empty one.
qbtest::RunResult diffTrees(const fs::path& a, const fs::path& b) {
  return qbtest::run({"diff", "-r", a.string(), b.string()});
}

}  // namespace backuptest
