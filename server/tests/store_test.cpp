// The data-directory store: name and path rules, the atomic write (also with
// two writers of one document at once), the locked read-change-write, record
// listings and the stored JSON style.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "exchange/http_types.h"
#include "qbtest/qbtest.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace {

using server::fs::path;

// One input and the verdict expected for it. The rule tests for names and for relative paths share
// this type, so in the path test the field called name holds a path.
struct NameCase {
  std::string name;
  bool valid;
};

// The table pins both sides of each limit. 128 characters pass and 129 do not. Reserved device
// names are refused in either case and also with an extension ("con.json", "Com1.tar"), but a
// longer word that merely starts with one passes ("console", "con-x"), as do COM0, LPT0 and COM10,
// because just one digit from 1 to 9 makes a port name. "..." is a plain name, unlike "." and
// "..".
TEST(ServerStoreNames, NameRule) {
  const std::vector<NameCase> cases = {
      {"", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), true},
      {"a b", false},
      {"a/b", false},
      {"\xc3\xa4", false},
      {"a\\b", false},
      {".", false},
      {"..", false},
      {"CON", false},
      {"con.json", false},
      {"Com1.tar", false},
      {"lpt9", false},
      {"...", true},
      {".hidden", true},
      {"COM10", true},
      {"LPT0", true},
      {"COM0", true},
      {"con-x", true},
      {"console", true},
      {"web_build-1.2", true},
  };
  for (const NameCase& c : cases) {
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, and the message tells which
    // input failed.
    EXPECT_EQ(server::isValidName(c.name), c.valid) << "name '" << c.name << "'";
  }
}

// Unlike names, paths may hold UTF-8 text beyond ASCII, but it must be well formed. The segment
// rules apply anywhere in the path: "aux/x" fails on its first segment and "x/nul.txt" on its
// last. Some literals are split after a hex escape because the escape would otherwise swallow the
// next letter: "\x9f" followed by "e" would be read as the single value 0x9fe.
TEST(ServerStoreNames, SafeRelativePaths) {
  const std::vector<NameCase> cases = {
      {"bin/app.exe", true},
      {"Spiel/Gr\xc3\xbc\xc3\x9f"
       "e.txt",
       true},
      {"/bin", false},
      {"bin/", false},
      {"bin//app", false},
      {"./app", false},
      {"a/../b", false},
      {"a\\b", false},
      {"C:/x", false},
      {"bin/app.exe:stream", false},
      {"bin/ app", false},
      {"bin/app ", false},
      {"bin/app.", false},
      {"aux/x", false},
      {"x/nul.txt", false},
      {"a\x01"
       "b",
       false},
      {"a\x7f"
       "b",
       false},
      {"a?b", false},
      {"\xc0\x80", false},      // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\x80", false},          // lone continuation byte
      {"ab\xc3", false},        // lead byte at the end
      {std::string(1025, 'a'), false},
      {std::string(1024, 'a'), true},
      {"", false},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(server::isSafeRelativePath(c.name), c.valid) << "path '" << c.name << "'";
  }
  // The depth limit is tested apart from the length limit. 32 segments of one letter with 31
  // slashes make 63 characters, far below 1024, so the refusal of the 33rd segment can come from
  // the count alone.
  std::string segments32, segments33;
  for (int i = 0; i < 32; ++i) segments32 += (i ? "/d" : "d");
  segments33 = segments32 + "/d";
  EXPECT_TRUE(server::isSafeRelativePath(segments32));
  EXPECT_FALSE(server::isSafeRelativePath(segments33));
}

TEST(ServerStoreText, SegmentRoutes) {
  std::string segment;
  // With an empty suffix the segment is whatever follows the prefix. It must not be empty and must
  // hold no slash, which is why the three paths after this one fail.
  EXPECT_TRUE(server::matchSegmentRoute("/api/channels/web", "/api/channels/", "", &segment));
  EXPECT_EQ(segment, "web");
  // The output pointer may be left out when a caller needs just the yes or no.
  EXPECT_FALSE(server::matchSegmentRoute("/api/channels/", "/api/channels/", ""));
  EXPECT_FALSE(server::matchSegmentRoute("/api/channels/web/", "/api/channels/", ""));
  EXPECT_FALSE(server::matchSegmentRoute("/api/channels/web/promote", "/api/channels/", ""));
  EXPECT_TRUE(
      server::matchSegmentRoute("/api/builds/b1/files", "/api/builds/", "/files", &segment));
  EXPECT_EQ(segment, "b1");
  // Prefix and suffix both match here, but they take up the whole text: 12 characters of
  // "/api/builds/" and 6 of "/files" out of 18, which leaves an empty segment.
  EXPECT_FALSE(server::matchSegmentRoute("/api/builds//files", "/api/builds/", "/files"));
  EXPECT_FALSE(server::matchSegmentRoute("/api/builds/a/b/files", "/api/builds/", "/files"));
  EXPECT_FALSE(server::matchSegmentRoute("/API/builds/a/files", "/api/builds/", "/files"));
}

TEST(ServerStoreText, FieldsArraysAndTimes) {
  // An overlong field is cut to its first 256 characters and not refused.
  EXPECT_EQ(server::sanitizeField(std::string(300, 'x')), std::string(256, 'x'));
  EXPECT_EQ(server::sanitizeField("a\tb\nc"), "a b c");
  // Bytes from 0x7f up stay as they are. Only the tab and the newline of the case before became
  // spaces, one for one.
  EXPECT_EQ(server::sanitizeField("caf\xc3\xa9\x7f"), "caf\xc3\xa9\x7f");

  Json::Value list(Json::arrayValue);
  list.append("a");
  list.append("b");
  list.append("a");
  // Both copies of "a" must go, not just the first one found.
  Json::Value without = server::jsonArrayWithout(list, "a");
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].asString(), "b");
  EXPECT_TRUE(server::jsonArrayContains(list, "b"));
  EXPECT_FALSE(server::jsonArrayContains(list, "c"));
  // A null value stands for a field that is absent: it contains nothing, and taking an item out of
  // it still gives an array, so callers need no check of their own.
  EXPECT_FALSE(server::jsonArrayContains(Json::Value(), "a"));
  EXPECT_TRUE(server::jsonArrayWithout(Json::Value(), "a").isArray());

  EXPECT_EQ(server::formatIsoTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(server::formatIsoTime(1741338902), "2025-03-07T09:15:02Z");
  // 20 is the fixed length of the form above: 10 for the date, 1 for the T, 8 for the time and 1
  // for the Z.
  EXPECT_EQ(server::isoTimeNow().size(), 20u);
  EXPECT_TRUE(server::isSnapshotName("snap-20250307-091502"));
  EXPECT_FALSE(server::isSnapshotName("snap-2025"));
}

// JsonCpp itself throws when a string is asked for a member or an array is converted to text.
// These helpers turn such a mismatch into null, empty text or false, so a document of the wrong
// shape cannot abort a request.
TEST(ServerStoreText, ReadsOfOddDocumentsNeverThrow) {
  Json::Value text("just text");
  EXPECT_TRUE(server::member(text, "role").isNull());
  Json::Value doc(Json::objectValue);
  doc["list"] = Json::Value(Json::arrayValue);
  doc["flag"] = "true";
  EXPECT_EQ(server::asText(server::member(doc, "list")), "");
  // The text "true" is not the boolean true: a flag must have the JSON type, so a mistyped one
  // reads as off.
  EXPECT_FALSE(server::asFlag(server::member(doc, "flag")));
  EXPECT_TRUE(server::asFlag(Json::Value(true)));
}

// The order of the members matters. They are built from top to bottom, so the folder must exist
// before the paths derived from it, and the clock offset before the store whose clock reads it.
class ServerStoreFiles : public ::testing::Test {
 protected:
  qbtest::TempDir temp_{"store"};
  const server::DataPaths paths_{temp_.path() / "data"};
  // The store's view of the wall clock, which a test may move ahead.
  std::atomic<std::int64_t> clockOffset_{0};
  // The clock adds the offset anew on each call, so a test can shift the store's time in the
  // middle of its run. The files' own timestamps still come from the real clock.
  server::DocumentStore docs_{
      [this] { return std::int64_t(std::time(nullptr)) + clockOffset_.load(); }};
};

TEST_F(ServerStoreFiles, AtomicWriteMakesFoldersModesAndLeavesNoTemporaryFile) {
  path doc = paths_.users() / "alice.json";
  ASSERT_TRUE(server::writeFileAtomic(doc, std::string("first")));
  // The second write goes over a file that is already there, so the mode checked below must come
  // from this write and not from the first one.
  ASSERT_TRUE(server::writeFileAtomic(doc, std::string("second"), server::kSecretFileMode));
  EXPECT_EQ(qbtest::readFile(doc), "second");

  struct stat st {};
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(paths_.root().c_str(), &st), 0);
  // The data root is to be open to its owner alone, whatever mode was asked for the document.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::vector<std::string> names;
  for (const auto& entry : server::fs::directory_iterator(paths_.users())) {
    names.push_back(entry.path().filename().string());
  }
  // Comparing the whole list proves two things at once: the document is there and nothing else is
  // left beside it.
  EXPECT_EQ(names, std::vector<std::string>{"alice.json"});
}

TEST_F(ServerStoreFiles, FailedWriteKeepsTheTargetAndRemovesItsTemporaryFile) {
  path folder = paths_.root() / "channels";
  ASSERT_TRUE(server::writeFileAtomic(folder / "web.json", std::string("old")));
  // The target's name is taken by a folder that holds a file: the rename
  // must fail.
  path blocked = folder / "blocked.json";
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there, when its temporary file already exists.
  qbtest::writeFile(blocked / "inside", "x");
  EXPECT_FALSE(server::writeFileAtomic(blocked, std::string("new")));
  EXPECT_TRUE(server::fs::is_directory(blocked));
  std::size_t entries = 0;
  for (const auto& entry : server::fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  // The two are web.json and the folder blocked.json. The iterator does not descend, so the file
  // inside that folder is not counted.
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
  EXPECT_EQ(qbtest::readFile(folder / "web.json"), "old");
}

// The contents differ in both letter and length, so a cut-off, mixed or half-replaced document
// equals neither of them and counts as a bad read.
TEST_F(ServerStoreFiles, TwoWritersOfOneDocumentNeverLeaveItTornOrMixed) {
  path doc = paths_.channels() / "web.json";
  const std::string a(200000, 'a');
  const std::string b(300000, 'b');
  // The document must exist before the reader starts, or its first reads would find no content and
  // count as bad.
  ASSERT_TRUE(server::writeFileAtomic(doc, a));

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<int> badReads{0};
  auto writer = [&](const std::string& content) {
    for (int i = 0; i < 150; ++i) {
      if (!server::writeFileAtomic(doc, content)) ++failures;
    }
  };
  std::thread reader([&] {
    while (!stop) {
      std::string seen = qbtest::readFile(doc);
      if (seen != a && seen != b) ++badReads;
    }
  });
  std::thread w1(writer, a);
  std::thread w2(writer, b);
  w1.join();
  w2.join();
  // The reader is stopped after both writers have ended, so it reads throughout the time they
  // write. It is joined before the counters are checked.
  stop = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(badReads, 0);
  std::string last = qbtest::readFile(doc);
  EXPECT_TRUE(last == a || last == b);
  std::size_t entries = 0;
  for (const auto& entry : server::fs::directory_iterator(paths_.channels())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "temporary files were left behind";
}

// Reading and writing must happen under one lock. Otherwise two threads could both read 41 and
// both store 42, and the total would fall short of 3 times 200.
TEST_F(ServerStoreFiles, ConcurrentReadChangeWriteLosesNoUpdate) {
  path doc = paths_.users() / "counter.json";
  auto bump = [&] {
    for (int i = 0; i < 200; ++i) {
      // A failing ASSERT returns from the lambda and so ends just this thread's loop. The total
      // checked at the end then falls short as well.
      ASSERT_EQ(docs_.changeOrMake(doc,
                                   [](Json::Value& d) {
                                     // The first edit finds no document yet and gets a value that
                                     // is not an object, so it has to make one before it counts.
                                     if (!d.isObject()) d = Json::Value(Json::objectValue);
                                     d["count"] = d.get("count", 0).asInt() + 1;
                                     return server::Edit::kStore;
                                   }),
                server::Changed::kStored);
    }
  };
  std::thread t1(bump), t2(bump), t3(bump);
  t1.join();
  t2.join();
  t3.join();
  Json::Value stored;
  ASSERT_TRUE(docs_.load(doc, stored));
  EXPECT_EQ(stored["count"].asInt(), 600);
}

// A change that may make its document makes it only where there is none:
// one that is there but does not read is never handed to the edit, and
// stays as it is, whatever is in its place.
TEST_F(ServerStoreFiles, AChangeNeverMakesADocumentOverOneThatDoesNotRead) {
  // One thing that can stand in the document's place, how to put it there, and the reason expected
  // inside the problem text.
  struct Case {
    std::string what;
    std::function<void(const path&)> make;
    std::string reason;
  };
  // The first text has 8 characters, so the parser misses the rest at column 9, one past the end.
  // The 100 brackets go beyond the 64 levels allowed. The pipe must be recognised by its type:
  // opening one for reading waits for a writer, and the test would hang.
  const std::vector<Case> cases = {
      {"text that is no JSON", [](const path& p) { qbtest::writeFile(p, "{\"a\": 1,"); },
       "not JSON at line 1, column 9: Missing '}' or object member name"},
      {"an array", [](const path& p) { qbtest::writeFile(p, "[1]"); }, "it is not a JSON object"},
      {"too deep", [](const path& p) { qbtest::writeFile(p, std::string(100, '[')); },
       "nested deeper than 64 levels"},
      {"a folder", [](const path& p) { server::fs::create_directories(p / "x"); },
       "it is a folder"},
      {"a pipe", [](const path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
  };
  docs_.shareLocks(paths_.root());
  const path doc = paths_.users() / "carol.json";
  server::makeFolders(paths_.users());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before may have left a folder with content, which a plain remove would refuse.
    server::fs::remove_all(doc);
    c.make(doc);
    // Content is compared for regular files alone. Reading the pipe here would block, and a folder
    // has no text, so both leave this empty and skip the comparison below.
    const std::string before =
        server::fs::is_regular_file(doc) ? qbtest::readFile(doc) : std::string();
    bool edited = false;
    server::ChangeOptions options;
    options.make = true;
    const server::ChangeResult result = docs_.changeDocument(
        doc,
        [&](Json::Value& d) {
          edited = true;
          d = Json::Value(Json::objectValue);
          return server::Edit::kStore;
        },
        options);
    EXPECT_EQ(result.outcome, server::Changed::kUnreadable);
    EXPECT_EQ(result.problem,
              "users/carol.json cannot be read (" + c.reason + ") - fix or remove it");
    EXPECT_FALSE(edited);
    if (!before.empty()) {
      EXPECT_EQ(qbtest::readFile(doc), before);
    }
    // A read tells it from a missing one too.
    EXPECT_NE(docs_.read(doc).state, server::StoredDocument::State::kAbsent);
  }
  server::fs::remove_all(doc);
  // With the obstacle gone the same document is made, so the refusals above came from what was in
  // its place and not from the path.
  EXPECT_EQ(docs_.changeOrMake(doc,
                               [](Json::Value& d) {
                                 d = Json::Value(Json::objectValue);
                                 return server::Edit::kStore;
                               }),
            server::Changed::kStored);
}

// The version a change must find is checked under the document's lock: of
// writers that all name the version they read, only the first changes it.
TEST_F(ServerStoreFiles, AChangeNamingAnOutdatedVersionChangesNothing) {
  // The document starts with n at 0 and writer i stores i + 1, so whichever writer wins, the
  // content differs from the start and the version must change.
  const path doc = paths_.channels() / "web.json";
  Json::Value start(Json::objectValue);
  start["n"] = 0;
  ASSERT_TRUE(docs_.put(doc, start));
  const std::string first = docs_.read(doc).version;
  // The version follows from the stored bytes alone, so anyone who has the file's text can work it
  // out.
  EXPECT_EQ(first, server::documentVersion(qbtest::readFile(doc)));
  EXPECT_EQ(first.size(), 12u);

  constexpr int kWriters = 8;
  std::atomic<int> stored{0}, outdated{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, i] {
      server::ChangeOptions options;
      // One match in the list is enough: "other" fits nothing, and the change still goes through
      // for the first writer.
      options.expected.versions = {"other", first};
      const server::ChangeResult r = docs_.changeDocument(
          doc,
          [&](Json::Value& d) {
            d["n"] = i + 1;
            return server::Edit::kStore;
          },
          options);
      if (r.outcome == server::Changed::kStored) ++stored;
      if (r.outcome == server::Changed::kOutdated) ++outdated;
    });
  }
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(stored.load(), 1);
  // The other 7 find the winner's version under the lock and are told so, which sets them apart
  // from a failed write.
  EXPECT_EQ(outdated.load(), kWriters - 1);
  const std::string now = docs_.read(doc).version;
  EXPECT_EQ(now, server::documentVersion(qbtest::readFile(doc)));
  EXPECT_NE(now, first);

  // "*" takes any version of a document that is there, and none of one that is not.
  server::ChangeOptions any;
  any.expected.anyVersion = true;
  // An edit that keeps the document shows that the version check passed without writing anything.
  auto keep = [](Json::Value&) { return server::Edit::kKeep; };
  EXPECT_EQ(docs_.changeDocument(doc, keep, any).outcome, server::Changed::kKept);
  EXPECT_EQ(docs_.changeDocument(paths_.channels() / "gone.json", keep, any).outcome,
            server::Changed::kOutdated);
}

TEST_F(ServerStoreFiles, ListingsTakeOnlyJsonFiles) {
  path users = paths_.users();
  // Just the first name counts: the ending must be the last one and in lower case.
  for (const char* name : {"alice.json", "alice.json.tmp", "notes.txt", "ALICE.JSON"}) {
    qbtest::writeFile(users / name, "{}");
  }
  // A folder is left out even when its name ends like a record's.
  server::fs::create_directories(users / "x.json");
  std::vector<path> records = docs_.list(users);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].filename(), "alice.json");
  EXPECT_TRUE(docs_.list(paths_.root() / "missing").empty());
}

TEST_F(ServerStoreFiles, JsonDocumentsAreStyledAndLoadBack) {
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = "alice";
  doc["groups"] = Json::Value(Json::arrayValue);
  doc["channels"].append("web");
  path file = paths_.users() / "alice.json";
  ASSERT_TRUE(docs_.put(file, doc));
  // Keys come out sorted, not in the order they were set above, so equal documents give equal
  // bytes. An empty array stays on its line, and the text ends with a newline.
  EXPECT_EQ(qbtest::readFile(file),
            "{\n\t\"channels\" : \n\t[\n\t\t\"web\"\n\t],\n\t\"groups\" : [],\n"
            "\t\"name\" : \"alice\",\n\t\"schema_version\" : 1\n}\n");
  Json::Value back;
  ASSERT_TRUE(docs_.load(file, back));
  EXPECT_EQ(back, doc);

  qbtest::writeFile(paths_.users() / "broken.json", "{not json");
  EXPECT_FALSE(docs_.load(paths_.users() / "broken.json", back));
  EXPECT_FALSE(docs_.load(paths_.users() / "missing.json", back));
}

TEST_F(ServerStoreFiles, ReadsFollowEveryChangeOfDocumentsAndFolders) {
  path doc = paths_.channels() / "web.json";
  ASSERT_TRUE(server::writeFileAtomic(doc, std::string("{\"build\":\"b1\"}")));
  // Old enough to be kept in memory after this read: the store's clock is
  // two seconds ahead while it reads, then back to the true time.
  clockOffset_ = 2;
  ASSERT_EQ(docs_.list(paths_.channels()).size(), 1u);
  auto first = docs_.loadShared(doc);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["build"].asString(), "b1");
  // This compares the pointers and not the contents: the same object must come back, which shows
  // that the document was not parsed again.
  EXPECT_EQ(docs_.loadShared(doc), first) << "an unchanged document is parsed once";
  clockOffset_ = 0;

  // Replaced atomically with a document of the same size.
  ASSERT_TRUE(server::writeFileAtomic(doc, std::string("{\"build\":\"b2\"}")));
  // The size is the same as before, so a check of sizes alone would still return b1.
  EXPECT_EQ((*docs_.loadShared(doc))["build"].asString(), "b2");
  // Rewritten in place, same size again, right after being read.
  qbtest::writeFile(doc, "{\"build\":\"b3\"}");
  EXPECT_EQ((*docs_.loadShared(doc))["build"].asString(), "b3");
  Json::Value copy;
  ASSERT_TRUE(docs_.load(doc, copy));
  EXPECT_EQ(copy["build"].asString(), "b3");
  qbtest::writeFile(doc, "{broken");
  // A document that no longer parses gives an empty pointer, not the last good content.
  EXPECT_FALSE(docs_.loadShared(doc));
  server::fs::remove(doc);
  EXPECT_FALSE(docs_.loadShared(doc));

  // Listings see every file that comes and goes.
  qbtest::writeFile(paths_.channels() / "a.json", "{}");
  qbtest::writeFile(paths_.channels() / "b.json", "{}");
  // web.json was removed above, so two is right. The folder was already listed once at the start,
  // and a remembered listing would still show the old file.
  EXPECT_EQ(docs_.list(paths_.channels()).size(), 2u);
  server::fs::remove(paths_.channels() / "a.json");
  auto left = docs_.list(paths_.channels());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].filename(), "b.json");
}

TEST_F(ServerStoreFiles, RecordFoldersAndErrorAnswer) {
  paths_.createRecordFolders();
  for (const std::string& folder : server::DataPaths::recordFolders()) {
    EXPECT_TRUE(server::fs::is_directory(paths_.root() / folder)) << folder;
  }
  server::Response r = server::jsonError(404, "channel not found");
  EXPECT_EQ(r.status, 404);
  // Error bodies are compact, without the tabs and line breaks of stored documents.
  EXPECT_EQ(r.body, "{\"error\":\"channel not found\"}");
  EXPECT_NE(r.contentType.find("application/json"), std::string::npos);
}

}  // namespace
