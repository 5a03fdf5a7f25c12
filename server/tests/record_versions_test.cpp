// Records that two admins may change at once carry a version: a user's role
// with its publisher allow-list, and a channel's launch targets. A write
// that names the version it read changes nothing once another write came
// first, and is answered 412; a write without a version works as it always
// did.
#include <gtest/gtest.h>

#include <functional>

#include "team_server.h"

namespace {

using qbserver::HttpResult;
using qbteam::parse;

class RecordVersions : public qbteam::TeamServer {
 protected:
  void SetUp() override {
    TeamServer::SetUp();
    for (const char* channel : {"a0", "a1", "a2", "b0", "b1", "b2"}) {
      ok("admin", "POST", std::string("/api/channels/") + channel);
    }
  }

  struct Write {
    std::string target;
    std::string body;
  };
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
  };

  static std::string pick(char side, int round) {
    return std::string(1, side) + std::to_string(round % 3);
  }

  std::vector<Record> records() {
    return {
        {"a user's role",
         [](RecordVersions& t) {
           const Json::Value users = t.ok("admin", "GET", "/api/users")["users"];
           for (const Json::Value& user : users) {
             if (user["name"].asString() == "pub") return user["etag"].asString();
           }
           ADD_FAILURE() << "pub is not listed";
           return std::string();
         },
         [](char side, int round) {
           return Write{"/api/users/pub/role?value=publisher&channels=" + pick(side, round), ""};
         },
         "users/pub.json", "user 'pub' changed since it was read - reload it and try again"},
        {"a channel's launch targets",
         [](RecordVersions& t) {
           const HttpResult r = t.call("admin", "GET", "/api/channels/web");
           EXPECT_EQ(r.status, 200) << r.body;
           const std::string etag = r.json()["etag"].asString();
           EXPECT_EQ(r.headers.count("etag") ? r.headers.at("etag") : "", "\"" + etag + "\"");
           return etag;
         },
         [](char side, int round) {
           return Write{"/api/channels/web/launch", R"({"launch_targets": [{"label": ")" +
                                                        pick(side, round) +
                                                        R"(", "exe": "bin/game.exe"}]})"};
         },
         "channels/web.json", "channel 'web' changed since it was read - reload it and try again"},
    };
  }

  HttpResult write(const Write& w, const std::string& ifMatch) {
    qbserver::HttpRequest request;
    request.method = "POST";
    request.url = server_->url(w.target);
    request.body = w.body;
    request.headers.push_back("Authorization: Bearer " + admin_);
    if (!ifMatch.empty()) request.headers.push_back("If-Match: " + ifMatch);
    return qbserver::http(request);
  }
};

TEST_F(RecordVersions, AWriteWithAnOldVersionChangesNothing) {
  for (const Record& record : records()) {
    SCOPED_TRACE(record.what);
    const std::string first = record.version(*this);
    ASSERT_EQ(first.size(), 32u) << first;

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

TEST_F(RecordVersions, TheStoredDocumentIsWhatTheWinnerSent) {
  const std::string version = records()[0].version(*this);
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
  const std::string version = records()[1].version(*this);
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
      if (doc(record.document) != answered ||
          winner->json()["etag"].asString() != record.version(*this)) {
        ++lost;
      }
    }
    EXPECT_EQ(races.bothWon, 0) << "rounds in which both writers were told they won";
    EXPECT_EQ(races.noneWon, 0) << "rounds in which neither writer won";
    EXPECT_EQ(races.otherAnswers, 0) << "answers other than 200 and 412";
    EXPECT_EQ(lost, 0) << "rounds in which the stored document was not the winner's";
  }
}

}  // namespace
