// Files and folders held by running processes, seen as Windows would see them.
#include "platform/in_use.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/process.h"
#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;
using platform::InUseSet;

// A child process that runs until the test stops it.
class Child {
 public:
  // A file given as stdinFile becomes the child's descriptor 0, opened for reading. That is how
  // these tests make a process hold a file: sleep does not read its input, so the descriptor
  // simply stays open until the child ends.
  explicit Child(const std::vector<std::string>& argv, const std::string& stdinFile = "",
                 const std::string& cwd = "") {
    qbtest::ChildOptions options;
    options.cwd = cwd;
    if (!stdinFile.empty()) options.fds = {{0, stdinFile, O_RDONLY}};
    pid_ = qbtest::startChild(argv, options);
  }
  ~Child() { stop(); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the killed child to be collected before returning, so its descriptors, mappings and
  // working folder are released by then and a test may gather a new set at once.
  void stop() {
    // Makes a second call harmless, as when the destructor follows an explicit stop. It also keeps
    // -1 from reaching kill, where it would mean every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits until the in-use set agrees (a child may need a moment to set up,
// more on a loaded machine); the bound is for a set that never does.
bool eventually(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!check()) {
    // One last check after the deadline, in case the condition came true during the final sleep.
    if (std::chrono::steady_clock::now() > deadline) return check();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One open descriptor must count for the file, for its folder and for the folder above that, and
// for nothing beside them.
TEST(InUse, OpenFileHoldsTheFileAndTheFoldersAboveIt) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "a/held.txt", "held");
  qbtest::writeFile(dir / "a/free.txt", "free");
  qbtest::writeFile(dir / "a-b/other.txt", "other");
  fs::create_directory_symlink(dir / "a", dir / "via-link");

  Child holder({"/bin/sleep", "60"}, (dir / "a/held.txt").string());
  ASSERT_TRUE(holder.running());
  InUseSet set = InUseSet::gather();
  EXPECT_TRUE(set.fileInUse((dir / "a/held.txt").string()));
  // The same file reached through a linked folder: the answer must not depend on which path the
  // caller uses.
  EXPECT_TRUE(set.fileInUse((dir / "via-link/held.txt").string()));
  EXPECT_FALSE(set.fileInUse((dir / "a/free.txt").string()));
  EXPECT_TRUE(set.folderInUse((dir / "a").string()));
  EXPECT_TRUE(set.folderInUse((dir / "a/").string()));
  EXPECT_TRUE(set.folderInUse(dir.str()));
  EXPECT_FALSE(set.folderInUse((dir / "a-b").string()));  // a sibling that shares a prefix

  holder.stop();
  // Gathered again, since the earlier set was taken while the holder was still running.
  set = InUseSet::gather();
  EXPECT_FALSE(set.fileInUse((dir / "a/held.txt").string()));
  EXPECT_FALSE(set.folderInUse(dir.str()));
}

// Covers three ways to hold something without an open descriptor on it: a working folder, the
// executable of a running process and a memory mapping. Each child uses its own subfolder, so that
// each answer can come from one child only.
TEST(InUse, WorkingFolderAndRunningProgramAndMappedFile) {
  qbtest::TempDir dir;
  fs::create_directories(dir / "work/sub");
  fs::create_directories(dir / "bin");
  // The program is copied so that the running executable lies inside the test folder.
  fs::copy_file("/bin/sleep", dir / "bin/tool");
  fs::permissions(dir / "bin/tool", fs::perms::owner_all, fs::perm_options::add);
  qbtest::writeFile(dir / "data/mapped.bin", std::string(8192, 'm'));

  Child worker({"/bin/sleep", "60"}, "", (dir / "work/sub").string());
  Child program({(dir / "bin/tool").string(), "60"});
  // maps the file, closes its handle and sleeps: only the mapping holds it
  Child mapper({"/usr/bin/python3", "-c",
                "import mmap,sys,time\n"
                "f=open(sys.argv[1],'rb'); m=mmap.mmap(f.fileno(),0,access=mmap.ACCESS_READ)\n"
                "f.close(); time.sleep(60)",
                (dir / "data/mapped.bin").string()});
  ASSERT_TRUE(worker.running() && program.running() && mapper.running());

  // The interpreter must start and run its script before the file is held, so this condition is
  // polled instead of checked once.
  ASSERT_TRUE(
      eventually([&] { return InUseSet::gather().fileInUse((dir / "data/mapped.bin").string()); }));
  InUseSet set = InUseSet::gather();
  EXPECT_TRUE(set.folderInUse((dir / "work").string()));
  EXPECT_TRUE(set.folderInUse((dir / "work/sub").string()));
  // A held folder does not make a name inside it count as a file in use.
  EXPECT_FALSE(set.fileInUse((dir / "work/sub").string() + "/nothing"));
  EXPECT_TRUE(set.fileInUse((dir / "bin/tool").string()));
  EXPECT_TRUE(set.folderInUse((dir / "bin").string()));
  EXPECT_TRUE(set.folderInUse((dir / "data").string()));

  worker.stop();
  program.stop();
  mapper.stop();
  set = InUseSet::gather();
  // Asked of the top folder, so a hold left in any of the three subfolders would show.
  EXPECT_FALSE(set.folderInUse(dir.str()));
}

// By default the calling process counts like any other; with true its own open files are left out,
// so a caller is not blocked by a file it holds itself.
TEST(InUse, OwnOpenFilesCanBeLeftOut) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "mine.txt", "mine");
  std::ifstream open(dir / "mine.txt");
  ASSERT_TRUE(open.is_open());
  EXPECT_TRUE(InUseSet::gather().fileInUse((dir / "mine.txt").string()));
  EXPECT_FALSE(InUseSet::gather(true).fileInUse((dir / "mine.txt").string()));
}

// A hold on either the target or the source must stop the replacement. The blocks limit each
// holder's life, so its destructor releases the file before the next step.
TEST(InUse, ReplaceFileRefusesHeldFilesAndKeepsBoth) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "target", "old");
  qbtest::writeFile(dir / "target.part", "new");
  const std::string target = (dir / "target").string(), part = (dir / "target.part").string();
  std::string err;
  {
    Child holder({"/bin/sleep", "60"}, target);
    ASSERT_TRUE(holder.running());
    EXPECT_FALSE(platform::replaceFile(part, target, InUseSet::gather(), &err));
    EXPECT_EQ(err, platform::inUseMessage());
    EXPECT_EQ(qbtest::readFile(target), "old");
    EXPECT_EQ(qbtest::readFile(part), "new");
  }
  {
    Child holder({"/bin/sleep", "60"}, part);  // the source held open
    ASSERT_TRUE(holder.running());
    EXPECT_FALSE(platform::replaceFile(part, target, InUseSet::gather(), &err));
    EXPECT_EQ(err, platform::inUseMessage());
  }
  ASSERT_TRUE(platform::replaceFile(part, target, InUseSet::gather(), &err)) << err;
  EXPECT_EQ(qbtest::readFile(target), "new");
  // The source is moved, not copied, so its old name is gone after success.
  EXPECT_FALSE(fs::exists(part));

  // The successful call above used up the source, which is why the same call now reports a missing
  // file.
  EXPECT_FALSE(platform::replaceFile(part, target, InUseSet::gather(), &err));
  EXPECT_EQ(err, "No such file or directory");
  fs::create_directories(dir / "folder/inside");
  // Written anew so that the source exists and the failure comes from the folder at the
  // destination.
  qbtest::writeFile(part, "x");
  EXPECT_FALSE(platform::replaceFile(part, (dir / "folder").string(), InUseSet::gather(), &err));
  EXPECT_EQ(err, "Is a directory");
}

// The held file lies two levels down, so the check must look at the whole tree below the folder
// and not only at its direct entries.
TEST(InUse, MoveFolderRefusesAFolderWithAnythingHeldInside) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "install/deep/lib.so", "lib");
  const std::string from = (dir / "install").string(), to = (dir / "install.old").string();
  std::string err;
  {
    Child holder({"/bin/sleep", "60"}, (dir / "install/deep/lib.so").string());
    ASSERT_TRUE(holder.running());
    EXPECT_FALSE(platform::moveFolder(from, to, InUseSet::gather(), &err));
    EXPECT_EQ(err, platform::inUseMessage());
    EXPECT_TRUE(fs::exists(dir / "install/deep/lib.so"));
  }
  // The holder ended with the block above, so the same move now goes through and carries the
  // nested file along.
  ASSERT_TRUE(platform::moveFolder(from, to, InUseSet::gather(), &err)) << err;
  EXPECT_EQ(qbtest::readFile(dir / "install.old/deep/lib.so"), "lib");
  EXPECT_FALSE(fs::exists(from));
}

// Whatever stands at the destination stays: an empty folder, a full one or a
// file; the folder being moved stays where it was.
TEST(InUse, MoveFolderNeverReplacesWhatIsThere) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "staging/app", "new");
  const std::string from = (dir / "staging").string();
  // The empty folder is the critical case: a plain rename of a folder onto an empty one succeeds
  // and replaces it.
  fs::create_directories(dir / "empty");
  qbtest::writeFile(dir / "full/old", "old");
  qbtest::writeFile(dir / "file", "file");
  for (const char* to : {"empty", "full", "file"}) {
    SCOPED_TRACE(to);
    std::string err;
    EXPECT_FALSE(platform::moveFolder(from, (dir / to).string(), InUseSet::gather(), &err));
    // Only the fixed explanation is searched for, so the text around it may differ between the
    // three kinds of destination.
    EXPECT_NE(err.find("(a folder is never moved onto something that exists)"), std::string::npos)
        << err;
    EXPECT_EQ(qbtest::readFile(dir / "staging/app"), "new");
  }
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
  EXPECT_EQ(qbtest::readFile(dir / "full/old"), "old");
  EXPECT_EQ(qbtest::readFile(dir / "file"), "file");
}

// What holds a folder is named by process, with its parent, so that a
// message can say who keeps a folder busy; a process elsewhere and one in a
// sibling folder that shares the name's start are not named.
TEST(InUse, ProcessesUsingAFolderAreNamedByIdAndProgram) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "app/data.bin", "held");
  fs::create_directories(dir / "app/sub");
  fs::create_directories(dir / "app-b");
  // The question is asked through this link while the children use the real path, so the folder
  // must be resolved before it is compared.
  fs::create_directory_symlink(dir / "app", dir / "via-link");
  Child working({"/bin/sleep", "60"}, "", (dir / "app/sub").string());
  Child reading({"/bin/sleep", "61"}, (dir / "app/data.bin").string());
  Child sibling({"/bin/sleep", "62"}, "", (dir / "app-b").string());
  ASSERT_TRUE(working.running() && reading.running() && sibling.running());

  std::vector<platform::FolderHolder> holders;
  ASSERT_TRUE(eventually([&] {
    holders = platform::processesUsing((dir / "via-link").string());
    // Both holders must appear, one by its working folder and one by its open file; a third entry
    // would mean that the sibling was counted too.
    return holders.size() == 2;
  }));
  for (const platform::FolderHolder& holder : holders) {
    EXPECT_EQ(holder.program, "sleep");
    // The children are started by the test itself, so their parent is this process.
    EXPECT_EQ(holder.parentId, ::getpid());
  }
  // By id, lowest first.
  std::vector<long> expected{working.pid(), reading.pid()};
  // Sorted here because ids can wrap around, so the child started first need not have the lower
  // one.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ((std::vector<long>{holders[0].id, holders[1].id}), expected);

  working.stop();
  reading.stop();
  EXPECT_TRUE(platform::processesUsing((dir / "app").string()).empty());
  // The sibling is found when its own folder is asked about, so its absence from the first list
  // came from the folder and not from a process that was overlooked.
  EXPECT_EQ(platform::processesUsing((dir / "app-b").string()).size(), 1u);
}

}  // namespace
