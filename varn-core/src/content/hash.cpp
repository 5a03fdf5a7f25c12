/*
 * Turns bytes into BLAKE3 digests written as hex text, either in one call or piece by piece
 * through an object that builds the library's hasher inside its own storage.
 */
#include "varn/hash.h"

#include <blake3.h>

#include <new>

#include "varn/hex.h"

namespace varn {
namespace {

std::string digestHex(const blake3_hasher& hasher) {
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), BLAKE3_OUT_LEN));
}

// The constructor builds the library's struct in place, so one that outgrows these numbers must
// stop the build.
static_assert(sizeof(blake3_hasher) <= 1920, "Blake3Hasher::state_ too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher::state_ under-aligned");

}  // namespace

std::string blake3Hex(const void* data, std::size_t size) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  return digestHex(hasher);
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }

void Blake3Hasher::update(const void* data, std::size_t size) {
  blake3_hasher_update(std::launder(reinterpret_cast<blake3_hasher*>(state_)), data, size);
}

std::string Blake3Hasher::finishHex() {
  auto* hasher = std::launder(reinterpret_cast<blake3_hasher*>(state_));
  std::string hex = digestHex(*hasher);
  // Finalizing leaves the state as it was; without this restart the next digest would also cover
  // the bytes already hashed.
  blake3_hasher_init(hasher);
  return hex;
}

std::string blake3Hex(std::string_view bytes) { return blake3Hex(bytes.data(), bytes.size()); }

}  // namespace varn
