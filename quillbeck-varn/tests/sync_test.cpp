// sync: rebuilding a folder from the bucket or from presigned links, reuse of
// local chunks, signatures, descriptors, unsafe manifests and files in use.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <regex>

#include "held_forward.h"
#include "held_sync.h"
#include "hostile_server.h"
#include "http_test_server.h"
#include "qbtest/file_size_limit.h"
#include "qbtest/process.h"
#include "tool_harness.h"

namespace {

using qbv::BackgroundTool;
using qbv::HeldLinks;
using qbv::tool;
using qbv::waitForSize;
namespace fs = std::filesystem;

struct Channel {
  std::string bucket = qbtest::makeBucket("qbv-sync");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-sync"};
  fs::path build = dir / "build";
  fs::path dest = dir / "install";
  Json::Value manifest;

  explicit Channel(const std::vector<std::string>& pushExtra = {}) {
    qbv::writeBuildTree(build);
    push(pushExtra);
  }
  void push(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"push", build.string(), "main"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = tool(args, env);
    if (r.exitCode != 0) throw std::runtime_error("push failed: " + r.err);
    manifest = qbv::getManifest(bucket, "main");
  }
  std::size_t slots() const {
    std::size_t n = 0;
    for (const auto& f : manifest["files"]) n += f["chunks"].size();
    return n;
  }
  long long uniqueBytes() const { return manifest["stats"]["unique_bytes"].asInt64(); }
};

// The parts of dest that hold ".part" files, relative to it.
std::vector<std::string> temporaryFiles(const fs::path& dest) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.path().filename().string().find(".part") != std::string::npos)
      found.push_back(fs::relative(e.path(), dest).string());
  return found;
}

struct Synced {
  unsigned long files = 0, reused = 0, downloaded = 0;
  long long wire = 0, unpacked = 0;
};

// Reads the result line of a successful sync; fails the test when it does
// not have the expected form.
Synced parseSynced(const std::string& out, const std::string& dest) {
  std::smatch m;
  std::regex re("synced 'main' -> " +
                std::regex_replace(dest, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                ": ([0-9]+) file\\(s\\), ([0-9]+) chunk\\(s\\) reused locally, ([0-9]+) downloaded "
                "\\(([0-9]+) bytes on the wire for ([0-9]+) unpacked, (-?[0-9]+\\.[0-9])% "
                "smaller\\)\n$");
  Synced s;
  EXPECT_TRUE(std::regex_search(out, m, re)) << out;
  if (m.empty()) return s;
  s.files = std::stoul(m[1]);
  s.reused = std::stoul(m[2]);
  s.downloaded = std::stoul(m[3]);
  s.wire = std::stoll(m[4]);
  s.unpacked = std::stoll(m[5]);
  return s;
}

TEST(VarnToolSync, IntoAnEmptyFolderThenAgainUnchanged) {
  Channel c;
  auto r = tool({"sync", "main", c.dest.string()}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
  Synced s = parseSynced(r.out, c.dest.string());
  // the figures worked out from the files and the bucket, not from the manifest
  const qbv::ExpectedBuild e = qbv::expectedBuild(c.build);
  long long stored = 0;
  for (const auto& [key, size] : qbv::listBucket(c.bucket, "chunks/")) stored += size;
  EXPECT_EQ(s.files, e.files);
  EXPECT_EQ(s.reused, 0u);
  EXPECT_EQ(s.downloaded, e.uniqueChunks);
  EXPECT_EQ(s.unpacked, static_cast<long long>(e.uniqueBytes));
  EXPECT_EQ(s.wire, stored);
  EXPECT_LT(s.wire, s.unpacked);  // the text travels compressed
  // Standard error is a pipe here, as in a CI log: no progress is drawn.
  EXPECT_EQ(r.err, "");

  // Again: every chunk comes from the install itself.
  r = tool({"sync", "main", c.dest.string()}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  s = parseSynced(r.out, c.dest.string());
  EXPECT_EQ(s.downloaded, 0u);
  EXPECT_EQ(s.reused, c.slots());
  EXPECT_EQ(s.wire, 0);
  EXPECT_EQ(r.out.rfind("synced 'main' -> ", 0), 0u);
  EXPECT_NE(r.out.find(" 0 downloaded (0 bytes on the wire for 0 unpacked, 0.0% smaller)\n"),
            std::string::npos);
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
}

// On a terminal the progress line counts bytes, reaches 100% with every
// byte of the build and every chunk, and is wiped before the result.
TEST(VarnToolSync, ShowsItsProgressOnATerminal) {
  Channel c;
  const qbv::ExpectedBuild e = qbv::expectedBuild(c.build);
  // script(1) gives the sync a terminal and copies what it shows.
  std::string command = "exec";
  for (const std::string& word :
       {qbv::toolPath(), std::string("sync"), std::string("main"), c.dest.string()})
    command += " '" + word + "'";
  auto r = qbtest::run({"script", "-qfec", command, "/dev/null"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(e.totalBytes) / 1048576.0);
  const std::string total = std::to_string(e.chunks);
  const std::string full =
      std::string("\r  100% (") + mib + " of " + mib + " MiB, " + total + "/" + total + " chunks, ";
  const std::size_t at = r.out.find(full);
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::size_t end = r.out.find(')', at);
  const std::size_t result = r.out.find("synced 'main' -> ", at);
  ASSERT_NE(result, std::string::npos) << r.out;
  std::smatch blank;
  const std::string between = r.out.substr(end + 1, result - end - 1);
  ASSERT_TRUE(std::regex_match(between, blank, std::regex(" *\r( +)\r"))) << between;
  EXPECT_GE(blank.length(1), static_cast<long>(end - at));
}

TEST(VarnToolSync, ReusesLocalChunksOfAnOlderInstall) {
  Channel c;
  ASSERT_EQ(tool({"sync", "main", c.dest.string()}, c.env).exitCode, 0);
  auto oldHashes = qbv::manifestHashes(c.manifest);

  // A new build changes one file; extra local files stay untouched.
  qbtest::writeFile(c.build / "app.bin", qbtest::randomBytes(5 * 1024 * 1024 + 77, 4242));
  c.push({"--force"});
  qbtest::writeFile(c.dest / "user-settings.ini", "mine");
  std::size_t reusable = 0;
  std::set<std::string> fresh;
  for (const auto& f : c.manifest["files"])
    for (const auto& ch : f["chunks"]) {
      if (oldHashes.count(ch["h"].asString()))
        ++reusable;
      else
        fresh.insert(ch["h"].asString());
    }
  ASSERT_GT(reusable, 0u);
  ASSERT_GT(fresh.size(), 0u);

  // The dry run counts what the sync will do and writes nothing.
  auto before = qbv::readTree(c.dest);
  auto r = tool({"sync", "main", c.dest.string(), "--dry-run"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  long long toDownload = 0;
  std::set<std::string> counted;
  for (const auto& f : c.manifest["files"])
    for (const auto& ch : f["chunks"])
      if (fresh.count(ch["h"].asString()) && counted.insert(ch["h"].asString()).second)
        toDownload += ch["n"].asInt64();
  auto unique = qbv::manifestHashes(c.manifest).size();
  EXPECT_EQ(r.out, "dry-run 'main' -> " + c.dest.string() + ": 6 file(s), " +
                       std::to_string(c.slots()) + " chunk slot(s), " + std::to_string(unique) +
                       " unique; " + std::to_string(unique - fresh.size()) + " already local, " +
                       std::to_string(fresh.size()) + " to download (" +
                       std::to_string(toDownload) +
                       " bytes uncompressed - the wire transfer is smaller after compression). "
                       "Nothing was written.\n");
  EXPECT_EQ(qbv::readTree(c.dest), before);

  r = tool({"sync", "main", c.dest.string()}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Synced s = parseSynced(r.out, c.dest.string());
  EXPECT_EQ(s.reused, reusable);
  EXPECT_EQ(s.downloaded, fresh.size());
  EXPECT_EQ(s.unpacked, toDownload);
  EXPECT_EQ(qbtest::readFile(c.dest / "user-settings.ini"), "mine");
  fs::remove(c.dest / "user-settings.ini");
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
}

TEST(VarnToolSync, AfterDeletingFilesOnlyMissingChunksAreFetched) {
  Channel c;
  ASSERT_EQ(tool({"sync", "main", c.dest.string()}, c.env).exitCode, 0);

  // The copy's chunks are all still in the other asset file.
  fs::remove(c.dest / "data/copy-of-assets.pak");
  auto r = tool({"sync", "main", c.dest.string()}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(parseSynced(r.out, c.dest.string()).downloaded, 0u);
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");

  // app.bin shares nothing: exactly its chunks travel.
  std::set<std::string> appHashes;
  for (const auto& f : c.manifest["files"])
    if (f["path"].asString() == "app.bin")
      for (const auto& ch : f["chunks"]) appHashes.insert(ch["h"].asString());
  fs::remove(c.dest / "app.bin");
  r = tool({"sync", "main", c.dest.string()}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Synced s = parseSynced(r.out, c.dest.string());
  EXPECT_EQ(s.downloaded, appHashes.size());
  EXPECT_EQ(s.reused, c.slots() - appHashes.size());
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
}

TEST(VarnToolSync, BaseFolderSuppliesChunks) {
  Channel c;
  ASSERT_EQ(tool({"sync", "main", c.dest.string()}, c.env).exitCode, 0);
  auto fresh = c.dir / "fresh";
  auto r = tool({"sync", "main", fresh.string(), "--base", c.dest.string()}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Synced s = parseSynced(r.out, fresh.string());
  EXPECT_EQ(s.downloaded, 0u);
  EXPECT_EQ(s.reused, c.slots());
  EXPECT_EQ(qbv::compareTrees(c.build, fresh), "");
}

TEST(VarnToolSync, SignedAndTamperedManifests) {
  qbtest::TempDir keys;
  auto name = (keys / "rel").string();
  ASSERT_EQ(tool({"keygen", name}, qbv::cleanEnv()).exitCode, 0);
  Channel c({"--sign", name + ".key"});
  std::string pubHex = qbtest::readFile(name + ".pub").substr(0, 64);

  // By file, and by hex text in the environment.
  auto r = tool({"sync", "main", c.dest.string(), "--verify", name + ".pub"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("  manifest signature verified (ed25519)\nsynced 'main' -> ", 0), 0u)
      << r.out;
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
  qbv::Env env = c.env;
  env["VARN_VERIFY_KEY"] = pubHex;
  auto second = c.dir / "second";
  r = tool({"sync", "main", second.string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("  manifest signature verified (ed25519)\n", 0), 0u);

  // Someone rewrites the manifest in the bucket: nothing is written.
  std::string text = qbv::getObject(c.bucket, "channels/main/manifest.json");
  auto at = text.find("\"created\" : ");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 12, "\"created\" : 1");
  qbv::putObject(c.bucket, "channels/main/manifest.json", text);
  auto third = c.dir / "third";
  r = tool({"sync", "main", third.string(), "--verify", name + ".pub"}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: signature does not verify\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(third));
  // Without a key the same manifest is taken as it is.
  r = tool({"sync", "main", third.string()}, c.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;

  // Key text that is no public key.
  r = tool({"sync", "main", (c.dir / "fifth").string(), "--verify", "zz" + pubHex}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: bad public key\n");
  EXPECT_FALSE(fs::exists(c.dir / "fifth"));

  // An unsigned channel cannot pass a signature check.
  ASSERT_EQ(tool({"push", c.build.string(), "plain"}, c.env).exitCode, 0);
  r = tool({"sync", "plain", (c.dir / "fourth").string(), "--verify", pubHex}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: channel 'plain' has no signature but verification is required\n");
}

// A signature that the store or its link could not deliver is not called
// missing: the channel may well be signed. Only one the store says is not
// there is.
TEST(VarnToolSync, ASignatureThatCannotBeReadIsNotCalledMissing) {
  qbtest::TempDir keys;
  const std::string name = (keys / "rel").string();
  ASSERT_EQ(tool({"keygen", name}, qbv::cleanEnv()).exitCode, 0);
  Channel c({"--sign", name + ".key"});
  const std::string upstream = c.env.at("VARN_S3_ENDPOINT");
  qbv::AlteredForward failing(upstream, [](varntest::HttpRequest& r, varntest::HttpResponse& a) {
    if (r.method != "GET" || !qbv::endsWith(qbv::pathOf(r), "/manifest.json.sig")) return false;
    a.status = 500;
    a.body = "InternalError";
    return true;
  });
  qbv::Env throughFailing = c.env;
  throughFailing["VARN_S3_ENDPOINT"] = failing.base();
  auto r = tool({"sync", "main", c.dest.string(), "--verify", name + ".pub"}, throughFailing);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("sync: cannot read the signature of channel 'main': GET "
                        "channels/main/manifest.json.sig -> HTTP 500",
                        0),
            0u)
      << r.err;

  // A descriptor whose signature link is refused (expired, say).
  qbv::RecordingServer refusing(403, "Request has expired", "text/plain");
  auto signed_ = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  Json::Value d = qbv::parseJsonText(signed_.out);
  d["manifest_sig_url"] = refusing.base() + "/sig";
  qbtest::writeFile(c.dir / "refused.json", d.toStyledString());
  r = tool({"sync", "main", c.dest.string(), "--verify", name + ".pub", "--descriptor",
            (c.dir / "refused.json").string()},
           qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: cannot read the signature of channel 'main': signature URL -> HTTP 403\n");
  EXPECT_FALSE(fs::exists(c.dest));

  // A signature that is not there is missing, from the bucket and by link.
  qbv::removeObject(c.bucket, "channels/main/manifest.json.sig");
  r = tool({"sync", "main", c.dest.string(), "--verify", name + ".pub"}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: channel 'main' has no signature but verification is required\n");
  signed_ = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  qbtest::writeFile(c.dir / "unsigned.json", signed_.out);
  r = tool({"sync", "main", c.dest.string(), "--verify", name + ".pub", "--descriptor",
            (c.dir / "unsigned.json").string()},
           qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "sync: channel 'main' has no signature but verification is required\n");
}

// A verify key setting that is there but empty (an unset CI secret in its
// usual form) is a key that went missing: the sync or the check is refused
// before anything is read or written, never run without the signature.
TEST(VarnToolSync, AnEmptyVerifyKeySettingIsRefused) {
  Channel c;
  struct Case {
    std::vector<std::string> before;  // ahead of the verb: env and its settings
    std::vector<std::string> after;   // after the channel and the folder
    const char* setting;
  };
  const std::vector<Case> cases = {
      {{"env", "VARN_VERIFY_KEY="}, {}, "VARN_VERIFY_KEY"},
      {{"env", "VARN_VERIFY_KEY= \t\r\n"}, {}, "VARN_VERIFY_KEY"},
      {{}, {"--verify", ""}, "--verify"},
      {{}, {"--verify", "  "}, "--verify"},
  };
  for (const char* verb : {"sync", "verify"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(verb) + " " + k.setting);
      std::vector<std::string> args = k.before;
      for (const std::string& a : {qbv::toolPath(), std::string(verb), std::string("main"),
                                   c.dest.string()})
        args.push_back(a);
      args.insert(args.end(), k.after.begin(), k.after.end());
      auto r = qbtest::run(args, c.env);
      EXPECT_EQ(r.exitCode, 2);
      EXPECT_EQ(r.err, std::string(verb) + ": " + k.setting +
                           " holds no key - give the public key or its file, or leave it out to " +
                           verb + " without checking the signature\n");
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(c.dest));
    }
  }
}

TEST(VarnToolSync, MissingChannelAndUnreachableStore) {
  Channel c;
  auto r = tool({"sync", "nope", c.dest.string()}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("sync: GET channels/nope/manifest.json -> HTTP 404", 0), 0u) << r.err;
  r = tool({"sync", "main", c.dest.string(), "--dry-run"}, c.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = tool({"sync", "nope", c.dest.string(), "--dry-run"}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("dry-run: GET channels/nope/manifest.json -> HTTP 404", 0), 0u) << r.err;
  c.env["VARN_S3_ENDPOINT"] = "http://127.0.0.1:1";
  r = tool({"sync", "main", c.dest.string()}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("sync: curl: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(c.dest));
}

// A write that fails for want of room (a file-size limit, and a full file
// system where one can be mounted) is reported with the ".part" file that
// failed, the system's reason and the room the file needs; the file itself
// is never replaced, and what was written of it goes: left behind it would
// keep the disk full.
TEST(VarnToolSync, AWriteThatFailsIsReported) {
  Channel c;
  // app.bin (5 MiB) is the first file in manifest order; 1 MiB is too little for it
  const std::string tooLarge =
      "/app.bin.part: File too large - 'app.bin' is 5.0 MiB (5242957 "
      "bytes), more than a file may grow to here; what was written of "
      "it is removed\n";
  struct Limit {
    int kib;
    bool asAShellSetsIt;  // with SIGXFSZ as it comes (it ends a program that writes past it)
  };
  for (const Limit limit : {Limit{0, false}, Limit{1024, false}, Limit{1024, true}}) {
    const int kib = limit.kib;
    SCOPED_TRACE(kib);
    SCOPED_TRACE(limit.asAShellSetsIt ? "as a shell sets it" : "SIGXFSZ ignored");
    const fs::path dest = c.dir / ("limited-" + std::to_string(kib) +
                                   (limit.asAShellSetsIt ? "-shell" : ""));
    const std::vector<std::string> argv{qbv::toolPath(), "sync", "main", dest.string()};
    std::vector<std::string> limited{"prlimit", "--fsize=" + std::to_string(kib * 1024), "--"};
    limited.insert(limited.end(), argv.begin(), argv.end());
    auto r = qbtest::run(limit.asAShellSetsIt
                             ? limited
                             : qbtest::withFileSizeLimit(static_cast<long long>(kib) * 1024, argv),
                         c.env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("sync: write failed for " + dest.string() + tooLarge), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dest / "app.bin"));
    EXPECT_FALSE(fs::exists(dest / "app.bin.part"));
  }
  const fs::path mount = c.dir / "small-fs";
  fs::create_directories(mount);
  auto mounted = qbtest::run({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mount.string()});
  if (mounted.exitCode != 0) {
    std::printf("no tmpfs can be mounted here (%s): the full file system is not tried\n",
                mounted.err.c_str());
    return;
  }
  struct Full {
    const char* name;
    bool filledFirst;  // nothing is free when the sync starts
  };
  for (const Full& f : {Full{"full file system", false}, Full{"already full", true}}) {
    SCOPED_TRACE(f.name);
    const fs::path dest = mount / (f.filledFirst ? "install-full" : "install");
    if (f.filledFirst) {
      // The rest of the file system goes to one file.
      qbtest::run({"sh", "-c", "cat /dev/zero > \"$0\"", (mount / "filler").string()});
      fs::create_directories(dest);
    }
    const auto freeBefore = fs::space(mount).available;
    auto r = tool({"sync", "main", dest.string()}, c.env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("sync: write failed for " + dest.string() +
                         "/app.bin.part: No space left on device - 'app.bin' needs 5.0 MiB "
                         "(5242957 bytes) of free room; what was written of it is removed\n"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dest / "app.bin"));
    EXPECT_EQ(temporaryFiles(dest), std::vector<std::string>{});
    // The room it took is free again (the folders it made may keep a little).
    EXPECT_GE(fs::space(mount).available + 64 * 1024, freeBefore);
    if (f.filledFirst) fs::remove(mount / "filler");
  }
  // With the room the message asked for, the sync ends well.
  EXPECT_EQ(qbtest::run({"mount", "-o", "remount,size=64m", mount.string()}).exitCode, 0);
  auto r = tool({"sync", "main", (mount / "install").string()}, c.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build, mount / "install"), "");
  EXPECT_EQ(qbtest::run({"umount", mount.string()}).exitCode, 0);
}

// A descriptor holds the links of the build it was made for, and takes the
// manifest from the channel as it is when the sync reads it. When a push
// came in between, the manifest names chunks it has no link for: the sync
// and the repair say that the channel moved on and to get a new descriptor.
TEST(VarnToolSyncLinks, ADescriptorMadeBeforeAPushSaysTheChannelMovedOn) {
  Channel c;
  auto r = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  qbtest::writeFile(c.dir / "descriptor.json", r.out);
  const std::string before = c.manifest["build"].asString();
  ASSERT_EQ(tool({"sync", "main", c.dest.string()}, c.env).exitCode, 0);
  qbtest::writeFile(c.build / "new.bin", qbtest::randomBytes(3 << 20, 96));
  c.push({"--force"});
  const std::string now = c.manifest["build"].asString();
  ASSERT_NE(now, before);
  const std::string said = "channel 'main' holds build " + now.substr(0, 16) +
                           " now, and the descriptor was made for build " + before.substr(0, 16) +
                           " (a push came since) - get a new descriptor and sync again (no "
                           "presigned URL for chunk ";
  struct Case {
    std::vector<std::string> args;
    std::string prefix;
  };
  const std::string descriptor = (c.dir / "descriptor.json").string();
  for (const Case& k :
       {Case{{"sync", "main", (c.dir / "fresh").string(), "--descriptor", descriptor}, "sync: "},
        Case{{"verify", "main", c.dest.string(), "--repair", "--descriptor", descriptor},
             "repair: "}}) {
    SCOPED_TRACE(k.prefix);
    r = tool(k.args, qbv::cleanEnv());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind(k.prefix + said, 0), 0u) << r.err;
  }
  // A new descriptor brings the new build.
  r = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  qbtest::writeFile(c.dir / "descriptor.json", r.out);
  r = tool({"sync", "main", c.dest.string(), "--descriptor", descriptor}, qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");
}

TEST(VarnToolSyncLinks, DescriptorFileWithoutBucketSettings) {
  Channel c;
  auto r = tool({"sign-sync", "main"}, c.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  qbtest::writeFile(c.dir / "descriptor.json", r.out);

  r = tool({"sync", "main", c.dest.string(), "--descriptor", (c.dir / "descriptor.json").string()},
           qbv::cleanEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Synced s = parseSynced(r.out, c.dest.string());
  EXPECT_EQ(s.downloaded, qbv::manifestHashes(c.manifest).size());
  EXPECT_EQ(qbv::compareTrees(c.build, c.dest), "");

  // The descriptor's manifest link replaces one given by option.
  r = tool({"sync", "main", (c.dir / "both").string(), "--manifest-url",
            "http://127.0.0.1:1/not-used", "--descriptor", (c.dir / "descriptor.json").string()},
           qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(c.build, c.dir / "both"), "");

  // The dry run needs only the manifest link too.
  r = tool({"sync", "main", (c.dir / "other").string(), "--dry-run", "--descriptor",
            (c.dir / "descriptor.json").string()},
           qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_FALSE(fs::exists(c.dir / "other"));

  // A manifest link alone cannot supply chunks; for a dry run it is enough.
  auto link = tool({"presign", "channels/main/manifest.json"}, c.env).out;
  link.pop_back();
  r = tool({"sync", "main", (c.dir / "x").string(), "--manifest-url", link}, qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("config: missing env vars:", 0), 0u) << r.err;
  r = tool({"sync", "main", c.dest.string(), "--manifest-url", link, "--dry-run"}, qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(" 0 to download (0 bytes uncompressed"), std::string::npos) << r.out;
}

// A descriptor server that sends a body without end: the download stops at
// the descriptor limit, well inside a 2 GB address space, with a message.
TEST(VarnToolSyncLinks, EndlessDescriptorIsCutOff) {
  varntest::HostileServer endless(varntest::HostileServer::Mode::kEndlessBody);
  qbtest::TempDir dir("qbv-endless");
  auto r = qbtest::run({"bash", "-c",
                        "ulimit -v 2000000; exec \"$0\" sync main \"$1\" "
                        "--descriptor-url \"$2\"",
                        qbv::toolPath(), (dir / "install").string(), endless.base() + "/d"},
                       qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.err, "descriptor-url: curl: answer larger than 268435456 bytes\n");
  EXPECT_FALSE(fs::exists(dir / "install"));
}

TEST(VarnToolSyncLinks, DescriptorFileErrors) {
  qbtest::TempDir dir;
  auto missing = (dir / "absent.json").string();
  auto r = tool({"sync", "main", (dir / "d").string(), "--descriptor", missing}, qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot read " + missing + "\n");

  qbtest::writeFile(dir / "bad.json", "{ not json");
  r = tool({"verify", "main", (dir / "d").string(), "--descriptor", (dir / "bad.json").string()},
           qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("descriptor: manifest parse error: ", 0), 0u) << r.err;
}

TEST(VarnToolSyncLinks, DescriptorUrlWithTokens) {
  Channel c;
  std::string descriptor = tool({"sign-sync", "main"}, c.env).out;
  ASSERT_FALSE(descriptor.empty());

  struct Case {
    std::vector<std::string> extra;
    qbv::Env env;
    std::string authorization;  // "" for none
  };
  qbv::Env tokenEnv = qbv::cleanEnv();
  tokenEnv["QUILLBECK_TOKEN"] = "from-env";
  const std::vector<Case> cases = {
      {{"--token", "from-option"}, tokenEnv, "Bearer from-option"},
      {{}, tokenEnv, "Bearer from-env"},
      {{}, qbv::cleanEnv(), ""},
  };
  int n = 0;
  for (const auto& tc : cases) {
    qbv::RecordingServer server(200, descriptor);
    auto dest = c.dir / ("dest" + std::to_string(n++));
    std::vector<std::string> args = {"sync", "main", dest.string(), "--descriptor-url",
                                     server.base() + "/api/varn/sync/main"};
    args.insert(args.end(), tc.extra.begin(), tc.extra.end());
    auto r = tool(args, tc.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(c.build, dest), "");
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/api/varn/sync/main");
    EXPECT_EQ(reqs[0].hasAuthorization, !tc.authorization.empty());
    EXPECT_EQ(reqs[0].authorization, tc.authorization);
  }

  // A descriptor file wins over a descriptor link: nothing is downloaded.
  qbtest::writeFile(c.dir / "d.json", descriptor);
  qbv::RecordingServer unused(200, descriptor);
  auto r = tool({"sync", "main", (c.dir / "via-file").string(), "--descriptor-url", unused.base(),
                 "--descriptor", (c.dir / "d.json").string()},
                qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(unused.requests().empty());
}

TEST(VarnToolSyncLinks, DescriptorUrlFailures) {
  qbtest::TempDir dir;
  {
    qbv::RecordingServer server(401, "{\"error\":\"missing or invalid token\"}");
    auto r = tool({"sync", "main", (dir / "d").string(), "--descriptor-url", server.base()},
                  qbv::cleanEnv());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "descriptor-url -> HTTP 401 {\"error\":\"missing or invalid token\"}\n");
    EXPECT_FALSE(server.requests().at(0).hasAuthorization);
  }
  {
    // Long answers are cut to their first 200 bytes.
    std::string body(300, 'e');
    body.replace(0, 10, "0123456789");
    qbv::RecordingServer server(502, body, "text/plain");
    auto r = tool({"verify", "main", (dir / "d").string(), "--descriptor-url", server.base()},
                  qbv::cleanEnv());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "descriptor-url -> HTTP 502 " + body.substr(0, 200) + "\n");
  }
  {
    qbv::RecordingServer server(200, "<html>not a descriptor</html>", "text/html");
    auto r = tool({"sync", "main", (dir / "d").string(), "--descriptor-url", server.base()},
                  qbv::cleanEnv());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err.rfind("descriptor: manifest parse error: ", 0), 0u) << r.err;
  }
  auto r = tool({"sync", "main", (dir / "d").string(), "--descriptor-url", "http://127.0.0.1:1/x"},
                qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("descriptor-url: curl: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST(VarnToolSyncSafety, ManifestPathsThatLeaveTheDestinationAreRefused) {
  std::string bucket = qbtest::makeBucket("qbv-evil");
  qbv::Env env = qbv::bucketEnv(bucket);
  // A real chunk, so that only the path check stands between the manifest
  // and the disk.
  std::string payload = "escaped!";
  qbtest::TempDir tmp;
  qbtest::writeFile(tmp / "payload", payload);
  auto b3 = qbtest::run({"b3sum", "--no-names", (tmp / "payload").string()});
  ASSERT_EQ(b3.exitCode, 0);
  std::string hash = b3.out.substr(0, 64);
  qbv::putObject(bucket, "chunks/" + hash.substr(0, 2) + "/" + hash, payload);

  std::string absName = "/tmp/qbv-escape-" + std::to_string(::getpid()) + ".txt";
  const std::vector<std::string> paths = {"../escape.txt",
                                          "sub/../../escape.txt",
                                          absName,
                                          "C:/escape.txt",
                                          "c:escape.txt",
                                          "a//escape.txt",
                                          "a\\..\\..\\escape.txt",
                                          "./escape.txt",
                                          "a/./b",
                                          "",
                                          "a/"};
  int n = 0;
  for (const auto& path : paths) {
    std::string channel = "evil" + std::to_string(n++);
    Json::Value m;
    m["schema"] = 1;
    m["channel"] = channel;
    m["build"] = std::string(64, '0');
    Json::Value file;
    file["path"] = path;
    file["size"] = static_cast<Json::UInt64>(payload.size());
    Json::Value chunk;
    chunk["h"] = hash;
    chunk["n"] = static_cast<Json::UInt64>(payload.size());
    file["chunks"].append(chunk);
    // A harmless file first: nothing at all may be written.
    Json::Value ok;
    ok["path"] = "fine.txt";
    ok["size"] = static_cast<Json::UInt64>(payload.size());
    ok["chunks"].append(chunk);
    m["files"].append(ok);
    m["files"].append(file);
    qbv::putObject(bucket, "channels/" + channel + "/manifest.json", m.toStyledString());

    qbtest::TempDir area;
    auto dest = area / "deep/install";
    auto r = tool({"sync", channel, dest.string()}, env);
    EXPECT_EQ(r.exitCode, 1) << "'" << path << "'";
    EXPECT_EQ(r.err.rfind("sync: ", 0), 0u) << r.err;
    if (!path.empty()) {
      EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    }
    EXPECT_TRUE(qbv::readTree(area.path()).empty()) << "'" << path << "' wrote something";
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_FALSE(fs::exists(absName));

    r = tool({"verify", channel, dest.string()}, env);
    EXPECT_EQ(r.exitCode, 1) << "'" << path << "'";
    EXPECT_EQ(r.err.rfind("verify: ", 0), 0u) << r.err;
  }
}

TEST(VarnToolSyncInUse, WaitsForAFileThatStaysOpenThenGivesUp) {
  Channel c;
  ASSERT_EQ(tool({"sync", "main", c.dest.string()}, c.env).exitCode, 0);
  std::ifstream holder(c.dest / "app.bin", std::ios::binary);
  ASSERT_TRUE(holder);

  auto r = tool({"sync", "main", c.dest.string(), "--wait", "2"}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  // Standard error is no terminal here: each wait is a line of its own.
  EXPECT_NE(r.err.find("  waiting for 'app.bin' to close (1/2s) ...\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  waiting for 'app.bin' to close (2/2s) ...\n"), std::string::npos);
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("(3/2s)"), std::string::npos);
  EXPECT_NE(r.err.find("sync: 'app.bin' is in use - could not replace it ("), std::string::npos)
      << r.err;

  r = tool({"sync", "main", c.dest.string()}, c.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("waiting for"), std::string::npos);
  EXPECT_NE(r.err.find("sync: 'app.bin' is in use - could not replace it ("), std::string::npos);

  holder.close();
  r = tool({"sync", "main", c.dest.string(), "--wait", "2"}, c.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err.find("waiting for"), std::string::npos);
}

// Two syncs into one folder: while the first stands still in the middle of
// a file, the second fails at once naming the folder and touches nothing;
// the first then finishes with the right bytes. A first sync killed in the
// middle of a file leaves its ".part" to the next one, which resumes it.
class VarnToolSyncTogether : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::writeFile(build / "big.bin", qbtest::randomBytes(24 * 1024 * 1024 + 5, 5150));
    qbtest::writeFile(build / "small.txt", "small\n");
    ASSERT_EQ(tool({"push", build.string(), "main"}, env).exitCode, 0);
    manifest = qbv::getManifest(bucket, "main");
    for (const auto& f : manifest["files"])
      if (f["path"].asString() == "big.bin") big = f["chunks"];
    ASSERT_GE(big.size(), 4u) << "the big file must span several chunks";
    auto r = tool({"sign-sync", "main"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    signSync = r.out;
  }

  // Starts a sync through held links that stops before the third chunk of
  // the big file, and waits until the first two are in its ".part".
  std::unique_ptr<BackgroundTool> startHeld(HeldLinks& links, const fs::path& into,
                                            const std::string& name) {
    qbtest::writeFile(dir / (name + ".json"), links.descriptor(signSync));
    fs::create_directories(dir / name);
    auto held = std::make_unique<BackgroundTool>(
        std::vector<std::string>{"sync", "main", into.string(), "--descriptor",
                                 (dir / (name + ".json")).string()},
        dir / name);
    EXPECT_TRUE(links.waitUntilHolding());
    EXPECT_TRUE(waitForSize(into / "big.bin.part", firstTwo()));
    return held;
  }
  std::uint64_t firstTwo() const { return big[0]["n"].asUInt64() + big[1]["n"].asUInt64(); }

  std::string bucket = qbtest::makeBucket("qbv-together");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-together"};
  fs::path build = dir / "build";
  Json::Value manifest;
  Json::Value big;
  std::string signSync;
};

TEST_F(VarnToolSyncTogether, ASecondSyncIntoTheSameFolderFailsAtOnce) {
  const fs::path dest = dir / "install";
  // big.bin comes first in the manifest: its third chunk is the third request
  HeldLinks links(bucket, manifest, 3);
  auto first = startHeld(links, dest, "first");

  for (const fs::path& into : {dest, dest / "."}) {
    auto r = tool({"sync", "main", into.string()}, env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("sync: another sync is writing into " + into.string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
  // The second one left the first one's file alone.
  EXPECT_GE(fs::file_size(dest / "big.bin.part"), firstTwo());

  links.release();
  EXPECT_EQ(first->wait(), 0) << first->err();
  EXPECT_NE(first->out().find("synced 'main' -> "), std::string::npos);
  EXPECT_EQ(qbv::compareTrees(build, dest), "");

  // Once the first has ended, the folder is free again.
  auto r = tool({"sync", "main", dest.string()}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(build, dest), "");
}

TEST_F(VarnToolSyncTogether, ASyncKilledInAFileIsResumedByTheNext) {
  const fs::path dest = dir / "install";
  HeldLinks links(bucket, manifest, 3);
  auto first = startHeld(links, dest, "first");
  first->kill();
  links.release();
  EXPECT_FALSE(fs::exists(dest / "big.bin"));

  auto r = tool({"sync", "main", dest.string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Synced s = parseSynced(r.out, dest.string());
  std::size_t slots = 0;
  for (const auto& f : manifest["files"]) slots += f["chunks"].size();
  EXPECT_EQ(s.reused, 2u);  // the two chunks already in the ".part"
  EXPECT_EQ(s.downloaded, slots - 2);
  EXPECT_EQ(qbv::compareTrees(build, dest), "");
  EXPECT_FALSE(fs::exists(dest / "big.bin.part"));
}

// Two syncs into nested folders, as a suite installed into d and its tools
// into d/sub: both builds hold the same file with 14 bytes changed at offset
// 100, as two builds of one product do. The syncs hold different folder
// locks, yet both write d/sub/big.bin.part. Whichever comes second while the
// first stands in the middle of that file fails, naming it, and touches
// none of its bytes; the first ends with its own build's bytes, which a full
// verify confirms, and the second succeeds once the first has ended.
class VarnToolSyncNested : public ::testing::Test {
 protected:
  void SetUp() override {
    suiteBytes = qbtest::randomBytes(24 * 1024 * 1024 + 5, 5151);
    toolsBytes = suiteBytes;
    for (std::size_t i = 100; i < 114; ++i) toolsBytes[i] = static_cast<char>(toolsBytes[i] ^ 0x5a);
    qbtest::writeFile(dir / "builds/suite/sub/big.bin", suiteBytes);
    qbtest::writeFile(dir / "builds/tools/big.bin", toolsBytes);
    for (const std::string channel : {"suite", "tools"}) {
      auto r = tool({"push", (dir / "builds" / channel).string(), channel}, env);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      manifests[channel] = qbv::getManifest(bucket, channel);
      ASSERT_GE(manifests[channel]["files"][0]["chunks"].size(), 4u);
      r = tool({"sign-sync", channel}, env);
      ASSERT_EQ(r.exitCode, 0) << r.err;
      signSync[channel] = r.out;
    }
  }

  // Starts a sync of channel into `into` that stands still before the third
  // chunk of its one file, once the first two are in the file's ".part".
  std::unique_ptr<BackgroundTool> startHeld(HeldLinks& links, const std::string& channel,
                                            const fs::path& into, const fs::path& part) {
    const fs::path logs = dir / ("held-" + channel);
    fs::create_directories(logs);
    qbtest::writeFile(logs / "descriptor.json", links.descriptor(signSync[channel]));
    auto held = std::make_unique<BackgroundTool>(
        std::vector<std::string>{"sync", channel, into.string(), "--descriptor",
                                 (logs / "descriptor.json").string()},
        logs);
    EXPECT_TRUE(links.waitUntilHolding());
    const Json::Value& chunks = manifests[channel]["files"][0]["chunks"];
    EXPECT_TRUE(waitForSize(part, chunks[0]["n"].asUInt64() + chunks[1]["n"].asUInt64()));
    return held;
  }

  std::string bucket = qbtest::makeBucket("qbv-nested");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-nested"};
  std::string suiteBytes, toolsBytes;
  std::map<std::string, Json::Value> manifests;
  std::map<std::string, std::string> signSync;
};

TEST_F(VarnToolSyncNested, TheSecondSyncFailsAndTheFirstEndsWithItsOwnBytes) {
  struct Side {
    std::string channel;
    fs::path dest;  // below d
    const std::string* bytes;
  };
  for (const bool suiteFirst : {true, false}) {
    SCOPED_TRACE(suiteFirst ? "suite held, tools second" : "tools held, suite second");
    const fs::path d = dir / (suiteFirst ? "d1" : "d2");
    const Side suite{"suite", d, &suiteBytes};
    const Side tools{"tools", d / "sub", &toolsBytes};
    const Side& first = suiteFirst ? suite : tools;
    const Side& second = suiteFirst ? tools : suite;
    const fs::path part = d / "sub/big.bin.part";

    HeldLinks links(bucket, manifests[first.channel], 3);
    auto held = startHeld(links, first.channel, first.dest, part);
    auto r = tool({"sync", second.channel, second.dest.string()}, env);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("sync: another sync is writing " + part.string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");

    links.release();
    ASSERT_EQ(held->wait(), 0) << held->err();
    EXPECT_NE(held->out().find("synced '" + first.channel + "' -> "), std::string::npos);
    EXPECT_TRUE(qbtest::readFile(d / "sub/big.bin") == *first.bytes);
    r = tool({"verify", first.channel, first.dest.string()}, env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  OK - install matches the manifest\n"), std::string::npos) << r.out;

    // With the first one gone, the second one's build is installed whole.
    r = tool({"sync", second.channel, second.dest.string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(qbtest::readFile(d / "sub/big.bin") == *second.bytes);
    r = tool({"verify", second.channel, second.dest.string()}, env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(part));
  }
}

// A ".part" that a sync left in an install (it carries a sync's mark) but
// that this sync may not go on writing in place (one others may write, a
// set-id one, another user's) is replaced by a file of the sync's own and its
// bytes are left alone; one of its own is resumed.
// Either way the installed file gets the mode of a new file, and the sync
// reports its numbers as usual.
TEST(VarnToolSync, APlantedPartIsResumedOnlyWhenItIsTheSyncsOwn) {
  const std::string bucket = qbtest::makeBucket("qbv-planted");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-planted");
  const std::string bytes = qbtest::randomBytes(3 * 1024 * 1024 + 7, 4242);
  qbtest::writeFile(dir / "build/big.bin", bytes);
  ASSERT_EQ(tool({"push", (dir / "build").string(), "main"}, env).exitCode, 0);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    mode_t mode;
    bool nobodysFile;  // owned by another user (needs root to plant)
    bool resumed;
  };
  const Case cases[] = {
      {"own, private", 0600, false, true},
      {"writable by all", 0777, false, false},
      {"set-uid", 04644, false, false},
      {"another user's", 0666, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nobodysFile && !root) continue;  // only root can plant another user's file
    const fs::path dest = dir / ("install-" + std::to_string(&c - cases));
    // The planted file is made under another name and held open through
    // it, then given its place, so that the sync sees it as the only name of
    // a file no program holds (the name it was opened by is gone).
    const fs::path planted = dest / "big.bin.part";
    const fs::path making = dir / ("planting-" + std::to_string(&c - cases));
    qbtest::writeFile(making, bytes);
    ASSERT_EQ(::setxattr(making.c_str(), "user.varn.part", "big.bin", 7, 0), 0);
    ASSERT_EQ(::chmod(making.c_str(), c.mode), 0);
    if (c.nobodysFile) {
      ASSERT_EQ(::chown(making.c_str(), 65534, 65534), 0);
    }
    const int plantedFd = ::open(making.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(plantedFd, 0);
    fs::create_directories(dest);
    ASSERT_EQ(::link(making.c_str(), planted.c_str()), 0);
    ASSERT_EQ(::unlink(making.c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::fstat(plantedFd, &before), 0);

    auto r = tool({"sync", "main", dest.string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat installed {};
    ASSERT_EQ(::stat((dest / "big.bin").c_str(), &installed), 0);
    EXPECT_EQ(installed.st_ino == before.st_ino, c.resumed);
    EXPECT_EQ(installed.st_uid, ::geteuid());
    EXPECT_EQ(installed.st_mode & 07777, 0666 & ~mask);
    EXPECT_TRUE(qbtest::readFile(dest / "big.bin") == bytes);
    EXPECT_FALSE(fs::exists(planted));
    if (!c.resumed) {
      // the planted file still holds what it held, bit for bit, as it was
      std::string left(bytes.size() + 1, '\0');
      EXPECT_EQ(::pread(plantedFd, left.data(), left.size(), 0),
                static_cast<ssize_t>(bytes.size()));
      left.resize(bytes.size());
      EXPECT_TRUE(left == bytes);
      struct stat after {};
      EXPECT_EQ(::fstat(plantedFd, &after), 0);
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    ::close(plantedFd);
  }
}

// In a folder that many users share (the sticky bit: only a file's owner
// may remove it), a ".part" that another user left where the sync puts its
// own is passed over for the next free name and stays as it is. Where the
// sync may not make its file at all, it says why.
TEST(VarnToolSync, AnotherUsersPartInASharedFolderIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting another user's file needs root";
  const std::string bucket = qbtest::makeBucket("qbv-sticky");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-sticky");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string bytes = qbtest::randomBytes(1536 * 1024 + 3, 909);
  qbtest::writeFile(dir / "build/big.bin", bytes);
  ASSERT_EQ(tool({"push", (dir / "build").string(), "main"}, env).exitCode, 0);
  // The sync runs as another user than the one who planted the file.
  auto asNobody = [&](const fs::path& dest) {
    return qbtest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        qbv::toolPath(), "sync", "main", dest.string()},
                       env);
  };

  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  qbtest::writeFile(shared / "big.bin.part", "root's own bytes");
  auto r = asNobody(shared);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(qbtest::readFile(shared / "big.bin") == bytes);
  struct stat st {};
  ASSERT_EQ(::stat((shared / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(qbtest::readFile(shared / "big.bin.part"), "root's own bytes");
  ASSERT_EQ(::stat((shared / "big.bin.part").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(shared / "big.bin.part-1"));

  // A folder this user may not write.
  const fs::path closed = dir / "closed";
  fs::create_directories(closed);
  r = asNobody(closed);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(
      r.err.find("sync: cannot open " + closed.string() + "/big.bin.part: Permission denied\n"),
      std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(closed));
}

// A build that holds a launcher script and the program it starts runs
// right after the sync: both get their execute bits, plain data does not,
// whatever the modes were where the build was pushed from.
TEST(VarnToolSync, ProgramsAndScriptsOfABuildCanRun) {
  std::string bucket = qbtest::makeBucket("qbv-run");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-run");
  const fs::path build = dir / "build";
  qbtest::writeFile(build / "start.sh",
                    "#!/bin/sh\nexec \"$(dirname \"$0\")/bin/greet\" hello from the build\n");
  qbtest::writeFile(build / "bin/greet", qbtest::readFile("/bin/echo"));
  qbtest::writeFile(build / "data/notes.txt", "#not a script\n");
  for (const char* name : {"start.sh", "bin/greet", "data/notes.txt"})
    fs::permissions(build / name, fs::perms::owner_read | fs::perms::owner_write |
                                      fs::perms::group_read | fs::perms::others_read);
  ASSERT_EQ(tool({"push", build.string(), "main"}, env).exitCode, 0);

  const fs::path dest = dir / "install";
  auto r = tool({"sync", "main", dest.string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const fs::perms runnable = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  for (const char* name : {"start.sh", "bin/greet"})
    EXPECT_EQ(fs::status(dest / name).permissions() & runnable, runnable) << name;
  EXPECT_EQ(fs::status(dest / "data/notes.txt").permissions() & runnable, fs::perms::none);

  r = qbtest::run({(dest / "start.sh").string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "hello from the build\n");
}

// A folder where the build puts a file is replaced only when it holds
// nothing but empty folders and temporary files that a sync made there for a
// file of an earlier build (it marks each with the file's path) and that no
// sync writes now: a folder with any other file is left as it is, also one
// whose files are named as a sync names its temporary files (a browser's
// partial download): the sync says so and names such a file, and leaves no
// temporary file of its own beside the folder.
TEST(VarnToolSyncFolderInTheWay, OnlyAFolderOfEmptyFoldersIsReplaced) {
  const std::string bucket = qbtest::makeBucket("qbv-userdir");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-userdir"};
  const std::string sub = qbtest::randomBytes(4096, 73);
  qbtest::writeFile(dir / "build/a.bin", qbtest::randomBytes(4096, 74));
  qbtest::writeFile(dir / "build/sub", sub);
  ASSERT_EQ(tool({"push", (dir / "build").string(), "main"}, env).exitCode, 0);
  const bool root = ::geteuid() == 0;

  struct Case {
    const char* name;
    std::vector<std::string> files;  // under sub/, each holding its own name
    bool replaced;
    bool needsRoot = false;        // a file of another user is planted
    const char* locked = nullptr;  // held locked by this test, as a sync holds its ".part"
    const char* link = nullptr;    // a link to the test's folder
    const char* mark = nullptr;    // the file's path a sync marks its temporary file with
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"only empty folders", {"deep/er/"}, true},
      {"files named like temporary files", {"dl/movie.mkv.part", "notes.part-1"}, false},
      {"a temporary file of an earlier build's file", {"deep/er/y.txt.part-2"}, false},
      {"the user's save", {"saves/slot1.sav"}, false},
      {"the user's save beside a temporary file", {"saves/slot1.sav", "x.bin.part"}, false},
      {"a file named like a temporary file, but not one", {"x.bin.partial"}, false},
      {"another user's temporary file", {"x.bin.part"}, false, true},
      {"a temporary file a sync is writing", {"x.bin.part"}, false, false, "x.bin.part"},
      {"a link", {}, false, false, nullptr, "outside"},
      {.name = "a sync's temporary file of an earlier build",
       .files = {"deep/er/x.bin.part"},
       .replaced = true,
       .mark = "sub/deep/er/x.bin"},
      {.name = "a sync's second temporary name",
       .files = {"x.bin.part-2"},
       .replaced = true,
       .mark = "sub/x.bin"},
      {.name = "a sync's temporary file moved from elsewhere",
       .files = {"x.bin.part"},
       .replaced = false,
       .mark = "other/x.bin"},
      {.name = "a sync's temporary file, now another user's",
       .files = {"x.bin.part"},
       .replaced = false,
       .needsRoot = true,
       .mark = "sub/x.bin"},
      {.name = "a sync's temporary file that a sync is writing",
       .files = {"x.bin.part"},
       .replaced = false,
       .locked = "x.bin.part",
       .mark = "sub/x.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    const fs::path dest = dir / ("install-" + std::to_string(&c - cases));
    fs::create_directories(dest / "sub");
    for (const std::string& f : c.files) {
      if (f.back() == '/') {
        fs::create_directories(dest / "sub" / f);
      } else {
        qbtest::writeFile(dest / "sub" / f, f);
      }
    }
    if (c.mark) {
      const std::string mark = c.mark;
      if (::setxattr((dest / "sub" / c.files[0]).c_str(), "user.varn.part", mark.data(),
                     mark.size(), 0) != 0) {
        std::printf("no extended attributes here (%s): skipped\n", std::strerror(errno));
        continue;
      }
    }
    if (c.needsRoot) {
      ASSERT_EQ(::chown((dest / "sub" / c.files[0]).c_str(), 65534, 65534), 0);
    }
    qbtest::writeFile(dir / "outside/kept.txt", "outside");
    if (c.link) fs::create_directory_symlink(dir / c.link, dest / "sub/link");
    int held = -1;
    if (c.locked) {
      held = ::open((dest / "sub" / c.locked).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(held, 0);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    // The refusal names the folder and one of the files in it that are not
    // the sync's.
    std::vector<std::string> named;
    for (const std::string& f : c.files) named.push_back("sub/" + f);
    if (c.link) named.push_back("sub/link");
    auto refusal = [&](const std::string& said) {
      const std::string head =
          "'sub' is a folder holding files that this build does not list "
          "(such as '";
      const std::string tail = "') - it is left as it is\n";
      const std::size_t at = said.find(head);
      if (at == std::string::npos || said.size() < tail.size() ||
          said.compare(said.size() - tail.size(), tail.size(), tail) != 0)
        return std::string();
      const std::size_t from = at + head.size();
      const std::string file = said.substr(from, said.size() - tail.size() - from);
      return std::find(named.begin(), named.end(), file) != named.end() ? said.substr(0, at)
                                                                        : std::string();
    };

    // The dry run says what the sync will do, refusal and all.
    auto r = tool({"sync", "main", dest.string(), "--dry-run"}, env);
    EXPECT_EQ(r.exitCode, c.replaced ? 0 : 1) << r.err;
    if (c.replaced) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(refusal(r.err), "dry-run: ") << r.err;
    }
    r = tool({"sync", "main", dest.string()}, env);
    if (held >= 0) ::close(held);
    if (c.replaced) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(qbtest::readFile(dest / "sub") == sub);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(refusal(r.err), "sync: ") << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dest / "sub.part"));
    // Every file it held is there as it was.
    for (const std::string& f : c.files) {
      ASSERT_TRUE(fs::exists(dest / "sub" / f)) << f;
      EXPECT_EQ(qbtest::readFile(dest / "sub" / f), f) << f;
    }
    if (c.link) {
      EXPECT_TRUE(fs::is_symlink(dest / "sub/link"));
    }
    EXPECT_EQ(qbtest::readFile(dir / "outside/kept.txt"), "outside");
  }
}

// A sync stopped in the middle of a file leaves its ".part" to go on with.
// When the next build turns that file's folder into a file, the ".part" is
// known as the sync's own and goes with the folder; a file that a person put
// beside it is not, and the sync names that one and changes nothing.
TEST(VarnToolSyncFolderInTheWay, AStoppedSyncsTemporaryFileDoesNotBlockTheNextBuild) {
  for (const bool usersFileToo : {false, true}) {
    SCOPED_TRACE(usersFileToo ? "beside a file of the user's" : "alone");
    const std::string bucket = qbtest::makeBucket("qbv-stopped");
    const qbv::Env env = qbv::bucketEnv(bucket);
    qbtest::TempDir dir{"qbv-stopped"};
    const fs::path build = dir / "build";
    const fs::path dest = dir / "install";
    // "sub/x.bin" spans several chunks: the sync stops after its first.
    qbtest::writeFile(build / "a.bin", qbtest::randomBytes(4096, 91));
    qbtest::writeFile(build / "sub/x.bin", qbtest::randomBytes(20 << 20, 92));
    ASSERT_EQ(tool({"push", build.string(), "main"}, env).exitCode, 0);
    const Json::Value first = qbv::getManifest(bucket, "main");
    ASSERT_GE(first["files"][1]["chunks"].size(), 2u);
    const std::uint64_t firstChunk = first["files"][1]["chunks"][0]["n"].asUInt64();
    auto signed_ = tool({"sign-sync", "main"}, env);
    ASSERT_EQ(signed_.exitCode, 0) << signed_.err;

    // a.bin's chunk, then the first of x.bin, and the second is held.
    HeldLinks links(bucket, first, 3);
    qbtest::writeFile(dir / "held.json", links.descriptor(signed_.out));
    fs::create_directories(dir / "logs");
    BackgroundTool stopped(
        {"sync", "main", dest.string(), "--descriptor", (dir / "held.json").string()},
        dir / "logs");
    ASSERT_TRUE(links.waitUntilHolding()) << stopped.err();
    ASSERT_TRUE(waitForSize(dest / "sub/x.bin.part", firstChunk)) << stopped.err();
    stopped.kill();
    links.release();
    ASSERT_TRUE(fs::exists(dest / "sub/x.bin.part"));
    if (usersFileToo) qbtest::writeFile(dest / "sub/notes.txt", "mine");

    // The next build has a file where "sub" was a folder.
    fs::remove_all(build / "sub");
    const std::string subFile = qbtest::randomBytes(4096, 93);
    qbtest::writeFile(build / "sub", subFile);
    auto pushed = tool({"push", build.string(), "main", "--force"}, env);
    ASSERT_EQ(pushed.exitCode, 0) << pushed.err;

    auto r = tool({"sync", "main", dest.string(), "--dry-run"}, env);
    EXPECT_EQ(r.exitCode, usersFileToo ? 1 : 0) << r.err;
    r = tool({"sync", "main", dest.string()}, env);
    if (!usersFileToo) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      ASSERT_TRUE(fs::is_regular_file(dest / "sub"));
      EXPECT_TRUE(qbtest::readFile(dest / "sub") == subFile);
      EXPECT_EQ(temporaryFiles(dest), std::vector<std::string>{});
      // An installed file bears no mark of a temporary file.
      for (const char* installed : {"a.bin", "sub"})
        EXPECT_LT(::getxattr((dest / installed).c_str(), "user.varn.part", nullptr, 0), 0)
            << installed;
      continue;
    }
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err,
              "sync: 'sub' is a folder holding files that this build does not list (such as "
              "'sub/notes.txt') - it is left as it is\n");
    EXPECT_EQ(qbtest::readFile(dest / "sub/notes.txt"), "mine");
    EXPECT_TRUE(fs::exists(dest / "sub/x.bin.part"));
  }
}

// A sync stopped in the middle of a file leaves that file's temporary file;
// when the next build no longer lists the file, nothing would resume it. The
// next sync that installs its whole build takes it away, and only it: a file
// of the user's with the same kind of name stays.
TEST(VarnToolSync, ATemporaryFileOfAFileTheNextBuildDropsGoesWithTheNextSync) {
  struct Case {
    const char* name;
    const char* dropped;  // the file stopped in the middle, left out of the next build
  };
  for (const Case& c : {Case{"in the install folder", "x.bin"},
                        Case{"in a folder of it", "sub/x.bin"}}) {
    SCOPED_TRACE(c.name);
    const std::string bucket = qbtest::makeBucket("qbv-dropped");
    const qbv::Env env = qbv::bucketEnv(bucket);
    qbtest::TempDir dir{"qbv-dropped"};
    const fs::path build = dir / "build";
    const fs::path dest = dir / "install";
    qbtest::writeFile(build / "a.bin", qbtest::randomBytes(4096, 94));
    qbtest::writeFile(build / "sub/kept.txt", "kept");
    qbtest::writeFile(build / c.dropped, qbtest::randomBytes(20 << 20, 95));
    ASSERT_EQ(tool({"push", build.string(), "main"}, env).exitCode, 0);
    const Json::Value first = qbv::getManifest(bucket, "main");
    std::size_t heldAt = 1;  // the request that brings the dropped file's second chunk
    std::uint64_t firstChunk = 0;
    for (const auto& f : first["files"]) {
      if (f["path"].asString() == c.dropped) {
        ASSERT_GE(f["chunks"].size(), 2u);
        firstChunk = f["chunks"][0]["n"].asUInt64();
        heldAt += 1;
        break;
      }
      heldAt += f["chunks"].size();
    }
    auto signed_ = tool({"sign-sync", "main"}, env);
    ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
    HeldLinks links(bucket, first, heldAt);
    qbtest::writeFile(dir / "held.json", links.descriptor(signed_.out));
    fs::create_directories(dir / "logs");
    BackgroundTool stopped(
        {"sync", "main", dest.string(), "--descriptor", (dir / "held.json").string()},
        dir / "logs");
    ASSERT_TRUE(links.waitUntilHolding()) << stopped.err();
    const fs::path left = dest / (std::string(c.dropped) + ".part");
    ASSERT_TRUE(waitForSize(left, firstChunk)) << stopped.err();
    stopped.kill();
    links.release();
    qbtest::writeFile(dest / "sub/mine.part", "the user's");

    fs::remove(build / c.dropped);
    auto pushed = tool({"push", build.string(), "main", "--force"}, env);
    ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
    auto r = tool({"sync", "main", dest.string()}, env);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(temporaryFiles(dest), std::vector<std::string>{"sub/mine.part"});
    EXPECT_EQ(qbtest::readFile(dest / "sub/mine.part"), "the user's");
    EXPECT_EQ(qbtest::readFile(dest / "sub/kept.txt"), "kept");
  }
}

// A build that turns a file into a folder: the sync cannot tell a file an
// earlier sync installed from one of the user's, so it takes neither away.
// It says which one is in the way before it writes anything, keeps it as it
// was, leaves the rest of the install at the earlier build, and follows the
// channel again once the file is gone.
TEST(VarnToolSyncFileInTheWay, AFileWhereTheBuildHasAFolderIsKeptAndNamed) {
  const std::string bucket = qbtest::makeBucket("qbv-userfile");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-userfile"};
  const fs::path first = dir / "first";
  const fs::path second = dir / "second";
  const std::string oldA = qbtest::randomBytes(4096, 81);
  const std::string newA = qbtest::randomBytes(4096, 82);
  const std::string oldSub = qbtest::randomBytes(4096, 83);
  const std::string x = qbtest::randomBytes(4096, 84);
  qbtest::writeFile(first / "a.bin", oldA);
  qbtest::writeFile(first / "sub", oldSub);
  // "a.bin" comes before "sub" and "deep/sub/x.txt" in the manifest: a
  // sync that wrote on until it met the file would have replaced it.
  qbtest::writeFile(second / "a.bin", newA);
  qbtest::writeFile(second / "sub/x.txt", x);
  qbtest::writeFile(second / "deep/sub/x.txt", x);

  struct Case {
    const char* name;
    const char* file;  // where the build has a folder
    bool synced;       // put there by a sync of the first build, else by the user
  };
  const Case cases[] = {
      {"the file an earlier sync installed", "sub", true},
      {"a file of the user's, deeper down", "deep/sub", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dest = dir / ("install-" + std::to_string(&c - cases));
    ASSERT_EQ(tool({"push", first.string(), "main", "--force"}, env).exitCode, 0);
    auto r = tool({"sync", "main", dest.string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string held = c.synced ? oldSub : "the user's own notes\n";
    if (!c.synced) qbtest::writeFile(dest / c.file, held);
    ASSERT_EQ(tool({"push", second.string(), "main", "--force"}, env).exitCode, 0);

    // The dry run tells the same refusal and writes nothing either.
    r = tool({"sync", "main", dest.string(), "--dry-run"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, std::string("dry-run: '") + c.file +
                         "' is a file where this build has a folder - it is left as it is\n");
    EXPECT_EQ(r.out, "");
    for (int run = 0; run < 2; ++run) {  // and the same again: nothing changes
      r = tool({"sync", "main", dest.string()}, env);
      EXPECT_EQ(r.exitCode, 1) << r.err;
      EXPECT_NE(r.err.find(std::string("sync: '") + c.file +
                           "' is a file where this build has a folder - it is left as it is\n"),
                std::string::npos)
          << r.err;
      EXPECT_EQ(r.out, "");
      ASSERT_TRUE(fs::is_regular_file(dest / c.file));
      EXPECT_TRUE(qbtest::readFile(dest / c.file) == held);
      EXPECT_TRUE(qbtest::readFile(dest / "a.bin") == oldA);
      EXPECT_EQ(temporaryFiles(dest), std::vector<std::string>{});
    }

    // Once the files are out of the way the install follows the channel
    // (the second install holds the first build's "sub" as well).
    fs::remove(dest / c.file);
    fs::remove(dest / "sub");
    r = tool({"sync", "main", dest.string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(qbtest::readFile(dest / "a.bin") == newA);
    EXPECT_TRUE(qbtest::readFile(dest / "sub/x.txt") == x);
    EXPECT_TRUE(qbtest::readFile(dest / "deep/sub/x.txt") == x);
  }
}

// The other way round, a build that turns a folder into a file: the files
// an earlier sync put in the folder are as much the user's as the sync's to
// the next sync, and it keeps them and says so; once the folder is gone the
// file is installed.
TEST(VarnToolSyncFolderInTheWay, ABuildThatTurnsAFolderIntoAFileKeepsTheFolder) {
  const std::string bucket = qbtest::makeBucket("qbv-todir");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-todir"};
  const std::string x = qbtest::randomBytes(4096, 85);
  const std::string sub = qbtest::randomBytes(4096, 86);
  qbtest::writeFile(dir / "first/sub/x.txt", x);
  qbtest::writeFile(dir / "second/sub", sub);
  const fs::path dest = dir / "install";
  ASSERT_EQ(tool({"push", (dir / "first").string(), "main"}, env).exitCode, 0);
  auto r = tool({"sync", "main", dest.string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(tool({"push", (dir / "second").string(), "main", "--force"}, env).exitCode, 0);

  r = tool({"sync", "main", dest.string()}, env);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("sync: 'sub' is a folder holding files that this build does not list "
                       "(such as 'sub/x.txt') - it is left as it is\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(qbtest::readFile(dest / "sub/x.txt") == x);

  fs::remove_all(dest / "sub");
  r = tool({"sync", "main", dest.string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(qbtest::readFile(dest / "sub") == sub);
}

// A folder where the build puts a file is taken away only while nothing
// uses it: a program that starts inside it while the sync runs (after the
// sync has installed other files) keeps it, and the sync says it is in use.
TEST(VarnToolSyncFolderInTheWay, AFolderThatComesIntoUseDuringTheSyncIsKept) {
  const std::string bucket = qbtest::makeBucket("qbv-inway");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-inway"};
  const fs::path build = dir / "build";
  const fs::path dest = dir / "install";
  // "a.bin" comes before "sub" in the manifest, so its chunk is the first
  // request and the one of "sub" the second.
  qbtest::writeFile(build / "a.bin", qbtest::randomBytes(4096, 71));
  qbtest::writeFile(build / "sub", qbtest::randomBytes(4096, 72));
  ASSERT_EQ(tool({"push", build.string(), "main"}, env).exitCode, 0);
  auto signed_ = tool({"sign-sync", "main"}, env);
  ASSERT_EQ(signed_.exitCode, 0) << signed_.err;
  // what a sync of an earlier build, whose folder "sub" held a folder, left
  fs::create_directories(dest / "sub" / "empty");

  HeldLinks links(bucket, qbv::getManifest(bucket, "main"), 2);
  qbtest::writeFile(dir / "held.json", links.descriptor(signed_.out));
  fs::create_directories(dir / "logs");
  BackgroundTool sync({"sync", "main", dest.string(), "--descriptor", (dir / "held.json").string()},
                      dir / "logs");
  ASSERT_TRUE(links.waitUntilHolding());
  // "a.bin" is installed: the sync has looked at what is in use by now.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!fs::exists(dest / "a.bin") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(dest / "a.bin")) << sync.err();

  qbtest::ChildOptions inside;
  inside.cwd = (dest / "sub").string();
  std::string error;
  const pid_t user = qbtest::startChild({"sleep", "600"}, inside, &error);
  ASSERT_GT(user, 0) << error;
  // The program is inside the folder before the sync goes on.
  const std::string cwdLink = "/proc/" + std::to_string(user) + "/cwd";
  while (fs::read_symlink(cwdLink) != fs::canonical(dest / "sub") &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  links.release();
  const int code = sync.wait();
  ::kill(user, SIGKILL);
  ::waitpid(user, nullptr, 0);

  EXPECT_NE(code, 0) << sync.out();
  EXPECT_NE(sync.err().find("'sub' is in use"), std::string::npos) << sync.err();
  EXPECT_TRUE(fs::is_directory(dest / "sub" / "empty"));
}

}  // namespace
