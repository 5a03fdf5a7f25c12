// What a channel's readers and its publisher meet when something is amiss,
// and what the messages tell them to do: a signature that has not followed
// its manifest yet, a chunk object damaged in the bucket, a person's own
// file where a sync writes its temporary files, a push whose report cannot
// be written. The real tool against the S3 server.
#include <gtest/gtest.h>

#include "held_forward.h"
#include "held_sync.h"
#include "tool_harness.h"

namespace {

using qbv::tool;
namespace fs = std::filesystem;

std::string chunkKey(const std::string& h) { return "chunks/" + h.substr(0, 2) + "/" + h; }

bool isSignaturePut(const varntest::HttpRequest& r) {
  return r.method == "PUT" && qbv::endsWith(qbv::pathOf(r), "/manifest.json.sig");
}

// A signed channel "main" holding the build "one", and two more builds to
// push over it.
struct SignedChannel {
  const std::string bucket;
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir;
  std::string key, pub;

  explicit SignedChannel(const std::string& name) : bucket(qbtest::makeBucket(name)), dir(name) {
    for (int seed = 1; seed <= 3; ++seed)
      qbv::writeBuildTree(dir / ("build-" + std::to_string(seed)),
                          static_cast<std::uint64_t>(seed));
    const std::string name_ = (dir / "rel").string();
    EXPECT_EQ(tool({"keygen", name_}, qbv::cleanEnv()).exitCode, 0);
    key = name_ + ".key";
    pub = name_ + ".pub";
    EXPECT_EQ(tool({"push", build(1), "main", "--sign", key}, env).exitCode, 0);
  }
  std::string build(int n) const { return (dir / ("build-" + std::to_string(n))).string(); }

  // A push of build n that stands still between its manifest and its
  // signature.
  std::unique_ptr<qbv::BackgroundTool> pushHeldAtItsSignature(int n, qbv::HeldForward& hold) {
    qbv::Env throughHold = env;
    throughHold["VARN_S3_ENDPOINT"] = hold.base();
    const fs::path logs = dir / ("push-" + std::to_string(n));
    fs::create_directories(logs);
    auto push = std::make_unique<qbv::BackgroundTool>(
        std::vector<std::string>{"push", build(n), "main", "--force", "--sign", key}, logs,
        throughHold);
    EXPECT_TRUE(hold.waitUntilHolding()) << push->err();
    return push;
  }
};

// A bucket whose channel "main" holds a build folder.
struct MainHoldsABuild {
  const std::string bucket;
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir;

  explicit MainHoldsABuild(const std::string& name) : bucket(qbtest::makeBucket(name)), dir(name) {
    qbv::writeBuildTree(dir / "build");
    EXPECT_EQ(tool({"push", (dir / "build").string(), "main"}, env).exitCode, 0);
  }
};

// A verifying sync that reads the manifest of a push standing between its
// manifest and its signature is told that the channel is signed for an
// earlier build and to sync again, not that the signature is forged; once
// the push has written its signature, the sync it advised ends well. A
// manifest that no push wrote is still told as a signature that does not
// verify.
TEST(VarnToolIntegrity, ASignatureThatHasNotFollowedItsManifestIsNoForgery) {
  SignedChannel c("qbv-in-sig");
  qbv::HeldForward hold(c.env.at("VARN_S3_ENDPOINT"), isSignaturePut);
  auto push = c.pushHeldAtItsSignature(2, hold);
  const std::string two = qbv::getManifest(c.bucket, "main")["build"].asString();

  const std::string earlier = "channel 'main' is signed for an earlier build: a push of build " +
                              two +
                              " has written its manifest and not yet its signature - sync again";
  for (const std::string verb : {"sync", "verify"}) {
    SCOPED_TRACE(verb);
    auto r = tool({verb, "main", (c.dir / "install").string(), "--verify", c.pub}, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(verb + ": " + earlier + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("does not verify"), std::string::npos) << r.err;
  }

  hold.release();
  ASSERT_EQ(push->wait(), 0) << push->err();
  // As the message says: sync again.
  auto r = tool({"sync", "main", (c.dir / "install").string(), "--verify", c.pub}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build(2), c.dir / "install"), "");

  // A manifest changed in the bucket by someone without the key.
  std::string forged = qbv::getObject(c.bucket, "channels/main/manifest.json");
  const std::size_t at = forged.find("\"size\" : ");
  ASSERT_NE(at, std::string::npos) << forged;
  forged.insert(at + 9, "1");
  qbv::putObject(c.bucket, "channels/main/manifest.json", forged);
  r = tool({"sync", "main", (c.dir / "install-2").string(), "--verify", c.pub}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("sync: signature does not verify\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(c.dir / "install-2/app.bin"));
}

// The same through a descriptor's links, which cannot show the pushes under
// way: the sync reads the manifest and its signature again until the
// signature follows, and says that the channel changed while it read them.
TEST(VarnToolIntegrity, ASyncThroughLinksWaitsForTheSignatureToFollow) {
  SignedChannel c("qbv-in-siglinks");
  qbv::HeldForward hold(c.env.at("VARN_S3_ENDPOINT"), isSignaturePut);
  auto push = c.pushHeldAtItsSignature(2, hold);
  auto r = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The signature link goes through a stand-in that holds the sync's third
  // reading of it: the first, the one that finds nothing moved, then the
  // first of those that wait for the signature.
  int signatureGets = 0;
  std::mutex counting;
  qbv::HeldForward links(
      c.env.at("VARN_S3_ENDPOINT"),
      [&](const varntest::HttpRequest& req) {
        std::lock_guard<std::mutex> lock(counting);
        return req.method == "GET" && qbv::endsWith(qbv::pathOf(req), "/manifest.json.sig") &&
               ++signatureGets == 3;
      },
      true);
  Json::Value descriptor = qbv::parseJsonText(r.out);
  const std::string endpoint = c.env.at("VARN_S3_ENDPOINT");
  const std::string sigLink = descriptor["manifest_sig_url"].asString();
  ASSERT_EQ(sigLink.rfind(endpoint, 0), 0u) << sigLink;
  descriptor["manifest_sig_url"] = links.base() + sigLink.substr(endpoint.size());
  qbtest::writeFile(c.dir / "descriptor.json", descriptor.toStyledString());

  fs::create_directories(c.dir / "sync-logs");
  qbv::BackgroundTool sync({"sync", "main", (c.dir / "install").string(), "--descriptor",
                            (c.dir / "descriptor.json").string(), "--verify", c.pub},
                           c.dir / "sync-logs");
  ASSERT_TRUE(qbv::waitUntil([&] { return sync.ended() || links.holding(); })) << sync.err();
  hold.release();
  ASSERT_EQ(push->wait(), 0) << push->err();
  links.release();
  EXPECT_EQ(sync.wait(), 1);
  EXPECT_NE(sync.err().find("sync: channel 'main' changed while its manifest and signature were "
                            "read (a push came between the two) - sync again\n"),
            std::string::npos)
      << sync.err();

  r = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  qbtest::writeFile(c.dir / "descriptor.json", r.out);
  r = tool({"sync", "main", (c.dir / "install").string(), "--descriptor",
            (c.dir / "descriptor.json").string(), "--verify", c.pub},
           qbv::cleanEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build(2), c.dir / "install"), "");
}

// A chunk object damaged in the bucket: a push finds it present and keeps
// it, so every sync of the build fails. The failing sync names the object
// and the push option that uploads the chunks again; a push with it heals
// the channel, for syncs from the bucket and through a descriptor alike.
TEST(VarnToolIntegrity, ADamagedChunkIsNamedAndAPushWithReuploadHealsTheChannel) {
  MainHoldsABuild m("qbv-in-damaged");
  const Json::Value manifest = qbv::getManifest(m.bucket, "main");
  const std::set<std::string> hashes = qbv::manifestHashes(manifest);
  const std::string h = *hashes.rbegin();
  qbv::putObject(m.bucket, chunkKey(h), "bytes that are no chunk");

  // Each sync as a member runs it: from the bucket, and through a descriptor.
  const auto syncInto = [&](const std::string& into) {
    auto signSync = tool({"sign-sync", "main"}, m.env);
    EXPECT_EQ(signSync.exitCode, 0) << signSync.err;
    qbtest::writeFile(m.dir / "descriptor.json", signSync.out);
    return std::vector<qbtest::RunResult>{
        tool({"sync", "main", (m.dir / (into + "-bucket")).string()}, m.env),
        tool({"sync", "main", (m.dir / (into + "-links")).string(), "--descriptor",
              (m.dir / "descriptor.json").string()},
             qbv::cleanEnv())};
  };
  const std::string named = "chunk " + h +
                            " failed to decode/verify (corrupt or tampered) - the store's object " +
                            chunkKey(h) +
                            " does not hold this chunk: a push of a build that holds it with "
                            "--reupload uploads it again, then sync again\n";
  for (const qbtest::RunResult& r : syncInto("damaged")) {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("sync: " + named), std::string::npos) << r.err;
  }

  // A plain push keeps the damaged object: it is present.
  auto r = tool({"push", (m.dir / "build").string(), "main"}, m.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(" chunk(s) checked, 0 re-uploaded\n"), std::string::npos) << r.out;
  EXPECT_EQ(qbv::getObject(m.bucket, chunkKey(h)), "bytes that are no chunk");

  // As the message says.
  r = tool({"push", (m.dir / "build").string(), "main", "--reupload"}, m.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "'main' unchanged (build " + manifest["build"].asString().substr(0, 16) +
                       "): nothing republished; " + std::to_string(hashes.size()) +
                       " chunk(s) checked, " + std::to_string(hashes.size()) + " re-uploaded\n");
  EXPECT_EQ(qbv::getManifest(m.bucket, "main"), manifest);
  for (const qbtest::RunResult& synced : syncInto("healed"))
    ASSERT_EQ(synced.exitCode, 0) << synced.err;
  EXPECT_EQ(qbv::compareTrees(m.dir / "build", m.dir / "healed-bucket"), "");
  EXPECT_EQ(qbv::compareTrees(m.dir / "build", m.dir / "healed-links"), "");
}

// The same in an encrypted store, where chunk objects are sealed under keyed
// names: one that does not open with the key the manifest opened with (bytes
// written without the key, a sealed object with a byte changed) is named
// with the push option, and a push with it heals the channel.
TEST(VarnToolIntegrity, ADamagedSealedChunkIsNamedAndAPushWithReuploadHealsIt) {
  const std::string bucket = qbtest::makeBucket("qbv-in-sealed");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-in-sealed");
  qbv::writeBuildTree(dir / "build");
  const std::string build = (dir / "build").string();
  const std::string crypt(64, '7');
  ASSERT_EQ(tool({"push", build, "main", "--crypt", crypt}, env).exitCode, 0);
  const auto listed = qbv::listBucket(bucket, "chunks/");
  ASSERT_FALSE(listed.empty());
  const std::string key = listed.rbegin()->first;
  const std::string sealed = qbv::getObject(bucket, key);
  ASSERT_GT(sealed.size(), 64u);
  std::string flipped = sealed;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x40);
  const struct {
    std::string name;
    std::string bytes;
    std::string words;
  } cases[] = {
      {"written without the key", "bytes that are no chunk",
       ": not an encrypted object (wrong store, or written without a key)"},
      {"a byte changed", flipped, ": decryption failed (wrong key, or the object is corrupt)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qbv::putObject(bucket, key, c.bytes);
    const fs::path into = dir / ("install-" + std::to_string(&c - cases));
    auto r = tool({"sync", "main", into.string(), "--crypt", crypt}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "sync: " + key + c.words + " - the store's object " + key +
                         " does not hold this chunk: a push of a build that holds it with "
                         "--reupload uploads it again, then sync again\n");

    // As the message says.
    r = tool({"push", build, "main", "--reupload", "--crypt", crypt}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = tool({"sync", "main", into.string(), "--crypt", crypt}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(dir / "build", into), "");
  }
}

// A person's own files named like a sync's temporary files (a half-finished
// download "app.bin.part", notes in "data/assets.pak.part"), which no sync
// marked as its own: a sync writes beside them, installs the build whole and
// leaves them as they were, also when one begins with the very bytes of the
// file it would resume.
TEST(VarnToolIntegrity, ASyncLeavesAPersonsOwnPartFilesAlone) {
  MainHoldsABuild m("qbv-in-part");
  const std::string app = qbtest::readFile(m.dir / "build/app.bin");
  const std::map<std::string, std::string> own = {
      {"app.bin.part", app.substr(0, 2 << 20)},
      {"data/assets.pak.part", "my notes on the assets"},
  };
  for (const auto& [rel, bytes] : own) qbtest::writeFile(m.dir / "install" / rel, bytes);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto r = tool({"sync", "main", (m.dir / "install").string()}, m.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::string> expected = qbv::readTree(m.dir / "build");
    expected.insert(own.begin(), own.end());
    EXPECT_TRUE(qbv::readTree(m.dir / "install") == expected)
        << qbv::compareTrees(m.dir / "build", m.dir / "install");
  }
}

// A push whose report cannot be written (standard output on /dev/full, or
// a file on a full disk) has published all the same: it says so on
// standard error, with the build the channel holds, and ends with 0.
TEST(VarnToolIntegrity, APushWhoseReportCannotBeWrittenSaysItPushed) {
  const std::string bucket = qbtest::makeBucket("qbv-in-report");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-in-report");
  qbv::writeBuildTree(dir / "build");
  const std::string build = qbv::expectedBuild(dir / "build").build;
  struct Case {
    std::string name;
    std::string channel;
    std::string shell;  // runs the tool as "$0" "$@"
    std::string said;
  };
  const std::string toDevFull = "exec \"$0\" \"$@\" > /dev/full";
  const std::string fullDisk =
      "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\" > \"" + (dir / "out.txt").string() + "\"";
  const std::vector<Case> cases = {
      {"/dev/full", "one", toDevFull,
       "('one' holds build " + build +
           "), but its report could not be written: No space left "
           "on device\n"},
      {"a full disk", "two", fullDisk,
       "('two' holds build " + build + "), but its report could not be written: File too large\n"},
      {"unchanged, /dev/full", "one", toDevFull,
       "('one' already held build " + build +
           "), but its report could not be written: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = qbtest::run(
        {"bash", "-c", c.shell, qbv::toolPath(), "push", (dir / "build").string(), c.channel}, env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "push: the push itself succeeded " + c.said);
    EXPECT_EQ(qbv::getManifest(bucket, c.channel)["build"].asString(), build);
  }
}

}  // namespace
