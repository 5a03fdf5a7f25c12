// Library start-up and the version line.
#include "varn/core.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

namespace {

TEST(CoreVersion, NamesTheLibraryAndItsTwoDependencies) {
  varn::coreInit();
  const std::string line = varn::coreVersion();
  // the versions as the headers we built against spell them
  EXPECT_EQ(line, std::string("varn-core 0.1  |  libcurl ") + LIBCURL_VERSION + "  |  libsodium " +
                      SODIUM_VERSION_STRING);
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(varn-core 0\.1  \|  libcurl \d+\.\d+\.\d+  \|  )"
                                                R"(libsodium \d+\.\d+\.\d+)")))
      << line;
}

TEST(CoreInit, MayRunMoreThanOnce) {
  varn::coreInit();
  varn::coreInit();
  // both libraries work afterwards
  unsigned char buf[16] = {};
  randombytes_buf(buf, sizeof buf);
  EXPECT_FALSE(sodium_is_zero(buf, sizeof buf));
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  curl_easy_cleanup(h);
  EXPECT_EQ(sodium_init(), 1);  // already started
}

}  // namespace
