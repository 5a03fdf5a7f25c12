// The manifest of a build: the typed document, building it from a folder,
// its one reader and its one writer, its key in a store, and loading it back
// from a store with the signature, schema and channel checks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varn {

class StorageProvider;

struct ManifestChunk {
  std::string hash;        // "h": BLAKE3 of the chunk, 64 lower-case hex digits
  std::uint64_t size = 0;  // "n": bytes
};

struct ManifestFile {
  std::string path;                   // relative, UTF-8, "/" between elements
  std::uint64_t size = 0;             // bytes
  std::vector<ManifestChunk> chunks;  // in file order
};

struct ManifestChunker {
  std::string algo = "fastcdc-gear";
  std::uint64_t avg = 4194304;
  std::uint64_t max = 16777216;
  std::uint64_t min = 1048576;
};

// One manifest.json. "stats" is not stored: it is worked out from the files
// whenever the document is written (manifestStats).
struct Manifest {
  std::string build;                   // "" when absent (or not text)
  std::optional<std::string> channel;  // written by publish
  ManifestChunker chunker;
  std::optional<std::int64_t> created;  // written by publish (absent, or not an integer: none)
  std::vector<ManifestFile> files;      // in manifest order
  std::int64_t schema = 1;              // 0 when absent or not a whole number
};

struct ManifestStats {
  std::uint64_t files = 0;
  std::uint64_t chunks = 0;
  std::uint64_t uniqueChunks = 0;
  std::uint64_t totalBytes = 0;
  std::uint64_t uniqueBytes = 0;
  std::string build;  // BLAKE3 hex of the build text
};

// The counts of a manifest ("stats") and its build id.
ManifestStats manifestStats(const Manifest& manifest);

// A line about the folder a manifest is built of, for the person who runs it.
using BuildNotice = std::function<void(const std::string&)>;

// Builds the manifest of a folder or a single file. False with the message in
// err ("path not found: ", "walk error under ", "cannot stat ", the chunker's
// messages, "chunk gap in ", "chunk coverage mismatch in "). notice, when
// given, is told of every entry of the folder that is left out for being
// neither a file nor a folder ("'<path>' is a named pipe - left out of the
// build"; a socket, a device), and of every link to a file outside the
// folder, whose bytes are read through it ("'<path>' is a link to <target>,
// outside the build folder - ...").
bool buildManifest(const std::string& root, Manifest& manifest, ManifestStats* stats = nullptr,
                   std::string* err = nullptr, const BuildNotice& notice = {});

// The same, as manifest text ("" on failure).
std::string buildManifest(const std::string& root, ManifestStats* stats = nullptr,
                          std::string* err = nullptr);

// The manifest text: jsoncpp's stream writer with an indentation of two
// blanks, members in byte order of their keys, no final line feed.
std::string writeManifest(const Manifest& manifest);

// Reads manifest text. Errors: "manifest parse error: " + the JSON reader's
// report, or "malformed manifest: " and one of: "not a JSON object",
// "\"channel\" is not a string", "\"files\" is not an array", "file entry <i>
// has no path", "bad size for <path>", "bad chunk list for <path>", "bad chunk
// entry in <path>" (an entry that is not an object, an "h" that is not 64
// lower-case hex digits, an "n" that is not a non-negative integer). Missing
// "files" or "chunks" read as empty lists; "build", "created", "chunker" and
// "stats" are never refused. The manifest is left untouched on failure.
bool parseManifest(const std::string& text, Manifest& manifest, std::string* err = nullptr);

// "channels/" + channel + "/manifest.json"
std::string manifestKey(const std::string& channel);

// False, with a message naming the channel, when its manifest key would not
// be a place of its own under "channels/": an empty name, or one with an
// element between "/" that is empty, "." or "..". A transfer folds such
// elements into another key (".." leads out of "channels/", where gc never
// looks for the manifests whose chunks it keeps). Publishing and deleting
// refuse such a name before anything is written.
bool checkChannelName(const std::string& channel, std::string* err);

// Loads a channel's manifest from the store, checks its detached signature
// (store key + ".sig") when verifyKey is given, then the schema and the
// channel, then reads it with parseManifest. The manifest is left untouched
// on failure. A signature that does not verify because a push came between
// the two reads (the manifest or the signature is another when read again)
// fails with "channel '<c>' changed while its manifest and signature were
// read (a push came between the two) - sync again"; one beside the manifest
// of a push that has not written its signature yet (its record under
// "pushes/" names this channel and this build) with "channel '<c>' is
// signed for an earlier build: a push of build <id> has written its
// manifest and not yet its signature - sync again". Where no record can be
// seen (a store of links), the two are read again for a few seconds before
// "signature does not verify" is said.
bool loadManifest(StorageProvider* store, const std::string& channel, const std::string& verifyKey,
                  Manifest& manifest, std::string* err = nullptr);

}  // namespace varn
