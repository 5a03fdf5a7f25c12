// channel delete, gc and sign-sync: maintenance of a bucket that holds two
// channels sharing chunks.
#include <gtest/gtest.h>

#include <regex>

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
    r = flag.empty() ? tool({"gc"}, t.env) : tool({"gc", flag}, t.env);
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
  r = tool({"gc", "--sweep"}, t.env);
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

TEST(VarnToolGc, RefusesToCollectOverAManifestThatDoesNotParse) {
  TwoChannels t;
  ASSERT_EQ(tool({"channel", "delete", "alpha"}, t.env).exitCode, 0);
  qbv::putObject(t.bucket, "channels/broken/manifest.json", "{ \"files\": [ truncated");
  auto before = qbv::listBucket(t.bucket);
  auto r = tool({"gc", "--delete"}, t.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("gc: manifest parse error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qbv::listBucket(t.bucket), before);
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
