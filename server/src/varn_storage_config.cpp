#include "varn_storage_config.h"

#include "server_state.h"
#include "store/text_rules.h"

namespace server {

bool loadVarnStorageConfig(ServerState& state, varn::S3Config& config, std::string* err) {
  Json::Value doc;
  if (!state.docs.load(state.paths.varnConfig(), doc)) {
    if (err) *err = "varn storage not configured (missing data-dir varn.json)";
    return false;
  }
  // Members of another JSON type read as empty text, so a document the
  // server never wrote is reported as incomplete rather than failing.
  varn::S3Config read;
  read.endpoint = asText(member(doc, "endpoint"));
  read.bucket = asText(member(doc, "bucket"));
  read.accessKey = asText(member(doc, "access_key"));
  read.secretKey = asText(member(doc, "secret_key"));
  const Json::Value& region = member(doc, "region");
  read.region = region.isNull() ? std::string("auto") : asText(region);
  if (read.endpoint.empty() || read.bucket.empty() || read.accessKey.empty() ||
      read.secretKey.empty()) {
    if (err) *err = "varn.json missing endpoint/bucket/access_key/secret_key";
    return false;
  }
  if (read.region.empty()) read.region = "auto";
  config = std::move(read);
  return true;
}

}  // namespace server
