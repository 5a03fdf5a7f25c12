// The commands that read and change the local config.json: config,
// subscribe, unsubscribe, subscriptions, subscription set-*, server
// set-root and set-token; and what they do with a configuration that cannot
// be read or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cstring>
#include <future>

#include "cli_testing.h"
#include "quillbeck/config.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbtest::RunResult;

// Both helpers ask readConfig() again on every call and keep nothing, so a check after a run sees
// what that run stored. A member that is absent comes back as an empty array, and at(0) on it
// gives an empty object instead of a crash.
QJsonArray subs(const Cli& cli) { return cli.readConfig().value("subscriptions").toArray(); }
QJsonArray servers(const Cli& cli) { return cli.readConfig().value("servers").toArray(); }

// The runs share one configuration and build on each other: the values set first are those that
// the later get, list and JSON checks expect, so moving a step changes what the following ones
// must print.
TEST(CliConfig, GetSetAndList) {
  Cli cli;
  RunResult r = cli.run({"config", "get", "server"});
  // A key that is absent is a failure with its text on stderr. The next test holds the other half
  // of the rule: a key that is present but empty succeeds.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "server is not set\n");

  // The server is stored without its trailing "/".
  r = cli.run({"config", "set", "server", "http://team.example/"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "server = http://team.example\n");
  r = cli.run({"--json", "config", "set", "token", "tok-1"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "token = (set)\n");  // text also in JSON mode, never the token

  r = cli.run({"config", "get", "server", "--json"});
  EXPECT_EQ(r.out, "http://team.example\n");
  r = cli.run({"config", "get", "token"});
  EXPECT_EQ(r.out, "tok-1\n");

  // No --name is given, so the subscription is named after its channel, which is why the listing
  // below reads "game: game @ ...". The default interval shows there as "every 60s".
  ASSERT_EQ(cli.run({"subscribe", "http://team.example", "game", "--dir", "/games/game"}).exitCode,
            0);
  const std::string configFile =
      QDir::toNativeSeparators(QString::fromStdString(cli.configFile())).toStdString();
  // The bare word, "list" and "list" with a stray word must print exactly the same text. The stray
  // word is ignored here, whereas "config get server x" is refused in the next test.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"config"}, std::vector<std::string>{"config", "list"},
        std::vector<std::string>{"config", "list", "x"}}) {
    r = cli.run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out,
              "server = http://team.example\ntoken = (set)\n\nSubscriptions:\n"
              "  game: game @ http://team.example -> /games/game  (every 60s, self-heal default)\n"
              "\nConfig file: " +
                  configFile + "\n");
  }
  r = cli.run({"config", "--json"});
  EXPECT_EQ(r.exitCode, 0);
  // The whole output is searched for the token's text first, which catches it under whatever
  // member name it might appear; the member checks below then cover the default token, the
  // subscription and the server's entry one by one.
  EXPECT_EQ(r.out.find("tok-1"), std::string::npos) << r.out;
  const QJsonObject listed = qbcli::jsonLine(r.out);
  EXPECT_EQ(listed.value("server").toString(), "http://team.example");
  EXPECT_FALSE(listed.contains("token"));
  EXPECT_FALSE(listed.value("subscriptions").toArray().at(0).toObject().contains("token"));
  EXPECT_FALSE(listed.value("servers").toArray().at(0).toObject().contains("token"));
  // An absent entry would also pass the check that it has no token, because at(0) of an empty
  // array reads as an empty object. Seeing the address here proves that the entry was really
  // listed.
  EXPECT_EQ(listed.value("servers").toArray().at(0).toObject().value("server").toString(),
            "http://team.example");
}

TEST(CliConfig, EmptyValueIsSetAndUnlistedFormsAreRefused) {
  Cli cli;
  // The empty value is written straight into the file, so that the commands meet a "server" member
  // that exists and holds no text. "config get" then prints just the newline and exits 0, not the
  // "not set" message with exit 1.
  cli.writeConfig(QJsonObject{{"schema_version", 2}, {"server", ""}});
  RunResult r = cli.run({"config", "get", "server"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "\n");
  r = cli.run({"config"});
  EXPECT_NE(r.out.find("server = \ntoken = (not set)\n\nSubscriptions:\n  (none)\n"),
            std::string::npos)
      << r.out;

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // Two styles of refusal are told apart. Wrong usage prints the command's usage on stdout and a
  // message ending in an empty line on stderr; a key that is known to have moved, or is unknown,
  // leaves stdout empty. The moved keys are recognised before surplus arguments are counted, so
  // "download-dir x y" gets the advice and not "unexpected argument". Key names are
  // case-sensitive: "Server" is unknown.
  const std::vector<Case> cases = {
      {{"config", "set", "token"},
       qbcli::usageOf("config set token"),
       "config set token: missing <token>\n\n"},
      {{"config", "get"}, qbcli::usageOf("config get"), "config get: missing server|token\n\n"},
      {{"config", "get", "server", "x"},
       qbcli::usageOf("config get"),
       "config get server: unexpected argument 'x'\n\n"},
      {{"config", "remove", "server"},
       qbcli::usageOf("config"),
       "config: unknown word 'remove' (one of: list, get, set)\n\n"},
      {{"config", "set", "channel", "x"},
       "",
       "'channel' moved into subscriptions - use 'quillbeck subscribe' / 'quillbeck "
       "subscriptions'\n"},
      {{"config", "get", "download-dir", "x", "y", "--json"},
       "",
       "'download-dir' moved into subscriptions - use 'quillbeck subscribe' / 'quillbeck "
       "subscriptions'\n"},
      {{"config", "get", "Server"}, "", "Unknown key 'Server'. Known keys: server, token\n"},
      {{"--json", "config", "set", "colour", "red"},
       "",
       "Unknown key 'colour'. Known keys: server, token\n"},
  };
  // The trace text takes args[1] and the last argument, so each row needs at least two words.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CliSubscribe, StoresTheSubscriptionWithItsValues) {
  Cli cli;
  qbtest::TempDir work("qbsub");
  RunResult r =
      cli.run({"subscribe", "http://team.example/", "stable", "--dir", "rel/games"}, {}, "");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const QJsonObject stored = subs(cli).at(0).toObject();
  // QJsonObject::keys() returns the names sorted, so the expected list is alphabetical and not in
  // the order of writing. It also shows that "token" is stored as a member even when no token was
  // given.
  EXPECT_EQ(stored.keys(), (QStringList{"channel", "dir", "interval_seconds", "name", "self_heal",
                                        "server", "token"}));
  EXPECT_EQ(stored.value("server").toString(), "http://team.example");
  EXPECT_EQ(stored.value("interval_seconds").toInt(), 60);
  // -1 stands for "use the default" and is printed as "self-heal default"; 0, 1 and 2 are none,
  // quick and full, as the settings test further down shows.
  EXPECT_EQ(stored.value("self_heal").toInt(), -1);
  // The folder was given as "rel/games". It has to be stored as an absolute path, since a later
  // command may start in another folder. Only the ending is compared because the front part
  // depends on where the test runs.
  EXPECT_TRUE(QDir::isAbsolutePath(stored.value("dir").toString()));
  EXPECT_TRUE(stored.value("dir").toString().endsWith("/rel/games"));
  EXPECT_EQ(r.out, "Subscribed:\n  stable: stable @ http://team.example -> " +
                       stored.value("dir").toString().toStdString() +
                       "  (every 60s, self-heal default)\n");

  // Name taken; a new name works; values parsed case-insensitively.
  r = cli.run({"subscribe", "http://team.example/", "stable", "--dir", work.str()});
  // The name defaults to the channel, so a second "stable" clashes although its folder is a
  // different one. The refusal must come before anything is stored: the next subscription is
  // expected at index 1.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "A subscription named 'stable' already exists - pick another with --name\n");
  r = cli.run({"--json", "subscribe", "http://team.example/", "stable", "--dir", work.str(),
               "--name", "stable-2", "--interval", "OFF", "--self-heal", " Full ", "--token",
               "tok-s"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("tok-s"), std::string::npos);
  const QJsonObject printed = qbcli::jsonLine(r.out);
  EXPECT_EQ(printed.value("name").toString(), "stable-2");
  // The fallback of -5 tells a missing member from a real 0. "OFF" must give a stored 0, the value
  // for no automatic sync, and plain toInt() would return 0 for an absent member as well.
  EXPECT_EQ(printed.value("interval_seconds").toInt(-5), 0);
  EXPECT_EQ(printed.value("self_heal").toInt(), 2);
  EXPECT_FALSE(printed.contains("token"));
  EXPECT_EQ(subs(cli).at(1).toObject().value("token").toString(), "tok-s");
  // A token given with --token is kept in two places, the new subscription and the entry of its
  // server, though the address was typed with a trailing "/" here.
  EXPECT_EQ(servers(cli).at(0).toObject().value("token").toString(), "tok-s");

  // A new token replaces the one of the server's entry, keeping its root.
  QJsonObject config = cli.readConfig();
  // Qt's JSON containers are values, so changing the entry alone would change a copy. It has to be
  // put back into the array, the array into the object and the object into the file before the
  // next command can see the root.
  QJsonArray entries = config.value("servers").toArray();
  QJsonObject entry = entries.at(0).toObject();
  entry["install_root"] = "/roots/team";
  entries[0] = entry;
  config["servers"] = entries;
  cli.writeConfig(config);
  ASSERT_EQ(cli.run({"subscribe", "http://team.example", "beta", "--dir", work.str(), "--token",
                     "tok-new"})
                .exitCode,
            0);
  // The size check shows that the existing entry was updated in place: the address with and
  // without its trailing "/" is one server, not two.
  ASSERT_EQ(servers(cli).size(), 1);
  EXPECT_EQ(servers(cli).at(0).toObject().value("token").toString(), "tok-new");
  EXPECT_EQ(servers(cli).at(0).toObject().value("install_root").toString(), "/roots/team");

  r = cli.run({"subscriptions"});
  EXPECT_EQ(r.exitCode, 0);
  // Every token stored in this test begins with "tok-", so one search for that prefix covers them
  // all, in the text form here and in the JSON form below.
  EXPECT_EQ(r.out.find("tok-"), std::string::npos);
  EXPECT_NE(r.out.find("stable-2: stable @ http://team.example -> " + work.str() +
                       "  (manual (no auto-sync), self-heal full)\n"),
            std::string::npos)
      << r.out;
  r = cli.run({"subscriptions", "--json"});
  EXPECT_EQ(r.out.find("tok-"), std::string::npos);
  EXPECT_EQ(qbcli::jsonLine(r.out).value("subscriptions").toArray().size(), 3);
}

// Two servers that offer one channel name never share an install folder,
// and no folder lies inside another subscription's.
// A subscription made without a token of its own takes the one that its
// server's entry holds when config.json is changed, not the one it held
// when the command started: a join that stored a new token meanwhile (here
// while the command waited for the file) keeps it, in the entry and in the
// new subscription.
TEST(CliSubscribe, ATokenStoredWhileItWaitedIsTheOneItTakes) {
  Cli cli;
  // Rewrites the whole file with one server entry, so that two calls differ in the token alone.
  // The "invite" member is there to be checked at the end: a subscribe that rebuilt the entry
  // instead of keeping it would lose that member.
  const auto configured = [&](const QString& token) {
    cli.writeConfig(QJsonObject{
        {"schema_version", 2},
        {"servers", QJsonArray{QJsonObject{
                        {"server", "http://team.example"}, {"token", token}, {"invite", true}}}},
        {"subscriptions", QJsonArray{}}});
  };
  configured("first-token");
  qbtest::TempDir work("qbsub");
  // The lock is taken before the command starts. Otherwise the command could finish with
  // "first-token" before the second token is written, and the test would no longer cover the wait.
  qbcli::ConfigLock lock(cli);
  ASSERT_TRUE(lock.held());
  QProcess subscribe;
  ASSERT_TRUE(cli.startWaitingForConfig(
      subscribe, {"subscribe", "http://team.example", "game", "--dir", work.str() + "/game"}))
      << subscribe.readAllStandardError().toStdString();
  // The token is swapped only after the command is known to be waiting and before the lock is let
  // go. An earlier swap would let the command start with the new token, and the result would not
  // show which of the two readings it used.
  configured("renewed-token");
  lock.letGo();
  // With -1 the wait has no time limit, so a slow machine cannot turn this into a failure.
  ASSERT_TRUE(subscribe.waitForFinished(-1));
  EXPECT_EQ(subscribe.exitCode(), 0) << subscribe.readAllStandardError().toStdString();
  const QJsonObject entry = servers(cli).at(0).toObject();
  EXPECT_EQ(entry.value("token").toString().toStdString(), "renewed-token");
  EXPECT_TRUE(entry.value("invite").toBool());
  EXPECT_EQ(subs(cli).at(0).toObject().value("token").toString().toStdString(), "renewed-token");
}

TEST(CliSubscribe, TwoServersNeverShareAFolder) {
  Cli cli;
  qbtest::TempDir work("qbshare");
  const std::string game = (work / "game").string();
  ASSERT_EQ(cli.run({"subscribe", "http://one.example", "game", "--dir", game}).exitCode, 0);
  // Asking for the very folder another server's subscription uses is not an error: the command
  // picks the same path with "-2" added and reports it, so "game" becomes "game-2". The folder is
  // changed in the stored entry too, as checked below.
  RunResult r = cli.run({"subscribe", "http://two.example", "game", "--name", "game-two", "--dir",
                         game, "--interval", "manual"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Subscribed:\n  game-two: game @ http://two.example -> " + game +
                       "-2  (manual (no auto-sync), self-heal default)\n");
  EXPECT_EQ(subs(cli).at(1).toObject().value("dir").toString().toStdString(), game + "-2");

  // A folder inside another subscription's is refused, not renamed, whichever server the new one
  // follows. The count staying at 2 shows that nothing was stored.
  r = cli.run({"subscribe", "http://two.example", "tools", "--dir", game + "/tools"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "the folder " + game + "/tools lies inside the folder of subscription 'game'\n");
  EXPECT_EQ(subs(cli).size(), 2);
}

TEST(CliSubscribe, RefusedArguments) {
  Cli cli;
  const std::string interval = "--interval takes seconds, manual or default";
  // Shared by the rows with "5s" and "-5". The second one also shows that a word beginning with
  // "-" after --interval is taken as its value and not as an unknown option.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"subscribe", "http://s", "c"}, "missing --dir <path>"},
      {{"subscribe", "http://s", "c", "--dir"}, "--dir needs a value"},
      {{"subscribe", "http://s", "--dir", "/d"}, "missing <channel>"},
      {{"subscribe", "http://s", "c", "x", "--dir", "/d"}, "unexpected argument 'x'"},
      {{"subscribe", "http://s", "c", "--dir", "/d", "--interval", "5s"}, interval},
      {{"subscribe", "http://s", "c", "--dir", "/d", "--interval", "-5"}, interval},
      {{"subscribe", "http://s", "c", "--dir", "/d", "--self-heal", "deep"},
       "--self-heal takes none, quick, full or default"},
      {{"subscribe", "http://s", "c", "--dir", "/d", "--force"}, "unknown option '--force'"},
  };
  for (const auto& [args, why] : cases) {
    SCOPED_TRACE(why);
    const RunResult r = cli.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "subscribe: " + why + "\n\n");
    EXPECT_EQ(r.out, qbcli::usageOf("subscribe"));
  }
  // None of the refusals above may create config.json. Since all rows use the same Cli, a single
  // check after the loop covers every one of them.
  EXPECT_FALSE(fs::exists(cli.configFile()));
}

// An install folder named like the state folder beside it would be that
// state folder: neither the channel nor the folder may bear its name.
TEST(CliSubscribe, StateFolderNameIsRefused) {
  Cli cli;
  qbtest::TempDir work("qbstatename");
  const std::string games = (work / "games").string();
  struct Case {
    const char* channel;
    std::string dir;
    std::string err;
  };
  // The first two rows differ in letter case only, so the reserved name is matched without regard
  // to case, while the message always quotes its lower-case form. The third row has an ordinary
  // channel and the name as the last part of the folder; the trailing "/" of the argument does not
  // hide it and is gone from the message.
  const Case cases[] = {
      {".quillbeck", games + "/x",
       "a channel named '.quillbeck' cannot be installed: '.quillbeck' is the name of the install "
       "state folder\n"},
      {".Quillbeck", games + "/x",
       "a channel named '.Quillbeck' cannot be installed: '.quillbeck' is the name of the install "
       "state folder\n"},
      {"game", games + "/.quillbeck/",
       "the folder " + games +
           "/.quillbeck cannot be an install folder: '.quillbeck' is the name of the install state "
           "folder\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel + std::string(" ") + c.dir);
    const RunResult r = cli.run({"subscribe", "http://s", c.channel, "--dir", c.dir});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(fs::exists(cli.configFile()));
  // The refusals must leave the disk alone as well: not even the parent of the wanted folder is
  // made.
  EXPECT_FALSE(fs::exists(work / "games"));
  // A name that only begins like it is a name like any other.
  ASSERT_EQ(cli.run({"subscribe", "http://s", ".quillbeck-tools", "--dir", games + "/t"}).exitCode,
            0);
}

TEST(CliSubscriptions, EmptyListAndLines) {
  Cli cli;
  // With nothing subscribed the list is still a success, and it prints how to add one. The surplus
  // word is ignored.
  RunResult r = cli.run({"subscriptions", "extra"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out,
            "No subscriptions. Add one with:\n  quillbeck subscribe <server> <channel> --dir "
            "<path>\n");
  // Hand-written entries: absent values, a managed one, a level above 2.
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"subscriptions",
       QJsonArray{
           QJsonObject{{"name", "a"}, {"channel", "ca"}, {"server", "http://s"}, {"dir", "/x/a"}},
           QJsonObject{{"name", "b"},
                       {"channel", "cb"},
                       {"server", "http://s"},
                       {"dir", "/x/b"},
                       {"interval_seconds", 2},
                       {"self_heal", 7},
                       {"managed", true}},
           QJsonObject{{"name", "c"},
                       {"channel", "cc"},
                       {"server", "http://s"},
                       {"dir", "/x/c"},
                       {"interval_seconds", 0},
                       {"self_heal", 1}}}}});
  // Entry "a" has neither member, which reads as the global default for both. Entry "b" shows that
  // an interval as short as 2 is printed as stored, and that the out-of-range level 7 is shown as
  // quick. Entry "c" has an explicit 0, which means manual and is not the same as an absent
  // interval.
  r = cli.run({"subscriptions"});
  EXPECT_EQ(r.out,
            "a: ca @ http://s -> /x/a  (the global default, self-heal default)\n"
            "b: cb @ http://s -> /x/b  (every 2s, self-heal quick)  [managed]\n"
            "c: cc @ http://s -> /x/c  (manual (no auto-sync), self-heal quick)\n");
}

TEST(CliSubscriptionSettings, IntervalAndSelfHeal) {
  Cli cli;
  ASSERT_EQ(cli.run({"subscribe", "http://s", "game", "--dir", "/g"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
    const char* member;
    int stored;
  };
  // The rows run in order on one subscription, so "stored" after a refused row is what the last
  // accepted row left. "Manual" stores 0; then 2147483648, one more than the largest 32-bit int,
  // and "+5" are refused and the 0 stays. Likewise the 2 stored by "full" must survive
  // "sometimes", the unknown name and the missing argument. Inserting or moving a row means
  // adjusting the ones after it.
  const std::vector<Case> cases = {
      {{"subscription", "set-interval", "game", "default"},
       0,
       "Subscription 'game' now syncs the global default\n",
       "",
       "interval_seconds",
       -1},
      {{"subscription", "set-interval", "game", "300"},
       0,
       "Subscription 'game' now syncs every 300s\n",
       "",
       "interval_seconds",
       300},
      {{"subscription", "set-interval", "game", "Manual"},
       0,
       "Subscription 'game' now syncs manual (no auto-sync)\n",
       "",
       "interval_seconds",
       0},
      {{"subscription", "set-interval", "game", "2147483648"},
       1,
       "",
       "interval must be a positive number of seconds, 'manual', or 'default'\n",
       "interval_seconds",
       0},
      {{"subscription", "set-interval", "game", "+5"},
       1,
       "",
       "interval must be a positive number of seconds, 'manual', or 'default'\n",
       "interval_seconds",
       0},
      {{"subscription", "set-self-heal", "game", "off"},
       0,
       "Subscription 'game' self-heal check: none\n",
       "",
       "self_heal",
       0},
      {{"subscription", "set-self-heal", "game", "full"},
       0,
       "Subscription 'game' self-heal check: full\n",
       "",
       "self_heal",
       2},
      {{"subscription", "set-self-heal", "game", "sometimes"},
       1,
       "",
       "self-heal must be 'none', 'quick', 'full', or 'default'\n",
       "self_heal",
       2},
      {{"subscription", "set-self-heal", "nope", "quick"},
       1,
       "",
       "no subscription named 'nope'\n",
       "self_heal",
       2},
      {{"subscription", "set-self-heal", "game"},
       1,
       qbcli::usageOf("subscription set-self-heal"),
       "subscription set-self-heal: missing <none|quick|full|default>\n\n",
       "self_heal",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const RunResult r = cli.run(c.args);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // Index 0 is "game", the only subscription. For the row that names "nope" this shows that the
    // change did not land on another entry.
    EXPECT_EQ(subs(cli).at(0).toObject().value(c.member).toInt(), c.stored);
  }
  const RunResult j = cli.run({"subscription", "set-self-heal", "game", "quick", "--json"});
  // The text is compared exactly, which works because QJsonObject writes its members sorted by
  // name: "name" comes before "self_heal" here, and "interval_seconds" before "name" below.
  EXPECT_EQ(j.out, "{\"name\":\"game\",\"self_heal\":1}\n");
  const RunResult k = cli.run({"subscription", "set-interval", "game", "45", "--json"});
  EXPECT_EQ(k.out, "{\"interval_seconds\":45,\"name\":\"game\"}\n");
}

TEST(CliUnsubscribe, RemovesEveryEntryOfThatName) {
  Cli cli;
  qbtest::TempDir install("qbinst");
  qbtest::writeFile(install / "game" / "bin" / "game", "program");
  // The file is written directly because subscribe refuses a name that is taken. The two "game"
  // entries stand around "other", so removing just the first match, or skipping an element while
  // deleting, would leave a wrong list.
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", "http://s"}, {"token", "t"}}}},
      {"subscriptions",
       QJsonArray{QJsonObject{{"name", "game"},
                              {"channel", "a"},
                              {"server", "http://s"},
                              {"dir", QString::fromStdString((install / "game").string())}},
                  QJsonObject{{"name", "other"}, {"channel", "b"}, {"server", "http://s"}},
                  QJsonObject{{"name", "game"}, {"channel", "c"}, {"server", "http://s"}}}}});
  RunResult r = cli.run({"unsubscribe", "game"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Unsubscribed 'game' (installed files stay on disk)\n");
  ASSERT_EQ(subs(cli).size(), 1);
  EXPECT_EQ(subs(cli).at(0).toObject().value("name").toString(), "other");
  // Removing subscriptions leaves the server's entry, and with it the stored token, in place. The
  // program file in the install folder stays too.
  EXPECT_EQ(servers(cli).size(), 1);
  EXPECT_EQ(qbtest::readFile(install / "game" / "bin" / "game"), "program");

  // The first call removed both entries, so the name is unknown now. Even with --json this failure
  // goes to stderr as plain text and stdout stays empty.
  r = cli.run({"unsubscribe", "game", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "No subscription named 'game'\n");
  r = cli.run({"--json", "unsubscribe", "other"});
  EXPECT_EQ(r.out, "{\"unsubscribed\":\"other\"}\n");
  r = cli.run({"unsubscribe"});
  EXPECT_EQ(r.out, qbcli::usageOf("unsubscribe"));
  EXPECT_EQ(r.err, "unsubscribe: missing <name>\n\n");
  r = cli.run({"unsubscribe", "a", "b"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "unsubscribe: unexpected argument 'b'\n\n");
}

TEST(CliServerEntries, SetRootAndSetToken) {
  Cli cli;
  cli.writeConfig(QJsonObject{
      {"schema_version", 2},
      {"subscriptions",
       QJsonArray{
           QJsonObject{
               {"name", "g"}, {"channel", "game"}, {"server", "http://s"}, {"dir", "/old/game"}},
           QJsonObject{
               {"name", "t"}, {"channel", "tools"}, {"server", "http://s/"}, {"dir", "/old/tools"}},
           QJsonObject{{"name", "o"},
                       {"channel", "other"},
                       {"server", "http://o"},
                       {"dir", "/old/other"}}}}});
  RunResult r = cli.run({"server", "set-root", "http://nowhere", "/r"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no such server in the client config: http://nowhere\n");

  // All trailing slashes are dropped before the address is compared and printed. The answer is the
  // same plain sentence with --json.
  r = cli.run({"server", "set-root", "http://s//", "/new/root", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Install root for http://s is now /new/root (2 subscription(s) repointed; nothing "
            "moved - the next sync reuses what is there).\n");
  QJsonArray s = subs(cli);
  // The new folder is the root plus the channel, not the name: subscription "g" follows "game" and
  // gets /new/root/game. The count of 2 in the message matches the two entries of this server.
  EXPECT_EQ(s.at(0).toObject().value("dir").toString(), "/new/root/game");
  EXPECT_EQ(s.at(1).toObject().value("dir").toString(), "/new/root/tools");
  EXPECT_EQ(s.at(2).toObject().value("dir").toString(), "/old/other");

  r = cli.run({"server", "set-token", "http://s/", "tok-9"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Token stored for http://s\n");
  // The array fetched before is a snapshot, so it has to be read again to see what set-token
  // changed.
  s = subs(cli);
  EXPECT_EQ(s.at(0).toObject().value("token").toString(), "tok-9");
  EXPECT_EQ(s.at(1).toObject().value("token").toString(), "tok-9");
  EXPECT_FALSE(s.at(2).toObject().contains("token"));
  const QJsonObject entry = quillbeck::findServer(cli.readConfig(), "http://s");
  EXPECT_EQ(entry.value("token").toString(), "tok-9");
  EXPECT_EQ(entry.value("install_root").toString(), "/new/root");

  // An address that no entry has yet gets a new one with an empty root.
  r = cli.run({"server", "set-token", "http://fresh:8080", "tok-f"});
  EXPECT_EQ(r.exitCode, 0);
  const QJsonObject fresh = quillbeck::findServer(cli.readConfig(), "http://fresh:8080");
  EXPECT_EQ(fresh.value("token").toString(), "tok-f");
  EXPECT_EQ(fresh.value("install_root").toString(), "");

  // Text that is no server address gets no entry: no request would ever
  // use it, and the server it means keeps its one entry. Nor does it become
  // a subscription's server or the default server, which every refusal's
  // advice would then name to set-token, login or join, which refuse it.
  const QByteArray before = QJsonDocument(cli.readConfig()).toJson();
  const struct {
    const char* address;
    const char* why;
  } notAddresses[] = {
      {"s:8080", "it needs http:// or https:// in front, such as http://s:8080"},
      {"http://s/#top", "it has a part a server address has none of (a user name, a ? or a #)"},
      {"http://s/?a=1", "it has a part a server address has none of (a user name, a ? or a #)"},
      {"http://me@s", "it has a part a server address has none of (a user name, a ? or a #)"},
  };
  for (const auto& c : notAddresses) {
    SCOPED_TRACE(c.address);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"server", "set-token", c.address, "tok-x"},
          {"server", "set-root", c.address, "/other/root"},
          {"subscribe", c.address, "game", "--dir", "/other/game", "--token", "tok-x"},
          {"config", "set", "server", c.address}}) {
      // Each of the four commands is tried with each of the four addresses and must answer with
      // the identical message, so the rule for what counts as an address cannot drift apart
      // between them.
      r = cli.run(args);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err,
                "'" + std::string(c.address) + "' is not a server address - " + c.why + "\n");
    }
  }
  // An empty token (a variable a script left unset) blanks neither the
  // entry's token nor the copies its subscriptions keep.
  for (const char* empty : {"", "  "}) {
    SCOPED_TRACE(std::string("token '") + empty + "'");
    r = cli.run({"server", "set-token", "http://s", empty});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err,
              "no token given for http://s - nothing was stored (give the token, or - to read it "
              "from standard input)\n");
  }
  EXPECT_EQ(QJsonDocument(cli.readConfig()).toJson(), before);
}

// A new root never gives a subscription a folder that another one owns,
// lies inside or holds, whichever server that one follows; nothing is saved.
TEST(CliServerEntries, SetRootKeepsEveryFolderToOneSubscription) {
  // Builds a subscription with just the members the folder check needs; the channel decides the
  // folder under the new root and the name appears in the message.
  const auto sub = [](const char* name, const char* channel, const char* server, const char* dir) {
    return QJsonObject{{"name", name}, {"channel", channel}, {"server", server}, {"dir", dir}};
  };
  struct Case {
    const char* name;
    QJsonArray subscriptions;
    const char* server;
    const char* root;
    const char* err;
  };
  // Each row makes one kind of collision. In the first, "game-2" follows channel "game", so root
  // /r would give it /r/game, which belongs to the other server's subscription. In the second the
  // owner stands later in the list, so looking only at earlier entries would miss it. In the third
  // the new folder /r/game lies inside /r. In the fourth both subscriptions would become
  // /new/game: the first one gets it and the second is named in the refusal.
  const Case cases[] = {
      {"a second server's game-2 onto the first server's game",
       {sub("game", "game", "http://a", "/r/game"), sub("game-2", "game", "http://b", "/r/game-2")},
       "http://b",
       "/r",
       "'game-2': the folder /r/game belongs to subscription 'game' - give 'game-2' a folder of "
       "its own\n"},
      {"an earlier subscription onto a later one's folder",
       {sub("x", "tools", "http://a", "/a/tools"), sub("y", "tools", "http://b", "/b/tools")},
       "http://a",
       "/b",
       "'x': the folder /b/tools belongs to subscription 'y' - give 'x' a folder of its own\n"},
      {"into the folder of a subscription",
       {sub("all", "all", "http://a", "/r"), sub("g", "game", "http://b", "/elsewhere/game")},
       "http://b",
       "/r",
       "'g': the folder /r/game belongs to subscription 'all' - give 'g' a folder of its own\n"},
      {"two of one server that follow one channel",
       {sub("game", "game", "http://a", "/r/game"), sub("game-2", "game", "http://a", "/r/game-2")},
       "http://a",
       "/new",
       "'game-2': the folder /new/game belongs to subscription 'game' - give 'game-2' a folder of "
       "its own\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cli cli;
    cli.writeConfig(QJsonObject{{"schema_version", 2}, {"subscriptions", c.subscriptions}});
    // Read back before the command runs, so both sides of the final comparison went through the
    // same reader. In the fourth row this also proves that the first subscription was not moved
    // before the second one failed.
    const QJsonObject before = cli.readConfig();
    RunResult r = cli.run({"server", "set-root", c.server, c.root});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(cli.readConfig(), before);
  }
}

// A configuration folder that is a file, or a config.json that is a folder:
// reads give the empty configuration, saves fail with the program's message.
// A new account: the default configuration folder and every missing folder
// above it are made, readable by their owner only.
TEST(CliConfig, FirstWriteMakesTheDefaultFolder) {
  for (const bool haveConfigFolder : {false, true}) {
    SCOPED_TRACE(haveConfigFolder ? "~/.config there" : "no ~/.config");
    qbtest::TempDir home("qbhome");
    if (haveConfigFolder) fs::create_directories(home / ".config");
    // The program is started directly with its own environment: HOME points at the temporary
    // folder and the two other variables are empty, which must count as not set, so the default
    // place under ~/.config is used and never the real one of the user running the tests.
    const RunResult r =
        qbtest::run({qbcli::programPath(), "config", "set", "server", "http://h"},
                    {{"HOME", home.str()}, {"XDG_CONFIG_HOME", ""}, {"QUILLBECK_CONFIG_DIR", ""}});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "server = http://h\n");
    const fs::path file = home / ".config/Quillbeck/Quillbeck/config.json";
    EXPECT_NE(qbtest::readFile(file).find("\"server\": \"http://h\""), std::string::npos);
    // Only the two folders that the command makes in both rounds are checked. ~/.config is left
    // out because in the second round the test made it itself, with whatever permissions the umask
    // gives.
    for (const fs::path& folder : {file.parent_path(), file.parent_path().parent_path()}) {
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    }
  }
}

TEST(CliConfig, UnwritableConfigurationEndsWithTwo) {
  qbtest::TempDir work("qbbad");
  qbtest::writeFile(work / "plain-file", "not a folder");
  fs::create_directories(work / "cfg" / "config.json");
  struct Place {
    std::string dir;
    std::string path;
    std::string why;
  };
  // The configuration folder is itself a regular file, so the system answers ENOTDIR for any path
  // below it. The expected reason comes from strerror, so it follows the wording of the C library
  // in use.
  for (const Place& place :
       {Place{(work / "plain-file").string(), (work / "plain-file" / "config.json").string(),
              std::strerror(ENOTDIR)}}) {
    SCOPED_TRACE(place.dir);
    auto run = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv{qbcli::programPath()};
      argv.insert(argv.end(), args.begin(), args.end());
      return qbtest::run(argv, {{"QUILLBECK_CONFIG_DIR", place.dir}, {"QUILLBECK_TOKEN", ""}});
    };
    // A command that only reads takes the unreachable file for an empty configuration and
    // succeeds, while the commands below that must save fail with exit 2.
    RunResult r = run({"subscriptions"});
    EXPECT_EQ(r.exitCode, 0);
    const std::string message = "could not write " + place.path + ": " + place.why;
    r = run({"config", "set", "server", "http://s"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, message + "\n");
    r = run({"subscribe", "http://s", "c", "--dir", "/d"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, message + "\n");
    r = run({"--json", "server", "set-token", "http://s", "t"});
    EXPECT_EQ(r.exitCode, 2);
    // With --json the same message moves from stderr into an "error" member on stdout.
    EXPECT_EQ(r.out, "{\"error\":\"" + message + "\"}\n");
  }
  EXPECT_EQ(qbtest::readFile(work / "plain-file"), "not a folder");
}

// A config.json that is there but cannot be read, or is no regular file,
// is neither taken for an empty configuration nor replaced: every command
// fails with the reason (exit 2) and the file stays as it was. A pipe in its
// place does not hold the command.
TEST(CliConfig, AConfigurationThatCannotBeReadStopsEveryCommand) {
  const std::string kept =
      "{\"schema_version\": 2, \"server\": \"http://kept\", \"token\": \"t0k\"}\n";
  // The superuser reads any file: the unreadable file is then read by a
  // program started as another user.
  const bool root = ::geteuid() == 0;
  // Each kind decides how the file is set up, what the message must say and how the file is
  // checked afterwards, so a new kind needs a place in both switches below.
  enum class Kind { Unreadable, Folder, Pipe, Device, VersionAsText, NoObject };
  struct Case {
    const char* label;
    Kind kind;
    std::string why;  // after "<path>"
  };
  const Case cases[] = {
      {"no read permission", Kind::Unreadable, std::string(": ") + std::strerror(EACCES)},
      {"a folder", Kind::Folder, " is not a file"},
      {"a pipe", Kind::Pipe, " is not a file"},
      {"a link to a device", Kind::Device, " is not a file"},
      // Read as the old layout, it would lose its servers and tokens at the
      // first change.
      {"a version that is text", Kind::VersionAsText,
       " is not a valid configuration (\"schema_version\" is not a whole number) - correct it "
       "or move it aside"},
      {"no JSON object", Kind::NoObject,
       " is not a valid configuration (not a JSON object) - correct it or move it aside"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qbtest::TempDir work("qbunread");
    const fs::path dir = work / "cfg";
    const fs::path file = dir / "config.json";
    fs::create_directories(dir);
    // A pipe without a writer blocks whoever opens it for reading, and /dev/zero never ends. Under
    // "timeout" such a command is stopped after 60 seconds and shows up as a wrong exit code
    // instead of hanging the whole run.
    std::vector<std::string> prefix{"timeout", "60"};
    switch (c.kind) {
      case Kind::Unreadable:
        qbtest::writeFile(file, kept);
        fs::permissions(file, fs::perms::none);
        if (root) {
          // The other user must be able to pass through the temporary folder to reach the
          // configuration, hence the execute bit for others. The folder and the file are handed to
          // that user, so the file's empty permissions are the one thing that stops the read.
          fs::permissions(work.path(), fs::perms::owner_all | fs::perms::others_exec);
          ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
          ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
          prefix.insert(prefix.end(),
                        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        }
        break;
      case Kind::Folder:
        fs::create_directories(file / "inner");
        break;
      case Kind::Pipe:
        ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        break;
      case Kind::Device:
        // The link itself is harmless to look at, so the program has to judge what the link leads
        // to.
        fs::create_symlink("/dev/zero", file);
        break;
      case Kind::VersionAsText:
        qbtest::writeFile(file, R"({"schema_version": "2", "servers": [{"server": "http://kept",)"
                                R"( "token": "t0k"}]})");
        break;
      case Kind::NoObject:
        // Wraps the valid object in an array: the text still parses as JSON, but its outermost
        // value is no object, which separates this case from a syntax error.
        qbtest::writeFile(file, "[" + kept + "]");
        break;
    }
    // Only the two text cases are read here. Reading the pipe or the device would block or never
    // end, a folder has no content, and the unreadable file is compared with "kept" instead.
    const std::string before =
        c.kind == Kind::VersionAsText || c.kind == Kind::NoObject ? qbtest::readFile(file) : "";
    const std::string message =
        (c.kind == Kind::Unreadable ? "could not read " : "") + file.string() + c.why;
    auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
      std::vector<std::string> argv = prefix;
      argv.push_back(qbcli::programPath());
      argv.insert(argv.end(), args.begin(), args.end());
      return qbtest::run(argv, {{"QUILLBECK_CONFIG_DIR", dir.string()}, {"QUILLBECK_TOKEN", ""}},
                         input);
    };
    // Readers and writers are mixed on purpose: a reader must not report an empty configuration,
    // and a writer must not replace the file. All of them have to give the same message.
    const std::vector<std::vector<std::string>> commands{
        {"config", "list"},
        {"config", "get", "server"},
        {"config", "set", "server", "http://other"},
        {"subscriptions"},
        {"subscribe", "http://s", "c", "--dir", (work / "inst").string()},
        {"server", "set-token", "http://s", "t"},
    };
    for (const auto& args : commands) {
      SCOPED_TRACE(args.front());
      const RunResult r = run(args);
      EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, message + "\n");
    }
    const RunResult json = run({"--json", "config", "list"});
    EXPECT_EQ(json.exitCode, 2);
    EXPECT_EQ(qbcli::jsonLine(json.out).value("error").toString().toStdString(), message);
    switch (c.kind) {
      case Kind::Unreadable:
        // Reading rights are given back first, because without them an ordinary user running the
        // tests could not read the file to compare it.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(qbtest::readFile(file), kept);
        break;
      case Kind::Folder:
        EXPECT_TRUE(fs::is_directory(file / "inner"));
        break;
      case Kind::Pipe:
        EXPECT_TRUE(fs::is_fifo(file));
        break;
      case Kind::Device:
        EXPECT_TRUE(fs::is_symlink(file));
        break;
      case Kind::VersionAsText:
      case Kind::NoObject:
        EXPECT_EQ(qbtest::readFile(file), before);
        break;
    }
    // The subscribe above must not have made its install folder, and the file must not have been
    // moved aside under another name, either of which the file's own check would not show.
    EXPECT_FALSE(fs::exists(work / "inst"));
    EXPECT_FALSE(fs::exists(dir / "config.json.bad"));
  }
}

}  // namespace

namespace {

// The names of a folder's items, sorted.
std::vector<std::string> namesIn(const fs::path& folder) {
  // directory_iterator gives the items in no fixed order, so they are sorted to be comparable with
  // a written list. Names beginning with a dot are included, which lets the callers notice any
  // left-over file.
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// A file of this layout that says a version below 2 (written by hand or by
// a tool) is not the old single-server layout: its servers, tokens and
// subscriptions survive the next write, and no migration copy is made.
TEST(CliConfig, AVersionBelowTwoOfThisLayoutKeepsEveryServerAndToken) {
  for (const int version : {0, -1, 1}) {
    SCOPED_TRACE(version);
    Cli cli;
    // The default, the server and the subscription each hold a different token, so the checks
    // below can tell which of the three survived and that none was copied over another.
    cli.writeConfig(
        QJsonObject{{"schema_version", version},
                    {"server", "http://team.example"},
                    {"token", "the-default-token"},
                    {"servers", QJsonArray{QJsonObject{{"server", "http://team.example"},
                                                       {"token", "server-token"},
                                                       {"install_root", "/games"}}}},
                    {"subscriptions", QJsonArray{QJsonObject{{"name", "game"},
                                                             {"server", "http://team.example"},
                                                             {"channel", "game"},
                                                             {"dir", "/games/game"},
                                                             {"token", "subscription-token"}}}}});
    RunResult r = cli.run({"config", "set", "server", "http://team.example:8080"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const QJsonObject config = cli.readConfig();
    // The write also corrects the version to 2. For the version it replaced, 0, -1 or 1, no
    // migration takes place, because the file already has the "servers" and "subscriptions" of the
    // new layout.
    EXPECT_EQ(config["schema_version"].toInt(), 2);
    EXPECT_EQ(config["token"].toString(), "the-default-token");
    ASSERT_EQ(servers(cli).size(), 1);
    EXPECT_EQ(servers(cli).at(0).toObject()["token"].toString(), "server-token");
    ASSERT_EQ(subs(cli).size(), 1);
    EXPECT_EQ(subs(cli).at(0).toObject()["token"].toString(), "subscription-token");
    r = cli.run({"subscriptions"});
    EXPECT_NE(r.out.find("game @ http://team.example"), std::string::npos) << r.out;
    // The exact list of names proves that no "config.json.before-migration" was made; the lock
    // file is expected to stay after a write.
    EXPECT_EQ(namesIn(cli.config().dir().toStdString()),
              (std::vector<std::string>{"config.json", "config.json.lock"}));
  }
}

// The old single-server layout is migrated at its first write, which drops
// what it held beside its server (its token): the file as it was is kept
// first, readable by its owner only, once per content.
TEST(CliConfig, AMigrationKeepsTheFileAsItWas) {
  Cli cli;
  const fs::path folder = cli.config().dir().toStdString();
  const std::string old =
      R"({"server": "http://old.example", "channel": "game", "download-dir": "/dl", )"
      R"("token": "old-token"})";
  qbtest::writeFile(cli.configFile(), old);
  // Any command that writes triggers the migration, here one that sets the very token the old file
  // held. That makes the copy the only place where "old-token" is still found.
  RunResult r = cli.run({"config", "set", "token", "new-token"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fs::path copy = folder / "config.json.before-migration";
  EXPECT_EQ(qbtest::readFile(copy), old);
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(subs(cli).size(), 1);
  // The old server, channel and download folder become one subscription, whose folder is the
  // download folder plus the channel: "/dl" and "game" give "/dl/game".
  EXPECT_EQ(subs(cli).at(0).toObject()["dir"].toString(), "/dl/game");

  // Written in the new layout now: no further copy.
  r = cli.run({"config", "set", "token", "newer-token"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(namesIn(folder),
            (std::vector<std::string>{"config.json", "config.json.before-migration",
                                      "config.json.lock"}));
  // Another old file later: its copy goes beside the first, which stays.
  const std::string other = R"({"server": "http://other.example", "token": "other-token"})";
  // Puts a different old-layout file in place of the migrated one. As the first copy's name is
  // taken by other content, the next copy gets "-2" and the first must not be overwritten.
  qbtest::writeFile(cli.configFile(), other);
  r = cli.run({"config", "set", "token", "t"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbtest::readFile(copy), old);
  EXPECT_EQ(qbtest::readFile(folder / "config.json.before-migration-2"), other);

  // No copy can be made (a full disk): nothing is migrated, the file stays.
  const std::string third = R"({"server": "http://third.example", "token": "third-token"})";
  qbtest::writeFile(cli.configFile(), third);
  // The failure comes as EFBIG, which the system gives for a write past a file size limit. The
  // copy is made before config.json is touched, so the message names the copy that could not be
  // written, config.json keeps its old content and no partial copy remains.
  r = cli.runOnFullDisk(8, {"config", "set", "token", "t"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "could not write " + (folder / "config.json.before-migration-3").string() +
                       ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(qbtest::readFile(cli.configFile()), third);
  EXPECT_FALSE(fs::exists(folder / "config.json.before-migration-3"));
}

// quillbeck killed between the moves of a config.json write (strace ends it
// at the step named): the new file it left beside config.json holds every
// token, so it is readable by its owner only, and the next start removes it
// while config.json stays as it was.
TEST(CliConfig, AWriteKilledHalfWayLeavesNoCopyOfTheTokens) {
  for (const char* step : {"fsync", "rename"}) {
    SCOPED_TRACE(step);
    Cli cli;
    const fs::path folder = cli.config().dir().toStdString();
    const QJsonObject stored{{"schema_version", 2},
                             {"servers", QJsonArray{QJsonObject{{"server", "http://team.example"},
                                                                {"token", "server-token"}}}}};
    cli.writeConfig(stored);
    const std::string before = qbtest::readFile(cli.configFile());
    // The C library may carry out a rename through any of these three system calls, so all are
    // traced for that step; "fsync" needs only its own name.
    const std::string calls = step == std::string("rename") ? "rename,renameat,renameat2" : step;
    // strace kills the program at the first matching call. At "fsync" the new file is written but
    // not yet moved; at "rename" the move has been asked for but not done. Its trace goes to
    // /dev/null, so that stderr holds only messages and can be searched below.
    std::vector<std::string> argv = {"strace",
                                     "-f",
                                     "-qq",
                                     "-o",
                                     "/dev/null",
                                     "-e",
                                     "trace=" + calls,
                                     "-e",
                                     "inject=" + calls + ":signal=SIGKILL:when=1",
                                     "--",
                                     qbcli::programPath(),
                                     "config",
                                     "set",
                                     "token",
                                     "typed-token"};
    const RunResult killed = qbtest::run(
        argv,
        {{"QUILLBECK_CONFIG_DIR", cli.config().dir().toStdString()}, {"QUILLBECK_TOKEN", ""}});
    // Exit code 127 means that strace was not found, and a PTRACE message that the system does not
    // allow tracing, as in some containers. Either way nothing was tested, so the test is skipped
    // and not failed.
    if (killed.err.find("PTRACE") != std::string::npos || killed.exitCode == 127)
      GTEST_SKIP() << "strace cannot trace here: " << killed.err;
    EXPECT_NE(killed.exitCode, 0);
    std::vector<std::string> left;
    // The name of the new file is not assumed: whatever is there beside config.json and its lock
    // counts as left over, and it must be exactly one file.
    for (const std::string& name : namesIn(folder)) {
      if (name != "config.json" && name != "config.json.lock") left.push_back(name);
    }
    ASSERT_EQ(left.size(), 1u) << ::testing::PrintToString(left);
    const fs::path copy = folder / left.front();
    // Finding the stored server token shows that the left file carries real secrets, which is what
    // makes the check of its permissions matter.
    EXPECT_NE(qbtest::readFile(copy).find("server-token"), std::string::npos);
    EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(qbtest::readFile(cli.configFile()), before);

    // A command that only reads is a start too.
    const RunResult r = cli.run({"config", "get", "token"});
    // Exit 1 says that no default token is set: "typed-token" never reached config.json, and the
    // token of the server's entry is not taken in its place. The same run must already have
    // removed the left file.
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"config.json", "config.json.lock"}));
    EXPECT_EQ(qbtest::readFile(cli.configFile()), before);
  }
}

// Starts that clear what killed writers left, beside writes under way: a
// start never takes a writer's new file, so every write lands and nothing is
// left beside config.json.
TEST(CliConfig, StartsBesideWritesUnderWayLoseNoWrite) {
  Cli cli;
  const fs::path folder = cli.config().dir().toStdString();
  // Makes config.json before the parallel runs begin, so that they all work on an existing file.
  ASSERT_EQ(cli.run({"config", "set", "server", "http://team.example"}).exitCode, 0);
  std::vector<std::future<RunResult>> runs;
  // Twelve writers are mixed with twelve readers, whose start is what clears left-over files. The
  // folders must not lie inside one another or subscribe would refuse them; /games/c1 and
  // /games/c10 begin alike but are siblings.
  for (int i = 0; i < 12; ++i) {
    // The counter is captured by value because the loop changes it while the task runs. The Cli is
    // shared by reference, which holds because it was declared before the futures: they are
    // destroyed first, and a future from std::async waits for its task.
    runs.push_back(std::async(std::launch::async, [&cli, i] {
      return cli.run({"subscribe", "http://team.example", "c" + std::to_string(i), "--dir",
                      "/games/c" + std::to_string(i)});
    }));
    runs.push_back(std::async(std::launch::async, [&cli] { return cli.run({"subscriptions"}); }));
  }
  // Every result is collected before the file is looked at. get() waits for its run, so afterwards
  // no writer can still be holding a new file beside config.json.
  for (auto& run : runs) {
    const RunResult r = run.get();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }
  // Each subscribe reads the file, adds its entry and writes the whole file back. Two that
  // overlapped without waiting for each other, or one whose new file was removed by a start, would
  // leave fewer than 12.
  EXPECT_EQ(subs(cli).size(), 12);
  EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"config.json", "config.json.lock"}));
}
