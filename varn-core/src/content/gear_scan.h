// The inner loop of the chunker: the gear hash rolled over a run of bytes
// until its low bits match a mask.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varn {

// Rolls h = 2h + gear[byte] over data[0, len). Returns k (1..len) when the
// byte data[k - 1] makes (h & mask) zero for the first time, else 0. *h holds
// the hash after the last byte rolled (on a hit, after the hit byte).
std::size_t gearScan(const std::uint8_t* data, std::size_t len, const std::uint64_t* gear,
                     std::uint64_t mask, std::uint64_t* h);

}  // namespace varn
