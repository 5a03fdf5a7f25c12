#include "engine/sync_slots.h"

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

namespace varn {

bool planSlots(const std::vector<ManifestFile>& files, const ChunkPlaces& places, SlotPlan& plan) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t total = 0;
  for (const ManifestFile& f : files) total += f.chunks.size();
  if (files.size() > kMost || total > kMost) return false;
  plan.chunk.reserve(total);
  plan.file.reserve(total);
  plan.id.reserve(total);
  // Distinct chunks are numbered in the order they first appear; the map
  // that numbers them holds views of the manifest's hashes and goes when
  // the plan is made.
  std::unordered_map<std::string_view, std::uint32_t> ids;
  ids.reserve(total);
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (const ManifestChunk& c : files[i].chunks) {
      const std::uint64_t slot = plan.chunk.size();
      const auto [at, fresh] = ids.try_emplace(c.hash, static_cast<std::uint32_t>(ids.size()));
      if (fresh) {
        plan.lastSlot.push_back(slot);
        plan.place.push_back(places.find(c.hash));
      } else {
        plan.lastSlot[at->second] = slot;
      }
      plan.chunk.push_back(&c);
      plan.file.push_back(static_cast<std::uint32_t>(i));
      plan.id.push_back(at->second);
    }
  }
  return true;
}

}  // namespace varn
