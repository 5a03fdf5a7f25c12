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
  std::string object;
  // Bytes that are not the chunk their name says (decodeChunk's words).
  const std::string head = "chunk ";
  const std::string tail = " failed to decode/verify";
  constexpr std::size_t kHashLength = 64;
  if (err->size() >= head.size() + kHashLength + tail.size() && err->rfind(head, 0) == 0 &&
      err->compare(head.size() + kHashLength, tail.size(), tail) == 0)
    object = store->chunkKey(err->substr(head.size(), kHashLength));
  // A sealed chunk object that does not open in an encrypted store whose
  // manifest opened with the same key (the store's words, after the key).
  const std::size_t colon = err->find(": ");
  const auto saysAfterKey = [&](const std::string& words) {
    return err->compare(colon, words.size(), words) == 0;
  };
  if (object.empty() && err->rfind("chunks/", 0) == 0 && colon != std::string::npos &&
      (saysAfterKey(": not an encrypted object ") || saysAfterKey(": decryption failed ")))
    object = err->substr(0, colon);
  if (object.empty()) return;
  *err += " - the store's object " + escapedText(object) +
          " does not hold this chunk: a push of a build that holds it with --reupload uploads it "
          "again, then sync again";
}

}  // namespace varn
