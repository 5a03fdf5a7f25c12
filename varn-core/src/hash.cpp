/*
 * Computes BLAKE3 digests as lowercase hex, in one call or piece by piece; both ways end in
 * digestHex, so equal bytes give equal text. The incremental hasher keeps the library's state
 * inside its own buffer.
 */
#include "varn/hash.h"

#include <blake3.h>

#include <new>

namespace varn {
namespace {

std::string digestHex(const blake3_hasher& hasher) {
  std::uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, digest, BLAKE3_OUT_LEN);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    // High half first: byte 0xa7 becomes "a7".
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

// The constructor builds the library's struct in state_, so one that outgrows these bounds must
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
  // Starts afresh, so the next update begins a new digest.
  blake3_hasher_init(hasher);
  return hex;
}

std::string blake3Hex(std::string_view bytes) { return blake3Hex(bytes.data(), bytes.size()); }

}  // namespace varn
