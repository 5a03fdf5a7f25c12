// The identity quillbeckd states of itself: drawn at its first start, kept
// in its data directory, the same at every start and in every answer that
// states it, proved for a client's challenge with its key; a file that
// cannot be read stops the start and stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "qbtest/file_size_limit.h"
#include "server_harness.h"
#include "varn/signing.h"

namespace {

namespace fs = std::filesystem;

const std::string kChallenge(64, 'a');

// Whether the answer proves its "server_id" for the challenge.
bool proves(const Json::Value& answer, const std::string& challenge) {
  return varn::verifyDetached(answer["server_id"].asString(),
                              "quillbeck server identity\n" + challenge,
                              answer["server_proof"].asString());
}

TEST(ServerIdentity, IsDrawnOnceKeptInTheDataFolderAndProvedForAChallenge) {
  qbtest::TempDir temp("qbidentity");
  const std::string data = (temp / "data").string();
  const std::string token = qbserver::mintToken(data, "ann", "member");
  std::string id;
  {
    qbserver::Server server({}, data);
    const Json::Value version = qbserver::get(server.url("/api/version")).json();
    id = version["server_id"].asString();
    ASSERT_EQ(id.size(), 64u) << version.toStyledString();
    EXPECT_FALSE(version.isMember("server_proof")) << "no challenge, no proof";
    EXPECT_EQ(version["name"].asString(), "quillbeckd");

    const Json::Value proved =
        qbserver::get(server.url("/api/version?identity_challenge=" + kChallenge)).json();
    EXPECT_EQ(proved["server_id"].asString(), id);
    EXPECT_TRUE(proves(proved, kChallenge)) << proved.toStyledString();
    // The proof is for that challenge and no other.
    EXPECT_FALSE(proves(proved, std::string(64, 'b')));

    const Json::Value me =
        qbserver::get(server.url("/api/me?identity_challenge=" + kChallenge), token).json();
    EXPECT_EQ(me["name"].asString(), "ann");
    EXPECT_EQ(me["server_id"].asString(), id);
    EXPECT_TRUE(proves(me, kChallenge));

    // What is no challenge gets no proof: too short, too long, not hex.
    for (const std::string& bad :
         {std::string(31, 'a'), std::string(129, 'a'), std::string(63, 'a') + "g", std::string()}) {
      SCOPED_TRACE(bad);
      const Json::Value answer =
          qbserver::get(server.url("/api/version?identity_challenge=" + bad)).json();
      EXPECT_EQ(answer["server_id"].asString(), id);
      EXPECT_FALSE(answer.isMember("server_proof"));
    }
  }
  const fs::path file = fs::path(data) / "server-identity.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the server's secret key";
  const std::string kept = qbtest::readFile(file);

  // A second start is the same server; another data folder is another one.
  qbserver::Server again({}, data);
  EXPECT_EQ(qbserver::get(again.url("/api/version")).json()["server_id"].asString(), id);
  EXPECT_EQ(qbtest::readFile(file), kept);
  qbserver::Server other;
  const std::string otherId =
      qbserver::get(other.url("/api/version")).json()["server_id"].asString();
  EXPECT_EQ(otherId.size(), 64u);
  EXPECT_NE(otherId, id);
}

// An identity file that is there but holds no identity, or is no file, is
// never drawn anew (clients would take the server for another one): the
// start stops with the file's name and why, and the file stays as it was.
TEST(ServerIdentity, AnIdentityThatCannotBeReadStopsTheStart) {
  varn::SigningKeyPair one, two;
  ASSERT_TRUE(varn::generateSigningKeyPair(one));
  ASSERT_TRUE(varn::generateSigningKeyPair(two));
  struct Case {
    std::string what;
    std::string text;  // empty: a folder in the file's place
    std::string message;
  };
  const Case cases[] = {
      {"not JSON", "{\"server_id\": ", "is not a server identity (not a JSON object)"},
      {"no key", "{\"server_id\":\"" + one.publicHex + "\"}",
       "is not a server identity (\"signing_key\" is not 128 hex digits)"},
      {"keys of two identities",
       "{\"server_id\":\"" + one.publicHex + "\",\"signing_key\":\"" + two.secretHex + "\"}",
       "is not a server identity (\"signing_key\" is not the key of \"server_id\")"},
      {"a folder", "", "cannot read "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbtest::TempDir temp("qbidentity");
    const fs::path data = temp / "data";
    const fs::path file = data / "server-identity.json";
    if (c.text.empty()) {
      fs::create_directories(file);
    } else {
      fs::create_directories(data);
      qbtest::writeFile(file, c.text);
    }
    const qbtest::RunResult r = qbserver::runProgram({"--bind", "127.0.0.1", "--port",
                                                      std::to_string(qbtest::closedLoopbackPort()),
                                                      "--data-dir", data.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("quillbeckd: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(file.string()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
    if (c.text.empty()) {
      EXPECT_TRUE(fs::is_directory(file));
    } else {
      EXPECT_EQ(qbtest::readFile(file), c.text);
    }
  }
}

// A start that cannot write the identity it drew (a full disk) stops with
// the system's reason and leaves no file; the copy that a start killed
// while it wrote the file left beside it (with the secret key in it) is
// removed by the next start, which draws the identity anew.
TEST(ServerIdentity, AStartThatCannotWriteItLeavesNothingAndTheNextOneFinishes) {
  qbtest::TempDir temp("qbidentity");
  const fs::path data = temp / "data";
  const fs::path file = data / "server-identity.json";
  const std::string port = std::to_string(qbtest::closedLoopbackPort());
  const qbtest::RunResult r =
      qbtest::run(qbtest::withFileSizeLimit(64, {qbserver::programPath(), "--bind", "127.0.0.1",
                                                 "--port", port, "--data-dir", data.string()}));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("quillbeckd: could not write " + file.string() + ": File too large"),
            std::string::npos)
      << r.err;
  for (const auto& item : fs::directory_iterator(data)) {
    EXPECT_EQ(item.path().filename().string().rfind("server-identity", 0), std::string::npos)
        << item.path();
  }

  const fs::path left = data / "server-identity.json.tmp4242-1-77";
  qbtest::writeFile(left, "{\"server_id\":\"half");
  qbserver::Server server({}, data.string());
  EXPECT_EQ(qbserver::get(server.url("/api/version")).json()["server_id"].asString().size(), 64u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::is_regular_file(file));
}

}  // namespace
