// The S3-compatible store: every operation is one request signed with AWS
// Signature Version 4 against a path-style address. Reached only through
// varn::makeS3Provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "varn/http.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace varn {

struct SignedRequest;

class S3Provider final : public StorageProvider {
 public:
  S3Provider(const S3Config& config, const TransferLimits& limits)
      : config_(config), limits_(limits) {}

  bool put(const std::string& key, const std::string& bytes, std::string* err) override;
  // The condition travels as If-None-Match or If-Match, so the store decides
  // it as it takes the bytes: 412 (or 404 for If-Match on a missing object,
  // or 409 for a conditional write that met another) is a refusal.
  bool putIf(const std::string& key, const std::string& bytes, const PutCondition& condition,
             PutReceipt& receipt, std::string* err) override;
  // Sends the file as it reads it: one pass for the signature's payload hash,
  // one for the body. No time limit on the whole, only those of a silent peer.
  bool putFile(const std::string& key, FileUpload& file, std::string* err) override;
  bool get(const std::string& key, std::string& out, std::string* err) override;
  bool getChunk(const std::string& key, std::uint64_t chunkBytes, std::string& out,
                std::string* err) override;
  HeadResult head(const std::string& key, std::string* err) override;
  bool list(const std::string& prefix, std::vector<ObjectInfo>& out, std::string* err) override;
  bool remove(const std::string& key, std::string* err) override;
  bool removeIf(const std::string& key, const std::string& etag, bool& refused,
                std::string* err) override;
  // The Date of the answer to a HEAD of the bucket, whatever its status.
  bool storeTime(std::int64_t& now, std::string* err) override;

  // What a request sends and learns beyond its method, key, query and body.
  struct Extras {
    std::string header;           // one more header line ("If-Match: ..."), or ""
    std::string* etag = nullptr;  // receives the answer's ETag ("" when none)
    std::string* date = nullptr;  // receives the answer's Date ("" when none)
  };

  // Sends one signed request. True when an HTTP answer of any status arrived;
  // the status is judged by the caller. Without a reply buffer the body is
  // collected here and its first 300 bytes become the excerpt; with one, the
  // body goes there and the excerpt is empty. The length starts at -1 and
  // takes the reply's content length when one was reported. The transfer is
  // held to budget, or without one to what an object under that key may be.
  bool request(const std::string& method, const std::string& key, const std::string& query,
               const std::string* body, std::string* reply, long* status, std::string* excerpt,
               std::int64_t* length, std::string* err, const TransferBudget* budget = nullptr,
               const Extras* extras = nullptr) const;

 private:
  // A request body that libcurl pulls through read(size) bytes long.
  struct Body {
    std::size_t (*read)(char* buffer, std::size_t size, std::size_t count, void* data);
    void* data;
    std::uint64_t size;
  };
  // Sends a signed request; see request.
  bool send(const std::string& method, const SignedRequest& signedReq, const Body* body,
            std::string* reply, long* status, std::string* excerpt, std::int64_t* length,
            std::string* err, const TransferBudget& budget, const Extras* extras = nullptr) const;
  TransferBudget budgetOf(const std::string& key) const;
  bool getWithin(const std::string& key, const TransferBudget& budget, std::string& out,
                 std::string* err);

  const S3Config config_;
  const TransferLimits limits_;
};

}  // namespace varn
