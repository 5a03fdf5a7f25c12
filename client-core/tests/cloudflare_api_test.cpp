// The Cloudflare API client against the local stand-in of the v4 API: the
// requests it sends, how it reads Cloudflare's answers and failures, its time
// limit; the bucket-name rules, endpoint, secret derivation and CI text; and
// its two calls to the own server.
#include "quillbeck/cloudflare_api.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>

#include "client_testing.h"
#include "cloudflare_standin.h"
#include "scoped_env.h"

namespace {

using qbclient::CloudflareStandIn;
using qbclient::HttpExchange;
using qbclient::HttpReply;
using qbclient::ScopedEnv;
using qbclient::StandInHttp;
using qbclient::str;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The result of parseJson is not looked at, so a body that fails to parse shows up only through
// the members the caller checks afterwards.
Json::Value parse(const std::string& text) {
  Json::Value value;
  qbclient::parseJson(text, &value);
  return value;
}

// Builds a local Cloudflare and points the client at it through the environment. The order of the
// members is needed: cf_ comes first because the others take their base address, token and account
// from it. GoogleTest makes a new fixture for each test, so recorded requests, buckets and tokens
// do not carry over.
class CloudflareApi : public ::testing::Test {
 protected:
  CloudflareStandIn cf_;
  ScopedEnv api_{quillbeck::kCloudflareApiEnv, cf_.apiBase()};
  // Set to empty so that a value in the environment of whoever runs the tests has no effect; the
  // endpoint test below shows that empty counts as not set.
  ScopedEnv endpoint_{quillbeck::kR2EndpointEnv, ""};
  QString token_ = q(cf_.apiToken());
  QString account_ = q(cf_.account().id);
};

TEST(BucketNames, RulesInTheirOrder) {
  const QString length = "A bucket name is between 3 and 63 characters long.";
  const QString hyphen = "A bucket name cannot start or end with a hyphen.";
  auto chars = [](const QString& c) {
    return "A bucket name uses only lowercase letters, numbers and hyphens - '" + c +
           "' is not allowed.";
  };
  // An empty message means the name is valid. The lengths are tested on both sides of the upper
  // limit: 63 passes and 64 fails. When several characters are wrong, the first from the left is
  // named: "a.b-C_" complains about the dot, not about "C" or "_". No row has both an outer hyphen
  // and a wrong character, so the order of those two rules is not fixed here.
  const std::vector<std::pair<QString, QString>> cases = {
      {"", length},
      {"ab", length},
      {QString(64, 'a'), length},
      {QString(63, 'a'), ""},
      {"a-b", ""},
      {"-ab", hyphen},
      {"ab-", hyphen},
      {"-a", length},  // length is judged first
      {"a_b", chars("_")},
      {"aBc", chars("B")},
      {"a.b-C_", chars(".")},
      {"quillbeck-builds-0a1b2c", ""},
  };
  for (const auto& [name, message] : cases) {
    EXPECT_EQ(str(quillbeck::checkBucketName(name)), str(message)) << str(name);
  }
}

TEST(BucketNames, NormalisedBySpaceAndCase) {
  // Normalising trims and lowers the case but judges nothing: blanks alone become an empty name,
  // which checkBucketName then refuses for its length.
  EXPECT_EQ(str(quillbeck::normalizeBucketName(" \tMy-Team-Builds\t ")), "my-team-builds");
  EXPECT_EQ(str(quillbeck::normalizeBucketName("   ")), "");
}

TEST(BucketNames, SuggestedNamesAreValidAndPadded) {
  // Anchored at both ends, so exactly six lowercase hex digits are allowed after the prefix. The
  // prefix has 17 characters, which gives the length of 23 below and makes index 17 the first
  // digit.
  const QRegularExpression pattern("^quillbeck-builds-[0-9a-f]{6}$");
  bool sawLeadingZero = false;
  QSet<QString> seen;
  for (int i = 0; i < 600; ++i) {
    const QString name = quillbeck::randomBucketName();
    ASSERT_TRUE(pattern.match(name).hasMatch()) << str(name);
    ASSERT_EQ(name.size(), 23);
    ASSERT_TRUE(quillbeck::checkBucketName(name).isEmpty()) << str(name);
    // Catches a number printed without padding. With 600 names the chance that none starts with 0
    // is (15/16)^600, far below one in a billion, so the check does not fail by bad luck.
    sawLeadingZero = sawLeadingZero || name.at(17) == '0';
    seen.insert(name);
  }
  // One in sixteen values lies below 0x100000 and still gets six digits.
  EXPECT_TRUE(sawLeadingZero);
  // Six hex digits give 16777216 values, so even one repeat among 600 names is unlikely. The wide
  // margin down to 550 is there to catch a generator that keeps repeating, not to measure chance.
  EXPECT_GT(seen.size(), 550);
}

TEST(R2Values, EndpointSecretAndCiText) {
  {
    // Each setting lives in its own block, so the guard for one case is gone before the next is
    // made. The jurisdiction becomes a label of the host name, and an empty one leaves no stray
    // dot.
    ScopedEnv none(quillbeck::kR2EndpointEnv, "");
    EXPECT_EQ(str(quillbeck::r2Endpoint("acc1", "eu")), "https://acc1.eu.r2.cloudflarestorage.com");
    EXPECT_EQ(str(quillbeck::r2Endpoint("acc1", "")), "https://acc1.r2.cloudflarestorage.com");
  }
  {
    ScopedEnv local(quillbeck::kR2EndpointEnv, "http://127.0.0.1:9000/");
    // The override replaces the whole address, so neither the account nor "eu" shows up in it. The
    // slash at the end is cut.
    EXPECT_EQ(str(quillbeck::r2Endpoint("acc1", "eu")), "http://127.0.0.1:9000");
  }
  // SHA-256 of "abc", and of a token value as Python's hashlib computes it.
  EXPECT_EQ(str(quillbeck::r2SecretKey("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Compares against a second implementation. The "ö" matters: Python's encode() uses UTF-8, so
  // hashing the token in another encoding would give a different digest. The test needs python3 on
  // the machine, and the "\n" added below is the line end that print writes.
  const qbtest::RunResult py = qbtest::run(
      {"python3", "-c", "import hashlib;print(hashlib.sha256('tök-n'.encode()).hexdigest())"});
  ASSERT_EQ(py.exitCode, 0) << py.err;
  EXPECT_EQ(str(quillbeck::r2SecretKey(QString::fromUtf8("tök-n"))) + "\n", py.out);

  // Only the fields the text uses are filled. The key pair written out is the CI one, the region
  // is the fixed word "auto", and the last line ends with a newline as well.
  quillbeck::R2SetupResult result;
  result.endpoint = "https://a.r2.example";
  result.bucket = "b1b";
  result.ciAccessKey = "KEY";
  result.ciSecretKey = "SECRET";
  EXPECT_EQ(str(quillbeck::r2EnvFileText(result)),
            "VARN_S3_ENDPOINT=https://a.r2.example\nVARN_S3_REGION=auto\nVARN_S3_BUCKET=b1b\n"
            "VARN_S3_KEY=KEY\nVARN_S3_SECRET=SECRET\n");
}

TEST(R2Values, ApiBaseDefaultAndOverride) {
  {
    ScopedEnv none(quillbeck::kCloudflareApiEnv, "");
    EXPECT_EQ(str(quillbeck::cloudflareApiBase()), "https://api.cloudflare.com/client/v4");
  }
  // Blanks around the value and the slash at the end are both dropped, so that a path beginning
  // with "/" can be put straight after it. Nothing connects to this address; only the text is
  // compared.
  ScopedEnv local(quillbeck::kCloudflareApiEnv, " http://127.0.0.1:1/client/v4/ ");
  EXPECT_EQ(str(quillbeck::cloudflareApiBase()), "http://127.0.0.1:1/client/v4");
}

// Makes the calls first and compares the recorded requests afterwards, in order. Adding, removing
// or moving a call here means changing the want table in the same place.
TEST_F(CloudflareApi, EveryCallSendsItsRequest) {
  cf_.setAccounts({{"acc-a", "First"}, {"acc-b", "Second"}});
  cf_.addBucket("acc-a", "eu", "euro-1");
  cf_.addBucket("acc-a", "eu", "euro-2");
  cf_.addBucket("acc-a", "", "plain-1");
  quillbeck::CloudflareError error;

  // Starts with an entry that must be gone afterwards: the size of 2 shows that the call replaces
  // the list instead of adding to it.
  QList<quillbeck::CloudflareAccount> accounts{{"stale", "stale"}};
  ASSERT_TRUE(quillbeck::listCloudflareAccounts(token_, &accounts, &error)) << str(error.message);
  ASSERT_EQ(accounts.size(), 2);
  EXPECT_EQ(str(accounts[0].id + " " + accounts[0].name + "," + accounts[1].id),
            "acc-a First,acc-b");

  QStringList names{"stale"};
  ASSERT_TRUE(quillbeck::listR2Buckets(token_, "acc-a", &names, &error, "eu"));
  EXPECT_EQ(str(names.join(",")), "euro-1,euro-2");
  // Leaves out the jurisdiction, which means the default one. The two "eu" buckets do not appear,
  // so buckets have to be listed for each jurisdiction separately.
  ASSERT_TRUE(quillbeck::listR2Buckets(token_, "acc-a", &names, &error));
  EXPECT_EQ(str(names.join(",")), "plain-1");
  ASSERT_TRUE(quillbeck::createR2Bucket(token_, "acc-a", "new-one", "eu", &error));
  EXPECT_TRUE(cf_.hasBucket("acc-a", "eu", "new-one"));
  ASSERT_TRUE(quillbeck::deleteR2Bucket(token_, "acc-a", "new-one", &error, "eu"));
  EXPECT_FALSE(cf_.hasBucket("acc-a", "eu", "new-one"));
  QString id;
  QString value;
  // One call, two requests: it first fetches the permission groups and then posts the token. That
  // is why the seven calls of this test lead to eight rows below.
  ASSERT_TRUE(quillbeck::createR2Token(token_, "acc-a", "new-one-ci", "new-one", "eu", true, &id,
                                       &value, &error));
  ASSERT_TRUE(quillbeck::deleteCloudflareToken(token_, id, &error));

  // An empty jurisdiction means the header has to be absent, and a body of "*" means it is not
  // compared here; the next test looks into the token's body in detail.
  struct Want {
    std::string method, path, jurisdiction, body;
  };
  const std::vector<Want> want = {
      {"GET", "/accounts", "", ""},
      {"GET", "/accounts/acc-a/r2/buckets", "eu", ""},
      {"GET", "/accounts/acc-a/r2/buckets", "", ""},
      {"POST", "/accounts/acc-a/r2/buckets", "eu", R"({"name":"new-one"})"},
      {"DELETE", "/accounts/acc-a/r2/buckets/new-one", "eu", ""},
      {"GET", "/user/tokens/permission_groups", "", ""},
      {"POST", "/user/tokens", "", "*"},
      {"DELETE", "/user/tokens/" + str(id), "", ""},
  };
  const std::vector<HttpExchange> seen = cf_.requests();
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].method + " " + want[i].path);
    EXPECT_EQ(seen[i].method, want[i].method);
    EXPECT_EQ(seen[i].path, want[i].path);
    EXPECT_EQ(seen[i].header("authorization"), "Bearer " + cf_.apiToken());
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    // Counts the header because header() gives an empty text for one that is absent. The value
    // alone could not tell a missing jurisdiction header from one sent empty.
    EXPECT_EQ(seen[i].headers.count("cf-r2-jurisdiction"), want[i].jurisdiction.empty() ? 0u : 1u);
    EXPECT_EQ(seen[i].header("cf-r2-jurisdiction"), want[i].jurisdiction);
    if (want[i].body != "*") {
      EXPECT_EQ(seen[i].body, want[i].body);
    }
  }
}

TEST_F(CloudflareApi, TokensAreLimitedToOneBucket) {
  struct Case {
    std::string jurisdiction;
    bool readWrite;
    std::string resourceLabel;
    std::vector<std::string> groups;
  };
  const std::string read = cf_.permissionGroupId(quillbeck::kR2ReadGroupName);
  const std::string write = cf_.permissionGroupId(quillbeck::kR2WriteGroupName);
  // An empty jurisdiction becomes the word "default" in the resource, while the others are used as
  // they are. Read and write needs both groups, and the comparison below also fixes their order,
  // read first.
  const std::vector<Case> cases = {{"", false, "default", {read}},
                                   {"eu", true, "eu", {read, write}},
                                   {"us", false, "us", {read}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resourceLabel);
    quillbeck::CloudflareError error;
    QString id;
    QString value;
    ASSERT_TRUE(quillbeck::createR2Token(token_, account_, "bkt-server", "bkt", q(c.jurisdiction),
                                         c.readWrite, &id, &value, &error))
        << str(error.message);
    // The token's POST is the last request because the lookup of the groups comes before it. The
    // exchange is copied, so later requests do not change it.
    const HttpExchange post = cf_.requests().back();
    // For a token the jurisdiction belongs in the resource name only; the header is for the calls
    // on buckets.
    EXPECT_TRUE(post.header("cf-r2-jurisdiction").empty());
    const Json::Value body = parse(post.body);
    EXPECT_EQ(body["name"].asString(), "bkt-server");
    ASSERT_EQ(body["policies"].size(), 1u);
    const Json::Value& policy = body["policies"][0];
    EXPECT_EQ(policy["effect"].asString(), "allow");
    const std::string resource =
        "com.cloudflare.edge.r2.bucket." + str(account_) + "_" + c.resourceLabel + "_bkt";
    // Comparing all the member names proves that the policy covers this one bucket and nothing
    // besides. For the first case the name ends in "_default_bkt", after the account's id.
    EXPECT_EQ(policy["resources"].getMemberNames(), std::vector<std::string>{resource});
    EXPECT_EQ(policy["resources"][resource].asString(), "*");
    std::vector<std::string> groups;
    for (const Json::Value& g : policy["permission_groups"]) groups.push_back(g["id"].asString());
    EXPECT_EQ(groups, c.groups);
    const auto minted = cf_.tokens().back();
    EXPECT_EQ(str(id), minted.id);
    EXPECT_EQ(str(value), minted.value);
  }
}

TEST_F(CloudflareApi, PermissionGroupsMustBothBeListed) {
  // The list has the right read group, but the write group only in lower case, which does not
  // count. The call asks for a read-only token and still fails: both groups have to be found
  // before anything is posted, so no token exists afterwards and the caller's id is left alone.
  Json::Value onlyRead(Json::arrayValue);
  onlyRead.append(Json::objectValue);
  onlyRead[0]["id"] = "r1";
  onlyRead[0]["name"] = quillbeck::kR2ReadGroupName;
  onlyRead.append(Json::objectValue);
  onlyRead[1]["id"] = "w-lower";
  onlyRead[1]["name"] = "workers r2 storage bucket item write";  // names compare exactly
  cf_.setPermissionGroups(onlyRead);
  quillbeck::CloudflareError error;
  QString id = "untouched";
  EXPECT_FALSE(quillbeck::createR2Token(token_, account_, "b-server", "bkt", "", false, &id,
                                        nullptr, &error));
  EXPECT_EQ(
      str(error.message),
      "Cloudflare did not list the R2 object permission groups this account needs (Workers R2 "
      "Storage Bucket Item Read/Write)");
  EXPECT_EQ(str(id), "untouched");
  EXPECT_TRUE(cf_.tokens().empty());

  QString readId;
  // The same list is enough here, because passing nullptr for the write id says that this group is
  // not wanted.
  EXPECT_TRUE(quillbeck::findR2PermissionGroups(token_, &readId, nullptr, &error));
  EXPECT_EQ(str(readId), "r1");
}

TEST_F(CloudflareApi, TokenAnswerWithoutValueFailsButKeepsTheId) {
  // The answer claims success but lacks the token's value, without which the token is of no use.
  // The id is handed out despite the failure, so that the caller can still delete the token it
  // names.
  cf_.answerRaw("POST", "/user/tokens", 200,
                R"({"success":true,"errors":[],"result":{"id":"tok-without-value"}})");
  quillbeck::CloudflareError error;
  QString id;
  QString value;
  EXPECT_FALSE(
      quillbeck::createR2Token(token_, account_, "b-ci", "bkt", "", true, &id, &value, &error));
  EXPECT_EQ(str(error.message), "Cloudflare created a token without an id or value");
  EXPECT_EQ(str(id), "tok-without-value");
}

TEST_F(CloudflareApi, FailedAnswersFillTheErrorRecord) {
  // Each row gives one raw answer and what the error record has to hold after it. The status is
  // copied from the answer in every row, even when that is 200.
  struct Case {
    const char* what;
    int status;
    std::string body;
    int code;  // expected; the record starts with code 77
    bool denied;
    std::string message;  // "" = the reply's own error text
  };
  // The 77 remains in the rows whose answer brings no code: the call does not reset it. A missing
  // success member is a refusal even though a result is present. Denied is set for code 10000 with
  // HTTP 403 and for code 9109 with HTTP 200, but not for 10001 with HTTP 500. Without a message
  // from Cloudflare, a 200 gets the general sentence and a 400 the text of the network reply.
  const std::vector<Case> cases = {
      {"no errors, HTTP 200", 200, R"({"success":false,"errors":[]})", 77, false,
       "Cloudflare refused the request"},
      {"no errors, HTTP 400", 400, R"({"success":false,"errors":[]})", 77, false, ""},
      {"HTTP 403 code 10000", 403,
       R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}]})", 10000,
       true, "Authentication error"},
      {"HTTP 200 code 9109", 200,
       R"({"success":false,"errors":[{"code":9109,"message":"Unauthorized to access requested resource"}]})",
       9109, true, "Unauthorized to access requested resource"},
      {"no success member", 200, R"({"result":[{"id":"a","name":"n"}]})", 77, false,
       "Cloudflare refused the request"},
      {"not JSON", 200, "<html>busy</html>", 77, false, "Cloudflare refused the request"},
      {"HTTP 500 code 10001", 500,
       R"({"success":false,"errors":[{"code":10001,"message":"Internal error"}]})", 10001, false,
       "Internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cf_.answerRaw("GET", "/accounts", c.status, c.body, 1);
    quillbeck::CloudflareError error;
    error.code = 77;
    QList<quillbeck::CloudflareAccount> accounts{{"kept", "kept"}};
    EXPECT_FALSE(quillbeck::listCloudflareAccounts(token_, &accounts, &error));
    EXPECT_EQ(error.status, c.status);
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.permissionDenied, c.denied);
    if (c.message.empty()) {
      EXPECT_FALSE(error.message.isEmpty());
      // Only the HTTP 400 row gets here. The reply's wording belongs to Qt, so the test asks only
      // that there is one and that it is not the general sentence.
      EXPECT_NE(str(error.message), "Cloudflare refused the request");
    } else {
      EXPECT_EQ(str(error.message), c.message);
    }
    EXPECT_EQ(accounts.size(), 1);  // untouched on failure
  }
}

TEST_F(CloudflareApi, WrongApiTokenIsDeniedAndTheTokenStaysOutOfTheMessage) {
  quillbeck::CloudflareError error;
  // The list pointer may be nullptr when only the outcome matters. The message is compared as a
  // whole below, which leaves no room for the token in it.
  EXPECT_FALSE(quillbeck::listCloudflareAccounts("not-the-token-7731", nullptr, &error));
  EXPECT_EQ(error.status, 403);
  EXPECT_TRUE(error.permissionDenied);
  EXPECT_EQ(str(error.message), "Authentication error");
  EXPECT_EQ(cf_.requests().back().header("authorization"), "Bearer not-the-token-7731");
}

TEST_F(CloudflareApi, IdsStayInsideTheirPathSegment) {
  quillbeck::CloudflareError error;
  EXPECT_FALSE(quillbeck::listR2Buckets(token_, "x/../../user/tokens?y=1#z", nullptr, &error));
  EXPECT_FALSE(quillbeck::deleteCloudflareToken(token_, "../permission_groups", &error));
  const auto seen = cf_.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/accounts/x%2F..%2F..%2Fuser%2Ftokens%3Fy%3D1%23z/r2/buckets");
  EXPECT_EQ(seen[0].query, "");
  EXPECT_EQ(seen[1].path, "/user/tokens/..%2Fpermission_groups");
}

TEST(CloudflareRedirects, TheTokenNeverFollowsARedirectToAnotherHost) {
  // Would answer with a success, so following the redirect would make the call return true and
  // fail the test. It is made before the redirecting server, whose handler holds a reference to it
  // and asks for its address.
  StandInHttp elsewhere([](const HttpExchange&) {
    HttpReply reply;
    reply.body = R"({"success":true,"result":[]})";
    return reply;
  });
  StandInHttp api([&](const HttpExchange&) {
    HttpReply reply;
    reply.status = 302;
    reply.headers = {"Location: " + elsewhere.url() + "/client/v4/accounts"};
    return reply;
  });
  ScopedEnv base(quillbeck::kCloudflareApiEnv, api.url() + "/client/v4");
  quillbeck::CloudflareError error;
  EXPECT_FALSE(quillbeck::listCloudflareAccounts("api-token-9", nullptr, &error));
  EXPECT_EQ(api.requests().size(), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
  EXPECT_FALSE(error.message.contains("api-token-9"));
}

TEST(CloudflareUnreachable, RefusedConnectionGivesTheTransferError) {
  // The port has no listener, so the connection is refused and no HTTP answer exists. That is why
  // the status stays 0 and the message comes from the transfer.
  ScopedEnv api(quillbeck::kCloudflareApiEnv,
                "http://127.0.0.1:" + std::to_string(qbclient::closedPort()) + "/client/v4");
  quillbeck::CloudflareError error;
  // Starts as true so that the check below proves the call sets it to false, instead of finding an
  // initial value.
  bool ok = true;
  const QJsonObject answer =
      quillbeck::callCloudflare("secret-api-token-x", "GET", "/accounts", {}, ok, &error);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(answer.isEmpty());
  EXPECT_EQ(error.status, 0);
  EXPECT_TRUE(error.message.contains("refused", Qt::CaseInsensitive)) << str(error.message);
  EXPECT_FALSE(error.message.contains("secret-api-token-x"));
}

// The call's time-out, set short here (30 s by default).
TEST_F(CloudflareApi, SilentCloudflareTimesOutAfterItsTime) {
  cf_.delay("GET", "/accounts", 40000);
  QElapsedTimer clock;
  clock.start();
  quillbeck::CloudflareError error;
  bool ok = true;
  EXPECT_TRUE(
      quillbeck::callCloudflare(token_, "GET", "/accounts", {}, ok, &error, {}, 3000).isEmpty());
  EXPECT_FALSE(ok);
  const qint64 took = clock.elapsed();
  // The seconds in the message come from the limit that was passed: 3000 ms gives 3. Status and
  // code stay 0 because no answer was read.
  EXPECT_EQ(str(error.message), "Cloudflare did not answer within 3 seconds");
  EXPECT_EQ(error.status, 0);
  EXPECT_EQ(error.code, 0);
  EXPECT_GE(took, 3000);
  // Its own time, not the 30 s of the default, nor the 40 s of the answer.
  EXPECT_LT(took, 30000);
}

// The own server's two calls against a listener that answers as told.
class OwnServerCalls : public ::testing::Test {
 protected:
  HttpReply next_;
  // Declared after next_ because members are built in that order and the handler reads next_
  // through this. A test sets next_ before each call, and it keeps being the answer until it is
  // replaced.
  StandInHttp server_{[this](const HttpExchange&) { return next_; }};
  quillbeck::R2SetupOptions options() const {
    quillbeck::R2SetupOptions o;
    o.serverUrl = q(server_.url());
    // The token is tied to the server's address, so serverUrl has to be set before this line.
    o.serverToken = qbclient::sendable(o.serverUrl, "admin-token-1");
    return o;
  }
};

TEST_F(OwnServerCalls, StorageSaveAnswers) {
  quillbeck::R2SetupResult result;
  result.endpoint = "https://acc.eu.r2.example";
  result.bucket = "bkt-1";
  struct Case {
    int status;
    std::string body;
    bool ok;
    bool badRequest;
    std::string why;  // after "refused the storage settings: "; "*" = the reply's text
  };
  // Success does not need a body, as the 204 row shows. Only status 400 sets badRequest, whatever
  // the body holds; 409 and 503 do not. The server's own error is used when there is one, while
  // HTML or an empty error falls back to the text of the network reply.
  const std::vector<Case> cases = {
      {200, R"({"schema_version":1,"configured":true})", true, false, ""},
      {204, "", true, false, ""},
      {400,
       R"x({"error":"bucket not found - check the bucket name and endpoint (LIST -> HTTP 404)"})x",
       false, true, "bucket not found - check the bucket name and endpoint (LIST -> HTTP 404)"},
      {409, R"({"error":"conflict here"})", false, false, "conflict here"},
      {503, "<html>down</html>", false, false, "*"},
      {400, R"({"error":""})", false, true, "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    next_ = {c.status, c.body, 0};
    QString error = "untouched";
    // Starts as the opposite of what is expected, so the check holds only if the call writes the
    // flag in each case, on success as well. The error text is the other way round: success leaves
    // it untouched.
    bool badRequest = !c.badRequest;
    const bool ok =
        quillbeck::putServerStorage(options(), result, "AKID", "SECRET", &error, &badRequest);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(badRequest, c.badRequest);
    const std::string prefix = server_.url() + " refused the storage settings: ";
    if (c.ok) {
      EXPECT_EQ(str(error), "untouched");
    } else if (c.why == "*") {
      // rfind with position 0 tests whether the text starts with the prefix. The next check asks
      // for something after it, as the reply's wording is not fixed here.
      EXPECT_EQ(str(error).rfind(prefix, 0), 0u) << str(error);
      EXPECT_GT(error.size(), static_cast<int>(prefix.size()));
    } else {
      EXPECT_EQ(str(error), prefix + c.why);
    }
  }
  const HttpExchange put = server_.requests().front();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/api/storage");
  EXPECT_EQ(put.header("authorization"), "Bearer admin-token-1");
  EXPECT_EQ(put.header("content-type"), "application/json");
  // Compared byte for byte. Qt writes the members of an object sorted by name, so the order does
  // not depend on how the code fills them. Endpoint and bucket come from the result, the key pair
  // from the arguments.
  EXPECT_EQ(put.body,
            R"({"access_key":"AKID","bucket":"bkt-1","endpoint":"https://acc.eu.r2.example",)"
            R"("region":"auto","secret_key":"SECRET"})");
}

TEST_F(OwnServerCalls, ServerJsonIsEmptyUnlessTheServerAnswersWell) {
  const std::vector<std::pair<HttpReply, std::string>> cases = {
      {{200, R"({"shared":true})", 0}, R"({"shared":true})"},
      {{403, R"({"error":"this operation requires the admin role"})", 0}, "{}"},
      {{200, "not json", 0}, "{}"},
      {{503, R"({"error":"x"})", 0}, "{}"},
  };
  // A refusal, a body that is no JSON and a server error all come back as an empty object with no
  // error text. Callers cannot tell these apart, nor from a server that really answers "{}".
  for (const auto& [reply, want] : cases) {
    next_ = reply;
    const QJsonObject got = quillbeck::getServerJson(options(), quillbeck::api::backups());
    EXPECT_EQ(QJsonDocument(got).toJson(QJsonDocument::Compact).toStdString(), want);
  }
  EXPECT_EQ(server_.requests().back().path, "/api/backups");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer admin-token-1");
}

// The GET's time-out, set short here (15 s by default).
TEST_F(OwnServerCalls, ServerJsonGivesUpAfterItsTime) {
  // The third value is the delay in milliseconds. At 20 s it is longer than the default limit, so
  // an early return can only come from the limit set below.
  next_ = {200, R"({"shared":true})", 20000};
  quillbeck::R2SetupOptions o = options();
  o.timing.serverGetMs = 3000;
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(quillbeck::getServerJson(o, quillbeck::api::backups()).isEmpty());
  EXPECT_GE(clock.elapsed(), 3000);
  // Its own time, not the 15 s of the default, nor the 20 s of the answer.
  EXPECT_LT(clock.elapsed(), 15000);
}

}  // namespace

// An answer that never ends, at full loopback speed: the call stops at the
// cap with its message, having held no more than about the cap.
TEST(CloudflareEndless, AChunkedAnswerThatNeverEndsStopsAtTheCap) {
  // The piece of 64 KiB is sent over and over, and 128 of them make 8 MiB. A chunked answer
  // announces no length, so the client has to count what arrives. Blanks are allowed before a JSON
  // value, so the content gives no reason to stop earlier.
  StandInHttp api([](const HttpExchange&) {
    HttpReply reply;
    reply.body = std::string(64 << 10, ' ');
    reply.repeat = true;
    reply.chunked = true;
    return reply;
  });
  ScopedEnv base(quillbeck::kCloudflareApiEnv, api.url() + "/client/v4");
  quillbeck::CloudflareError error;
  // Starts as true, as the call has to clear it. The limit of 120000 ms in the call below is long
  // enough for the cap to be reached first; with a short one the time-out message could come
  // instead.
  bool ok = true;
  const QJsonObject answer =
      quillbeck::callCloudflare("api-token-7", "GET", "/accounts", {}, ok, &error, {}, 120000);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(answer.isEmpty());
  EXPECT_EQ(str(error.message), "the answer of Cloudflare is larger than 8 MiB");
  // Shows that the call really read up to the cap: the server must have sent more than 8 MiB, that
  // is 8388608 bytes. No upper bound is checked, because data already under way when the call
  // stops counts as sent too.
  EXPECT_GT(api.bodyBytesSent(), std::size_t(8) << 20);
}
