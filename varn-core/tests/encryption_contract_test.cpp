// The provider contract for the encrypted store over the S3 provider, each
// test on a fresh bucket of the local S3-compatible server and a fresh key.
#include "provider_contract.h"
#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/encryption.h"
#include "varn/s3.h"

namespace {

using varntest::ProviderContract;

const bool kInit = (varn::coreInit(), true);

std::unique_ptr<varn::StorageProvider> freshEncryptedStore() {
  qbtest::S3Server moto = qbtest::motoServer();
  std::string key;
  if (!varn::parseEncryptionKey(varn::generateEncryptionKey(), key)) return nullptr;
  return varn::makeEncryptedProvider(
      varn::makeS3Provider({moto.endpoint, moto.region, qbtest::makeBucket("contract-enc"),
                            moto.accessKey, moto.secretKey}),
      key);
}

INSTANTIATE_TEST_SUITE_P(Encrypted, ProviderContract,
                         ::testing::Values(varntest::ProviderFactory{"moto", freshEncryptedStore}),
                         varntest::providerFactoryName);

}  // namespace
