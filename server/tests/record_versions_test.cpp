// Records that two admins may change at once carry a version: a user's role
// with its publisher allow-list and its profile, a channel's launch targets,
// the backup schedule and the storage settings. A write that names the
// version it read changes nothing once another write came first, and is
// answered 412; a write without a version works as it always did. The
// deletion of a user, a group or a channel takes the version too, and an
// If-Match that names none is refused.
#include <gtest/gtest.h>
#include <json/writer.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

#include "team_server.h"

namespace {

using qbserver::HttpResult;
using qbteam::parse;
namespace fs = std::filesystem;

class RecordVersions : public qbteam::TeamServer {
 protected:
  void SetUp() override {
    TeamServer::SetUp();
    for (const char* channel : {"a0", "a1", "a2", "b0", "b1", "b2"}) {
      ok("admin", "POST", std::string("/api/channels/") + channel);
    }
    // Build storage in a bucket of the test's S3 server, and backups set up
    // by hand (their schedule is all that changes here).
    s3_ = qbtest::motoServer();
    bucket_ = qbtest::makeBucket("versions");
    HttpResult r = write(storageWrite('s', 0), "");
    ASSERT_EQ(r.status, 200) << r.body;
    Json::Value backup(Json::objectValue);
    backup["endpoint"] = s3_.endpoint;
    backup["bucket"] = bucket_;
    backup["access_key"] = "ak";
    backup["secret_key"] = "sk";
    backup["key_file"] = std::string(64, 'a');
    backup["prefix"] = "backups/";
    put("backup.json", backup);
  }

  struct Write {
    std::string target;
    std::string body;
    std::string method = "POST";
  };

  // A PUT of the storage settings whose region tells the write apart.
  static Write storageWrite(char side, int round, const qbtest::S3Server& s3,
                            const std::string& bucket) {
    Json::Value body(Json::objectValue);
    body["endpoint"] = s3.endpoint;
    body["region"] = std::string(1, side) + std::to_string(round);
    body["bucket"] = bucket;
    body["access_key"] = "ak";
    body["secret_key"] = "sk";
    return Write{"/api/storage", compact(body), "PUT"};
  }
  Write storageWrite(char side, int round) const { return storageWrite(side, round, s3_, bucket_); }

  static std::string compact(const Json::Value& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, value);
  }

  // The "etag" of an answer, which its ETag header repeats.
  static std::string answeredVersion(const HttpResult& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string etag = r.json()["etag"].asString();
    EXPECT_EQ(r.headers.count("etag") ? r.headers.at("etag") : "", "\"" + etag + "\"");
    return etag;
  }

  // The "etag" of a listing's entry.
  std::string listedVersion(const std::string& list, const std::string& name) {
    const Json::Value listed = ok("admin", "GET", "/api/" + list);
    for (const Json::Value& entry : listed[list]) {
      if (entry["name"].asString() == name) return entry["etag"].asString();
    }
    ADD_FAILURE() << name << " is not listed in " << list;
    return {};
  }

  qbtest::S3Server s3_;
  std::string bucket_;
  // One versioned record of the team: where its version is read, the
  // writes that change it (side 'a' or 'b' of a round; every write changes
  // the document, whatever came before), the stored document and the name
  // the 412 gives it.
  struct Record {
    std::string what;
    std::function<std::string(RecordVersions&)> version;
    std::function<Write(char side, int round)> write;
    std::string document;
    std::string outdated;
    // Whether the stored document holds what an answer of a write says;
    // unset: the answer is the stored document with its version.
    std::function<bool(const Json::Value& stored, const Json::Value& answer)> holds = {};
  };

  static std::string pick(char side, int round) {
    return std::string(1, side) + std::to_string(round % 3);
  }

  std::vector<Record> records() {
    const qbtest::S3Server s3 = s3_;
    const std::string bucket = bucket_;
    return {
        {"a user's role", [](RecordVersions& t) { return t.listedVersion("users", "pub"); },
         [](char side, int round) {
           return Write{"/api/users/pub/role?value=publisher&channels=" + pick(side, round), ""};
         },
         "users/pub.json", "user 'pub' changed since it was read - reload it and try again"},
        // Only the fields the person changed are sent.
        {"a user's profile", [](RecordVersions& t) { return t.listedVersion("users", "pub"); },
         [](char side, int round) {
           return Write{std::string("/api/users/pub/profile?") +
                            (side == 'a' ? "display_name=" : "email=") + side +
                            std::to_string(round),
                        ""};
         },
         "users/pub.json", "user 'pub' changed since it was read - reload it and try again"},
        {"the backup schedule",
         [](RecordVersions& t) { return answeredVersion(t.call("admin", "GET", "/api/backups")); },
         [](char side, int round) {
           const std::string minute =
               std::string(round % 60 < 10 ? "0" : "") + std::to_string(round % 60);
           return Write{
               "/api/backup/config",
               R"({"daily_at": "0)" + std::to_string(side == 'a' ? 1 : 2) + ":" + minute + "\"}",
               "PUT"};
         },
         "backup.json", "the backup settings changed since it was read - reload it and try again",
         [](const Json::Value& stored, const Json::Value& answer) {
           return stored["daily_at"] == answer["daily_at"] && stored["keep"] == answer["keep"];
         }},
        {"the storage settings",
         [](RecordVersions& t) { return answeredVersion(t.call("admin", "GET", "/api/storage")); },
         [s3, bucket](char side, int round) { return storageWrite(side, round, s3, bucket); },
         "varn.json", "the storage settings changed since it was read - reload it and try again",
         [](const Json::Value& stored, const Json::Value& answer) {
           return stored["region"] == answer["region"] && stored["bucket"] == answer["bucket"];
         }},
        {"a channel's launch targets",
         [](RecordVersions& t) {
           return answeredVersion(t.call("admin", "GET", "/api/channels/web"));
         },
         [](char side, int round) {
           return Write{"/api/channels/web/launch", R"({"launch_targets": [{"label": ")" +
                                                        pick(side, round) +
                                                        R"(", "exe": "bin/game.exe"}]})"};
         },
         "channels/web.json", "channel 'web' changed since it was read - reload it and try again"},
    };
  }

  HttpResult write(const Write& w, const std::string& ifMatch, bool sendIfMatch = false) {
    qbserver::HttpRequest request;
    request.method = w.method;
    request.url = server_->url(w.target);
    request.body = w.body;
    request.headers.push_back("Authorization: Bearer " + admin_);
    // A header of blanks alone goes as an empty one ("Name;" in curl's terms).
    if (sendIfMatch && ifMatch.find_first_not_of(' ') == std::string::npos) {
      request.headers.push_back("If-Match;");
    } else if (!ifMatch.empty() || sendIfMatch) {
      request.headers.push_back("If-Match: " + ifMatch);
    }
    return qbserver::http(request);
  }

  // A write that asks to be made only while its document does not exist;
  // value is the If-None-Match header's.
  HttpResult writeIfAbsent(const Write& w, const std::string& value = "*") {
    qbserver::HttpRequest request;
    request.method = w.method;
    request.url = server_->url(w.target);
    request.body = w.body;
    request.headers.push_back("Authorization: Bearer " + admin_);
    request.headers.push_back("If-None-Match: " + value);
    return qbserver::http(request);
  }
};

TEST_F(RecordVersions, AWriteWithAnOldVersionChangesNothing) {
  for (const Record& record : records()) {
    SCOPED_TRACE(record.what);
    const std::string first = record.version(*this);
    ASSERT_EQ(first.size(), 12u) << first;

    // The version read is taken, and the answer carries the new one.
    HttpResult r = write(record.write('a', 0), "\"" + first + "\"");
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string second = r.json()["etag"].asString();
    EXPECT_NE(second, first);
    EXPECT_EQ(r.headers["etag"], "\"" + second + "\"");
    EXPECT_EQ(record.version(*this), second);

    // The first version again: refused, and the document stays byte for byte.
    const std::string stored = qbtest::readFile(path(record.document));
    r = write(record.write('b', 0), "\"" + first + "\"");
    EXPECT_EQ(r.status, 412) << r.body;
    EXPECT_EQ(r.json(), parse("{\"error\": \"" + record.outdated + "\"}"));
    EXPECT_EQ(qbtest::readFile(path(record.document)), stored);

    // Several versions, quoted or not, one of them current; and "*".
    r = write(record.write('b', 0), "\"" + first + "\", " + second);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.json()["etag"].asString(), second);
    r = write(record.write('a', 1), "*");
    EXPECT_EQ(r.status, 200) << r.body;

    // Without a version the last writer wins, as before.
    r = write(record.write('b', 1), "");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["etag"].asString(), record.version(*this));
  }
}

// The channel listing names each channel's version: a change made over the
// listing may name it, and once the channel changed it is refused.
TEST_F(RecordVersions, TheChannelListingNamesEachChannelsVersion) {
  const auto listed = [&](const std::string& name) {
    const Json::Value listing = ok("admin", "GET", "/api/channels");
    for (const Json::Value& entry : listing["channels"]) {
      if (entry["channel"].asString() == name) return entry["etag"].asString();
    }
    ADD_FAILURE() << name << " is not listed";
    return std::string();
  };
  const std::string first = listed("web");
  EXPECT_EQ(first, answeredVersion(call("admin", "GET", "/api/channels/web")));
  EXPECT_NE(listed("a0"), first);
  HttpResult r = write({"/api/channels/web/public?value=true", ""}, "\"" + first + "\"");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = listed("web");
  EXPECT_NE(second, first);
  EXPECT_EQ(second, answeredVersion(call("admin", "GET", "/api/channels/web")));
  r = write({"/api/channels/web/promote?build=nothing", ""}, "\"" + first + "\"");
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_TRUE(doc("channels/web.json")["public"].asBool());
}

// Every entry of the channel list carries its version, so a team with many
// channels pays for it once per channel: the versions stay short beside the
// entries they are part of, also for the smallest entry, a channel without
// a build.
TEST_F(RecordVersions, TheVersionsTakeLittleOfTheChannelList) {
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "channel-%05d", i);
    ok("admin", "POST", std::string("/api/channels/") + name);
  }
  const HttpResult r = call("admin", "GET", "/api/channels");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json::Value list = r.json();
  ASSERT_GE(list["channels"].size(), 100u);
  std::size_t versionBytes = 0;
  for (const Json::Value& entry : list["channels"]) {
    const std::string version = entry["etag"].asString();
    EXPECT_FALSE(version.empty()) << entry;
    // What the member costs in the compact answer: "etag":"<version>",
    versionBytes += std::string(R"("etag":"",)").size() + version.size();
  }
  EXPECT_LE(versionBytes * 4, r.body.size())
      << "the versions take " << versionBytes << " of the list's " << r.body.size() << " bytes";
  // The short version is still the one a read of the channel gives.
  const Json::Value& last = list["channels"][list["channels"].size() - 1];
  EXPECT_EQ(last["etag"].asString(),
            answeredVersion(call("admin", "GET", "/api/channels/" + last["channel"].asString())));
}

TEST_F(RecordVersions, TheStoredDocumentIsWhatTheWinnerSent) {
  const std::string version = listedVersion("users", "pub");
  HttpResult r = write({"/api/users/pub/role?value=publisher&channels=web,a0", ""}, version);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(doc("users/pub.json")["channels"], qbteam::texts({"web", "a0"}));
  // The refused write would have made pub a member without an allow-list.
  r = write({"/api/users/pub/role?value=member", ""}, version);
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(doc("users/pub.json")["role"].asString(), "publisher");
  EXPECT_EQ(doc("users/pub.json")["channels"], qbteam::texts({"web", "a0"}));
}

TEST_F(RecordVersions, AVersionOfARecordThatIsGoneIsRefused) {
  const std::string version = answeredVersion(call("admin", "GET", "/api/channels/web"));
  ok("admin", "DELETE", "/api/channels/web");
  for (const std::string& ifMatch : {"\"" + version + "\"", std::string("*")}) {
    HttpResult r = write({"/api/channels/web/launch", R"({"launch_targets": []})"}, ifMatch);
    EXPECT_EQ(r.status, 412) << ifMatch << ": " << r.body;
    EXPECT_FALSE(exists("channels/web.json"));
  }
  // Without a version the answer is the route's own.
  HttpResult r = write({"/api/channels/web/launch", R"({"launch_targets": []})"}, "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.errorText(), "channel not found");
}

// A deletion that names the version it read deletes nothing once the record
// changed since; with the version it has, or "*", it goes.
TEST_F(RecordVersions, ADeletionNamingAnOldVersionDeletesNothing) {
  ok("admin", "POST", "/api/groups/g");
  struct Deletion {
    std::string what;
    std::function<std::string()> version;
    Write change;  // a change of the record, which gives it a new version
    std::string target;
    std::string document;
    std::string outdated;
  };
  const std::vector<Deletion> deletions = {
      {"a user", [&] { return listedVersion("users", "mem"); },
       Write{"/api/users/mem/profile?display_name=Mem", ""}, "/api/users/mem", "users/mem.json",
       "user 'mem'"},
      {"a group", [&] { return listedVersion("groups", "g"); },
       Write{"/api/groups/g/channels?channel=a0", ""}, "/api/groups/g", "groups/g.json",
       "group 'g'"},
      {"a channel", [&] { return answeredVersion(call("admin", "GET", "/api/channels/a1")); },
       Write{"/api/channels/a1/public?value=true", ""}, "/api/channels/a1", "channels/a1.json",
       "channel 'a1'"},
  };
  for (const Deletion& d : deletions) {
    SCOPED_TRACE(d.what);
    const std::string old = d.version();
    ASSERT_EQ(write(d.change, "").status, 200);
    const std::string stored = qbtest::readFile(path(d.document));
    HttpResult r = write(Write{d.target, "", "DELETE"}, "\"" + old + "\"");
    EXPECT_EQ(r.status, 412) << r.body;
    EXPECT_EQ(r.errorText(), d.outdated + " changed since it was read - reload it and try again");
    EXPECT_EQ(qbtest::readFile(path(d.document)), stored);
    r = write(Write{d.target, "", "DELETE"}, "\"" + d.version() + "\"");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(exists(d.document));
  }
  ok("admin", "POST", "/api/channels/a1");
  EXPECT_EQ(write(Write{"/api/channels/a1", "", "DELETE"}, "*").status, 200);
  EXPECT_EQ(write(Write{"/api/channels/a1", "", "DELETE"}, "*").status, 404);
}

// An If-Match that names no version is no check left out: the request is
// refused and changes nothing.
TEST_F(RecordVersions, AnIfMatchThatNamesNoVersionIsRefused) {
  const std::string stored = qbtest::readFile(path("users/pub.json"));
  for (const std::string& empty :
       {std::string(""), std::string(" "), std::string(","), std::string(" , ,")}) {
    SCOPED_TRACE("If-Match: '" + empty + "'");
    for (const Write& w : {Write{"/api/users/pub/role?value=member", ""},
                           Write{"/api/users/pub", "", "DELETE"}, storageWrite('b', 1)}) {
      const HttpResult r = write(w, empty, true);
      EXPECT_EQ(r.status, 400) << w.target << ": " << r.body;
      EXPECT_EQ(r.errorText(),
                "If-Match names no version - send the \"etag\" that was read, or leave the "
                "header out");
    }
  }
  EXPECT_EQ(qbtest::readFile(path("users/pub.json")), stored);
  EXPECT_EQ(call("admin", "GET", "/api/storage").json()["region"].asString(), "s0");
}

// A deletion and a change that name the same version, sent together: exactly
// one of them is made.
TEST_F(RecordVersions, OfADeletionAndAChangeWithOneVersionExactlyOneIsMade) {
  constexpr int kRounds = 60;
  qbserver::VersionRaces races;
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string channel = "race" + std::to_string(i);
    ok("admin", "POST", "/api/channels/" + channel);
    const std::string version =
        "\"" + answeredVersion(call("admin", "GET", "/api/channels/" + channel)) + "\"";
    const std::optional<HttpResult> winner = races.round(
        [&] {
          return write(Write{"/api/channels/" + channel, "", "DELETE"}, version);
        },
        [&] {
          return write(Write{"/api/channels/" + channel + "/public?value=true", ""}, version);
        });
    if (!winner) continue;
    // The deletion won exactly when the channel is gone.
    const bool deleted = winner->json().isMember("deleted");
    if (deleted == exists("channels/" + channel + ".json")) ++wrong;
  }
  EXPECT_EQ(races.bothWon, 0);
  EXPECT_EQ(races.noneWon, 0);
  EXPECT_EQ(races.otherAnswers, 0);
  EXPECT_EQ(wrong, 0) << "rounds whose stored state is not the winner's";
}

// The deletion of the backup settings and a change of the schedule that name
// the same version, sent together: exactly one is made, and what is stored
// is the winner's doing.
TEST_F(RecordVersions, OfASettingsDeletionAndAChangeWithOneVersionExactlyOneIsMade) {
  constexpr int kRounds = 60;
  const Json::Value settings = doc("backup.json");
  qbserver::VersionRaces races;
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    put("backup.json", settings);
    const std::string version = "\"" + answeredVersion(call("admin", "GET", "/api/backups")) + "\"";
    const std::optional<HttpResult> winner = races.round(
        [&] {
          return write(Write{"/api/backup/config", "", "DELETE"}, version);
        },
        [&] {
          return write(Write{"/api/backup/config", R"({"daily_at": "04:30"})", "PUT"}, version);
        });
    if (!winner) continue;
    const bool deleted = winner->json().isMember("configured");
    if (deleted == exists("backup.json")) ++wrong;
    if (!deleted && doc("backup.json")["daily_at"].asString() != "04:30") ++wrong;
  }
  EXPECT_EQ(races.bothWon, 0);
  EXPECT_EQ(races.noneWon, 0);
  EXPECT_EQ(races.otherAnswers, 0);
  EXPECT_EQ(wrong, 0) << "rounds whose stored state is not the winner's";
}

// Two admins send their change with the same version at the same moment,
// round after round: exactly one of them gets 200, the other 412, and the
// document holds what the one that got 200 sent.
TEST_F(RecordVersions, OfTwoWritersWithOneVersionExactlyOneWins) {
  constexpr int kRounds = 150;
  for (const Record& record : records()) {
    SCOPED_TRACE(record.what);
    qbserver::VersionRaces races;
    int lost = 0;
    for (int i = 0; i < kRounds; ++i) {
      const std::string version = "\"" + record.version(*this) + "\"";
      const std::optional<HttpResult> winner =
          races.round([&] { return write(record.write('a', i), version); },
                      [&] { return write(record.write('b', i), version); });
      if (!winner) continue;
      // The stored document is the winner's answer, version and all.
      Json::Value answered = winner->json();
      answered.removeMember("etag");
      const bool holds = record.holds ? record.holds(doc(record.document), answered)
                                      : doc(record.document) == answered;
      if (!holds || winner->json()["etag"].asString() != record.version(*this)) {
        ++lost;
      }
    }
    EXPECT_EQ(races.bothWon, 0) << "rounds in which both writers were told they won";
    EXPECT_EQ(races.noneWon, 0) << "rounds in which neither writer won";
    EXPECT_EQ(races.otherAnswers, 0) << "answers other than 200 and 412";
    EXPECT_EQ(lost, 0) << "rounds in which the stored document was not the winner's";
  }
}

// The settings documents go the same way: a deletion that names an old
// version leaves them as they are, and settings that stay (the version
// changed, or they could not be removed) are never answered as gone.
TEST_F(RecordVersions, SettingsStayUnlessTheirDeletionNamesTheirVersion) {
  Json::Value sso(Json::objectValue);
  sso["issuer"] = "http://127.0.0.1:9/realm";
  sso["client_id"] = "quillbeck";
  sso["client_secret"] = "secret";
  put("sso.json", sso);
  struct Settings {
    std::string what;
    std::string route;    // its GET and its DELETE
    std::string listing;  // where its version is read
    std::string document;
    std::string outdated;
    std::string failed;  // a folder in its place, deleted without a version
  };
  const std::vector<Settings> table = {
      {"the storage settings", "/api/storage", "/api/storage", "varn.json",
       "the storage settings changed since it was read - reload it and try again",
       "could not remove varn.json"},
      {"the backup settings", "/api/backup/config", "/api/backups", "backup.json",
       "the backup settings changed since it was read - reload it and try again",
       "cannot remove backup.json"},
      {"the sign-in settings", "/api/sso/config", "/api/sso/config", "sso.json",
       "the sign-in settings changed since it was read - reload it and try again",
       "cannot remove " + path("sso.json").string()},
  };
  for (const Settings& s : table) {
    SCOPED_TRACE(s.what);
    const std::string old = answeredVersion(call("admin", "GET", s.listing));
    ASSERT_EQ(old.size(), 12u) << old;
    // Another admin's hand edit gives the settings a new version.
    Json::Value edited = doc(s.document);
    edited["note"] = "edited";
    put(s.document, edited);
    const std::string stored = qbtest::readFile(path(s.document));

    HttpResult r = write(Write{s.route, "", "DELETE"}, "\"" + old + "\"");
    EXPECT_EQ(r.status, 412) << r.body;
    EXPECT_EQ(r.errorText(), s.outdated);
    EXPECT_EQ(qbtest::readFile(path(s.document)), stored);

    const std::string current = answeredVersion(call("admin", "GET", s.listing));
    ASSERT_NE(current, old);
    r = write(Write{s.route, "", "DELETE"}, "\"" + current + "\"");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(r.json()["configured"].asBool());
    EXPECT_FALSE(exists(s.document));
    // Nothing is stored: no version is the stored one.
    EXPECT_EQ(write(Write{s.route, "", "DELETE"}, "*").status, 412);
    EXPECT_EQ(write(Write{s.route, "", "DELETE"}, "").status, 200);

    // A folder in the settings' place is no version, and cannot be removed
    // while it holds something.
    fs::create_directory(path(s.document));
    qbtest::writeFile(path(s.document) / "kept", "x");
    r = write(Write{s.route, "", "DELETE"}, "*");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.errorText(), s.document + " cannot be read (it is a folder) - fix or remove it");
    r = write(Write{s.route, "", "DELETE"}, "");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.errorText(), s.failed);
    EXPECT_TRUE(fs::exists(path(s.document) / "kept"));
    fs::remove_all(path(s.document));
  }
}

// A first set-up (If-None-Match: *) of the storage settings is stored only
// while there are none: over settings another admin saved meanwhile it is
// refused and changes nothing. Of two first set-ups sent together exactly
// one is stored, and it is the one answered 200.
TEST_F(RecordVersions, AFirstSetUpIsStoredOnlyWhileThereAreNoSettings) {
  const std::string before = qbtest::readFile(path("varn.json"));
  HttpResult r = writeIfAbsent(storageWrite('a', 1));
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(r.errorText(),
            "the storage settings changed since it was read - reload it and try again");
  EXPECT_EQ(qbtest::readFile(path("varn.json")), before);
  // Another condition than "*" is never dropped: nothing is written.
  r = writeIfAbsent(storageWrite('a', 2),
                    "\"" + answeredVersion(call("admin", "GET", "/api/storage")) + "\"");
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(qbtest::readFile(path("varn.json")), before);

  constexpr int kRounds = 20;
  qbserver::VersionRaces races;
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(write(Write{"/api/storage", "", "DELETE"}, "").status, 200);
    const std::optional<HttpResult> winner =
        races.round([&] { return writeIfAbsent(storageWrite('a', i)); },
                    [&] { return writeIfAbsent(storageWrite('b', i)); });
    if (winner && doc("varn.json")["region"] != winner->json()["region"]) ++wrong;
  }
  EXPECT_EQ(races.bothWon, 0) << "rounds in which both first set-ups were told they were stored";
  EXPECT_EQ(races.noneWon, 0);
  EXPECT_EQ(races.otherAnswers, 0);
  EXPECT_EQ(wrong, 0) << "rounds whose stored settings are not the winner's";
}

// The backup schedule needs backup settings, so a first set-up of it is a
// refusal either way: 412 while the settings exist (unchanged), 503 while
// they do not (nothing made).
TEST_F(RecordVersions, AFirstSetUpOfTheBackupScheduleNeverWritesOverSettings) {
  const Write schedule{"/api/backup/config", R"({"daily_at": "03:15"})", "PUT"};
  const std::string before = qbtest::readFile(path("backup.json"));
  HttpResult r = writeIfAbsent(schedule);
  EXPECT_EQ(r.status, 412) << r.body;
  EXPECT_EQ(r.errorText(),
            "the backup settings changed since it was read - reload it and try again");
  EXPECT_EQ(qbtest::readFile(path("backup.json")), before);
  EXPECT_EQ(writeIfAbsent(schedule, "\"abc\"").status, 400);
  EXPECT_EQ(qbtest::readFile(path("backup.json")), before);

  ASSERT_EQ(write(Write{"/api/backup/config", "", "DELETE"}, "").status, 200);
  r = writeIfAbsent(schedule);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_FALSE(exists("backup.json"));
}

}  // namespace
