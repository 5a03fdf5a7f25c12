// storage init run as a process against the Cloudflare stand-in (whose
// buckets are real buckets in moto), the real quillbeckd and moto: the report
// without --yes, every refusal, a complete run whose CI credential pushes a
// Varn build that a client then syncs through the server, the credential
// file, the token hint and a roll-back that leaves things behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QRegularExpression>

#include "cli_testing.h"
#include "cloudflare_standin.h"
#include "quillbeck/cloudflare_api.h"

namespace {

namespace fs = std::filesystem;
using qbcli::Cli;
using qbclient::CloudflareStandIn;
using qbtest::RunResult;
using Env = std::map<std::string, std::string>;

// The complete error text, expected both when there is no token at all and when the token file
// holds nothing but blanks.
const std::string kMissingToken =
    "no Cloudflare API token: set CLOUDFLARE_API_TOKEN or pass --token-file <path>. The token "
    "needs 'API Tokens - Edit' (user) and 'Workers R2 Storage - Edit' (account).\n";
// Follows the report when a run without --yes could have gone on. A run that finds the bucket name
// taken ends without it.
const std::string kNothingCreated =
    "\nNothing was created. Re-run with --yes to create the bucket, mint the credentials and "
    "save them to the server.\n";

class CliStorageInit : public ::testing::Test {
 protected:
  // The environment of a run: the stand-in's API, moto as the R2 endpoint
  // (unless told otherwise), the admin's token and the Cloudflare token.
  Env env(bool motoEndpoint = true) const {
    // With motoEndpoint false the endpoint override is blank, and reports name the host built from
    // account and jurisdiction. Runs that create a bucket need the moto endpoint, because the
    // server probes the bucket when it saves the credential.
    Env e = {{"CLOUDFLARE_API_TOKEN", cf_->apiToken()},
             {quillbeck::kCloudflareApiEnv, cf_->apiBase()},
             {quillbeck::kR2EndpointEnv, motoEndpoint ? s3_.endpoint : ""},
             {"QUILLBECK_TOKEN", team_.adminToken()}};
    return e;
  }
  // Puts the fixed words in front, so the cases list only the options in which they differ. A run
  // that needs another order of words calls cli_ directly.
  RunResult init(std::vector<std::string> args, const Env& e) const {
    args.insert(args.begin(), {"storage", "init", "--server", server()});
    return cli_.run(args, e);
  }
  std::string server() const { return team_.url().toStdString(); }
  const std::string& account() const { return cf_->account().id; }
  // The requests that could have changed something at Cloudflare, in the order they came. An empty
  // list shows that a run only read.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& e : cf_->requests()) {
      if (e.method != "GET") out.push_back(e.method + " " + e.path);
    }
    return out;
  }
  // Builds the report that precedes the creation of anything. The text is compared exactly, so the
  // blanks that line up the columns count, and jurisdiction must already hold its note "(cannot be
  // changed later)" where one is due.
  std::string report(const std::string& bucket, const std::string& state,
                     const std::string& jurisdiction, const std::string& endpoint,
                     bool single = false) const {
    return "Cloudflare account: " + account() + "  (" + cf_->account().name + ")\n" +
           "Bucket:             " + bucket + "   " + state + "\n" +
           "Jurisdiction:       " + jurisdiction + "\n" + "S3 endpoint:        " + endpoint + "\n" +
           "Credentials:        " +
           (single ? "one token for the server and CI (fine for a demo)"
                   : "two tokens - one for the server, read+write for CI") +
           "\n" + "Server to configure: " + server() + "\n";
  }
  // The five VARN_S3_ lines that a run printed, as environment entries.
  static Env ciCredential(const std::string& text) {
    Env out;
    // MultilineOption lets ^ and $ match at each line, so the credential is found in the middle of
    // other output. "VARN_S3_REGION=auto" gives the entry VARN_S3_REGION with the value auto. An
    // "=" inside a value stays in it, since the name part takes letters only.
    static const QRegularExpression line("^(VARN_S3_[A-Z]+)=(.*)$",
                                         QRegularExpression::MultilineOption);
    auto it = line.globalMatch(QString::fromStdString(text));
    while (it.hasNext()) {
      const auto m = it.next();
      out[m.captured(1).toStdString()] = m.captured(2).toStdString();
    }
    return out;
  }
  // Looks for the Cloudflare token and the values of the minted tokens in both streams. The CI
  // secret that a run prints on purpose does not trip it, because that is derived from a token's
  // value and is not the value itself.
  void expectNoSecret(const RunResult& r) const {
    for (const std::string& said : {r.out, r.err}) {
      EXPECT_EQ(said.find(cf_->apiToken()), std::string::npos);
      for (const auto& t : cf_->tokens()) EXPECT_EQ(said.find(t.value), std::string::npos);
    }
  }

  qbclient::Team team_;
  Cli cli_;
  qbtest::S3Server s3_ = qbtest::motoServer();
  // Must stay below s3_, whose endpoint it takes when it is built.
  std::unique_ptr<CloudflareStandIn> cf_ = std::make_unique<CloudflareStandIn>(
      CloudflareStandIn::Options{"cf-cli-7a20b4", s3_.endpoint});
  qbtest::TempDir work_{"qbcliinit"};
};

// None of these runs has --yes, so whatever the outcome, Cloudflare may only have been asked and
// not changed.
TEST_F(CliStorageInit, ReportsWithoutCreatingAnything) {
  // Put in eu, the default jurisdiction, so the "taken" case meets it without naming one.
  cf_->addBucket(account(), "eu", "taken-one");
  const std::string host = ".r2.cloudflarestorage.com";
  // out is compared in full, err only by its beginning, so the "bad name" case need not repeat the
  // reason given.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit;
  };
  // Bucket names are trimmed and put in lower case: "  My-Builds " becomes my-builds, and "US "
  // likewise becomes us. The jurisdiction is part of the host, as in
  // <account>.eu.r2.cloudflarestorage.com, and "none" leaves that part out. A taken name still
  // gets its report before the refusal, a bad name gets none.
  const Case cases[] = {
      {"default jurisdiction",
       {"--bucket", "  My-Builds "},
       report("my-builds", "available", "eu   (cannot be changed later)",
              "https://" + account() + ".eu" + host) +
           kNothingCreated,
       "",
       0},
      {"no jurisdiction",
       {"--bucket", "my-builds", "--jurisdiction", "none", "--single-token"},
       report("my-builds", "available", "none", "https://" + account() + host, true) +
           kNothingCreated,
       "",
       0},
      {"upper case with a blank",
       {"--jurisdiction", "US ", "--bucket", "my-builds"},
       report("my-builds", "available", "us   (cannot be changed later)",
              "https://" + account() + ".us" + host) +
           kNothingCreated,
       "",
       0},
      {"taken",
       {"--bucket", "taken-one"},
       report("taken-one", "ALREADY EXISTS", "eu   (cannot be changed later)",
              "https://" + account() + ".eu" + host),
       "a bucket named 'taken-one' already exists in this account. Quillbeck will not write "
       "into a bucket it did not create - choose another name.\n",
       1},
      {"bad name", {"--bucket", "ab"}, "", "bucket name 'ab': ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No moto endpoint here, so the report has to show the derived Cloudflare host.
    const RunResult r = init(c.args, env(false));
    EXPECT_EQ(r.exitCode, c.exit) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    expectNoSecret(r);
  }

  // A suggested name when none is wished; the account given is not looked up.
  RunResult r = init({"--account-id", account()}, env(false));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The suggested name ends in six hex digits that the test cannot foresee, hence the pattern. The
  // line break right after the account id shows that no account name was fetched.
  EXPECT_TRUE(QRegularExpression("^Cloudflare account: " + QString::fromStdString(account()) +
                                 "\nBucket:             quillbeck-builds-[0-9a-f]{6}   available\n")
                  .match(QString::fromStdString(r.out))
                  .hasMatch())
      << r.out;
  EXPECT_EQ(changes(), std::vector<std::string>{});
  EXPECT_FALSE(cf_->hasBucket(account(), "eu", "my-builds"));
}

TEST_F(CliStorageInit, AccountChoiceAndCloudflareFailures) {
  // With two accounts the run cannot pick one by itself. It lists them on standard output, asks
  // for a choice and exits with 1.
  cf_->setAccounts({{"acc-one-11", "First"}, {"acc-two-22", "Second"}});
  RunResult r = init({}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "This token sees 2 accounts:\n  acc-one-11  First\n  acc-two-22  Second\n");
  EXPECT_EQ(r.err, "pass --account-id <id> to choose one\n");

  // --json goes before the command word here, which init() cannot do. The error then comes as JSON
  // on standard output, without the line break of the plain text.
  r = cli_.run({"--json", "storage", "init", "--server", server()}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(qbcli::jsonLine(r.out).value("error").toString().toStdString(),
            "pass --account-id <id> to choose one");

  cf_->setAccounts({});
  r = init({}, env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "that token sees no Cloudflare account - check it was created for the right "
            "account\n");

  Env wrong = env();
  wrong["CLOUDFLARE_API_TOKEN"] = "not-the-token";
  r = init({}, wrong);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("Cloudflare: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  // A single account is taken without asking, so this run gets past the choice and on to the list
  // of buckets, which is made to fail.
  cf_->setAccounts({{"acc-one-11", "First"}});
  cf_->refuse("GET", "/accounts/*/r2/buckets", 500, 10001, "Internal error");
  r = init({}, env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "Cloudflare: Internal error\n");
  // None of the five failures above came after a change at Cloudflare.
  EXPECT_EQ(changes(), std::vector<std::string>{});
}

// "--server" may stand before "init" as before any other storage word.
TEST_F(CliStorageInit, ServerOptionBeforeInit) {
  // The usual order of words serves as the reference for the other one.
  const RunResult after = init({"--bucket", "my-builds"}, env(false));
  const RunResult before =
      cli_.run({"storage", "--server", server(), "init", "--bucket", "my-builds"}, env(false));
  EXPECT_EQ(before.exitCode, 0) << before.err;
  EXPECT_EQ(before.err, "");
  EXPECT_EQ(before.out, after.out);
  // Equal output alone would also hold if both runs had gone wrong in the same way, so the content
  // is checked too.
  EXPECT_EQ(before.out.rfind("Cloudflare account: " + account() + "  (", 0), 0u) << before.out;
  EXPECT_NE(before.out.find("Server to configure: " + server() + "\n"), std::string::npos);
}

// A Cloudflare that takes the request and never answers: the run ends after
// the time-out (set short here) with its own message and nothing else on
// standard error.
TEST_F(CliStorageInit, SilentCloudflareEndsWithItsOwnMessage) {
  qbclient::TestListener silent([](const std::string&) { return std::string(); });
  Env e = env(false);
  e[quillbeck::kCloudflareApiEnv] = silent.url() + "/client/v4";
  // Given in milliseconds: 2000 appears as "2 seconds" in the expected message.
  e["QUILLBECK_TIMEOUT_MS"] = "2000";
  // The bare run has to look up the account first. The second one names its account and so waits
  // on a different request, and --yes must not change the ending.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--account-id", "acc-1", "--yes"}}) {
    SCOPED_TRACE(args.size());
    const RunResult r = init(args, e);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Cloudflare: Cloudflare did not answer within 2 seconds\n");
  }
  // One request for each run: after the time-out it neither tries again nor goes on to the next
  // step.
  EXPECT_EQ(silent.requests().size(), 2u);
}

TEST_F(CliStorageInit, RefusesBadArgumentsAndTokens) {
  const fs::path empty = work_ / "empty-token";
  // Nothing but blanks and a line break, which must count as no token.
  qbtest::writeFile(empty.string(), "  \n");
  const fs::path good = work_ / "token";
  // The line break at the end must not become part of the token. The last run of this test
  // succeeds with this file.
  qbtest::writeFile(good.string(), cf_->apiToken() + "\n");
  const fs::path folder = work_ / "a-folder";
  fs::create_directories(folder);
  const std::string missing = (work_ / "no-such-file").string();
  const std::string refusal =
      "refusing --token: a Cloudflare token on the command line lands in shell history and CI "
      "logs. Set CLOUDFLARE_API_TOKEN, or use --token-file <path>.\n";
  Env noToken = env();
  noToken["CLOUDFLARE_API_TOKEN"] = "";
  // Both texts are compared in full. The exit code has no field because it is 1 for all cases.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Env e;
    std::string out;
    std::string err;
  };
  // The cases also fix which rule comes first. --token with a value is refused before a missing
  // token file is noticed, while a bare --token is just an unknown option. A token file that was
  // named is binding: if it is blank, the valid token in the environment is not used instead.
  const Case cases[] = {
      {"--token with a value", {"--token", cf_->apiToken()}, env(), "", refusal},
      {"--token before a missing file",
       {"--token-file", missing, "--token", "x"},
       noToken,
       "",
       refusal},
      {"missing token file", {"--token-file", missing}, env(), "", "cannot read " + missing + "\n"},
      {"token file is a folder",
       {"--token-file", folder.string()},
       env(),
       "",
       "cannot read " + folder.string() + "\n"},
      {"empty token file wins over the environment",
       {"--token-file", empty.string()},
       env(),
       "",
       kMissingToken},
      {"no token at all", {}, noToken, "", kMissingToken},
      {"bad jurisdiction",
       {"--jurisdiction", "asia"},
       env(),
       "",
       "--jurisdiction takes eu, us or none\n"},
      {"argument left over",
       {"--token-file", good.string(), "extra"},
       noToken,
       qbcli::usageOf("storage init"),
       "storage init: unexpected argument 'extra'\n\n"},
      {"--token is no option of it",
       {"--token"},
       env(),
       qbcli::usageOf("storage init"),
       "storage init: unknown option '--token'\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = init(c.args, c.e);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // All these refusals come before the first request, so a wrong command line never reaches
  // Cloudflare.
  EXPECT_TRUE(cf_->requests().empty());

  if (::geteuid() != 0) {  // the owner of every file reads it anyway
    const fs::path locked = work_ / "locked";
    qbtest::writeFile(locked.string(), cf_->apiToken());
    ::chmod(locked.c_str(), 0);
    // The environment holds a valid token here, yet the run must fail: an unreadable file is not
    // passed over in favour of the variable.
    const RunResult r = init({"--token-file", locked.string()}, env());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "cannot read " + locked.string() + "\n");
  }

  // The token file alone is enough.
  const RunResult r = init({"--token-file", good.string(), "--bucket", "from-file"}, noToken);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("from-file   available"), std::string::npos) << r.out;
}

TEST_F(CliStorageInit, CompleteRunServesVarnChannelsFromTheNewBucket) {
  const RunResult r = init({"--bucket", "team-builds", "--yes"}, env());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  expectNoSecret(r);
  std::optional<CloudflareStandIn::MintedToken> serverToken, ciToken;
  // The minted tokens are told apart by name, which is the bucket's name with -server or -ci
  // added.
  for (const auto& t : cf_->tokens()) {
    if (t.name == "team-builds-server") serverToken = t;
    if (t.name == "team-builds-ci") ciToken = t;
  }
  // Both are dereferenced below, and an empty optional must not be.
  ASSERT_TRUE(serverToken && ciToken);
  // The S3 key is the token's id, and the S3 secret is computed from the token's value. The
  // expected text uses the same function as the program.
  const std::string ciSecret =
      quillbeck::r2SecretKey(QString::fromStdString(ciToken->value)).toStdString();
  // The whole output in order: report, progress, summary, credential. The server gets the
  // read-only token and CI the one that may write, and only CI's secret is printed.
  const std::string want =
      report("team-builds", "available", "eu   (cannot be changed later)", s3_.endpoint) + "\n" +
      "  Checking whether 'team-builds' is free ...\n"
      "  Creating the bucket 'team-builds' ...\n"
      "  Creating the server's read-only access token ...\n"
      "  Creating CI's read+write access token ...\n"
      "  Saving the credential to " +
      server() + " (it probes the bucket) ...\n" + "  Done ...\n" +
      "\nBuild storage is connected on " + server() + ":\n" + "  bucket:   team-builds\n" +
      "  endpoint: " + s3_.endpoint + "\n" + "  tokens:   server " + serverToken->id +
      " (read-only), CI " + ciToken->id + " (read+write)\n" +
      "\nCI credential - the ONLY time it is shown. Put these into your CI secrets:\n\n" +
      "VARN_S3_ENDPOINT=" + s3_.endpoint + "\nVARN_S3_REGION=auto\nVARN_S3_BUCKET=team-builds\n" +
      "VARN_S3_KEY=" + ciToken->id + "\nVARN_S3_SECRET=" + ciSecret + "\n\n";
  EXPECT_EQ(r.out, want);

  // CI pushes with the printed lines; a client syncs through the server.
  Env push = ciCredential(r.out);
  // insert() below leaves existing entries alone, so the five printed values reach the push
  // unchanged.
  ASSERT_EQ(push.size(), 5u);
  push.insert({{"VARN_CRYPT_KEY", ""}, {"VARN_SIGN_KEY", ""}, {"QUILLBECK_TOKEN", ""}});
  const std::map<std::string, std::string> build = {{"game.bin", qbtest::randomBytes(1 << 20, 7)},
                                                    {"data/level1.txt", "level one\n"}};
  qbclient::writeTree(work_ / "build", build);
  // The push uses the printed credential for the bucket. The server hears of the build through
  // --register, with the admin token passed as an option because QUILLBECK_TOKEN was blanked.
  const RunResult pushed =
      qbtest::run({qbtest::inBuild(QUILLBECK_VARN_PATH), "push", (work_ / "build").string(), "game",
                   "--register", server(), "--register-token", team_.adminToken()},
                  push);
  ASSERT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
  const std::string dir = (work_ / "apps" / "game").string();
  // The client is given the server and a token for it, but no bucket credential.
  RunResult c = cli_.run({"subscribe", server(), "game", "--name", "game", "--dir", dir, "--token",
                          team_.adminToken()});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  c = cli_.run({"sync"});
  ASSERT_EQ(c.exitCode, 0) << c.out << c.err;
  // Closes the circle: what CI pushed with the printed credential arrives unchanged at a client
  // that knows only the server.
  EXPECT_EQ(qbclient::tree(dir), build);
}

TEST_F(CliStorageInit, CredentialFileAndItsFailure) {
  const fs::path file = work_ / "ci.env";
  // The file exists beforehand, with other content and with rights that let others read it, so the
  // run must deal with both.
  qbtest::writeFile(file.string(), "old content that is much longer than nothing at all\n");
  ::chmod(file.c_str(), 0644);
  RunResult r =
      init({"--bucket", "shared-one", "--single-token", "--yes", "--ci-secret-file", file.string()},
           env());
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  // --single-token mints one token where a normal run mints two. front() below relies on there
  // being one.
  ASSERT_EQ(cf_->tokens().size(), 1u);
  const auto shared = cf_->tokens().front();
  EXPECT_NE(r.out.find("  tokens:   one shared credential (" + shared.id +
                       ")\n\nCI credential "
                       "written to " +
                       file.string() + " (owner-only). Quillbeck does not keep a copy.\n"),
            std::string::npos)
      << r.out;
  // With a credential file the secret goes there and is not printed as well.
  EXPECT_EQ(r.out.find("VARN_S3_SECRET"), std::string::npos);
  // The file has the same lines as the printed form, so the same parser reads it.
  const Env written = ciCredential(qbtest::readFile(file.string()));
  EXPECT_EQ(written.at("VARN_S3_KEY"), shared.id);
  EXPECT_EQ(written.at("VARN_S3_SECRET"),
            quillbeck::r2SecretKey(QString::fromStdString(shared.value)).toStdString());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The file was 0644 before, and a
  // mode given to open() applies only to new files, so the run must have set the rights itself.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expectNoSecret(r);

  // A file in a folder that does not exist: the server stays connected.
  const std::string lost = (work_ / "missing" / "ci.env").string();
  r = init({"--bucket", "second-one", "--yes", "--ci-secret-file", lost}, env());
  // The exit code reports a failure although the storage works, because the credential is lost.
  // Nothing is rolled back: the server keeps the new settings and the bucket stays.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "storage is connected, but the CI credential could not be written to " + lost +
                       " - it cannot be shown again; mint a new one with 'storage init' on a "
                       "fresh bucket if you lose it\n");
  EXPECT_NE(r.out.find("Build storage is connected on " + server()), std::string::npos);
  EXPECT_EQ(r.out.find("VARN_S3_SECRET"), std::string::npos);
  EXPECT_FALSE(fs::exists(lost));
  // The server now names second-one, so a second init replaces the storage saved by the first run
  // of this test.
  const auto storage = team_.call("GET", "/api/storage");
  EXPECT_NE(storage.body.find("second-one"), std::string::npos) << storage.body;
  EXPECT_TRUE(cf_->hasBucket(account(), "eu", "second-one"));
}

TEST_F(CliStorageInit, FailedRunsUndoAndSayWhatIsLeft) {
  // A token that may not mint credentials: the bucket goes again; the hint.
  cf_->refuse("POST", "/user/tokens", 403, 9109, "no right to create tokens", 1);
  // The bucket is created before the tokens, so a refused token leaves a bucket behind that the
  // run has to remove.
  RunResult r = init({"--bucket", "no-tokens", "--yes"}, env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "no right to create tokens\n");
  // The hint goes to standard output, while standard error holds just Cloudflare's message.
  EXPECT_NE(r.out.find("\nThat token may not create credentials. Either add 'API Tokens - Edit' "
                       "(user scope) to it and run this again, or create the bucket and its two "
                       "keys yourself and connect them:\n  https://"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  quillbeck storage set --endpoint <url> --bucket <b> --access-key <k> "
                       "--secret-key <s>\n"),
            std::string::npos);
  EXPECT_FALSE(cf_->hasBucket(account(), "eu", "no-tokens"));

  // A member's token on the server: the save is refused; the stand-in
  // refuses every deletion, so everything is listed, CI's token first.
  cf_->refuse("DELETE", "/accounts/*/r2/buckets/*", 403, 10000, "Authentication error");
  // With both kinds of deletion refused, the roll-back must go on after each failure and collect
  // what is left, not stop at the first.
  cf_->refuse("DELETE", "/user/tokens/*", 500, 10001, "Internal error");
  Env member = env();
  // The save is the last step, so by the time the server refuses this token the bucket and both
  // API tokens exist and all three have to be undone.
  member["QUILLBECK_TOKEN"] = team_.token("someone");
  r = init({"--bucket", "left-over", "--yes"}, member);
  EXPECT_EQ(r.exitCode, 2);
  std::string serverId, ciId;
  for (const auto& t : cf_->tokens()) {
    if (t.name == "left-over-server") serverId = t.id;
    if (t.name == "left-over-ci") ciId = t.id;
  }
  ASSERT_FALSE(serverId.empty() || ciId.empty());
  // The list runs against the order of creation: bucket, server token and CI token were made in
  // that order, so CI's token comes first and the bucket last.
  const std::string tail =
      "\ncould not undo everything - delete this by hand in Cloudflare: API token " + ciId +
      ", API token " + serverId + ", bucket left-over\n";
  // If the text were shorter than the tail, the subtraction below would wrap round and substr
  // would throw.
  ASSERT_GE(r.err.size(), tail.size());
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
  // Beginning and end of the message are checked, while the server's reason in between is left
  // open.
  EXPECT_EQ(r.err.rfind(server() + " refused the storage settings: ", 0), 0u) << r.err;
  // The hint about token rights belongs to a refused minting only, and here the minting worked.
  EXPECT_EQ(r.out.find("That token may not"), std::string::npos);
  EXPECT_TRUE(cf_->hasBucket(account(), "eu", "left-over"));
  // The message names the tokens by id for deletion by hand, but their values must not appear.
  expectNoSecret(r);
}

}  // namespace
