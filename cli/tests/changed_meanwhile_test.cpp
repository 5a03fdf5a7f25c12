// A command that reads a record, changes it and writes it back (a channel's
// launch targets, the sign-in mapping) never writes over a change someone
// else made in between: its write is held on the way (a relay in front of
// the real quillbeckd) while another admin changes the record, and the
// command then exits 2 saying that nothing was saved and to run it again,
// with the other admin's change kept. Without a change in between the
// command goes through.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <functional>
#include <future>

#include "cli_testing.h"
#include "recording_relay.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbcli::RecordingRelay;
using qbtest::RunResult;

constexpr int kHoldMs = 60000;

std::string fixtureValue(const std::string& name) {
  std::string text = qbtest::readFile(fs::path(qbtest::stateDir()) / "oidc" / name);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string labels(const Json::Value& targets) {
  std::string text;
  for (const Json::Value& t : targets)
    text += t["label"].asString() + (t["primary"].asBool() ? "*" : "") + " ";
  return text;
}

class ChangedMeanwhile : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string address = qbcli::nonLoopbackAddress();
    if (address.empty()) GTEST_SKIP() << "this machine has no address but loopback";
    relay_ = std::make_unique<RecordingRelay>(address, QUrl(team_.url()).port());
    ASSERT_TRUE(relay_->listening());
    ASSERT_TRUE(cli_.useServer(relay_->url(), team_.adminToken()));
    // The relay's address is plain http to another machine: the token goes
    // there after a Yes.
    QFile record(QFileInfo(cli_.config().file()).absolutePath() + "/plain-http.json");
    ASSERT_TRUE(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
    record.write(QByteArray::fromStdString(R"({"schema_version":1,"servers":{")" + relay_->url() +
                                           R"(":"yes"}})"));
    record.close();
    ASSERT_EQ(team_.call("POST", "/api/channels/app").status, 200);
  }

  void setTargets(const std::string& json) {
    ASSERT_EQ(team_.call("POST", "/api/channels/app/launch", json).status, 200);
  }
  std::string serverTargets() {
    return labels(team_.call("GET", "/api/channels/app").json()["launch_targets"]);
  }

  // Runs the command with its request holding text held at the relay; while
  // it is held, change() makes another admin's change; then it goes on.
  RunResult runAcross(const std::vector<std::string>& args, const std::string& holding,
                      const std::function<void()>& change) {
    relay_->holdAt(holding);
    std::future<RunResult> running =
        std::async(std::launch::async, [this, args] { return cli_.run(args); });
    const bool held = relay_->waitHeld(kHoldMs);
    if (held) change();
    relay_->release();
    RunResult result = running.get();
    EXPECT_TRUE(held) << result.out << result.err;
    return result;
  }

  qbclient::Team team_;
  Cli cli_;
  std::unique_ptr<RecordingRelay> relay_;
};

const char kBase[] = R"({"launch_targets":[{"label":"base","exe":"base.sh","primary":true},)"
                     R"({"label":"tool","exe":"tool.sh"}]})";
const char kTheirs[] = R"({"launch_targets":[{"label":"base","exe":"base.sh","primary":true},)"
                       R"({"label":"tool","exe":"tool.sh"},{"label":"theirs","exe":"theirs.sh"}]})";

TEST_F(ChangedMeanwhile, LaunchTargetCommandsNeverWriteOverAChangeMadeMeanwhile) {
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string afterwards;  // the targets after the command alone
  } cases[] = {
      {"add",
       {"channel", "launch", "add", "app", "--label", "mine", "--exe", "mine.sh"},
       "base* tool mine "},
      {"remove", {"channel", "launch", "remove", "app", "tool"}, "base* "},
      {"primary", {"channel", "launch", "primary", "app", "tool"}, "base tool* "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    setTargets(kBase);
    const RunResult raced =
        runAcross(c.args, "POST /api/channels/app/launch", [this] { setTargets(kTheirs); });
    EXPECT_EQ(raced.exitCode, 2) << raced.out << raced.err;
    EXPECT_EQ(raced.out, "");
    // The advice is given once, in the command line's words.
    EXPECT_NE(raced.err.find("(HTTP 412): channel 'app' changed since it was read - someone "
                             "changed it while this command ran, so nothing was saved: run the "
                             "command again\n"),
              std::string::npos)
        << raced.err;
    EXPECT_EQ(raced.err.find("reload it"), std::string::npos) << raced.err;
    EXPECT_EQ(serverTargets(), "base* tool theirs ");

    // Run again, as told, it goes through over the fresh record.
    setTargets(kBase);
    const RunResult again = cli_.run(c.args);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(serverTargets(), c.afterwards);
  }
}

TEST_F(ChangedMeanwhile, TheSignInMappingIsNeverWrittenOverAChangeMadeMeanwhile) {
  const RunResult set = cli_.run({"sso", "set", "--issuer", fixtureValue("issuer"), "--client-id",
                                  "cid", "--client-secret", "s3cr3t"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  const std::string theirs = R"({"roles":{"ops":"admin"},"groups":{},"default_role":"member"})";
  const RunResult raced = runAcross(
      {"sso", "map", "role", "dev", "publisher"}, "PUT /api/sso/mapping",
      [this, &theirs] { EXPECT_EQ(team_.call("PUT", "/api/sso/mapping", theirs).status, 200); });
  EXPECT_EQ(raced.exitCode, 2) << raced.out << raced.err;
  EXPECT_NE(raced.err.find("(HTTP 412): the sign-in mapping changed since it was read - someone "
                           "changed it while this command ran, so nothing was saved: run the "
                           "command again\n"),
            std::string::npos)
      << raced.err;
  EXPECT_EQ(raced.err.find("reload it"), std::string::npos) << raced.err;
  Json::Value mapping = team_.call("GET", "/api/sso/mapping").json()["mapping"];
  EXPECT_EQ(mapping["roles"]["ops"].asString(), "admin");
  EXPECT_FALSE(mapping["roles"].isMember("dev"));

  const RunResult again = cli_.run({"sso", "map", "role", "dev", "publisher"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  mapping = team_.call("GET", "/api/sso/mapping").json()["mapping"];
  EXPECT_EQ(mapping["roles"]["ops"].asString(), "admin");
  EXPECT_EQ(mapping["roles"]["dev"].asString(), "publisher");
}

}  // namespace
