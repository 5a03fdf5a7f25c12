// The bookkeeping of one sync, kept to a few bytes a chunk slot: the chunk
// slots of a manifest with their distinct chunks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/chunk_places.h"
#include "engine/manifest_paths.h"
#include "varn/manifest.h"

namespace varn {

// Every chunk slot of a manifest, in manifest order, as both sides of a sync
// walk them: its chunk entry, its file and its distinct chunk; and for each
// distinct chunk the last slot that holds it and where it lies on disk.
struct SlotPlan {
  std::vector<const ManifestChunk*> chunk;       // a slot's entry in the manifest
  std::vector<std::uint32_t> file;               // a slot's file
  std::vector<std::uint32_t> id;                 // a slot's distinct chunk
  std::vector<std::uint64_t> lastSlot;           // a distinct chunk's last slot
  std::vector<const ChunkPlaces::Place*> place;  // a distinct chunk's place on disk, or null

  std::size_t slots() const { return chunk.size(); }
  bool lastUse(std::uint64_t slot) const { return lastSlot[id[slot]] == slot; }
};

// False when the manifest has more files, slots or distinct chunks than the
// plan can number (more than 2^32 - 1 of one).
bool planSlots(const std::vector<ManifestFile>& files, const ChunkPlaces& places, SlotPlan& plan);

}  // namespace varn
