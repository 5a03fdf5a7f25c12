#include "engine/channel_change.h"

#include "varn/escaped_text.h"
#include "varn/manifest.h"

namespace varn {

void explainChannelChange(StorageProvider* store, const std::string& channel,
                          const std::string& build, std::string* err) {
  if (!err) return;
  const std::string key = manifestKey(channel);
  std::string now;
  std::string changed;
  if (store->get(key, now, nullptr)) {
    Manifest held;
    if (!parseManifest(now, held, nullptr) || held.build == build) return;
    changed = "it now holds build " + escapedText(held.build);
  } else {
    const HeadResult seen = store->head(key, nullptr);
    // A store of links answers no HEAD: its manifest link failing says no more.
    if (seen.exists || seen.status != 404) return;
    changed = "it was deleted";
  }
  *err = "channel '" + escapedText(channel) + "' changed while this sync ran (" + changed +
         ") - sync again (" + *err + ")";
}

void explainDamagedChunk(StorageProvider* store, std::string* err) {
  if (!err) return;
  const std::string head = "chunk ";
  const std::string tail = " failed to decode/verify";
  constexpr std::size_t kHashLength = 64;
  if (err->size() < head.size() + kHashLength + tail.size() || err->rfind(head, 0) != 0 ||
      err->compare(head.size() + kHashLength, tail.size(), tail) != 0)
    return;
  const std::string hash = err->substr(head.size(), kHashLength);
  *err += " - the store's object " + escapedText(store->chunkKey(hash)) +
          " does not hold this chunk: a push of a build that holds it with --reupload uploads it "
          "again, then sync again";
}

}  // namespace varn
