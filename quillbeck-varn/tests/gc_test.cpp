// channel delete, gc and sign-sync: maintenance of a bucket that holds two
// channels sharing chunks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "forward_request.h"
#include "held_sync.h"
#include "http_test_server.h"
#include "tool_harness.h"

namespace {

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

// Passes every request on to the S3 server and its answer back, but holds
// the first PUT of a manifest until it is let go: a push then stands still
// between uploading its chunks and writing its manifest.
class ManifestHold {
 public:
  explicit ManifestHold(std::string upstream)
      : upstream_(std::move(upstream)),
        server_([this](const varntest::HttpRequest& r) { return answer(r); }) {}
  ~ManifestHold() { release(); }
  std::string base() const { return server_.base(); }
  bool waitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return holding_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  varntest::HttpResponse answer(const varntest::HttpRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.method == "PUT" && path.size() > 14 &&
        path.compare(path.size() - 14, 14, "/manifest.json") == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
    return varntest::forwardRequest(upstream_, r);
  }

  const std::string upstream_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
  varntest::TestHttpServer server_;
};

// A push and a deleting gc side by side: gc lists the bucket after the
// push has uploaded its chunks and before it has written the manifest that
// uses them. It keeps those chunks, and the channel syncs afterwards.
TEST(VarnToolGc, ADeletingGcBesideAPushKeepsThePushsChunks) {
  const std::string bucket = qbtest::makeBucket("qbv-gc-push");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-gc-push");
  qbv::writeBuildTree(dir / "build");
  const std::size_t unique = qbv::expectedBuild(dir / "build").uniqueChunks;

  ManifestHold hold(env.at("VARN_S3_ENDPOINT"));
  qbv::Env throughHold = env;
  throughHold["VARN_S3_ENDPOINT"] = hold.base();
  fs::create_directories(dir / "logs");
  qbv::BackgroundTool push({"push", (dir / "build").string(), "main"}, dir / "logs", throughHold);
  ASSERT_TRUE(hold.waitUntilHolding()) << push.err();
  ASSERT_EQ(qbv::listBucket(bucket, "chunks/").size(), unique);

  auto r = tool({"gc", "--delete"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "gc: 0 manifest(s), 0 referenced chunk(s), " + std::to_string(unique) +
                " chunk object(s); 0 garbage (0 bytes) -> deleted\ngc: " + std::to_string(unique) +
                " chunk(s) kept: younger than 3600 second(s), a push may be about to use them "
                "(--grace 0 takes them too)\n");
  EXPECT_EQ(qbv::listBucket(bucket, "chunks/").size(), unique);

  hold.release();
  ASSERT_EQ(push.wait(), 0) << push.err();
  EXPECT_NE(push.out().find("pushed 'main': "), std::string::npos) << push.out();
  for (const char* into : {"install-1", "install-2"}) {
    r = tool({"sync", "main", (dir / into).string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(dir / "build", dir / into), "");
  }
}

// A push that finds its chunks already in the store (left by a deleted
// channel, unused and older than the grace) and a deleting gc that reads the
// manifests before the push writes its own: gc takes the chunks the push
// counted as present. The push puts them back once its manifest names
// them, says so in its counts, and the channel syncs.
TEST(VarnToolGc, APushPutsBackPresentChunksThatAGcTookMeanwhile) {
  const std::string bucket = qbtest::makeBucket("qbv-gc-present");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-gc-present");
  qbv::writeBuildTree(dir / "build");
  const std::size_t unique = qbv::expectedBuild(dir / "build").uniqueChunks;
  ASSERT_EQ(tool({"push", (dir / "build").string(), "old"}, env).exitCode, 0);
  ASSERT_EQ(tool({"channel", "delete", "old"}, env).exitCode, 0);

  ManifestHold hold(env.at("VARN_S3_ENDPOINT"));
  qbv::Env throughHold = env;
  throughHold["VARN_S3_ENDPOINT"] = hold.base();
  fs::create_directories(dir / "logs");
  qbv::BackgroundTool push({"push", (dir / "build").string(), "main"}, dir / "logs", throughHold);
  ASSERT_TRUE(hold.waitUntilHolding()) << push.err();

  // "--grace 0" stands for chunks older than the grace.
  auto r = tool({"gc", "--delete", "--grace", "0"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(qbv::countLinesStartingWith(r.out, "  deleted chunks/"), static_cast<int>(unique))
      << r.out;
  ASSERT_TRUE(qbv::listBucket(bucket, "chunks/").empty());

  hold.release();
  ASSERT_EQ(push.wait(), 0) << push.err();
  EXPECT_NE(push.out().find("pushed 'main': " + std::to_string(unique) +
                            " unique chunk(s): 0 already present, " + std::to_string(unique) +
                            " uploaded"),
            std::string::npos)
      << push.out();
  EXPECT_EQ(qbv::listBucket(bucket, "chunks/").size(), unique);
  r = tool({"sync", "main", (dir / "install").string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(dir / "build", dir / "install"), "");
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
