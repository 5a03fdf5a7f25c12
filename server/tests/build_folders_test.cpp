// What uploads leave in the builds folder: an upload cut short, or the
// uploads of a server that was stopped, leave no temporary file and no build
// folder without a file, so that the list of builds never walks them; and no
// folder is taken from an upload that is still filling it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include "raw_http.h"
#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbraw::connectTo;
using qbraw::receive;
using qbraw::sendAll;

class BuildFolders : public qbteam::TeamServer {
 protected:
  std::size_t entriesIn(const std::string& rel) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(path(rel), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // An upload of `size` bytes into build/file whose head and the first half
  // of its body are sent; -1 when the connection fails.
  int beginUpload(const std::string& build, const std::string& file, std::size_t size) {
    const int fd = connectTo(server_->port());
    if (fd < 0) return -1;
    const std::string head = "PUT /api/builds/" + build + "/files?path=" + file +
                             " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + admin_ +
                             "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    sendAll(fd, head + std::string(size / 2, 'h'));
    return fd;
  }
};

TEST_F(BuildFolders, AnUploadCutShortLeavesNoFolderBehind) {
  for (int round = 0; round < 3; ++round) {
    const std::string build = "cut-" + std::to_string(round);
    const int fd = beginUpload(build, "a.bin", 1 << 20);
    ASSERT_GE(fd, 0);
    // Once the server holds part of the body, the client goes away.
    ASSERT_TRUE(
        qbteam::eventually([&] { return entriesIn("builds/" + build + "/.incoming") == 1; }));
    ::close(fd);
    EXPECT_TRUE(qbteam::eventually([&] { return !exists("builds/" + build); }))
        << build << " stays without a file";
  }
  EXPECT_EQ(ok("admin", "GET", "/api/builds")["builds"].size(), 0u);
}

// Uploads side by side into one new build, half of them cut short while the
// others are still under way: the build's folder stays for the others, and
// the build gets exactly the files that arrived whole.
TEST_F(BuildFolders, NoFolderIsTakenFromAnUploadStillFillingIt) {
  constexpr int kUploads = 8;
  constexpr std::size_t kSize = 256 * 1024;
  for (int round = 0; round < 8; ++round) {
    const std::string build = "side-" + std::to_string(round);
    std::vector<int> fds;
    for (int i = 0; i < kUploads; ++i) {
      fds.push_back(beginUpload(build, "f" + std::to_string(i) + ".bin", kSize));
      ASSERT_GE(fds.back(), 0);
    }
    ASSERT_TRUE(qbteam::eventually(
        [&] { return entriesIn("builds/" + build + "/.incoming") == kUploads; }));
    // The even ones go away, and the server lets go of their files, while the
    // odd ones are still under way.
    for (int i = 0; i < kUploads; i += 2) ::close(fds[i]);
    ASSERT_TRUE(qbteam::eventually(
        [&] { return entriesIn("builds/" + build + "/.incoming") == kUploads / 2; }));
    std::vector<std::thread> rest;
    std::vector<std::string> answers(kUploads);
    std::vector<std::string> expected;
    for (int i = 1; i < kUploads; i += 2) {
      expected.push_back("f" + std::to_string(i) + ".bin");
      rest.emplace_back([&, i] {
        sendAll(fds[i], std::string(kSize - kSize / 2, 't'));
        answers[i] = receive(fds[i]);
        ::close(fds[i]);
      });
    }
    for (std::thread& t : rest) t.join();
    for (int i = 1; i < kUploads; i += 2) {
      EXPECT_EQ(answers[i].rfind("HTTP/1.1 200", 0), 0u)
          << build << " f" << i << ": " << answers[i];
    }
    EXPECT_EQ(qbteam::filesBelow(path("builds/" + build + "/files")), expected) << build;
    const Json::Value manifest = ok("admin", "POST", "/api/builds/" + build + "/finalize");
    EXPECT_EQ(manifest["file_count"].asInt(), kUploads / 2) << build;
  }
}

// A second server started on a data directory that a server uses, on
// another port, ends at once with its message and touches nothing: the
// first server's upload under way completes. The offline commands still
// work beside the running server.
TEST_F(BuildFolders, ASecondServerOnADataDirectoryInUseEndsAndTheUploadCompletes) {
  constexpr std::size_t kSize = 256 * 1024;
  const int fd = beginUpload("busy", "big.bin", kSize);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(qbteam::eventually([&] { return entriesIn("builds/busy/.incoming") == 1; }));

  // Bounded for a second server that would serve on instead of ending.
  const qbtest::RunResult second =
      qbtest::run({"timeout", "120", qbserver::programPath(), "--bind", "127.0.0.1", "--port",
                   std::to_string(qbtest::closedLoopbackPort()), "--data-dir", data_});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err, "another quillbeckd serves " + data_ + "\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(entriesIn("builds/busy/.incoming"), 1u);

  const qbtest::RunResult beside =
      qbserver::runProgram({"token", "create", "beside", "--user", "mem", "--data-dir", data_});
  ASSERT_EQ(beside.exitCode, 0) << beside.err;
  const std::string token = beside.out.substr(beside.out.rfind("\n  ") + 3);
  EXPECT_EQ(ok(token.substr(0, token.size() - 1), "GET", "/api/me")["name"].asString(), "mem");

  ASSERT_TRUE(qbraw::sendAll(fd, std::string(kSize - kSize / 2, 't')));
  const std::string answer = qbraw::receive(fd);
  ::close(fd);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(qbtest::readFile(path("builds/busy/files/big.bin")),
            std::string(kSize / 2, 'h') + std::string(kSize - kSize / 2, 't'));
  EXPECT_EQ(ok("admin", "POST", "/api/builds/busy/finalize")["file_count"].asInt(), 1);
}

// What a server that was stopped left is swept when it starts again: the
// temporary files of its uploads and writes in the builds and record
// folders, and the folders of builds that hold no file. The files of builds,
// finalised or open, and whatever the server did not make stay.
TEST_F(BuildFolders, WhatAStoppedServerLeftIsSweptAtStart) {
  ok("admin", "PUT", "/api/builds/done/files?path=x.txt", "x");
  ok("admin", "POST", "/api/builds/done/finalize");
  ok("admin", "PUT", "/api/builds/open/files?path=a.txt", "a");
  ok("admin", "PUT", "/api/builds/open/files?path=.tmp.mine", "the user's own file");
  server_.reset();

  struct Leftover {
    std::string rel;
    bool stays;
  };
  const std::vector<Leftover> leftovers = {
      {"builds/done/.incoming/.tmp.Ab12Cd", false},
      {"builds/open/.incoming/.tmp.Ef34Gh", false},
      {"builds/open/.tmp.Ij56Kl", false},
      {"builds/cut/.incoming/.tmp.Mn78Op", false},
      {"builds/cut/uploader.json", false},
      {"builds/hollow/files/sub/", false},
      {"builds/hollow/uploader.json", false},
      {"builds/bare/.incoming/", false},
      {"builds/odd/notes.txt", true},
      // Writes of documents cut short in the record folders.
      {"users/.tmp.Qr90St", false},
      {"tokens/.tmp.Uv12Wx", false},
      {"channels/.tmp.Yz34Ab", false},
      {"groups/.tmp.Cd56Ef", false},
      {"invites/.tmp.Gh78Ij", false},
      {"access-requests/.tmp.Kl90Mn", false},
      {"users/.tmp~Ab12Cd", false},
      {"tokens/.tmp~Ef34Gh", false},
      {"builds/open/.tmp~Ij56Kl", false},
      // Names the writes never give.
      {"users/.tmp.notes", true},
      {"users/tmp.Op12Qr", true},
  };
  for (const Leftover& l : leftovers) {
    if (l.rel.back() == '/') {
      fs::create_directories(path(l.rel));
    } else {
      qbtest::writeFile(path(l.rel), "left");
    }
  }
  server_ = std::make_unique<qbserver::Server>(options_);

  for (const Leftover& l : leftovers) EXPECT_EQ(exists(l.rel), l.stays) << l.rel;
  for (const char* gone : {"builds/cut", "builds/hollow", "builds/bare"}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_EQ(qbteam::filesBelow(path("builds/open/files")),
            (std::vector<std::string>{".tmp.mine", "a.txt"}));
  EXPECT_EQ(qbteam::filesBelow(path("builds/done/files")), std::vector<std::string>{"x.txt"});
  EXPECT_TRUE(exists("builds/done/manifest.json"));
  const Json::Value builds = ok("admin", "GET", "/api/builds")["builds"];
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds[0]["build"].asString(), "done");
  EXPECT_EQ(ok("admin", "POST", "/api/builds/open/finalize")["file_count"].asInt(), 2);
}

// A record may be named like a temporary file of an earlier version
// (".tmp." and six characters, as ".tmp.a" is stored): a start sweeps no
// record, and its token still works afterwards.
TEST_F(BuildFolders, RecordsNamedLikeTemporaryFilesOutliveAStart) {
  ok("admin", "POST", "/api/users/.tmp.a");
  ok("admin", "POST", "/api/groups/.tmp.b");
  ok("admin", "POST", "/api/channels/.tmp.c");
  ok("admin", "POST", "/api/users/.tmp.a/groups?group=.tmp.b");
  const qbtest::RunResult made =
      qbserver::runProgram({"token", "create", ".tmp.t", "--user", ".tmp.a", "--data-dir", data_});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::string token = made.out.substr(made.out.rfind("\n  ") + 3);
  token.pop_back();
  EXPECT_EQ(ok(token, "GET", "/api/me")["name"].asString(), ".tmp.a");
  const std::vector<std::string> records = {"users/.tmp.a.json", "groups/.tmp.b.json",
                                            "channels/.tmp.c.json", "tokens/.tmp.t.json"};
  std::map<std::string, std::string> before;
  for (const std::string& rel : records) before[rel] = qbtest::readFile(path(rel));

  killAndRestart();
  for (const std::string& rel : records) {
    ASSERT_TRUE(exists(rel)) << rel << " was swept";
    EXPECT_EQ(qbtest::readFile(path(rel)), before[rel]) << rel;
  }
  EXPECT_EQ(ok(token, "GET", "/api/me")["groups"], qbteam::texts({".tmp.b"}));
}

}  // namespace
