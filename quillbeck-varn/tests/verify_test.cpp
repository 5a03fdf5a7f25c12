// verify: quick and full checks of an install, the report lines, and repair.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tool_harness.h"

namespace {

using qbv::tool;
namespace fs = std::filesystem;

struct Install {
  std::string bucket = qbtest::makeBucket("qbv-verify");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-verify"};
  fs::path build = dir / "build";
  fs::path dest = dir / "install";
  Json::Value manifest;
  std::size_t slots = 0;
  long long totalBytes = 0;

  Install() {
    qbv::writeBuildTree(build);
    auto r = tool({"push", build.string(), "main"}, env);
    if (r.exitCode != 0) throw std::runtime_error("push failed: " + r.err);
    r = tool({"sync", "main", dest.string()}, env);
    if (r.exitCode != 0) throw std::runtime_error("sync failed: " + r.err);
    manifest = qbv::getManifest(bucket, "main");
    for (const auto& f : manifest["files"]) slots += f["chunks"].size();
    totalBytes = manifest["stats"]["total_bytes"].asInt64();
  }

  // Three kinds of damage: a deleted file, a flipped byte, a truncated file.
  void damage() {
    fs::remove(dest / "app.bin");
    std::string text = qbtest::readFile(dest / "docs/readme.txt");
    text[text.size() / 2] ^= 0x20;
    qbtest::writeFile(dest / "docs/readme.txt", text);
    std::string tool = qbtest::readFile(dest / "bin/deep/tool");
    qbtest::writeFile(dest / "bin/deep/tool", tool.substr(0, tool.size() - 10));
  }
};

TEST(VarnToolVerify, CleanInstallFullAndQuick) {
  Install i;
  // Files the manifest does not list change nothing.
  qbtest::writeFile(i.dest / "extra/notes.txt", "not part of the build");
  auto r = tool({"verify", "main", i.dest.string()}, i.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "verified 'main' in " + i.dest.string() + ": 6 file(s), 6 ok, 0 missing, " +
                       "0 corrupt (" + std::to_string(i.slots) + " chunk(s), " +
                       std::to_string(i.totalBytes) +
                       " bytes checked)\n  OK - install matches the manifest\n");
  EXPECT_EQ(r.err, "");

  r = tool({"verify", "main", i.dest.string(), "--quick"}, i.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "quick-checked 'main' in " + i.dest.string() +
                       ": 6 file(s), 6 ok, 0 missing, 0 corrupt (0 chunk(s), 0 bytes checked)\n"
                       "  OK - install matches the manifest\n");

  // --repair on a clean install does nothing more.
  r = tool({"verify", "main", i.dest.string(), "--repair"}, i.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("repairing"), std::string::npos);
}

TEST(VarnToolVerify, DamagedInstallIsReportedThenRepaired) {
  Install i;
  i.damage();
  const std::string dest = i.dest.string();

  // Full check, without --verbose: counts only.
  auto r = tool({"verify", "main", dest}, i.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find("BAD"), std::string::npos);
  EXPECT_EQ(
      r.out.rfind("verified 'main' in " + dest + ": 6 file(s), 3 ok, 1 missing, 2 corrupt (", 0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find("\n  3 file(s) need repair - re-run with --repair to fix\n"),
            std::string::npos);

  // --verbose names each file and its reason.
  r = tool({"verify", "main", dest, "--verbose"}, i.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.rfind("  BAD   app.bin (missing)\n"
                        "  BAD   bin/deep/tool (size mismatch)\n"
                        "  BAD   docs/readme.txt (chunk hash mismatch)\n"
                        "verified 'main' in ",
                        0),
            0u)
      << r.out;

  // The quick check sees sizes only: the flipped byte passes.
  r = tool({"verify", "main", dest, "--quick", "--verbose"}, i.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "  BAD   app.bin (missing)\n  BAD   bin/deep/tool (size mismatch)\n"
            "quick-checked 'main' in " +
                dest +
                ": 6 file(s), 4 ok, 1 missing, 1 corrupt (0 chunk(s), 0 bytes checked)\n"
                "  2 file(s) need repair - re-run with --repair to fix\n");

  // Repair after a quick check: the sync rewrites every file, and the second
  // check is a full one.
  r = tool({"verify", "main", dest, "--quick", "--repair"}, i.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(
      r.out.find("\nrepairing 2 file(s) ...\nrepaired: " + dest + " now matches the manifest\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("STILL BAD"), std::string::npos);
  EXPECT_EQ(qbv::compareTrees(i.build, i.dest), "");
}

TEST(VarnToolVerify, RepairFailsWhenTheBucketLostChunks) {
  Install i;
  fs::remove(i.dest / "app.bin");
  for (const auto& f : i.manifest["files"])
    if (f["path"].asString() == "app.bin")
      for (const auto& c : f["chunks"]) {
        std::string h = c["h"].asString();
        qbv::removeObject(i.bucket, "chunks/" + h.substr(0, 2) + "/" + h);
      }
  auto r = tool({"verify", "main", i.dest.string(), "--repair"}, i.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("repairing 1 file(s) ...\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.rfind("repair: GET chunks/", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" -> HTTP 404"), std::string::npos) << r.err;
}

TEST(VarnToolVerify, LinksSignaturesAndFailures) {
  Install i;
  const std::string dest = i.dest.string();
  auto link = tool({"presign", "channels/main/manifest.json"}, i.env).out;
  ASSERT_FALSE(link.empty());
  link.pop_back();

  // A manifest link alone is enough to check, not to repair.
  auto r = tool({"verify", "main", dest, "--manifest-url", link}, qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("  OK - install matches the manifest\n"), std::string::npos);
  r = tool({"verify", "main", dest, "--manifest-url", link, "--repair"}, qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("config: missing env vars:", 0), 0u);

  // With a descriptor the repair fetches chunks through its links.
  std::string descriptor = tool({"sign-sync", "main"}, i.env).out;
  qbtest::writeFile(i.dir / "d.json", descriptor);
  fs::remove(i.dest / "app.bin");
  r = tool({"verify", "main", dest, "--descriptor", (i.dir / "d.json").string(), "--repair"},
           qbv::cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("repaired: " + dest + " now matches the manifest\n"), std::string::npos);
  EXPECT_EQ(qbv::compareTrees(i.build, i.dest), "");

  // A channel without a manifest.
  r = tool({"verify", "nope", dest}, i.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("verify: GET channels/nope/manifest.json -> HTTP 404", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");

  // Signed, then tampered with in the bucket.
  auto name = (i.dir / "rel").string();
  ASSERT_EQ(tool({"keygen", name}, qbv::cleanEnv()).exitCode, 0);
  ASSERT_EQ(tool({"push", i.build.string(), "signed", "--sign", name + ".key"}, i.env).exitCode, 0);
  r = tool({"verify", "signed", dest, "--verify", name + ".pub", "--quick"}, i.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("  manifest signature verified (ed25519)\nquick-checked 'signed' in ", 0),
            0u)
      << r.out;
  std::string text = qbv::getObject(i.bucket, "channels/signed/manifest.json");
  text.insert(text.size() - 1, " ");
  qbv::putObject(i.bucket, "channels/signed/manifest.json", text);
  r = tool({"verify", "signed", dest, "--verify", name + ".pub"}, i.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "verify: signature does not verify\n");
  EXPECT_EQ(r.out, "");
}

// A folder standing where a file belongs fails the full check. On repair it
// is replaced by the file when it holds only what syncs leave behind; one
// with a file of the user's is left as it is, and the repair says so.
TEST(VarnToolVerify, RepairReplacesAFolderThatStandsWhereAFileGoes) {
  Install i;
  fs::remove(i.dest / "docs/readme.txt");
  // A folder with a file of the user's stays as it is.
  qbtest::writeFile(i.dest / "docs/readme.txt/notes/mine.txt", "the user's");
  auto r = tool({"verify", "main", i.dest.string(), "--repair"}, i.env);
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(r.err,
            "repair: 'docs/readme.txt' is a folder holding files that this build does not list "
            "(such as 'docs/readme.txt/notes/mine.txt') - it is left as it is\n");
  EXPECT_EQ(qbtest::readFile(i.dest / "docs/readme.txt/notes/mine.txt"), "the user's");
  // One that holds only empty folders is replaced.
  fs::remove_all(i.dest / "docs/readme.txt");
  fs::create_directories(i.dest / "docs/readme.txt/left/over");
  r = tool({"verify", "main", i.dest.string(), "--verbose"}, i.env);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("  BAD   docs/readme.txt (truncated or unreadable)\n"), std::string::npos)
      << r.out;
  r = tool({"verify", "main", i.dest.string(), "--repair"}, i.env);
  EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("repaired: " + i.dest.string() + " now matches the manifest\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(qbv::compareTrees(i.build, i.dest), "");
}

// A file that the user who verifies may not read is there all the same: the
// quick check, which reads no byte, passes it; the full check calls it
// unreadable, never missing. The check runs as an unprivileged user (root
// reads any file).
TEST(VarnToolVerify, AFileTheUserMayNotReadIsNotMissing) {
  Install i;
  for (fs::path p = i.dest; p != p.parent_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  fs::permissions(i.dest / "docs/readme.txt", fs::perms::none);
  fs::permissions(i.dest / "bin/deep", fs::perms::none);  // its file cannot even be looked at
  fs::remove(i.dest / "app.bin");
  const std::string dest = i.dest.string();
  auto asUser = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {qbv::toolPath()};
    if (::geteuid() == 0)
      argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", qbv::toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return qbtest::run(argv, i.env);
  };

  auto r = asUser({"verify", "main", dest, "--quick", "--verbose"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out,
            "  BAD   app.bin (missing)\n"
            "  BAD   bin/deep/tool (truncated or unreadable)\n"
            "quick-checked 'main' in " +
                dest +
                ": 6 file(s), 4 ok, 1 missing, 1 corrupt (0 chunk(s), 0 bytes checked)\n"
                "  2 file(s) need repair - re-run with --repair to fix\n");

  r = asUser({"verify", "main", dest, "--verbose"});
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_EQ(r.out.rfind("  BAD   app.bin (missing)\n"
                        "  BAD   bin/deep/tool (truncated or unreadable)\n"
                        "  BAD   docs/readme.txt (truncated or unreadable)\n"
                        "verified 'main' in " +
                            dest + ": 6 file(s), 3 ok, 1 missing, 2 corrupt (",
                        0),
            0u)
      << r.out;
}

// Folders that another user may search but not read (mode 0711), the install
// folder itself included, still lead that user to the files in them: files
// it may read verify as ok, quickly and fully. The check runs as an
// unprivileged user (root may read any folder).
TEST(VarnToolVerify, FoldersThatMayBeSearchedButNotReadLeadToTheirFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user is needed: the owner may read its folders";
  Install i;
  for (fs::path p = i.dest.parent_path(); p != p.parent_path(); p = p.parent_path()) {
    if (p == fs::temp_directory_path()) break;
    fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
  }
  const auto searchOnly = fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
  for (const auto& entry : fs::recursive_directory_iterator(i.dest))
    fs::permissions(entry.path(), entry.is_directory()
                                      ? searchOnly
                                      : fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read);
  fs::permissions(i.dest, searchOnly);
  const std::string dest = i.dest.string();
  for (const std::string mode : {"--quick", "--verbose"}) {
    SCOPED_TRACE(mode);
    auto r = qbtest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                          qbv::toolPath(), "verify", "main", dest, mode},
                         i.env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("BAD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": 6 file(s), 6 ok, 0 missing, 0 corrupt ("), std::string::npos) << r.out;
  }
}

}  // namespace
