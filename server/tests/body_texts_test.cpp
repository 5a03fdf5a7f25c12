// Text fields of JSON request bodies that are not UTF-8: every route that
// stores such a field refuses the body with 400 naming the field, and
// stores nothing of it.
#include <gtest/gtest.h>

#include "team_server.h"

namespace {

using qbteam::HttpResult;

class BodyTexts : public qbteam::TeamServer {};

TEST_F(BodyTexts, ABodyTextThatIsNotUtf8IsRefusedNamingTheField) {
  // Broken forms: a byte that starts nothing, a lone continuation byte, an
  // overlong "/", a surrogate and a character cut short.
  const std::vector<std::string> broken = {"\xff", "a\x80z", "\xc0\xaf", "\xed\xa0\x80",
                                           "x\xe2\x82"};
  struct Case {
    std::string method;
    std::string path;
    std::string before;  // the body up to the broken text
    std::string after;   // the rest of the body
    std::string error;
  };
  // Addresses on loopback that refuse connections: a body that passes the
  // check reaches nothing.
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbtest::refusedLoopbackPort());
  const std::string bucket =
      R"("endpoint": ")" + closed + R"(", "bucket": "b", "access_key": "k", )";
  const std::string issuer = R"({"issuer": ")" + closed + R"(", )";
  const std::vector<Case> cases = {
      {"POST", "/api/channels/web/launch", R"({"launch_targets": [{"label": ")",
       R"(", "exe": "a.exe"}]})", "launch target 'label' must be UTF-8 text"},
      {"POST", "/api/channels/web/launch",
       R"({"launch_targets": [{"label": "Run", "exe": "a.exe", "args": "--x )", R"( y"}]})",
       "launch target 'args' must be UTF-8 text"},
      {"PUT", "/api/storage", "{" + bucket + R"("secret_key": ")", R"("})",
       "secret_key must be UTF-8 text"},
      {"PUT", "/api/storage",
       R"({"endpoint": ")" + closed + R"(", "bucket": "b", "secret_key": "s", "access_key": ")",
       R"("})", "access_key must be UTF-8 text"},
      {"POST", "/api/storage/test", "{" + bucket + R"("secret_key": "s", "region": ")", R"("})",
       "region must be UTF-8 text"},
      {"POST", "/api/backup/init", R"({"mode": "separate", )" + bucket + R"("secret_key": ")",
       R"("})", "secret_key must be UTF-8 text"},
      {"PUT", "/api/sso/config", issuer + R"("client_id": "qb", "client_secret": ")", R"("})",
       "client_secret must be UTF-8 text"},
      {"PUT", "/api/sso/config", issuer + R"("client_id": ")", R"(", "client_secret": "s"})",
       "client_id must be UTF-8 text"},
      {"PUT", "/api/sso/config",
       issuer + R"("client_id": "qb", "client_secret": "s", "scopes": "openid )", R"("})",
       "scopes must be UTF-8 text"},
      {"POST", "/api/sso/config/test", R"({"issuer": ")" + closed + "/", R"("})",
       "issuer must be UTF-8 text"},
      {"PUT", "/api/sso/mapping", R"({"groups_claim": ")", R"("})",
       "groups_claim must be UTF-8 text"},
      {"PUT", "/api/sso/mapping", R"({"groups": {"devs": "team-)", R"("}})",
       "groups.devs must be UTF-8 text"},
      {"PUT", "/api/sso/mapping", R"({"roles": {")", R"(": "admin"}})",
       "roles names must be UTF-8 text"},
  };
  // The mapping is set only once a provider is.
  Json::Value sso(Json::objectValue);
  sso["schema_version"] = 1;
  sso["issuer"] = closed;
  sso["client_id"] = "qb";
  sso["client_secret"] = "s";
  put("sso.json", sso);
  for (const Case& c : cases) {
    for (const std::string& text : broken) {
      HttpResult r = call("admin", c.method, c.path, c.before + text + c.after);
      EXPECT_EQ(r.status, 400) << c.method << " " << c.path << ": " << r.body;
      EXPECT_EQ(r.errorText(), c.error) << c.method << " " << c.path;
    }
    // The same body with good text passes this check (whatever comes next).
    HttpResult r = call("admin", c.method, c.path,
                        c.before +
                            "Gr\xc3\xbc\xc3\x9f"
                            "e" +
                            c.after);
    EXPECT_NE(r.errorText(), c.error) << c.method << " " << c.path;
  }
  // Nothing of the refused bodies was stored.
  EXPECT_FALSE(exists("varn.json"));
  EXPECT_FALSE(exists("backup.json"));
  EXPECT_FALSE(exists("backup.key"));
  const Json::Value stored = doc("sso.json");
  EXPECT_EQ(stored["client_secret"].asString(), "s");
  EXPECT_EQ(stored["mapping"]["roles"].getMemberNames(),
            std::vector<std::string>{"Gr\xc3\xbc\xc3\x9f"
                                     "e"});
  const Json::Value targets = doc("channels/web.json")["launch_targets"];
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0]["label"].asString(), "Run");
  EXPECT_EQ(targets[0]["args"].asString(),
            "--x Gr\xc3\xbc\xc3\x9f"
            "e y");
}

}  // namespace
