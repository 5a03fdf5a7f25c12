#include "engine/channel_writer.h"

#include "varn/escaped_text.h"
#include "varn/manifest.h"

namespace varn {

namespace {

// How often the signature is tried again when another push's signature
// write comes between this push's look at it and its own write. Each retry
// needs yet another push to write in that moment.
constexpr int kSignatureAttempts = 8;

bool fail(std::string* err, const std::string& message) {
  if (err) *err = message;
  return false;
}

// A head that tells "there" from "not there"; false with the message for
// anything else.
bool lookAt(StorageProvider* store, const std::string& key, HeadResult& seen, std::string* err) {
  std::string message;
  seen = store->head(key, &message);
  if (seen.status == 0) return fail(err, "HEAD " + key + " failed: " + message);
  if (!seen.exists && seen.status != 404)
    return fail(err, "HEAD " + key + " -> HTTP " + std::to_string(seen.status));
  return true;
}

// The condition under which an object seen as seen may be replaced: none
// there, or the one with its tag. A store that gives no tags gets no
// condition; the caller then reads back.
PutCondition over(const HeadResult& seen) {
  if (!seen.exists) return PutCondition::absent();
  if (seen.etag.empty()) return PutCondition{};
  return PutCondition::matching(seen.etag);
}

}  // namespace

ChannelWriter::ChannelWriter(StorageProvider* store, const std::string& channel,
                             const std::string& text, const std::string& build)
    : store_(store), channel_(channel), key_(manifestKey(channel)), text_(text), build_(build) {}

ChannelWriter::Result ChannelWriter::writeManifest(const HeadResult& probe, std::string* err) {
  PutReceipt receipt;
  if (!store_->putIf(key_, text_, over(probe), receipt, err)) {
    if (receipt.refused) return Result::kLost;
    // A write answered with a failure may have been taken all the same (an
    // answer lost on the way back, a store that failed after storing): a
    // channel that holds this very text was written by it, and the push
    // goes on from there. The tag is not known; the text tells it apart.
    bool ours = false;
    std::string ignored;
    return holdsOurs(ours, &ignored) && ours ? Result::kWritten : Result::kFailed;
  }
  tag_ = receipt.etag;
  // A store that ignores the condition, or checks it apart from the write,
  // may have let another push write just before or after: read it back.
  bool ours = false;
  if (!holdsOurs(ours, err)) return Result::kFailed;
  return ours ? Result::kWritten : Result::kLost;
}

ChannelWriter::Result ChannelWriter::writeSignature(const std::string& signature, bool* removed,
                                                    std::string* err) {
  const std::string sigKey = key_ + ".sig";
  PutReceipt receipt;  // of the signature written
  for (int attempt = 0;; ++attempt) {
    if (attempt == kSignatureAttempts) return Result::kLost;
    HeadResult seen;
    if (!lookAt(store_, sigKey, seen, err)) return Result::kFailed;
    // Only the push whose manifest the channel holds writes its signature;
    // one that came later writes its own after this look.
    bool ours = false;
    if (!holdsOurs(ours, err)) return Result::kFailed;
    if (!ours) return Result::kLost;
    if (signature.empty()) {
      if (!seen.exists) break;
      // Only the signature seen goes: one written since is another push's,
      // made after this push's manifest was replaced.
      bool refused = false;
      const bool gone = seen.etag.empty() ? store_->remove(sigKey, err)
                                          : store_->removeIf(sigKey, seen.etag, refused, err);
      if (gone) {
        if (removed) *removed = true;
        break;
      }
      if (!refused) return Result::kFailed;
      continue;
    }
    receipt = PutReceipt{};
    if (store_->putIf(sigKey, signature, over(seen), receipt, err)) break;
    if (!receipt.refused) {
      // Taken all the same, as a manifest may be (see writeManifest)?
      std::string stored;
      if (store_->get(sigKey, stored, nullptr) && stored == signature) break;
      return Result::kFailed;
    }
  }
  bool ours = false;
  if (!holdsOurs(ours, err)) return Result::kFailed;
  if (!ours) return signature.empty() ? Result::kLost : takeBack(receipt.etag, err);
  if (signature.empty()) return Result::kWritten;
  // A push that removed the signature it had seen may have taken this one
  // (a store that ignores the tag of a removal): it is read back last.
  std::string stored;
  std::string why;
  if (store_->get(sigKey, stored, &why)) {
    if (stored == signature) return Result::kWritten;
    return Result::kSignatureLost;
  }
  const HeadResult now = store_->head(sigKey, nullptr);
  if (now.exists || now.status != 404) {
    if (err) *err = why;
    return Result::kFailed;
  }
  signatureGone_ = true;
  return Result::kSignatureLost;
}

// The signature written belongs to a manifest that another push replaced:
// left there, it would stand beside the winner's manifest as though the
// channel were signed. It goes under the tag it was written with, so a
// signature written since (the winner's) stays.
ChannelWriter::Result ChannelWriter::takeBack(const std::string& tag, std::string* err) {
  const std::string sigKey = key_ + ".sig";
  bool refused = false;
  std::string why;
  if (tag.empty() || store_->removeIf(sigKey, tag, refused, &why) || refused) return Result::kLost;
  if (err)
    *err = "another push to '" + channel_ +
           "' ran at the same time, and the signature this push wrote could not be taken back "
           "from beside its manifest: " +
           why;
  return Result::kFailed;
}

std::string ChannelWriter::lostMessage(std::string* heldBuild) const {
  if (heldBuild) heldBuild->clear();
  std::string current;
  std::string why;
  const std::string another = "another push to '" + channel_ + "' ran at the same time - ";
  if (!store_->get(key_, current, &why)) {
    const HeadResult seen = store_->head(key_, nullptr);
    if (!seen.exists && seen.status == 404) return another + "the channel now holds no build";
    return another + "its manifest cannot be read now: " + why;
  }
  Manifest held;
  if (!parseManifest(current, held, nullptr) || held.build.empty())
    return another + "the channel now holds a manifest that cannot be read";
  if (heldBuild) *heldBuild = held.build;
  return another + "the channel now holds build " + escapedText(held.build);
}

std::string ChannelWriter::signatureLostMessage() const {
  return "another push to '" + channel_ + "' ran at the same time and " +
         (signatureGone_ ? "removed" : "replaced") +
         " this push's signature - the channel holds this build " +
         (signatureGone_ ? "unsigned" : "with another signature") + "; push again";
}

bool ChannelWriter::holdsOurs(bool& ours, std::string* err) const {
  HeadResult seen;
  if (!lookAt(store_, key_, seen, err)) return false;
  if (!seen.exists) {
    ours = false;
    return true;
  }
  if (!tag_.empty() && !seen.etag.empty()) {
    ours = seen.etag == tag_;
    return true;
  }
  std::string current;
  if (!store_->get(key_, current, err)) return false;
  ours = current == text_;
  return true;
}

}  // namespace varn
