// Text fields of JSON request bodies that are not UTF-8: every route that
// stores such a field refuses the body with 400 naming the field, and
// stores nothing of it.
#include <gtest/gtest.h>

#include "team_server.h"

namespace {

using qbteam::HttpResult;

class BodyTexts : public qbteam::TeamServer {
 protected:
  // A sign-in provider at the issuer (the mapping is set only once a
  // provider is).
  void putProvider(const std::string& issuer) {
    Json::Value sso(Json::objectValue);
    sso["schema_version"] = 1;
    sso["issuer"] = issuer;
    sso["client_id"] = "qb";
    sso["client_secret"] = "s";
    put("sso.json", sso);
  }
};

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
  putProvider(closed);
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

// A JSON body is one document and nothing after it: trailing text, a
// second document or a NUL byte make every route that reads a body answer
// 400 and store nothing. Blanks, line ends and comments after it are fine.
TEST_F(BodyTexts, ABodyWithTextAfterItsDocumentIsRefused) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(qbtest::refusedLoopbackPort());
  putProvider(closed);
  const std::string storedSso = qbtest::readFile(path("sso.json"));
  struct Route {
    std::string method;
    std::string path;
    std::string body;  // a body the route takes
    std::string error;
  };
  const std::string bucket =
      R"({"endpoint": ")" + closed + R"(", "bucket": "b", "access_key": "k", "secret_key": "s"})";
  const std::vector<Route> routes = {
      {"POST", "/api/channels/web/launch",
       R"({"launch_targets": [{"label": "Run", "exe": "a.exe"}]})",
       R"(body must be JSON {"launch_targets": [ ... ]})"},
      {"POST", "/api/access-requests", R"({"name": "newcomer", "email": "n@example.com"})",
       "JSON body required"},
      {"PUT", "/api/storage", bucket, "JSON body required"},
      {"POST", "/api/backup/init", R"({"mode": "shared"})", "JSON body required"},
      {"PUT", "/api/backup/config", R"({"daily_at": "03:00"})", "JSON object required"},
      {"PUT", "/api/sso/mapping", R"({"default_role": "publisher"})", "JSON body required"},
      {"PUT", "/api/sso/config", R"({"issuer": ")" + closed + R"(", "client_id": "x"})",
       "JSON body required"},
  };
  const std::vector<std::string> trailers = {" x", "{}",      "\n{\"a\": 1}", std::string("\0", 1),
                                             "]",  "\"more\""};
  for (const Route& r : routes) {
    for (const std::string& trailer : trailers) {
      HttpResult answer =
          call(r.method == "POST" && r.path == "/api/access-requests" ? "none" : "admin", r.method,
               r.path, r.body + trailer);
      EXPECT_EQ(answer.status, 400)
          << r.method << " " << r.path << " + [" << trailer << "]: " << answer.body;
      EXPECT_EQ(answer.errorText(), r.error) << r.method << " " << r.path;
    }
  }
  EXPECT_FALSE(doc("channels/web.json").isMember("launch_targets"));
  EXPECT_EQ(ok("admin", "GET", "/api/access-requests")["requests"].size(), 0u);
  EXPECT_FALSE(exists("varn.json"));
  EXPECT_FALSE(exists("backup.json"));
  EXPECT_EQ(qbtest::readFile(path("sso.json")), storedSso);

  // What may follow a document: blanks, line ends and comments.
  for (const std::string& trailer :
       {std::string(" \r\n\t"), std::string("// done\n"), std::string("/* done */")}) {
    EXPECT_EQ(call("admin", "POST", "/api/channels/web/launch",
                   R"({"launch_targets": [{"label": "Run", "exe": "a.exe"}]})" + trailer)
                  .status,
              200)
        << trailer;
  }
}

}  // namespace
