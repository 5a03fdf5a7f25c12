// storage put/get/head/remove and presign against moto's S3 server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "tool_harness.h"

namespace {

using qbv::tool;

// Members are initialised in declaration order, so name has to stay above env, whose initialiser
// reads it.
struct Bucket {
  std::string name = qbtest::makeBucket("qbv-storage");
  qbv::Env env = qbv::bucketEnv(name);
};

// Each step is checked twice, by the tool's printed line and by reading the store directly, so a
// put and a get that were wrong in the same way could not hide each other. The key contains a
// space, which has to survive in requests and is printed unescaped.
TEST(VarnToolStorage, PutHeadGetRemoveRoundTrip) {
  Bucket b;
  qbtest::TempDir dir;
  std::string bytes = qbtest::randomBytes(123457, 5);
  qbtest::writeFile(dir / "in.bin", bytes);
  const std::string key = "misc/some object.bin";

  auto r = tool({"storage", "put", key, (dir / "in.bin").string()}, b.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "put misc/some object.bin (123457 bytes)\n");
  EXPECT_EQ(qbv::getObject(b.name, key), bytes);

  r = tool({"storage", "head", key}, b.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "head misc/some object.bin -> EXISTS (status 200, size 123457)\n");

  auto out = dir / "out.bin";
  r = tool({"storage", "get", key, out.string()}, b.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "get misc/some object.bin -> " + out.string() + " (123457 bytes)\n");
  EXPECT_EQ(qbtest::readFile(out), bytes);

  r = tool({"storage", "remove", key}, b.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "removed misc/some object.bin\n");
  EXPECT_TRUE(qbv::listBucket(b.name).empty());

  r = tool({"storage", "head", key}, b.env);
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 matches only at the start of the text. The size printed for a missing
  // object is left open.
  EXPECT_EQ(r.out.rfind("head misc/some object.bin -> MISSING (status 404, size ", 0), 0u) << r.out;
}

// The peak resident memory of one run of the tool, in KiB, from
// /usr/bin/time; -1 when it printed none.
long peakKiB(const qbtest::RunResult& r) {
  // The last match is taken because time writes its figure after the tool has ended, behind
  // whatever the tool itself wrote to standard error. std::stol stops at the newline, so "peak-kib
  // 8200\n" gives 8200.
  const std::string tag = "peak-kib ";
  const auto at = r.err.rfind(tag);
  return at == std::string::npos ? -1 : std::stol(r.err.substr(at + tag.size()));
}

// Shows that memory use does not grow with the file: a put that loaded the whole file would need
// at least its 65536 KiB, twice the bound checked below.
TEST(VarnToolStorage, PutSendsAFileAsItReadsIt) {
  Bucket b;
  qbtest::TempDir dir;
  // 64 MiB, mostly a hole, with marks at both ends.
  const std::uint64_t size = 64ull << 20;
  const std::string head = qbtest::randomBytes(4096, 7), tail = qbtest::randomBytes(4096, 8);
  {
    // The inner block closes the stream, so all bytes are flushed before the tool opens the file.
    std::ofstream f(dir / "big.bin", std::ios::binary);
    f.write(head.data(), static_cast<std::streamsize>(head.size()));
    // Seeking past the end leaves a gap that reads as zeros. The tail starts at 67108864 - 4096 =
    // 67104768, and only 8 KiB are really written.
    f.seekp(static_cast<std::streamoff>(size - tail.size()));
    f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  // time starts the tool as its child and reports on standard error, so standard output still
  // holds just the tool's own line.
  std::vector<std::string> argv = {
      "/usr/bin/time", "-f",  "peak-kib %M", qbv::toolPath(),
      "storage",       "put", "big.bin",     (dir / "big.bin").string()};
  qbtest::RunResult r = qbtest::run(argv, b.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "put big.bin (" + std::to_string(size) + " bytes)\n");
  const long peak = peakKiB(r);
  // Without this check the -1 for a missing figure would pass the upper bound below.
  ASSERT_GT(peak, 0) << r.err;
  EXPECT_LT(peak, static_cast<long>(size / 1024 / 2)) << "the file was held in memory";
  const std::string stored = qbv::getObject(b.name, "big.bin");
  // This must stop the test on a mismatch, since substr throws when its start lies beyond the end
  // of a shorter object.
  ASSERT_EQ(stored.size(), size);
  EXPECT_EQ(stored.substr(0, head.size()), head);
  EXPECT_EQ(stored.substr(size - tail.size()), tail);
  // The first non-zero byte after the head must be where the tail begins, so the hole arrived as
  // zeros. This relies on the tail from seed 8 not starting with a zero byte.
  EXPECT_EQ(stored.find_first_not_of('\0', head.size()), size - tail.size());
}

TEST(VarnToolStorage, PutIntoASealedStoreRefusesAFileItCannotHold) {
  Bucket b;
  qbtest::TempDir dir;
  const std::string file = (dir / "huge.bin").string();
  {
    std::ofstream f(file, std::ios::binary);
    // One byte written at offset 268435456 makes the file 268435457 bytes long, a single byte over
    // the limit, without filling the disk.
    f.seekp(256ll << 20);
    f.put('x');
  }
  qbv::Env env = b.env;
  // Setting this key is what makes the store a sealed one; the last presign test shows the form
  // objects then take.
  env["VARN_CRYPT_KEY"] = std::string(64, '7');
  auto r = tool({"storage", "put", "huge.bin", file}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot read " + file +
                       ": larger than 268435456 bytes, the most this store takes in one object\n");
  EXPECT_TRUE(qbv::listBucket(b.name).empty());
}

TEST(VarnToolStorage, RmIsRemove) {
  Bucket b;
  // The object is stored without the tool, so a failure here points at rm and not at put.
  qbv::putObject(b.name, "a/b", "data");
  auto r = tool({"storage", "rm", "a/b"}, b.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "removed a/b\n");
  EXPECT_TRUE(qbv::listBucket(b.name).empty());
}

// Exit code 1 stands for a failure at the store, 2 for a local file or a command line that cannot
// be used.
TEST(VarnToolStorage, FailuresAndTheirExitCodes) {
  Bucket b;
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "keep.bin", "local content");

  // A missing object: exit 1, the store's message, the local file untouched.
  auto r = tool({"storage", "get", "nope/x", (dir / "keep.bin").string()}, b.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("GET nope/x -> HTTP 404", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qbtest::readFile(dir / "keep.bin"), "local content");
  // The same failure with no file at the target: not even an empty one may appear.
  r = tool({"storage", "get", "nope/x", (dir / "new.bin").string()}, b.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));

  // Local files that cannot be read or written: exit 2.
  auto missingFile = (dir / "absent.bin").string();
  r = tool({"storage", "put", "k", missingFile}, b.env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot read " + missingFile + "\n");
  EXPECT_TRUE(qbv::listBucket(b.name).empty());

  // The object has to exist, or the get would end with 1 for the missing key before the local path
  // mattered.
  qbv::putObject(b.name, "k", "remote");
  auto unwritable = (dir / "no/such/dir.bin").string();
  r = tool({"storage", "get", "k", unwritable}, b.env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot write " + unwritable + ": No such file or directory\n");
  EXPECT_EQ(r.out, "");

  // Missing arguments and unknown sub-verbs, with complete settings.
  for (const auto& args : std::vector<std::vector<std::string>>{{"storage", "put", "k"},
                                                                {"storage", "get", "k"},
                                                                {"storage", "head"},
                                                                {"storage", "remove"},
                                                                {"storage", "list"},
                                                                {"storage", "PUT", "k", "f"}}) {
    // The "PUT" case shows that sub-verbs are matched with their case.
    r = tool(args, b.env);
    EXPECT_EQ(r.exitCode, 2) << args[1];
    EXPECT_TRUE(qbv::isUsage(r.err)) << args[1];
  }
}

// An output file that exists is replaced only by a complete new one: when the
// write fails (here the file-size limit, as a full disk would), the old file
// stays whole and the tool names the system's reason.
TEST(VarnToolStorage, AFailedWriteKeepsTheFileItWouldReplace) {
  Bucket b;
  qbtest::TempDir dir;
  const std::string bytes = qbtest::randomBytes(300000, 7);
  qbv::putObject(b.name, "big", bytes);
  qbv::writeBuildTree(dir / "build");
  struct Case {
    std::string name;
    std::vector<std::string> args;  // the output file is appended
  };
  const std::vector<Case> cases = {
      {"storage get", {"storage", "get", "big"}},
      {"chunk", {"chunk", (dir / "build").string()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = (dir / "keep.txt").string();
    qbtest::writeFile(out, "precious\n");
    // A limit of 1 KiB on the size of any file the tool writes; the signal
    // is ignored so that the write fails with "File too large".
    std::string command = "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"";
    // bash takes the first word after the command text as $0 and the rest as "$@", so paths need
    // no quoting. The limit and the ignored signal both carry over exec into the tool.
    std::vector<std::string> argv = {"bash", "-c", command, qbv::toolPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(out);
    auto r = qbtest::run(argv, b.env);
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_EQ(r.err, "cannot write " + out + ": File too large\n");
    EXPECT_EQ(qbtest::readFile(out), "precious\n");
    std::vector<std::string> left;
    // Listing the folder catches a leftover temporary file under whatever name. Directory order is
    // unspecified, hence the sort.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"build", "keep.txt"}));
  }
  // Without the limit the same runs replace it.
  auto r = tool({"storage", "get", "big", (dir / "keep.txt").string()}, b.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbtest::readFile(dir / "keep.txt"), bytes);
}

TEST(VarnToolStorage, UnreachableStoreFailsWithTheTransferMessage) {
  qbv::Env env = qbv::bucketEnv("any");
  env["VARN_S3_ENDPOINT"] = "http://127.0.0.1:1";
  qbtest::TempDir dir;
  // The put needs a readable file, or it would fail with 2 before contacting the store.
  qbtest::writeFile(dir / "f", "x");
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"storage", "head", "k"},
                                             {"storage", "put", "k", (dir / "f").string()},
                                             {"storage", "get", "k", (dir / "g").string()},
                                             {"storage", "rm", "k"}}) {
    auto r = tool(args, env);
    EXPECT_EQ(r.exitCode, 1) << args[1];
    // Only the prefix is compared, as the rest is curl's own wording.
    EXPECT_EQ(r.err.rfind("curl: ", 0), 0u) << args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << args[1];
  }
}

TEST(VarnToolPresign, LinkFetchedWithCurlReturnsTheObject) {
  Bucket b;
  std::string bytes = qbtest::randomBytes(40000, 9);
  qbv::putObject(b.name, "channels/main/manifest.json", bytes);
  auto r = tool({"presign", "channels/main/manifest.json"}, b.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  std::string url = r.out.substr(0, r.out.size() - 1);
  EXPECT_NE(url.find("/" + b.name + "/channels/main/manifest.json?"), std::string::npos) << url;
  // 300 seconds is the lifetime without --ttl. The ampersands on both sides pin the whole value,
  // so 3000 would not match.
  EXPECT_NE(url.find("&X-Amz-Expires=300&"), std::string::npos) << url;

  qbtest::TempDir dir;
  // curl gets no bucket settings, so the link alone must grant access. With -f an HTTP error
  // becomes a failing exit code instead of a saved error page.
  auto c = qbtest::run({"curl", "-sSf", "-o", (dir / "got").string(), url});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(qbtest::readFile(dir / "got"), bytes);
}

TEST(VarnToolPresign, LifetimeOption) {
  Bucket b;
  struct Case {
    std::vector<std::string> args;
    std::string keyPath;
    std::string expires;
  };
  // The option may stand before or after the key, and the last one wins: -9 followed by 5 gives 5.
  // A --ttl without a value is taken as the key itself, with the default lifetime, and a surplus
  // argument is ignored. 604800 seconds are 7 days.
  const std::vector<Case> cases = {
      {{"presign", "k1", "--ttl", "60"}, "/k1?", "X-Amz-Expires=60&"},
      {{"presign", "--ttl", "7", "k2"}, "/k2?", "X-Amz-Expires=7&"},
      {{"presign", "k4", "--ttl", "-9", "--ttl", "5"}, "/k4?", "X-Amz-Expires=5&"},
      {{"presign", "--ttl"}, "/--ttl?", "X-Amz-Expires=300&"},
      {{"presign", "k5", "extra"}, "/k5?", "X-Amz-Expires=300&"},
      {{"presign", "k6", "--ttl", "604800"}, "/k6?", "X-Amz-Expires=604800&"},
  };
  for (const auto& c : cases) {
    auto r = tool(c.args, b.env);
    EXPECT_EQ(r.exitCode, 0) << c.keyPath << r.err;
    EXPECT_NE(r.out.find("/" + b.name + c.keyPath), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.expires), std::string::npos) << r.out;
  }
}

// A link goes straight to the store, past the tool that would decrypt, so whoever fetches it
// receives the sealed bytes.
TEST(VarnToolPresign, LinkDeliversTheObjectAsStoredInAnEncryptedStore) {
  Bucket b;
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "plain.txt", "plain text that gets sealed");
  qbv::Env env = b.env;
  env["VARN_CRYPT_KEY"] = std::string(64, '7');
  auto r = tool({"storage", "put", "sealed.txt", (dir / "plain.txt").string()}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = tool({"presign", "sealed.txt"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto c = qbtest::run(
      {"curl", "-sSf", "-o", (dir / "got").string(), r.out.substr(0, r.out.size() - 1)});
  ASSERT_EQ(c.exitCode, 0) << c.err;
  std::string got = qbtest::readFile(dir / "got");
  EXPECT_EQ(got.substr(0, 8), "VARNENC1");
  // The plain text has 27 bytes and sealing adds 48, the 8-byte "VARNENC1" included, which makes
  // 75.
  EXPECT_EQ(got.size(), 27u + 48u);
}

}  // namespace
