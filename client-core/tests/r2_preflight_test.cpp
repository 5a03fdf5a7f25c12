// What the storage set-up checks and reports before it creates anything,
// against the Cloudflare stand-in; where the Cloudflare API token comes from;
// and the owner-only file that takes the CI credential.
#include "quillbeck/r2_preflight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QRegularExpression>

#include "client_testing.h"
#include "cloudflare_standin.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;
using qbclient::CloudflareStandIn;
using qbclient::ScopedEnv;
using qbclient::str;
using Outcome = quillbeck::R2Preflight::Outcome;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The fixture aims the library at the in-process Cloudflare through the environment, so the tests
// go through the public calls alone. The member order matters: api_ and id_ are initialised from
// cf_, so cf_ has to be declared before them.
class R2Preflight : public ::testing::Test {
 protected:
  // Fills in what the preflight cases have in common. singleToken and accountId stay at their
  // defaults, which stand for two tokens and an account that has to be looked up. A case that
  // wants something else changes the returned copy.
  quillbeck::R2SetupOptions options(const QString& bucket, const QString& jurisdiction) const {
    quillbeck::R2SetupOptions o;
    o.apiToken = q(cf_.apiToken());
    o.bucket = bucket;
    o.jurisdiction = jurisdiction;
    o.serverUrl = "http://builds.example:8080";
    return o;
  }
  CloudflareStandIn cf_;
  ScopedEnv api_{quillbeck::kCloudflareApiEnv, cf_.apiBase()};
  ScopedEnv endpoint_{quillbeck::kR2EndpointEnv, ""};
  std::string id_ = cf_.account().id;
};

TEST_F(R2Preflight, ReportsWithoutCreatingAnything) {
  // One bucket is seeded in the eu jurisdiction and one outside any. A wished name collides only
  // within its own jurisdiction: 'taken-b' with eu is refused, while 'plain-taken' with eu is
  // still free.
  cf_.addBucket(id_, "eu", "taken-b");
  cf_.addBucket(id_, "", "plain-taken");
  struct Case {
    const char* what;
    QString bucket;
    QString jurisdiction;
    bool singleToken;
    bool giveAccount;
    Outcome outcome;
    std::string text;  // "" = not checked here
    std::string message;
  };
  // The last three lines of the report, the same for the eu cases that use two tokens. The
  // jurisdiction becomes a label in the host name, between the account id and 'r2'; without one
  // that label is left out.
  const std::string tail =
      "S3 endpoint:        https://" + id_ +
      ".eu.r2.cloudflarestorage.com\n"
      "Credentials:        two tokens - one for the server, read+write for CI\n"
      "Server to configure: http://builds.example:8080\n";
  // The wished name is trimmed and lowercased before it is judged, so ' Team-B ' is reported as
  // 'team-b'. The account's name in brackets comes from the lookup, so the case that passes an
  // account id expects the bare id.
  const std::vector<Case> cases = {
      {"free, looked-up account", " Team-B ", "eu", false, false, Outcome::Ready,
       "Cloudflare account: " + id_ +
           "  (Build Team)\n"
           "Bucket:             team-b   available\n"
           "Jurisdiction:       eu   (cannot be changed later)\n" +
           tail,
       ""},
      {"no jurisdiction, one token, given account", "team-b", "", true, true, Outcome::Ready,
       "Cloudflare account: " + id_ +
           "\n"
           "Bucket:             team-b   available\n"
           "Jurisdiction:       none\n"
           "S3 endpoint:        https://" +
           id_ +
           ".r2.cloudflarestorage.com\n"
           "Credentials:        one token for the server and CI (fine for a demo)\n"
           "Server to configure: http://builds.example:8080\n",
       ""},
      {"taken in the jurisdiction", "taken-b", "eu", false, false, Outcome::BucketTaken,
       "Cloudflare account: " + id_ +
           "  (Build Team)\n"
           "Bucket:             taken-b   ALREADY EXISTS\n"
           "Jurisdiction:       eu   (cannot be changed later)\n" +
           tail,
       "a bucket named 'taken-b' already exists in this account. Quillbeck will not write into a "
       "bucket it did not create - choose another name."},
      {"taken only elsewhere", "plain-taken", "eu", false, true, Outcome::Ready, "", ""},
      {"bad name", "xy_z", "eu", false, false, Outcome::BadBucketName, "",
       "bucket name 'xy_z': A bucket name uses only lowercase letters, numbers and hyphens - '_' is "
       "not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quillbeck::R2SetupOptions o = options(c.bucket, c.jurisdiction);
    o.singleToken = c.singleToken;
    if (c.giveAccount) o.accountId = q(id_);
    const std::size_t before = cf_.requests().size();
    quillbeck::R2Preflight report;
    // The return value is true for Ready and false for the other outcomes, so it has to agree with
    // report.outcome.
    EXPECT_EQ(quillbeck::r2Preflight(o, &report), c.outcome == Outcome::Ready);
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(str(report.message), c.message);
    if (!c.text.empty()) {
      EXPECT_EQ(str(quillbeck::r2PreflightText(report)), c.text);
    }
    const auto seen = cf_.requests();
    // A given account id skips the lookup and the run starts with another request. The index is
    // not checked, so each case must send at least one request. The bad name does too: its account
    // is looked up before the name is judged.
    EXPECT_EQ(seen[before].path == "/accounts", !c.giveAccount);
  }
  // Creating a bucket or a token is a POST, so a log of nothing but GETs over all the cases shows
  // that the preflight only looked.
  for (const auto& e : cf_.requests()) EXPECT_EQ(e.method, "GET") << e.path;
}

TEST_F(R2Preflight, SuggestsANameWhenNoneIsWished) {
  quillbeck::R2Preflight report;
  ASSERT_TRUE(quillbeck::r2Preflight(options("", "us"), &report)) << str(report.message);
  // The suggestion is a fixed prefix and six lowercase hex digits. Those digits differ from run to
  // run, so the test matches a pattern and then uses report.bucket for the text check.
  EXPECT_TRUE(QRegularExpression("^quillbeck-builds-[0-9a-f]{6}$").match(report.bucket).hasMatch());
  EXPECT_TRUE(quillbeck::r2PreflightText(report).contains("Bucket:             " + report.bucket +
                                                          "   available\n"));
  EXPECT_EQ(str(report.endpoint), "https://" + id_ + ".us.r2.cloudflarestorage.com");
}

TEST_F(R2Preflight, AccountAndListingProblems) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    QString apiToken;
    Outcome outcome;
    std::string message;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"several accounts",
       [&] {
         cf_.setAccounts({{"a1", "One"}, {"a2", "Two"}});
       },
       "", Outcome::SeveralAccounts, "pass --account-id <id> to choose one",
       "This token sees 2 accounts:\n  a1  One\n  a2  Two\n"},
      {"no account", [&] { cf_.setAccounts({}); }, "", Outcome::NoAccount,
       "that token sees no Cloudflare account - check it was created for the right account", ""},
      {"token refused", [] {}, "wrong-api-token", Outcome::CloudflareFailed,
       "Cloudflare: Authentication error", ""},
      {"bucket list fails",
       [&] {
         // The 'no account' case left the list empty. One account is put back so that the lookup
         // succeeds and the failure comes from the bucket listing.
         cf_.setAccounts({{"a1", "One"}});
         cf_.refuse("GET", "/accounts/*/r2/buckets", 500, 10001, "Internal error", 1);
       },
       "", Outcome::CloudflareFailed, "Cloudflare: Internal error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    quillbeck::R2SetupOptions o = options("fine-name", "eu");
    // An empty apiToken in the table keeps the right token from options().
    if (!c.apiToken.isEmpty()) o.apiToken = c.apiToken;
    quillbeck::R2Preflight report;
    EXPECT_FALSE(quillbeck::r2Preflight(o, &report));
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_EQ(str(report.message), c.message);
    // Only the case with several accounts has a text, the list to choose from, while the message
    // holds the advice. The other failures leave the text empty and say everything in the message.
    EXPECT_EQ(str(quillbeck::r2PreflightText(report)), c.text);
  }
}

TEST(CloudflareToken, FromTheFileOrTheEnvironment) {
  qbtest::TempDir dir("qbcftoken");
  qbtest::writeFile(dir / "token.txt", "  file-token-1\n");
  qbtest::writeFile(dir / "empty.txt", " \n");
  fs::create_directories(dir / "folder");
  // The same message serves an unset token and a token file that holds nothing but white space.
  const std::string missing =
      "no Cloudflare API token: set CLOUDFLARE_API_TOKEN or pass "
      "--token-file <path>. The token needs 'API Tokens - Edit' (user) and "
      "'Workers R2 Storage - Edit' (account).";
  struct Case {
    const char* what;
    std::string env;
    std::string file;  // "" = no --token-file
    std::string token;
    std::string error;
  };
  // A named file decides alone. If it is blank or unreadable the call fails, although the
  // environment holds a usable token, so a mistyped path cannot quietly select another credential.
  const std::vector<Case> cases = {
      {"environment, trimmed", "  env-token-2 \t", "", "env-token-2", ""},
      {"file wins", "env-token-2", (dir / "token.txt").string(), "file-token-1", ""},
      {"empty file wins too", "env-token-2", (dir / "empty.txt").string(), "", missing},
      {"nothing at all", "", "", "", missing},
      {"missing file", "env-token-2", (dir / "absent.txt").string(), "",
       "cannot read " + (dir / "absent.txt").string()},
      {"a folder", "env-token-2", (dir / "folder").string(), "",
       "cannot read " + (dir / "folder").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env(quillbeck::kCloudflareTokenEnv, c.env);
    // A marker value: a failing call must leave the caller's token as it was, and a cleared or
    // half-read one would show here.
    QString token = "untouched";
    QString error;
    EXPECT_EQ(quillbeck::readCloudflareToken(q(c.file), &token, &error), c.error.empty());
    EXPECT_EQ(str(error), c.error);
    EXPECT_EQ(str(token), c.error.empty() ? c.token : "untouched");
  }
}

TEST(CiCredentialFile, OwnerOnlyAndNeverThroughALink) {
  qbtest::TempDir dir("qbcifile");
  quillbeck::R2SetupResult result;
  result.endpoint = "https://acc.eu.r2.cloudflarestorage.com";
  result.bucket = "b-1";
  result.ciAccessKey = "ci-key";
  result.ciSecretKey = QString(64, 'e');
  const std::string text = str(quillbeck::r2EnvFileText(result));
  // Uses lstat, so a link would be reported as itself and not as its target. The mask 07777 drops
  // the file type and keeps the permission, setuid, setgid and sticky bits, so the comparison with
  // 0600 covers those as well.
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };

  // A new file, and an existing one with wider permissions.
  const fs::path fresh = dir / "ci.env";
  // The old content is longer than the new text, so writing over it without cutting the file would
  // leave a tail behind. Its mode 0644 must not carry over to the credential either.
  const fs::path wide = dir / "wide.env";
  qbtest::writeFile(wide,
                    "OLD CONTENT THAT IS LONGER THAN THE NEW CREDENTIAL TEXT ..........."
                    "..........................................................................");
  ::chmod(wide.c_str(), 0644);
  for (const fs::path& path : {fresh, wide}) {
    QString error;
    ASSERT_TRUE(quillbeck::writeR2CiCredentialFile(q(path.string()), result, &error)) << str(error);
    EXPECT_EQ(qbtest::readFile(path), text);
    EXPECT_EQ(mode(path), 0600u);
  }

  // A link at the target is replaced, not followed.
  const fs::path victim = dir / "victim.txt";
  qbtest::writeFile(victim, "keep me");
  const fs::path link = dir / "link.env";
  fs::create_symlink(victim, link);
  // Passing nullptr for the error is allowed.
  ASSERT_TRUE(quillbeck::writeR2CiCredentialFile(q(link.string()), result, nullptr));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(qbtest::readFile(link), text);
  EXPECT_EQ(qbtest::readFile(victim), "keep me");

  // A folder that does not exist, and a folder in the file's place.
  const std::string lost =
      "storage is connected, but the CI credential could not be written to %1 "
      "- it cannot be shown again; mint a new one with 'storage init' on a "
      "fresh bucket if you lose it";
  fs::create_directories(dir / "taken");
  // The first path has no parent folder and the second is itself a folder. Both must fail with the
  // path filled in for %1.
  for (const fs::path& path : {dir / "nowhere" / "ci.env", dir / "taken"}) {
    QString error;
    EXPECT_FALSE(quillbeck::writeR2CiCredentialFile(q(path.string()), result, &error));
    EXPECT_EQ(str(error), str(QString::fromStdString(lost).arg(q(path.string()))));
  }
  // The folder in the file's place must survive the failed write.
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  // Nothing half-written is left beside the targets.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before the comparison. The exact
  // list would show a stray temporary file, and also a 'nowhere' folder if the writer had created
  // the missing parent.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"ci.env", "link.env", "taken", "victim.txt", "wide.env"}));
}

}  // namespace
