// The R2 storage set-up run against the Cloudflare stand-in (whose buckets are
// real buckets in moto), the real quillbeckd, and the server's storage routes
// (a stand-in of them while this server answers those routes with 503): a
// complete run after which Varn builds pushed with the CI credential sync
// through the server, the single-token and shared-backups variants, every
// refusal, the waiting for activation, roll-backs with their leftovers, a
// save that runs out of time, and several runs at once.
#include "quillbeck/r2_setup.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThreadPool>
#include <optional>
#include <set>

#include "client_testing.h"
#include "cloudflare_standin.h"
#include "quillbeck/syncer.h"
#include "scoped_env.h"
#include "storage_standin.h"

namespace {

namespace fs = std::filesystem;
using qbclient::CloudflareStandIn;
using qbclient::ScopedEnv;
using qbclient::StorageStandIn;
using qbclient::str;

QString q(const std::string& s) { return QString::fromStdString(s); }

// What one run leaves behind for the checks. ms is the wall time of the whole call, which the
// waiting and timeout tests compare with their limits.
struct SetupRun {
  bool ok = false;
  QString error;
  quillbeck::R2SetupResult result;
  QStringList progress;
  qint64 ms = 0;
};

// Turns the progress into std::string values, so a whole run can be compared with one expected
// list and a mismatch prints readably.
std::vector<std::string> lines(const QStringList& list) {
  std::vector<std::string> out;
  for (const QString& s : list) out.push_back(str(s));
  return out;
}

// The fixture chains its servers: s3_ supplies the endpoint that cf_ creates its buckets in, team_
// supplies the data folder and admin token that storage_ works with, and the two environment
// guards point the library at cf_ and s3_. Each member is initialised from earlier ones, so the
// declaration order has to stay. A test fills options(), calls run(), and then reads the request
// logs, the minted tokens, the S3 server and the saved varn.json.
class R2Setup : public ::testing::Test {
 protected:
  // The options of a run that saves to the server (the storage stand-in
  // when none is named), with the admin's token for it.
  quillbeck::R2SetupOptions options(const QString& server = QString()) const {
    quillbeck::R2SetupOptions o;
    o.apiToken = q(cf_->apiToken());
    o.jurisdiction = "eu";
    o.serverUrl = server.isEmpty() ? q(storage_.url()) : server;
    // The token is prepared for the address in serverUrl, so serverUrl has to be set first.
    o.serverToken = qbclient::sendable(o.serverUrl, q(team_.adminToken()));
    // A refused fresh credential is retried every half second for 7.5 s
    // (2 s and 30 s by default).
    o.timing.activationWaitMs = 7500;
    o.timing.activationRetryMs = 500;
    return o;
  }

  // Runs the set-up and checks that no secret reached a progress line or the
  // error: not the API token, no token value, no secret key.
  SetupRun run(const quillbeck::R2SetupOptions& o, bool withResult = true) {
    // With withResult false the library gets a null record and r.result keeps its defaults. The
    // secrets are checked after the run because the token values do not exist before it.
    SetupRun r;
    QElapsedTimer clock;
    clock.start();
    r.ok = quillbeck::runR2Setup(o, withResult ? &r.result : nullptr, &r.error,
                                 [&](const QString& line) { r.progress << line; });
    r.ms = clock.elapsed();
    const QString said = r.progress.join("\n") + "\n" + r.error;
    // An empty apiToken would be found in any text, so the options passed in must carry a
    // non-empty one.
    EXPECT_FALSE(said.contains(o.apiToken));
    for (const auto& token : cf_->tokens()) {
      EXPECT_FALSE(said.contains(q(token.value)));
      EXPECT_FALSE(said.contains(quillbeck::r2SecretKey(q(token.value))));
    }
    return r;
  }

  // "METHOD path" of every Cloudflare request.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& e : cf_->requests()) out.push_back(e.method + " " + e.path);
    return out;
  }
  // Keeps the order of the requests, because the roll-back tests compare the sequence and not just
  // the set.
  std::vector<std::string> deletions() const {
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (c.rfind("DELETE", 0) == 0) out.push_back(c);
    }
    return out;
  }
  // Counts over the whole life of storage_, which the cases of a table share. A looping test that
  // needs the number for one case subtracts the count from before the run.
  int storageCalls(const std::string& method, const std::string& path) const {
    int n = 0;
    // The comparison yields 0 or 1, which is added to the count.
    for (const auto& e : storage_.requests()) n += e.method == method && e.path == path;
    return n;
  }
  bool bucketInS3(const QString& bucket) const { return qbtest::s3util(str(bucket), {"ls"}) == 0; }
  // Finds a token by its name, which is the bucket's name plus '-server', '-ci' or '-shared'.
  // Deleted tokens are found too, so their ids can still be read after a roll-back. Callers that
  // dereference the result at once rely on the token having been minted.
  std::optional<CloudflareStandIn::MintedToken> token(const std::string& name) const {
    for (const auto& t : cf_->tokens()) {
      if (t.name == name) return t;
    }
    return std::nullopt;
  }
  std::string accountPath() const { return "/accounts/" + cf_->account().id; }

  // The real server's storage routes when it has them, else their stand-in.
  QString storageServer() {
    if (team_.call("GET", "/api/storage").status != 503) return team_.url();
    return q(storage_.url());
  }

  qbclient::ConfigDir cfg_;
  qbclient::Team team_;
  qbtest::S3Server s3_ = qbtest::motoServer();
  std::unique_ptr<CloudflareStandIn> cf_ = std::make_unique<CloudflareStandIn>(
      CloudflareStandIn::Options{"cf-api-3c1d9e", s3_.endpoint});
  StorageStandIn storage_{{team_.dataDir(), team_.adminToken()}};
  ScopedEnv api_{quillbeck::kCloudflareApiEnv, cf_->apiBase()};
  ScopedEnv endpoint_{quillbeck::kR2EndpointEnv, s3_.endpoint};
  qbtest::TempDir work_{"qbr2"};
};

// Follows one default run from the account lookup to a client holding the files. The first half
// checks what was created and reported, the second half uses the credentials as CI and a client
// would.
TEST_F(R2Setup, CompleteRunLeavesTheServerServingVarnFromTheNewBucket) {
  quillbeck::R2SetupOptions o = options(storageServer());
  const SetupRun r = run(o);
  ASSERT_TRUE(r.ok) << str(r.error);
  const QString b = r.result.bucket;
  EXPECT_TRUE(QRegularExpression("^quillbeck-builds-[0-9a-f]{6}$").match(b).hasMatch()) << str(b);
  EXPECT_EQ(
      lines(r.progress),
      (std::vector<std::string>{
          "Looking up your Cloudflare account", "Checking whether '" + str(b) + "' is free",
          "Creating the bucket '" + str(b) + "'", "Creating the server's read-only access token",
          "Creating CI's read+write access token",
          "Saving the credential to " + str(o.serverUrl) + " (it probes the bucket)", "Done"}));
  const std::string acc = accountPath();
  // The permission groups are fetched anew before each of the two tokens, hence the repeated pair.
  // No DELETE follows, as a successful run undoes nothing.
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"GET /accounts", "GET " + acc + "/r2/buckets",
                                      "POST " + acc + "/r2/buckets",
                                      "GET /user/tokens/permission_groups", "POST /user/tokens",
                                      "GET /user/tokens/permission_groups", "POST /user/tokens"}));
  EXPECT_TRUE(cf_->hasBucket(cf_->account().id, "eu", str(b)));

  const auto server = token(str(b) + "-server");
  const auto ci = token(str(b) + "-ci");
  ASSERT_TRUE(server && ci);
  // A token is limited to one bucket by a resource key made of account id, jurisdiction and bucket
  // name, joined by underscores. With account 'x' and bucket 'b-1' in eu the key ends in
  // 'x_eu_b-1'.
  const std::string resource =
      "com.cloudflare.edge.r2.bucket." + cf_->account().id + "_eu_" + str(b);
  EXPECT_EQ(server->policies[0]["resources"][resource].asString(), "*");
  // One permission group is read-only access and two are read and write, so the server's key
  // cannot change the builds while the CI key can.
  EXPECT_EQ(server->policies[0]["permission_groups"].size(), 1u);
  EXPECT_EQ(ci->policies[0]["resources"][resource].asString(), "*");
  EXPECT_EQ(ci->policies[0]["permission_groups"].size(), 2u);

  const quillbeck::R2SetupResult& res = r.result;
  EXPECT_EQ(str(res.accountId), cf_->account().id);
  EXPECT_EQ(str(res.accountName), cf_->account().name);
  EXPECT_EQ(str(res.endpoint), s3_.endpoint);
  EXPECT_EQ(str(res.region), "auto");
  EXPECT_EQ(str(res.jurisdiction), "eu");
  EXPECT_EQ(str(res.serverKeyId), server->id);
  EXPECT_EQ(str(res.ciTokenId), ci->id);
  // The S3 access key is the token's id and the secret key is derived from the token's value. That
  // is why ciTokenId and ciAccessKey hold the same text.
  EXPECT_EQ(str(res.ciAccessKey), ci->id);
  EXPECT_EQ(res.ciSecretKey, quillbeck::r2SecretKey(q(ci->value)));
  EXPECT_FALSE(res.serverWrite || res.singleToken || res.permissionDenied);
  EXPECT_TRUE(res.leftovers.isEmpty());

  // The server keeps its own credential, derived from its token.
  const Json::Value saved = qbserver::readDocument(team_.dataDir(), "varn.json");
  EXPECT_EQ(saved["bucket"].asString(), str(b));
  EXPECT_EQ(saved["endpoint"].asString(), s3_.endpoint);
  EXPECT_EQ(saved["region"].asString(), "auto");
  EXPECT_EQ(saved["access_key"].asString(), server->id);
  EXPECT_EQ(saved["secret_key"].asString(), str(quillbeck::r2SecretKey(q(server->value))));

  // CI pushes with the five lines it was handed; a client syncs the channel
  // through the server's descriptor.
  std::map<std::string, std::string> env = {
      {"VARN_CRYPT_KEY", ""}, {"VARN_SIGN_KEY", ""}, {"QUILLBECK_TOKEN", ""}};
  for (const QString& line : quillbeck::r2EnvFileText(res).split('\n', Qt::SkipEmptyParts)) {
    // Everything after the first '=' is the value, so a value that contains '=' itself stays
    // whole.
    env[str(line.section('=', 0, 0))] = str(line.section('=', 1));
  }
  // The three entries set above and the five lines from the file make eight. A missing line or a
  // name used twice would give fewer.
  ASSERT_EQ(env.size(), 8u);
  // One file of 1 MiB (1 << 20 bytes) and a small one in a subfolder, so the round trip covers
  // binary content and nested paths.
  const std::map<std::string, std::string> build = {{"game.bin", qbtest::randomBytes(1 << 20, 16)},
                                                    {"data/level1.txt", "level one\n"}};
  qbclient::writeTree(work_ / "build", build);
  const qbtest::RunResult pushed =
      qbtest::run({qbtest::inBuild(QUILLBECK_VARN_PATH), "push", (work_ / "build").string(), "game",
                   "--register", team_.url().toStdString(), "--register-token", team_.adminToken()},
                  env);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
  std::string listing;
  // Looks into the new bucket directly, so a push that reported success but wrote elsewhere is
  // caught before the sync is tried.
  ASSERT_EQ(qbtest::s3util(str(b), {"ls", "channels/"}, &listing), 0);
  EXPECT_NE(listing.find("channels/game/manifest.json"), std::string::npos) << listing;

  quillbeck::Syncer syncer;
  const QString dir = q((work_ / "apps" / "game").string());
  // The client is given the server's address and a token but no S3 credential, so it depends on
  // what the server hands out from its saved read-only key.
  const qbclient::SyncOutcome synced = qbclient::runSync(
      syncer, qbclient::subscription("game", team_.url(), "game", dir, q(team_.adminToken())));
  ASSERT_EQ(synced.end, "finished") << str(synced.message);
  // Compares paths and contents together, so a missing, extra or altered file fails the test.
  EXPECT_EQ(qbclient::tree(work_ / "apps" / "game"), build);
}

// Covers the shortest path: with the account given there is no lookup, and with one token there is
// no separate CI step. The account's name stays empty because only the lookup would have supplied
// it.
TEST_F(R2Setup, SingleTokenServesServerAndCiWithOneReadWriteToken) {
  quillbeck::R2SetupOptions o = options();
  o.singleToken = true;
  o.accountId = q(cf_->account().id);
  o.jurisdiction = "";
  // Spaces, a tab and capitals are normalised away, giving 'team-builds-1'.
  o.bucket = "  Team-Builds-1 \t";
  const SetupRun r = run(o);
  ASSERT_TRUE(r.ok) << str(r.error);
  EXPECT_EQ(str(r.result.bucket), "team-builds-1");
  EXPECT_TRUE(r.result.accountName.isEmpty());
  EXPECT_EQ(calls().front(), "GET " + accountPath() + "/r2/buckets");  // no account lookup
  EXPECT_TRUE(r.progress.contains("Creating one access token for the server and CI"));
  EXPECT_FALSE(r.progress.contains("Creating CI's read+write access token"));
  ASSERT_EQ(cf_->tokens().size(), 1u);
  const auto shared = token("team-builds-1-shared");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->policies[0]["permission_groups"].size(), 2u);
  // Without a jurisdiction the resource key carries the word 'default' in its place.
  EXPECT_TRUE(shared->policies[0]["resources"].isMember(
      "com.cloudflare.edge.r2.bucket." + cf_->account().id + "_default_team-builds-1"));
  // The shared token has to write for CI, so the server's key can write as well, and asking about
  // the backups could not change anything.
  EXPECT_TRUE(r.result.serverWrite && r.result.singleToken);
  EXPECT_EQ(r.result.serverKeyId, r.result.ciTokenId);
  EXPECT_EQ(r.result.ciAccessKey, r.result.serverKeyId);
  const Json::Value saved = qbserver::readDocument(team_.dataDir(), "varn.json");
  EXPECT_EQ(saved["access_key"].asString(), str(r.result.ciAccessKey));
  EXPECT_EQ(saved["secret_key"].asString(), str(r.result.ciSecretKey));
  EXPECT_EQ(storageCalls("GET", "/api/backups"), 0);  // the shared-backups question is not asked
  EXPECT_TRUE(cf_->hasBucket(cf_->account().id, "", "team-builds-1"));
}

// The server's key is read-only unless the caller asks for more or the server says that its
// backups live in the build bucket. A refused question counts as 'not shared': the run goes on
// with a read-only key and does not fail.
TEST_F(R2Setup, ServerKeyGetsWriteAccessWhenBackupsShareTheBucket) {
  struct Case {
    const char* what;
    int backupsStatus;
    bool shared;
    bool serverWrite;
    bool wantWrite;
    bool wantLine;
    int wantQuestions;
  };
  const std::vector<Case> cases = {
      {"backups share the bucket", 200, true, false, true, true, 1},
      {"backups elsewhere", 200, false, false, false, false, 1},
      {"question refused with 403", 403, true, false, false, false, 1},
      {"caller asks for write access", 200, true, true, true, false, 0},
  };
  const QString line =
      "Backups on this server share the build bucket, so its key needs write access";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    storage_.setBackups(c.backupsStatus, c.shared);
    const int asked = storageCalls("GET", "/api/backups");
    quillbeck::R2SetupOptions o = options();
    o.bucket = QString("shared-case-%1").arg(n++);
    o.serverWrite = c.serverWrite;
    const SetupRun r = run(o);
    ASSERT_TRUE(r.ok) << str(r.error);
    EXPECT_EQ(r.result.serverWrite, c.wantWrite);
    // The explanation appears only where the server's answer raised the access. A caller who asked
    // for write access gets it without the line and without the question.
    EXPECT_EQ(r.progress.contains(line), c.wantLine);
    EXPECT_TRUE(r.progress.contains(c.wantWrite ? "Creating the server's read+write access token"
                                                : "Creating the server's read-only access token"));
    EXPECT_EQ(storageCalls("GET", "/api/backups") - asked, c.wantQuestions);
    const auto server = token(str(o.bucket) + "-server");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->policies[0]["permission_groups"].size(), c.wantWrite ? 2u : 1u);
  }
}

// The result record is optional. The run still saves its settings, and a failure still explains
// itself through the error text.
TEST_F(R2Setup, WithoutAResultRecordTheRunStillReports) {
  quillbeck::R2SetupOptions o = options();
  o.bucket = "no-record-1";
  EXPECT_TRUE(run(o, false).ok);
  EXPECT_EQ(qbserver::readDocument(team_.dataDir(), "varn.json")["bucket"].asString(),
            "no-record-1");
  // A second account makes the next run fail at the lookup, which covers the failing path with a
  // null record as well.
  cf_->setAccounts({{"a1", "One"}, {"a2", "Two"}});
  const SetupRun refused = run(options(), false);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(str(refused.error), "that token sees 2 Cloudflare accounts - choose one first");
}

// Goes through the failures up to and including the creation of the bucket. There is nothing to
// undo at that point, so a DELETE here would hit something the run did not make.
TEST_F(R2Setup, RefusalsCreateNothing) {
  struct Case {
    const char* what;
    std::function<void(CloudflareStandIn&)> arrange;
    QString bucket;
    QString apiToken;  // empty: the right one
    std::string error;
  };
  const std::string acc = cf_->account().id;
  const std::vector<Case> cases = {
      {"two accounts",
       [](CloudflareStandIn& cf) {
         cf.setAccounts({{"a1", "One"}, {"a2", "Two"}});
       },
       "ok-name", "", "that token sees 2 Cloudflare accounts - choose one first"},
      {"no account", [](CloudflareStandIn& cf) { cf.setAccounts({}); }, "ok-name", "",
       "that token sees no Cloudflare account"},
      {"token refused", [](CloudflareStandIn&) {}, "ok-name", "wrong-token-for-cf",
       "Authentication error"},
      {"too short", [](CloudflareStandIn&) {}, "ab", "",
       "bucket name 'ab': A bucket name is between 3 and 63 characters long."},
      {"normalised, then judged", [](CloudflareStandIn&) {}, "  My_Builds ", "",
       "bucket name 'my_builds': A bucket name uses only lowercase letters, numbers and hyphens - "
       "'_' is not allowed."},
      {"name taken in the jurisdiction",
       [acc](CloudflareStandIn& cf) { cf.addBucket(acc, "eu", "taken-one"); }, "Taken-One", "",
       "a bucket named 'taken-one' already exists in this Cloudflare account. Quillbeck will not "
       "write into a bucket it did not create - choose another name."},
      {"bucket list fails",
       [](CloudflareStandIn& cf) {
         cf.refuse("GET", "/accounts/*/r2/buckets", 500, 10001, "Internal error");
       },
       "ok-name", "", "Internal error"},
      {"bucket appeared meanwhile",
       [](CloudflareStandIn& cf) {
         // The name was free in the list but is refused on creation, as when two set-ups race.
         // This refusal gets a message of its own, while the 403 in the next case passes
         // Cloudflare's text on unchanged.
         cf.refuse("POST", "/accounts/*/r2/buckets", 409, 10004,
                   "The bucket you tried to create already exists, and you own it.");
       },
       "fresh-one", "",
       "the bucket 'fresh-one' appeared in this account a moment ago - run again with a different "
       "name"},
      {"bucket creation refused",
       [](CloudflareStandIn& cf) {
         cf.refuse("POST", "/accounts/*/r2/buckets", 403, 10000, "Not allowed to create buckets");
       },
       "fresh-two", "", "Not allowed to create buckets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cf_ = std::make_unique<CloudflareStandIn>(
        CloudflareStandIn::Options{"cf-api-3c1d9e", s3_.endpoint});
    ScopedEnv api(quillbeck::kCloudflareApiEnv, cf_->apiBase());
    c.arrange(*cf_);
    quillbeck::R2SetupOptions o = options();
    o.bucket = c.bucket;
    if (!c.apiToken.isEmpty()) o.apiToken = c.apiToken;
    const SetupRun r = run(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(str(r.error), c.error);
    EXPECT_TRUE(cf_->tokens().empty());
    // Matters most for the two cases in which the bucket exists already: a roll-back that deleted
    // by name would destroy a bucket the run does not own.
    EXPECT_TRUE(deletions().empty());
    EXPECT_TRUE(r.result.leftovers.isEmpty());
    EXPECT_FALSE(r.progress.contains("Done"));
  }
  // No case sent the server anything, not even the question about its backups. That question
  // therefore comes after the bucket has been created, since the last case gets as far as the
  // creation.
  EXPECT_TRUE(storage_.requests().empty());
}

// By now the bucket exists, so a refused token has to take it away again. The skip count picks
// which token fails: 0 refuses the server's, 1 lets that one pass and refuses CI's.
TEST_F(R2Setup, TokenRefusalsUndoWhatWasCreated) {
  struct Case {
    const char* what;
    int skip;  // token creations that pass first
    int status;
    int code;
    bool denied;
    std::vector<std::string> tokensDeleted;  // by name
  };
  const std::vector<Case> cases = {
      {"server token lacks the right", 0, 403, 9109, true, {}},
      {"CI token refused", 1, 400, 1001, false, {"-server"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cf_ = std::make_unique<CloudflareStandIn>(
        CloudflareStandIn::Options{"cf-api-3c1d9e", s3_.endpoint});
    ScopedEnv api(quillbeck::kCloudflareApiEnv, cf_->apiBase());
    cf_->refuse("POST", "/user/tokens", c.status, c.code, "token creation refused here", 1, c.skip);
    quillbeck::R2SetupOptions o = options();
    o.bucket = QString("undo-token-%1").arg(n++);
    const SetupRun r = run(o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(str(r.error), "token creation refused here");
    // The 403 with code 9109 is marked as a missing right, so a caller can tell it from other
    // refusals such as the 400.
    EXPECT_EQ(r.result.permissionDenied, c.denied);
    // Builds the expected sequence: the tokens made so far come first and the bucket last. In the
    // first case no token was made, so the bucket's deletion stands alone.
    std::vector<std::string> want;
    for (const std::string& suffix : c.tokensDeleted) {
      want.push_back("DELETE /user/tokens/" + token(str(o.bucket) + suffix)->id);
    }
    want.push_back("DELETE " + accountPath() + "/r2/buckets/" + str(o.bucket));
    EXPECT_EQ(deletions(), want);
    EXPECT_TRUE(r.result.leftovers.isEmpty());
    EXPECT_FALSE(cf_->hasBucket(cf_->account().id, "eu", str(o.bucket)));
    EXPECT_FALSE(bucketInS3(o.bucket));
  }
  // Both tokens have to exist before anything is saved, so the server never hears of a set-up that
  // failed here.
  EXPECT_EQ(storageCalls("PUT", "/api/storage"), 0);
}

// A caller may pass the same record to a second run. The ids left in it belong to a working
// set-up, so a roll-back that trusted them would delete live tokens.
TEST_F(R2Setup, ARecordFromAnEarlierRunDoesNotFeedTheRollback) {
  quillbeck::R2SetupOptions first = options();
  first.bucket = "earlier-run";
  const SetupRun earlier = run(first);
  ASSERT_TRUE(earlier.ok) << str(earlier.error);

  cf_->refuse("POST", "/user/tokens", 403, 9109, "no right to create tokens", 1);
  quillbeck::R2SetupOptions second = options();
  second.bucket = "later-run";
  // The copy starts with the token ids of the first run filled in. The second run has to clear
  // them before it can fail.
  quillbeck::R2SetupResult reused = earlier.result;
  QString error;
  // An empty progress callback is accepted.
  EXPECT_FALSE(quillbeck::runR2Setup(second, &reused, &error, {}));
  EXPECT_EQ(str(error), "no right to create tokens");
  EXPECT_TRUE(reused.ciTokenId.isEmpty());
  EXPECT_EQ(deletions(),
            std::vector<std::string>{"DELETE " + accountPath() + "/r2/buckets/later-run"});
  for (const auto& t : cf_->tokens()) EXPECT_FALSE(t.deleted) << t.name;
}

TEST_F(R2Setup, RefusedSaveUndoesTokensThenBucket) {
  // A 403 about the admin role is final. Waiting would not help, so there is one PUT and no
  // waiting line, unlike the 400 'access denied' refusals in the activation tests.
  storage_.refuseSaves(1, 403, "this operation requires the admin role");
  quillbeck::R2SetupOptions o = options();
  o.bucket = "refused-save";
  const SetupRun r = run(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(str(r.error), storage_.url() +
                              " refused the storage settings: this operation requires "
                              "the admin role");
  EXPECT_FALSE(r.progress.contains("Waiting for Cloudflare to activate the new credential"));
  EXPECT_EQ(storageCalls("PUT", "/api/storage"), 1);
  // Undoing runs backwards through the creation: CI's token, the server's token, then the bucket.
  // The ids stay in the result after the roll-back, which lets the test name them.
  EXPECT_EQ(deletions(),
            (std::vector<std::string>{"DELETE /user/tokens/" + str(r.result.ciTokenId),
                                      "DELETE /user/tokens/" + str(r.result.serverKeyId),
                                      "DELETE " + accountPath() + "/r2/buckets/refused-save"}));
  EXPECT_FALSE(bucketInS3("refused-save"));
  for (const auto& t : cf_->tokens()) EXPECT_TRUE(t.deleted) << t.name;
  EXPECT_FALSE(fs::exists(fs::path(team_.dataDir()) / "varn.json"));
}

// In this mode serverKeyId and ciTokenId are the same token. Deleting both without comparing them
// would send a second request for a token that is already gone.
TEST_F(R2Setup, SingleTokenRollbackDeletesItsTokenOnce) {
  storage_.refuseSaves(1, 409, "not now");
  quillbeck::R2SetupOptions o = options();
  o.singleToken = true;
  o.bucket = "single-undo";
  const SetupRun r = run(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(deletions(),
            (std::vector<std::string>{"DELETE /user/tokens/" + str(r.result.serverKeyId),
                                      "DELETE " + accountPath() + "/r2/buckets/single-undo"}));
}

TEST_F(R2Setup, SaveWaitsForTheCredentialToBecomeActive) {
  const std::string refusal = "access denied - check the access key and secret (LIST -> HTTP 403)";
  // Three refusals and then a success give four PUTs with a pause of 500 ms between them, hence at
  // least 1500 ms in all.
  storage_.refuseSaves(3, 400, refusal);
  quillbeck::R2SetupOptions o = options();
  o.bucket = "slow-activation";
  const SetupRun r = run(o);
  ASSERT_TRUE(r.ok) << str(r.error);
  // The waiting line is reported once, however many tries follow.
  EXPECT_EQ(r.progress.count("Waiting for Cloudflare to activate the new credential"), 1);
  EXPECT_EQ(str(r.progress.last()), "Done");
  EXPECT_EQ(storageCalls("PUT", "/api/storage"), 4);
  EXPECT_GE(r.ms, 1500);  // three pauses of half a second
  EXPECT_TRUE(deletions().empty());
  EXPECT_EQ(qbserver::readDocument(team_.dataDir(), "varn.json")["bucket"].asString(),
            "slow-activation");
}

// A fresh credential that the server keeps refusing: the save is tried
// again after each pause for as long as the wait lasts (7.5 s here, not the
// 30 s of the default), no try starts once it is over, and then everything
// made is undone. How many tries fit in the wait depends on how fast each
// one is answered, so only their bounds are checked: more than one, and no
// more than one per pause.
TEST_F(R2Setup, CredentialThatNeverActivatesIsUndoneAfterTheWait) {
  // Far more refusals than can be used up within the wait, so the credential stays refused to the
  // end.
  storage_.refuseSaves(1000, 400, "access denied - check the access key and secret (attempt)");
  quillbeck::R2SetupOptions o = options();
  o.bucket = "never-active";
  const SetupRun r = run(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(str(r.error), storage_.url() +
                              " refused the storage settings: access denied - check "
                              "the access key and secret (attempt)");
  EXPECT_EQ(r.progress.count("Waiting for Cloudflare to activate the new credential"), 1);
  std::vector<std::chrono::steady_clock::time_point> puts;
  for (const qbclient::HttpExchange& e : storage_.requests()) {
    if (e.method == "PUT" && e.path == "/api/storage") puts.push_back(e.arrived);
  }
  ASSERT_GE(puts.size(), 2u);
  // 7500 ms divided by pauses of 500 ms gives 15 pauses, and with the first try that makes at most
  // 16 requests.
  EXPECT_LE(puts.size(), 16u);
  // Every try started within the wait, which began before the first one.
  EXPECT_LT(puts.back() - puts.front(), std::chrono::milliseconds(o.timing.activationWaitMs));
  // The lower bound shows that the run uses the whole wait before it gives up.
  EXPECT_GE(r.ms, 7500);
  // Two tokens and the bucket.
  EXPECT_EQ(deletions().size(), 3u);
  EXPECT_FALSE(bucketInS3("never-active"));
}

// When undoing fails, the result names what is still in the account, so that someone can remove it
// by hand. The list follows the order of the deletions: CI's token, the server's token, the
// bucket.
TEST_F(R2Setup, LeftoversAreListedInOrder) {
  struct Case {
    const char* what;
    bool refuseTokens;
  };
  int n = 0;
  for (const Case& c : {Case{"bucket stays", false}, Case{"everything stays", true}}) {
    SCOPED_TRACE(c.what);
    cf_ = std::make_unique<CloudflareStandIn>(
        CloudflareStandIn::Options{"cf-api-3c1d9e", s3_.endpoint});
    ScopedEnv api(quillbeck::kCloudflareApiEnv, cf_->apiBase());
    cf_->refuse("DELETE", "/accounts/*/r2/buckets/*", 403, 10000, "Authentication error");
    if (c.refuseTokens) cf_->refuse("DELETE", "/user/tokens/*", 500, 10001, "Internal error");
    storage_.refuseSaves(1, 403, "this operation requires the admin role");
    quillbeck::R2SetupOptions o = options();
    o.bucket = QString("leftover-%1").arg(n++);
    const SetupRun r = run(o);
    EXPECT_FALSE(r.ok);
    // The error stays the one that stopped the run. Trouble during the roll-back shows up in the
    // leftovers and does not replace it.
    EXPECT_EQ(str(r.error), storage_.url() +
                                " refused the storage settings: this operation "
                                "requires the admin role");
    const std::string bucket = "bucket " + str(o.bucket);
    const std::string want = c.refuseTokens
                                 ? "API token " + str(r.result.ciTokenId) + ", API token " +
                                       str(r.result.serverKeyId) + ", " + bucket
                                 : bucket;
    EXPECT_EQ(str(r.result.leftovers), want);
    // A refused deletion does not stop the ones after it. Even when everything is refused, all
    // three are tried, once each.
    EXPECT_EQ(deletions().size(), 3u);
    EXPECT_TRUE(bucketInS3(o.bucket));
  }
}

// A save whose answer does not come in time (a minute by default, 3 s here):
// the server is asked what it holds before anything is undone.
TEST_F(R2Setup, SaveThatTimesOutButTookEffectKeepsTheServerSide) {
  // The answer would take 70 s against a limit of 3 s, and the last argument makes the save take
  // effect all the same.
  storage_.answerSavesLate(1, 70000, true);
  quillbeck::R2SetupOptions o = options();
  o.timing.serverPutMs = 3000;
  o.bucket = "late-but-saved";
  const SetupRun r = run(o);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(str(r.error), "the storage is connected: " + storage_.url() +
                              " now uses the bucket 'late-but-saved', but the set-up did not "
                              "confirm in time, so no CI credential is handed out - create one for "
                              "this bucket in Cloudflare");
  EXPECT_GE(r.ms, 3000);
  // After the timeout the save is not sent again. One GET settles whether it took effect.
  EXPECT_EQ(storageCalls("PUT", "/api/storage"), 1);
  EXPECT_EQ(storageCalls("GET", "/api/storage"), 1);
  // The server now works with its own token and the bucket, so both have to stay. CI's token is
  // deleted because its secret is not handed out, and an unused key with write access would
  // otherwise remain.
  EXPECT_EQ(deletions(),
            std::vector<std::string>{"DELETE /user/tokens/" + str(r.result.ciTokenId)});
  EXPECT_TRUE(cf_->hasBucket(cf_->account().id, "eu", "late-but-saved"));
  EXPECT_TRUE(bucketInS3("late-but-saved"));
  EXPECT_FALSE(token("late-but-saved-server")->deleted);
  EXPECT_EQ(qbserver::readDocument(team_.dataDir(), "varn.json")["access_key"].asString(),
            str(r.result.serverKeyId));
}

TEST_F(R2Setup, SaveThatTimesOutWithoutEffectIsUndone) {
  // The server still holds an earlier bucket.
  Json::Value earlier(Json::objectValue);
  // The earlier settings make the server's answer meaningful: it holds a bucket, but not the one
  // this run made, so the save did not take effect.
  earlier["endpoint"] = s3_.endpoint;
  earlier["region"] = "auto";
  earlier["bucket"] = "earlier-bucket";
  earlier["access_key"] = "old-key";
  earlier["secret_key"] = "old-secret";
  qbserver::writeDocument(team_.dataDir(), "varn.json", earlier);
  storage_.answerSavesLate(1, 70000, false);
  quillbeck::R2SetupOptions o = options();
  o.timing.serverPutMs = 3000;
  o.bucket = "late-and-lost";
  const SetupRun r = run(o);
  EXPECT_FALSE(r.ok);
  // The limit of 3000 ms appears in the message as whole seconds.
  EXPECT_EQ(str(r.error), storage_.url() + " did not answer within 3 seconds");
  EXPECT_GE(r.ms, 3000);
  EXPECT_EQ(storageCalls("PUT", "/api/storage"), 1);  // a timed-out save is not repeated
  EXPECT_EQ(storageCalls("GET", "/api/storage"), 1);
  // The server does not use any of the new things, so both tokens and the bucket go. The earlier
  // settings must come through untouched.
  EXPECT_EQ(deletions().size(), 3u);
  EXPECT_FALSE(bucketInS3("late-and-lost"));
  EXPECT_EQ(qbserver::readDocument(team_.dataDir(), "varn.json")["bucket"].asString(),
            "earlier-bucket");
}

// Four runs share one Cloudflare account and one S3 server, but each has a storage server and data
// folder of its own. Any state shared between runs inside the library would show up as mixed ids,
// names or secrets.
TEST_F(R2Setup, SeveralRunsAtOnceOnPoolThreads) {
  constexpr int kRuns = 4;
  std::vector<std::unique_ptr<qbtest::TempDir>> dirs;
  std::vector<std::unique_ptr<StorageStandIn>> servers;
  // Sized before the threads start and not resized afterwards, so each thread can write to its own
  // element without a lock.
  std::vector<SetupRun> runs(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    dirs.push_back(std::make_unique<qbtest::TempDir>("qbr2race"));
    servers.push_back(std::make_unique<StorageStandIn>(
        StorageStandIn::Options{dirs.back()->str(), team_.adminToken()}));
  }
  QThreadPool pool;
  pool.setMaxThreadCount(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    pool.start([&, i] {
      quillbeck::R2SetupOptions o = options(q(servers[i]->url()));
      o.bucket = QString("race-%1").arg(i);
      // Calls the library directly and not through run(), so no test expectation is evaluated on a
      // pool thread. The checks follow on the main thread.
      runs[i].ok = quillbeck::runR2Setup(o, &runs[i].result, &runs[i].error,
                                         [&runs, i](const QString& l) { runs[i].progress << l; });
    });
  }
  // The tasks hold references to the local vectors, so all of them have to finish before the
  // results are read or the function returns.
  pool.waitForDone();
  std::set<std::string> ids;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const SetupRun& r = runs[i];
    ASSERT_TRUE(r.ok) << str(r.error);
    const std::string b = "race-" + std::to_string(i);
    EXPECT_EQ(str(r.result.bucket), b);
    EXPECT_EQ(str(r.progress.last()), "Done");
    // The tokens are looked up by this run's bucket name, so a run that reported another run's
    // token would fail here.
    EXPECT_EQ(str(r.result.serverKeyId), token(b + "-server")->id);
    EXPECT_EQ(str(r.result.ciTokenId), token(b + "-ci")->id);
    EXPECT_EQ(r.result.ciSecretKey, quillbeck::r2SecretKey(q(token(b + "-ci")->value)));
    const Json::Value saved = qbserver::readDocument(dirs[i]->str(), "varn.json");
    EXPECT_EQ(saved["bucket"].asString(), b);
    EXPECT_EQ(saved["access_key"].asString(), str(r.result.serverKeyId));
    EXPECT_TRUE(bucketInS3(q(b)));
    ids.insert(str(r.result.serverKeyId));
    ids.insert(str(r.result.ciTokenId));
  }
  EXPECT_EQ(ids.size(), 2u * kRuns);
  EXPECT_EQ(cf_->tokens().size(), 2u * kRuns);
}

}  // namespace
