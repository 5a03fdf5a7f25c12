#include "content/gear_scan.h"

namespace varn {
namespace {

// Each step shifts the hash left by one, so a byte leaves no trace in the
// 64-bit hash once 64 more bytes have been rolled: the hash at any position
// equals the hash of the 64 bytes before it rolled from zero.
constexpr std::size_t kHistory = 64;

// Bytes per lane and round. Long enough that the warm-up of each lane costs
// little, short enough that settling a hit in a late lane stays cheap.
constexpr std::size_t kSegment = 4096;
constexpr std::size_t kLanes = 4;

inline std::size_t scanPlain(const std::uint8_t* data, std::size_t len, const std::uint64_t* gear,
                             std::uint64_t mask, std::uint64_t* h) {
  std::uint64_t x = *h;
  for (std::size_t i = 0; i < len; ++i) {
    x = (x << 1) + gear[data[i]];
    if ((x & mask) == 0) {
      *h = x;
      return i + 1;
    }
  }
  *h = x;
  return 0;
}

inline std::uint64_t rollFromZero(const std::uint8_t* data, std::size_t len,
                                  const std::uint64_t* gear) {
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < len; ++i) x = (x << 1) + gear[data[i]];
  return x;
}

// One round: kLanes consecutive segments of one run, each rolled by its own
// lane so that the lanes' dependency chains overlap. Lane 0 continues from
// *h; every other lane starts from the hash of the kHistory bytes before its
// segment, which is exact. Returns the first hit in byte order (1-based
// within the round) or 0, and leaves in *h the hash after the round.
std::size_t scanRound(const std::uint8_t* data, const std::uint64_t* gear, std::uint64_t mask,
                      std::uint64_t* h) {
  const std::uint8_t* s0 = data;
  const std::uint8_t* s1 = data + kSegment;
  const std::uint8_t* s2 = data + 2 * kSegment;
  const std::uint8_t* s3 = data + 3 * kSegment;
  std::uint64_t h0 = *h;
  std::uint64_t h1 = rollFromZero(s1 - kHistory, kHistory, gear);
  std::uint64_t h2 = rollFromZero(s2 - kHistory, kHistory, gear);
  std::uint64_t h3 = rollFromZero(s3 - kHistory, kHistory, gear);
  // One test-and-branch per lane and byte: the branches are almost never
  // taken, and a lane that hits stops the round before the lanes after it
  // roll that step (they come later in byte order anyway).
  std::size_t i = 0;
  std::size_t firstHitLane = kLanes;
  for (; i < kSegment; ++i) {
    h0 = (h0 << 1) + gear[s0[i]];
    if ((h0 & mask) == 0) {
      firstHitLane = 0;
      break;
    }
    h1 = (h1 << 1) + gear[s1[i]];
    if ((h1 & mask) == 0) {
      firstHitLane = 1;
      break;
    }
    h2 = (h2 << 1) + gear[s2[i]];
    if ((h2 & mask) == 0) {
      firstHitLane = 2;
      break;
    }
    h3 = (h3 << 1) + gear[s3[i]];
    if ((h3 & mask) == 0) {
      firstHitLane = 3;
      break;
    }
  }
  if (firstHitLane == kLanes) {
    *h = h3;
    return 0;
  }
  // Lane firstHitLane hit at step i, and the lanes before it have no hit up
  // to step i; the first of them with a hit later in its segment comes first
  // in byte order.
  const std::uint64_t lanes[kLanes] = {h0, h1, h2, h3};
  if (firstHitLane == 0) {
    *h = h0;
    return i + 1;
  }
  for (std::size_t lane = 0; lane < firstHitLane; ++lane) {
    std::uint64_t x = lanes[lane];
    std::size_t from = lane * kSegment + i + 1;
    std::size_t hit = scanPlain(data + from, kSegment - (i + 1), gear, mask, &x);
    if (hit) {
      *h = x;
      return from + hit;
    }
  }
  *h = lanes[firstHitLane];
  return firstHitLane * kSegment + i + 1;
}

}  // namespace

std::size_t gearScan(const std::uint8_t* data, std::size_t len, const std::uint64_t* gear,
                     std::uint64_t mask, std::uint64_t* h) {
  constexpr std::size_t kRound = kLanes * kSegment;
  std::size_t done = 0;
  while (len - done >= kRound) {
    std::size_t hit = scanRound(data + done, gear, mask, h);
    if (hit) return done + hit;
    done += kRound;
  }
  std::size_t hit = scanPlain(data + done, len - done, gear, mask, h);
  return hit ? done + hit : 0;
}

}  // namespace varn
