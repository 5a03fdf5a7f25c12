// Writing a channel's manifest and signature only over what the push saw
// (the rule is written out in varn/publish.h).
#pragma once

#include <string>

#include "varn/storage.h"

namespace varn {

class ChannelWriter {
 public:
  enum class Result {
    kWritten,  // this push's manifest (or signature) is in place
    kLost,     // another push's manifest holds the channel: nothing more is written
    kFailed,   // the store failed; err says how
    // The manifest is this push's, but its signature is no longer the one
    // it wrote: another push removed or replaced it meanwhile.
    kSignatureLost,
  };

  // text is the manifest this push writes (it must outlive the writer),
  // build its build id.
  ChannelWriter(StorageProvider* store, const std::string& channel, const std::string& text,
                const std::string& build);

  // Writes the manifest if the channel still is as probe saw it when the
  // push began (no manifest, or the one with probe's tag), then reads it back.
  Result writeManifest(const HeadResult& probe, std::string* err);

  // In place of writeManifest, for a channel that holds this build already:
  // the manifest there (text, as read, and seen, its head) counts as this
  // push's for as long as it stands.
  void adoptManifest(const HeadResult& seen) { tag_ = seen.etag; }

  // After writeManifest or adoptManifest: writes the signature over the one
  // there (or, for an empty signature, removes the one there under the tag
  // it was seen with, setting *removed), only while the manifest is this
  // push's, and tries again when another push's signature came between the
  // look and the write. A signature written is read back after the last
  // look at the manifest; one whose manifest another push replaced
  // meanwhile is taken back (under the tag it was written with) before
  // kLost is returned.
  Result writeSignature(const std::string& signature, bool* removed, std::string* err);

  // For a push that lost: the build the channel holds now ("" when it holds
  // none that can be read) and the message that says so.
  std::string lostMessage(std::string* heldBuild) const;

  // For kSignatureLost: what became of the signature.
  std::string signatureLostMessage() const;

 private:
  bool holdsOurs(bool& ours, std::string* err) const;
  Result takeBack(const std::string& tag, std::string* err);

  StorageProvider* store_;
  const std::string channel_;
  const std::string key_;
  const std::string& text_;
  const std::string build_;
  std::string tag_;  // the written manifest's tag, when the store gave one
  bool signatureGone_ = false;  // for kSignatureLost: removed, not replaced
};

}  // namespace varn
