// Plain (unsigned) HTTP transfers: presigned links, sync descriptors, and the
// channel registration POST.
#pragma once

#include <string>

namespace varn {

// GET with an optional bearer token; follows redirects (http and https only;
// the token never follows to another host). True when any HTTP answer
// arrived, whatever its status. Errors: "curl init failed", "curl: <text>".
bool httpGet(const std::string& url, std::string* body, long* status, std::string* err,
             const std::string& bearerToken = "");

// POST with an empty body of announced length 0; redirects not followed.
bool httpPost(const std::string& url, const std::string& bearerToken, long* status,
              std::string* err);

// Time limits of every transfer of the engine: connecting, and the longest
// time a transfer may move less than one byte per second.
struct TransferLimits {
  long connectTimeoutSeconds = 30;
  long lowSpeedTimeSeconds = 60;
};
void setTransferLimits(const TransferLimits& limits);
TransferLimits transferLimits();

}  // namespace varn
