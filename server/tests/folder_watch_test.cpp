// The folder watch: every change to an entry of a watched folder, made by
// this process or another, counts before the next question is answered,
// while the watcher thread takes the kernel's reports on its own time.
#include "store/folder_watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/qbtest.h"

namespace {

namespace fs = std::filesystem;
using server::FolderWatch;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class FolderWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "watched";
    fs::create_directories(folder_);
    writeText(folder_ / "present.json", "{}");
    ASSERT_TRUE(watch_.watch(folder_));
  }
  qbtest::TempDir temp_{"qbwatch"};
  fs::path folder_;
  FolderWatch watch_;
};

TEST_F(FolderWatchTest, EveryKindOfChangeCountsAtOnce) {
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  int round = 0;
  const std::vector<Change> changes = {
      {"a new file", [&] { writeText(folder_ / ("new-" + std::to_string(round) + ".json"), "1"); }},
      {"a file written again", [&] { writeText(folder_ / "present.json", std::to_string(round)); }},
      {"a file moved over another",
       [&] {
         writeText(temp_.path() / "outside.tmp", "x");
         fs::rename(temp_.path() / "outside.tmp", folder_ / "present.json");
       }},
      {"a removed file",
       [&] {
         writeText(folder_ / "doomed", "x");
         // The creation counts as well; only the removal is asked about.
         watch_.generation();
         fs::remove(folder_ / "doomed");
       }},
      {"changed permissions",
       [&] { ::chmod((folder_ / "present.json").c_str(), round % 2 ? 0600 : 0644); }},
      {"a new sub-folder",
       [&] { fs::create_directory(folder_ / ("sub-" + std::to_string(round))); }},
      {"a file written by another process",
       [&] {
         qbtest::RunResult r = qbtest::run(
             {"sh", "-c", "echo changed > \"$0\"", (folder_ / "present.json").string()});
         ASSERT_EQ(r.exitCode, 0) << r.err;
       }},
  };
  // Many rounds, so that changes land while the watcher is still taking the
  // reports of the ones before.
  for (round = 0; round < 50; ++round) {
    for (const Change& change : changes) {
      const std::uint64_t before = watch_.generation();
      change.make();
      EXPECT_GT(watch_.generation(), before) << change.what << ", round " << round;
    }
  }
}

TEST_F(FolderWatchTest, NothingChangedKeepsTheGeneration) {
  writeText(folder_ / "present.json", "x");
  // Once the watcher has counted the change, asking changes nothing.
  std::uint64_t last = watch_.generation();
  for (std::uint64_t now = watch_.generation(); now != last; now = watch_.generation()) {
    last = now;
    std::this_thread::yield();
  }
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(watch_.generation(), last);
  // A folder that is not watched, and a read, are no change.
  fs::create_directories(temp_.path() / "elsewhere");
  writeText(temp_.path() / "elsewhere" / "f", "x");
  std::ifstream(folder_ / "present.json").get();
  EXPECT_EQ(watch_.generation(), last);
}

TEST_F(FolderWatchTest, MissingFoldersAndFoldersThatCannotBeWatched) {
  EXPECT_FALSE(watch_.watch(folder_ / "missing"));
  EXPECT_TRUE(watch_.watchIfPresent(folder_ / "missing"));
  EXPECT_FALSE(watch_.watch(folder_ / "present.json"));
  EXPECT_FALSE(watch_.watchIfPresent(folder_ / "present.json"));
  // The missing folder appears: its parent's watch sees it, and once it is
  // watched itself, changes inside it count.
  std::uint64_t before = watch_.generation();
  fs::create_directory(folder_ / "missing");
  EXPECT_GT(watch_.generation(), before);
  ASSERT_TRUE(watch_.watchIfPresent(folder_ / "missing"));
  before = watch_.generation();
  writeText(folder_ / "missing" / "inside.json", "{}");
  EXPECT_GT(watch_.generation(), before);
}

TEST_F(FolderWatchTest, AWatchThatStartsAfreshStillSeesItsNewestFolders) {
  // Far more folders than the watch keeps: it starts afresh on the way, and
  // the folders watched since still report their changes.
  std::vector<fs::path> folders;
  for (int i = 0; i < 1100; ++i) {
    folders.push_back(temp_.path() / "many" / std::to_string(i));
    fs::create_directories(folders.back());
    ASSERT_TRUE(watch_.watch(folders.back())) << i;
  }
  const std::uint64_t before = watch_.generation();
  writeText(folders.back() / "f", "x");
  EXPECT_GT(watch_.generation(), before);
}

TEST_F(FolderWatchTest, AChangeSeenOnAnotherThreadCountsThere) {
  // One thread changes the folder and then says so; others, once they have
  // heard of a change, must find a newer generation than the one before it.
  constexpr int kChanges = 2000;
  std::vector<std::atomic<std::uint64_t>> before(kChanges);
  std::atomic<int> done{-1};
  std::atomic<int> stale{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::uint64_t last = 0;
      while (!stop.load()) {
        const int seen = done.load();
        const std::uint64_t now = watch_.generation();
        if (seen >= 0 && now <= before[seen].load()) ++stale;
        if (now < last) ++stale;  // never backwards
        last = now;
      }
    });
  }
  for (int i = 0; i < kChanges; ++i) {
    before[i] = watch_.generation();
    writeText(folder_ / ("f" + std::to_string(i % 7)), std::to_string(i));
    done = i;
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0) << "answers that missed a change made before them";
}

}  // namespace
