// The server's answers when the data directory refuses a write or a
// removal: a folder is made immutable for the one request that must fail.
#include <gtest/gtest.h>

#include <map>

#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;

// Adds no setup or state of its own to TeamServer, so each test starts with that fixture's server
// and data directory. The alias lets the tests name the folder guard without its namespace.
class WriteFailures : public qbteam::TeamServer {
 protected:
  using Frozen = qbteam::Frozen;
};

// The setup first creates what the table's requests act on, while every folder is still writable,
// so that a request fails at its write or removal and not because its target is absent.
TEST_F(WriteFailures, EveryRefusedWriteIsAnsweredWithItsOwnMessage) {
  ok("admin", "POST", "/api/groups/g");
  ok("admin", "POST", "/api/users/svc?role=publisher&service=true");
  ok("admin", "POST", "/api/channels/doomed");
  ok("admin", "PUT", "/api/builds/done/files?path=a.txt", "a");
  ok("admin", "POST", "/api/builds/done/finalize");
  ASSERT_EQ(call("none", "POST", "/api/access-requests",
                 R"({"name": "newbie", "email": "n@example.org"})")
                .status,
            202);
  // Made directly on disk because no upload has filled this build yet, and the upload case needs
  // an existing folder to freeze.
  fs::create_directories(path("builds/fresh"));

  struct Case {
    std::string folder;  // made immutable during the request
    std::string method;
    std::string path;
    std::string error;
    // The default lets the rows whose request has no body leave the last value out.
    std::string body = {};
  };
  // The frozen folder is the one whose entries the request would change. Removing a build takes an
  // entry out of "builds", so that row freezes the parent, while the row for the disabled state
  // freezes the build's own folder. The rows share targets: mem is still there for the DELETE row,
  // and web for the groups row, because no earlier row changes anything.
  const std::vector<Case> cases = {
      {"users", "POST", "/api/users/nobody", "could not create user"},
      {"users", "POST", "/api/users/mem/profile?display_name=M", "could not update user"},
      {"users", "POST", "/api/users/mem/groups?group=g", "could not update user"},
      {"users", "DELETE", "/api/users/mem", "could not delete user"},
      {"tokens", "POST", "/api/users/svc/tokens?name=ci", "could not store token"},
      {"channels", "POST", "/api/channels/extra", "could not create channel"},
      {"channels", "POST", "/api/channels/web/public?value=true", "could not update channel"},
      {"channels", "DELETE", "/api/channels/doomed", "could not delete channel"},
      {"groups", "POST", "/api/groups/g2", "could not create group"},
      {"groups", "POST", "/api/groups/g/channels?channel=web", "could not update group"},
      {"groups", "DELETE", "/api/groups/g", "could not delete group"},
      {"invites", "POST", "/api/invites?user=someone", "could not store invite"},
      {"access-requests", "POST", "/api/access-requests", "could not store request",
       R"({"name": "other", "email": "o@example.org"})"},
      {"builds/fresh", "PUT", "/api/builds/fresh/files?path=a.txt", "could not store file", "x"},
      {"builds/done", "POST", "/api/builds/done/disabled", "could not update build state"},
      {"builds", "DELETE", "/api/builds/done", "could not delete build"},
  };
  for (const Case& c : cases) {
    HttpResult r;
    {
      // The guard lives only in this inner block, so the folder is released before the answer is
      // checked and before the next row runs. The result is declared outside the block to outlive
      // it.
      Frozen frozen(path(c.folder));
      // Where the folder can't be made immutable, the request would not be refused, so the test
      // ends here without a failure and the checks after the loop don't run either.
      if (!frozen.frozen()) return;
      r = call("admin", c.method, c.path, c.body);
    }
    EXPECT_EQ(r.status, 500) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.errorText(), c.error) << c.method << " " << c.path;
  }
  // Nothing was changed by the refused requests, and the server works on.
  EXPECT_FALSE(exists("users/nobody.json"));
  EXPECT_FALSE(doc("users/mem.json").isMember("display_name"));
  EXPECT_TRUE(exists("channels/doomed.json"));
  EXPECT_TRUE(exists("groups/g.json"));
  EXPECT_FALSE(exists("builds/fresh/files/a.txt"));
  // The same request was refused in the table, so its success shows that the users folder takes
  // writes again.
  EXPECT_EQ(ok("admin", "POST", "/api/users/mem/profile?display_name=M")["display_name"].asString(),
            "M");
}

}  // namespace

namespace {

// A missing folder counts as holding nothing. The error_code overloads keep a folder that vanishes
// between the two calls from throwing: is_empty then returns false, and a caller that polls finds
// the folder gone on its next try.
bool holdsNoEntry(const fs::path& folder) {
  std::error_code ec;
  return !fs::exists(folder, ec) || fs::is_empty(folder, ec);
}

}  // namespace

// The server may write files of at most 1 MiB: an upload beyond that runs
// out of room while its body is written. The client gets 507 with the
// reason, as curl shows it, and the upload leaves nothing behind: neither
// its temporary file nor the folder of a build it was the first to fill.
TEST_F(WriteFailures, AnUploadThatRunsOutOfRoomIsAnswered507AndLeavesNothing) {
  start({}, {}, qbteam::underLimit("-f 1024"));
  const fs::path big = temp_.path() / "big.bin";
  // 3 << 20 is 3145728 bytes, three times the limit, so the write must fail partway through the
  // body.
  qbtest::writeFile(big, qbtest::randomBytes(3 << 20, 7));
  auto curlUpload = [&](const std::string& build) {
    const fs::path answer = temp_.path() / "answer.json";
    // Without this, a second upload that got no body could be read as having the first one's
    // answer.
    fs::remove(answer);
    const qbtest::RunResult r =
        qbtest::run({"curl", "-sS", "-o", answer.string(), "-w", "%{http_code}", "-H",
                     "Authorization: Bearer " + admin_, "-T", big.string(),
                     server_->url("/api/builds/" + build + "/files?path=big.bin")});
    // The status is what curl prints through -w, with its error output appended. Comparing it with
    // exactly "507" therefore also proves that curl reported no transfer error.
    return std::make_pair(r.out + r.err, fs::exists(answer) ? qbtest::readFile(answer) : "");
  };

  const auto [status, body] = curlUpload("fresh");
  EXPECT_EQ(status, "507");
  EXPECT_EQ(qbteam::parse(body),
            qbteam::parse(R"({"error": "no space left on the server's disk"})"));
  // Polled, because the folder may still be there for a moment after the client has its answer.
  EXPECT_TRUE(qbteam::eventually([&] { return !exists("builds/fresh"); }))
      << "the failed upload's build folder stays";
  EXPECT_EQ(call("admin", "GET", "/api/builds/fresh/files?path=big.bin").status, 404);

  // Into a build that holds a file: the build stays as it was.
  ok("admin", "PUT", "/api/builds/kept/files?path=a.txt", "a");
  const auto [keptStatus, keptBody] = curlUpload("kept");
  EXPECT_EQ(keptStatus, "507");
  EXPECT_EQ(qbteam::filesBelow(path("builds/kept/files")), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(qbteam::eventually([&] { return holdsNoEntry(path("builds/kept/.incoming")); }));

  // Uploads within the limit go on.
  ok("admin", "PUT", "/api/builds/kept/files?path=b.txt", "b");
  // The two files are a.txt and b.txt; the failed big.bin is not counted.
  EXPECT_EQ(ok("admin", "POST", "/api/builds/kept/finalize")["file_count"].asInt(), 2);
}

namespace {

// The server may write no file at all: every document write runs out of
// room. Each is answered 507 with the reason, as an upload is, and leaves
// every document as it was; the offline commands say the same and end 1.
TEST_F(WriteFailures, DocumentWritesOnAFullDiskAreAnswered507) {
  ok("admin", "POST", "/api/groups/g");
  ok("admin", "PUT", "/api/builds/done/files?path=a.txt", "a");
  ok("admin", "POST", "/api/builds/done/finalize");
  // Left unfinalized, so that the finalize row below has a build to work on.
  ok("admin", "PUT", "/api/builds/open/files?path=a.txt", "a");
  Json::Value backup(Json::objectValue);
  for (const char* member : {"endpoint", "bucket", "access_key", "secret_key", "key_file"}) {
    backup[member] = "unused";
  }
  put("backup.json", backup);
  // Names and contents are recorded before the restart, so the later comparison also covers
  // anything the server does while starting under the limit.
  const std::vector<std::string> before = qbteam::filesBelow(data_);
  std::map<std::string, std::string> texts;
  for (const std::string& file : before) texts[file] = qbtest::readFile(path(file));
  // A process gets its file size limit when it is launched, so the wrapper has to be set before
  // the restart. All setup that writes through the server must come earlier still.
  options_.wrapper = qbteam::underLimit("-f 0");
  killAndRestart();

  struct Case {
    std::string who, method, path, body = {};
  };
  const std::vector<Case> cases = {
      {"admin", "POST", "/api/channels/extra"},
      {"admin", "POST", "/api/users/nobody"},
      {"admin", "POST", "/api/groups/g2"},
      {"admin", "POST", "/api/users/mem/role?value=publisher"},
      {"admin", "POST", "/api/users/mem/groups?group=g"},
      {"admin", "POST", "/api/channels/web/launch", R"({"launch_targets": []})"},
      {"admin", "POST", "/api/channels/web/public?value=true"},
      {"admin", "POST", "/api/groups/g/channels?channel=web"},
      {"admin", "POST", "/api/invites?user=someone"},
      {"none", "POST", "/api/access-requests", R"({"name": "newbie", "email": "n@example.org"})"},
      {"admin", "POST", "/api/builds/done/disabled"},
      {"admin", "POST", "/api/builds/open/finalize"},
      {"pub", "PUT", "/api/builds/fresh/files?path=a.txt", "x"},
      {"admin", "PUT", "/api/backup/config", R"({"keep": 3})"},
  };
  for (const Case& c : cases) {
    const HttpResult r = call(c.who, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 507) << c.method << " " << c.path << ": " << r.body;
    EXPECT_EQ(r.json(), qbteam::parse(R"({"error": "no space left on the server's disk"})"))
        << c.method << " " << c.path;
  }
  // The list of names shows files added or lost; the loop after it shows documents that were
  // emptied or altered in place.
  EXPECT_EQ(qbteam::filesBelow(data_), before);
  for (const auto& [file, text] : texts) EXPECT_EQ(qbtest::readFile(path(file)), text) << file;

  struct Command {
    std::vector<std::string> words;
    std::string err;
  };
  // With --user root the command gets as far as storing the token. Without --user, "token create
  // zed" has to create the user first and stops there, so its message is the one of "user create".
  // The failed first command left no zed behind, which is why the third still tries to create it.
  const std::vector<Command> commands = {
      {{"user", "create", "zed"},
       "could not create user 'zed': no space left on the server's disk\n"},
      {{"token", "create", "zt", "--user", "root"},
       "could not store token: no space left on the server's disk\n"},
      {{"token", "create", "zed"},
       "could not create user 'zed': no space left on the server's disk\n"},
      {{"invite", "create", "mem"}, "could not store invite: no space left on the server's disk\n"},
  };
  for (const Command& c : commands) {
    // The limiting command must come first, since it runs the words after it as the program under
    // the limit.
    std::vector<std::string> argv = qbteam::underLimit("-f 0");
    argv.push_back(qbserver::programPath());
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    argv.insert(argv.end(), {"--data-dir", data_});
    const qbtest::RunResult r = qbtest::run(argv);
    EXPECT_EQ(r.exitCode, 1) << c.words[0] << " " << c.words[1];
    EXPECT_EQ(r.err, c.err);
    // Empty output means that no token or invite was shown to the caller although it could not be
    // stored.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(qbteam::filesBelow(data_), before);
}

}  // namespace
