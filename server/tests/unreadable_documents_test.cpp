// A stored document that is there but cannot be read (a hand edit that left
// out a comma, a folder or a pipe in its place) is never taken for a missing
// one: the request that needs it is answered 500 with the file's name and
// the reason, and the document stays exactly as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;

class UnreadableDocuments : public qbteam::TeamServer {};

TEST_F(UnreadableDocuments, AreNeverReplacedAndSayWhy) {
  // An invite for carol, a build whose uploader is root, a finalised build.
  const std::string code = ok("admin", "POST", "/api/invites?user=carol")["code"].asString();
  ok("admin", "PUT", "/api/builds/b1/files?path=a.txt", "a");
  ok("admin", "PUT", "/api/builds/b2/files?path=a.txt", "a");
  ok("admin", "POST", "/api/builds/b2/finalize");
  ok("admin", "POST", "/api/users/ci?role=publisher&service=1");
  ok("admin", "POST", "/api/channels/tool?engine=varn");

  struct Damage {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Damage> damages = {
      {"a comma left out",
       [](const fs::path& file) {
         qbtest::writeFile(file, "{\"name\": \"x\" \"role\": \"admin\"}");
       },
       "not JSON at line 1, column 14: Missing ',' or '}' in object declaration"},
      {"a folder", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       "it is a folder"},
      {"a pipe", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0) << file; },
       "it is not a regular file"},
  };
  struct Case {
    std::string document;
    std::string who, method, path, body;
    // What the refused request must not have done besides.
    std::function<void()> nothingElse;
  };
  const std::vector<Case> cases = {
      {"users/carol.json", "none", "POST", "/api/invites/redeem?code=" + code + "&machine=pc", "",
       [&] {
         EXPECT_TRUE(qbteam::filesBelow(path("tokens")).size() == 3u) << "a token was made";
         EXPECT_EQ(ok("admin", "GET", "/api/invites")["invites"].size(), 1u) << "invite spent";
       }},
      {"users/mem.json", "admin", "POST", "/api/users/mem/role?value=publisher", "", [] {}},
      {"channels/web.json", "admin", "POST", "/api/channels/web/launch",
       R"({"launch_targets": []})", [] {}},
      {"channels/web.json", "admin", "GET", "/api/channels/web", "", [] {}},
      {"builds/b1/uploader.json", "pub", "PUT", "/api/builds/b1/files?path=b.txt", "b",
       [&] { EXPECT_FALSE(exists("builds/b1/files/b.txt")); }},
      {"builds/b1/uploader.json", "admin", "POST", "/api/builds/b1/finalize", "",
       [&] { EXPECT_FALSE(exists("builds/b1/manifest.json")); }},
      {"builds/b2/state.json", "admin", "POST", "/api/builds/b2/disabled", "", [] {}},
      // Routes that read the user before they act on it.
      {"users/mem.json", "admin", "DELETE", "/api/users/mem", "",
       [&] { EXPECT_EQ(qbteam::filesBelow(path("tokens")).size(), 3u) << "a token went"; }},
      {"users/mem.json", "admin", "POST", "/api/invites?user=mem", "",
       [&] { EXPECT_EQ(ok("admin", "GET", "/api/invites")["invites"].size(), 1u); }},
      {"users/ci.json", "admin", "POST", "/api/users/ci/tokens?name=ci-1", "",
       [&] { EXPECT_FALSE(exists("tokens/ci-1.json")); }},
      // The sign-in settings an admin reads before saving over them.
      {"sso.json", "admin", "GET", "/api/sso/config", "", [] {}},
      {"sso.json", "admin", "GET", "/api/sso/mapping", "", [] {}},
      // So are the storage and backup settings, never shown as unset.
      {"varn.json", "admin", "GET", "/api/storage", "", [] {}},
      {"backup.json", "admin", "GET", "/api/backups", "", [] {}},
      // and a Varn sync is not told that storage is not configured.
      {"varn.json", "mem", "GET", "/api/varn/sync/tool", "", [] {}},
  };
  for (const Case& c : cases) {
    for (const Damage& damage : damages) {
      SCOPED_TRACE(c.method + " " + c.path + " with " + c.document + " " + damage.what);
      const fs::path file = path(c.document);
      const std::string kept = fs::is_regular_file(file) ? qbtest::readFile(file) : "";
      fs::remove(file);
      damage.make(file);
      const std::string damaged = fs::is_regular_file(file) ? qbtest::readFile(file) : "";

      const HttpResult r = call(c.who, c.method, c.path, c.body);
      EXPECT_EQ(r.status, 500) << r.body;
      EXPECT_EQ(r.errorText(),
                c.document + " cannot be read (" + damage.reason + ") - fix or remove it");
      // The document is what the damage left.
      const fs::file_status status = fs::symlink_status(file);
      if (damage.what == "a folder") {
        EXPECT_TRUE(fs::is_directory(file / "inside"));
      } else if (damage.what == "a pipe") {
        EXPECT_TRUE(fs::is_fifo(status));
      } else {
        EXPECT_EQ(qbtest::readFile(file), damaged);
      }
      c.nothingElse();

      fs::remove_all(file);
      if (!kept.empty()) qbtest::writeFile(file, kept);
    }
  }
  // With the documents back, the same requests go through.
  EXPECT_EQ(call("none", "POST", "/api/invites/redeem?code=" + code + "&machine=pc").status, 200);
  EXPECT_EQ(call("pub", "PUT", "/api/builds/b1/files?path=b.txt", "b").status, 403);
  EXPECT_EQ(call("admin", "POST", "/api/builds/b2/disabled").status, 200);
  EXPECT_EQ(call("admin", "POST", "/api/users/ci/tokens?name=ci-1").status, 200);
  EXPECT_EQ(call("admin", "GET", "/api/sso/config").status, 200);
  EXPECT_EQ(call("admin", "DELETE", "/api/users/mem").status, 200);
}

// A document that is JSON but holds a member of the wrong type is no record
// either: a create over it and a read of it name the file, and it stays.
TEST_F(UnreadableDocuments, MembersOfTheWrongTypeAreNoRecord) {
  ok("admin", "POST", "/api/groups/eng");
  struct Case {
    std::string document, text, method, path;
  };
  const std::vector<Case> cases = {
      {"channels/web.json", R"({"schema_version": 1, "engine": 5, "build": ""})", "POST",
       "/api/channels/web"},
      {"channels/web.json", R"({"schema_version": 1, "engine": 5, "build": ""})", "GET",
       "/api/channels/web"},
      {"channels/web.json", R"({"schema_version": 1, "engine": "wendle", "build": ["b1"]})",
       "GET", "/api/channels/web"},
      {"users/mem.json", R"({"schema_version": 1, "name": "mem", "role": ["admin"]})", "POST",
       "/api/users/mem"},
      {"groups/eng.json", R"({"schema_version": 1, "channels": "web"})", "POST",
       "/api/groups/eng"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " over " + c.text);
    const std::string kept = qbtest::readFile(path(c.document));
    qbtest::writeFile(path(c.document), c.text);
    const HttpResult r = call("admin", c.method, c.path);
    EXPECT_EQ(r.status, 500) << r.body;
    const std::string said = r.errorText();
    EXPECT_EQ(said.rfind(c.document + " cannot be read (", 0), 0u) << said;
    EXPECT_NE(said.find(") - fix or remove it"), std::string::npos) << said;
    EXPECT_EQ(r.json().size(), 1u) << "more than the error was sent: " << r.body;
    EXPECT_EQ(qbtest::readFile(path(c.document)), c.text);
    qbtest::writeFile(path(c.document), kept);
  }
}

}  // namespace
