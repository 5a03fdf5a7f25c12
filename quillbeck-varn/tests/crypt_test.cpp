// The encrypted store: every object sealed, chunk names keyed, and the
// store key given by option or variable wherever it stands.
#include <gtest/gtest.h>

#include <regex>

#include "tool_harness.h"

namespace {

using qbv::tool;
namespace fs = std::filesystem;

// A throwaway bucket, build tree and freshly generated key file give each test here its own
// encrypted store. The tests drive the command-line tool against that bucket, then compare exit
// codes, exact messages and the raw stored bytes, read back without the tool's decryption. Members
// initialise in declaration order, and the order matters: env is built from bucket, and build and
// keyFile are paths inside dir. The constructor body then fills the tree and runs crypt-keygen, so
// a Sealed that exists has a usable key.
struct Sealed {
  std::string bucket = qbtest::makeBucket("qbv-crypt");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-crypt"};
  fs::path build = dir / "build";
  fs::path keyFile = dir / "store.key";
  Sealed() {
    qbv::writeBuildTree(build);
    auto r = tool({"crypt-keygen", keyFile.string()}, qbv::cleanEnv());
    // Throws because gtest's ASSERT macros return from the enclosing function and so cannot be
    // used in a constructor.
    if (r.exitCode != 0) throw std::runtime_error("crypt-keygen failed: " + r.err);
  }
};

// Chunk hashes of the build, from the tool's own chunk listing.
std::set<std::string> buildHashes(const Sealed& s) {
  // Written beside the build folder, not in it, so the listing does not become part of the tree
  // that is chunked or compared.
  auto out = s.dir / "plain-manifest.json";
  auto r = tool({"chunk", s.build.string(), out.string()}, qbv::cleanEnv());
  if (r.exitCode != 0) throw std::runtime_error("chunk failed: " + r.err);
  return qbv::manifestHashes(qbv::parseJsonText(qbtest::readFile(out)));
}

TEST(VarnToolCrypt, PushSealsEveryObjectAndKeysChunkNames) {
  Sealed s;
  auto r = tool({"push", s.build.string(), "backup", "--crypt", s.keyFile.string()}, s.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first 64 characters of the key file are the hex key, which must not be echoed to standard
  // output.
  EXPECT_EQ(r.out.find(qbtest::readFile(s.keyFile).substr(0, 64)), std::string::npos);

  auto hashes = buildHashes(s);
  auto objects = qbv::listBucket(s.bucket);
  std::size_t chunks = 0;
  for (const auto& [key, size] : objects) {
    std::string bytes = qbv::getObject(s.bucket, key);
    EXPECT_EQ(bytes.substr(0, 8), "VARNENC1") << key;
    // Sealing adds 48 bytes, so even an empty object is at least that large.
    EXPECT_GE(size, 48);
    // rfind with position 0 is a prefix test; the manifest is checked for sealing above but has no
    // hash in its name.
    if (key.rfind("chunks/", 0) != 0) continue;
    ++chunks;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(key, m, std::regex("chunks/([0-9a-f]{2})/([0-9a-f]{64})"))) << key;
    // The folder is the first two digits of the name, so a name starting "ab" lies under
    // chunks/ab/.
    EXPECT_EQ(std::string(m[1]), std::string(m[2]).substr(0, 2));
    EXPECT_FALSE(hashes.count(m[2])) << "chunk stored under its plain hash: " << key;
  }
  // Equal counts show that keyed naming still gives one object per distinct chunk: none is missing
  // and none stored twice.
  EXPECT_EQ(chunks, hashes.size());
  EXPECT_TRUE(objects.count("channels/backup/manifest.json"));

  // With the key the channel syncs and verifies; gc finds every chunk in use.
  auto dest = s.dir / "restore";
  qbv::Env keyed = s.env;
  keyed["VARN_CRYPT_KEY"] = s.keyFile.string();
  r = tool({"sync", "backup", dest.string()}, keyed);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(s.build, dest), "");
  r = tool({"verify", "backup", dest.string()}, keyed);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  r = tool({"gc"}, keyed);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The same count stands for referenced and stored chunks, so gc must derive the keyed names just
  // as push did; otherwise live chunks would be counted as garbage.
  EXPECT_EQ(r.out,
            "gc: 1 manifest(s), " + std::to_string(hashes.size()) + " referenced chunk(s), " +
                std::to_string(hashes.size()) +
                " chunk object(s); 0 garbage (0 bytes) (dry run; pass --delete to remove)\n");
}

TEST(VarnToolCrypt, WrongOrMissingKeyFailsWithTheStoreMessages) {
  Sealed s;
  ASSERT_EQ(
      tool({"push", s.build.string(), "backup", "--crypt", s.keyFile.string()}, s.env).exitCode, 0);
  // A well-formed key that did not seal this store, so the failure comes from decryption (exit
  // code 1) and not from parsing the key.
  auto other = s.dir / "other.key";
  ASSERT_EQ(tool({"crypt-keygen", other.string()}, qbv::cleanEnv()).exitCode, 0);

  auto r = tool({"sync", "backup", (s.dir / "a").string(), "--crypt", other.string()}, s.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "sync: channels/backup/manifest.json: decryption failed (wrong key, or the object "
            "is corrupt)\n");
  r = tool({"verify", "backup", (s.dir / "a").string(), "--crypt", other.string()}, s.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "verify: channels/backup/manifest.json: decryption failed (wrong key, or the object "
            "is corrupt)\n");

  // Without a key the sealed manifest is no JSON.
  r = tool({"sync", "backup", (s.dir / "b").string()}, s.env);
  EXPECT_EQ(r.exitCode, 1);
  // Only the start is compared, as the rest is the JSON parser's own wording.
  EXPECT_EQ(r.err.rfind("sync: manifest parse error: ", 0), 0u) << r.err;
  // The manifest is read before the destination is created, so a failed sync leaves no folder
  // behind.
  EXPECT_FALSE(fs::exists(s.dir / "b"));

  // A plain store read with a key.
  ASSERT_EQ(tool({"push", s.build.string(), "plain"}, s.env).exitCode, 0);
  r = tool({"sync", "plain", (s.dir / "c").string(), "--crypt", s.keyFile.string()}, s.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "sync: channels/plain/manifest.json: not an encrypted object (wrong store, or "
            "written without a key)\n");
  r = tool({"storage", "get", "channels/plain/manifest.json", (s.dir / "m").string(), "--crypt",
            s.keyFile.string()},
           s.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "channels/plain/manifest.json: not an encrypted object (wrong store, or written "
            "without a key)\n");
}

TEST(VarnToolCrypt, StoreKeyOptionWhereverItStandsAndWhichOneWins) {
  Sealed s;
  // Cuts off anything after the 64 digits, so the key can also be passed as text instead of as a
  // path.
  std::string keyHex = qbtest::readFile(s.keyFile).substr(0, 64);
  qbtest::writeFile(s.dir / "in.txt", "some text to seal");
  const std::string in = (s.dir / "in.txt").string();
  const std::string file = s.keyFile.string();
  qbv::Env withVar = s.env;
  withVar["VARN_CRYPT_KEY"] = keyHex;
  qbv::Env withBadVar = s.env;
  withBadVar["VARN_CRYPT_KEY"] = "bad";

  struct Case {
    std::string name;
    std::vector<std::string> args;  // {K} stands for the object key
    // Points at the environments above, which outlive the table.
    const qbv::Env* env;
    bool sealed;
  };
  // The option is tried before the verb, between its words and at the end, as a path and as hex.
  // An empty option overrides the variable and stores plain text. In later-wins both the variable
  // and the first option hold "bad", yet the run succeeds because only the last option counts.
  const std::vector<Case> cases = {
      {"before-verb", {"--crypt", file, "storage", "put", "{K}", in}, &s.env, true},
      {"between", {"storage", "put", "--crypt", keyHex, "{K}", in}, &s.env, true},
      {"at-end", {"storage", "put", "{K}", in, "--crypt", file}, &s.env, true},
      {"variable", {"storage", "put", "{K}", in}, &withVar, true},
      {"empty-turns-off", {"storage", "put", "{K}", in, "--crypt", ""}, &withVar, false},
      {"later-wins",
       {"--crypt", "bad", "storage", "put", "{K}", in, "--crypt", file},
       &withBadVar,
       true},
  };
  for (const auto& c : cases) {
    // The table is const, so the placeholder is replaced in a copy; a separate object per case
    // keeps one result from standing in for another.
    std::vector<std::string> args = c.args;
    for (auto& a : args)
      if (a == "{K}") a = "obj/" + c.name;
    auto r = tool(args, *c.env);
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    // The tool reports the plain size, 17 bytes, even when the stored object is larger.
    EXPECT_EQ(r.out, "put obj/" + c.name + " (17 bytes)\n") << c.name;
    std::string stored = qbv::getObject(s.bucket, "obj/" + c.name);
    if (c.sealed) {
      EXPECT_EQ(stored.substr(0, 8), "VARNENC1") << c.name;
      // 17 bytes of text plus 48 of sealing overhead make 65.
      EXPECT_EQ(stored.size(), 17u + 48u) << c.name;
      // ... and opens again with the key.
      auto g = tool({"storage", "get", "obj/" + c.name, (s.dir / "out").string(), "--crypt", file},
                    s.env);
      ASSERT_EQ(g.exitCode, 0) << g.err;
      EXPECT_EQ(qbtest::readFile(s.dir / "out"), "some text to seal");
    } else {
      EXPECT_EQ(stored, "some text to seal") << c.name;
    }
  }

  // A later bad key fails the run although an earlier one was good.
  auto r = tool({"--crypt", file, "storage", "put", "obj/x", in, "--crypt", "0123"}, s.env);
  // An unusable key is a usage error with code 2, unlike the code 1 of a valid key that does not
  // fit the store.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "--crypt: encryption key must be 64 hex chars (or a file containing them)\n");
  // The key is rejected before anything is uploaded.
  EXPECT_FALSE(qbv::listBucket(s.bucket).count("obj/x"));
}

}  // namespace
