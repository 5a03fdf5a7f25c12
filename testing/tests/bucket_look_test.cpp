// The tests' own look at their buckets (qbtest::s3util): boto3 reads back
// what our code wrote, through the one look that the "moto" fixture keeps
// running, so a look costs a request and not the start of a program.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/qbtest.h"

namespace {

namespace fs = std::filesystem;

// "key<TAB>value" lines of an "ls" or a "starts" as a map.
std::map<std::string, std::string> listed(const std::string& out) {
  std::map<std::string, std::string> entries;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) entries[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return entries;
}

// What the programs this test program started and waited for have cost so
// far: every program started adds page faults.
long childFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

TEST(BucketLook, ALookStartsNoProgram) {
  const std::string bucket = qbtest::makeBucket("look");
  qbtest::TempDir tmp("look");
  qbtest::writeFile(tmp / "in", "bytes");
  std::string out;
  ASSERT_EQ(qbtest::s3util(bucket, {"put", "k", (tmp / "in").string()}), 0);
  const long before = childFaults();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(qbtest::s3util(bucket, {"ls"}, &out), 0);
    EXPECT_EQ(out, "k\t5\n");
  }
  ASSERT_EQ(qbtest::s3util(bucket, {"get", "k", (tmp / "out").string()}), 0);
  EXPECT_EQ(qbtest::readFile(tmp / "out"), "bytes");
  EXPECT_EQ(childFaults(), before) << "a look started a program";
}

// Test programs look from several threads at once: each thread writes its
// own objects and reads back exactly those, while the others do the same.
TEST(BucketLook, ManyLooksAtOnceEachGetTheirOwnAnswer) {
  const std::string bucket = qbtest::makeBucket("look");
  qbtest::TempDir tmp("look");
  constexpr int kThreads = 8;
  constexpr int kObjects = 5;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string prefix = "t" + std::to_string(t) + "/";
      std::map<std::string, std::string> wrote;
      for (int i = 0; i < kObjects; ++i) {
        const std::string key = prefix + "o" + std::to_string(i);
        const std::string bytes = qbtest::randomBytes(100 + 37 * i + t, t * 100 + i + 1);
        const fs::path file = tmp / (std::to_string(t) + "-" + std::to_string(i) + ".in");
        qbtest::writeFile(file, bytes);
        if (qbtest::s3util(bucket, {"put", key, file.string()}) != 0) {
          failures[t] += "put " + key + " failed; ";
        }
        wrote[key] = bytes;
      }
      std::string out;
      if (qbtest::s3util(bucket, {"ls", prefix}, &out) != 0) failures[t] += "ls failed; ";
      std::map<std::string, std::string> expected;
      for (const auto& [key, bytes] : wrote) expected[key] = std::to_string(bytes.size());
      if (listed(out) != expected) failures[t] += "ls gave: " + out + "; ";
      for (const auto& [key, bytes] : wrote) {
        const fs::path file = tmp / (std::to_string(t) + "-" + key.substr(prefix.size()) + ".out");
        if (qbtest::s3util(bucket, {"get", key, file.string()}) != 0 ||
            qbtest::readFile(file) != bytes) {
          failures[t] += "get " + key + " gave other bytes; ";
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  std::string out;
  ASSERT_EQ(qbtest::s3util(bucket, {"starts", "t3/"}, &out), 0);
  const std::map<std::string, std::string> starts = listed(out);
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(kObjects));
  const std::string first = qbtest::randomBytes(100 + 3, 3 * 100 + 1).substr(0, 16);
  std::string hex;
  for (unsigned char c : first) {
    static const char* digits = "0123456789abcdef";
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  EXPECT_EQ(starts.at("t3/o0"), hex);
}

// A look that fails tells why and leaves the look answering the next one.
TEST(BucketLook, AFailedLookSaysWhyAndTheNextIsAnswered) {
  const std::string bucket = qbtest::makeBucket("look");
  qbtest::TempDir tmp("look");
  fs::create_directories(tmp / "folder");
  qbtest::writeFile(tmp / "in", "x");
  ASSERT_EQ(qbtest::s3util(bucket, {"put", "there", (tmp / "in").string()}), 0);
  struct Case {
    std::string what;
    std::string bucket;
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"an object that is not there",
       bucket,
       {"get", "missing", (tmp / "out").string()},
       "NoSuchKey"},
      {"a folder for the file to write",
       bucket,
       {"get", "there", (tmp / "folder").string()},
       "Is a directory"},
      {"a file to send that is not there",
       bucket,
       {"put", "k", (tmp / "none").string()},
       "No such file or directory"},
      {"a bucket that is not there", "look-none-such", {"ls"}, "NoSuchBucket"},
      {"a verb it does not know", bucket, {"frob"}, "unknown verb 'frob'"},
      {"a verb without its arguments", bucket, {"rm"}, "rm needs more arguments"},
      {"a get without its file", bucket, {"get", "there"}, "get takes a key and a file"},
      {"a disk that is full", bucket, {"get", "there", "/dev/full"}, "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    const int code = qbtest::s3util(c.bucket, c.args);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(code, 0);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    std::string out;
    EXPECT_EQ(qbtest::s3util(bucket, {"ls"}, &out), 0);
    EXPECT_EQ(out, "there\t1\n");
  }
}

}  // namespace
