// Plain (unsigned) HTTP transfers: presigned links, sync descriptors, and the
// channel registration POST.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace varn {

// Time limits of every transfer of the engine: connecting; the longest time
// a transfer may move less than one byte per second; and the whole of one
// transfer: a document (manifest, signature, descriptor, listing page)
// within documentSeconds, a chunk object within chunkSeconds plus one second
// for every chunkBytesPerSecond bytes that the object may hold; and the pages
// of one listing. Each store and transfer is handed its limits when it is
// made; the engine keeps none of its own.
struct TransferLimits {
  long connectTimeoutSeconds = 30;
  long lowSpeedTimeSeconds = 60;
  long documentSeconds = 300;
  long chunkSeconds = 120;
  long chunkBytesPerSecond = 65536;
  // A listing that needs more pages than this (a hundred million keys at the
  // usual page size) is taken for a store that never ends its listing.
  long maxListPages = 100000;
};

// What one answer may cost: its body is refused beyond maxBodyBytes, and the
// whole transfer beyond timeoutSeconds.
struct TransferBudget {
  std::uint64_t maxBodyBytes = 0;
  long timeoutSeconds = 0;
};

// Manifests, signatures and descriptors: at most 256 MiB each.
constexpr std::uint64_t kMaxDocumentBytes = 256ull << 20;
// One page of a bucket listing: at most 16 MiB.
constexpr std::uint64_t kMaxListPageBytes = 16ull << 20;
// What a stored chunk object may hold beyond its chunk: the encrypted store's
// seal (48 bytes), with room to spare for a frame header.
constexpr std::uint64_t kChunkObjectSlackBytes = 4096;
// A stored chunk object of the largest chunk (16 MiB).
constexpr std::uint64_t kMaxChunkObjectBytes = (16ull << 20) + kChunkObjectSlackBytes;

TransferBudget documentBudget(const TransferLimits& limits);
TransferBudget listPageBudget(const TransferLimits& limits);
// The object of a chunk of chunkBytes bytes (its "n"): at most chunkBytes +
// kChunkObjectSlackBytes, and the time that many bytes may take. A chunk
// counts as at most the largest chunk (16 MiB).
TransferBudget chunkBudget(const TransferLimits& limits, std::uint64_t chunkBytes);

// True when err is the message of an answer cut off at its budget's
// maxBodyBytes ("curl: answer larger than <n> bytes").
bool answerTooLarge(const std::string& err);

// GET with an optional bearer token, over http or https only; follows
// redirects (http and https only; the token never follows to another host).
// True when any HTTP answer arrived, whatever its status. Errors: "curl init
// failed", "curl: <text>". The answer is held to the budget (a document's
// when none is given).
bool httpGet(const std::string& url, std::string* body, long* status, std::string* err,
             const std::string& bearerToken = "", const TransferBudget* budget = nullptr,
             const TransferLimits& limits = TransferLimits{});

// POST with an empty body of announced length 0; redirects not followed.
// The answer's body goes to body when one is given (held to a document's
// budget).
bool httpPost(const std::string& url, const std::string& bearerToken, long* status,
              std::string* err, const TransferLimits& limits = TransferLimits{},
              std::string* body = nullptr);

// Told, on the thread of the transfer, how many bytes of the file have been
// sent so far, while they go.
using UploadProgress = std::function<void(std::uint64_t sentBytes)>;

// PUT of a file's bytes, read from the file as they are sent (never whole in
// memory), with an optional bearer token and content type; redirects not
// followed. True when an HTTP answer arrived, whatever its status; its body
// goes to body, held to maxAnswerBytes (a document's cap unless the caller
// expects a smaller answer). The transfer as a whole has no time limit, only
// the limits of a silent peer. progress, when given, hears of the bytes sent.
// Errors: "cannot open <path>", and those of httpGet.
bool httpPutFile(const std::string& url, const std::string& bearerToken, const std::string& path,
                 const std::string& contentType, long* status, std::string* body, std::string* err,
                 const TransferLimits& limits = TransferLimits{},
                 std::uint64_t maxAnswerBytes = kMaxDocumentBytes,
                 const UploadProgress& progress = {});

}  // namespace varn
