// Replacing a file whole: the new bytes or the old file, never a part; a
// write that fails says why and leaves nothing behind.
#include "platform/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/file_size_limit.h"
#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;

// Runs platform::replaceFile on real files in temporary folders and compares what is on disk
// afterwards. Two helpers read back a file's permission bits and the names in its folder, so a
// test can show both what became of the target and that nothing was left beside it. The cases go
// from plain replacement through links, failed writes and unusable paths to writers on several
// threads racing one reader. Each test makes its own TempDir, so none depends on another's files.
int modeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : 0;
}

// Sorted because directory_iterator promises no order. Names with a leading dot are listed too, so
// a hidden leftover would fail the comparison.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, WritesANewFileAndReplacesAnOldOneKeepingItsPermissions) {
  qbtest::TempDir dir;
  const fs::path file = dir / "doc.json";
  std::string err;
  ASSERT_TRUE(platform::replaceFile(file.string(), "first", false, &err)) << err;
  EXPECT_EQ(qbtest::readFile(file), "first");

  // 0640 differs from the usual 0644 of a new file and from the 0600 expected further down, so
  // finding it again means it was carried over.
  fs::permissions(file, fs::perms(0640));
  ASSERT_TRUE(platform::replaceFile(file.string(), "second, longer", false, &err)) << err;
  EXPECT_EQ(qbtest::readFile(file), "second, longer");
  EXPECT_EQ(modeOf(file), 0640);

  // With true as the third argument the mode becomes 0600 although the old file had 0640. Empty
  // content still has to leave a file, of zero bytes.
  ASSERT_TRUE(platform::replaceFile(file.string(), "", true, &err)) << err;
  EXPECT_EQ(qbtest::readFile(file), "");
  EXPECT_EQ(modeOf(file), 0600);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(ReplaceFile, ALinkStaysAndTheFileItNamesIsReplaced) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "real.json", "old");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  std::string err;
  ASSERT_TRUE(platform::replaceFile((dir / "link.json").string(), "new", false, &err)) << err;
  // Replacing the name link.json itself would turn the link into a plain file and leave "old" in
  // real.json.
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(qbtest::readFile(dir / "real.json"), "new");
}

TEST(ReplaceFile, AWriteThatFailsLeavesTheOldFileAndSaysWhy) {
  struct Case {
    const char* label;
    rlim_t limit;  // bytes a file may hold
    std::size_t size;
  };
  // Each size exceeds its limit: 100 bytes against 0 and against 10, and 3 << 20 = 3145728 bytes
  // against 4096.
  const Case cases[] = {
      {"nothing can be written", 0, 100},
      {"a part can be written", 10, 100},
      {"a large write is cut short", 4096, 3 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    qbtest::TempDir dir;
    const fs::path file = dir / "doc.json";
    qbtest::writeFile(file, "the old document");
    std::string err;
    bool written = true;
    {
      const qbtest::FileSizeLimit full(c.limit);
      written = platform::replaceFile(file.string(), std::string(c.size, 'x'), false, &err);
    }
    EXPECT_FALSE(written);
    // The C library's text for EFBIG, which a write beyond the size limit gives when SIGXFSZ does
    // not end the process.
    EXPECT_EQ(err, "File too large");
    EXPECT_EQ(qbtest::readFile(file), "the old document");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"doc.json"});
  }
}

TEST(ReplaceFile, APlaceThatTakesNoFileSaysWhy) {
  qbtest::TempDir dir;
  fs::create_directories(dir / "folder" / "inside");
  struct Case {
    const char* label;
    fs::path path;
    std::string err;
  };
  const Case cases[] = {
      {"a folder", dir / "folder", "Is a directory"},
      {"a missing folder", dir / "none" / "doc.json", "No such file or directory"},
      {"a file as a folder", dir / "plain" / "doc.json", "Not a directory"},
      {"no name", fs::path(), "No such file or directory"},
  };
  // Must exist before the loop: without it plain/doc.json would fail for a missing folder, not
  // with "Not a directory".
  qbtest::writeFile(dir / "plain", "a file");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string err;
    EXPECT_FALSE(platform::replaceFile(c.path.string(), "bytes", false, &err));
    EXPECT_EQ(err, c.err);
  }
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "inside"));
  EXPECT_EQ(qbtest::readFile(dir / "plain"), "a file");
}

// Writers on several threads replace one file while a reader reads it:
// every read finds one writer's bytes whole, and no new file is left.
TEST(ReplaceFile, ConcurrentWritersNeverShowAPart) {
  qbtest::TempDir dir;
  const fs::path file = dir / "doc.json";
  constexpr int kWriters = 8;
  constexpr int kRounds = 150;
  // Length and letter both depend on the writer: 0 gives 3000 times 'a', 7 gives 24000 times 'h'.
  // A cut file and a mixture of two writers are therefore both noticed.
  auto contentOf = [](int writer) {
    return std::string(std::size_t(writer + 1) * 3000, char('a' + writer));
  };
  std::string err;
  ASSERT_TRUE(platform::replaceFile(file.string(), contentOf(0), false, &err)) << err;

  std::atomic<int> writersLeft{kWriters};
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        std::string why;
        if (!platform::replaceFile(file.string(), contentOf(w), false, &why)) ++failures;
      }
      --writersLeft;
    });
  }
  int reads = 0;
  int torn = 0;
  // The second condition forces one read even when the writers finish before the loop starts.
  while (writersLeft > 0 || reads == 0) {
    const std::string seen = qbtest::readFile(file);
    ++reads;
    // The first byte tells whose content to expect: 'c' gives 2, so the file must be 9000 times
    // 'c'. The file exists before the threads start, so an empty read counts as torn.
    const int writer = seen.empty() ? -1 : seen[0] - 'a';
    if (writer < 0 || writer >= kWriters || seen != contentOf(writer)) ++torn;
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"doc.json"});
}

}  // namespace
