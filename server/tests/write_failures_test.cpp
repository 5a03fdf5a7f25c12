// The server's answers when the data directory refuses a write or a
// removal: a folder is made immutable for the one request that must fail.
#include <gtest/gtest.h>

#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;

class WriteFailures : public qbteam::TeamServer {
 protected:
  using Frozen = qbteam::Frozen;
};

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
  fs::create_directories(path("builds/fresh"));

  struct Case {
    std::string folder;  // made immutable during the request
    std::string method;
    std::string path;
    std::string error;
    std::string body = {};
  };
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
      Frozen frozen(path(c.folder));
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
  EXPECT_EQ(ok("admin", "POST", "/api/users/mem/profile?display_name=M")["display_name"].asString(),
            "M");
}

}  // namespace
