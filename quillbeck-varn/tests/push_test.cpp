// push: publishing a build folder to a channel, re-pushes, signing, and
// registration with a server (against a small recording listener, and a
// real quillbeckd).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <set>

#include "held_forward.h"
#include "held_sync.h"
#include "server_harness.h"
#include "tool_harness.h"

namespace {

using qbv::tool;

struct Pushed {
  std::string bucket = qbtest::makeBucket("qbv-push");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-push"};
  std::filesystem::path build = dir / "build";
  Pushed() { qbv::writeBuildTree(build); }
};

std::string chunkKey(const std::string& h) { return "chunks/" + h.substr(0, 2) + "/" + h; }

// Verifies an ed25519 signature with the OpenSSL command line.
bool opensslVerifies(const std::string& publicHex, const std::string& message,
                     const std::string& signatureHex, const qbtest::TempDir& dir) {
  auto unhex = [](const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the 32 key bytes.
  std::string der = unhex("302a300506032b6570032100") + unhex(publicHex);
  qbtest::writeFile(dir / "pub.der", der);
  qbtest::writeFile(dir / "msg", message);
  qbtest::writeFile(dir / "sig", unhex(signatureHex));
  auto r = qbtest::run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                        (dir / "pub.der").string(), "-rawin", "-in", (dir / "msg").string(),
                        "-sigfile", (dir / "sig").string()});
  return r.exitCode == 0;
}

TEST(VarnToolPush, FirstPushUploadsEveryChunkAndTheManifest) {
  Pushed p;
  auto r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json::Value m = qbv::getManifest(p.bucket, "main");
  auto hashes = qbv::manifestHashes(m);
  std::size_t unique = hashes.size();
  ASSERT_EQ(m["stats"]["unique_chunks"].asUInt64(), unique);
  EXPECT_EQ(m["channel"].asString(), "main");

  std::smatch sm;
  ASSERT_TRUE(std::regex_match(
      r.out, sm,
      std::regex("pushed 'main': ([0-9]+) unique chunk\\(s\\): 0 already present, ([0-9]+) "
                 "uploaded \\(([0-9]+) bytes -> ([0-9]+) stored, ([0-9]+\\.[0-9])% smaller\\)\n"
                 "  build ([0-9a-f]{64})\n")))
      << r.out;
  // the figures worked out from the files themselves, not from the manifest
  const qbv::ExpectedBuild e = qbv::expectedBuild(p.build);
  EXPECT_EQ(unique, e.uniqueChunks);
  EXPECT_EQ(std::stoul(sm[1]), e.uniqueChunks);
  EXPECT_EQ(std::stoul(sm[2]), e.uniqueChunks);
  EXPECT_EQ(std::stoull(sm[3]), e.uniqueBytes);
  EXPECT_EQ(sm[6], e.build);
  EXPECT_EQ(m["build"].asString(), e.build);

  // Every chunk lies under its hash; the text compresses, random data does not.
  auto objects = qbv::listBucket(p.bucket, "chunks/");
  EXPECT_EQ(objects.size(), unique);
  long long stored = 0;
  for (const auto& f : m["files"]) {
    for (const auto& c : f["chunks"]) {
      std::string key = chunkKey(c["h"].asString());
      ASSERT_TRUE(objects.count(key)) << key;
      if (f["path"].asString() == "docs/readme.txt") {
        std::string obj = qbv::getObject(p.bucket, key);
        EXPECT_EQ(obj.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
        EXPECT_LT(static_cast<long long>(obj.size()), c["n"].asInt64());
      } else if (f["path"].asString() == "app.bin") {
        EXPECT_EQ(objects[key], c["n"].asInt64()) << "random data is stored raw";
      }
    }
  }
  for (const auto& [k, size] : objects) stored += size;
  EXPECT_EQ(std::stoll(sm[4]), stored);
  EXPECT_FALSE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));
}

TEST(VarnToolPush, RepushesUnchangedChangedAndAfterALostChunk) {
  Pushed p;
  ASSERT_EQ(tool({"push", p.build.string(), "main"}, p.env).exitCode, 0);
  std::string manifest = qbv::getObject(p.bucket, "channels/main/manifest.json");
  Json::Value m = qbv::parseJsonText(manifest);
  std::string build = m["build"].asString();
  std::size_t unique = qbv::manifestHashes(m).size();
  auto before = qbv::listBucket(p.bucket);

  // Unchanged: nothing rewritten, the manifest keeps its creation time.
  auto r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "'main' unchanged (build " + build.substr(0, 16) + "): nothing republished; " +
                       std::to_string(unique) + " chunk(s) checked, 0 re-uploaded\n");
  EXPECT_EQ(qbv::getObject(p.bucket, "channels/main/manifest.json"), manifest);

  // A lost chunk is uploaded again by an unchanged push.
  std::string lost = chunkKey(m["files"][0]["chunks"][0]["h"].asString());
  qbv::removeObject(p.bucket, lost);
  r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("chunk(s) checked, 1 re-uploaded\n"), std::string::npos) << r.out;
  EXPECT_EQ(qbv::listBucket(p.bucket), before);

  // A changed build is refused without --force, and nothing is uploaded.
  qbtest::writeFile(p.build / "app.bin", qbtest::randomBytes(3 * 1024 * 1024, 99));
  r = tool({"push", p.build.string(), "main"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: channel 'main' already published (use --force to overwrite)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qbv::listBucket(p.bucket), before);
  EXPECT_EQ(qbv::getObject(p.bucket, "channels/main/manifest.json"), manifest);

  // With --force only the new chunks are uploaded.
  r = tool({"push", p.build.string(), "main", "--force"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json::Value m2 = qbv::getManifest(p.bucket, "main");
  EXPECT_NE(m2["build"].asString(), build);
  auto oldHashes = qbv::manifestHashes(m);
  auto newHashes = qbv::manifestHashes(m2);
  std::size_t fresh = 0;
  for (const auto& h : newHashes) fresh += oldHashes.count(h) ? 0 : 1;
  ASSERT_GT(fresh, 0u);
  std::string expectedStart = "pushed 'main': " + std::to_string(newHashes.size()) +
                              " unique chunk(s): " + std::to_string(newHashes.size() - fresh) +
                              " already present, " + std::to_string(fresh) + " uploaded (";
  EXPECT_EQ(r.out.rfind(expectedStart, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  build " + m2["build"].asString() + "\n"), std::string::npos);
}

TEST(VarnToolPush, SignsTheManifestFromAKeyFileHexOrTheEnvironment) {
  Pushed p;
  auto name = (p.dir / "release").string();
  ASSERT_EQ(tool({"keygen", name}, qbv::cleanEnv()).exitCode, 0);
  std::string secret = qbtest::readFile(name + ".key");
  std::string pub = qbtest::readFile(name + ".pub").substr(0, 64);
  std::string secretHex = secret.substr(0, 128);

  struct Case {
    std::string channel;
    std::vector<std::string> extra;
    qbv::Env env;
  };
  qbv::Env withVar = p.env;
  withVar["VARN_SIGN_KEY"] = name + ".key";
  qbv::Env withHexVar = p.env;
  withHexVar["VARN_SIGN_KEY"] = "  " + secretHex + "\r\n";
  const std::vector<Case> cases = {
      {"by-file", {"--sign", name + ".key"}, p.env},
      {"by-hex", {"--sign", secretHex}, p.env},
      {"by-var-file", {}, withVar},
      {"by-var-hex", {}, withHexVar},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"push", p.build.string(), c.channel};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tool(args, c.env);
    ASSERT_EQ(r.exitCode, 0) << c.channel << ": " << r.err;
    EXPECT_NE(r.out.find("\n  manifest signed (ed25519)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(secretHex), std::string::npos);
    EXPECT_EQ(r.err.find(secretHex), std::string::npos);
    std::string manifest = qbv::getObject(p.bucket, "channels/" + c.channel + "/manifest.json");
    std::string sig = qbv::getObject(p.bucket, "channels/" + c.channel + "/manifest.json.sig");
    ASSERT_EQ(sig.size(), 128u) << c.channel;
    EXPECT_TRUE(opensslVerifies(pub, manifest, sig, p.dir)) << c.channel;
  }
}

// A push without a key over a signed channel is refused, also when forced
// (a CI job whose key went missing must not publish unsigned with one line
// of output); --drop-signature publishes it unsigned, removes the old
// signature that would no longer match, and says so. A verifying sync then
// refuses the unsigned channel, a plain one installs it.
TEST(VarnToolPush, AnUnsignedPushOverASignedChannelTakesItsOwnFlagAndRemovesTheSignature) {
  Pushed p;
  auto name = (p.dir / "release").string();
  ASSERT_EQ(tool({"keygen", name}, qbv::cleanEnv()).exitCode, 0);
  ASSERT_EQ(tool({"push", p.build.string(), "main", "--sign", name + ".key"}, p.env).exitCode, 0);
  qbtest::writeFile(p.build / "app.bin", qbtest::randomBytes(2 * 1024 * 1024, 5));
  const auto before = qbv::listBucket(p.bucket);

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--force"}, {"--drop-signature"}}) {
    SCOPED_TRACE(extra.empty() ? "plain" : extra[0]);
    std::vector<std::string> args = {"push", p.build.string(), "main"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = tool(args, p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, extra == std::vector<std::string>{"--drop-signature"}
                         ? "push: channel 'main' already published (use --force to overwrite)\n"
                         : "push: 'main' is signed - give its key, or --drop-signature to publish "
                           "it unsigned\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qbv::listBucket(p.bucket), before);
  }
  // A key and --drop-signature contradict each other.
  qbv::Env withKey = p.env;
  withKey["VARN_SIGN_KEY"] = name + ".key";
  auto r = tool({"push", p.build.string(), "main", "--force", "--drop-signature"}, withKey);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "push: --drop-signature publishes unsigned - give no key (--sign, VARN_SIGN_KEY)\n");
  EXPECT_EQ(qbv::listBucket(p.bucket), before);

  r = tool({"push", p.build.string(), "main", "--force", "--drop-signature"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\n  old signature removed: 'main' is unsigned now\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("manifest signed"), std::string::npos) << r.out;
  EXPECT_FALSE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));

  r = tool({"sync", "main", (p.dir / "verified").string(), "--verify", name + ".pub"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("channel 'main' has no signature but verification is required"),
            std::string::npos)
      << r.err;
  r = tool({"sync", "main", (p.dir / "plain").string()}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(p.build, p.dir / "plain"), "");
}

// A team that turns signing on, or changes its key, while the build stays
// the same: the push with the key signs the manifest the channel holds (its
// "created" time and all), forced or not, and a verifying sync with that
// key installs it. Pushed again with the same key, nothing is written;
// with --drop-signature, the signature goes.
TEST(VarnToolPush, ASameBuildPushWithAKeySignsTheChannel) {
  Pushed p;
  const std::string ka = (p.dir / "ka").string();
  const std::string kb = (p.dir / "kb").string();
  ASSERT_EQ(tool({"keygen", ka}, qbv::cleanEnv()).exitCode, 0);
  ASSERT_EQ(tool({"keygen", kb}, qbv::cleanEnv()).exitCode, 0);
  ASSERT_EQ(tool({"push", p.build.string(), "seq1"}, p.env).exitCode, 0);
  const std::string manifest = qbv::getObject(p.bucket, "channels/seq1/manifest.json");
  const std::string build = qbv::parseJsonText(manifest)["build"].asString();
  const std::string unchanged = "'seq1' unchanged (build " + build.substr(0, 16) + ")";

  struct Step {
    std::vector<std::string> extra;
    std::string key;   // the key the channel is signed with afterwards, "" for none
    std::string line;  // the push's second line, "" for none
  };
  const std::vector<Step> steps = {
      {{"--sign", ka + ".key"}, ka,
       "  manifest signed (ed25519): it had no signature made with this key\n"},
      {{"--sign", ka + ".key", "--force"}, ka, ""},
      {{"--sign", kb + ".key", "--force"}, kb,
       "  manifest signed (ed25519): it had no signature made with this key\n"},
      {{}, kb, ""},
      {{"--drop-signature"}, "", "  signature removed: 'seq1' is unsigned now\n"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = {"push", p.build.string(), "seq1"};
    args.insert(args.end(), step.extra.begin(), step.extra.end());
    SCOPED_TRACE(args.size() > 3 ? args[3] + " " + args.back() : "no key");
    auto r = tool(args, p.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(unchanged, 0), 0u) << r.out;
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1), step.line);
    EXPECT_EQ(qbv::getObject(p.bucket, "channels/seq1/manifest.json"), manifest);
    const bool signedNow = qbv::listBucket(p.bucket).count("channels/seq1/manifest.json.sig") != 0;
    EXPECT_EQ(signedNow, !step.key.empty());
    if (step.key.empty()) continue;
    EXPECT_TRUE(opensslVerifies(qbtest::readFile(step.key + ".pub").substr(0, 64), manifest,
                                qbv::getObject(p.bucket, "channels/seq1/manifest.json.sig"), p.dir));
    const auto into = p.dir / ("verified-" + std::to_string(&step - steps.data()));
    r = tool({"sync", "seq1", into.string(), "--verify", step.key + ".pub"}, p.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(p.build, into), "");
  }
}

// Two pushes of different builds to one new channel, each signed with its
// own key, meet at the manifest: both are held just before they write it
// and let go together. One says "pushed"; the other says which build the
// channel holds now and fails. The channel holds the winner's manifest with
// the winner's signature, which a verifying sync accepts.
TEST(VarnToolPush, TwoPushesAtOnceToOneChannelGiveOneWinnerThatVerifies) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Pushed p;
    const std::filesystem::path builds[2] = {p.dir / "a", p.dir / "b"};
    qbv::writeBuildTree(builds[0], 11);
    qbv::writeBuildTree(builds[1], 12);
    std::string names[2];
    std::unique_ptr<qbv::HeldForward> holds[2];
    std::unique_ptr<qbv::BackgroundTool> pushes[2];
    for (int i = 0; i < 2; ++i) {
      names[i] = (p.dir / ("key" + std::to_string(i))).string();
      ASSERT_EQ(tool({"keygen", names[i]}, qbv::cleanEnv()).exitCode, 0);
      holds[i] =
          std::make_unique<qbv::HeldForward>(p.env.at("VARN_S3_ENDPOINT"), qbv::isManifestPut);
      qbv::Env env = p.env;
      env["VARN_S3_ENDPOINT"] = holds[i]->base();
      const auto logs = p.dir / ("logs" + std::to_string(i));
      std::filesystem::create_directories(logs);
      pushes[i] = std::make_unique<qbv::BackgroundTool>(
          std::vector<std::string>{"push", builds[i].string(), "main", "--sign", names[i] + ".key"},
          logs, env);
    }
    for (auto& hold : holds) ASSERT_TRUE(hold->waitUntilHolding());
    for (auto& hold : holds) hold->release();
    int codes[2];
    for (int i = 0; i < 2; ++i) codes[i] = pushes[i]->wait();

    const std::string held = qbv::getManifest(p.bucket, "main")["build"].asString();
    int winner = -1;
    for (int i = 0; i < 2; ++i)
      if (qbv::expectedBuild(builds[i]).build == held) winner = i;
    ASSERT_GE(winner, 0) << held;
    const int loser = 1 - winner;
    EXPECT_EQ(codes[winner], 0) << pushes[winner]->err();
    EXPECT_EQ(pushes[winner]->out().rfind("pushed 'main': ", 0), 0u) << pushes[winner]->out();
    EXPECT_EQ(codes[loser], 1);
    EXPECT_EQ(pushes[loser]->err(),
              "push: another push to 'main' ran at the same time - the channel now holds build " +
                  held + "\n");
    EXPECT_EQ(pushes[loser]->out(), "");
    EXPECT_TRUE(opensslVerifies(qbtest::readFile(names[winner] + ".pub").substr(0, 64),
                                qbv::getObject(p.bucket, "channels/main/manifest.json"),
                                qbv::getObject(p.bucket, "channels/main/manifest.json.sig"),
                                p.dir));
    auto r = tool(
        {"sync", "main", (p.dir / "install").string(), "--verify", names[winner] + ".pub"}, p.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(builds[winner], p.dir / "install"), "");
    EXPECT_TRUE(qbv::listBucket(p.bucket, "pushes/").empty());
  }
}

// An unsigned push that drops the signature meets a signed forced push. The
// unsigned push writes its manifest first and is held just before it
// removes the signature it saw; the signed push then replaces manifest and
// signature, and ends. Let go, the unsigned push's removal takes only the
// signature it saw, which is gone: the signed push's signature stays, the
// unsigned push says it lost, and a verifying sync installs the signed
// build.
TEST(VarnToolPush, AnUnsignedPushHeldAtItsRemovalLeavesTheWinnersSignature) {
  Pushed p;
  const std::string ka = (p.dir / "ka").string();
  ASSERT_EQ(tool({"keygen", ka}, qbv::cleanEnv()).exitCode, 0);
  ASSERT_EQ(tool({"push", p.build.string(), "main", "--sign", ka + ".key"}, p.env).exitCode, 0);
  const std::filesystem::path unsignedBuild = p.dir / "unsigned";
  const std::filesystem::path signedBuild = p.dir / "signed";
  qbv::writeBuildTree(unsignedBuild, 21);
  qbv::writeBuildTree(signedBuild, 22);

  qbv::HeldForward hold(p.env.at("VARN_S3_ENDPOINT"), [](const varntest::HttpRequest& r) {
    return r.method == "DELETE" && qbv::endsWith(qbv::pathOf(r), "/manifest.json.sig");
  });
  qbv::Env throughHold = p.env;
  throughHold["VARN_S3_ENDPOINT"] = hold.base();
  std::filesystem::create_directories(p.dir / "logs");
  qbv::BackgroundTool dropping(
      {"push", unsignedBuild.string(), "main", "--force", "--drop-signature"}, p.dir / "logs",
      throughHold);
  ASSERT_TRUE(hold.waitUntilHolding()) << dropping.err();

  auto r = tool({"push", signedBuild.string(), "main", "--force", "--sign", ka + ".key"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\n  manifest signed (ed25519)\n"), std::string::npos) << r.out;
  hold.release();
  const std::string winner = qbv::expectedBuild(signedBuild).build;
  EXPECT_EQ(dropping.wait(), 1) << dropping.out();
  EXPECT_EQ(dropping.err(), "push: another push to 'main' ran at the same time - the channel now "
                            "holds build " +
                                winner + "\n");
  EXPECT_EQ(dropping.out(), "");

  const std::string manifest = qbv::getObject(p.bucket, "channels/main/manifest.json");
  EXPECT_EQ(qbv::parseJsonText(manifest)["build"].asString(), winner);
  ASSERT_TRUE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));
  EXPECT_TRUE(opensslVerifies(qbtest::readFile(ka + ".pub").substr(0, 64), manifest,
                              qbv::getObject(p.bucket, "channels/main/manifest.json.sig"), p.dir));
  r = tool({"sync", "main", (p.dir / "install").string(), "--verify", ka + ".pub"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(signedBuild, p.dir / "install"), "");
}

// A signing push is held just before it writes its signature; meanwhile an
// unsigned forced push of another build replaces the manifest and ends.
// Let go, the signing push writes its signature, finds the manifest no
// longer its own and takes its signature back: it says it lost, and the
// channel holds the winner's build unsigned - no signature of another
// manifest beside it, so a verifying sync says it has none and the next
// unsigned push is not refused as though the channel were signed. Both for
// a push of a new build and for one that signs the build the channel holds.
TEST(VarnToolPush, ASigningPushThatLosesAfterItsSignatureTakesItBack) {
  struct Case {
    const char* name;
    bool sameBuild;  // the channel holds the signing push's build already
  };
  for (const Case& c : {Case{"new build", false}, Case{"same build", true}}) {
    SCOPED_TRACE(c.name);
    Pushed p;
    const std::string ka = (p.dir / "ka").string();
    ASSERT_EQ(tool({"keygen", ka}, qbv::cleanEnv()).exitCode, 0);
    const std::filesystem::path other = p.dir / "other";
    qbv::writeBuildTree(other, 31);
    if (c.sameBuild) {
      ASSERT_EQ(tool({"push", p.build.string(), "main"}, p.env).exitCode, 0);
    }

    qbv::HeldForward hold(p.env.at("VARN_S3_ENDPOINT"), [](const varntest::HttpRequest& r) {
      return r.method == "PUT" && qbv::endsWith(qbv::pathOf(r), "/manifest.json.sig");
    });
    qbv::Env throughHold = p.env;
    throughHold["VARN_S3_ENDPOINT"] = hold.base();
    std::filesystem::create_directories(p.dir / "logs");
    qbv::BackgroundTool signing({"push", p.build.string(), "main", "--sign", ka + ".key"},
                                p.dir / "logs", throughHold);
    ASSERT_TRUE(hold.waitUntilHolding()) << signing.err();

    auto r = tool({"push", other.string(), "main", "--force"}, p.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
    hold.release();
    const std::string winner = qbv::expectedBuild(other).build;
    EXPECT_EQ(signing.wait(), 1) << signing.out();
    EXPECT_EQ(signing.err(),
              "push: another push to 'main' ran at the same time - the channel now holds build " +
                  winner + (c.sameBuild ? "; this push's signature was not written" : "") + "\n");
    EXPECT_EQ(signing.out(), "");

    EXPECT_EQ(qbv::getManifest(p.bucket, "main")["build"].asString(), winner);
    EXPECT_FALSE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));
    r = tool({"sync", "main", (p.dir / "verified").string(), "--verify", ka + ".pub"}, p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("channel 'main' has no signature but verification is required"),
              std::string::npos)
        << r.err;
    qbtest::writeFile(other / "next.txt", "the next build");
    r = tool({"push", other.string(), "main", "--force"}, p.env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// Passes every request on to the store without its If-Match and
// If-None-Match: a store that ignores conditional writes.
qbv::AlteredForward::Alter withoutConditions() {
  return [](varntest::HttpRequest& r, varntest::HttpResponse&) {
    qbv::dropHeader(r, "If-Match");
    qbv::dropHeader(r, "If-None-Match");
    return false;
  };
}

// A store that takes a create-only write over an object that exists cannot
// tell two pushes to one channel apart: the push notices it and warns once,
// and still publishes. A store that keeps to conditions gets no warning.
TEST(VarnToolPush, WarnsOnceOfAStoreThatIgnoresConditionalWrites) {
  Pushed p;
  qbv::AlteredForward stripped(p.env.at("VARN_S3_ENDPOINT"), withoutConditions());
  qbv::Env throughStripped = p.env;
  throughStripped["VARN_S3_ENDPOINT"] = stripped.base();
  const std::string warning =
      "push: warning: the store took a create-only write over an object that exists (it ignores "
      "If-None-Match and If-Match) - it cannot tell two pushes to one channel apart, and both "
      "may say \"pushed\"; push to a channel from one place at a time\n";
  auto r = tool({"push", p.build.string(), "main"}, throughStripped);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, warning);
  EXPECT_TRUE(qbv::listBucket(p.bucket, "pushes/").empty());

  r = tool({"push", p.build.string(), "direct"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// A store that keeps to conditions on a write but ignores If-Match on a
// removal lets a push without a key remove the signature another push just
// wrote: the push finds out on its own record, warns, and still publishes
// whole.
TEST(VarnToolPush, WarnsOfAStoreThatIgnoresIfMatchOnARemoval) {
  Pushed p;
  qbv::AlteredForward stripped(p.env.at("VARN_S3_ENDPOINT"),
                               [](varntest::HttpRequest& r, varntest::HttpResponse&) {
                                 if (r.method == "DELETE") qbv::dropHeader(r, "If-Match");
                                 return false;
                               });
  qbv::Env throughStripped = p.env;
  throughStripped["VARN_S3_ENDPOINT"] = stripped.base();
  auto r = tool({"push", p.build.string(), "main"}, throughStripped);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
  EXPECT_EQ(r.err,
            "push: warning: the store removed an object under a tag it does not have (it ignores "
            "If-Match on DELETE) - a push without a key may remove the signature that another "
            "push just wrote; push to a channel from one place at a time\n");
  EXPECT_TRUE(qbv::listBucket(p.bucket, "pushes/").empty());
  r = tool({"sync", "main", (p.dir / "install").string()}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(p.build, p.dir / "install"), "");
}

// A signature write that fails once the manifest is written leaves the new
// build beside the old signature: the push says that the build is published
// but not signed and that a push with the key signs it, and that push does.
TEST(VarnToolPush, ASignatureThatCannotBeWrittenSaysTheBuildIsPublishedButNotSigned) {
  Pushed p;
  const std::string key = (p.dir / "release").string();
  ASSERT_EQ(tool({"keygen", key}, qbv::cleanEnv()).exitCode, 0);
  ASSERT_EQ(tool({"push", p.build.string(), "main", "--sign", key + ".key"}, p.env).exitCode, 0);
  const std::string oldSignature = qbv::getObject(p.bucket, "channels/main/manifest.json.sig");
  qbtest::writeFile(p.build / "next.txt", "the next build");

  qbv::AlteredForward failing(
      p.env.at("VARN_S3_ENDPOINT"), [](varntest::HttpRequest& r, varntest::HttpResponse& answer) {
        if (r.method != "PUT" || !qbv::endsWith(qbv::pathOf(r), "/manifest.json.sig"))
          return false;
        answer.status = 500;
        answer.body = "InternalError";
        return true;
      });
  qbv::Env throughFailing = p.env;
  throughFailing["VARN_S3_ENDPOINT"] = failing.base();
  auto r = tool({"push", p.build.string(), "main", "--force", "--sign", key + ".key"},
                throughFailing);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string build = qbv::getManifest(p.bucket, "main")["build"].asString();
  ASSERT_EQ(build, qbv::expectedBuild(p.build).build);
  EXPECT_EQ(r.err, "push: build " + build +
                       " is published on 'main' but not signed: its signature could not be "
                       "written (PUT channels/main/manifest.json.sig -> HTTP 500 InternalError) - "
                       "syncs that verify refuse it until a push of this build with the key "
                       "signs it\n");
  EXPECT_EQ(qbv::getObject(p.bucket, "channels/main/manifest.json.sig"), oldSignature);

  r = tool({"push", p.build.string(), "main", "--sign", key + ".key"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  manifest signed (ed25519): it had no signature made with this key\n"),
            std::string::npos)
      << r.out;
  r = tool({"sync", "main", (p.dir / "install").string(), "--verify", key + ".pub"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(p.build, p.dir / "install"), "");
}

// A manifest or signature write that the store takes but answers with a
// failure (its answer lost on the way back, a store that fails after
// storing) left the push saying that it failed, with the new build in place
// and, for a signed channel, the old build's signature beside it, or the
// new one that it said it could not write. The push reads the object back:
// holding what it wrote, it goes on as after any write.
TEST(VarnToolPush, AWriteAnsweredWithAFailureButTakenGoesOn) {
  struct Case {
    const char* name;
    bool signing;
    const char* failed;  // the end of the key whose write is answered with 500
  };
  for (const Case& c : {Case{"manifest, unsigned", false, "/manifest.json"},
                        Case{"manifest, signed", true, "/manifest.json"},
                        Case{"signature", true, "/manifest.json.sig"}}) {
    SCOPED_TRACE(c.name);
    const bool signing = c.signing;
    Pushed p;
    const std::string key = (p.dir / "release").string();
    ASSERT_EQ(tool({"keygen", key}, qbv::cleanEnv()).exitCode, 0);
    std::vector<std::string> sign;
    if (signing) sign = {"--sign", key + ".key"};
    std::vector<std::string> args = {"push", p.build.string(), "main"};
    args.insert(args.end(), sign.begin(), sign.end());
    ASSERT_EQ(tool(args, p.env).exitCode, 0);
    qbtest::writeFile(p.build / "next.txt", "the next build");

    const std::string upstream = p.env.at("VARN_S3_ENDPOINT");
    qbv::AlteredForward failing(
        upstream, [upstream, c](varntest::HttpRequest& r, varntest::HttpResponse& answer) {
          if (r.method != "PUT" || !qbv::endsWith(qbv::pathOf(r), c.failed)) return false;
          varntest::forwardRequest(upstream, r);
          answer.status = 500;
          answer.body = "InternalError";
          return true;
        });
    qbv::Env throughFailing = p.env;
    throughFailing["VARN_S3_ENDPOINT"] = failing.base();
    args.push_back("--force");
    auto r = tool(args, throughFailing);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
    const std::string build = qbv::getManifest(p.bucket, "main")["build"].asString();
    EXPECT_EQ(build, qbv::expectedBuild(p.build).build);
    std::vector<std::string> verify;
    if (signing) verify = {"--verify", key + ".pub"};
    std::vector<std::string> syncArgs = {"sync", "main", (p.dir / "install").string()};
    syncArgs.insert(syncArgs.end(), verify.begin(), verify.end());
    r = tool(syncArgs, p.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(p.build, p.dir / "install"), "");
    EXPECT_TRUE(qbv::listBucket(p.bucket, "pushes/").empty());
  }
}

// A channel name whose manifest key is no place of its own under
// "channels/" is refused before anything is written: ".." would put the
// manifest where gc never looks, and gc would then take its chunks. A name
// with a slash between two parts stays a channel of its own. "channel
// delete" refuses the same names, and removes nothing outside "channels/".
TEST(VarnToolPush, AChannelNameThatLeavesItsPlaceIsRefused) {
  Pushed p;
  const std::string refusal =
      "' cannot be a channel name: an empty name, or one with an empty, \".\" or \"..\" part "
      "between slashes, does not name a channel of its own in the bucket\n";
  qbv::putObject(p.bucket, "x/manifest.json", "someone's");
  for (const char* name : {"", "../x", "./x", "a/../x", "x/..", "/x", "x/", "a//b", ".", ".."}) {
    SCOPED_TRACE(name);
    auto r = tool({"push", p.build.string(), name}, p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "push: '" + std::string(name) + refusal);
    EXPECT_EQ(r.out, "");
    r = tool({"channel", "delete", name}, p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "channel delete: '" + std::string(name) + refusal);
    EXPECT_EQ(qbv::listBucket(p.bucket), (std::map<std::string, long long>{{"x/manifest.json", 9}}));
  }
  auto r = tool({"push", p.build.string(), "team/app"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(qbv::listBucket(p.bucket).count("channels/team/app/manifest.json"));
  r = tool({"gc", "--delete", "--grace", "0"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = tool({"sync", "team/app", (p.dir / "install").string()}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(p.build, p.dir / "install"), "");
}

// A key setting that is there but empty (an unset CI secret in its usual
// form) is a key that went missing, as an empty key file is: the push is
// refused before anything is written. Only with --drop-signature, which
// asks for an unsigned channel, does it go ahead.
TEST(VarnToolPush, AnEmptyKeySettingIsRefusedAsAnEmptyKeyFileIs) {
  Pushed p;
  qbtest::writeFile(p.dir / "empty.key", " \n");
  struct Case {
    std::vector<std::string> args;  // after the program
    std::string err;
  };
  const std::string folder = p.build.string();
  const std::vector<Case> cases = {
      {{"env", "VARN_SIGN_KEY=", qbv::toolPath(), "push", folder, "main"},
       "push: VARN_SIGN_KEY holds no key - give the key or its file, or leave it out to publish "
       "unsigned\n"},
      {{"env", "VARN_SIGN_KEY= \t\r\n", qbv::toolPath(), "push", folder, "main"},
       "push: VARN_SIGN_KEY holds no key - give the key or its file, or leave it out to publish "
       "unsigned\n"},
      {{qbv::toolPath(), "push", folder, "main", "--sign", ""},
       "push: --sign holds no key - give the key or its file, or leave it out to publish "
       "unsigned\n"},
      {{qbv::toolPath(), "push", folder, "main", "--sign", "  "},
       "push: --sign holds no key - give the key or its file, or leave it out to publish "
       "unsigned\n"},
      {{qbv::toolPath(), "push", folder, "main", "--sign", (p.dir / "empty.key").string()},
       "cannot read " + (p.dir / "empty.key").string() + ": it holds no key\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = qbtest::run(c.args, p.env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(qbv::listBucket(p.bucket).empty());
  }
  auto r = qbtest::run(
      {"env", "VARN_SIGN_KEY=", qbv::toolPath(), "push", folder, "main", "--drop-signature"},
      p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));
}

TEST(VarnToolPush, BadSigningKeysAndOptionEdges) {
  Pushed p;
  // A key file that is not there is named; a text of hexadecimal digits is
  // taken for a key, and one of the wrong length is refused without being
  // shown.
  struct Case {
    std::string setting;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nosuch.key", 2, "cannot read nosuch.key: No such file or directory\n"},
      {(p.dir / "keys/ci.key").string(), 2,
       "cannot read " + (p.dir / "keys/ci.key").string() + ": No such file or directory\n"},
      {"0123abcd", 1, "push: bad secret key (need 64-byte hex)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    for (const bool byEnv : {false, true}) {
      qbv::Env env = p.env;
      std::vector<std::string> args = {"push", p.build.string(), "main"};
      if (byEnv) {
        env["VARN_SIGN_KEY"] = c.setting;
      } else {
        args.insert(args.end(), {"--sign", c.setting});
      }
      auto r = tool(args, env);
      EXPECT_EQ(r.exitCode, c.exitCode);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(qbv::listBucket(p.bucket, "channels/").empty());
    }
  }
  auto r = tool({"sync", "main", (p.dir / "d").string(), "--verify", "nosuch.pub"}, p.env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot read nosuch.pub: No such file or directory\n");

  // "--sign" without a value is the channel name.
  r = tool({"push", p.build.string(), "--sign"}, p.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed '--sign': ", 0), 0u) << r.out;
  EXPECT_TRUE(qbv::listBucket(p.bucket).count("channels/--sign/manifest.json"));

  // A folder that does not exist.
  auto missing = (p.dir / "nope").string();
  r = tool({"push", missing, "other"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: path not found: " + missing + "\n");
}

TEST(VarnToolPush, UnreachableStore) {
  Pushed p;
  p.env["VARN_S3_ENDPOINT"] = "http://127.0.0.1:1";
  auto r = tool({"push", p.build.string(), "main"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("push: cannot reach store: curl: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// A build that no sync could install is refused before anything is
// uploaded, naming the path: what the push would publish is exactly what a
// sync then refuses.
TEST(VarnToolPush, RefusesBuildsNoSyncCanInstall) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // written into the build folder
    std::string refusal;             // standard error of the push
  };
  const std::string longName(251, 'n');  // with ".part" one byte past a file name's limit
  const std::vector<Case> cases = {
      {"a name too long for its temporary file",
       {"ok.txt", "deep/" + longName},
       "push: path too long in manifest: deep/" + longName + "\n"},
      {"a file beside its temporary name",
       {"bin/app", "bin/app.part"},
       "push: path in manifest collides with the temporary file of another: bin/app.part\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = qbtest::makeBucket("qbv-push-refused");
    const qbv::Env env = qbv::bucketEnv(bucket);
    qbtest::TempDir dir("qbv-push-refused");
    for (const std::string& f : c.files) qbtest::writeFile(dir / "build" / f, "content of " + f);
    auto r = tool({"push", (dir / "build").string(), "main"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(qbv::listBucket(bucket).empty()) << "nothing is uploaded";

    // What a sync says of the same manifest, put there by hand.
    Json::Value manifest;
    manifest["schema"] = 1;
    manifest["channel"] = "main";
    manifest["files"] = Json::arrayValue;
    for (const std::string& f : c.files) {
      Json::Value file;
      file["path"] = f;
      file["size"] = 0;
      file["chunks"] = Json::arrayValue;
      manifest["files"].append(file);
    }
    qbv::putObject(bucket, "channels/main/manifest.json", manifest.toStyledString());
    r = tool({"sync", "main", (dir / "install").string()}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "sync: " + c.refusal.substr(6));
  }
}

// A name holding a backslash is a folder separator on Windows: the build
// would be installed there under another path. The push refuses it, naming
// it, before anything is uploaded.
TEST(VarnToolPush, RefusesANameWithABackslash) {
  struct Case {
    const char* name;
    std::string file;  // in the build folder
    std::string named;
  };
  const Case cases[] = {
      {"a file", "x\\y.txt", "x\\y.txt"},
      {"a folder", "a\\b/c.txt", "a\\b/c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = qbtest::makeBucket("qbv-push-backslash");
    const qbv::Env env = qbv::bucketEnv(bucket);
    qbtest::TempDir dir("qbv-push-backslash");
    qbtest::writeFile(dir / "build/ok.txt", "fine");
    qbtest::writeFile(dir / "build" / c.file, "content");
    for (const std::filesystem::path& pushed : {dir / "build", dir / "build" / c.file}) {
      if (pushed != dir / "build" && c.file.find('/') != std::string::npos) continue;
      auto r = tool({"push", pushed.string(), "main"}, env);
      EXPECT_EQ(r.exitCode, 1) << pushed;
      EXPECT_EQ(r.err, "push: cannot publish '" + c.named +
                           "': a backslash in a file or folder name reads as a folder separator "
                           "on Windows - rename it\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(qbv::listBucket(bucket).empty()) << "nothing is uploaded";
    }
  }
}

// What a push leaves out or reaches out of the folder for is named: a named
// pipe and a socket in the build folder (no sync could install them), and a
// link to a file outside it (a link planted beside a CI credential would
// publish it), a link to a folder (not entered) and one that leads nowhere.
// A link within the folder is a file like any other. The push goes on; the
// build holds the link's bytes and not the pipe, the socket or the links
// left out.
TEST(VarnToolPush, WarnsOfWhatItLeavesOutAndOfLinksOutOfTheFolder) {
  Pushed p;
  qbtest::writeFile(p.dir / "ci/credentials", "aws_secret_access_key = ...\n");
  std::filesystem::create_directories(p.build / "run");
  ASSERT_EQ(::mkfifo((p.build / "run/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (p.build / "run/agent.sock").string();
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::filesystem::create_symlink(p.dir / "ci/credentials", p.build / "creds");
  std::filesystem::create_symlink("docs/readme.txt", p.build / "readme-link.txt");
  // A folder shared by links (not entered), and a link whose file is gone.
  qbtest::writeFile(p.dir / "shared/lib/core.so", "a library");
  std::filesystem::create_symlink(p.dir / "shared/lib", p.build / "lib");
  std::filesystem::create_symlink("gone.txt", p.build / "run/stale-link");

  auto r = tool({"push", p.build.string(), "main"}, p.env);
  ::close(sock);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> lines;
  for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
    lines.insert(r.err.substr(at, end - at));
  const std::set<std::string> expected = {
      "push: warning: 'run/pipe' is a named pipe - left out of the build",
      "push: warning: 'run/agent.sock' is a socket - left out of the build",
      "push: warning: 'creds' is a link to " + (p.dir / "ci/credentials").string() +
          ", outside the build folder - what it leads to is published with the build",
      "push: warning: 'lib' is a link to a folder - left out of the build (a push does not "
      "enter linked folders)",
      "push: warning: 'run/stale-link' is a link that leads nowhere - left out of the build",
  };
  EXPECT_EQ(lines, expected) << r.err;
  std::set<std::string> paths;
  const Json::Value manifest = qbv::getManifest(p.bucket, "main");
  for (const auto& f : manifest["files"]) paths.insert(f["path"].asString());
  EXPECT_TRUE(paths.count("creds"));
  EXPECT_TRUE(paths.count("readme-link.txt"));
  EXPECT_FALSE(paths.count("run/pipe"));
  EXPECT_FALSE(paths.count("run/agent.sock"));
  EXPECT_FALSE(paths.count("lib/core.so"));
  EXPECT_FALSE(paths.count("run/stale-link"));
}

// Names that differ only in letter case make a build that a folder
// ignoring case cannot hold: the push says so for each of them, and goes on.
TEST(VarnToolPush, WarnsOfNamesThatDifferOnlyInCase) {
  Pushed p;
  auto r = tool({"push", p.build.string(), "plain"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no terminal: no progress either

  qbtest::writeFile(p.build / "Readme.txt", "one");
  qbtest::writeFile(p.build / "README.txt", "two");
  qbtest::writeFile(p.build / "Assets", "a file");
  qbtest::writeFile(p.build / "assets/icon.png", "a file in a folder");
  r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
  const std::string tail =
      "' differ only in letter case - a folder that ignores case (as on Windows) cannot hold "
      "both\n";
  EXPECT_EQ(r.err, "push: warning: 'README.txt' and 'Readme.txt" + tail +
                       "push: warning: 'assets/icon.png' and 'Assets" + tail);
  // Both are published as they are.
  Json::Value manifest = qbv::getManifest(p.bucket, "main");
  std::set<std::string> paths;
  for (const auto& f : manifest["files"]) paths.insert(f["path"].asString());
  for (const char* path : {"Readme.txt", "README.txt", "Assets", "assets/icon.png"})
    EXPECT_EQ(paths.count(path), 1u) << path;
}

// On a terminal the push shows how far its upload is, in bytes of the
// build's distinct chunks, and wipes the line before the result.
TEST(VarnToolPush, ShowsItsProgressOnATerminal) {
  Pushed p;
  const qbv::ExpectedBuild e = qbv::expectedBuild(p.build);
  // script(1) gives the push a terminal and copies what it shows.
  std::vector<std::string> argv = {"script", "-qfec", "", "/dev/null"};
  std::string command = "exec";
  for (const std::string& word :
       {qbv::toolPath(), std::string("push"), p.build.string(), std::string("main")})
    command += " '" + word + "'";
  argv[2] = command;
  auto r = qbtest::run(argv, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(e.uniqueBytes) / 1048576.0);
  const std::string full =
      std::string("\r  100% (") + mib + " of " + mib + " MiB, checked or uploaded)";
  const std::size_t at = r.out.find(full);
  ASSERT_NE(at, std::string::npos) << r.out;
  // then blanked, and the result follows
  const std::size_t result = r.out.find("pushed 'main': ", at);
  ASSERT_NE(result, std::string::npos) << r.out;
  const std::string between = r.out.substr(at + full.size(), result - at - full.size());
  std::smatch blank;
  ASSERT_TRUE(std::regex_match(between, blank, std::regex(" *\r( +)\r"))) << between;
  EXPECT_GE(blank.length(1), static_cast<long>(full.size() - 1));
}

// Pushing an install folder while a sync writes into it would publish the
// file the sync has half written. The push is refused, naming that file,
// and goes through once the sync has ended.
TEST(VarnToolPush, RefusesAFolderWhileASyncWritesIntoIt) {
  const std::string bucket = qbtest::makeBucket("qbv-push-live");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-push-live");
  qbtest::writeFile(dir / "source/big.bin", qbtest::randomBytes(24 * 1024 * 1024 + 5, 77));
  ASSERT_EQ(tool({"push", (dir / "source").string(), "main"}, env).exitCode, 0);
  const Json::Value manifest = qbv::getManifest(bucket, "main");
  const Json::Value& chunks = manifest["files"][0]["chunks"];
  ASSERT_GE(chunks.size(), 4u);
  auto r = tool({"sign-sync", "main"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  qbv::HeldLinks links(bucket, manifest, 3);
  qbtest::writeFile(dir / "logs/descriptor.json", links.descriptor(r.out));
  const std::filesystem::path install = dir / "install";
  qbv::BackgroundTool sync(
      {"sync", "main", install.string(), "--descriptor", (dir / "logs/descriptor.json").string()},
      dir / "logs");
  ASSERT_TRUE(links.waitUntilHolding());
  ASSERT_TRUE(qbv::waitForSize(install / "big.bin.part",
                               chunks[0]["n"].asUInt64() + chunks[1]["n"].asUInt64()));

  r = tool({"push", install.string(), "copy"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: a sync is writing " + (install / "big.bin.part").string() +
                       " - push the folder once it has finished\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(qbv::listBucket(bucket, "channels/copy/").count("channels/copy/manifest.json"));

  links.release();
  ASSERT_EQ(sync.wait(), 0) << sync.err();
  r = tool({"push", install.string(), "copy"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::getManifest(bucket, "copy")["build"], manifest["build"]);
}

// A build holding a file or a folder that the user who pushes may not read
// is refused with the path and the system's reason; nothing is published.
TEST(VarnToolPush, NamesTheReasonForWhatItCannotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
  Pushed p;
  ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    const char* locked;  // made mode 000
    const char* message;
  } cases[] = {
      {"a file", "a.txt", "push: cannot open {build}/a.txt: Permission denied\n"},
      {"a folder", "sub",
       "push: walk error under {build}: cannot read {build}/sub: Permission denied\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path build = p.dir / (std::string("build-") + c.locked);
    qbtest::writeFile(build / "a.txt", "readable by all but one\n");
    qbtest::writeFile(build / "sub/b.txt", "in a folder\n");
    ASSERT_EQ(qbtest::run({"chmod", "-R", "a+rX", build.string()}).exitCode, 0);
    ASSERT_EQ(::chmod((build / c.locked).c_str(), 0), 0);
    auto r = qbtest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          qbv::toolPath(), "push", build.string(), "main"},
                         p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::regex_replace(c.message, std::regex("\\{build\\}"), build.string()));
  }
  EXPECT_TRUE(qbv::listBucket(p.bucket, "").empty());
}

TEST(VarnToolPushRegister, OutcomesOfTheRegistration) {
  Pushed p;
  // A channel the server already has is reported by its engine: a Varn
  // channel is this push's own, a whole-file one never gives members this
  // build, and one still being deleted refuses it; the last two fail the
  // push's run.
  struct Case {
    int status;
    std::string body;
    std::string token;
    std::string stdoutLine;  // printed after the push lines, with {url} for the address
    std::string stderrText;  // with {url} for the address
    int exitCode;
  };
  const std::vector<Case> cases = {
      {201, "{}", "tok-201", "  registered Varn channel with {url}\n", "", 0},
      {409, R"({"error":"channel already exists","engine":"varn"})", "tok-409",
       "  channel already registered at {url}\n", "", 0},
      {409, R"({"error":"channel already exists","engine":"wendle"})", "tok-409", "",
       "  register: channel 'main' exists on {url} as a whole-file channel - members will not get "
       "this build\n",
       1},
      {409, R"({"error":"channel 'main' is still being deleted"})", "tok-409", "",
       "  register: channel 'main' is still being deleted (channel published, but not "
       "registered)\n",
       1},
      {401, R"({"error":"missing or invalid token"})", "", "",
       "  register -> HTTP 401: missing or invalid token (channel published, but not "
       "registered)\n",
       0},
      {500, R"({"error":"could not \u001b[2Jwrite"})", "tok-500", "",
       "  register -> HTTP 500: could not \\x1b[2Jwrite (channel published, but not "
       "registered)\n",
       0},
      {502, "<html>bad gateway</html>", "tok-502", "",
       "  register -> HTTP 502 (channel published, but not registered)\n", 0},
  };
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    qbv::RecordingServer server(c.status, c.body);
    std::vector<std::string> args = {"push", p.build.string(), "main", "--register", server.base()};
    if (!c.token.empty()) args.insert(args.end(), {"--register-token", c.token});
    auto r = tool(args, p.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.status << ": " << r.err;
    // The first run publishes; the later ones find the build unchanged and
    // still register.
    EXPECT_EQ(r.out.rfind(first ? "pushed 'main'" : "'main' unchanged", 0), 0u) << r.out;
    first = false;
    std::string line = c.stdoutLine;
    if (auto at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, server.base());
    if (!line.empty()) {
      EXPECT_GE(r.out.size(), line.size());
      EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << r.out;
    }
    std::string errText = c.stderrText;
    if (auto at = errText.find("{url}"); at != std::string::npos)
      errText.replace(at, 5, server.base());
    EXPECT_EQ(r.err, errText);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.status;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/channels/main?engine=varn");
    EXPECT_EQ(reqs[0].contentLength, "0");
    EXPECT_EQ(reqs[0].body, "");
    if (c.token.empty()) {
      EXPECT_FALSE(reqs[0].hasAuthorization);
    } else {
      EXPECT_EQ(reqs[0].authorization, "Bearer " + c.token);
    }
  }
}

// A publisher's token registers only a channel on its allow-list, which
// names channels that exist: a real server refuses a publisher that may
// publish "other" only, and the push quotes the server's reason while the
// build stays in the bucket. An admin's push makes the Varn channel; once
// the publisher's allow-list names it, its pushes find it registered.
TEST(VarnToolPushRegister, ARefusalByARealServerIsQuotedWithItsReason) {
  Pushed p;
  qbserver::Server server;
  const std::string admin = qbserver::mintToken(server.dataDir(), "boss", "admin");
  ASSERT_EQ(qbserver::send("POST", server.url("/api/channels/other"), admin).status, 200);
  const std::string ci = qbserver::mintToken(server.dataDir(), "ci", "publisher", "other");
  qbv::Env asCi = p.env;
  asCi["VARN_REGISTER_URL"] = server.url("");
  asCi["VARN_REGISTER_TOKEN"] = ci;

  auto r = tool({"push", p.build.string(), "main"}, asCi);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
  EXPECT_EQ(r.err,
            "  register -> HTTP 403: outside this publisher's scope (channel published, but not "
            "registered)\n");
  EXPECT_EQ(qbv::getManifest(p.bucket, "main")["build"].asString(),
            qbv::expectedBuild(p.build).build);
  EXPECT_EQ(qbserver::get(server.url("/api/channels/main"), admin).status, 404);

  qbv::Env asAdmin = asCi;
  asAdmin["VARN_REGISTER_TOKEN"] = admin;
  r = tool({"push", p.build.string(), "main"}, asAdmin);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\n  registered Varn channel with " + server.url("") + "\n"),
            std::string::npos)
      << r.out;
  const qbserver::HttpResult made = qbserver::get(server.url("/api/channels/main"), admin);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["engine"].asString(), "varn");

  ASSERT_EQ(qbserver::send("POST", server.url("/api/users/ci/role?value=publisher&channels=main"),
                           admin)
                .status,
            200);
  r = tool({"push", p.build.string(), "main"}, asCi);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\n  channel already registered at " + server.url("") + "\n"),
            std::string::npos)
      << r.out;
}

TEST(VarnToolPushRegister, AddressFormsEnvironmentAndFailures) {
  Pushed p;
  {
    // One trailing "/" is removed for the request and kept in the message;
    // the settings may come from the environment.
    qbv::RecordingServer server(200, "{}");
    qbv::Env env = p.env;
    env["VARN_REGISTER_URL"] = server.base() + "/";
    env["VARN_REGISTER_TOKEN"] = "env-token";
    auto r = tool({"push", p.build.string(), "main"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  registered Varn channel with " + server.base() + "/\n"),
              std::string::npos)
        << r.out;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/channels/main?engine=varn");
    EXPECT_EQ(reqs[0].authorization, "Bearer env-token");
    EXPECT_EQ(r.out.find("env-token"), std::string::npos);
  }
  {
    // Of two trailing "/" one stays; the options replace the variables.
    qbv::RecordingServer server(200, "{}");
    qbv::Env env = p.env;
    env["VARN_REGISTER_URL"] = "http://127.0.0.1:1";
    env["VARN_REGISTER_TOKEN"] = "env-token";
    auto r = tool({"push", p.build.string(), "main", "--register", server.base() + "//",
                   "--register-token", "opt-token"},
                  env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "//api/channels/main?engine=varn");
    EXPECT_EQ(reqs[0].authorization, "Bearer opt-token");
  }
  {
    // No server at the address: reported, exit 0.
    auto r = tool({"push", p.build.string(), "main", "--register", "http://127.0.0.1:1"}, p.env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.rfind("  register: curl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" (channel published, but not registered)\n"), std::string::npos);
  }
  {
    // A failed push does not register.
    qbv::RecordingServer server(200, "{}");
    qbtest::writeFile(p.build / "app.bin", "changed");
    auto r = tool({"push", p.build.string(), "main", "--register", server.base()}, p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
