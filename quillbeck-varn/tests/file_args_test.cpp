// Every file argument of every verb, given a folder, a missing file or a file
// that cannot be read (or written): the tool answers with its own message and
// exit code, and never ends on an uncaught exception or a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <thread>

#include "qbtest/process.h"
#include "tool_harness.h"

namespace {

using qbv::tool;
namespace fs = std::filesystem;

// Opens for reading but fails every read (with EIO), even for root.
const std::string kUnreadable = "/proc/self/mem";
// Never ends: a reader without a bound runs out of memory.
const std::string kEndless = "/dev/zero";

struct Case {
  std::string name;
  std::vector<std::string> args;
  qbv::Env extraEnv;
  int exitCode;
  std::string message;  // a line that stands in standard error
};

class FileArguments : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new qbtest::TempDir("qbv-files");
    bucket_ = new std::string(qbtest::makeBucket("qbv-files"));
    qbv::writeBuildTree(*dir_ / "build");
    auto r = tool({"push", (*dir_ / "build").string(), "main"}, qbv::bucketEnv(*bucket_));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    fs::create_directories(*dir_ / "folder");
    fs::create_directories(*dir_ / "keys.key");  // a folder where keygen writes a file
    // A key file one byte past the most a key file may hold, and a
    // descriptor one byte past the document cap (sparse: it takes no room).
    qbtest::writeFile(*dir_ / "big.key", std::string((16 << 10) + 1, 'a'));
    {
      std::ofstream big(*dir_ / "big.json", std::ios::binary);
      big.seekp((256ll << 20));
      big.put('}');
    }
    qbtest::writeFile(*dir_ / "plain.txt", "a file where a folder is expected\n");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete bucket_;
  }

  static std::string at(const std::string& name) { return (*dir_ / name).string(); }

  static void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      qbv::Env env = qbv::bucketEnv(*bucket_);
      for (const auto& [k, v] : c.extraEnv) env[k] = v;
      auto r = tool(c.args, env, dir_->str());
      EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
      EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << r.err;
      EXPECT_NE((r.err + r.out).find(c.message), std::string::npos) << r.err << r.out;
    }
  }

  // The key file given to every verb that reads one, as an option and in
  // the environment: each ends with exit code 2 and message.
  static void addKeyFileCases(std::vector<Case>& cases, const std::string& file,
                              const std::string& message, const std::string& build,
                              const std::string& channel, const std::string& dest) {
    cases.push_back({"push --sign " + file, {"push", build, channel, "--sign", file}, {}, 2,
                     message});
    cases.push_back(
        {"VARN_SIGN_KEY " + file, {"push", build, channel}, {{"VARN_SIGN_KEY", file}}, 2, message});
    for (const char* verb : {"sync", "verify"}) {
      cases.push_back({std::string(verb) + " --verify " + file,
                       {verb, "main", dest, "--verify", file},
                       {},
                       2,
                       message});
      cases.push_back({std::string(verb) + " VARN_VERIFY_KEY " + file,
                       {verb, "main", dest},
                       {{"VARN_VERIFY_KEY", file}},
                       2,
                       message});
    }
  }

  static qbtest::TempDir* dir_;
  static std::string* bucket_;
};

qbtest::TempDir* FileArguments::dir_ = nullptr;
std::string* FileArguments::bucket_ = nullptr;

TEST_F(FileArguments, KeyFilesThatExistButCannotBeReadAreReported) {
  const std::string build = at("build");
  const std::string dest = at("install");
  std::vector<Case> cases;
  for (const std::string& bad : {at("folder"), kUnreadable, kEndless, at("big.key")}) {
    addKeyFileCases(cases, bad, "cannot read " + bad + "\n", build, "signed", dest);
    const std::string badKey =
        "--crypt: encryption key must be 64 hex chars (or a file containing them)\n";
    if (bad == at("big.key")) continue;  // read, and refused as no key
    cases.push_back({"--crypt " + bad, {"version", "--crypt", bad}, {}, 2, badKey});
    cases.push_back({"VARN_CRYPT_KEY " + bad, {"version"}, {{"VARN_CRYPT_KEY", bad}}, 2, badKey});
  }
  // A path that leads to no file is named as a key file that is not there.
  const std::string missing = at("no-such.key");
  const std::string notThere = "cannot read " + missing + ": No such file or directory\n";
  cases.push_back({"push --sign missing", {"push", build, "signed", "--sign", missing}, {}, 2,
                   notThere});
  cases.push_back({"sync --verify missing", {"sync", "main", dest, "--verify", missing}, {}, 2,
                   notThere});
  check(cases);
}

// A key file that holds nothing but blanks (a CI secret that was not set,
// written out as an empty file) is no key: a push does not publish unsigned
// and a sync or verify does not go on without checking the signature. Each
// names the file, and nothing is written.
TEST_F(FileArguments, AKeyFileThatHoldsNoKeyIsNotTakenForNone) {
  const std::string build = at("build");
  const std::string dest = at("unverified");
  std::vector<Case> cases;
  for (const char* name : {"empty.key", "blank.key"}) {
    const std::string file = at(name);
    qbtest::writeFile(file, std::string(name) == "empty.key" ? "" : " \r\n\t\n");
    addKeyFileCases(cases, file, "cannot read " + file + ": it holds no key\n", build, "nokey",
                    dest);
  }
  check(cases);
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(qbv::listBucket(*bucket_, "channels/nokey/").empty());
}

TEST_F(FileArguments, InputFilesThatCannotBeReadAreReported) {
  const std::string dest = at("install");
  std::vector<Case> cases;
  for (const std::string& bad : {at("folder"), at("missing.json"), kUnreadable, kEndless}) {
    const std::string cannot = "cannot read " + bad + "\n";
    cases.push_back(
        {"sync --descriptor " + bad, {"sync", "main", dest, "--descriptor", bad}, {}, 2, cannot});
    cases.push_back({"verify --descriptor " + bad,
                     {"verify", "main", dest, "--descriptor", bad},
                     {},
                     2,
                     cannot});
    cases.push_back({"storage put " + bad, {"storage", "put", "k", bad}, {}, 2, cannot});
  }
  const std::string big = at("big.json");
  for (const char* verb : {"sync", "verify"}) {
    cases.push_back({std::string(verb) + " --descriptor beyond the document cap",
                     {verb, "main", dest, "--descriptor", big},
                     {},
                     2,
                     "cannot read " + big + "\n"});
  }
  cases.push_back({"push of a missing folder",
                   {"push", at("missing"), "x"},
                   {},
                   1,
                   "push: path not found: " + at("missing")});
  cases.push_back({"push of an unreadable file",
                   {"push", kUnreadable, "x"},
                   {},
                   1,
                   "push: read error on " + kUnreadable});
  cases.push_back({"chunk of a missing folder",
                   {"chunk", at("missing")},
                   {},
                   1,
                   "chunk: path not found: " + at("missing")});
  cases.push_back({"chunk of an unreadable file",
                   {"chunk", kUnreadable},
                   {},
                   1,
                   "chunk: read error on " + kUnreadable});
  check(cases);
}

// A FIFO given where a file is read: the tool refuses it without waiting for
// a writer. A writer stands by all the same, so that a tool that does open it
// for reading gets an empty file at once rather than hanging the test.
TEST_F(FileArguments, AFifoGivenAsAFileIsRefusedWithoutWaiting) {
  const std::string fifo = at("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done(false);
  std::thread writer([&] {
    while (!done.load()) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  });
  const std::string dest = at("install");
  const std::string build = at("build");
  const std::string cannot = "cannot read " + fifo + "\n";
  const std::vector<Case> cases = {
      {"sync --descriptor", {"sync", "main", dest, "--descriptor", fifo}, {}, 2, cannot},
      {"verify --descriptor", {"verify", "main", dest, "--descriptor", fifo}, {}, 2, cannot},
      {"sync --verify", {"sync", "main", dest, "--verify", fifo}, {}, 2, cannot},
      {"verify --verify", {"verify", "main", dest, "--verify", fifo}, {}, 2, cannot},
      {"push --sign", {"push", build, "fifo-signed", "--sign", fifo}, {}, 2, cannot},
      {"--crypt",
       {"storage", "head", "k", "--crypt", fifo},
       {},
       2,
       "--crypt: encryption key must be 64 hex chars (or a file containing them)\n"},
      {"storage put", {"storage", "put", "k", fifo}, {}, 2, cannot},
  };
  check(cases);
  // Release the writer, which waits for a reader once the tool has gone.
  done = true;
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (reader >= 0) ::close(reader);
  EXPECT_FALSE(qbv::listBucket(*bucket_).count("channels/fifo-signed/manifest.json"));
  fs::remove(fifo);
}

// Standard output is checked to its end like any other output: a full disk
// or /dev/full turns the run into a failure that names the reason, where a
// descriptor or a link would otherwise be lost without a word.
TEST_F(FileArguments, StandardOutputThatCannotBeWrittenIsReported) {
  struct OutputCase {
    std::string name;
    std::vector<std::string> args;
    std::string shell;  // runs the tool as "$0" "$@"
    std::string reason;
  };
  const std::string toDevFull = "exec \"$0\" \"$@\" > /dev/full";
  const std::string fullDisk =
      "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\" > \"" + at("out.txt") + "\"";
  const std::vector<OutputCase> cases = {
      {"sign-sync > /dev/full", {"sign-sync", "main"}, toDevFull, "No space left on device"},
      {"presign > /dev/full", {"presign", "k"}, toDevFull, "No space left on device"},
      {"chunk > /dev/full", {"chunk", at("build")}, toDevFull, "No space left on device"},
      {"version > /dev/full", {"version"}, toDevFull, "No space left on device"},
      {"sign-sync on a full disk", {"sign-sync", "main"}, fullDisk, "File too large"},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"bash", "-c", c.shell, qbv::toolPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = qbtest::run(argv, qbv::bucketEnv(*bucket_));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "could not write the output: " + c.reason + "\n");
  }
  // A failed verb keeps its own exit code.
  std::vector<std::string> argv = {"bash",    "-c",  toDevFull, qbv::toolPath(),
                                   "storage", "put", "k",       at("folder")};
  auto r = qbtest::run(argv, qbv::bucketEnv(*bucket_));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot read " + at("folder") + "\n");
}

// The tool run as a child of this test, with the peak of its resident
// memory as the kernel counted it.
struct Measured {
  int exitCode = -1;
  long peakKb = 0;
  std::string err;
};
Measured runMeasured(const std::vector<std::string>& args, const qbv::Env& env,
                     const fs::path& logs) {
  std::vector<std::string> argv = {qbv::toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  qbtest::ChildOptions options;
  options.fds = {{1, (logs / "out").string(), O_WRONLY | O_CREAT | O_TRUNC},
                 {2, (logs / "err").string(), O_WRONLY | O_CREAT | O_TRUNC}};
  std::vector<std::string> entries = {"PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : env)
    if (!value.empty()) entries.push_back(name + "=" + value);
  options.env = entries;
  Measured m;
  std::string error;
  const pid_t pid = qbtest::startChild(argv, options, &error);
  if (pid < 0) {
    m.err = error;
    return m;
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  m.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.peakKb = usage.ru_maxrss;
  m.err = qbtest::readFile(logs / "err");
  return m;
}

// A descriptor file the tool must refuse costs no more memory than the cap on
// documents: a plain file that says it is larger is refused before a byte of
// it is read, and a stream that never ends is read into one buffer that
// never grows past the cap.
TEST_F(FileArguments, DescriptorsBeyondTheCapCostNoMoreMemoryThanTheCap) {
  const fs::path huge = *dir_ / "huge.json";  // 300 MiB, sparse
  {
    std::ofstream out(huge, std::ios::binary);
    out.seekp((300ll << 20) - 1);
    out.put('}');
  }
  const long capKb = 256 << 10;
  struct MemoryCase {
    std::string file;
    long mostKb;
  };
  const std::vector<MemoryCase> cases = {
      {at("big.json"), 64 << 10},
      {huge.string(), 64 << 10},
      {kEndless, capKb + (64 << 10)},
  };
  const fs::path logs = *dir_ / "measured";
  fs::create_directories(logs);
  for (const MemoryCase& c : cases) {
    for (const char* verb : {"sync", "verify"}) {
      SCOPED_TRACE(std::string(verb) + " --descriptor " + c.file);
      const Measured m = runMeasured({verb, "main", at("install"), "--descriptor", c.file},
                                     qbv::bucketEnv(*bucket_), logs);
      EXPECT_EQ(m.exitCode, 2) << m.err;
      EXPECT_EQ(m.err, "cannot read " + c.file + "\n");
      EXPECT_GT(m.peakKb, 0);
      EXPECT_LE(m.peakKb, c.mostKb);
    }
  }
  fs::remove(huge);
}

TEST_F(FileArguments, OutputFilesThatCannotBeWrittenAreReported) {
  const std::string build = at("build");
  std::vector<Case> cases = {
      {"chunk into a folder",
       {"chunk", build, at("folder")},
       {},
       2,
       "cannot write " + at("folder") + ": "},
      {"chunk into a missing folder",
       {"chunk", build, at("missing/m.json")},
       {},
       2,
       "cannot write " + at("missing/m.json") + ": No such file or directory\n"},
      {"storage get into a folder",
       {"storage", "get", "channels/main/manifest.json", at("folder")},
       {},
       2,
       "cannot write " + at("folder") + ": "},
      {"keygen onto a folder",
       {"keygen", at("keys")},
       {},
       2,
       "cannot write " + at("keys.key") + "\n"},
      {"crypt-keygen onto a folder",
       {"crypt-keygen", at("folder")},
       {},
       2,
       "cannot write " + at("folder") + "\n"},
      {"crypt-keygen into /proc",
       {"crypt-keygen", "/proc/self/key"},
       {},
       2,
       "cannot write /proc/self/key\n"},
  };
  check(cases);
  EXPECT_TRUE(fs::is_directory(at("folder")));
  EXPECT_TRUE(fs::is_empty(at("folder")));
}

TEST_F(FileArguments, FoldersThatAreFilesOrUnusable) {
  std::vector<Case> cases = {
      {"sync into a file", {"sync", "main", at("plain.txt")}, {}, 2,
       "sync: " + at("plain.txt") + " is not a folder\n"},
      {"dry run into a file", {"sync", "main", at("plain.txt"), "--dry-run"}, {}, 2,
       "sync: " + at("plain.txt") + " is not a folder\n"},
      {"verify of a file", {"verify", "main", at("plain.txt")}, {}, 2,
       "verify: " + at("plain.txt") + " is not a folder\n"},
      {"repair of a file", {"verify", "main", at("plain.txt"), "--repair"}, {}, 2,
       "verify: " + at("plain.txt") + " is not a folder\n"},
      {"sync into /proc", {"sync", "main", "/proc/self/mem/x"}, {}, 1, "sync: "},
  };
  check(cases);
  // A base folder that is a file, missing or unreadable only offers no chunks.
  for (const std::string& base : {at("plain.txt"), at("missing"), kUnreadable}) {
    SCOPED_TRACE(base);
    qbtest::TempDir dest("qbv-files-dest");
    auto r =
        tool({"sync", "main", (dest / "i").string(), "--base", base}, qbv::bucketEnv(*bucket_));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(at("build"), dest / "i"), "");
  }
}

}  // namespace
