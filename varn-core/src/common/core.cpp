/*
 * Starts libsodium before hashing is prepared, ending the process if that fails, and builds a
 * one-line text naming the engine, libcurl and libsodium versions.
 */
#include "varn/core.h"

#include <curl/curl.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>

#include "content/hash_ready.h"

namespace varn {

void coreInit() {
  // A repeated call returns 1, which counts as success here.
  if (sodium_init() < 0) {
    std::fputs("varn-core: libsodium failed to initialise\n", stderr);
    std::abort();
  }
  prepareHashing();
}

std::string coreVersion() {
  return std::string("varn-core 0.1  |  libcurl ") + curl_version_info(CURLVERSION_NOW)->version +
         "  |  libsodium " + sodium_version_string();
}

}  // namespace varn
