// The prefixed store: the provider contract on its own and under the
// encrypted store, and where its objects really lie in the bucket (read back
// with boto3).
#include <gtest/gtest.h>

#include <sstream>

#include "provider_contract.h"
#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/prefixed.h"
#include "varn/s3.h"

namespace {

using varntest::ProviderContract;

// Initialising this constant runs coreInit before main, so the core is ready before a factory or
// test below uses it; the comma expression only supplies the value to store.
const bool kInit = (varn::coreInit(), true);

// Fills the config without making the bucket, so callers create one first, or pass a name never
// made to get a store whose requests fail.
varn::S3Config bucketConfig(const std::string& bucket) {
  qbtest::S3Server moto = qbtest::motoServer();
  return {moto.endpoint, moto.region, bucket, moto.accessKey, moto.secretKey};
}

// Every test bucket also holds an object outside the prefix, which the
// prefixed store must never show.
std::unique_ptr<varn::StorageProvider> freshPrefixedStore() {
  // This key begins with "chunks/" like the contract's own chunk keys, so a prefixed store that
  // leaked it would upset the exact counts of listed("chunks/") and listed("").
  const std::string bucket = qbtest::makeBucket("contract-pfx");
  auto plain = varn::makeS3Provider(bucketConfig(bucket));
  if (!plain->put("chunks/aa/outside", "not ours", nullptr)) return nullptr;
  return varn::makePrefixedProvider(varn::makeS3Provider(bucketConfig(bucket)), "backups");
}

// The encrypted store is the outer layer and the prefixed one the inner, and each call uses a
// newly generated key.
std::unique_ptr<varn::StorageProvider> freshSealedPrefixedStore() {
  std::string key;
  if (!varn::parseEncryptionKey(varn::generateEncryptionKey(), key)) return nullptr;
  return varn::makeEncryptedProvider(freshPrefixedStore(), key);
}

INSTANTIATE_TEST_SUITE_P(Prefixed, ProviderContract,
                         ::testing::Values(varntest::ProviderFactory{"moto", freshPrefixedStore},
                                           varntest::ProviderFactory{"sealed_moto",
                                                                     freshSealedPrefixedStore}),
                         varntest::providerFactoryName);

// Keeps what stands before the first tab of each output line; a line without a tab is kept whole,
// because find then gives npos.
std::vector<std::string> botoKeys(const std::string& bucket) {
  std::string out;
  EXPECT_EQ(qbtest::s3util(bucket, {"ls"}, &out), 0);
  std::vector<std::string> keys;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    keys.push_back(line.substr(0, line.find('\t')));
  return keys;
}

TEST(PrefixedStore, ObjectsLieUnderThePrefixAndListWithoutIt) {
  // Both spellings must give the same keys: the slash is added when absent and not doubled when
  // present.
  for (const std::string prefix : {"backups", "backups/"}) {
    const std::string bucket = qbtest::makeBucket("pfx");
    auto store = varn::makePrefixedProvider(varn::makeS3Provider(bucketConfig(bucket)), prefix);
    std::string err;
    ASSERT_TRUE(store->put("channels/a/manifest.json", "m", &err)) << err;
    ASSERT_TRUE(store->put("chunks/ab/abcd", "c", &err)) << err;
    // Written past the prefix but under "channels/", so the listing below would have two entries
    // if it looked at the whole bucket.
    auto plain = varn::makeS3Provider(bucketConfig(bucket));
    ASSERT_TRUE(plain->put("channels/build/manifest.json", "b", &err)) << err;

    std::vector<std::string> keys = botoKeys(bucket);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"backups/channels/a/manifest.json",
                                        "backups/chunks/ab/abcd", "channels/build/manifest.json"}))
        << prefix;

    std::vector<varn::ObjectInfo> listed;
    ASSERT_TRUE(store->list("channels/", listed, &err)) << err;
    ASSERT_EQ(listed.size(), 1u) << prefix;
    EXPECT_EQ(listed[0].key, "channels/a/manifest.json");
    EXPECT_EQ(listed[0].size, 1);

    varn::HeadResult head = store->head("chunks/ab/abcd", &err);
    EXPECT_TRUE(head.exists);
    // The prefixed store looks for "backups/channels/build/manifest.json", which was never
    // written, though the shorter key exists in the bucket.
    EXPECT_FALSE(store->head("channels/build/manifest.json", &err).exists);
    ASSERT_TRUE(store->remove("chunks/ab/abcd", &err)) << err;
    EXPECT_FALSE(plain->head("backups/chunks/ab/abcd", &err).exists);
    // A chunk key comes without the prefix, since put, head and remove add it themselves.
    EXPECT_EQ(store->chunkKey("abcdef"), "chunks/ab/abcdef");
  }
}

TEST(PrefixedStore, AnEmptyPrefixGivesTheInnerStoreItself) {
  auto inner = varn::makeS3Provider(bucketConfig(qbtest::makeBucket("pfx-none")));
  // The address is taken before the move empties inner, and is only compared afterwards.
  varn::StorageProvider* raw = inner.get();
  auto store = varn::makePrefixedProvider(std::move(inner), "");
  EXPECT_EQ(store.get(), raw);
}

TEST(PrefixedStore, AFailedListingKeepsTheInnerMessage) {
  // No bucket of this name is made here, so the listing has to fail, and the inner store's text
  // must come through the wrapper.
  varn::S3Config cfg = bucketConfig("no-such-bucket-pfx");
  auto store = varn::makePrefixedProvider(varn::makeS3Provider(cfg), "backups/");
  std::vector<varn::ObjectInfo> listed;
  std::string err;
  EXPECT_FALSE(store->list("channels/", listed, &err));
  EXPECT_NE(err.find("LIST -> HTTP 404"), std::string::npos) << err;
}

}  // namespace
