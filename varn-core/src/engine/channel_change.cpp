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

}  // namespace varn
