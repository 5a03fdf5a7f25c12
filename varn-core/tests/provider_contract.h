// The contract every StorageProvider keeps, as one suite that each store
// instantiates with a factory for a fresh provider on a fresh, empty bucket:
//
//   using varntest::ProviderContract;
//   INSTANTIATE_TEST_SUITE_P(MyStore, ProviderContract,
//                            ::testing::Values(varntest::ProviderFactory{"mystore", make}),
//                            varntest::providerFactoryName);
//
// The checks use only the interface, so they hold for wrappers too: sizes are
// the stored sizes, which a wrapper may make larger than what was put, so they
// are compared between head and list, never with the length of the input.
// Include this header in one source file of a test program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/qbtest.h"
#include "varn/storage.h"

namespace varntest {

// One store to run the suite against. make is called anew for every test, so no test sees objects
// left by another.
struct ProviderFactory {
  std::string name;  // letters, digits and "_" (a test name)
  std::function<std::unique_ptr<varn::StorageProvider>()> make;
};

// googletest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
inline void PrintTo(const ProviderFactory& factory, std::ostream* os) { *os << factory.name; }

// Gives the last part of the test's name, as in Prefixed/ProviderContract.RemoveDeletes/moto, so
// names must differ within one instantiation.
inline std::string providerFactoryName(const ::testing::TestParamInfo<ProviderFactory>& info) {
  return info.param.name;
}

class ProviderContract : public ::testing::TestWithParam<ProviderFactory> {
 protected:
  void SetUp() override {
    store_ = GetParam().make();
    // A fatal failure in SetUp keeps googletest from running the test body, which is why the tests
    // can use store_ without checking it.
    ASSERT_TRUE(store_) << "the factory made no provider";
  }

  // A failed get is recorded but does not end the test; the caller receives whatever out holds and
  // goes on.
  std::string getOrFail(const std::string& key) {
    std::string out, err;
    EXPECT_TRUE(store_->get(key, out, &err)) << key << ": " << err;
    return out;
  }

  // Turns a listing into a map of key to stored size. The map sorts by key, so callers need not
  // care in which order the store lists.
  std::map<std::string, std::int64_t> listed(const std::string& prefix) {
    std::vector<varn::ObjectInfo> entries;
    std::string err;
    EXPECT_TRUE(store_->list(prefix, entries, &err)) << err;
    std::map<std::string, std::int64_t> out;
    for (const auto& e : entries) {
      // emplace reports false for a key already in the map, so an object listed twice, say at a
      // page boundary, fails here instead of vanishing in the map.
      EXPECT_TRUE(out.emplace(e.key, e.size).second) << "listed twice: " << e.key;
    }
    return out;
  }

  std::unique_ptr<varn::StorageProvider> store_;
};

TEST_P(ProviderContract, PutThenGetGivesTheSameBytes) {
  std::string allBytes;
  for (int i = 0; i < 256; ++i) allBytes.push_back(static_cast<char>(i));
  // The binary object has 256 + 3 + 256 = 515 bytes with zeros at the start and in the middle, so
  // a store that treats contents as a C string would cut it short.
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"empty", ""},
      {"text.txt", "hello, store\n"},
      {"binary.bin", allBytes + std::string(3, '\0') + allBytes},
      {"large.bin", qbtest::randomBytes(3 * 1024 * 1024 + 7, 42)},
  };
  for (const auto& [key, bytes] : objects) {
    std::string err;
    ASSERT_TRUE(store_->put(key, bytes, &err)) << key << ": " << err;
  }
  // Reading starts only after all the puts, so an object damaged by a later put is noticed too.
  for (const auto& [key, bytes] : objects) {
    std::string got = getOrFail(key);
    EXPECT_EQ(got.size(), bytes.size()) << key;
    // Compared as a bool so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(got == bytes) << key;
  }
}

TEST_P(ProviderContract, PutReplacesTheObject) {
  std::string err;
  // The first version is longer (21 bytes against 6), so a write that left the old tail in place
  // would show.
  ASSERT_TRUE(store_->put("channels/main/manifest.json", "first, longer version", &err)) << err;
  ASSERT_TRUE(store_->put("channels/main/manifest.json", "second", &err)) << err;
  EXPECT_EQ(getOrFail("channels/main/manifest.json"), "second");
  EXPECT_EQ(listed("channels/").size(), 1u);
}

TEST_P(ProviderContract, HeadTellsStoredFromMissing) {
  std::string err;
  ASSERT_TRUE(store_->put("a/one", "12345", &err)) << err;
  ASSERT_TRUE(store_->put("a/empty", "", &err)) << err;
  auto sizes = listed("a/");
  ASSERT_EQ(sizes.size(), 2u);
  for (const std::string key : {"a/one", "a/empty"}) {
    varn::HeadResult h = store_->head(key, &err);
    EXPECT_TRUE(h.exists) << key;
    // Any 2xx status will do: 200 / 100 and 204 / 100 both give 2, while 404 / 100 gives 4.
    EXPECT_EQ(h.status / 100, 2) << key;
    EXPECT_EQ(h.size, sizes[key]) << key;  // the stored size, as the listing reports it
  }
  // the stored sizes keep the order of the contents' sizes
  EXPECT_GT(sizes["a/one"], sizes["a/empty"]);

  // Emptied first, so that the check for an empty message below speaks of this head alone.
  err.clear();
  varn::HeadResult missing = store_->head("a/missing", &err);
  EXPECT_FALSE(missing.exists);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(err, "");  // an answer, not an error
}

TEST_P(ProviderContract, GetOfAMissingKeyFails) {
  std::string out, err;
  EXPECT_FALSE(store_->get("chunks/00/missing", out, &err));
  EXPECT_NE(err.find("chunks/00/missing"), std::string::npos) << err;
  EXPECT_NE(err.find("404"), std::string::npos) << err;
  // The message pointer is optional: a failure with nullptr must still just return false.
  EXPECT_FALSE(store_->get("chunks/00/missing", out, nullptr));
}

TEST_P(ProviderContract, ListFiltersByPrefixAndAppends) {
  const std::vector<std::string> chunks = {"chunks/aa/aa01", "chunks/aa/aa02", "chunks/ab/ab01"};
  const std::vector<std::string> channels = {"channels/x/manifest.json",
                                             "channels/x/manifest.json.sig"};
  std::string err;
  for (const auto& k : chunks) ASSERT_TRUE(store_->put(k, "chunk " + k, &err)) << err;
  for (const auto& k : channels) ASSERT_TRUE(store_->put(k, "doc", &err)) << err;

  // list must add to the vector and leave the caller's entries in front: one own entry and three
  // chunks make 4.
  std::vector<varn::ObjectInfo> entries = {{"caller's own", 7}};
  ASSERT_TRUE(store_->list("chunks/", entries, &err)) << err;
  ASSERT_EQ(entries.size(), 1u + chunks.size());
  EXPECT_EQ(entries[0].key, "caller's own");
  EXPECT_EQ(entries[0].size, 7);
  std::vector<std::string> keys;
  for (std::size_t i = 1; i < entries.size(); ++i) keys.push_back(entries[i].key);
  // The contract promises no order for list, so the keys are sorted before the comparison with
  // chunks, which is written in sorted order.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, chunks);

  auto all = listed("");
  EXPECT_EQ(all.size(), chunks.size() + channels.size());
  for (const auto& k : channels) EXPECT_TRUE(all.count(k)) << k;
  EXPECT_EQ(listed("chunks/aa/").size(), 2u);

  std::vector<varn::ObjectInfo> none;
  // A prefix that matches nothing is a success with no entries, not an error.
  EXPECT_TRUE(store_->list("nothing/here/", none, &err)) << err;
  EXPECT_TRUE(none.empty());
}

TEST_P(ProviderContract, ListedKeysWorkWithEveryOperation) {
  // Blanks, non-ASCII bytes and signs with a meaning in URLs or XML. The literal "%20" must stay
  // as it is: a store that decodes once too often would list it as a blank.
  const std::vector<std::string> keys = {
      "dir with blanks/file name.bin",
      "\xC3\xBCml\xC3\xA4ut/\xE1\x88\xB4.txt",
      "punct/a&b=c+d;e,f:g@h$i!",
      "punct/x<y>z'\"",
      "punct/q?x#frag",
      "punct/tilde~star*(paren)[br]",
      "punct/literal%20percent",
  };
  std::string err;
  for (const auto& k : keys) ASSERT_TRUE(store_->put(k, "v:" + k, &err)) << k << ": " << err;
  auto all = listed("");
  for (const auto& k : keys) EXPECT_TRUE(all.count(k)) << "not listed as put: " << k;
  EXPECT_EQ(all.size(), keys.size());
  // Works with the keys as the listing gave them, not as they were put, so a key that comes back
  // altered fails in get, head or remove.
  for (const auto& [k, size] : all) {
    EXPECT_EQ(getOrFail(k), "v:" + k);
    EXPECT_TRUE(store_->head(k, &err).exists) << k;
    EXPECT_TRUE(store_->remove(k, &err)) << k << ": " << err;
  }
  EXPECT_TRUE(listed("").empty());
}

TEST_P(ProviderContract, ChunkKeysComeBackFromTheChunkListing) {
  const std::vector<std::string> hashes = {
      "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
      "0000000000000000000000000000000000000000000000000000000000000000",
      "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"};
  std::string err;
  std::vector<std::string> expected;
  for (const auto& h : hashes) {
    std::string key = store_->chunkKey(h);
    EXPECT_EQ(key.rfind("chunks/", 0), 0u) << key;
    // Readers compute the key from the hash again, as the last loop does, so the same hash must
    // always lead to the same key.
    EXPECT_EQ(store_->chunkKey(h), key) << "chunk keys are stable";
    ASSERT_TRUE(store_->put(key, "chunk " + h, &err)) << err;
    expected.push_back(key);
  }
  EXPECT_NE(store_->chunkKey(hashes[0]), store_->chunkKey(hashes[1]));
  auto chunks = listed("chunks/");
  std::vector<std::string> keys;
  for (const auto& [k, size] : chunks) keys.push_back(k);
  // The keys taken from the map are already in order, so the expected ones are sorted to match.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(keys, expected);
  for (std::size_t i = 0; i < hashes.size(); ++i)
    EXPECT_EQ(getOrFail(store_->chunkKey(hashes[i])), "chunk " + hashes[i]);
}

TEST_P(ProviderContract, RemoveDeletes) {
  std::string err;
  ASSERT_TRUE(store_->put("chunks/ab/gone", "x", &err)) << err;
  ASSERT_TRUE(store_->put("chunks/ab/stays", "y", &err)) << err;
  ASSERT_TRUE(store_->remove("chunks/ab/gone", &err)) << err;
  std::string out;
  EXPECT_FALSE(store_->get("chunks/ab/gone", out, &err));
  EXPECT_EQ(store_->head("chunks/ab/gone", &err).status, 404);
  // The neighbour in the same folder must survive, so removing one key may not act on the whole
  // prefix.
  auto left = listed("chunks/");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.count("chunks/ab/stays"));
}

// The tag head gives changes with every write, and a listing that gives
// tags gives the same one.
TEST_P(ProviderContract, HeadGivesATagThatEachWriteChanges) {
  std::string err;
  ASSERT_TRUE(store_->put("tags/doc", "version one", &err)) << err;
  const varn::HeadResult first = store_->head("tags/doc", &err);
  ASSERT_TRUE(first.exists);
  EXPECT_FALSE(first.etag.empty());
  // Both versions are 11 bytes long, so a tag made from the size alone would not change.
  ASSERT_TRUE(store_->put("tags/doc", "version two", &err)) << err;
  const varn::HeadResult second = store_->head("tags/doc", &err);
  EXPECT_FALSE(second.etag.empty());
  EXPECT_NE(second.etag, first.etag);
  std::vector<varn::ObjectInfo> entries;
  ASSERT_TRUE(store_->list("tags/", entries, &err)) << err;
  ASSERT_EQ(entries.size(), 1u);
  // Tags in a listing are optional; an empty one is accepted, but one that is given must be the
  // current one.
  if (!entries[0].etag.empty()) {
    EXPECT_EQ(entries[0].etag, second.etag);
  }
  EXPECT_EQ(store_->head("tags/missing", &err).etag, "");
}

// A create-only write succeeds once; a second one is refused as such, and
// the first object stays.
TEST_P(ProviderContract, CreateOnlyWriteIsRefusedWhenTheObjectExists) {
  const std::string key = "channels/c/manifest.json";
  varn::PutReceipt receipt;
  std::string err;
  ASSERT_TRUE(store_->putIf(key, "first", varn::PutCondition::absent(), receipt, &err)) << err;
  EXPECT_FALSE(receipt.refused);
  const varn::HeadResult written = store_->head(key, &err);
  // A receipt may leave the tag out; if it has one, it must be the tag head reports, so that it
  // can serve as the condition of a later write.
  if (!receipt.etag.empty()) {
    EXPECT_EQ(receipt.etag, written.etag);
  }

  // Reset so that the true expected below can only come from the second call.
  receipt.refused = false;
  err.clear();
  EXPECT_FALSE(store_->putIf(key, "second", varn::PutCondition::absent(), receipt, &err));
  EXPECT_TRUE(receipt.refused);
  EXPECT_NE(err.find(key), std::string::npos) << err;
  EXPECT_EQ(getOrFail(key), "first");
  // An unchanged tag shows that the refused write did not store anything, not even for a moment
  // before being undone.
  EXPECT_EQ(store_->head(key, &err).etag, written.etag);
}

// A write over the tag that was seen succeeds while the object still
// carries it; once another write has changed it, or the object has gone, a
// write over the old tag is refused and changes nothing.
TEST_P(ProviderContract, WriteOverAStaleTagIsRefused) {
  const std::string key = "channels/c/manifest.json";
  std::string err;
  ASSERT_TRUE(store_->put(key, "seen", &err)) << err;
  const std::string seen = store_->head(key, &err).etag;
  // The conditions below need a real tag to match against, so the test ends here without one.
  ASSERT_FALSE(seen.empty());

  varn::PutReceipt receipt;
  ASSERT_TRUE(store_->putIf(key, "mine", varn::PutCondition::matching(seen), receipt, &err)) << err;
  EXPECT_FALSE(receipt.refused);
  const std::string mine = store_->head(key, &err).etag;
  EXPECT_NE(mine, seen);
  if (!receipt.etag.empty()) {
    EXPECT_EQ(receipt.etag, mine);
  }

  struct Case {
    std::string name;
    std::function<void()> before;
    std::string left;  // what get gives afterwards; "" for nothing there
  };
  // The cases run in order on one object. The first needs no preparation, because writing "mine"
  // has already made the seen tag stale; the second removes that object, and the late write must
  // not create it again.
  const std::vector<Case> cases = {
      {"changed by another write", [] {}, "mine"},
      {"removed", [&] { ASSERT_TRUE(store_->remove(key, &err)) << err; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    receipt.refused = false;
    EXPECT_FALSE(store_->putIf(key, "late", varn::PutCondition::matching(seen), receipt, &err));
    EXPECT_TRUE(receipt.refused);
    std::string out;
    if (c.left.empty()) {
      EXPECT_FALSE(store_->get(key, out, nullptr));
    } else {
      EXPECT_EQ(getOrFail(key), c.left);
    }
  }
}

// A removal under the tag that was seen goes through while the object
// still carries it; once another write has changed it, or it has gone, a
// removal under the old tag is refused and leaves what is there.
TEST_P(ProviderContract, RemoveUnderAStaleTagIsRefused) {
  const std::string key = "channels/c/manifest.json.sig";
  std::string err;
  ASSERT_TRUE(store_->put(key, "seen", &err)) << err;
  const std::string seen = store_->head(key, &err).etag;
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(store_->put(key, "another", &err)) << err;

  // The flag starts with the opposite of the expected value here and again before the second
  // removal, so removeIf has to set it both ways.
  bool refused = false;
  EXPECT_FALSE(store_->removeIf(key, seen, refused, &err));
  EXPECT_TRUE(refused);
  EXPECT_NE(err.find(key), std::string::npos) << err;
  EXPECT_EQ(getOrFail(key), "another");

  const std::string now = store_->head(key, &err).etag;
  refused = true;
  ASSERT_TRUE(store_->removeIf(key, now, refused, &err)) << err;
  EXPECT_FALSE(refused);
  EXPECT_EQ(store_->head(key, &err).status, 404);
  // The tag was right a moment ago, but the object is gone: this counts as refused, not as a
  // removal that succeeded.
  EXPECT_FALSE(store_->removeIf(key, now, refused, &err));
  EXPECT_TRUE(refused);
}

TEST_P(ProviderContract, OperationsRunConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 6;
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no lock is needed, and the totals are checked on the
  // main thread after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string key = "conc/" + std::to_string(t) + "/" + std::to_string(i);
        // The seed differs for every object, as i stays below 100 (thread 3, object 4 gives 304),
        // so bytes returned for another thread's key would not match.
        std::string bytes = qbtest::randomBytes(1000 + 97 * i, t * 100 + i);
        std::string out;
        if (!store_->put(key, bytes, nullptr)) ++failures[t];
        if (!store_->get(key, out, nullptr) || out != bytes) ++failures[t];
        if (!store_->head(key, nullptr).exists) ++failures[t];
        if (i % 2 == 0 && !store_->remove(key, nullptr)) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  // Each thread removes objects 0, 2 and 4 of its six, which leaves 8 * 6 / 2 = 24.
  EXPECT_EQ(listed("conc/").size(), static_cast<std::size_t>(kThreads * kPerThread / 2));
}

}  // namespace varntest
