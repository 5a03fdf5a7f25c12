// channel delete, gc and sign-sync: maintenance of a bucket that holds two
// channels sharing chunks.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <regex>

#include "held_forward.h"
#include "held_sync.h"
#include "tool_harness.h"

namespace {

using qbv::chunksMissingFor;
using qbv::tool;
namespace fs = std::filesystem;

std::string chunkKey(const std::string& h) { return "chunks/" + h.substr(0, 2) + "/" + h; }

// Two channels: "alpha" and "beta" share the asset files and differ in the rest.
struct TwoChannels {
  std::string bucket = qbtest::makeBucket("qbv-gc");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-gc"};
  std::set<std::string> alpha, beta;

  TwoChannels() {
    qbv::writeBuildTree(dir / "alpha", 1);
    qbv::writeBuildTree(dir / "beta", 2);
    fs::copy_file(dir / "alpha/data/assets.pak", dir / "beta/data/assets.pak",
                  fs::copy_options::overwrite_existing);
    auto name = (dir / "rel").string();
    if (tool({"keygen", name}, qbv::cleanEnv()).exitCode != 0) throw std::runtime_error("keygen");
    for (const std::string ch : {"alpha", "beta"}) {
      auto r = tool({"push", (dir / ch).string(), ch, "--sign", name + ".key"}, env);
      if (r.exitCode != 0) throw std::runtime_error("push failed: " + r.err);
    }
    alpha = qbv::manifestHashes(qbv::getManifest(bucket, "alpha"));
    beta = qbv::manifestHashes(qbv::getManifest(bucket, "beta"));
  }
};

TEST(VarnToolGc, DeleteAChannelThenCollectOnlyItsOwnChunks) {
  TwoChannels t;
  std::set<std::string> shared, onlyAlpha;
  for (const auto& h : t.alpha) (t.beta.count(h) ? shared : onlyAlpha).insert(h);
  ASSERT_FALSE(shared.empty());
  ASSERT_FALSE(onlyAlpha.empty());
  std::size_t all = t.alpha.size() + t.beta.size() - shared.size();

  auto r = tool({"gc"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "gc: 2 manifest(s), " + std::to_string(all) + " referenced chunk(s), " +
                std::to_string(all) +
                " chunk object(s); 0 garbage (0 bytes) (dry run; pass --delete to remove)\n");

  r = tool({"channel", "delete", "alpha"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "deleted channel 'alpha' (manifest + signature). Run 'gc --delete' to sweep chunks no "
            "other channel references.\n");
  auto objects = qbv::listBucket(t.bucket);
  EXPECT_FALSE(objects.count("channels/alpha/manifest.json"));
  EXPECT_FALSE(objects.count("channels/alpha/manifest.json.sig"));
  EXPECT_TRUE(objects.count("channels/beta/manifest.json.sig"));

  // Dry run: alpha's own chunks are listed as garbage, nothing is removed.
  long long garbageBytes = 0;
  std::set<std::string> expectedLines;
  for (const auto& h : onlyAlpha) {
    garbageBytes += objects.at(chunkKey(h));
    expectedLines.insert(chunkKey(h) + " (" + std::to_string(objects.at(chunkKey(h))) + " bytes)");
  }
  for (const std::string flag : {"", "--bogus"}) {
    // alpha's chunks were just uploaded: only a grace of 0 calls them garbage
    r = flag.empty() ? tool({"gc", "--grace", "0"}, t.env)
                     : tool({"gc", flag, "--grace", "0"}, t.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> lines;
    std::smatch m;
    std::string rest = r.out;
    std::regex line("  garbage (.*)\n");
    while (std::regex_search(rest, m, line)) {
      lines.insert(m[1]);
      rest = m.suffix();
    }
    EXPECT_EQ(lines, expectedLines) << r.out;
    EXPECT_NE(
        r.out.find("gc: 1 manifest(s), " + std::to_string(t.beta.size()) +
                   " referenced chunk(s), " + std::to_string(all) + " chunk object(s); " +
                   std::to_string(onlyAlpha.size()) + " garbage (" + std::to_string(garbageBytes) +
                   " bytes) (dry run; pass --delete to remove)\n"),
        std::string::npos)
        << r.out;
    EXPECT_EQ(qbv::listBucket(t.bucket), objects);
  }

  // Deleting run (spelled --sweep): the same objects go, the shared ones stay.
  r = tool({"gc", "--sweep", "--grace", "0"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::countLinesStartingWith(r.out, "  deleted chunks/"),
            static_cast<int>(onlyAlpha.size()));
  EXPECT_EQ(qbv::countLinesStartingWith(r.out, "  garbage "), 0);
  EXPECT_NE(r.out.find(" garbage (" + std::to_string(garbageBytes) + " bytes) -> deleted\n"),
            std::string::npos)
      << r.out;
  auto after = qbv::listBucket(t.bucket, "chunks/");
  std::set<std::string> remaining;
  for (const auto& [k, size] : after) remaining.insert(k);
  std::set<std::string> expected;
  for (const auto& h : t.beta) expected.insert(chunkKey(h));
  EXPECT_EQ(remaining, expected);

  // beta still syncs completely.
  auto dest = t.dir / "beta-install";
  r = tool({"sync", "beta", dest.string()}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(t.dir / "beta", dest), "");

  r = tool({"gc", "--delete"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("; 0 garbage (0 bytes) -> deleted\n"), std::string::npos) << r.out;
}

// Chunk objects that no manifest uses yet may belong to a push that has not
// written its manifest: gc keeps those younger than its grace period (an
// hour unless --grace says otherwise) and says so; --grace 0 takes them too;
// a grace that is no number of seconds is refused before the bucket is read.
TEST(VarnToolGc, UnusedChunksYoungerThanTheGraceAreKept) {
  TwoChannels t;
  std::size_t onlyAlpha = 0;
  for (const auto& h : t.alpha) onlyAlpha += t.beta.count(h) ? 0 : 1;
  ASSERT_GT(onlyAlpha, 0u);
  ASSERT_EQ(tool({"channel", "delete", "alpha"}, t.env).exitCode, 0);
  const auto before = qbv::listBucket(t.bucket);
  const std::string kept = "gc: " + std::to_string(onlyAlpha) +
                           " chunk(s) kept: younger than 3600 second(s), a push may be about to "
                           "use them (--grace 0 takes them too)\n";

  for (const std::string flag : {"", "--delete"}) {
    SCOPED_TRACE(flag);
    auto r = flag.empty() ? tool({"gc"}, t.env) : tool({"gc", flag}, t.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::countLinesStartingWith(r.out, "  "), 0) << r.out;
    EXPECT_NE(r.out.find("; 0 garbage (0 bytes)" +
                         std::string(flag.empty() ? " (dry run; pass --delete to remove)\n"
                                                  : " -> deleted\n") +
                         kept),
              std::string::npos)
        << r.out;
    EXPECT_EQ(qbv::listBucket(t.bucket), before);
  }

  for (const std::string bad : {"abc", "-5", "1h", ""}) {
    SCOPED_TRACE(bad);
    auto r = tool({"gc", "--delete", "--grace", bad}, t.env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "gc: --grace takes whole seconds, not '" + bad + "'\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qbv::listBucket(t.bucket), before);
  }

  // A grace without its value, or gc's own options in a form gc does not
  // read, are refused with the usage text rather than ignored for the default.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"gc", "--delete", "--grace"},
        {"gc", "--delete", "--grace=0"},
        {"gc", "--grace=0", "--delete"},
        {"gc", "--delete=yes"}}) {
    SCOPED_TRACE(args.back());
    auto r = tool(args, t.env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(qbv::isUsage(r.err)) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qbv::listBucket(t.bucket), before);
  }

  // Any other word is ignored: a misspelt "--delte" leaves a dry run.
  {
    auto r = tool({"gc", "--delte", "--grace", "0"}, t.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(" (dry run; pass --delete to remove)\n"), std::string::npos) << r.out;
    EXPECT_EQ(qbv::listBucket(t.bucket), before);
  }

  auto r = tool({"gc", "--delete", "--grace", "0"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::countLinesStartingWith(r.out, "  deleted chunks/"), static_cast<int>(onlyAlpha));
  EXPECT_EQ(r.out.find("kept"), std::string::npos) << r.out;
  EXPECT_EQ(qbv::listBucket(t.bucket, "chunks/").size(), t.beta.size());
}

// A bucket, a build folder and one run of the tool that stands still at the
// first request that `pick` chooses, until hold lets it go.
struct HeldRun {
  const std::string bucket;
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir;
  std::size_t unique = 0;  // chunks of the build
  std::unique_ptr<qbv::HeldForward> hold;
  std::unique_ptr<qbv::BackgroundTool> run;

  explicit HeldRun(const std::string& name) : bucket(qbtest::makeBucket(name)), dir(name) {
    qbv::writeBuildTree(dir / "build");
    unique = qbv::expectedBuild(dir / "build").uniqueChunks;
  }

  // Starts the tool with args (its output in dir/logs) and waits until it
  // stands still.
  void startHeld(const qbv::HeldForward::Pick& pick, const std::vector<std::string>& args,
                 const std::string& logs, bool othersPass = false) {
    hold = std::make_unique<qbv::HeldForward>(env.at("VARN_S3_ENDPOINT"), pick, othersPass);
    qbv::Env throughHold = env;
    throughHold["VARN_S3_ENDPOINT"] = hold->base();
    fs::create_directories(dir / logs);
    run = std::make_unique<qbv::BackgroundTool>(args, dir / logs, throughHold);
    EXPECT_TRUE(hold->waitUntilHolding()) << run->err();
  }
};

// A push of a build folder to "main" that stands still just before it
// writes its manifest: its chunks and its record are in the bucket.
struct PushHeldBeforeItsManifest : HeldRun {
  explicit PushHeldBeforeItsManifest(const std::string& name) : HeldRun(name) {
    startHeld(qbv::isManifestPut, {"push", (dir / "build").string(), "main"}, "logs");
  }

  // Lets the push go on: it succeeds, and the channel syncs whole into each
  // of the folders named.
  void finishAndSyncInto(const std::vector<std::string>& folders) {
    hold->release();
    ASSERT_EQ(run->wait(), 0) << run->err();
    EXPECT_NE(run->out().find("pushed 'main': "), std::string::npos) << run->out();
    EXPECT_TRUE(qbv::listBucket(bucket, "pushes/").empty());
    for (const std::string& into : folders) {
      auto r = tool({"sync", "main", (dir / into).string()}, env);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(qbv::compareTrees(dir / "build", dir / into), "");
    }
  }
};

// A push and a deleting gc side by side, the push lasting longer than the
// grace (a grace of 0): gc lists the bucket after the push has uploaded its
// chunks and before it has written the manifest that uses them. The push's
// record keeps those chunks, gc says so, and the channel syncs afterwards.
TEST(VarnToolGc, APushLongerThanTheGraceKeepsItsChunks) {
  PushHeldBeforeItsManifest p("qbv-gc-push");
  ASSERT_EQ(qbv::listBucket(p.bucket, "chunks/").size(), p.unique);

  auto r = tool({"gc", "--delete", "--grace", "0"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "gc: 0 manifest(s), 0 referenced chunk(s), " + std::to_string(p.unique) +
                       " chunk object(s); 0 garbage (0 bytes) -> deleted\ngc: " +
                       std::to_string(p.unique) + " chunk(s) kept: a push under way uses them\n");
  EXPECT_EQ(qbv::listBucket(p.bucket, "chunks/").size(), p.unique);
  p.finishAndSyncInto({"install-1", "install-2"});
}

// A deleting gc on a machine whose clock runs two hours ahead of the
// store's (faketime) meets a push held before its manifest and a chunk
// object uploaded a moment ago that nothing uses yet: it measures the age
// of both by the store's clock, so it keeps the push's record and chunks
// and the young chunk, and the push's channel syncs whole.
TEST(VarnToolGc, AGcWhoseClockRunsAheadOfTheStoreKeepsWhatIsYoung) {
  PushHeldBeforeItsManifest p("qbv-gc-clock");
  qbv::putObject(p.bucket, chunkKey(std::string(64, 'a')), "a chunk a push is about to name");
  ASSERT_EQ(qbv::listBucket(p.bucket, "chunks/").size(), p.unique + 1);

  auto r = qbtest::run({"faketime", "-f", "+2h", qbv::toolPath(), "gc", "--delete"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "gc: 0 manifest(s), 0 referenced chunk(s), " + std::to_string(p.unique + 1) +
                       " chunk object(s); 0 garbage (0 bytes) -> deleted\ngc: " +
                       std::to_string(p.unique) +
                       " chunk(s) kept: a push under way uses them\ngc: 1 chunk(s) kept: younger "
                       "than 3600 second(s), a push may be about to use them (--grace 0 takes "
                       "them too)\n");
  EXPECT_EQ(qbv::listBucket(p.bucket, "chunks/").size(), p.unique + 1);
  EXPECT_EQ(qbv::listBucket(p.bucket, "pushes/").size(), 1u);
  p.finishAndSyncInto({"install"});
}

// A dry run measures the age of unused chunks by the store's clock, as a
// deleting run does: on a machine whose clock runs two hours ahead of the
// store's (faketime), a chunk uploaded a moment ago is young to both.
TEST(VarnToolGc, ADryRunAgesChunksByTheStoresClock) {
  const std::string bucket = qbtest::makeBucket("qbv-gc-dry");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbv::putObject(bucket, chunkKey(std::string(64, 'b')), "a chunk a push is about to name");
  for (const std::string run : {"", "--delete"}) {
    SCOPED_TRACE(run.empty() ? "dry run" : run);
    std::vector<std::string> args = {"faketime", "-f", "+2h", qbv::toolPath(), "gc"};
    if (!run.empty()) args.push_back(run);
    auto r = qbtest::run(args, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "gc: 0 manifest(s), 0 referenced chunk(s), 1 chunk object(s); 0 garbage (0 "
                     "bytes)" +
                         std::string(run.empty() ? " (dry run; pass --delete to remove)\n"
                                                 : " -> deleted\n") +
                         "gc: 1 chunk(s) kept: younger than 3600 second(s), a push may be about "
                         "to use them (--grace 0 takes them too)\n");
    EXPECT_EQ(qbv::listBucket(bucket, "chunks/").size(), 1u);
  }
}

// A build folder pushed as the channel "old", which is then deleted, and a
// deleting gc (grace 0) that stands still at its first removal: it has read
// the bucket, decided, and marked itself.
struct GcAtItsFirstRemoval : HeldRun {
  std::unique_ptr<qbv::BackgroundTool>& gc = run;

  // first, when given, runs before anything else is pushed; with alive set,
  // the gc goes on rewriting its mark while its removal stands still.
  explicit GcAtItsFirstRemoval(const std::string& name,
                               const std::function<void(HeldRun&)>& first = {},
                               bool alive = false)
      : HeldRun(name) {
    if (first) first(*this);
    EXPECT_EQ(tool({"push", (dir / "build").string(), "old"}, env).exitCode, 0);
    EXPECT_EQ(tool({"channel", "delete", "old"}, env).exitCode, 0);
    startHeld(qbv::isChunkDelete, {"gc", "--delete", "--grace", "0"}, "gc-logs", alive);
  }

  // The build synced from "main" into a fresh folder is the build folder.
  void expectMainSyncsWhole() {
    auto r = tool({"sync", "main", (dir / "install").string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(dir / "build", dir / "install"), "");
  }
};

// A push that finds its chunks already in the store (left by a deleted
// channel, unused and older than the grace) while a deleting gc that decided
// to remove them before the push began is still removing: the push writes
// its manifest, waits for that gc, then looks at the chunks it found present
// and puts back those gc took. It says so in its counts, and the channel
// syncs. The same with the push on a machine whose clock runs two hours
// ahead of the store's (faketime): the gc's mark, rewritten seconds ago by
// the store's clock, is not taken for the mark of a gc that died long ago.
TEST(VarnToolGc, APushReusingChunksAGcIsRemovingPutsThemBack) {
  for (const std::vector<std::string>& through :
       {std::vector<std::string>{}, {"faketime", "-f", "+2h"}}) {
    SCOPED_TRACE(through.empty() ? "the store's clock" : "a clock two hours ahead");
    GcAtItsFirstRemoval g("qbv-gc-present");
    fs::create_directories(g.dir / "push-logs");
    qbv::BackgroundTool push({"push", (g.dir / "build").string(), "main"}, g.dir / "push-logs",
                             g.env, through);
    ASSERT_TRUE(qbv::waitUntil([&] {
      return push.ended() ||
             qbv::fileHolds(g.dir / "push-logs/err", "push: a gc is removing chunks");
    }));
    g.hold->release();
    ASSERT_EQ(g.gc->wait(), 0) << g.gc->err();
    EXPECT_EQ(qbv::countLinesStartingWith(g.gc->out(), "  deleted chunks/"),
              static_cast<int>(g.unique))
        << g.gc->out();
    ASSERT_EQ(push.wait(), 0) << push.err();
    EXPECT_NE(push.out().find("pushed 'main': " + std::to_string(g.unique) +
                              " unique chunk(s): 0 already present, " + std::to_string(g.unique) +
                              " uploaded"),
              std::string::npos)
        << push.out();
    EXPECT_EQ(qbv::listBucket(g.bucket, "chunks/").size(), g.unique);
    g.expectMainSyncsWhole();
  }
}

// A forced push of a build whose chunks a deleting gc is removing (left by
// a deleted channel) is killed while it waits for that gc (a cancelled CI
// job): the channel still holds the build it held before, whole, and the
// next push of the new build publishes it whole.
TEST(VarnToolGc, APushKilledWhileItWaitsForAGcLeavesTheEarlierBuildWhole) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    GcAtItsFirstRemoval g(
        "qbv-gc-kill",
        [](HeldRun& run) {
          qbv::writeBuildTree(run.dir / "earlier", 2);
          EXPECT_EQ(tool({"push", (run.dir / "earlier").string(), "main"}, run.env).exitCode, 0);
        },
        true);
    const std::string earlier = qbv::getManifest(g.bucket, "main")["build"].asString();

    fs::create_directories(g.dir / "push-logs");
    qbv::BackgroundTool push({"push", (g.dir / "build").string(), "main", "--force"},
                             g.dir / "push-logs", g.env);
    ASSERT_TRUE(qbv::waitUntil([&] {
      return push.ended() ||
             qbv::fileHolds(g.dir / "push-logs/err", "push: a gc is removing chunks");
    }));
    ASSERT_FALSE(push.ended()) << push.err();
    ASSERT_EQ(::kill(push.pid(), signal), 0);
    EXPECT_EQ(push.waitForSignal(), signal);
    g.hold->release();
    ASSERT_EQ(g.gc->wait(), 0) << g.gc->err();

    EXPECT_EQ(qbv::getManifest(g.bucket, "main")["build"].asString(), earlier);
    EXPECT_EQ(chunksMissingFor(g.bucket, "main"), "");
    auto r = tool({"sync", "main", (g.dir / "install").string()}, g.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(g.dir / "earlier", g.dir / "install"), "");

    r = tool({"push", (g.dir / "build").string(), "main", "--force"}, g.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(chunksMissingFor(g.bucket, "main"), "");
    fs::remove_all(g.dir / "install");
    g.expectMainSyncsWhole();
  }
}

// Two deleting gcs at once over the same garbage: one stands still at its
// first removal while the other removes everything. Each reports only what
// it removed itself, so between them every chunk is reported once; the one
// that came late says that the rest went before it could remove them.
TEST(VarnToolGc, TwoGcsAtOnceEachReportOnlyWhatTheyRemoved) {
  GcAtItsFirstRemoval g("qbv-gc-two");
  auto r = tool({"gc", "--delete", "--grace", "0"}, g.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::countLinesStartingWith(r.out, "  deleted chunks/"), static_cast<int>(g.unique))
      << r.out;
  EXPECT_TRUE(qbv::listBucket(g.bucket, "chunks/").empty());
  g.hold->release();
  ASSERT_EQ(g.gc->wait(), 0) << g.gc->err();
  EXPECT_EQ(qbv::countLinesStartingWith(g.gc->out(), "  deleted chunks/"), 0) << g.gc->out();
  EXPECT_NE(g.gc->out().find("; 0 garbage (0 bytes) -> deleted\ngc: " +
                             std::to_string(g.unique) +
                             " chunk object(s) went or changed before this run could remove them "
                             "(another gc at the same time?): not counted\n"),
            std::string::npos)
      << g.gc->out();
}

// A deleting gc ended by SIGTERM (a cancelled CI job) or SIGINT (Ctrl-C)
// while it removes chunks: it stops at its next request, removes its mark
// under "gc/", and ends by that signal. A push that then finds chunks
// already in the bucket does not wait for a gc that is gone, and the
// channel syncs whole.
TEST(VarnToolGc, AStoppedGcLeavesNoMarkThatPushesWaitFor) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    GcAtItsFirstRemoval g("qbv-gc-stop");
    ASSERT_EQ(qbv::listBucket(g.bucket, "gc/").size(), 1u);
    ASSERT_EQ(::kill(g.gc->pid(), signal), 0);
    g.hold->release();
    EXPECT_EQ(g.gc->waitForSignal(), signal) << g.gc->err();
    EXPECT_EQ(g.gc->err(),
              "gc: stopped - 1 chunk object(s) removed before that, the others stay\n");
    EXPECT_EQ(qbv::countLinesStartingWith(g.gc->out(), "  deleted chunks/"), 1) << g.gc->out();
    EXPECT_TRUE(qbv::listBucket(g.bucket, "gc/").empty());
    EXPECT_EQ(qbv::listBucket(g.bucket, "chunks/").size(), g.unique - 1);

    auto r = tool({"push", (g.dir / "build").string(), "main"}, g.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("pushed 'main': " + std::to_string(g.unique) + " unique chunk(s): " +
                              std::to_string(g.unique - 1) + " already present, 1 uploaded",
                          0),
              0u)
        << r.out;
    g.expectMainSyncsWhole();
  }
}

// A member's sync through a descriptor's links meets a forced push of
// another build and a gc that removes the old build's chunks: it says that
// the channel changed while it ran, and to sync again; the next sync
// succeeds.
TEST(VarnToolGc, ASyncThatMeetsANewPushAndAGcSaysTheChannelChanged) {
  const std::string bucket = qbtest::makeBucket("qbv-gc-sync");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-gc-sync");
  qbv::writeBuildTree(dir / "one", 1);
  qbv::writeBuildTree(dir / "two", 2);
  ASSERT_EQ(tool({"push", (dir / "one").string(), "main"}, env).exitCode, 0);
  auto r = tool({"sign-sync", "main"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The chunk links go through a stand-in that holds the second of them.
  int chunkGets = 0;
  qbv::HeldForward hold(env.at("VARN_S3_ENDPOINT"), [&](const varntest::HttpRequest& req) {
    return req.method == "GET" && qbv::pathOf(req).find("/chunks/") != std::string::npos &&
           ++chunkGets == 2;
  });
  Json::Value descriptor = qbv::parseJsonText(r.out);
  const std::string endpoint = env.at("VARN_S3_ENDPOINT");
  for (const auto& name : descriptor["chunks"].getMemberNames()) {
    std::string link = descriptor["chunks"][name].asString();
    ASSERT_EQ(link.rfind(endpoint, 0), 0u) << link;
    descriptor["chunks"][name] = hold.base() + link.substr(endpoint.size());
  }
  qbtest::writeFile(dir / "descriptor.json", descriptor.toStyledString());
  fs::create_directories(dir / "logs");
  qbv::BackgroundTool sync({"sync", "main", (dir / "install").string(), "--descriptor",
                            (dir / "descriptor.json").string()},
                           dir / "logs");
  ASSERT_TRUE(hold.waitUntilHolding()) << sync.err();

  r = tool({"push", (dir / "two").string(), "main", "--force"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string two = qbv::getManifest(bucket, "main")["build"].asString();
  r = tool({"gc", "--delete", "--grace", "0"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  hold.release();

  EXPECT_EQ(sync.wait(), 1);
  const std::string err = sync.err();
  EXPECT_NE(err.find("sync: channel 'main' changed while this sync ran (it now holds build " +
                     two + ") - sync again (chunk URL "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" -> HTTP 404)\n"), std::string::npos) << err;

  r = tool({"sync", "main", (dir / "install").string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(dir / "two", dir / "install"), "");
}

// gc names the manifest it cannot read, escaped, so the owner of the bucket
// knows which object to mend or remove.
TEST(VarnToolGc, RefusesToCollectOverAManifestThatDoesNotParse) {
  TwoChannels t;
  ASSERT_EQ(tool({"channel", "delete", "alpha"}, t.env).exitCode, 0);
  struct Case {
    std::string key;
    std::string named;  // how the message names it
  };
  const std::vector<Case> cases = {
      {"channels/broken/manifest.json", "channels/broken/manifest.json"},
      {"channels/a\x1b[2Jb/manifest.json", "channels/a\\x1b[2Jb/manifest.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    qbv::putObject(t.bucket, c.key, "{ \"files\": [ truncated");
    auto before = qbv::listBucket(t.bucket);
    auto r = tool({"gc", "--delete"}, t.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("gc: " + c.named + ": manifest parse error: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(qbv::listBucket(t.bucket), before);
    qbv::removeObject(t.bucket, c.key);
  }
}

TEST(VarnToolGc, ChannelDeleteEdges) {
  TwoChannels t;
  // An unsigned channel deletes as well.
  ASSERT_EQ(tool({"push", (t.dir / "alpha").string(), "unsigned"}, t.env).exitCode, 0);
  auto r = tool({"channel", "delete", "unsigned", "ignored-extra"}, t.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(qbv::listBucket(t.bucket).count("channels/unsigned/manifest.json"));

  qbv::Env unreachable = t.env;
  unreachable["VARN_S3_ENDPOINT"] = "http://127.0.0.1:1";
  r = tool({"channel", "delete", "beta"}, unreachable);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("channel delete: curl: ", 0), 0u) << r.err;
  r = tool({"gc"}, unreachable);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("gc: curl: ", 0), 0u) << r.err;
  EXPECT_TRUE(qbv::listBucket(t.bucket).count("channels/beta/manifest.json"));
}

TEST(VarnToolSignSync, DescriptorLinksEveryChunkAndTheManifest) {
  TwoChannels t;
  auto r = tool({"sign-sync", "beta"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out.back(), '\n');
  Json::Value d = qbv::parseJsonText(r.out);
  Json::Value m = qbv::getManifest(t.bucket, "beta");
  EXPECT_EQ(d["build"].asString(), m["build"].asString());
  EXPECT_EQ(d["channel"].asString(), "beta");
  EXPECT_EQ(d["chunks"].size(), t.beta.size());
  for (const auto& h : t.beta) {
    ASSERT_TRUE(d["chunks"].isMember(h)) << h;
    EXPECT_NE(d["chunks"][h].asString().find("/" + chunkKey(h) + "?"), std::string::npos);
    EXPECT_NE(d["chunks"][h].asString().find("X-Amz-Expires=300&"), std::string::npos);
  }

  // The links fetch the objects as they lie in the bucket.
  qbtest::TempDir tmp;
  auto c = qbtest::run({"curl", "-sSf", "-o", (tmp / "m").string(), d["manifest_url"].asString()});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(qbtest::readFile(tmp / "m"), qbv::getObject(t.bucket, "channels/beta/manifest.json"));
  c = qbtest::run({"curl", "-sSf", "-o", (tmp / "s").string(), d["manifest_sig_url"].asString()});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(qbtest::readFile(tmp / "s").size(), 128u);

  r = tool({"sign-sync", "--ttl", "45", "beta"}, t.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json::Value d2 = qbv::parseJsonText(r.out);
  EXPECT_NE(d2["manifest_url"].asString().find("X-Amz-Expires=45&"), std::string::npos);

  r = tool({"sign-sync", "nope"}, t.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("sign-sync: GET channels/nope/manifest.json -> HTTP 404", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
