// A folder only its user may change: closed where an older program left it
// open to the group, and refused, with the reason, where someone else could
// have put something in it.
#include "platform/own_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/folder_identity.h"
#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;

int modeOf(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A state folder as a client running under a umask of 002 made it: the
// folder, its staging folder and a record all open to the group.
void makeGroupWritable(const fs::path& folder) {
  qbtest::writeFile(folder / "game.installed.json", "{}");
  qbtest::writeFile(folder / "game.staging/data/level.bin", "level");
  fs::create_symlink("game.staging", folder / "a-link");
  for (const fs::path& p : {folder, folder / "game.staging", folder / "game.staging/data"})
    ::chmod(p.c_str(), 0775);
  ::chmod((folder / "game.installed.json").c_str(), 0664);
}

TEST(OwnFolder, AGroupWritableFolderOfTheUsersOwnIsClosed) {
  qbtest::TempDir dir;
  const fs::path state = dir / ".quillbeck";
  makeGroupWritable(state);
  platform::FolderProblem problem;
  ASSERT_TRUE(platform::ensureOwnFolder(state.string(), &problem)) << problem.reason;
  EXPECT_EQ(modeOf(state), 0755);
  EXPECT_EQ(modeOf(state / "game.staging"), 0755);
  EXPECT_EQ(modeOf(state / "game.staging/data"), 0755);
  EXPECT_EQ(modeOf(state / "game.installed.json"), 0644);
  EXPECT_EQ(qbtest::readFile(state / "game.staging/data/level.bin"), "level");
  EXPECT_TRUE(fs::is_symlink(state / "a-link"));
  // Closed already: nothing to do.
  EXPECT_TRUE(platform::ensureOwnFolder(state.string(), &problem));
}

TEST(OwnFolder, WhatCannotBeTheUsersOwnIsRefusedWithTheReason) {
  const bool superuser = ::geteuid() == 0;
  struct Case {
    const char* label;
    std::function<void(const fs::path& state)> prepare;
    std::string reason;
    std::string remedy;  // "%s" for the folder
    bool needsSuperuser;
  };
  const Case cases[] = {
      {"a link",
       [](const fs::path& state) {
         fs::create_directories(state.string() + "-real");
         fs::create_directory_symlink(state.string() + "-real", state);
       },
       "it is a link", "remove the link", false},
      {"a file", [](const fs::path& state) { qbtest::writeFile(state, "x"); }, "it is not a folder",
       "remove it", false},
      {"another user's folder",
       [](const fs::path& state) {
         fs::create_directories(state);
         ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
       },
       "it belongs to another user", "its owner can remove it, or choose a folder of your own",
       true},
      {"open to the group, with another user's file in it",
       [](const fs::path& state) {
         makeGroupWritable(state);
         ASSERT_EQ(::lchown((state / "game.staging/data/level.bin").c_str(), 65534, 65534), 0);
       },
       "writable by its group (mode 0775), and game.staging/data/level.bin in it belongs to "
       "another user",
       "remove what is not yours from it, then run: chmod -R go-w %s", true},
      {"open to all, with another user's link in it",
       [](const fs::path& state) {
         makeGroupWritable(state);
         ::chmod(state.c_str(), 0777);
         ASSERT_EQ(::lchown((state / "a-link").c_str(), 65534, 65534), 0);
       },
       "writable by its group and others (mode 0777), and a-link in it belongs to another user",
       "remove what is not yours from it, then run: chmod -R go-w %s", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needsSuperuser && !superuser) continue;  // only the superuser gives files away
    qbtest::TempDir dir;
    const fs::path state = dir / ".quillbeck";
    c.prepare(state);
    platform::FolderProblem problem;
    EXPECT_FALSE(platform::ensureOwnFolder(state.string(), &problem));
    EXPECT_EQ(problem.reason, c.reason);
    std::string remedy = c.remedy;
    if (const auto at = remedy.find("%s"); at != std::string::npos)
      remedy.replace(at, 2, state.string());
    EXPECT_EQ(problem.remedy, remedy);
    // A refused folder keeps its modes: closed, it would pass the next look.
    if (fs::exists(state / "game.staging")) {
      EXPECT_NE(modeOf(state) & 020, 0);
      EXPECT_EQ(modeOf(state / "game.staging"), 0775);
    }
  }
}

// A folder keeps its identity wherever it is moved on its volume; another
// folder, a file or a link has another (or none).
TEST(FolderIdentity, FollowsTheFolderThroughRenames) {
  qbtest::TempDir dir;
  fs::create_directories(dir / "staging");
  fs::create_directories(dir / "install");
  qbtest::writeFile(dir / "a-file", "x");
  fs::create_directory_symlink(dir / "install", dir / "a-link");
  const std::string staging = platform::folderIdentity((dir / "staging").string());
  const std::string install = platform::folderIdentity((dir / "install").string());
  ASSERT_FALSE(staging.empty());
  EXPECT_NE(staging, install);
  fs::rename(dir / "staging", dir / "moved");
  EXPECT_EQ(platform::folderIdentity((dir / "moved").string()), staging);
  EXPECT_EQ(platform::folderIdentity((dir / "a-file").string()), "");
  EXPECT_EQ(platform::folderIdentity((dir / "a-link").string()), "");
  EXPECT_EQ(platform::folderIdentity((dir / "missing").string()), "");
}

}  // namespace
