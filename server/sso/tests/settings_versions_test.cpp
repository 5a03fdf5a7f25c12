// The sign-in settings against the running server: they carry a version, a
// change that names an outdated one changes nothing, and sso.json is kept
// in its own text, owner-only, and never replaced while it cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <tuple>

#include "signin_server.h"
#include "stored_settings.h"
#include "stub_provider.h"

namespace {

namespace fs = std::filesystem;
using qbserver::HttpResult;

// Expected bodies go through the same parser as received ones, so the comparison is between JSON
// values and does not depend on spacing or on the order of members.
Json::Value json(const std::string& text) {
  HttpResult r;
  r.body = text;
  return r.json();
}

// Each test begins with a provider already stored and with two groups, eng and ops, that a mapping
// can name. The tests look at both sides of a save: what the server answers and what is in the
// data directory afterwards.
class SettingsVersions : public ssotest::SigninServerTest {
 protected:
  void SetUp() override {
    start(false);
    // The issuer in the discovery document has to be the address the settings name as issuer, so
    // both are built from the stub's base.
    stub_.answer("/.well-known/openid-configuration", 200,
                 R"({"issuer":")" + stub_.base() + R"(","authorization_endpoint":")" +
                     stub_.base() + R"(/auth","token_endpoint":")" + stub_.base() +
                     R"(/token","jwks_uri":")" + stub_.base() + R"(/jwks"})");
    // The settings are written straight into the data directory after the server has started, not
    // sent through its API. A fatal failure here or in the loop below keeps the test body from
    // running.
    ASSERT_TRUE(ssotest::storeSettings(
        data_, sso::Config{stub_.base(), "qb", "s3cret", "", sso::mappingWithDefaults()}));
    for (const char* group : {"eng", "ops"}) {
      ASSERT_EQ(call("POST", std::string("/api/groups/") + group, "", admin_).status, 200);
    }
  }

  fs::path settingsFile() const { return fs::path(data_) / "sso.json"; }

  // The version of the settings as GET /api/sso/mapping gives it; the
  // header and the member agree, and GET /api/sso/config says the same.
  std::string version() {
    const HttpResult r = call("GET", "/api/sso/mapping", "", admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string etag = r.json()["etag"].asString();
    // The header carries the version in quotes and the JSON member carries it bare: abc in the
    // body goes with "abc" in the header. A missing header turns into an empty string, which never
    // equals the quoted form, so it fails the check instead of throwing from at().
    EXPECT_EQ(r.headers.count("etag") ? r.headers.at("etag") : "", "\"" + etag + "\"");
    // This is a second request, so no save may run between the two, or the versions would rightly
    // differ.
    EXPECT_EQ(call("GET", "/api/sso/config", "", admin_).json()["etag"].asString(), etag);
    return etag;
  }

  // ifMatch is sent exactly as given: the caller adds the quotes, can list several versions or
  // pass *, and an empty string sends no If-Match header at all.
  HttpResult putMapping(const std::string& body, const std::string& ifMatch) {
    std::vector<std::string> headers;
    if (!ifMatch.empty()) headers.push_back("If-Match: " + ifMatch);
    return call("PUT", "/api/sso/mapping", body, admin_, headers);
  }

  // Reads the group's document from disk, past the API. A document without the member counts as
  // not managed, because a null JSON value converts to false.
  bool managed(const std::string& group) {
    return qbserver::readDocument(data_, "groups/" + group + ".json")["sso_managed"].asBool();
  }

  ssotest::StubProvider stub_;
};

TEST_F(SettingsVersions, AMappingSavedWithAnOldVersionChangesNothing) {
  const std::string first = version();
  ASSERT_EQ(first.size(), 12u);

  HttpResult r = putMapping(R"({"groups":{"g-eng":"eng"}})", "\"" + first + "\"");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = r.json()["etag"].asString();
  EXPECT_NE(second, first);
  EXPECT_EQ(r.headers["etag"], "\"" + second + "\"");
  EXPECT_EQ(version(), second);
  EXPECT_TRUE(managed("eng"));

  // The version read before: nothing changes, the groups' flags included.
  const std::string stored = qbtest::readFile(settingsFile());
  r = putMapping(R"({"groups":{"g-ops":"ops"}})", "\"" + first + "\"");
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(r.json(), json(R"({"error": "the sign-in mapping changed since it was read - )"
                           R"(reload it and try again"})"));
  EXPECT_EQ(qbtest::readFile(settingsFile()), stored);
  // Had the refused mapping been applied, the flag would have moved from eng to ops, so both
  // groups are checked.
  EXPECT_TRUE(managed("eng"));
  EXPECT_FALSE(managed("ops"));

  // Several versions, one of them current; "*"; and no version at all.
  EXPECT_EQ(putMapping(R"({"groups":{"g-ops":"ops"}})", first + ", \"" + second + "\"").status,
            200);
  EXPECT_TRUE(managed("ops"));
  EXPECT_FALSE(managed("eng"));
  EXPECT_EQ(putMapping(R"({"default_role":"publisher"})", "*").status, 200);
  r = putMapping(R"({"default_role":"admin"})", "");
  EXPECT_EQ(r.status, 200) << r.body;
  // The answer to a save already names the new version, so a client can save again without reading
  // first.
  EXPECT_EQ(r.json()["etag"].asString(), version());

  // The document keeps its text and stays owner-only.
  const Json::Value saved = qbserver::readDocument(data_, "sso.json");
  EXPECT_EQ(saved["mapping"]["default_role"].asString(), "admin");
  sso::Config config;
  std::string error;
  ASSERT_TRUE(sso::readConfig(saved, config, error)) << error;
  // Reading the file into a Config and writing that out again must give the same bytes, which ties
  // the stored text to configDocumentText.
  EXPECT_EQ(qbtest::readFile(settingsFile()), sso::configDocumentText(config));
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SettingsVersions, TheProviderSavedWithAnOldVersionChangesNothing) {
  const std::string first = version();
  // Saving the mapping alone outdates the version for the provider as well, since one version
  // covers the whole of the settings.
  ASSERT_EQ(putMapping(R"({"roles":{"dev":"publisher"}})", "").status, 200);
  const std::string stored = qbtest::readFile(settingsFile());
  const std::string provider =
      R"({"issuer":")" + stub_.base() + R"(","client_id":"other","client_secret":"s"})";
  HttpResult r = call("PUT", "/api/sso/config", provider, admin_, {"If-Match: \"" + first + "\""});
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(r.errorText(),
            "the sign-in settings changed since it was read - reload it and try again");
  EXPECT_EQ(qbtest::readFile(settingsFile()), stored);

  r = call("PUT", "/api/sso/config", provider, admin_, {"If-Match: \"" + version() + "\""});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["etag"].asString(), version());
  const Json::Value saved = qbserver::readDocument(data_, "sso.json");
  EXPECT_EQ(saved["client_id"].asString(), "other");
  // Saving the provider leaves the mapping alone: the role stored by the earlier request is still
  // there.
  EXPECT_EQ(saved["mapping"]["roles"]["dev"].asString(), "publisher");
}

TEST_F(SettingsVersions, AVersionOfSettingsThatAreGoneIsRefused) {
  const std::string first = version();
  ASSERT_EQ(call("DELETE", "/api/sso/config", "", admin_).status, 200);
  const HttpResult mapping = call("GET", "/api/sso/mapping", "", admin_);
  EXPECT_FALSE(mapping.json().isMember("etag")) << mapping.body;
  EXPECT_EQ(mapping.headers.count("etag"), 0u);
  // With no settings stored, no condition can hold, not even *, which asks for any existing
  // version. Only the request without a condition gets as far as the 409 below.
  for (const std::string& ifMatch : {"\"" + first + "\"", std::string("*")}) {
    EXPECT_EQ(putMapping("{}", ifMatch).status, 412) << ifMatch;
  }
  const HttpResult r = putMapping("{}", "");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.errorText(), "set the provider first (PUT /api/sso/config)");
  // None of the refused saves may have brought the file back.
  EXPECT_FALSE(fs::exists(settingsFile()));
}

// A first set-up of the provider (If-None-Match: *) is stored only while
// there are no settings: over a provider another admin saved meanwhile it
// is refused and changes nothing; any other condition is refused too.
TEST_F(SettingsVersions, AFirstSetUpIsStoredOnlyWhileThereAreNoSettings) {
  // The client id is the part that shows in sso.json whether this request was stored.
  const auto provider = [&](const std::string& client) {
    return R"({"issuer":")" + stub_.base() + R"(","client_id":")" + client +
           R"(","client_secret":"s"})";
  };
  const std::string stored = qbtest::readFile(settingsFile());
  HttpResult r = call("PUT", "/api/sso/config", provider("first"), admin_, {"If-None-Match: *"});
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(r.errorText(),
            "the sign-in settings changed since it was read - reload it and try again");
  EXPECT_EQ(qbtest::readFile(settingsFile()), stored);
  // Even the current version is no valid value here: If-None-Match with anything but * is answered
  // 400, as a bad request, not 412.
  r = call("PUT", "/api/sso/config", provider("first"), admin_,
           {"If-None-Match: \"" + version() + "\""});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(qbtest::readFile(settingsFile()), stored);

  ASSERT_EQ(call("DELETE", "/api/sso/config", "", admin_).status, 200);
  r = call("PUT", "/api/sso/config", provider("first"), admin_, {"If-None-Match: *"});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["etag"].asString(), version());
  EXPECT_EQ(qbserver::readDocument(data_, "sso.json")["client_id"].asString(), "first");
}

// Two admins save a mapping with the same version at the same moment,
// round after round: one gets 200, the other 412, and the stored mapping is
// the one that was answered 200.
TEST_F(SettingsVersions, OfTwoMappingSavesWithOneVersionExactlyOneWins) {
  constexpr int kRounds = 100;
  qbserver::VersionRaces races;
  int lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Read anew in each round, because the winner of the round before changed it. With an outdated
    // version both saves would be refused.
    const std::string ifMatch = "\"" + version() + "\"";
    // The role names differ by side and by round, a7 against b7 in round 7, so neither the loser's
    // mapping nor one left from an earlier round can pass for the winner's.
    const std::string bodyA = R"({"roles":{"a)" + std::to_string(i) + R"(":"admin"}})";
    const std::string bodyB = R"({"roles":{"b)" + std::to_string(i) + R"(":"member"}})";
    const std::optional<HttpResult> winner = races.round(
        [&] { return putMapping(bodyA, ifMatch); }, [&] { return putMapping(bodyB, ifMatch); });
    // Without a winner there is nothing to compare the file with; the counters checked after the
    // loop cover such rounds.
    if (!winner) continue;
    const Json::Value stored = qbserver::readDocument(data_, "sso.json");
    // A round also counts as lost when the version given to the winner is no longer the current
    // one, even if the mapping matches.
    if (stored["mapping"] != winner->json()["mapping"] ||
        winner->json()["etag"].asString() != version()) {
      ++lost;
    }
  }
  EXPECT_EQ(races.bothWon, 0) << "rounds in which both saves were told they won";
  EXPECT_EQ(races.noneWon, 0) << "rounds in which neither save won";
  EXPECT_EQ(races.otherAnswers, 0) << "answers other than 200 and 412";
  EXPECT_EQ(lost, 0) << "rounds in which the stored mapping was not the winner's";
}

// A sso.json that is there but cannot be read stops every change of the
// settings with its name and the reason, and stays as it is: neither a new
// provider nor a mapping replaces it with defaults.
TEST_F(SettingsVersions, SettingsThatCannotBeReadAreNeverReplaced) {
  const std::string provider =
      R"({"issuer":")" + stub_.base() + R"(","client_id":"qb","client_secret":"s"})";
  // make puts the unreadable sso.json in place, and reason is the text expected between the
  // brackets of the error.
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a comma left out",
       [&] { qbtest::writeFile(settingsFile(), "{\"issuer\": \"x\" \"client_id\": \"y\"}"); },
       "not JSON at line 1, column 16: Missing ',' or '}' in object declaration"},
      {"a folder", [&] { fs::create_directories(settingsFile() / "inside"); }, "it is a folder"},
      {"an array", [&] { qbtest::writeFile(settingsFile(), "[1, 2]"); }, "it is not a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a folder under this name, which has to go before a file can be
    // written there.
    fs::remove_all(settingsFile());
    c.make();
    const std::string problem = "sso.json cannot be read (" + c.reason + ") - fix or remove it";
    // Empty stands for the folder case; the file cases all write some text, so the check after the
    // requests can tell them apart by this.
    const std::string before =
        fs::is_regular_file(settingsFile()) ? qbtest::readFile(settingsFile()) : "";
    // Both tuples must have the same type for the braced list to compile, hence the explicit
    // std::string around the second body.
    for (const auto& [method, path, body] :
         {std::tuple{"PUT", "/api/sso/config", provider},
          std::tuple{"PUT", "/api/sso/mapping", std::string("{}")}}) {
      const HttpResult r = call(method, path, body, admin_);
      EXPECT_EQ(r.status, 500) << path << ": " << r.body;
      EXPECT_EQ(r.errorText(), problem) << path;
    }
    if (before.empty()) {
      EXPECT_TRUE(fs::is_directory(settingsFile() / "inside"));
    } else {
      EXPECT_EQ(qbtest::readFile(settingsFile()), before);
    }
    // A refused save must not leave a half-finished write behind either: names that begin with
    // .tmp are collected from the top level of the data directory.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(data_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(".tmp", 0) == 0) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << "temporary files left: " << left.size();
  }
}

}  // namespace
