// config.json: loading with the migration of the old layout, saving with
// owner-only access, keeping a broken file, and the look-ups and changes of
// servers and subscriptions.
#include "quillbeck/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QJsonDocument>
#include <QStandardPaths>

#include "client_testing.h"
#include "quillbeck/config_store.h"

namespace {

using qbclient::compact;
using qbclient::modeOf;
using qbclient::str;

QJsonObject parse(const char* text) { return QJsonDocument::fromJson(text).object(); }

TEST(ClientConfig, LoadMigratesWhatIsNotSchemaTwo) {
  struct Case {
    const char* label;
    const char* file;  // nullptr: no file
    const char* expected;
  };
  const Case cases[] = {
      {"no file", nullptr, R"({"schema_version":2,"subscriptions":[]})"},
      {"not JSON", "{ broken", R"({"schema_version":2,"subscriptions":[]})"},
      {"an array", "[1,2]", R"({"schema_version":2,"subscriptions":[]})"},
      // Without a version, a member only schema 2 has makes it schema 2.
      {"no version with new keys",
       R"({"server":"http://s:1/","servers":[{"server":"x"}],"subscriptions":[{"name":"n"}],"token":"t"})",
       R"({"schema_version":2,"server":"http://s:1/","servers":[{"server":"x"}],"subscriptions":[{"name":"n"}],"token":"t"})"},
      {"no version, servers only", R"({"servers":[{"server":"x","token":"t"}]})",
       R"({"schema_version":2,"servers":[{"server":"x","token":"t"}]})"},
      {"no version, theme only", R"({"theme":"light","token":"t"})",
       R"({"schema_version":2,"theme":"light","token":"t"})"},
      // Lists of servers or subscriptions are this layout's, whatever the
      // version says: migrated, they would lose every server and token.
      {"version 1 with new keys",
       R"({"schema_version":1,"server":"http://s:1/","subscriptions":[{"name":"n"}],"theme":"light"})",
       R"({"schema_version":2,"server":"http://s:1/","subscriptions":[{"name":"n"}],"theme":"light"})"},
      {"version 0 with servers", R"({"schema_version":0,"servers":[{"server":"x","token":"t"}]})",
       R"({"schema_version":2,"servers":[{"server":"x","token":"t"}]})"},
      {"version -1 with servers", R"({"schema_version":-1,"servers":[],"token":"t"})",
       R"({"schema_version":2,"servers":[],"token":"t"})"},
      {"version 1 of the old layout",
       R"({"schema_version":1,"server":"http://s:1","token":"t","theme":"light"})",
       R"({"schema_version":2,"server":"http://s:1","subscriptions":[]})"},
      {"old single subscription",
       R"({"server":"http://s:1","channel":"game","download-dir":"/data/dl","token":"old"})",
       R"({"schema_version":2,"server":"http://s:1","subscriptions":[{"channel":"game","dir":"/data/dl/game","interval_seconds":60,"name":"game","server":"http://s:1","token":""}]})"},
      {"old single subscription with a theme",
       R"({"server":"http://s:1","channel":"game","download-dir":"/data/dl","theme":"light"})",
       R"({"schema_version":2,"server":"http://s:1","subscriptions":[{"channel":"game","dir":"/data/dl/game","interval_seconds":60,"name":"game","server":"http://s:1","token":""}]})"},
      {"old download folder with a theme", R"({"download-dir":"/data/dl","theme":"dark"})",
       R"({"schema_version":2,"subscriptions":[]})"},
      {"schema 2 stays whole", R"({"schema_version":2,"theme":"light","token":"t","servers":[]})",
       R"({"schema_version":2,"servers":[],"theme":"light","token":"t"})"},
  };
  for (const Case& c : cases) {
    qbclient::ConfigDir cfg;
    if (c.file) cfg.write(c.file);
    EXPECT_EQ(compact(quillbeck::loadConfig()), compact(parse(c.expected))) << c.label;
  }
}

// A configuration written by hand without a version keeps its servers,
// subscriptions and theme through the next change.
TEST(ClientConfig, HandWrittenSchemaTwoSurvivesTheNextSave) {
  qbclient::ConfigDir cfg;
  cfg.write(R"({"theme":"light","servers":[{"server":"http://a","token":"ta"}],)"
            R"("subscriptions":[{"name":"g","server":"http://a","channel":"g","dir":"/d/g"}]})");
  const quillbeck::ConfigStore store;
  ASSERT_TRUE(store.update([](quillbeck::Config& config) {
    config.token = "new";
    return true;
  }));
  EXPECT_EQ(compact(quillbeck::loadConfig()),
            R"({"schema_version":2,"servers":[{"server":"http://a","token":"ta"}],)"
            R"("subscriptions":[{"channel":"g","dir":"/d/g","name":"g","server":"http://a"}],)"
            R"("theme":"light","token":"new"})");
  // The file itself says its version now.
  EXPECT_NE(qbtest::readFile(str(cfg.file())).find("\"schema_version\": 2"), std::string::npos);
}

TEST(ClientConfig, SaveIsOwnerOnlyAndReadsBack) {
  qbclient::ConfigDir cfg;
  QJsonObject config = quillbeck::loadConfig();
  quillbeck::upsertServer(config, "http://team:8080", "secret", "");
  ASSERT_TRUE(quillbeck::saveConfig(config));
  EXPECT_EQ(modeOf(cfg.file()), 0600);
  EXPECT_EQ(modeOf(cfg.dir()), 0700);
  EXPECT_EQ(compact(quillbeck::loadConfig()), compact(config));
  // The file is indented JSON.
  EXPECT_NE(qbtest::readFile(str(cfg.file())).find("\n    \"servers\""), std::string::npos);
}

TEST(ClientConfig, SaveIntoAFolderThatCannotBeMadeFails) {
  qbtest::TempDir temp;
  qbtest::writeFile(temp / "plain-file", "x");
  ::setenv("QUILLBECK_CONFIG_DIR", (temp / "plain-file" / "cfg").c_str(), 1);
  EXPECT_FALSE(quillbeck::saveConfig(quillbeck::loadConfig()));
  EXPECT_FALSE(std::filesystem::exists(temp / "plain-file" / "cfg"));
  ::unsetenv("QUILLBECK_CONFIG_DIR");
}

// A file that holds no configuration is not an empty one, nor an old
// layout to migrate: reading it says so and gives nothing, and no change is
// ever written over it, so the servers and tokens it may hold stay.
TEST(ClientConfig, AFileThatHoldsNoConfigurationIsRefusedAndStays) {
  const struct {
    const char* what;
    std::string text;
    std::string why;
  } cases[] = {
      {"half written", "{ \"servers\": [ half written", "illegal number at byte 15"},
      {"an array", "[{\"schema_version\": 2}]", "not a JSON object"},
      {"a version as text",
       R"({"schema_version": "2", "servers": [{"server": "http://a", "token": "t"}]})",
       "\"schema_version\" is not a whole number"},
      {"a version with a fraction", R"({"schema_version": 2.5, "servers": []})",
       "\"schema_version\" is not a whole number"},
      {"a version that is null", R"({"schema_version": null})",
       "\"schema_version\" is not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qbclient::ConfigDir cfg;
    cfg.write(c.text);
    const std::string refusal = str(cfg.file()) + " is not a valid configuration (" + c.why +
                                ") - correct it or move it aside";
    const quillbeck::ConfigStore store(cfg.file());
    QString why;
    const quillbeck::Config read = store.read(&why);
    EXPECT_EQ(str(why), refusal);
    EXPECT_TRUE(read.servers.isEmpty());
    EXPECT_EQ(str(store.readProblem()), refusal);
    bool changed = false;
    EXPECT_FALSE(store.update(
        [&](quillbeck::Config& config) {
          changed = true;
          quillbeck::upsertServer(config, "http://b", "t2", "");
          return true;
        },
        &why));
    EXPECT_FALSE(changed);
    EXPECT_EQ(str(why), refusal);
    EXPECT_EQ(qbtest::readFile(str(cfg.file())), c.text);
    EXPECT_FALSE(std::filesystem::exists(str(cfg.file() + ".bad")));
  }
  // A whole-number version, written as one, is a configuration; so is an
  // empty file.
  for (const std::string& text :
       {std::string(R"({"schema_version": 2.0, "servers": []})"), std::string("\n")}) {
    qbclient::ConfigDir cfg;
    cfg.write(text);
    EXPECT_EQ(str(quillbeck::ConfigStore(cfg.file()).readProblem()), "");
  }
}

TEST(ClientConfig, PathFromEnvironmentOrUserFolder) {
  ::setenv("QUILLBECK_CONFIG_DIR", "/some/where", 1);
  EXPECT_EQ(str(quillbeck::configPath()), "/some/where/config.json");
  ::setenv("QUILLBECK_CONFIG_DIR", "", 1);
  EXPECT_EQ(quillbeck::configPath(),
            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + "/config.json");
  ::unsetenv("QUILLBECK_CONFIG_DIR");
}

TEST(ClientConfig, UniqueSubscriptionNames) {
  QJsonObject config = parse(R"({"subscriptions":[{"name":"b"}]})");
  EXPECT_EQ(str(quillbeck::uniqueSubscriptionName(config, "a")), "a");
  config = parse(R"({"subscriptions":[{"name":"a"}]})");
  EXPECT_EQ(str(quillbeck::uniqueSubscriptionName(config, "a")), "a-2");
  config = parse(R"({"subscriptions":[{"name":"a-2"},{"name":"a"}]})");
  EXPECT_EQ(str(quillbeck::uniqueSubscriptionName(config, "a")), "a-3");
}

// Every spelling of one address is written one way, and only those are.
TEST(ClientConfig, ServerAddressesHaveOneWrittenForm) {
  const struct {
    const char* given;
    const char* stored;
    const char* origin;  // "" for none
  } cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://127.0.0.1:8080/", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::ffff:127.0.0.1]:8080//", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://[::FFFF:7f00:1]:8080", "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://Builds.Corp:80/", "http://builds.corp", "http://builds.corp:80"},
      {"https://builds.corp:443/qb/", "https://builds.corp/qb", "https://builds.corp:443"},
      {"https://builds.corp:80", "https://builds.corp:80", "https://builds.corp:80"},
      {"http://[::1]:9/", "http://[::1]:9", "http://[::1]:9"},
      // A path keeps its case: another path may be another server.
      {"http://h/Team/", "http://h/Team", "http://h:80"},
      // Text that is no http or https address only loses its trailing "/".
      {"localhost:8080/", "localhost:8080", ""},
      {"ftp://H/", "ftp://H", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(str(quillbeck::normalizedServer(c.given)), c.stored);
    EXPECT_EQ(str(quillbeck::serverOrigin(c.given)), c.origin);
    EXPECT_TRUE(quillbeck::sameServer(c.given, c.stored));
  }
  EXPECT_FALSE(quillbeck::sameServer("http://h/team", "http://h/Team"));
  EXPECT_FALSE(quillbeck::sameServer("http://localhost:8080", "http://127.0.0.1:8080"));
}

TEST(ClientConfig, ServersAreStoredAndFoundWithoutTrailingSlash) {
  QJsonObject config = parse(R"({"servers":[{"server":"http://a","token":"old","sso":true}]})");
  quillbeck::upsertServer(config, "http://a/", "new", "/r");
  quillbeck::upsertServer(config, "http://b//", "tb", "");
  EXPECT_EQ(compact(config),
            compact(parse(
                R"({"servers":[{"server":"http://a","token":"new","install_root":"/r","sso":true},
                                         {"server":"http://b","token":"tb","install_root":""}]})")));
  EXPECT_EQ(str(quillbeck::findServer(config, "http://b").value("token").toString()), "tb");
  EXPECT_EQ(str(quillbeck::findServer(config, "http://a//").value("token").toString()), "new");
  // Another spelling of the address is the same entry; another port or
  // scheme is another server.
  EXPECT_EQ(str(quillbeck::findServer(config, "HTTP://A:80/").value("token").toString()), "new");
  EXPECT_TRUE(quillbeck::findServer(config, "http://a:8080").isEmpty());
  EXPECT_TRUE(quillbeck::findServer(config, "https://a").isEmpty());
  EXPECT_TRUE(quillbeck::findSubscription(config, "x").isEmpty());

  QJsonObject withSubs =
      parse(R"({"subscriptions":[{"name":"s","server":"http://c/"},{"name":"t","server":""}]})");
  EXPECT_TRUE(quillbeck::ensureServerEntries(withSubs));
  EXPECT_FALSE(quillbeck::ensureServerEntries(withSubs));
  EXPECT_EQ(quillbeck::configServers(withSubs).size(), 1);
  EXPECT_EQ(str(quillbeck::configServers(withSubs)[0].toObject()["server"].toString()), "http://c");
}

TEST(ClientConfig, InstallRootRepointsEverySubscriptionOfTheServer) {
  QJsonObject config = parse(R"({"servers":[{"server":"http://a","token":"ta"}],
    "subscriptions":[{"name":"m","server":"http://a","channel":"game","managed":true,"dir":"/x/game"},
                     {"name":"u","server":"http://a/","channel":"tool","dir":"/x/tool"},
                     {"name":"o","server":"http://b","channel":"game","dir":"/x/other"}]})");
  EXPECT_EQ(quillbeck::setInstallRoot(config, "http://a", "/games"), 2);
  const QJsonArray subs = qbclient::configSubscriptions(config);
  EXPECT_EQ(str(subs[0].toObject()["dir"].toString()), "/games/game");
  EXPECT_EQ(str(subs[1].toObject()["dir"].toString()), "/games/tool");
  EXPECT_EQ(str(subs[2].toObject()["dir"].toString()), "/x/other");
  EXPECT_EQ(str(quillbeck::findServer(config, "http://a")["token"].toString()), "ta");

  // An empty root is the default install root, never the working folder.
  EXPECT_EQ(quillbeck::setInstallRoot(config, "http://b", ""), 1);
  EXPECT_EQ(qbclient::configSubscriptions(config)[2].toObject()["dir"].toString(),
            QDir::homePath() + "/Quillbeck-Builds/game");
  EXPECT_EQ(quillbeck::setInstallRoot(config, "http://new", "/r"), 0);
  EXPECT_EQ(str(quillbeck::findServer(config, "http://new")["install_root"].toString()), "/r");
}

TEST(ClientConfig, RemoveServerTakesItsSubscriptionsAndCountsOwnFavourites) {
  QJsonObject config = parse(R"({"servers":[{"server":"http://a"},{"server":"http://b"}],
    "subscriptions":[{"name":"one","server":"http://a","launch_targets":[{"favorite":true},{"favorite":false},{"favorite":true}],
                      "admin_overrides":{"k":{"favorite":true}}},
                     {"name":"keep","server":"http://b","launch_targets":[{"favorite":true}]},
                     {"name":"two","server":"http://a/"}]})");
  quillbeck::ServerRemoval removal = quillbeck::removeServer(config, "http://a");
  EXPECT_EQ(removal.removedNames, QStringList({"one", "two"}));
  EXPECT_EQ(removal.favoriteCount, 2);
  EXPECT_TRUE(removal.serverRemoved);
  EXPECT_EQ(compact(config), compact(parse(R"({"servers":[{"server":"http://b"}],
    "subscriptions":[{"name":"keep","server":"http://b","launch_targets":[{"favorite":true}]}]})")));
  EXPECT_FALSE(quillbeck::removeServer(config, "http://zzz").serverRemoved);
}

TEST(ClientConfig, PublicChannelSubscriptions) {
  const QJsonObject sub = quillbeck::subscriptionJson(quillbeck::publicChannelSubscription("demo"));
  EXPECT_EQ(str(sub["name"].toString()), "quillbeck-demo");
  EXPECT_EQ(sub["server"].toString(), quillbeck::publicServerUrl());
  EXPECT_TRUE(sub["dir"].toString().endsWith("/builds/demo"));
  EXPECT_EQ(sub["interval_seconds"].toInt(), -1);
  EXPECT_EQ(sub["self_heal"].toInt(), -1);
  QJsonObject config;
  config["subscriptions"] =
      QJsonArray{QJsonObject{{"name", "mine"}, {"server", "http://a"}, {"channel", "demo"}}, sub};
  EXPECT_EQ(str(quillbeck::findPublicChannelSubscription(config, "demo")), "quillbeck-demo");
  EXPECT_EQ(str(quillbeck::findPublicChannelSubscription(config, "other")), "");
}

}  // namespace
