// The command line of quillbeck-varn: usage, verb dispatch, settings errors,
// the store key option, and the verbs that need no bucket (version, chunk,
// keygen, crypt-keygen).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "tool_harness.h"

namespace {

using qbv::cleanEnv;
using qbv::tool;

// The no-argument and help tests compare this text byte for byte with the start of the tool's
// output, so a change to the tool's usage must be made here too. What the tool prints after it is
// free to differ: the first of those tests looks there only for two variable names.
const char* const kUsage =
    "quillbeck-varn - Varn build distribution\n"
    "usage:\n"
    "  quillbeck-varn version\n"
    "  quillbeck-varn storage put  <key> <file>\n"
    "  quillbeck-varn storage get  <key> <file>\n"
    "  quillbeck-varn storage head <key>\n"
    "  quillbeck-varn storage remove <key>\n"
    "  quillbeck-varn chunk   <path> [manifest-out.json]\n"
    "  quillbeck-varn push    <dir> <channel> [--force] [--reupload] [--sign <priv.key|hex> | "
    "--drop-signature] [--register <quillbeckd-url> --register-token <tok>]\n"
    "                 (a channel that holds another build takes a new one only with --force)\n"
    "  quillbeck-varn sync    <channel> <dest-dir> [--dry-run] [--wait <sec>] [--base <dir>] "
    "[--verify ...] [--manifest-url <url>] [--descriptor <file>] [--descriptor-url <url> [--token "
    "<tok>]]\n"
    "  quillbeck-varn verify  <channel> <dest-dir> [--quick] [--repair] [--verbose] "
    "[--manifest-url <url>] [--descriptor <file>] [--descriptor-url <url> [--token <tok>]] "
    "[--verify <pk>]\n"
    "  quillbeck-varn keygen  <name>            (writes <name>.key + <name>.pub)\n"
    "  quillbeck-varn channel delete <channel>  (remove the channel manifest; run gc after)\n"
    "  quillbeck-varn gc      [--delete]        (dry run unless --delete)\n"
    "  quillbeck-varn presign <key> [--ttl N]   (presigned GET URL, default 300s)\n"
    "  quillbeck-varn sign-sync <channel> [--ttl N]  (emit a presigned sync descriptor JSON)\n"
    "  quillbeck-varn crypt-keygen <file>       (write a fresh 32-byte encryption key, hex)\n"
    "\n"
    "storage config from env: VARN_S3_ENDPOINT VARN_S3_REGION VARN_S3_BUCKET\n"
    "                         VARN_S3_KEY VARN_S3_SECRET\n"
    "encrypted store (backups): --crypt <key-file|hex> on any verb, or VARN_CRYPT_KEY.\n"
    "  Objects are sealed client-side and chunk names keyed; not usable with\n"
    "  presigned-URL modes (--manifest-url / --descriptor*).\n";

// The whole of standard error when none of the settings is given. The names must come in this
// order, and VARN_S3_REGION is left out because the tool runs without it.
const char* const kAllMissing =
    "config: missing env vars: VARN_S3_ENDPOINT VARN_S3_BUCKET VARN_S3_KEY VARN_S3_SECRET\n";

// True for exactly the given number of digits, all lower case: "AB" fails for 2, and so does
// "abc". A trailing newline counts as a character, so callers cut it off first.
bool isLowerHex(const std::string& s, std::size_t digits) {
  return s.size() == digits && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Gives the permission bits without the file type: a regular file with st_mode 0100600 gives 0600.
// A file that cannot be looked up gives 0, which matches none of the modes expected below.
unsigned fileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(VarnToolCli, NoArgumentsPrintsTheUsageText) {
  auto r = tool({}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // has to stop the test on failure, since substr below throws when the output is shorter than the
  // usage text.
  ASSERT_EQ(r.err.rfind(kUsage, 0), 0u) << r.err;
  // After the reference lines comes only the advice on secrets.
  std::string rest = r.err.substr(std::string(kUsage).size());
  EXPECT_NE(rest.find("VARN_SIGN_KEY"), std::string::npos) << rest;
  EXPECT_NE(rest.find("VARN_REGISTER_TOKEN"), std::string::npos) << rest;
}

// The environment holds no bucket settings, so getting the usage text and not a "config:" line
// shows that the arguments are checked first. "Version" shows that verbs are case-sensitive, and
// "channel remove" that the word storage takes for removing is not taken by channel.
TEST(VarnToolCli, MissingArgumentsAndUnknownVerbsPrintUsage) {
  qbtest::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"Version"},
      {"frobnicate"},
      {"storage"},
      {"chunk"},
      {"crypt-keygen"},
      {"keygen"},
      {"push"},
      {"push", dir.str()},
      {"sync", "main"},
      {"verify", "main"},
      {"presign"},
      {"sign-sync"},
      {"channel"},
      {"channel", "remove", "main"},
      {"channel", "delete"},
  };
  for (const auto& args : cases) {
    // Many cases have a single word, so the second is added only when there is one.
    std::string label = args[0] + (args.size() > 1 ? " " + args[1] : "");
    auto r = tool(args, cleanEnv());
    EXPECT_EQ(r.exitCode, 2) << label;
    EXPECT_TRUE(qbv::isUsage(r.err)) << label << ": " << r.err;
    EXPECT_EQ(r.out, "") << label;
  }
}

// --help and -h, as the verb or right after it, print the usage on standard
// output and succeed before anything is read: no key file, no settings, no
// bucket.
TEST(VarnToolCli, HelpPrintsTheUsageOnStandardOutput) {
  qbtest::TempDir dir;
  // The words after the help option do not matter: push with a folder and a channel still only
  // prints the usage. The last case names a key file that does not exist, which would end the run
  // with 2 if it were read.
  const std::vector<std::vector<std::string>> cases = {
      {"--help"},         {"-h"},
      {"push", "--help"}, {"push", "-h", dir.str(), "main"},
      {"gc", "--help"},   {"storage", "-h"},
      {"sync", "--help"}, {"--help", "--crypt", (dir / "no-such.key").string()},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    auto r = tool(args, cleanEnv());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(kUsage, 0), 0u) << r.out;
  }
}

// Each case but "storage list" has the arguments its verb needs, so only the settings can stop it.
// A manifest URL does not lift the need for them in sync, nor in verify with --repair. The URLs
// lead to port 1 of this machine, and an attempt to use one would show up as another message.
TEST(VarnToolCli, VerbsThatNeedTheBucketReportMissingSettings) {
  qbtest::TempDir dir;
  qbtest::writeFile(dir / "f", "x");
  const std::vector<std::vector<std::string>> cases = {
      {"storage", "put", "k", (dir / "f").string()},
      {"storage", "list"},  // settings are read before the sub-verb is looked at
      {"push", dir.str(), "main"},
      {"sync", "main", (dir / "dest").string()},
      {"sync", "main", (dir / "dest").string(), "--manifest-url", "http://127.0.0.1:1/m"},
      {"verify", "main", (dir / "dest").string()},
      {"verify", "main", (dir / "dest").string(), "--manifest-url", "http://127.0.0.1:1/m",
       "--repair"},
      {"sign-sync", "main"},
      {"channel", "delete", "main"},
      {"gc"},
      {"gc", "--delete"},
      {"presign", "chunks/ab/abc"},
  };
  for (const auto& args : cases) {
    auto r = tool(args, cleanEnv());
    EXPECT_EQ(r.exitCode, 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, kAllMissing) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
  }
  // Neither sync nor verify may make the destination folder before the settings are known to be
  // there.
  EXPECT_FALSE(std::filesystem::exists(dir / "dest"));

  // Only the missing names are listed; the region is never required.
  auto env = qbv::bucketEnv("some-bucket");
  // An empty value counts as missing. Both names are blanked here, yet only the bucket may be
  // reported.
  env["VARN_S3_BUCKET"] = "";
  env["VARN_S3_REGION"] = "";
  auto r = tool({"gc"}, env);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "config: missing env vars: VARN_S3_BUCKET\n");
}

TEST(VarnToolCli, VersionPrintsTheLibraryVersions) {
  auto r = tool({"version"}, cleanEnv());
  EXPECT_EQ(r.exitCode, 0);
  // The bar is escaped because a bare one means "or" in a pattern. The core version is matched
  // exactly and has to be changed here with the tool, while the two libraries may have whatever
  // version starts with a digit.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("varn-core 0\\.1  \\|  libcurl [0-9][^ ]*  \\|  libsodium [0-9][^ ]*\n")))
      << r.out;
  EXPECT_EQ(r.err, "");
}

TEST(VarnToolCli, BadStoreKeyFailsEveryInvocation) {
  auto env = cleanEnv();
  env["VARN_CRYPT_KEY"] = "not-a-key";
  const std::string msg =
      "--crypt: encryption key must be 64 hex chars (or a file containing them)\n";
  // The store key is checked before the verb is looked at, so even version fails, and a run
  // without arguments reports the key in place of the usage. Both of those outcomes exit with 2,
  // so only the message tells them apart.
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"}, {}, {"gc"}}) {
    auto r = tool(args, env);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, msg);
    EXPECT_EQ(r.out, "");
  }
  // The option replaces the variable, and is removed from the arguments.
  std::string good(64, 'a');
  // The variable still holds the bad key, so success means that the option won. It stands before
  // the verb here: if it and its value stayed in the list, "--crypt" would be taken as the verb.
  auto r = tool({"--crypt", good, "version"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The option works after the verb too. "0123" is proper hex but has 4 digits and not 64, so the
  // length is checked as well as the characters.
  r = tool({"version", "--crypt", "0123"}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, msg);
}

TEST(VarnToolCli, CryptAsTheLastArgumentStaysAnOrdinaryArgument) {
  // presign takes it as its key: the link names an object called "--crypt".
  auto r = tool({"presign", "--crypt"}, qbv::bucketEnv("last-arg"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The bucket stands in the path and the object name follows it unescaped, directly before the
  // signed query.
  EXPECT_NE(r.out.find("/last-arg/--crypt?X-Amz-Algorithm="), std::string::npos) << r.out;
}

TEST(VarnToolCli, ChunkPrintsTheSummaryAndWritesTheManifestOnlyWhenAsked) {
  qbtest::TempDir dir;
  qbv::writeBuildTree(dir / "build");
  auto r = tool({"chunk", (dir / "build").string()}, cleanEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::smatch m;
  // The groups are, in order, chunks, unique chunks, bytes, unique bytes, the percentage and the
  // build id. They are read by number below, so a group added in the middle shifts those after it.
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("chunked 6 file\\(s\\): ([0-9]+) chunks \\(([0-9]+) unique\\), ([0-9]+) bytes "
                 "\\(([0-9]+) unique, ([0-9]+\\.[0-9])% dedup\\)\n  build ([0-9a-f]{64})\n")))
      << r.out;
  std::string build = m[6];
  // the figures worked out from the files themselves
  const qbv::ExpectedBuild e = qbv::expectedBuild(dir / "build");
  EXPECT_EQ(e.files, 6u);
  EXPECT_EQ(std::stoull(m[1]), e.chunks);
  EXPECT_EQ(std::stoull(m[2]), e.uniqueChunks);
  EXPECT_EQ(std::stoull(m[3]), e.totalBytes);
  EXPECT_EQ(std::stoull(m[4]), e.uniqueBytes);
  EXPECT_EQ(build, e.build);

  // With an output file the same summary is printed and the file holds the
  // manifest whose counts it reports.
  auto out = dir / "manifest.json";
  auto r2 = tool({"chunk", (dir / "build").string(), out.string()}, cleanEnv());
  ASSERT_EQ(r2.exitCode, 0) << r2.err;
  // Equal output means that chunking the same folder twice gives the same counts and the same
  // build id, and that writing the manifest adds no line of its own.
  EXPECT_EQ(r2.out, r.out);
  Json::Value doc = qbv::parseJsonText(qbtest::readFile(out));
  EXPECT_EQ(doc["build"].asString(), build);
  const Json::Value& st = doc["stats"];
  // The counts are compared as text, so the summary and the manifest must agree digit for digit.
  EXPECT_EQ(st["chunks"].asString(), std::string(m[1]));
  EXPECT_EQ(st["unique_chunks"].asString(), std::string(m[2]));
  EXPECT_EQ(st["total_bytes"].asString(), std::string(m[3]));
  EXPECT_EQ(st["unique_bytes"].asString(), std::string(m[4]));
  double total = st["total_bytes"].asDouble();
  double unique = st["unique_bytes"].asDouble();
  char pct[32];
  // The percentage is the share of bytes that need no storing: 1000 bytes with 750 unique would
  // give (1 - 0.75) * 100, printed as "25.0". The format must round to one decimal as the summary
  // does, or the texts differ.
  std::snprintf(pct, sizeof pct, "%.1f", (1.0 - unique / total) * 100.0);
  EXPECT_EQ(std::string(m[5]), pct);
  // The duplicated asset file makes the build deduplicate.
  EXPECT_LT(unique, total);
  EXPECT_EQ(doc["files"].size(), 6u);
}

TEST(VarnToolCli, ChunkEdgeCases) {
  qbtest::TempDir dir;
  // A file without bytes counts as a file but gives no chunk. The share saved would then be 0
  // divided by 0, and the summary has to show 0.0% for it.
  qbtest::writeFile(dir / "empty/zero.bin", "");
  auto r = tool({"chunk", (dir / "empty").string()}, cleanEnv());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.out.rfind("chunked 1 file(s): 0 chunks (0 unique), 0 bytes (0 unique, 0.0% dedup)\n", 0),
      0u)
      << r.out;

  // A path to chunk that is not there is a failed operation and exits with 1; an output that
  // cannot be written, further down, is a local file error and exits with 2.
  auto missing = (dir / "nope").string();
  r = tool({"chunk", missing}, cleanEnv());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "chunk: path not found: " + missing + "\n");
  EXPECT_EQ(r.out, "");

  auto unwritable = (dir / "no-such-folder/m.json").string();
  r = tool({"chunk", (dir / "empty").string(), unwritable}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot write " + unwritable + ": No such file or directory\n");
  // The summary must not appear when the manifest could not be written, so the tool has to write
  // the file before it reports.
  EXPECT_EQ(r.out, "");
}

TEST(VarnToolCli, CryptKeygenWritesAPrivateKeyFileAndShowsTheKeyOnce) {
  qbtest::TempDir dir;
  auto file = dir / "store.key";
  // An earlier key file is never replaced: what was sealed with it would be
  // lost. It stays as it was, and the tool says how to make a new key.
  qbtest::writeFile(file, "old");
  ::chmod(file.c_str(), 0644);
  auto r = tool({"crypt-keygen", file.string()}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, file.string() + " exists - remove it first to make a new key\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qbtest::readFile(file), "old");
  // The refused run must leave the permissions alone too, not only the content.
  EXPECT_EQ(fileMode(file), 0644u);
  std::filesystem::remove(file);
  r = tool({"crypt-keygen", file.string()}, cleanEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string content = qbtest::readFile(file);
  // 32 bytes make 64 hex digits, and the newline is the 65th character. The test stops here on a
  // wrong size because the lines below take the content apart.
  ASSERT_EQ(content.size(), 65u);
  EXPECT_EQ(content.back(), '\n');
  std::string key = content.substr(0, 64);
  EXPECT_TRUE(isLowerHex(key, 64)) << key;
  // Only the owner may read or write the key.
  EXPECT_EQ(fileMode(file), 0600u);
  // This verb shows the secret itself, once, so that it can be noted down elsewhere. The keygen
  // verb must never do so.
  EXPECT_EQ(r.out, "wrote encryption key to " + file.string() + "\n  " + key +
                       "\nKeep it outside the data you back up. A lost key = a lost backup; there "
                       "is no recovery.\n");
  EXPECT_EQ(r.err, "");

  // A fresh key each time.
  auto r2 = tool({"crypt-keygen", (dir / "second.key").string()}, cleanEnv());
  ASSERT_EQ(r2.exitCode, 0);
  EXPECT_NE(qbtest::readFile(dir / "second.key").substr(0, 64), key);

  auto bad = (dir / "missing/store.key").string();
  r = tool({"crypt-keygen", bad}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  // Unlike chunk, this verb gives no reason after the path.
  EXPECT_EQ(r.err, "cannot write " + bad + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(VarnToolCli, KeygenWritesAPrivateSecretKeyAndItsPublicKey) {
  qbtest::TempDir dir;
  auto name = (dir / "release").string();
  auto r = tool({"keygen", name}, cleanEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::string secret = qbtest::readFile(name + ".key");
  std::string pub = qbtest::readFile(name + ".pub");
  // The secret key is 64 bytes, so 128 digits and a newline; the public key is 32 bytes, so 64
  // digits and a newline.
  ASSERT_EQ(secret.size(), 129u);
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(secret.back(), '\n');
  EXPECT_EQ(pub.back(), '\n');
  // The newlines go before the checks below, which compare digits only.
  secret.pop_back();
  pub.pop_back();
  EXPECT_TRUE(isLowerHex(secret, 128));
  EXPECT_TRUE(isLowerHex(pub, 64));
  // An ed25519 secret key is the seed followed by the public key.
  EXPECT_EQ(secret.substr(64), pub);
  EXPECT_EQ(fileMode(name + ".key"), 0600u);
  EXPECT_EQ(r.out, "wrote " + name + ".key (private key - keep secret, out of the repo) and " +
                       name + ".pub\npublic key: " + pub + "\n");
  // The whole secret is searched for, not a part: its second half is the public key, which the
  // output does show.
  EXPECT_EQ(r.out.find(secret), std::string::npos);

  // Neither half of an existing pair is replaced, and a refused keygen
  // leaves no half of a new pair behind.
  struct Existing {
    std::string name;
    std::vector<std::string> present;  // suffixes written before keygen runs
    std::string refused;               // the suffix the message names
  };
  // With both files there the message names the .pub file; with one there it names that one. The
  // two cases with a single file matter most, since the other half must not be left behind by the
  // refused run.
  const std::vector<Existing> existing = {
      {"both", {".key", ".pub"}, ".pub"},
      {"key", {".key"}, ".key"},
      {"pub", {".pub"}, ".pub"},
  };
  for (const Existing& e : existing) {
    SCOPED_TRACE(e.name);
    const std::string base = (dir / e.name).string();
    // Each old file holds its own suffix ("old.key", "old.pub"), so a swap of the two would be
    // noticed.
    for (const std::string& suffix : e.present) qbtest::writeFile(base + suffix, "old" + suffix);
    r = tool({"keygen", base}, cleanEnv());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, base + e.refused + " exists - remove it first to make a new key\n");
    EXPECT_EQ(r.out, "");
    for (const char* suffix : {".key", ".pub"}) {
      const bool was = std::find(e.present.begin(), e.present.end(), suffix) != e.present.end();
      // A file must exist afterwards exactly when it did before: in the "key" case the .key file
      // stays and no .pub file may appear.
      EXPECT_EQ(std::filesystem::exists(base + suffix), was) << suffix;
      if (was) {
        EXPECT_EQ(qbtest::readFile(base + suffix), std::string("old") + suffix);
      }
    }
  }
  // The pair just written is kept by a second run.
  r = tool({"keygen", name}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  // The newline was cut from pub above and is put back for the comparison with the whole file.
  EXPECT_EQ(qbtest::readFile(name + ".pub"), pub + "\n");

  auto bad = (dir / "missing/release").string();
  r = tool({"keygen", bad}, cleanEnv());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "cannot write " + bad + ".key\n");
  EXPECT_FALSE(std::filesystem::exists(bad + ".pub"));
}

// A number option with a value that is no whole number of seconds in its
// range, or given as "--option=value", stops the tool before it does
// anything: a lifetime or a wait it would otherwise make up is never used.
TEST(VarnToolCli, BadOptionValuesAreRefused) {
  // The bucket is real and the settings are complete, so a refusal can only come from the option.
  // If a value slipped through, the verb would get as far as the bucket.
  const std::string bucket = qbtest::makeBucket("qbv-values");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-values");
  const std::string dest = (dir / "install").string();
  // One command line and the exact message it must give.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // "" for the usage text
  };
  // Two messages are told apart. Text that is not digits only, such as "abc" or "-5" with its
  // sign, is no whole number of seconds; digits outside the range, such as 0 for a lifetime, get
  // the range. The longest lifetime is 7 * 24 * 3600 = 604800, so 604801 is the first one refused.
  // The last four cases have values that would be fine on their own or belong to a flag, and are
  // refused for the equals sign.
  const std::vector<Case> cases = {
      {{"sync", "main", dest, "--wait", "abc"}, "sync: --wait takes whole seconds, not 'abc'\n"},
      {{"sync", "main", dest, "--wait", "-5"}, "sync: --wait takes whole seconds, not '-5'\n"},
      {{"sync", "main", dest, "--wait", "99999999999"},
       "sync: --wait takes 0 to 2147483647 seconds, not '99999999999'\n"},
      {{"presign", "k", "--ttl", "abc"}, "presign: --ttl takes whole seconds, not 'abc'\n"},
      {{"presign", "k", "--ttl", "0"}, "presign: --ttl takes 1 to 604800 seconds, not '0'\n"},
      // a link that lives longer than a week is refused by the store when used
      {{"presign", "k", "--ttl", "604801"},
       "presign: --ttl takes 1 to 604800 seconds, not '604801'\n"},
      {{"sign-sync", "main", "--ttl", "-1"}, "sign-sync: --ttl takes whole seconds, not '-1'\n"},
      {{"sign-sync", "main", "--ttl", "604801"},
       "sign-sync: --ttl takes 1 to 604800 seconds, not '604801'\n"},
      {{"sign-sync", "main", "--ttl", "99999999999999"},
       "sign-sync: --ttl takes 1 to 604800 seconds, not '99999999999999'\n"},
      {{"sync", "main", dest, "--wait=5"}, ""},
      {{"presign", "k", "--ttl=60"}, ""},
      {{"sign-sync", "main", "--ttl=60"}, ""},
      {{"push", dir.str(), "main", "--force=yes"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = tool(c.args, env);
    EXPECT_EQ(r.exitCode, 2);
    if (c.err.empty()) {
      EXPECT_TRUE(qbv::isUsage(r.err)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  // Refused means that nothing was begun: no install folder and no object in the bucket.
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_TRUE(qbv::listBucket(bucket).empty());
}

// Bytes that would act on a terminal, from a store's answer, a server's or a
// manifest, reach standard output and standard error escaped as "\xNN", never
// raw.
TEST(VarnToolMessages, ControlBytesFromOutsideAreEscaped) {
  const std::string bucket = qbtest::makeBucket("qbv-escape");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-escape");
  // A build with a file whose name carries a colour sequence.
  qbtest::writeFile(dir / "build/plain.txt", "plain\n");
  // The hex escape ends at "[", which is no hex digit, so the name holds the single byte 0x1b
  // followed by "[31m".
  qbtest::writeFile(dir / "build/red\x1b[31mname", "coloured\n");
  ASSERT_EQ(tool({"push", (dir / "build").string(), "main"}, env).exitCode, 0);
  ASSERT_EQ(tool({"sync", "main", (dir / "install").string()}, env).exitCode, 0);
  // With the file gone from the install, verify has to report it as missing and so print its name.
  std::filesystem::remove(dir / "install/red\x1b[31mname");
  qbtest::writeFile(dir / "file", "bytes");

  // Answers of a store and a server that carry such bytes.
  qbv::RecordingServer store(500, "<Error>\x1b]0;title\x07\x1b[2J</Error>", "application/xml");
  qbv::RecordingServer server(403, "{\"error\":\"\x1b[5mdenied\"}");
  // A listing that names the same next page for ever, with a token that
  // carries such bytes.
  qbv::RecordingServer looping(200,
                               "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>true"
                               "</IsTruncated><NextContinuationToken>\x1b[2Jt"
                               "</NextContinuationToken></ListBucketResult>",
                               "application/xml");
  qbv::Env loopingEnv = env;
  loopingEnv["VARN_S3_ENDPOINT"] = looping.base();
  qbv::Env storeEnv = env;
  storeEnv["VARN_S3_ENDPOINT"] = store.base();
  // Puts a manifest straight into the bucket, past the push verb, so that its content can be
  // malformed.
  auto manifestIn = [&](const std::string& channel, const std::string& text) {
    qbv::putObject(bucket, "channels/" + channel + "/manifest.json", text);
  };
  manifestIn("badsize", "{\"schema\":1,\"files\":[{\"path\":\"a\\u001b[2Jb\",\"size\":\"x\"}]}");
  manifestIn("other", "{\"schema\":1,\"channel\":\"\\u001b[2J\\u0007\",\"files\":[]}");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    qbv::Env env;
    int exitCode;
    std::string shown;  // expected on standard error, or standard output for verify
  };
  // The doubled backslashes stand for the four visible characters the tool must print, such as
  // \x1b, and not for the byte. The descriptor case runs without bucket settings and still reaches
  // its server, since a descriptor takes their place.
  const std::vector<Case> cases = {
      {"an S3 error document",
       {"storage", "put", "some/key", (dir / "file").string()},
       storeEnv,
       1,
       "PUT some/key -> HTTP 500 <Error>\\x1b]0;title\\x07\\x1b[2J</Error>\n"},
      {"an S3 error document to a listing",
       {"gc"},
       storeEnv,
       1,
       "gc: LIST -> HTTP 500 <Error>\\x1b]0;title\\x07\\x1b[2J</Error>\n"},
      {"a listing's continuation token",
       {"gc"},
       loopingEnv,
       1,
       "gc: LIST: the store repeated continuation token \\x1b[2Jt\n"},
      {"a descriptor server's refusal",
       {"sync", "main", (dir / "d").string(), "--descriptor-url", server.base() + "/d"},
       qbv::cleanEnv(),
       1,
       "descriptor-url -> HTTP 403 {\"error\":\"\\x1b[5mdenied\"}\n"},
      {"a manifest's path with a bad size",
       {"sync", "badsize", (dir / "d").string()},
       env,
       1,
       "sync: malformed manifest: bad size for a\\x1b[2Jb\n"},
      {"a manifest's channel",
       {"sync", "other", (dir / "d").string()},
       env,
       1,
       "sync: manifest is for channel '\\x1b[2J\\x07', not 'other'\n"},
      {"a bad file's path",
       {"verify", "main", (dir / "install").string(), "--verbose"},
       env,
       1,
       "  BAD   red\\x1b[31mname (missing)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = tool(c.args, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    // The list of bad files is verify's report and goes to standard output, while the other cases
    // are errors.
    const std::string& shown = c.args[0] == "verify" ? r.out : r.err;
    EXPECT_NE(shown.find(c.shown), std::string::npos) << shown;
    // Both streams are checked in full, not only the expected line. The cast matters where char is
    // signed: a byte such as 0xC3 would be -61 and fail the comparison, though it is no control
    // byte. Line feeds and carriage returns are the tool's own and may pass.
    for (const std::string* text : {&r.out, &r.err})
      for (const char ch : *text)
        EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n' || ch == '\r')
            << "raw byte " << static_cast<int>(ch) << " in: " << *text;
  }
}

}  // namespace
