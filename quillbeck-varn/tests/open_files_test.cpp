// What a sync holds open: under a low limit of open files, an install of
// many interrupted files and a deep folder standing where a file goes are
// synced all the same, with the real tool against the S3 server.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>

#include "tool_harness.h"

namespace {

namespace fs = std::filesystem;

// Runs the tool with the limit of open files at most set to limit.
qbtest::RunResult toolWithFileLimit(int limit, const std::vector<std::string>& args,
                                    const qbv::Env& env) {
  std::vector<std::string> argv = {"/bin/bash", "-c",
                                   "ulimit -n " + std::to_string(limit) + " && exec \"$@\"", "bash",
                                   qbv::toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qbtest::run(argv, env);
}

struct Install {
  std::string bucket = qbtest::makeBucket("qbv-files");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-files"};
  fs::path build = dir / "build";
  fs::path dest = dir / "install";

  void push() {
    auto r = qbv::tool({"push", build.string(), "main"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
};

// Every file of an install left as its ".part" by a sync that was stopped
// just before it put them in place: the next sync resumes each in its turn,
// with far more files than it may hold open at once.
TEST(VarnToolOpenFiles, ManyInterruptedFilesResumeUnderALowLimitOfOpenFiles) {
  Install in;
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; ++i)
    qbtest::writeFile(in.build / ("d" + std::to_string(i % 6)) / ("f" + std::to_string(i) + ".bin"),
                      "file " + std::to_string(i) + "\n" + std::string(100 + i, 'x'));
  in.push();
  auto r = qbv::tool({"sync", "main", in.dest.string()}, in.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Each as the stopped sync left it: named and marked as a sync's own.
  std::vector<fs::path> installed;
  for (const auto& e : fs::recursive_directory_iterator(in.dest))
    if (e.is_regular_file()) installed.push_back(e.path());
  for (const fs::path& file : installed) {
    const std::string rel = fs::relative(file, in.dest).generic_string();
    const std::string part = file.string() + ".part";
    fs::rename(file, part);
    ASSERT_EQ(::setxattr(part.c_str(), "user.varn.part", rel.data(), rel.size(), 0), 0) << part;
  }

  r = toolWithFileLimit(kFiles - 88, {"sync", "main", in.dest.string()}, in.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(": " + std::to_string(kFiles) + " file(s), " + std::to_string(kFiles) +
                       " chunk(s) reused locally, 0 downloaded"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(qbv::compareTrees(in.build, in.dest), "");
}

// A folder far deeper than the limit of open files stands where the build
// has a file. Holding only empty folders, it is removed and the file put in
// its place; with a link at its bottom it is left as it is, and so is what
// the link leads to: either way it is looked through to the end.
TEST(VarnToolOpenFiles, ADeepFolderWhereAFileGoesIsLookedThroughUnderALowLimitOfOpenFiles) {
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link at the bottom" : "only folders");
    Install in;
    qbtest::writeFile(in.build / "x", "the file x\n");
    qbtest::writeFile(in.build / "y", "the file y\n");
    in.push();
    fs::path deep = in.dest / "x";
    for (int level = 0; level < 600; ++level) {
      deep /= "d";
      if (level % 100 == 0)
        fs::create_directories(deep.parent_path() / ("at-" + std::to_string(level)));
    }
    fs::create_directories(deep);
    const fs::path outside = in.dir / "outside.txt";
    qbtest::writeFile(outside, "not the sync's\n");
    if (link) fs::create_symlink(outside, deep / "link");

    auto r = toolWithFileLimit(200, {"sync", "main", in.dest.string()}, in.env);
    if (link) {
      EXPECT_EQ(r.exitCode, 1);
      // The file named is the link at the bottom.
      std::string named = "x";
      for (int level = 0; level < 600; ++level) named += "/d";
      EXPECT_NE(r.err.find("sync: 'x' is a folder holding files that this build does not list "
                           "(such as '" +
                           named + "/link') - it is left as it is\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(fs::is_symlink(deep / "link"));
    } else {
      ASSERT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(qbv::compareTrees(in.build, in.dest), "");
    }
    EXPECT_EQ(qbtest::readFile(outside), "not the sync's\n");
  }
}

}  // namespace
