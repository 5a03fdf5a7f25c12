/*
 * Runs one throwaway BLAKE3 hash under call_once, so concurrent first callers wait until it
 * finishes.
 */
#include "content/hash_ready.h"

#include <mutex>

#include "varn/hash.h"

namespace varn {

void prepareHashing() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const unsigned char kWarmUp[4096] = {};
    (void)blake3Hex(kWarmUp, sizeof kWarmUp);
  });
}

}  // namespace varn
