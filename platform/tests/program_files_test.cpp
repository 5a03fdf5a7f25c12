// Which files of a build are programs, and how installing marks them runnable.
#include "platform/program_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;

// Uses lstat, so a link gives its own mode and not its target's. The mask drops the file type and
// keeps the permission bits; for a missing path the check fails and 0 is returned.
mode_t modeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

struct ContentCase {
  const char* label;
  std::string bytes;
  bool program;
};

// ELF is split from \x7f because E would be read as another hex digit. Strings holding zero bytes
// need an explicit length: the Windows entry has none, so it ends before its \x00 and holds three
// bytes.
const ContentCase kContents[] = {
    {"ELF image", std::string("\x7f" "ELF\x02\x01\x01", 7) + std::string(64, '\0'), true},
    {"ELF header alone", std::string("\x7f" "ELF", 4), true},
    {"shell script", "#!/bin/sh\nexec ./game \"$@\"\n", true},
    {"interpreter line alone", "#!", true},
    {"text", "read me first\n", false},
    {"comment", "# not a script\n", false},
    {"lone hash", "#", false},
    {"cut ELF header", std::string("\x7f" "EL", 3), false},
    {"empty file", "", false},
    {"Windows program", "MZ\x90\x00", false},
};

TEST(ProgramFiles, ContentDecidesWhatIsAProgram) {
  qbtest::TempDir dir;
  for (const ContentCase& c : kContents) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(platform::looksLikeProgram(c.bytes), c.program);
    const fs::path file = dir / "file";
    // The same file serves every round, so its mode is set back to 0644 after writing; otherwise a
    // program's 0755 would carry over to the next entry.
    qbtest::writeFile(file, c.bytes);
    ::chmod(file.c_str(), 0644);
    EXPECT_EQ(platform::isProgramFile(file.string()), c.program);
    std::string err;
    ASSERT_TRUE(platform::markIfProgram(file.string(), &err)) << err;
    EXPECT_EQ(modeOf(file), c.program ? 0755u : 0644u);
  }
}

TEST(ProgramFiles, ExecuteBitsFollowTheReadBits) {
  qbtest::TempDir dir;
  struct Case {
    mode_t before;
    mode_t after;
  };
  // Whoever may read may also run: 0640 is readable by owner and group, so both gain execute and
  // it becomes 0750, while others still get nothing. 0755 shows that marking twice changes
  // nothing.
  const Case cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0400, 0500}, {0755, 0755}};
  for (const Case& c : cases) {
    // The trace prints the mode in decimal, so 0644 appears as 420.
    SCOPED_TRACE(c.before);
    const fs::path file = dir / "start.sh";
    qbtest::writeFile(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    // The open handle's way, as an install marks the file it wrote.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string err;
    EXPECT_TRUE(platform::markIfProgram(fd, &err)) << err;
    // The content has to be examined without moving the offset that the handle's owner relies on.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the file position stays";
    ::close(fd);
    EXPECT_EQ(modeOf(file), c.after);
  }
}

TEST(ProgramFiles, OnlyRegularFilesAreProgramsAndLinksStayAsTheyAre) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "game", "#!/bin/sh\n");
  ::chmod((dir / "game").c_str(), 0644);
  fs::create_symlink("game", dir / "link");
  fs::create_directory(dir / "folder");
  // Opening a pipe for reading normally blocks until a writer comes, so the kind of file must be
  // known before its content is read.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);

  EXPECT_FALSE(platform::isProgramFile((dir / "link").string()));
  EXPECT_FALSE(platform::isProgramFile((dir / "folder").string()));
  EXPECT_FALSE(platform::isProgramFile((dir / "pipe").string()));
  EXPECT_FALSE(platform::isProgramFile((dir / "missing").string()));

  std::string err;
  // What is not a regular file counts as success with nothing to mark; only the missing name is an
  // error.
  EXPECT_TRUE(platform::markIfProgram((dir / "link").string(), &err)) << err;
  EXPECT_EQ(modeOf(dir / "game"), 0644u) << "a link's target is not marked through the link";
  EXPECT_TRUE(platform::markIfProgram((dir / "folder").string(), &err)) << err;
  EXPECT_TRUE(platform::markIfProgram((dir / "pipe").string(), &err)) << err;
  EXPECT_FALSE(platform::markIfProgram((dir / "missing").string(), &err));
  EXPECT_EQ(err, "No such file or directory");
}

TEST(ProgramFiles, AMarkedScriptRuns) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "start.sh", "#!/bin/sh\nexit 7\n");
  ::chmod((dir / "start.sh").c_str(), 0644);
  std::string err;
  ASSERT_TRUE(platform::markIfProgram((dir / "start.sh").string(), &err)) << err;
  // system returns a wait status, hence the macros. A script without execute permission would make
  // the shell answer 126, so 7 proves that it ran.
  const int rc = std::system((dir / "start.sh").c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_EQ(WEXITSTATUS(rc), 7);
}

}  // namespace
