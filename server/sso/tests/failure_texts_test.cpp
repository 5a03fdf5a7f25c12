// The sign-in administration routes' failure texts through the real
// quillbeckd: each malformed or impossible request gets its status and its
// own message, and changes nothing.
#include <gtest/gtest.h>
#include <qbtest/qbtest.h>

#include <mutex>

#include "server_harness.h"
#include "sso/config.h"
#include "stored_settings.h"

namespace {

namespace fs = std::filesystem;

// The body is sent as raw text, not built from a JSON value, so a row can hold an empty or cut-off
// document. The name appears in the trace of a failing row.
struct Case {
  const char* name;
  const char* method;
  const char* path;
  std::string body;
  long status;
  std::string error;
};

// Sends the rows in order with an administrator's token, so the refusals come from the body or the
// stored state and not from missing rights. A row that fails is recorded and the rest still run.
void expectAnswers(const qbserver::Server& server, const std::string& admin,
                   const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qbserver::HttpRequest request;
    request.method = c.method;
    request.url = server.url(c.path);
    request.body = c.body;
    request.headers = {"Authorization: Bearer " + admin};
    const qbserver::HttpResult r = qbserver::http(request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.errorText(), c.error) << r.body;
  }
}

TEST(SigninFailureTexts, ProviderNotSetYet) {
  qbtest::TempDir temp("sso-texts");
  const std::string data = (temp.path() / "data").string();
  const std::string admin = qbserver::mintToken(data, "root", "admin");
  // With the rate limit off, the number of rows sent in quick succession cannot change their
  // answers.
  qbserver::Server server({"--rate-limit", "off"}, data);
  // The body is judged before the state: both broken mappings get 400 although no provider is set
  // either. "{}" is a valid mapping, so it gets as far as the 409.
  expectAnswers(
      server, admin,
      {
          {"mapping, no body", "PUT", "/api/sso/mapping", "", 400, "JSON body required"},
          {"mapping, not JSON", "PUT", "/api/sso/mapping", "{\"roles\":", 400,
           "JSON body required"},
          {"mapping before the provider", "PUT", "/api/sso/mapping", "{}", 409,
           "set the provider first (PUT /api/sso/config)"},
          {"provider, no body", "PUT", "/api/sso/config", "", 400, "JSON body required"},
          {"provider, not JSON", "PUT", "/api/sso/config", "issuer=x", 400, "JSON body required"},
      });
  // A refused provider body must not leave a file behind, not even an empty one.
  EXPECT_FALSE(fs::exists(fs::path(data) / "sso.json"));
}

TEST(SigninFailureTexts, MappingsThatCannotBeKept) {
  qbtest::TempDir temp("sso-texts");
  const std::string data = (temp.path() / "data").string();
  const std::string admin = qbserver::mintToken(data, "root", "admin");
  const sso::Config config{"http://127.0.0.1:1", "qb", "s", "", sso::mappingWithDefaults()};
  // The provider is stored before the server starts, so the mapping requests below get past the
  // 409 of the test above and reach the checks of their own.
  ASSERT_TRUE(ssotest::storeSettings(data, config));
  // Taken before the server starts, so the comparison at the end also covers anything the start
  // itself might write.
  const std::string stored = qbtest::readFile(fs::path(data) / "sso.json");
  qbserver::Server server({"--rate-limit", "off"}, data);
  // The last row is well formed and passes the checks of the rows before it. It fails with 404
  // because no group "eng" was created in this data directory.
  expectAnswers(
      server, admin,
      {
          {"no body", "PUT", "/api/sso/mapping", "", 400, "JSON body required"},
          {"an array", "PUT", "/api/sso/mapping", "[1]", 400, "JSON body required"},
          {"a string", "PUT", "/api/sso/mapping", "\"roles\"", 400, "JSON body required"},
          {"empty claim name", "PUT", "/api/sso/mapping", R"({"roles_claim":""})", 400,
           "roles_claim must be a non-empty string"},
          {"claim name not a string", "PUT", "/api/sso/mapping", R"({"groups_claim":7})", 400,
           "groups_claim must be a non-empty string"},
          {"unknown default role", "PUT", "/api/sso/mapping", R"({"default_role":"owner"})", 400,
           "default_role must be admin, publisher or member"},
          {"roles not an object", "PUT", "/api/sso/mapping", R"({"roles":["dev"]})", 400,
           "roles must be an object"},
          {"role to nothing", "PUT", "/api/sso/mapping", R"({"roles":{"dev":"boss"}})", 400,
           "roles.dev must map to admin, publisher or member"},
          {"groups not an object", "PUT", "/api/sso/mapping", R"({"groups":"eng"})", 400,
           "groups must be an object"},
          {"group to nothing", "PUT", "/api/sso/mapping", R"({"groups":{"g-eng":""}})", 400,
           "groups.g-eng must name a Quillbeck group"},
          {"group that does not exist", "PUT", "/api/sso/mapping", R"({"groups":{"g-eng":"eng"}})",
           404, "group 'eng' does not exist"},
      });
  // Compares the text of the file, so even a rewrite with the same meaning but other formatting
  // would fail.
  EXPECT_EQ(qbtest::readFile(fs::path(data) / "sso.json"), stored);
}

}  // namespace
