// config.json as records: the writer keeps what it does not know, a new
// subscription gets its defaults and a folder of its own whatever server it
// belongs to, and two processes that change the file at once lose nothing.
#include "quillbeck/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <algorithm>
#include <future>

#include "client_testing.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config.h"
#include "quillbeck/reconciler.h"

namespace {

using qbclient::compact;
using qbclient::modeOf;
using qbclient::str;

QJsonObject parse(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

TEST(ConfigRecords, WriterKeepsWhatItDoesNotKnow) {
  const std::string text =
      R"({"schema_version":2,"server":"http://s","theme":"light","window":{"w":3},)"
      R"("servers":[{"server":"http://s","token":"t","install_root":"/r","sso":true}],)"
      R"("subscriptions":[{"name":"g","server":"http://s","channel":"g","dir":"/r/g",)"
      R"("launch_targets":[{"label":"Play","favorite":true}],"pinned":1},)"
      R"({"name":"h","server":"http://s","channel":"h","dir":"/r/h","interval_seconds":0,)"
      R"("self_heal":2,"token":"x","managed":true}]})";
  const QJsonObject original = parse(text);
  quillbeck::Config config = quillbeck::parseConfig(original);
  EXPECT_EQ(compact(quillbeck::configJson(config)), compact(original));

  ASSERT_EQ(config.subscriptions.size(), 2);
  EXPECT_EQ(config.subscriptions[0].intervalSeconds, -1);
  EXPECT_EQ(config.subscriptions[1].intervalSeconds, 0);
  EXPECT_EQ(config.subscriptions[1].selfHeal, 2);
  EXPECT_TRUE(config.subscriptions[1].managed);
  EXPECT_EQ(str(config.servers[0].installRoot), "/r");

  // A member changed from its default is written; the others stay absent.
  config.subscriptions[0].intervalSeconds = 300;
  const QJsonObject first =
      quillbeck::configJson(config).value("subscriptions").toArray().at(0).toObject();
  EXPECT_EQ(compact(first),
            R"({"channel":"g","dir":"/r/g","interval_seconds":300,)"
            R"("launch_targets":[{"favorite":true,"label":"Play"}],"name":"g","pinned":1,)"
            R"("server":"http://s"})");
}

TEST(ConfigRecords, ThemeAndEngineAreReadAndWrittenAsTheirMembers) {
  struct Case {
    const char* what;
    std::string file;
    QString theme;   // as read
    QString engine;  // of the one subscription, as read
    QString setTheme;
    QString setEngine;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"absent stays absent", R"({"schema_version":2,"subscriptions":[{"name":"g"}]})", "", "", "",
       "", R"({"schema_version":2,"subscriptions":[{"name":"g"}]})"},
      {"read and kept",
       R"({"schema_version":2,"theme":"Light","subscriptions":[{"engine":"varn","name":"g"}]})",
       "Light", "varn", "Light", "varn",
       R"({"schema_version":2,"subscriptions":[{"engine":"varn","name":"g"}],"theme":"Light"})"},
      {"set where absent", R"({"schema_version":2,"subscriptions":[{"name":"g"}]})", "", "",
       "light", "wendle",
       R"({"schema_version":2,"subscriptions":[{"engine":"wendle","name":"g"}],"theme":"light"})"},
      {"not a string is kept",
       R"({"schema_version":2,"theme":1,"subscriptions":[{"engine":[],"name":"g"}]})", "", "", "",
       "", R"({"schema_version":2,"subscriptions":[{"engine":[],"name":"g"}],"theme":1})"},
      {"not a string replaced when set",
       R"({"schema_version":2,"theme":1,"subscriptions":[{"engine":[],"name":"g"}]})", "", "",
       "dark", "varn",
       R"({"schema_version":2,"subscriptions":[{"engine":"varn","name":"g"}],"theme":"dark"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quillbeck::Config config = quillbeck::parseConfig(parse(c.file));
    EXPECT_EQ(config.theme, c.theme);
    ASSERT_EQ(config.subscriptions.size(), 1);
    EXPECT_EQ(config.subscriptions[0].engine, c.engine);
    config.theme = c.setTheme;
    config.subscriptions[0].engine = c.setEngine;
    EXPECT_EQ(compact(quillbeck::configJson(config)), c.written);
  }

  // A member changed in the stored document of a record whose typed member
  // is empty is written as changed.
  {
    quillbeck::Config config =
        quillbeck::parseConfig(parse(R"({"schema_version":2,"subscriptions":[{"name":"g"}]})"));
    config.stored["theme"] = "light";
    config.subscriptions[0].stored["engine"] = "varn";
    EXPECT_EQ(
        compact(quillbeck::configJson(config)),
        R"({"schema_version":2,"subscriptions":[{"engine":"varn","name":"g"}],"theme":"light"})");
  }

  // A new subscription holds no engine until one is set.
  quillbeck::Config config;
  quillbeck::Subscription sub;
  sub.name = "n";
  sub.dir = "/r/n";
  sub.channel = "n";
  QString error;
  ASSERT_TRUE(quillbeck::addSubscription(config, sub, error)) << str(error);
  EXPECT_FALSE(quillbeck::configJson(config)
                   .value("subscriptions")
                   .toArray()
                   .at(0)
                   .toObject()
                   .contains("engine"));
}

// An older client kept one server under two spellings, each entry with a
// token and subscriptions. A new token for the server, under any spelling,
// leaves one entry (the first, with every member it lacked from the other)
// and every subscription of either spelling on that token and address.
TEST(ConfigRecords, ANewTokenMakesTwoSpellingsOfAServerOneEntry) {
  const std::string text =
      R"({"schema_version":2,"servers":[)"
      R"({"server":"http://127.0.0.1:8080","token":"old-1","install_root":""},)"
      R"({"server":"http://other","token":"keep"},)"
      R"({"server":"HTTP://127.0.0.1:8080/","token":"old-2","install_root":"/r","note":"n"}],)"
      R"("subscriptions":[{"name":"a","server":"http://127.0.0.1:8080","channel":"a","token":"old-1"},)"
      R"({"name":"b","server":"HTTP://127.0.0.1:8080/","channel":"b","token":"old-2"},)"
      R"({"name":"c","server":"http://other","channel":"c","token":"keep"}]})";
  for (const char* spelling : {"http://127.0.0.1:8080", "http://[::ffff:127.0.0.1]:8080/"}) {
    SCOPED_TRACE(spelling);
    quillbeck::Config config = quillbeck::parseConfig(parse(text));
    // The second spelling's own token goes: the caller is told which.
    EXPECT_EQ(quillbeck::storeServerToken(config, spelling, "new", quillbeck::TokenSource::Invite),
              QStringList{"HTTP://127.0.0.1:8080/"});
    ASSERT_EQ(config.servers.size(), 2);
    const quillbeck::ServerEntry& entry = config.servers.at(0);
    EXPECT_EQ(str(entry.server), "http://127.0.0.1:8080");
    EXPECT_EQ(str(entry.token), "new");
    EXPECT_EQ(str(entry.installRoot), "/r");
    EXPECT_TRUE(entry.invite);
    EXPECT_EQ(str(quillbeck::serverEntryJson(entry).value("note").toString()), "n");
    EXPECT_EQ(str(config.servers.at(1).token), "keep");
    for (const quillbeck::Subscription& sub : config.subscriptions) {
      SCOPED_TRACE(str(sub.name));
      const bool ours = sub.name != "c";
      EXPECT_EQ(str(sub.token), ours ? "new" : "keep");
      EXPECT_EQ(str(sub.server), ours ? "http://127.0.0.1:8080" : "http://other");
    }
  }
}

// The identity a server proved is the entry's "server_id": read and
// written as that member, written only once known, so that an entry of an
// older client stays as it was and older clients read past the member.
TEST(ConfigRecords, AServersIdentityIsAMemberOfItsEntry) {
  const std::string id(64, 'e');
  const QJsonObject known =
      parse(R"({"server":"http://s","token":"t","install_root":"","server_id":")" + id + R"("})");
  EXPECT_EQ(str(quillbeck::parseServerEntry(known).serverId), id);
  EXPECT_EQ(quillbeck::serverEntryJson(quillbeck::parseServerEntry(known)), known);

  const QJsonObject older = parse(R"({"server":"http://s","token":"t","install_root":""})");
  quillbeck::ServerEntry entry = quillbeck::parseServerEntry(older);
  EXPECT_TRUE(entry.serverId.isEmpty());
  EXPECT_EQ(quillbeck::serverEntryJson(entry), older);
  entry.serverId = QString::fromStdString(id);
  QJsonObject expected = older;
  expected["server_id"] = QString::fromStdString(id);
  EXPECT_EQ(quillbeck::serverEntryJson(entry), expected);

  // The document around it stays schema 2.
  quillbeck::Config config = quillbeck::parseConfig(parse(R"({"schema_version":2})"));
  config.servers.append(entry);
  const QJsonObject written = quillbeck::configJson(config);
  EXPECT_EQ(written.value("schema_version").toInt(), 2);
  EXPECT_EQ(written.value("servers").toArray().at(0).toObject(), expected);
}

// A change that drops something a person may still need keeps config.json
// as it was beside it first (owner-only, "-2" beside an earlier copy of other
// bytes); a change that asks for none leaves none, and when the copy cannot
// be written nothing is.
TEST(ConfigStore, AChangeThatAsksKeepsACopyOfTheFileBeforeIt) {
  qbtest::TempDir temp("qbstore");
  const QString base = QString::fromStdString(temp.str());
  const quillbeck::ConfigStore store(base + "/config.json");
  const auto setServer = [&](const QString& server, bool keep, QString* copy, QString* error) {
    return store.updateKeepingCopy(
        [&](quillbeck::Config& config, bool& keepCopy) {
          config.server = server;
          keepCopy = keep;
          return true;
        },
        "before-merge", copy, error);
  };
  QString copy, error;
  ASSERT_TRUE(setServer("http://one", false, &copy, &error)) << str(error);
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_FALSE(QFileInfo::exists(base + "/config.json.before-merge"));
  const std::string one = qbtest::readFile(str(store.path()));
  ASSERT_TRUE(setServer("http://two", true, &copy, &error)) << str(error);
  EXPECT_EQ(str(copy), str(base + "/config.json.before-merge"));
  EXPECT_EQ(qbtest::readFile(str(copy)), one);
  EXPECT_EQ(modeOf(copy), 0600);
  const std::string two = qbtest::readFile(str(store.path()));
  ASSERT_TRUE(setServer("http://three", true, &copy, &error)) << str(error);
  EXPECT_EQ(str(copy), str(base + "/config.json.before-merge-2"));
  EXPECT_EQ(qbtest::readFile(str(copy)), two);

  // A copy that cannot be written (a full disk): nothing is written.
  const std::string three = qbtest::readFile(str(store.path()));
  {
    qbtest::FileSizeLimit full(8);
    EXPECT_FALSE(setServer("http://four", true, &copy, &error));
  }
  EXPECT_EQ(str(error),
            str("could not write " + base + "/config.json.before-merge-3: File too large"));
  EXPECT_EQ(qbtest::readFile(str(store.path())), three);
  EXPECT_FALSE(QFileInfo::exists(base + "/config.json.before-merge-3"));
}

TEST(ConfigStore, UpdateMakesEveryMissingFolderOwnerOnly) {
  qbtest::TempDir temp("qbstore");
  const QString base = QString::fromStdString(temp.str());
  const quillbeck::ConfigStore store(base + "/a/b/c/config.json");
  QString error;
  ASSERT_TRUE(store.update(
      [](quillbeck::Config& config) {
        config.server = "http://h";
        return true;
      },
      &error))
      << str(error);
  for (const char* folder : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(base + folder), 0700);
  EXPECT_EQ(modeOf(store.path()), 0600);
  EXPECT_EQ(compact(quillbeck::configJson(store.read())),
            R"({"schema_version":2,"server":"http://h","subscriptions":[]})");

  // A change that declines leaves the file as it is.
  ASSERT_TRUE(store.update([](quillbeck::Config& config) {
    config.server = "http://other";
    return false;
  }));
  EXPECT_EQ(str(store.read().server), "http://h");
}

TEST(ConfigStore, TwoProcessesAddingAtOnceKeepEveryChange) {
  qbclient::ConfigDir cfg;
  auto writer = [](const char* prefix) {
    return std::async(std::launch::async, [prefix] {
      return qbtest::run({qbtest::inBuild(QB_CONFIG_WRITER_PATH), "http://s", prefix, "50"});
    });
  };
  auto first = writer("one");
  auto second = writer("two");
  const qbtest::RunResult a = first.get();
  const qbtest::RunResult b = second.get();
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;

  const quillbeck::Config config = quillbeck::ConfigStore().read();
  QSet<QString> names;
  QSet<QString> folders;
  for (const quillbeck::Subscription& s : config.subscriptions) {
    names.insert(s.name);
    folders.insert(s.dir);
  }
  EXPECT_EQ(config.subscriptions.size(), 100);
  EXPECT_EQ(names.size(), 100);
  EXPECT_EQ(folders.size(), 100);
  for (int n = 0; n < 50; ++n) {
    EXPECT_TRUE(names.contains(QString("one-%1").arg(n))) << n;
    EXPECT_TRUE(names.contains(QString("two-%1").arg(n))) << n;
  }
}

TEST(AddSubscription, FolderIsNeverAnotherSubscriptionsFolder) {
  const QJsonObject start = parse(
      R"({"schema_version":2,"servers":[{"server":"http://one","token":"t1","install_root":"/r"},)"
      R"({"server":"http://two","token":"t2","install_root":"/r"}],)"
      R"("subscriptions":[{"name":"a","server":"http://one","channel":"game","dir":"/r/game"},)"
      R"({"name":"tool","server":"http://one","channel":"tool","dir":"/elsewhere/tool"}]})");
  struct Case {
    const char* label;
    const char* server;
    const char* channel;
    const char* name;  // "" = chosen
    const char* dir;   // "" = below the server's root
    const char* wantName;
    const char* wantDir;
    const char* wantError;  // "" = added
  };
  const Case cases[] = {
      {"another server, same channel", "http://two", "game", "", "", "game-2", "/r/game-2", ""},
      {"same server, same channel", "http://one/", "game", "", "", "game-2", "/r/game-2", ""},
      {"a name of its own keeps it", "http://two", "game", "mine", "", "mine", "/r/game-2", ""},
      {"a free channel folder", "http://two", "demo", "", "", "demo", "/r/demo", ""},
      {"a given folder that is taken", "http://two", "game", "g2", "/r/game", "g2", "/r/game-2",
       ""},
      {"a given folder that holds one", "http://two", "x", "", "/r", "x", "/r-2", ""},
      {"a given folder inside one", "http://two", "x", "", "/r/game/sub", "", "",
       "the folder /r/game/sub lies inside the folder of subscription 'a'"},
      {"a name that is taken", "http://two", "x", "a", "", "", "",
       "a subscription named 'a' already exists"},
      {"the state folder's name as channel", "http://two", ".quillbeck", "", "", "", "",
       "a channel named '.quillbeck' cannot be installed: '.quillbeck' is the name of the "
       "install state folder"},
      {"the state folder's name as folder", "http://two", "x", "", "/r/x/.QuillBeck", "", "",
       "the folder /r/x/.QuillBeck cannot be an install folder: '.quillbeck' is the name of the "
       "install state folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    quillbeck::Config config = quillbeck::parseConfig(start);
    quillbeck::Subscription sub;
    sub.server = c.server;
    sub.channel = c.channel;
    sub.name = c.name;
    sub.dir = c.dir;
    quillbeck::Subscription added;
    QString error;
    const bool ok = quillbeck::addSubscription(config, sub, error, &added);
    EXPECT_EQ(str(error), c.wantError);
    EXPECT_EQ(ok, std::string(c.wantError).empty());
    if (!ok) {
      EXPECT_EQ(config.subscriptions.size(), 2);
      continue;
    }
    EXPECT_EQ(str(added.name), c.wantName);
    EXPECT_EQ(str(added.dir), c.wantDir);
    ASSERT_EQ(config.subscriptions.size(), 3);
    // The defaults of a new subscription, written whole.
    EXPECT_EQ(compact(quillbeck::subscriptionJson(config.subscriptions.last())),
              R"({"channel":")" + std::string(c.channel) + R"(","dir":")" + c.wantDir +
                  R"(","interval_seconds":-1,"name":")" + c.wantName +
                  R"(","self_heal":-1,"server":")" + str(quillbeck::normalizedServer(c.server)) +
                  R"(","token":""})");
  }

  // The next free name and folder together, past a name that is taken.
  quillbeck::Config config = quillbeck::parseConfig(start);
  QString error;
  quillbeck::Subscription taken;
  taken.name = "game-2";
  taken.server = "http://one";
  taken.channel = "other";
  taken.dir = "/elsewhere/other";
  ASSERT_TRUE(quillbeck::addSubscription(config, taken, error));
  quillbeck::Subscription next;
  next.server = "http://two";
  next.channel = "game";
  quillbeck::Subscription added;
  ASSERT_TRUE(quillbeck::addSubscription(config, next, error, &added));
  EXPECT_EQ(str(added.name), "game-3");
  EXPECT_EQ(str(added.dir), "/r/game-3");
}

// Two real servers that both assign "game" to their member: reconcile gives
// each its own folder under the one install root. Both are asked at once:
// the answer stored first takes the plain name, and the lines come in
// config.json's order.
TEST(AddSubscription, TwoServersAssigningOneChannelGetTwoFolders) {
  qbclient::ConfigDir cfg;
  qbtest::TempDir root("qbroot");
  qbclient::Team first;
  qbclient::Team second;
  QJsonArray servers;
  for (qbclient::Team* team : {&first, &second}) {
    ASSERT_EQ(team->call("POST", "/api/channels/game").status, 200);
    const std::string token = team->token("mem");
    ASSERT_EQ(team->call("POST", "/api/users/mem/channels?channel=game").status, 200);
    servers.append(QJsonObject{{"server", team->url()},
                               {"token", QString::fromStdString(token)},
                               {"install_root", QString::fromStdString(root.str())}});
  }
  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{{"schema_version", 2}, {"servers", servers}}));

  quillbeck::Reconciler reconciler;
  QSignalSpy spy(&reconciler, &quillbeck::Reconciler::finished);
  reconciler.start();
  ASSERT_TRUE(spy.wait(60000));
  const quillbeck::Config config = quillbeck::ConfigStore().read();
  ASSERT_EQ(config.subscriptions.size(), 2);
  EXPECT_EQ(str(config.subscriptions[0].name), "game");
  EXPECT_EQ(str(config.subscriptions[1].name), "game-2");
  QStringList lines;
  for (qbclient::Team* team : {&first, &second}) {
    const auto sub =
        std::find_if(config.subscriptions.cbegin(), config.subscriptions.cend(),
                     [&](const quillbeck::Subscription& s) { return s.server == team->url(); });
    ASSERT_NE(sub, config.subscriptions.cend());
    EXPECT_EQ(str(sub->dir), root.str() + "/" + str(sub->name));
    EXPECT_EQ(str(sub->channel), "game");
    EXPECT_TRUE(sub->managed);
    lines << "subscribed '" + sub->name + "' (game @ " + team->url() + ")";
  }
  EXPECT_EQ(str(spy.takeFirst().at(0).toStringList().join('\n')), str(lines.join('\n')));
}

}  // namespace
