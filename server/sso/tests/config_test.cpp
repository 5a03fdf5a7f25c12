// The sign-in settings: parsing the administration body, reading sso.json,
// its exact text, and the claim mapping.
#include "sso/config.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <qbtest/qbtest.h>

#include "sso/json_text.h"
#include "stored_settings.h"

namespace {

// Recording a parse failure with EXPECT_TRUE instead of ASSERT_TRUE is needed here, because
// gtest's ASSERT macros return without a value and this function must return one. The caller then
// goes on with whatever the parser left in v.
Json::Value json(const std::string& text) {
  Json::Value v;
  EXPECT_TRUE(sso::parseJson(text, v)) << text;
  return v;
}

// One row holds both the verdict and the expected values: a non-empty error means the body must be
// refused with that text, and the columns after it are then not compared.
struct ParseCase {
  const char* body;
  bool issuerOnly;
  const char* error;  // empty: accepted
  const char* issuer;
  const char* clientId;
  const char* secret;
  const char* scopes;
};

TEST(SsoConfig, ParsesTheAdministrationBody) {
  // The rows show which values are trimmed. The client id "qb/ " becomes "qb" and the scopes
  // "openid groups/" become "openid groups", while the secret " s  " keeps its blanks and the
  // issuer keeps its final slash. Scopes that are absent, empty or not a string (7) turn into the
  // default text.
  const ParseCase cases[] = {
      {R"({"issuer":"https://id.example.com/","client_id":"qb","client_secret":"s"})", false, "",
       "https://id.example.com/", "qb", "s", "openid profile email"},
      {R"({"issuer":"  https://id.example.com/realms/x \r\n","client_id":"qb/ ","client_secret":" s  "})",
       false, "", "https://id.example.com/realms/x", "qb", " s  ", "openid profile email"},
      {R"({"issuer":"http://localhost:8080/auth","client_id":"a","client_secret":"b","scopes":"openid groups/"})",
       false, "", "http://localhost:8080/auth", "a", "b", "openid groups"},
      {R"({"issuer":"http://127.0.0.1:9/x","client_id":"a","client_secret":"b","scopes":""})",
       false, "", "http://127.0.0.1:9/x", "a", "b", "openid profile email"},
      {R"({"issuer":"http://[::1]:9","client_id":"a","client_secret":"b","scopes":7})", false, "",
       "http://[::1]:9", "a", "b", "openid profile email"},
      {R"({"issuer":"https://id.example.com"})", true, "", "https://id.example.com", "", "", ""},
      {R"({"issuer":"https://id.example.com"})", false, "client_id is required", "", "", "", ""},
      {R"({"issuer":"https://id.example.com","client_id":"a"})", false, "client_secret is required",
       "", "", "", ""},
      {R"({"issuer":"http://id.example.com","client_id":"a","client_secret":"b"})", false,
       sso::kIssuerRuleMessage, "", "", "", ""},
      // prefix look-alikes of loopback hosts are other hosts
      {R"({"issuer":"http://localhost.evil.example"})", true, sso::kIssuerRuleMessage, "", "", "",
       ""},
      {R"({"issuer":"http://127.0.0.1.evil.example/"})", true, sso::kIssuerRuleMessage, "", "", "",
       ""},
      {R"({"issuer":"http://localhost@evil.example/"})", true, sso::kIssuerRuleMessage, "", "", "",
       ""},
      {R"({"issuer":"HTTPS://id.example.com"})", true, sso::kIssuerRuleMessage, "", "", "", ""},
      {R"({"issuer":""})", true, sso::kIssuerRuleMessage, "", "", "", ""},
      {R"({"client_id":"a"})", true, sso::kIssuerRuleMessage, "", "", "", ""},
      {R"(["https://id.example.com"])", true, "JSON body required", "", "", "", ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.body);
    sso::Config config;
    std::string error;
    const bool ok = sso::parseConfig(json(c.body), config, error, c.issuerOnly);
    // The error column doubles as the expected verdict, so a row cannot ask for success and name a
    // message at the same time.
    EXPECT_EQ(ok, std::string(c.error).empty());
    if (!ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(config.issuer, c.issuer);
    // With issuerOnly a body without client_id and client_secret is accepted, so such a row has
    // nothing further to compare.
    if (c.issuerOnly) continue;
    EXPECT_EQ(config.client_id, c.clientId);
    EXPECT_EQ(config.client_secret, c.secret);
    EXPECT_EQ(config.scopes, c.scopes);
    // The administration body carries no mapping, and null is how parseConfig says so. writeConfig
    // depends on that null to leave a stored mapping alone, as ANewProviderKeepsTheStoredMapping
    // shows.
    EXPECT_TRUE(config.mapping.isNull());
  }
}

TEST(SsoConfig, TheStoredTextOfTheSettings) {
  qbtest::TempDir dir("sso-config");
  // Scopes are empty and the mapping is null, so the default scopes and mapping in the expected
  // text must come from the writer. The quotes inside the secret check the escaping.
  sso::Config config{"https://id.example.com/", "qb", "top \"secret\"", "", Json::Value()};
  // Compared byte for byte: members in alphabetical order, a blank on both sides of the colon, and
  // no newline after the last brace. A change of writer settings shows up here.
  const std::string expected =
      "{\n"
      "  \"client_id\" : \"qb\",\n"
      "  \"client_secret\" : \"top \\\"secret\\\"\",\n"
      "  \"issuer\" : \"https://id.example.com/\",\n"
      "  \"mapping\" : \n"
      "  {\n"
      "    \"default_role\" : \"member\",\n"
      "    \"groups\" : {},\n"
      "    \"groups_claim\" : \"groups\",\n"
      "    \"roles\" : {},\n"
      "    \"roles_claim\" : \"roles\"\n"
      "  },\n"
      "  \"schema_version\" : 1,\n"
      "  \"scopes\" : \"openid profile email\"\n"
      "}";
  EXPECT_EQ(sso::configDocumentText(config), expected);

  ASSERT_TRUE(ssotest::storeSettings(dir.path(), config));
  EXPECT_EQ(qbtest::readFile(dir / "sso.json"), expected);
  sso::Config loaded;
  std::string error;
  ASSERT_TRUE(sso::loadConfig(dir.path(), loaded, error)) << error;
  EXPECT_EQ(loaded.issuer, config.issuer);
  EXPECT_EQ(loaded.client_secret, config.client_secret);
  // The config in memory still has empty scopes. The loaded text differs from it because the
  // default was written into the file, and the mapping below is filled in the same way.
  EXPECT_EQ(loaded.scopes, "openid profile email");
  EXPECT_EQ(loaded.mapping, sso::mappingWithDefaults());
}

// A new provider goes into the stored document over the old one: its
// mapping and any member the record does not know stay.
TEST(SsoConfig, ANewProviderKeepsTheStoredMapping) {
  Json::Value doc = json(R"({"issuer":"https://old","client_id":"o","client_secret":"x",
      "scopes":"openid","mapping":{"roles_claim":"r"},"note":"kept","schema_version":1})");
  // Empty scopes do not mean "keep": the stored "openid" is replaced by the default text. The null
  // mapping does mean "keep", so {"roles_claim":"r"} stays as it was, without defaults merged into
  // it, and the unknown "note" survives.
  sso::writeConfig(sso::Config{"https://new", "n", "y", "", Json::Value()}, doc);
  EXPECT_EQ(doc, json(R"({"issuer":"https://new","client_id":"n","client_secret":"y",
      "scopes":"openid profile email","mapping":{"roles_claim":"r"},"note":"kept",
      "schema_version":1})"));
  // A stored mapping that is no object gives way to the default one.
  doc["mapping"] = "broken";
  // The scopes are given this time, so they are stored as they stand instead of the default.
  sso::writeConfig(sso::Config{"https://new", "n", "y", "openid", Json::Value()}, doc);
  EXPECT_EQ(doc["mapping"], sso::mappingWithDefaults());
  EXPECT_EQ(doc["scopes"], "openid");
}

TEST(SsoConfig, LoadsStoredDocuments) {
  // A missing file, broken JSON and JSON that is no object share one message. An object without
  // client_id gets a different one, while a missing client_secret is accepted.
  struct Case {
    const char* text;  // nullptr: no file
    bool ok;
    const char* error;
  } cases[] = {
      {nullptr, false, "SSO is not configured"},
      {"[1,2]", false, "SSO is not configured"},
      {"{broken", false, "SSO is not configured"},
      {R"({"issuer":"https://x","client_id":"a"})", true, ""},
      {R"({"issuer":"https://x","client_secret":"a"})", false, "sso.json is incomplete"},
      {R"({"issuer":"https://x/ ","client_id":"a","scopes":5,"mapping":{"roles_claim":"r"}})", true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    // A new directory for each row keeps the sso.json of one row from being found by another,
    // which matters for the row that expects no file.
    qbtest::TempDir dir("sso-config");
    if (c.text) qbtest::writeFile(dir / "sso.json", c.text);
    sso::Config config;
    std::string error;
    EXPECT_EQ(sso::loadConfig(dir.path(), config, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, c.error);
    }
  }
  // The last row of the table again, this time to look at the values that were read and not just
  // at the verdict.
  qbtest::TempDir dir("sso-config");
  qbtest::writeFile(
      dir / "sso.json",
      R"({"issuer":"https://x/ ","client_id":"a","scopes":5,"mapping":{"roles_claim":"r"}})");
  sso::Config config;
  std::string error;
  ASSERT_TRUE(sso::loadConfig(dir.path(), config, error));
  EXPECT_EQ(config.issuer, "https://x/ ");  // stored values are taken as they are
  // Scopes of the wrong type (5) fall back to the default, although the issuer beside them keeps
  // its trailing slash and blank.
  EXPECT_EQ(config.scopes, "openid profile email");
  // Loading tolerates an absent secret and gives an empty one, where parseConfig refuses the same
  // omission unless issuerOnly is set.
  EXPECT_EQ(config.client_secret, "");
  EXPECT_EQ(config.mapping, json(R"({"roles_claim":"r"})"));  // no defaults filled in
}

TEST(SsoConfig, ValidatesTheMapping) {
  // The message names the entry at fault by its path: in {"dev":"publisher","ops":"owner"} the
  // first entry is valid, so the text speaks of roles.ops. An empty key leaves nothing after the
  // dot, hence "roles. must map".
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"[]", "JSON body required"},
      {R"({"roles_claim":""})", "roles_claim must be a non-empty string"},
      {R"({"groups_claim":3})", "groups_claim must be a non-empty string"},
      {R"({"default_role":"Admin"})", "default_role must be admin, publisher or member"},
      {R"({"roles":[]})", "roles must be an object"},
      {R"({"roles":{"dev":"publisher","ops":"owner"}})",
       "roles.ops must map to admin, publisher or member"},
      {R"({"roles":{"":"admin"}})", "roles. must map to admin, publisher or member"},
      {R"({"groups":"x"})", "groups must be an object"},
      {R"({"groups":{"g1":""}})", "groups.g1 must name a Quillbeck group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Json::Value mapping;
    std::string error;
    EXPECT_FALSE(sso::validateMapping(json(c.body), mapping, error));
    EXPECT_EQ(error, c.error);
  }
  Json::Value mapping;
  std::string error;
  ASSERT_TRUE(sso::validateMapping(json("{}"), mapping, error));
  // An empty object is a valid mapping and comes back with the defaults in full.
  EXPECT_EQ(mapping, sso::mappingWithDefaults());
  ASSERT_TRUE(sso::validateMapping(
      json(R"({"roles_claim":"r","roles":{"ops":"admin"},"groups":{"g":"team"},"extra":1})"),
      mapping, error));
  // Members that were given replace the defaults, absent ones are filled in, and the unknown
  // "extra" is dropped. This differs from writeConfig, which keeps unknown members of the whole
  // document.
  EXPECT_EQ(mapping, json(R"({"roles_claim":"r","groups_claim":"groups","default_role":"member",
                             "roles":{"ops":"admin"},"groups":{"g":"team"}})"));
}

TEST(SsoConfig, TrimRules) {
  // The run of slashes, blanks and line ends at the end goes as a whole, in whatever order they
  // stand; the blank between a and b stays.
  EXPECT_EQ(sso::trimValue("  a b/ /\r\n"), "a b");
  // A tab is not among the trimmed characters, so it also shields the slash behind it at the
  // front.
  EXPECT_EQ(sso::trimValue("\t/a\t"), "\t/a\t");
  EXPECT_EQ(sso::trimIssuer(" \nhttps://x/realm/ \r\n"), "https://x/realm/");
}

}  // namespace
