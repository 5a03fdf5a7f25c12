// Building manifests from folders, the engine's JSON reader and writer, and
// loading manifests back from a store with their checks.
#include "varn/manifest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>

#include "json_doc.h"
#include "manifest_test_store.h"
#include "qbtest/qbtest.h"
#include "varn/signing.h"

namespace {

namespace fs = std::filesystem;
// Checks how a folder becomes manifest text and how that text becomes a typed manifest again. The
// build tests write small trees to temporary folders and compare the result with exact text, with
// hashes from an outside tool and with the statistics handed back. The text tests feed
// hand-written JSON to the reader and pin its error messages to the letter. The load tests put
// manifests and detached signatures into an in-memory store through one fixture and load them by
// channel, with or without a public key. Several tests fill their outputs with marker values
// first, so that a failed call which still writes to them is noticed.
constexpr std::uint64_t MiB = 1024 * 1024;
// The build id expected for a folder without files, both in the text and in the returned
// statistics.
const char kEmptyHash[] = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// BLAKE3 by the b3sum command line, as an outside check of our hashes.
std::string b3sum(const std::string& bytes) {
  // No file name is given, so the tool hashes what it reads from standard input, here the bytes
  // passed as the last argument. NUL bytes therefore need no quoting.
  qbtest::RunResult r = qbtest::run({"b3sum", "--no-names"}, {}, bytes);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The tool ends its line with a newline; a BLAKE3 hash is 64 hex digits, so the cut leaves the
  // bare hash. Empty output stays empty and shows up as a mismatch in the caller.
  return r.out.substr(0, 64);
}

// Uses EXPECT because a helper that returns a value cannot use ASSERT. After a failed build the
// empty text still goes to the parser, which adds a second failure, and the caller gets a null
// value instead of a crash.
Json::Value build(const std::string& root, varn::ManifestStats* stats = nullptr) {
  std::string err;
  std::string text = varn::buildManifest(root, stats, &err);
  EXPECT_FALSE(text.empty()) << err;
  return testjson::parse(text);
}

// Keeps the order of the "files" array, which is what the ordering tests compare.
std::vector<std::string> paths(const Json::Value& doc) {
  std::vector<std::string> out;
  for (const auto& f : doc["files"]) out.push_back(f["path"].asString());
  return out;
}

TEST(BuildManifest, EmptyFolderExactText) {
  qbtest::TempDir dir("mf");
  varn::ManifestStats stats;
  // A value no empty folder can give, so the zero expected below proves that the call overwrites
  // the structure.
  stats.files = 99;
  std::string err;
  std::string text = varn::buildManifest(dir.str(), &stats, &err);
  // Spelled out by hand rather than produced by the library, so a change of spacing, member order
  // or chunker limits is seen. Members stand in alphabetical order, an empty array is written as
  // [], and there is no newline after the last brace.
  const std::string want = std::string("{\n") + "  \"build\" : \"" + kEmptyHash + "\",\n" +
                           "  \"chunker\" : \n"
                           "  {\n"
                           "    \"algo\" : \"fastcdc-gear\",\n"
                           "    \"avg\" : 4194304,\n"
                           "    \"max\" : 16777216,\n"
                           "    \"min\" : 1048576\n"
                           "  },\n"
                           "  \"files\" : [],\n"
                           "  \"schema\" : 1,\n"
                           "  \"stats\" : \n"
                           "  {\n"
                           "    \"chunks\" : 0,\n"
                           "    \"files\" : 0,\n"
                           "    \"total_bytes\" : 0,\n"
                           "    \"unique_bytes\" : 0,\n"
                           "    \"unique_chunks\" : 0\n"
                           "  }\n"
                           "}";
  EXPECT_EQ(text, want);
  EXPECT_EQ(stats.files, 0u);
  EXPECT_EQ(stats.chunks, 0u);
  EXPECT_EQ(stats.build, kEmptyHash);
}

// The build id is the BLAKE3 of the build text; both are recomputed here from
// the files with b3sum.
TEST(BuildManifest, FilesChunksStatsAndBuildId) {
  qbtest::TempDir dir("mf");
  const std::string small = "hello manifest\n";
  // Longer than the chunker's maximum of 16 MiB, and uniform, so the expected split is one chunk
  // of 16777216 bytes and a rest of 4194304 bytes.
  const std::string zeros(20 * MiB, '\0');
  qbtest::writeFile(dir / "bin/app", small);
  qbtest::writeFile(dir / "data/z1", zeros);
  // The same bytes under a second path: the totals count them twice, the unique figures once.
  qbtest::writeFile(dir / "data/z2", zeros);
  qbtest::writeFile(dir / "empty", "");
  varn::ManifestStats stats;
  std::string err;
  std::string text = varn::buildManifest(dir.str(), &stats, &err);
  ASSERT_FALSE(text.empty()) << err;
  Json::Value doc = testjson::parse(text);

  const std::string hSmall = b3sum(small);
  const std::string h16 = b3sum(std::string(16 * MiB, '\0'));
  const std::string h4 = b3sum(std::string(4 * MiB, '\0'));
  std::string buildText;
  // One record is the path, a NUL, the size and a newline, then a line "hash:size" per chunk. The
  // NUL is added as a one-character string because a "\0" inside a literal would end the text
  // there.
  buildText += "bin/app" + std::string(1, '\0') + "15\n" + hSmall + ":15\n";
  for (const char* z : {"data/z1", "data/z2"}) {
    // For data/z1 this gives the path, NUL, "20971520", then a line ending in ":16777216" and a
    // line ending in ":4194304". The records must follow the order of the files in the manifest,
    // or the hash differs.
    buildText += z + std::string(1, '\0') + std::to_string(20 * MiB) + "\n";
    buildText +=
        h16 + ":" + std::to_string(16 * MiB) + "\n" + h4 + ":" + std::to_string(4 * MiB) + "\n";
  }
  // An empty file has a header line and no chunk lines, yet it still counts towards the build id.
  buildText += "empty" + std::string(1, '\0') + "0\n";
  const std::string buildId = b3sum(buildText);

  EXPECT_EQ(doc["build"].asString(), buildId);
  EXPECT_EQ(doc["schema"].asInt(), 1);
  EXPECT_EQ(paths(doc), (std::vector<std::string>{"bin/app", "data/z1", "data/z2", "empty"}));
  const Json::Value& files = doc["files"];
  EXPECT_EQ(files[0]["size"].asUInt64(), 15u);
  EXPECT_EQ(files[0]["chunks"][0]["h"].asString(), hSmall);
  EXPECT_EQ(files[0]["chunks"][0]["n"].asUInt64(), 15u);
  // Equal contents must give equal chunk lists, since cutting and hashing depend on the bytes and
  // not on the path.
  EXPECT_EQ(files[1]["chunks"], files[2]["chunks"]);
  ASSERT_EQ(files[1]["chunks"].size(), 2u);
  EXPECT_EQ(files[1]["chunks"][0]["h"].asString(), h16);
  EXPECT_EQ(files[1]["chunks"][1]["n"].asUInt64(), 4 * MiB);
  // Asked separately because a missing or null member would also report size 0; an empty file must
  // carry a real, empty array.
  EXPECT_TRUE(files[3]["chunks"].isArray());
  EXPECT_EQ(files[3]["chunks"].size(), 0u);
  EXPECT_EQ(files[3]["size"].asUInt64(), 0u);

  const Json::Value& s = doc["stats"];
  EXPECT_EQ(s["files"].asUInt64(), 4u);
  // One chunk for bin/app, two for each of the zero files and none for the empty one: 1 + 2 + 2 +
  // 0 = 5. Three of them differ: the small one, the 16 MiB one and the 4 MiB one.
  EXPECT_EQ(s["chunks"].asUInt64(), 5u);
  EXPECT_EQ(s["unique_chunks"].asUInt64(), 3u);
  // 15 + 2 * 20971520 = 41943055 bytes in the files, of which 15 + 16777216 + 4194304 = 20971535
  // are unique.
  EXPECT_EQ(s["total_bytes"].asUInt64(), 40 * MiB + 15);
  EXPECT_EQ(s["unique_bytes"].asUInt64(), 20 * MiB + 15);
  EXPECT_EQ(stats.files, 4u);
  EXPECT_EQ(stats.chunks, 5u);
  EXPECT_EQ(stats.uniqueChunks, 3u);
  EXPECT_EQ(stats.totalBytes, 40 * MiB + 15);
  EXPECT_EQ(stats.uniqueBytes, 20 * MiB + 15);
  EXPECT_EQ(stats.build, buildId);

  // Written the library's way: jsoncpp re-writing the parsed document gives
  // the same text, and so does the engine's reader and writer.
  EXPECT_EQ(testjson::write(doc), text);
  EXPECT_NE(text.back(), '\n');
  varn::Manifest typed;
  ASSERT_TRUE(varn::parseManifest(text, typed, &err)) << err;
  // Reading into the typed form and writing it again must lose nothing, down to the spacing.
  EXPECT_EQ(varn::writeManifest(typed), text);
  EXPECT_EQ(typed.files.size(), 4u);
  EXPECT_EQ(typed.files[1].chunks[1].size, 4 * MiB);
}

TEST(BuildManifest, SameTreeSameTextWherever) {
  qbtest::TempDir a("mf");
  qbtest::TempDir b("mf");
  for (const auto* d : {&a, &b}) {
    qbtest::writeFile(*d / "x/one.txt", "one");
    // The same arguments fill both trees, so the comparison between them relies on this call
    // giving equal bytes each time.
    qbtest::writeFile(*d / "two.bin", qbtest::randomBytes(3 * MiB, 6));
  }
  // Made in the first tree alone. The texts still have to match, so folders that hold no files
  // leave no trace in a manifest.
  fs::create_directories(a / "only/empty/folders");
  std::string first = varn::buildManifest(a.str());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(varn::buildManifest(a.str()), first);
  EXPECT_EQ(varn::buildManifest(b.str()), first);
  // The same folder spelled differently, with a trailing slash and by way of "x/..", must not
  // change the listed paths or the build id.
  EXPECT_EQ(varn::buildManifest(a.str() + "/"), first);
  EXPECT_EQ(varn::buildManifest(a.str() + "/x/.."), first);
}

TEST(BuildManifest, SingleFileRoot) {
  qbtest::TempDir dir("mf");
  const std::string data = qbtest::randomBytes(1500000, 2);
  qbtest::writeFile(dir / "sub/tool.bin", data);
  Json::Value doc = build((dir / "sub/tool.bin").string());
  ASSERT_EQ(doc["files"].size(), 1u);
  // With a file as the root there is no folder to be relative to, so the path is the bare file
  // name without "sub/".
  EXPECT_EQ(doc["files"][0]["path"].asString(), "tool.bin");
  EXPECT_EQ(doc["files"][0]["size"].asUInt64(), data.size());
  // The first chunk's hash equals the hash of the whole file, which holds only if the file was
  // left in one piece. At 1500000 bytes it is above the minimum of 1048576, so its size alone does
  // not rule out a cut.
  EXPECT_EQ(doc["files"][0]["chunks"][0]["h"].asString(), b3sum(data));
}

// Paths compare element by element, each element as UTF-16 code units.
TEST(BuildManifest, FileOrder) {
  // The files are created in the order of the first list and must come back in the order of the
  // second. In the first case "B" is below "a", and the element "a" is a prefix of "a-b", so a/x
  // comes before it. Comparing whole strings would put a/x last, because '/' sorts after both '-'
  // and '.'.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> order;
  } cases[] = {
      {{"a/x", "a.txt", "B", "a-b"}, {"B", "a/x", "a-b", "a.txt"}},
      {{"dir-x", "dir/file"}, {"dir/file", "dir-x"}},
      {{"ab", "a/c", "a/b.c/d", "a/b/c"}, {"a/b/c", "a/b.c/d", "a/c", "ab"}},
      // U+FF21 is one unit above the surrogates; U+1F600 is a surrogate pair.
      // In UTF-8 bytes the order would be the other way round.
      {{"\xEF\xBC\xA1", "\xF0\x9F\x98\x80", "\xC3\xA9", "z"},
       {"z", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xEF\xBC\xA1"}},
      // Hidden files and leftovers of interrupted syncs are files like any other.
      {{".hidden", "app.exe.part", "app.exe"}, {".hidden", "app.exe", "app.exe.part"}},
  };
  for (const auto& c : cases) {
    qbtest::TempDir dir("order");
    // Each file holds its own path as content, so none is empty.
    for (const auto& f : c.files) qbtest::writeFile(dir / f, f);
    EXPECT_EQ(paths(build(dir.str())), c.order);
  }
}

TEST(BuildManifest, LinksInTheTree) {
  qbtest::TempDir outside("outside");
  qbtest::writeFile(outside / "target.dat", "bytes behind a link");
  qbtest::writeFile(outside / "folder/inner.txt", "never listed");
  qbtest::TempDir dir("mf");
  qbtest::writeFile(dir / "real.txt", "real");
  fs::create_directories(dir / "lib");
  // The targets lie outside the scanned folder, so their bytes can reach the manifest only through
  // the links.
  fs::create_symlink(outside / "target.dat", dir / "lib/linked.dat");
  fs::create_symlink(outside / "folder", dir / "linked-folder");
  fs::create_symlink(dir / "nowhere", dir / "broken");
  Json::Value doc = build(dir.str());
  // A link to a file is listed under the link's own path with the target's bytes and size. A link
  // to a folder is not entered, and a link to nothing is passed over without failing the build.
  EXPECT_EQ(paths(doc), (std::vector<std::string>{"lib/linked.dat", "real.txt"}));
  EXPECT_EQ(doc["files"][0]["chunks"][0]["h"].asString(), b3sum("bytes behind a link"));
  EXPECT_EQ(doc["files"][0]["size"].asUInt64(), 19u);
}

TEST(BuildManifest, Failures) {
  qbtest::TempDir dir("mf");
  varn::ManifestStats stats;
  // Checked again at the end of the test: none of the failing builds may touch the caller's
  // statistics.
  stats.files = 7;
  std::string err;
  EXPECT_EQ(varn::buildManifest(dir.str() + "/missing/../x", &stats, &err), "");
  // The message repeats the root as it was given, with "missing/.." left in place.
  EXPECT_EQ(err, "path not found: " + dir.str() + "/missing/../x");
  EXPECT_EQ(varn::buildManifest("", &stats, &err), "");
  EXPECT_EQ(err, "path not found: ");

  // Files of the kernel that open, read or size in ways ordinary files cannot.
  struct Case {
    const char* target;
    const char* message;
    const char* reason;
  } cases[] = {
      {"/proc/sys/vm/drop_caches", "cannot open ",
       ": Permission denied"},                                   // write-only, even for root
      {"/proc/self/mem", "read error on ", ""},                  // offset 0 is never mapped
      {"/proc/self/status", "chunk coverage mismatch in ", ""},  // reports size 0, has bytes
  };
  for (const auto& c : cases) {
    qbtest::TempDir tree("mf");
    // A good file that sorts before the link: one unreadable entry must fail the whole build
    // instead of giving a manifest with the rest.
    qbtest::writeFile(tree / "a.txt", "fine");
    fs::create_symlink(c.target, tree / "b.link");
    // Emptied so that the text compared below comes from this build and not from the case before.
    err.clear();
    EXPECT_EQ(varn::buildManifest(tree.str(), &stats, &err), "") << c.target;
    EXPECT_EQ(err, c.message + tree.str() + "/b.link" + c.reason) << c.target;
  }
  EXPECT_EQ(stats.files, 7u);
}

TEST(ManifestText, ParseErrorsAndKey) {
  std::string err;
  // Empty text, cut-off text, a missing value, a bare word, and nesting far past the reader's
  // limit, which has to end in an error and not in an exhausted stack.
  for (const std::string& bad :
       std::vector<std::string>{"", "{", "{\"a\": }", "nope", std::string(5000, '[')}) {
    varn::Manifest keep;
    keep.build = "kept";
    err.clear();
    EXPECT_FALSE(varn::parseManifest(bad, keep, &err)) << bad.substr(0, 10);
    // Searching backwards from position 0 can match at the start only, so this is a test for the
    // prefix. The next check asks that some detail follows it.
    EXPECT_EQ(err.rfind("manifest parse error: ", 0), 0u) << err;
    EXPECT_GT(err.size(), std::string("manifest parse error: ").size());
    EXPECT_EQ(keep.build, "kept");
  }
  // These are valid JSON, so they get the "malformed" message and not the parse error one.
  for (const char* notObject : {"[1]", "\"text\"", "5", "null"}) {
    varn::Manifest m;
    EXPECT_FALSE(varn::parseManifest(notObject, m, &err)) << notObject;
    EXPECT_EQ(err, "malformed manifest: not a JSON object") << notObject;
  }
  EXPECT_EQ(varn::manifestKey("stable"), "channels/stable/manifest.json");
  // The channel name goes into the key as it is: neither the blank nor the slash is escaped or
  // refused.
  EXPECT_EQ(varn::manifestKey("a b/c"), "channels/a b/c/manifest.json");
}

// Members that neither sync nor verification read are taken as they come.
TEST(ManifestText, MembersNotReadOnTheWayBackMayHaveAnyType) {
  const std::string hash(64, 'a');
  varn::Manifest m;
  std::string err;
  // The raw string is closed and opened again around the hash, so the chunk entry itself is valid
  // and just the unread members have wrong types.
  ASSERT_TRUE(varn::parseManifest(
      R"({"schema": 1, "build": 3, "created": "yesterday", "chunker": 7, "stats": "x",
          "files": [{"path": "a", "size": 2, "chunks": [{"h": ")" +
          hash + R"(", "n": 2}]}]})",
      m, &err))
      << err;
  // A number as "build" reads as empty, a text as "created" reads as absent, and a "chunker" that
  // is no object leaves the default limits, as the maximum below shows.
  EXPECT_EQ(m.build, "");
  EXPECT_FALSE(m.created.has_value());
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].chunks[0].hash, hash);
  EXPECT_EQ(m.chunker.max, 16777216u);
}

// The JSON the reader takes and how it reports what it does not: numbers at
// the ends of their ranges, the forms of the engine's JSON reader (comments,
// trailing commas, a byte order mark, text after the document, the last of
// repeated members), escapes, nesting, and where a syntax error stands.
TEST(ManifestText, WhatTheReaderTakes) {
  const std::string h(64, 'a');
  // Left open after "size": so that each case adds its own number and the closing brackets, along
  // with further members if it needs them.
  const std::string oneFile = R"({"schema": 1, "files": [{"path": "a", "chunks": [], "size": )";
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // "" when it is read
    // Called for cases that are read; cases with an expected error pass nullptr here, so err must
    // not be empty for them.
    std::function<void(const varn::Manifest&)> check;
  };
  // Columns count from 1: in the line with [1,,2] the second comma is the 15th character, where a
  // value was due. The case with "files": {} reports the later syntax error, so the whole text is
  // parsed before any member is judged. Nesting of 900 arrays inside the object is read, while
  // 1001 is refused.
  const std::vector<Case> cases = {
      {"numbers at their limits",
       R"({"schema": 1, "created": -9223372036854775808, "files": [{"path": "a",
           "size": 18446744073709551615, "chunks": [{"h": ")" +
           h + R"(", "n": 18446744073709551615}]}]})",
       "",
       [&](const varn::Manifest& m) {
         EXPECT_EQ(*m.created, INT64_MIN);
         ASSERT_EQ(m.files.size(), 1u);
         EXPECT_EQ(m.files[0].size, UINT64_MAX);
         EXPECT_EQ(m.files[0].chunks.at(0).size, UINT64_MAX);
       }},
      {"a size one past the limit", oneFile + "18446744073709551616}]}",
       "malformed manifest: bad size for a", nullptr},
      {"a whole number written as a real", oneFile + "1e3}], \"schema\": 1.0}", "",
       [](const varn::Manifest& m) {
         // The prefix already has "schema": 1, so the 1.0 at the end is the member that counts,
         // and a real without a fraction is taken as an integer. In the same way 1e3 gives 1000.
         EXPECT_EQ(m.schema, 1);
         EXPECT_EQ(m.files.at(0).size, 1000u);
       }},
      {"comments, trailing commas, a byte order mark and text after the document",
       "\xEF\xBB\xBF/* made by hand */ {\"schema\": 1, // one file\n \"files\": [{\"path\": \"a\", "
       "\"size\": 0,},],} and more",
       "", [](const varn::Manifest& m) { EXPECT_EQ(m.files.size(), 1u); }},
      {"the last of repeated members",
       R"({"schema": 1, "files": [1], "files": [{"path": "x", "size": 0, "path": "b"}]})", "",
       [](const varn::Manifest& m) {
         // The first "files" holds a bare number, which would be refused as an entry without a
         // path. Reading succeeds because the second one replaces it.
         ASSERT_EQ(m.files.size(), 1u);
         EXPECT_EQ(m.files[0].path, "b");
       }},
      {"escapes", oneFile + R"(0, "path": "a\u00e9\ud83d\ude00\u0000z\"\\\/\t"}]})", "",
       [](const varn::Manifest& m) {
         // The first seven bytes are "a", two bytes for U+00E9 and four for the surrogate pair
         // joined into one character. The escaped NUL stays in the path as a real byte and does
         // not end it.
         EXPECT_EQ(m.files.at(0).path,
                   std::string("a\xC3\xA9\xF0\x9F\x98\x80", 7) + std::string(1, '\0') + "z\"\\/\t");
       }},
      {"unknown members nested deeply",
       R"({"schema": 1, "x": )" + std::string(900, '[') + std::string(900, ']') + "}", "",
       [](const varn::Manifest& m) { EXPECT_EQ(m.schema, 1); }},
      {"nesting past the limit",
       R"({"x": )" + std::string(1001, '[') + std::string(1001, ']') + "}",
       "manifest parse error: Exceeded stackLimit in readValue().", nullptr},
      {"an element missing", "{\n  \"files\": [1,,2]\n}",
       "manifest parse error: * Line 2, Column 15\n  Syntax error: value, object or array "
       "expected.\n",
       nullptr},
      {"a syntax error after a malformed member", R"({"files": {}, "x": })",
       "manifest parse error: * Line 1, Column 20\n  Syntax error: value, object or array "
       "expected.\n",
       nullptr},
      {"a bad escape", R"({"a": "\q"})",
       "manifest parse error: * Line 1, Column 8\n  Bad escape sequence in string\n", nullptr},
      {"a number out of range", R"({"a": 1e999})",
       "manifest parse error: * Line 1, Column 7\n  '1e999' is not a number.\n", nullptr},
      {"an unterminated string", "{\"a\": \"abc",
       "manifest parse error: * Line 1, Column 7\n  Missing '\"' at the end of a string\n",
       nullptr},
  };
  for (const Case& c : cases) {
    // The checks run inside lambdas that do not know their case; this adds the name to their
    // failure messages.
    SCOPED_TRACE(c.name);
    varn::Manifest m;
    m.build = "untouched";
    std::string err;
    const bool ok = varn::parseManifest(c.text, m, &err);
    if (c.err.empty()) {
      // Stops the test here, because the check after it would look into a manifest that was never
      // filled.
      ASSERT_TRUE(ok) << err;
      c.check(m);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(m.build, "untouched");
    }
  }
}

// Holds the store and two unrelated key pairs, made anew for each test. Tests publish under a
// channel name and load by the same name; the second pair stands for a signer who is not the
// expected one.
class LoadManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    ASSERT_TRUE(varn::generateSigningKeyPair(keys_, &err)) << err;
    ASSERT_TRUE(varn::generateSigningKeyPair(otherKeys_, &err)) << err;
  }
  // Stores the text under the channel's key and, if asked, a signature over exactly these bytes
  // under the same key with ".sig" added. Without signing, a signature stored earlier stays in
  // place, so publishing again under the same channel needs the store cleared first.
  void publish(const std::string& channel, const std::string& text, bool sign) {
    store_.objects[varn::manifestKey(channel)] = text;
    if (sign) {
      std::string sig, err;
      ASSERT_TRUE(varn::signDetached(keys_.secretHex, text, sig, &err)) << err;
      store_.objects[varn::manifestKey(channel) + ".sig"] = sig;
    }
  }
  // An empty key means loading without verification, even if a signature is stored.
  bool load(const std::string& channel, const std::string& key, varn::Manifest& out,
            std::string* err) {
    return varn::loadManifest(&store_, channel, key, out, err);
  }
  vtest::MemoryStore store_;
  varn::SigningKeyPair keys_, otherKeys_;
};

TEST_F(LoadManifest, FromStore) {
  const std::string text = R"({"schema": 1, "channel": "stable", "build": "b1", "files": []})";
  publish("stable", text, true);
  publish("unsigned", R"({"schema": 1, "files": []})", false);
  varn::Manifest m;
  std::string err;
  ASSERT_TRUE(load("stable", "", m, &err)) << err;
  EXPECT_EQ(m.build, "b1");
  ASSERT_TRUE(load("stable", keys_.publicHex, m, &err)) << err;
  ASSERT_TRUE(load("unsigned", "", m, &err)) << err;  // without "channel" it passes
  // The manifest still held channel "stable" from the load before, so an absent channel shows that
  // loading replaces the old contents and does not merge into them.
  EXPECT_FALSE(m.channel.has_value());
  // "build" and "created" are not read by sync or verification: any type loads
  publish("odd", R"({"schema": 1, "build": 3, "created": "noon", "files": []})", false);
  ASSERT_TRUE(load("odd", "", m, &err)) << err;
  EXPECT_EQ(m.build, "");
  EXPECT_FALSE(m.created.has_value());
}

TEST_F(LoadManifest, Refusals) {
  const std::string good = R"({"schema": 1, "channel": "c", "files": []})";
  const std::string h(64, 'c');
  // one file "a" with the given chunk list
  auto withChunks = [](const std::string& chunks) {
    return R"({"schema": 1, "files": [{"path": "a", "size": 1, "chunks": )" + chunks + "}]}";
  };
  // Through the loader the array [1] and a missing "schema" both end as an unsupported schema,
  // although the parser alone calls an array malformed: the schema is judged before the shape of
  // the rest. File entries are numbered from 0 in messages.
  struct Case {
    const char* name;
    std::string text;  // stored manifest ("" = none)
    bool sign;
    std::string key;  // "pub" = our public key, "other" = another key
    // A message ending in a blank is a prefix, with the reader's own detail after it; the others
    // must match in full.
    std::string message;
  } cases[] = {
      {"missing manifest", "", false, "", "get: no such key channels/c/manifest.json"},
      {"unsigned with a key", good, false, "pub",
       "channel 'c' has no signature but verification is required"},
      {"signed by another key", good, true, "other", "signature does not verify"},
      {"not json", "{oops", false, "", "manifest parse error: "},
      {"schema 2", R"({"schema": 2})", false, "", "unsupported manifest schema"},
      {"schema missing", R"({"channel": "c"})", false, "", "unsupported manifest schema"},
      {"schema as text", R"({"schema": "1"})", false, "", "unsupported manifest schema"},
      {"an array", R"([1])", false, "", "unsupported manifest schema"},
      {"other channel", R"({"schema": 1, "channel": "beta"})", false, "",
       "manifest is for channel 'beta', not 'c'"},
      {"channel a number", R"({"schema": 1, "channel": 5})", false, "",
       "malformed manifest: \"channel\" is not a string"},
      {"files an object", R"({"schema": 1, "files": {}})", false, "",
       "malformed manifest: \"files\" is not an array"},
      {"file entry a number", R"({"schema": 1, "files": [1]})", false, "",
       "malformed manifest: file entry 0 has no path"},
      {"path a number", R"({"schema": 1, "files": [{"path": 1}]})", false, "",
       "malformed manifest: file entry 0 has no path"},
      {"no path", R"({"schema": 1, "files": [{"path": "a", "size": 0}, {"size": 1}]})", false, "",
       "malformed manifest: file entry 1 has no path"},
      {"negative size", R"({"schema": 1, "files": [{"path": "a", "size": -1}]})", false, "",
       "malformed manifest: bad size for a"},
      {"no size", R"({"schema": 1, "files": [{"path": "a", "chunks": []}]})", false, "",
       "malformed manifest: bad size for a"},
      {"chunks an object", withChunks("{}"), false, "", "malformed manifest: bad chunk list for a"},
      {"fractional n", withChunks(R"([{"h": ")" + h + R"(", "n": 1.5}])"), false, "",
       "malformed manifest: bad chunk entry in a"},
      {"no n", withChunks(R"([{"h": ")" + h + R"("}])"), false, "",
       "malformed manifest: bad chunk entry in a"},
      {"h a list", withChunks(R"([{"h": [], "n": 1}])"), false, "",
       "malformed manifest: bad chunk entry in a"},
      {"no h", withChunks(R"([{"n": 1}])"), false, "", "malformed manifest: bad chunk entry in a"},
      {"h not hex", withChunks(R"([{"h": ")" + std::string(64, 'x') + R"(", "n": 1}])"), false, "",
       "malformed manifest: bad chunk entry in a"},
      {"h upper case", withChunks(R"([{"h": ")" + std::string(64, 'C') + R"(", "n": 1}])"), false,
       "", "malformed manifest: bad chunk entry in a"},
      {"h short", withChunks(R"([{"h": ")" + std::string(63, 'c') + R"(", "n": 1}])"), false, "",
       "malformed manifest: bad chunk entry in a"},
      {"chunk a text", withChunks(R"(["x"])"), false, "",
       "malformed manifest: bad chunk entry in a"},
  };
  for (const auto& c : cases) {
    // Removes the manifest and signature of the case before; a leftover ".sig" would change the
    // outcome of the unsigned case.
    store_.objects.clear();
    if (!c.text.empty()) publish("c", c.text, c.sign);
    std::string key = c.key == "pub"     ? keys_.publicHex
                      : c.key == "other" ? otherKeys_.publicHex
                                         : c.key;
    varn::Manifest m;
    // A refused load must leave the caller's manifest as it was, whichever check refused it.
    m.build = "untouched";
    std::string err;
    EXPECT_FALSE(load("c", key, m, &err)) << c.name;
    EXPECT_EQ(err.substr(0, c.message.size()), c.message) << c.name << ": " << err;
    if (c.message.back() != ' ') {
      EXPECT_EQ(err, c.message) << c.name;
    }
    EXPECT_EQ(m.build, "untouched") << c.name;
  }
}

// The signature is checked on the bytes as stored, before anything is parsed;
// without a key a signature is neither fetched nor checked.
TEST_F(LoadManifest, SignatureBeforeParsing) {
  publish("c", R"({"schema": 1, "channel": "c"})", true);
  // The same JSON with one blank added at the end. It would parse to the same values, but the
  // signed bytes are different, so it is refused.
  store_.objects[varn::manifestKey("c")] = R"({"schema": 1, "channel": "c"} )";
  varn::Manifest m;
  std::string err;
  EXPECT_FALSE(load("c", keys_.publicHex, m, &err));
  EXPECT_EQ(err, "signature does not verify");
  // Not even valid JSON, and still the signature is what gets reported, not a parse error.
  store_.objects[varn::manifestKey("c")] = "{broken";
  EXPECT_FALSE(load("c", keys_.publicHex, m, &err));
  EXPECT_EQ(err, "signature does not verify");
  // Forgets the earlier requests, so the list compared below holds those of the next load alone.
  // The old ".sig" is still stored and must not be asked for.
  store_.gets.clear();
  store_.objects[varn::manifestKey("c")] = R"({"schema": 1})";
  EXPECT_TRUE(load("c", "", m, &err)) << err;
  EXPECT_EQ(store_.gets, (std::vector<std::string>{"channels/c/manifest.json"}));
  // The stored signature does not fit the text either, but a key that cannot be read is reported
  // as such.
  EXPECT_FALSE(load("c", "not hex", m, &err));
  EXPECT_EQ(err, "bad public key");
}

TEST_F(LoadManifest, BuiltManifestLoads) {
  qbtest::TempDir dir("mf");
  qbtest::writeFile(dir / "a/b.txt", "content");
  std::string text = varn::buildManifest(dir.str());
  ASSERT_FALSE(text.empty());
  publish("fresh", text, true);
  varn::Manifest m;
  std::string err;
  // A built manifest names no channel, so it loads under whichever channel it is published to,
  // here "fresh".
  ASSERT_TRUE(load("fresh", keys_.publicHex, m, &err)) << err;
  EXPECT_EQ(m.files[0].path, "a/b.txt");
  EXPECT_EQ(varn::writeManifest(m), text);
}

}  // namespace
