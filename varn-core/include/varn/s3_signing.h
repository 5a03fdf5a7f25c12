// AWS Signature Version 4 for S3: header-signed requests and presigned links.
// Path-style addresses; signed headers host, x-amz-content-sha256, x-amz-date.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn/hex.h"
#include "varn/s3.h"

namespace varn {

// Byte-wise percent-encoding: A-Z a-z 0-9 - . _ ~ copied, "/" copied unless
// encodeSlash, every other byte as %XX with upper-case hex digits.
std::string uriEncode(std::string_view text, bool encodeSlash);

// Text after the first "://" up to the next "/", port included.
std::string endpointHost(const std::string& endpoint);

// Request time "%Y%m%dT%H%M%SZ" and date "%Y%m%d" of one reading of the clock
// (or of the given time), in UTC.
void amzTimestamps(std::string& amzDate, std::string& dateStamp);
void amzTimestampsAt(std::time_t when, std::string& amzDate, std::string& dateStamp);

std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string sha256Hex(std::string_view data);

// One Signature V4 computation for any service and any set of signed headers:
// the building block under the S3 requests and links below, usable on its own
// to check the signer against other implementations.
struct SigV4Input {
  std::string method;
  std::string canonicalPath;   // already percent-encoded
  std::string canonicalQuery;  // already percent-encoded, parameters in sorted order
  // Signed headers: names in any case (lower-cased and sorted here), values
  // exactly as they are sent (no trimming or folding is done).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payloadHash;
  std::string amzDate;  // "%Y%m%dT%H%M%SZ"; the date of the scope is its first 8 characters
  std::string region;
  std::string service;
  std::string accessKey;
  std::string secretKey;
};
struct SigV4Result {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string scope;          // date/region/service/aws4_request
  std::string signedHeaders;  // "a;b;c"
  std::string authorization;  // value of the Authorization header
};
SigV4Result signV4(const SigV4Input& input);

// The query of a presigned link before its signature, parameters in sorted
// order: X-Amz-Algorithm, X-Amz-Credential (accessKey/scope, "/" as %2F),
// X-Amz-Date, X-Amz-Expires (as given) and X-Amz-SignedHeaders=host.
std::string presignQuery(const std::string& accessKey, const std::string& scope,
                         const std::string& amzDate, std::int32_t lifetimeSeconds);

// What a header-signed request carries; made at a given time so that tests
// can compare it with other signers. A method other than GET, PUT, HEAD and
// DELETE is signed (and sent) as GET.
struct SignedRequest {
  std::string url;  // endpoint without one trailing "/", canonical path, "?" query
  std::string host;
  std::string amzDate;
  std::string payloadHash;
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;
  std::string authorization;  // value of the Authorization header
};
SignedRequest signRequestAt(const S3Config& config, const std::string& method,
                            const std::string& key, const std::string& query, std::string_view body,
                            std::time_t when);
// The same for a body whose SHA-256 (lower-case hex) is already known, such as
// a file that is sent as it is read.
SignedRequest signRequestForPayloadAt(const S3Config& config, const std::string& method,
                                      const std::string& key, const std::string& query,
                                      const std::string& payloadHash, std::time_t when);

// The longest lifetime a store takes in a presigned link: a week. A link
// asked for longer is refused by the store when it is used.
inline constexpr std::int32_t kMaxLinkLifetimeSeconds = 604800;

// Presigned GET link valid for lifetimeSeconds (written as given, no bounds).
std::string presignGetUrl(const S3Config& config, const std::string& key,
                          std::int32_t lifetimeSeconds);
std::string presignGetUrlAt(const S3Config& config, const std::string& key,
                            std::int32_t lifetimeSeconds, std::time_t when);

}  // namespace varn
