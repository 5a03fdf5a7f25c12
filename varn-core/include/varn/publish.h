// Publishing a folder (or a file) to a channel of a Varn store.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "varn/gc.h"

namespace varn {

class StorageProvider;

struct PublishStats {
  std::uint64_t uniqueChunks = 0;
  std::uint64_t alreadyPresent = 0;
  std::uint64_t uploaded = 0;
  std::int64_t bytesRaw = 0;
  std::int64_t bytesStored = 0;
  std::string build;
  bool unchanged = false;  // the channel already held this build
  // A push without a key removed the channel's signature: one that no longer
  // matched the manifest it replaced, or, with dropSignature, the signature
  // of the build the channel holds.
  bool signatureRemoved = false;
  // A push with a key over a channel that held this build without a
  // signature made with that key: the signature was written.
  bool signatureWritten = false;
};

// (bytes of the build's distinct chunks settled so far - found in the store
// or uploaded -, bytes of all of them)
using PublishProgress = std::function<void(std::uint64_t, std::uint64_t)>;
// (a path of the build, another that differs from it only in letter case)
using CaseClash = std::function<void(const std::string&, const std::string&)>;

struct PublishOptions {
  std::string folder;  // or a single file
  std::string channel;
  bool force = false;
  std::string signingKey;  // 128 hex digits, or empty for an unsigned manifest
  // Without a key: publish over a signed channel and remove its signature
  // (also for the build it holds). Without it such a push is refused,
  // forced or not.
  bool dropSignature = false;

  // Chunk requests under way at once. 1 sends them one after another in
  // hash order; more lets that many chunks be checked, prepared and sent
  // side by side, each holding at most one chunk in memory. The store must
  // then take calls from several threads at once.
  std::size_t parallelChunks = 1;
  // Learn which chunks the store holds from one listing of "chunks/" instead
  // of a HEAD per chunk: a listed chunk counts as present, any other is
  // uploaded without a probe. Meant for a store that only this publisher
  // writes and collects (a backup store). When the listing fails, every
  // chunk is probed as usual.
  bool listChunks = false;

  // Upload every chunk of the build, also those the store holds already,
  // without asking for them: a chunk object damaged in the store (which a
  // sync refuses by its hash) is replaced by its true bytes. The channel's
  // manifest is treated as always (a channel that holds this build stays
  // unchanged, its chunks uploaded again).
  bool reuploadChunks = false;

  // The push's record of the chunks it uses (see varn/gc.h): rewritten this
  // often while the push runs; the push gives up before its manifest when
  // the record could not be rewritten for longer than claimLapse.
  std::chrono::milliseconds claimRefresh{kPushClaimRefreshSeconds * 1000};
  std::chrono::milliseconds claimLapse{kPushClaimExpirySeconds * 1000 / 2};
  // How long a gc's mark may stand unchanged before the push takes that gc
  // for stopped instead of waiting for it (see varn/gc.h).
  std::chrono::milliseconds gcMarkDeadAfter{kGcMarkDeadSeconds * 1000};
  // A line for the person who runs the push while it waits (may be empty).
  std::function<void(const std::string&)> notice;
  // May be empty; called on the caller's thread as each chunk is settled.
  PublishProgress progress;
  // May be empty; told, before anything is uploaded, of each path that a
  // folder whose file system ignores letter case (as Windows' does) cannot
  // hold beside an earlier one: the same path but for case, or a file named
  // like a folder of the build but for case. The push goes on.
  CaseClash onCaseClash;
};

// Uploads the chunks the store lacks (zstd level 12 when smaller), then the
// manifest, then with a signing key (128 hex digits) its ".sig". A file
// whose name holds a backslash is refused before anything is uploaded:
// "cannot publish '<path>': ..." (a Windows machine would read it as a
// folder).
//
// The manifest is written only over what the push saw when it began: with
// If-None-Match for a channel that had none, with If-Match and the tag seen
// for a forced push over another build, and read back afterwards for a
// store that ignores such conditions. A push that finds another push's
// manifest there fails with "another push to '<channel>' ran at the same
// time - the channel now holds build <id>" and writes nothing more.
//
// The signature follows the manifest and is written only by the push whose
// manifest the channel holds at that moment, over the signature it saw
// then: a push that lost before its write writes none, one that finds its
// manifest replaced right after its write takes its signature back, and of
// two pushes the one whose manifest stays also leaves the last signature. Between the two writes a
// verifying reader sees the new manifest with the old signature, or none,
// and refuses it until the signature follows; a signing push reads its
// signature back last and fails as the loser when another push removed or
// replaced it. A push without a key over a signed channel is refused, forced
// or not, unless it drops the signature (dropSignature); it then removes the
// signature it saw, under that signature's tag, once its manifest is in
// place. Over a channel that holds this very build already, a push with a
// key writes its signature when the one there is missing or made with
// another key, and one with dropSignature removes it, both while that
// manifest stands.
//
// A store that takes a create-only write over an object that exists, or
// removes an object under a tag it does not have (both checked once on the
// push's record), is told to the notice callback as a warning.
//
// A signature that cannot be written (or removed) once the manifest is in
// place fails the push with "build <id> is published on '<channel>' but not
// signed: its signature could not be written (<store's message>) - ...": the
// channel holds the new build, and a push of it with the key signs it.
//
// While the push runs, its record under "pushes/" keeps its chunks from gc.
// Before its manifest is written it looks again at the chunks it found
// present (after any gc it sees removing chunks has read the records again)
// and puts back those that went, so a manifest is published only over
// chunks seen present after every earlier reading of a gc; a push stopped
// while it waits leaves the channel as it was.
bool publish(StorageProvider* store, const PublishOptions& options, PublishStats* stats = nullptr,
             std::string* err = nullptr);
bool publish(StorageProvider* store, const std::string& folder, const std::string& channel,
             bool force, const std::string& signingKey, PublishStats* stats = nullptr,
             std::string* err = nullptr);

}  // namespace varn
