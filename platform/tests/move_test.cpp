// Moving files and folders as Windows moves them with replace-existing and
// copy-allowed, while real processes hold some of them.
#include "platform/move.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;
using platform::InUseSet;

// sleep 600 in a working folder, or with a file open as its input.
qbtest::BackgroundProcess holder(const std::string& cwd, const std::string& input) {
  // Each caller gives either a folder or a file and leaves the other argument empty. The hold
  // lasts only while the returned object lives, so keep it in a named variable for as long as the
  // file must count as in use.
  return qbtest::BackgroundProcess({"sleep", "600"}, cwd, input);
}

// Gathers the in-use set afresh on every call, so a process started just before is seen and one
// that has ended no longer counts. A set shared between calls would go stale as holders come and
// go.
bool move(const fs::path& from, const fs::path& to, std::string* err) {
  return platform::movePath(from.string(), to.string(), InUseSet::gather(), err);
}

TEST(MovePath, AFileReplacesAFileUnlessEitherIsInUse) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "staged.json", "new");
  qbtest::writeFile(dir / "installed.json", "old");
  std::string err;
  // Holds the source in the first round and the target in the second. The reader goes at the end
  // of its round, so each refusal has one cause and the move after the loop finds neither file
  // held.
  for (const char* held : {"staged.json", "installed.json"}) {
    SCOPED_TRACE(held);
    auto reader = holder("", (dir / held).string());
    // Without a running holder the move would succeed and use up staged.json, so the test stops
    // here instead.
    ASSERT_TRUE(reader.started());
    EXPECT_FALSE(move(dir / "staged.json", dir / "installed.json", &err));
    EXPECT_EQ(err, platform::inUseMessage());
    EXPECT_EQ(qbtest::readFile(dir / "staged.json"), "new");
    EXPECT_EQ(qbtest::readFile(dir / "installed.json"), "old");
  }
  ASSERT_TRUE(move(dir / "staged.json", dir / "installed.json", &err)) << err;
  EXPECT_EQ(qbtest::readFile(dir / "installed.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "staged.json"));

  // The move above took staged.json away, so the same call now meets a missing source and reports
  // that, not the in-use message left out of play by then.
  EXPECT_FALSE(move(dir / "staged.json", dir / "installed.json", &err));
  EXPECT_EQ(err, "No such file or directory");
}

TEST(MovePath, AFolderNeverLandsOnAnythingThatExists) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "staging/app", "new build");
  fs::create_directories(dir / "empty");
  qbtest::writeFile(dir / "a-file", "file");
  std::string err;
  // A plain rename would replace the empty folder and would answer "Not a directory" for the file.
  // Getting "File exists" for both shows that the target's mere existence decides.
  for (const char* target : {"empty", "a-file"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(move(dir / "staging", dir / target, &err));
    EXPECT_EQ(err, "File exists");
    EXPECT_EQ(qbtest::readFile(dir / "staging/app"), "new build");
  }
  EXPECT_TRUE(fs::is_directory(dir / "empty"));
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(qbtest::readFile(dir / "a-file"), "file");

  // The source refused twice still moves whole to a free name, so the refusals left nothing behind
  // that blocks it.
  ASSERT_TRUE(move(dir / "staging", dir / "install", &err)) << err;
  EXPECT_EQ(qbtest::readFile(dir / "install/app"), "new build");
  EXPECT_FALSE(fs::exists(dir / "staging"));
}

TEST(MovePath, AFolderInUseStaysWhereItIs) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "install/data/level.bin", "level");
  qbtest::writeFile(dir / "install/app", "app");
  std::string err;
  {
    // The worker sits in install/data, one level below the folder being moved, so a check of the
    // top folder alone would miss it. The braces end it before the next holder starts.
    auto worker = holder((dir / "install/data").string(), "");
    ASSERT_TRUE(worker.started());
    EXPECT_FALSE(move(dir / "install", dir / "install.old", &err));
    EXPECT_EQ(err, platform::inUseMessage());
  }
  {
    // This time the hold is an open file, with no process working in the folder.
    auto reader = holder("", (dir / "install/app").string());
    ASSERT_TRUE(reader.started());
    EXPECT_FALSE(move(dir / "install", dir / "install.old", &err));
    EXPECT_EQ(err, platform::inUseMessage());
  }
  EXPECT_EQ(qbtest::readFile(dir / "install/data/level.bin"), "level");
  // The same move succeeds once both holders are gone, which ties the two refusals to them.
  ASSERT_TRUE(move(dir / "install", dir / "install.old", &err)) << err;
  EXPECT_EQ(qbtest::readFile(dir / "install.old/data/level.bin"), "level");
}

TEST(MovePath, BetweenVolumesAFileIsCopiedAndAFolderStays) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second volume at /dev/shm";
  qbtest::TempDir here;
  // This folder lies outside the temporary one, and the process id in its name keeps test runs
  // going on at once apart.
  const fs::path there = fs::path("/dev/shm") / ("qb-move-" + std::to_string(::getpid()));
  fs::create_directories(there);
  const std::string bytes = qbtest::randomBytes(300000, 7);
  qbtest::writeFile(here / "record.json", bytes);
  // With a file already at the target, the copy has to replace as well as create.
  qbtest::writeFile(there / "record.json", "replaced");
  qbtest::writeFile(here / "folder/inside", "inside");
  std::string err;

  // Rename cannot cross volumes, so the bytes are copied and the source is then removed; all
  // 300000 are compared, which would show a copy cut short.
  EXPECT_TRUE(move(here / "record.json", there / "record.json", &err)) << err;
  EXPECT_FALSE(fs::exists(here / "record.json"));
  EXPECT_EQ(qbtest::readFile(there / "record.json"), bytes);

  // A folder gets no such copy: the rename's own error comes back, the source stays whole and
  // nothing appears at the target.
  EXPECT_FALSE(move(here / "folder", there / "folder", &err));
  EXPECT_EQ(err, "Invalid cross-device link");
  EXPECT_EQ(qbtest::readFile(here / "folder/inside"), "inside");
  EXPECT_FALSE(fs::exists(there / "folder"));

  // Directory listings come in no set order, but a single expected name needs no sorting.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(there)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"record.json"});  // no temporary left behind
  // No TempDir owns this folder, so it is removed by hand. The checks above are EXPECTs, which let
  // the test run on to this point after a failure.
  fs::remove_all(there);
}

}  // namespace

namespace {

bool exchange(const fs::path& first, const fs::path& second, std::string* err) {
  return platform::exchangeFolders(first.string(), second.string(), InUseSet::gather(), err);
}

// Two folders change places in one step; one in use, a file, a link or a
// missing name leaves both as they were.
TEST(ExchangeFolders, SwapsTwoFoldersUnlessEitherCannotMove) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "install/app", "old build");
  qbtest::writeFile(dir / "staging/app", "new build");
  qbtest::writeFile(dir / "a-file", "file");
  // The link leads to a folder that could be exchanged, so following it would hide the case; the
  // error must come from the link itself.
  fs::create_directory_symlink(dir / "staging", dir / "a-link");
  std::string err;
  struct Case {
    const char* name;
    fs::path second;
    std::string error;
  };
  const Case refused[] = {{"a file", dir / "a-file", "Not a directory"},
                          {"a link to a folder", dir / "a-link", "Not a directory"},
                          {"a missing name", dir / "missing", "No such file or directory"}};
  // The first name is a good folder in every case, so only the second can cause the refusal.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(exchange(dir / "install", c.second, &err));
    EXPECT_EQ(err, c.error);
  }
  // The call names staging first and install second, so holding install tests the second argument
  // and holding staging the first.
  for (const char* held : {"install", "staging"}) {
    SCOPED_TRACE(held);
    auto inside = holder((dir / held).string(), "");
    ASSERT_TRUE(inside.started());
    EXPECT_FALSE(exchange(dir / "staging", dir / "install", &err));
    EXPECT_EQ(err, platform::inUseMessage());
  }
  // After five refused calls, three for the kind of name and two for holders, each folder still
  // has its own build.
  EXPECT_EQ(qbtest::readFile(dir / "install/app"), "old build");
  EXPECT_EQ(qbtest::readFile(dir / "staging/app"), "new build");

  ASSERT_TRUE(exchange(dir / "staging", dir / "install", &err)) << err;
  EXPECT_EQ(qbtest::readFile(dir / "install/app"), "new build");
  EXPECT_EQ(qbtest::readFile(dir / "staging/app"), "old build");
}

}  // namespace

namespace {

// The file system's rename taking no flags, as a FUSE or non-native file
// system, for as long as the object lives.
class RenameFlagsRefused {
 public:
  // The variable belongs to the whole process, so the object must be destroyed before a test that
  // expects rename flags to work.
  explicit RenameFlagsRefused(const char* which) {
    ::setenv("QUILLBECK_TEST_RENAME_FLAGS", which, 1);
  }
  ~RenameFlagsRefused() { ::unsetenv("QUILLBECK_TEST_RENAME_FLAGS"); }
};

// Where rename takes no flags, a folder is still moved where nothing stands
// (a plain rename), and still never lands on what exists, not even an empty
// folder; the exchange says that it cannot be made at all.
TEST(MoveWithoutRenameFlags, AFolderMovesWhereNothingStandsAndTheExchangeIsRefused) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "staging/app", "new build");
  qbtest::writeFile(dir / "install/app", "old build");
  fs::create_directories(dir / "empty");
  // Made after the folders are set up and kept to the end of the test, so every move and exchange
  // below runs without flags.
  RenameFlagsRefused refused("none");
  std::string err;
  // A plain rename would take the empty folder and refuse the full one with a different error, so
  // existence has to be checked before renaming. Both entry points refuse; moveFolder adds the
  // reason to its text.
  for (const char* target : {"empty", "install"}) {
    SCOPED_TRACE(target);
    EXPECT_FALSE(move(dir / "staging", dir / target, &err));
    EXPECT_EQ(err, "File exists");
    EXPECT_FALSE(platform::moveFolder((dir / "staging").string(), (dir / target).string(),
                                      InUseSet::gather(), &err));
    EXPECT_EQ(err, "File exists (a folder is never moved onto something that exists)");
  }
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(qbtest::readFile(dir / "install/app"), "old build");

  // Starts as false, so true can only come from the call. It tells a caller that the file system
  // lacks the exchange, as distinct from a refusal over these two folders.
  bool unsupported = false;
  EXPECT_FALSE(platform::exchangeFolders((dir / "staging").string(), (dir / "install").string(),
                                         InUseSet::gather(), &err, &unsupported));
  EXPECT_TRUE(unsupported);
  EXPECT_EQ(qbtest::readFile(dir / "staging/app"), "new build");

  // One folder goes through both entry points in turn, staging to first and first to second, so
  // its build must end in second with neither earlier name left.
  ASSERT_TRUE(move(dir / "staging", dir / "first", &err)) << err;
  ASSERT_TRUE(platform::moveFolder((dir / "first").string(), (dir / "second").string(),
                                   InUseSet::gather(), &err))
      << err;
  EXPECT_EQ(qbtest::readFile(dir / "second/app"), "new build");
  EXPECT_FALSE(fs::exists(dir / "staging"));
  EXPECT_FALSE(fs::exists(dir / "first"));
}

}  // namespace
