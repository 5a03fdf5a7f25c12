// Reading sync descriptors.
#include <gtest/gtest.h>

#include "varn/core.h"
#include "varn/descriptor.h"

namespace {

// The tests feed JSON texts to parseSyncDescriptor and check the two manifest links, the chunk map
// and the error text. Together they fix its contract: success sets both links and merges chunk
// links into the caller's map, while failure leaves all of these as they were. The comma
// expression runs coreInit during static initialisation, before any test starts.
const bool kInit = (varn::coreInit(), true);

// Chunk hashes are 64 hex digits, so a repeated letter gives a key of the right shape that is easy
// to tell apart.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

using Map = std::map<std::string, std::string>;

TEST(ParseSyncDescriptor, TakesTheLinksOut) {
  const std::string text = R"({
  "build" : "0123",
  "channel" : "stable",
  "chunks" : { ")" + kA + R"(" : "http://s/a", ")" +
                           kB + R"(" : "http://s/b" },
  "created" : 1700000000,
  "manifest_sig_url" : "http://s/m.sig",
  "manifest_url" : "http://s/m"
})";
  std::string manifest, sig, err;
  Map chunks;
  ASSERT_TRUE(varn::parseSyncDescriptor(text, &manifest, &sig, chunks, &err)) << err;
  EXPECT_EQ(manifest, "http://s/m");
  EXPECT_EQ(sig, "http://s/m.sig");
  EXPECT_EQ(chunks, (Map{{kA, "http://s/a"}, {kB, "http://s/b"}}));

  // the links may be left out of the call
  Map again;
  // A fresh map is used so that the comparison shows what this call filled in, not what the first
  // call left behind.
  ASSERT_TRUE(varn::parseSyncDescriptor(text, nullptr, nullptr, again, &err)) << err;
  EXPECT_EQ(again, chunks);
}

TEST(ParseSyncDescriptor, MissingMembersGiveEmptyLinks) {
  struct Case {
    std::string text;
    std::string manifest, sig;
    Map chunks;
  } cases[] = {
      {"{}", "", "", {}},
      {R"({"manifest_url": "http://s/m"})", "http://s/m", "", {}},
      {R"({"manifest_url": "http://s/m", "chunks": {}})", "http://s/m", "", {}},
      {R"({"manifest_sig_url": "http://s/m.sig", "chunks": {")" + kA + R"(": "u"}})",
       "",
       "http://s/m.sig",
       {{kA, "u"}}},
      // members that readers do not use are not looked at
      {R"({"manifest_url": "u", "build": 7, "created": "x", "channel": []})", "u", "", {}},
  };
  for (const auto& c : cases) {
    // The strings start as "old" to show that a missing member sets its link to empty instead of
    // leaving the earlier value.
    std::string manifest = "old", sig = "old", err;
    Map chunks;
    ASSERT_TRUE(varn::parseSyncDescriptor(c.text, &manifest, &sig, chunks, &err)) << c.text << err;
    EXPECT_EQ(manifest, c.manifest) << c.text;
    EXPECT_EQ(sig, c.sig) << c.text;
    EXPECT_EQ(chunks, c.chunks) << c.text;
  }
}

// Chunk links are merged into the map: an existing hash takes the new link, a new hash is added,
// and keys the descriptor does not mention stay.
TEST(ParseSyncDescriptor, KeepsEntriesAlreadyInTheMap) {
  Map chunks{{kA, "old-a"}, {"other", "old-other"}};
  const std::string text = R"({"chunks": {")" + kA + R"(": "new-a", ")" + kB + R"(": "new-b"}})";
  ASSERT_TRUE(varn::parseSyncDescriptor(text, nullptr, nullptr, chunks));
  EXPECT_EQ(chunks, (Map{{kA, "new-a"}, {kB, "new-b"}, {"other", "old-other"}}));
}

// Several cases hold valid parts before the bad one. In the last, the link of kA is fine and only
// that of kB is a number, yet kA must not appear in the map, so nothing may be handed over until
// the whole text has been checked.
TEST(ParseSyncDescriptor, RefusesWhatIsNotADescriptorAndChangesNothing) {
  struct Case {
    std::string text;
    std::string message;  // whole message, or its beginning when it ends in ": "
  } cases[] = {
      {"", "manifest parse error: "},
      {"{\"manifest_url\": ", "manifest parse error: "},
      {"not json", "manifest parse error: "},
      {"[1, 2]", "sync descriptor is not a JSON object"},
      {"\"text\"", "sync descriptor is not a JSON object"},
      {"42", "sync descriptor is not a JSON object"},
      {R"({"manifest_url": 5})", "sync descriptor \"manifest_url\" is not a text"},
      {R"({"manifest_url": "u", "manifest_sig_url": {}})",
       "sync descriptor \"manifest_sig_url\" is not a text"},
      {R"({"manifest_url": "u", "chunks": ["x"]})", "sync descriptor \"chunks\" is not an object"},
      {R"({"manifest_url": "u", "chunks": "x"})", "sync descriptor \"chunks\" is not an object"},
      {R"({"manifest_url": "u", "chunks": {")" + kA + R"(": "u", ")" + kB + R"(": 3}})",
       "sync descriptor link of chunk " + kB + " is not a text"},
  };
  for (const auto& c : cases) {
    std::string manifest = "old", sig = "old", err;
    Map chunks{{"kept", "x"}};
    EXPECT_FALSE(varn::parseSyncDescriptor(c.text, &manifest, &sig, chunks, &err)) << c.text;
    if (c.message.ends_with(": ")) {
      // A search with rfind from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.text << " -> " << err;
      EXPECT_GT(err.size(), c.message.size()) << "the reader's report follows";
    } else {
      EXPECT_EQ(err, c.message) << c.text;
    }
    EXPECT_EQ(manifest, "old") << c.text;
    EXPECT_EQ(sig, "old") << c.text;
    EXPECT_EQ(chunks, (Map{{"kept", "x"}})) << c.text;
  }
}

}  // namespace
