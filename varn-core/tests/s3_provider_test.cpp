// The S3 provider against a real S3-compatible server, with everything it
// writes read back through boto3 and every presigned link fetched with the
// curl command line.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/s3.h"
#include "varn/s3_signing.h"
#include "varn/storage.h"

namespace {

// The comma expression turns the coreInit call into an initializer, so the library is set up
// during static initialization, before main starts the tests.
const bool kInit = (varn::coreInit(), true);

// Keeps the config beside the provider made from it, because tests also need the bucket name for
// the boto3 tool and the credentials for presigning links.
struct Bucket {
  varn::S3Config config;
  std::unique_ptr<varn::StorageProvider> store;
};

// Each call gets a bucket of its own, which lets tests list the whole bucket and expect just their
// own objects.
Bucket freshBucket() {
  qbtest::S3Server moto = qbtest::motoServer();
  Bucket b;
  b.config = {moto.endpoint, moto.region, qbtest::makeBucket("s3"), moto.accessKey, moto.secretKey};
  b.store = varn::makeS3Provider(b.config);
  return b;
}

// boto3's listing as an ordered list of (key, size)
std::vector<std::pair<std::string, std::int64_t>> botoList(const std::string& bucket,
                                                           const std::string& prefix = "") {
  std::string out;
  std::vector<std::string> args = {"ls"};
  if (!prefix.empty()) args.push_back(prefix);
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and so cannot be used
  // in a function that returns one.
  EXPECT_EQ(qbtest::s3util(bucket, args, &out), 0);
  std::vector<std::pair<std::string, std::int64_t>> entries;
  std::stringstream ss(out);
  std::string line;
  while (std::getline(ss, line)) {
    // The size is the last field, so splitting at the last tab keeps a key intact even if it holds
    // a tab itself: "a\tb\t12" gives the key "a\tb" and size 12.
    std::size_t tab = line.rfind('\t');
    entries.emplace_back(line.substr(0, tab), std::stoll(line.substr(tab + 1)));
  }
  return entries;
}

// Turns our listing into the same pairs as botoList, so that one == compares keys, sizes and order
// together.
std::vector<std::pair<std::string, std::int64_t>> ourList(varn::StorageProvider& store,
                                                          const std::string& prefix) {
  std::vector<varn::ObjectInfo> entries;
  std::string err;
  EXPECT_TRUE(store.list(prefix, entries, &err)) << err;
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& e : entries) out.emplace_back(e.key, e.size);
  return out;
}

TEST(S3Provider, WhatWePutIsWhatBoto3Reads) {
  Bucket b = freshBucket();
  qbtest::TempDir tmp;
  // The keys cover a blank and UTF-8 letters, which must be encoded in the request yet come back
  // unchanged; the bodies include control bytes and an empty object.
  const std::map<std::string, std::string> objects = {
      {"chunks/ab/abcdef", qbtest::randomBytes(200000, 3)},
      {"channels/My Channel/manifest.json", "{\"schema\": 1}\n"},
      {"channels/\xC3\xA9t\xC3\xA9/manifest.json.sig", std::string(64, '\x01')},
      {"empty", ""},
  };
  std::string err;
  for (const auto& [key, bytes] : objects) ASSERT_TRUE(b.store->put(key, bytes, &err)) << err;

  auto listedByBoto = botoList(b.config.bucket);
  // Equal counts plus the lookup of each listed key below rule out both missing and extra objects.
  ASSERT_EQ(listedByBoto.size(), objects.size());
  for (const auto& [key, size] : listedByBoto) {
    ASSERT_TRUE(objects.count(key)) << key;
    EXPECT_EQ(size, static_cast<std::int64_t>(objects.at(key).size())) << key;
  }
  int i = 0;
  for (const auto& [key, bytes] : objects) {
    // Numbered file names, because the keys contain slashes and could not serve as plain names in
    // the temporary folder.
    auto file = tmp / ("o" + std::to_string(i++));
    ASSERT_EQ(qbtest::s3util(b.config.bucket, {"get", key, file.string()}), 0) << key;
    EXPECT_TRUE(qbtest::readFile(file) == bytes) << key;
  }
}

TEST(S3Provider, WeReadWhatBoto3Wrote) {
  Bucket b = freshBucket();
  qbtest::TempDir tmp;
  const std::string bytes = qbtest::randomBytes(5 * 1024 * 1024 + 3, 9);
  qbtest::writeFile(tmp / "in.bin", bytes);
  ASSERT_EQ(qbtest::s3util(b.config.bucket, {"put", "chunks/5m/big", (tmp / "in.bin").string()}),
            0);
  std::string out, err;
  ASSERT_TRUE(b.store->get("chunks/5m/big", out, &err)) << err;
  EXPECT_TRUE(out == bytes);
  varn::HeadResult h = b.store->head("chunks/5m/big", &err);
  EXPECT_TRUE(h.exists);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.size, static_cast<std::int64_t>(bytes.size()));
}

TEST(S3Provider, ListFollowsEveryPageInTheStoresOrder) {
  // The server's page holds 1000 keys, so 1234 objects need two pages.
  Bucket b = freshBucket();
  constexpr int kObjects = 1234;
  constexpr int kThreads = 16;
  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      // The shared counter hands out each index once. Each thread stops on its first index past
      // the end, so next finishes at 1234 + 16 = 1250.
      for (int i = next++; i < kObjects; i = next++)
        if (!b.store->put("p/" + std::to_string(i), std::string(i % 37, 'x'), nullptr)) ++failures;
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);

  auto ours = ourList(*b.store, "");
  EXPECT_EQ(ours.size(), static_cast<std::size_t>(kObjects));
  // Order counts here: keys sort as text, so "p/10" comes before "p/2".
  EXPECT_EQ(ours, botoList(b.config.bucket));
  // The prefix is matched as text, not as a directory: "p/1" selects 1, 10-19, 100-199 and
  // 1000-1233, which is 345 keys.
  EXPECT_EQ(ourList(*b.store, "p/1"), botoList(b.config.bucket, "p/1"));
  // A prefix that matches nothing is a successful, empty listing; ourList would report a failed
  // one.
  EXPECT_TRUE(ourList(*b.store, "q/").empty());
}

TEST(S3Provider, KeysComeBackDecodedAndRemovable) {
  Bucket b = freshBucket();
  // S3 listings are XML, where &, < and > arrive as entities and quotes may too. A key left
  // undecoded would differ from the one stored.
  const std::string key = "odd/fish & chips <1> \"q\" 'a'.txt";
  std::string err;
  ASSERT_TRUE(b.store->put(key, "food", &err)) << err;
  auto ours = ourList(*b.store, "odd/");
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_EQ(ours[0].first, key);
  EXPECT_EQ(botoList(b.config.bucket), ours);
  // Removes by the key taken from the listing, so a wrongly decoded key would leave the object in
  // place.
  ASSERT_TRUE(b.store->remove(ours[0].first, &err)) << err;
  EXPECT_TRUE(botoList(b.config.bucket).empty());
}

TEST(S3Provider, RemoveIsSeenByBoto3) {
  Bucket b = freshBucket();
  std::string err;
  ASSERT_TRUE(b.store->put("chunks/aa/1", "1", &err)) << err;
  ASSERT_TRUE(b.store->put("chunks/aa/2", "22", &err)) << err;
  ASSERT_TRUE(b.store->remove("chunks/aa/1", &err)) << err;
  auto left = botoList(b.config.bucket);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].first, "chunks/aa/2");
  // a key that is not there: the store acknowledges the deletion all the same
  EXPECT_TRUE(b.store->remove("chunks/aa/never", &err)) << err;
}

TEST(S3Provider, MissingKeysAndBuckets) {
  Bucket b = freshBucket();
  std::string out, err;
  EXPECT_FALSE(b.store->get("chunks/00/none", out, &err));
  // The GET error ends after the status and a blank, while the LIST and PUT errors below also
  // carry the server's error code.
  EXPECT_EQ(err, "GET chunks/00/none -> HTTP 404 ");
  // Cleared so the check below can show that head leaves the string alone on a 404: a missing key
  // is an answer to the probe, not an error.
  err.clear();
  varn::HeadResult h = b.store->head("chunks/00/none", &err);
  EXPECT_FALSE(h.exists);
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(err, "");

  varn::S3Config gone = b.config;
  // Built from this test's own bucket name, so it is very unlikely to match a bucket that exists.
  gone.bucket = "no-such-bucket-" + b.config.bucket;
  auto store = varn::makeS3Provider(gone);
  std::vector<varn::ObjectInfo> entries;
  EXPECT_FALSE(store->list("", entries, &err));
  EXPECT_EQ(err.rfind("LIST -> HTTP 404 ", 0), 0u) << err;
  EXPECT_NE(err.find("NoSuchBucket"), std::string::npos) << err;
  EXPECT_FALSE(store->put("k", "v", &err));
  EXPECT_EQ(err.rfind("PUT k -> HTTP 404 ", 0), 0u) << err;
  EXPECT_NE(err.find("NoSuchBucket"), std::string::npos) << err;
}

// curl is given nothing but the link, so all the authorization has to be in the URL itself,
// including for keys with blanks and UTF-8 letters.
TEST(S3Provider, PresignedLinksFetchTheObject) {
  Bucket b = freshBucket();
  qbtest::TempDir tmp;
  const std::map<std::string, std::string> objects = {
      {"channels/main/manifest.json", "{\"files\": []}"},
      {"chunks/ab/ab12", qbtest::randomBytes(70000, 5)},
      {"builds/with blank/\xC3\xBC.bin", "unicode"},
  };
  std::string err;
  for (const auto& [key, bytes] : objects) ASSERT_TRUE(b.store->put(key, bytes, &err)) << err;
  for (const auto& [key, bytes] : objects) {
    std::string link = varn::presignGetUrl(b.config, key, 300);
    auto file = tmp / "fetched";
    // --fail turns an HTTP error into a non-zero exit code; without it, curl would save the error
    // body and report success.
    qbtest::RunResult r = qbtest::run({"curl", "-sS", "--fail", "-o", file.string(), link});
    ASSERT_EQ(r.exitCode, 0) << link << "\n" << r.err;
    EXPECT_TRUE(qbtest::readFile(file) == bytes) << key;
  }
  // A link can be made for a key that does not exist; the request then passes the signature stage
  // and gets a 404. Here --fail is left out, because the status printed by -w is the result
  // wanted.
  qbtest::RunResult r = qbtest::run({"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                     varn::presignGetUrl(b.config, "chunks/none", 300)});
  EXPECT_EQ(r.out, "404");
}

}  // namespace
