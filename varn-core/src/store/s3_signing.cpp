// AWS Signature Version 4 for S3-compatible stores: the canonical request,
// the signing key chain and the two forms we use (Authorization header and
// presigned GET link).
#include "varn/s3_signing.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace varn {

namespace {

// Turns a store configuration, an object key and a time into either signed header values or a
// complete GET link. signRequestForPayloadAt and presignGetUrlAt each fill a SigV4Input from the
// same helpers and hand it to signV4, which does the hashing and reads no clock. The path and
// query that are signed are the very strings placed in the URL, so a change of encoding reaches
// both. Nothing mutable is shared between calls; one time is passed down because the timestamp and
// the date in the scope must agree.
constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string regionOf(const S3Config& config) {
  // The region enters both the scope and the key chain, so callers take it from here for both; an
  // empty one is signed as "auto".
  return config.region.empty() ? std::string("auto") : config.region;
}

// The endpoint with at most one trailing "/" removed.
std::string baseAddress(const std::string& endpoint) {
  // canonicalPath begins with "/", so a slash kept here would put "//" in the URL while the signed
  // path has one.
  if (!endpoint.empty() && endpoint.back() == '/') return endpoint.substr(0, endpoint.size() - 1);
  return endpoint;
}

// Path-style: the bucket is always the first path segment, never part of the host.
std::string canonicalPath(const S3Config& config, const std::string& key,
                          bool slashBeforeEmptyKey) {
  std::string path = "/" + uriEncode(config.bucket, true);
  // With bucket "b" and no key this gives "/b", or "/b/" when the flag is set. Slashes inside a
  // key stay separators, those in a bucket name are encoded.
  if (!key.empty() || slashBeforeEmptyKey) path += "/" + uriEncode(key, false);
  return path;
}

std::string credentialScope(const std::string& amzDate, const std::string& region,
                            const std::string& service) {
  // The date is the first eight characters of the timestamp: "19700101T000000Z" with "auto" and
  // "s3" gives "19700101/auto/s3/aws4_request".
  return amzDate.substr(0, 8) + "/" + region + "/" + service + "/aws4_request";
}

std::string lowerAscii(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which bytes above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Encodes byte by byte, so a UTF-8 character becomes several escapes, in the uppercase hex that
// the signature rules demand. "%" is escaped too: pass raw text, since "a%20" would turn into
// "a%2520".
std::string uriEncode(std::string_view text, bool encodeSlash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (c == '/' && !encodeSlash)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string endpointHost(const std::string& endpoint) {
  std::size_t start = endpoint.find("://");
  start = (start == std::string::npos) ? 0 : start + 3;
  std::size_t slash = endpoint.find('/', start);
  return endpoint.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
}

void amzTimestampsAt(std::time_t when, std::string& amzDate, std::string& dateStamp) {
  std::tm utc{};
  // The signature counts in UTC; local time would shift the timestamp and, near midnight, the date
  // in the scope.
  gmtime_r(&when, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  amzDate = buf;
  std::strftime(buf, sizeof buf, "%Y%m%d", &utc);
  dateStamp = buf;
}

void amzTimestamps(std::string& amzDate, std::string& dateStamp) {
  amzTimestampsAt(std::time(nullptr), amzDate, dateStamp);
}

// Returns the 32 raw bytes, not hex, because signV4 feeds each result in as the next key. The init
// call takes a key of any length, which "AWS4" plus the secret needs.
std::string hmacSha256(std::string_view key, std::string_view data) {
  crypto_auth_hmacsha256_state state;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                              key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                data.size());
  crypto_auth_hmacsha256_final(&state, mac);
  sodium_memzero(&state, sizeof state);
  return std::string(reinterpret_cast<const char*>(mac), sizeof mac);
}

std::string sha256Hex(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

SigV4Result signV4(const SigV4Input& in) {
  SigV4Result r;
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(in.headers.size());
  for (const auto& [name, value] : in.headers) headers.emplace_back(lowerAscii(name), value);
  // Sorting follows the lowering of names, since uppercase letters would otherwise sort ahead of
  // lowercase ones. Equal names keep the order they were given in.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonicalHeaders;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!r.signedHeaders.empty()) r.signedHeaders += ";";
    r.signedHeaders += name;
  }

  // canonicalHeaders already ends in a newline, so the one added after it makes the blank line
  // that the format requires before the signed names.
  r.canonicalRequest = in.method + "\n" + in.canonicalPath + "\n" + in.canonicalQuery + "\n" +
                       canonicalHeaders + "\n" + r.signedHeaders + "\n" + in.payloadHash;
  r.scope = credentialScope(in.amzDate, in.region, in.service);
  r.stringToSign = std::string(kAlgorithm) + "\n" + in.amzDate + "\n" + r.scope + "\n" +
                   sha256Hex(r.canonicalRequest);

  // Date, region and service must be the values in r.scope, in this order, because the store
  // derives the same key from the scope it receives.
  std::string key = hmacSha256("AWS4" + in.secretKey, in.amzDate.substr(0, 8));
  key = hmacSha256(key, in.region);
  key = hmacSha256(key, in.service);
  key = hmacSha256(key, "aws4_request");
  r.signature = hexEncode(hmacSha256(key, r.stringToSign));
  sodium_memzero(key.data(), key.size());

  r.authorization = std::string(kAlgorithm) + " Credential=" + in.accessKey + "/" + r.scope +
                    ", SignedHeaders=" + r.signedHeaders + ", Signature=" + r.signature;
  return r;
}

// The parameters are written in name order because signV4 takes the query as it stands and sorts
// nothing. The slashes of the credential become "%2F".
std::string presignQuery(const std::string& accessKey, const std::string& scope,
                         const std::string& amzDate, std::int32_t lifetimeSeconds) {
  return std::string("X-Amz-Algorithm=") + uriEncode(kAlgorithm, true) +
         "&X-Amz-Credential=" + uriEncode(accessKey + "/" + scope, true) +
         "&X-Amz-Date=" + uriEncode(amzDate, true) +
         "&X-Amz-Expires=" + uriEncode(std::to_string(lifetimeSeconds), true) +
         "&X-Amz-SignedHeaders=" + uriEncode("host", true);
}

SignedRequest signRequestAt(const S3Config& config, const std::string& method,
                            const std::string& key, const std::string& query, std::string_view body,
                            std::time_t when) {
  return signRequestForPayloadAt(config, method, key, query, sha256Hex(body), when);
}

// The query is signed and sent exactly as given, so it must arrive encoded and sorted by name.
// Taking a hash instead of the body lets a caller sign content it does not pass here.
SignedRequest signRequestForPayloadAt(const S3Config& config, const std::string& method,
                                      const std::string& key, const std::string& query,
                                      const std::string& payloadHash, std::time_t when) {
  // Only the four verbs of the provider are sent; anything else goes out as a
  // GET, so it is signed as one too.
  const bool known = method == "GET" || method == "PUT" || method == "HEAD" || method == "DELETE";

  SignedRequest r;
  std::string dateStamp;
  amzTimestampsAt(when, r.amzDate, dateStamp);
  r.host = endpointHost(config.endpoint);
  r.payloadHash = payloadHash;
  std::string path = canonicalPath(config, key, false);
  r.url = baseAddress(config.endpoint) + path + (query.empty() ? "" : "?" + query);

  SigV4Input in;
  in.method = known ? method : "GET";
  in.canonicalPath = path;
  in.canonicalQuery = query;
  // The request has to carry these three headers with the values returned in r; a different value
  // breaks the signature.
  in.headers = {
      {"host", r.host}, {"x-amz-content-sha256", r.payloadHash}, {"x-amz-date", r.amzDate}};
  in.payloadHash = r.payloadHash;
  in.amzDate = r.amzDate;
  in.region = regionOf(config);
  in.service = "s3";
  in.accessKey = config.accessKey;
  in.secretKey = config.secretKey;
  SigV4Result s = signV4(in);

  r.canonicalRequest = std::move(s.canonicalRequest);
  r.stringToSign = std::move(s.stringToSign);
  r.signature = std::move(s.signature);
  r.authorization = std::move(s.authorization);
  return r;
}

std::string presignGetUrlAt(const S3Config& config, const std::string& key,
                            std::int32_t lifetimeSeconds, std::time_t when) {
  std::string amzDate, dateStamp;
  amzTimestampsAt(when, amzDate, dateStamp);
  const std::string region = regionOf(config);
  const std::string path = canonicalPath(config, key, true);
  const std::string query = presignQuery(config.accessKey, credentialScope(amzDate, region, "s3"),
                                         amzDate, lifetimeSeconds);

  SigV4Input in;
  in.method = "GET";
  in.canonicalPath = path;
  in.canonicalQuery = query;
  // Only the host is signed, matching the fixed SignedHeaders value in presignQuery, so whoever
  // opens the link needs no extra headers.
  in.headers = {{"host", endpointHost(config.endpoint)}};
  in.payloadHash = kUnsignedPayload;
  in.amzDate = amzDate;
  in.region = region;
  in.service = "s3";
  in.accessKey = config.accessKey;
  in.secretKey = config.secretKey;
  SigV4Result s = signV4(in);

  // The signature cannot cover itself, so it is appended after the query has been signed.
  return baseAddress(config.endpoint) + path + "?" + query + "&X-Amz-Signature=" + s.signature;
}

std::string presignGetUrl(const S3Config& config, const std::string& key,
                          std::int32_t lifetimeSeconds) {
  return presignGetUrlAt(config, key, lifetimeSeconds, std::time(nullptr));
}

}  // namespace varn
