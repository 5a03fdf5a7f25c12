// The provider contract for the S3 provider, each test on a fresh bucket of
// the local S3-compatible server.
#include "provider_contract.h"
#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/s3.h"

namespace {

using varntest::ProviderContract;

const bool kInit = (varn::coreInit(), true);

std::unique_ptr<varn::StorageProvider> freshS3Store() {
  qbtest::S3Server moto = qbtest::motoServer();
  return varn::makeS3Provider(
      {moto.endpoint, moto.region, qbtest::makeBucket("contract"), moto.accessKey, moto.secretKey});
}

INSTANTIATE_TEST_SUITE_P(S3, ProviderContract,
                         ::testing::Values(varntest::ProviderFactory{"moto", freshS3Store}),
                         varntest::providerFactoryName);

}  // namespace
