// Runs sigv4_botocore.py: botocore's own S3 signers at a fixed time, for
// byte-for-byte comparison with ours.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "qbtest/qbtest.h"
#include "varn/s3.h"
#include "varn/storage.h"

namespace varntest {

inline std::string hexOf(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  }
  return out;
}

// A case for the "header" kind (S3SigV4Auth).
inline Json::Value botocoreHeaderCase(const varn::S3Config& config, const std::string& region,
                                      const std::string& method, const std::string& key,
                                      const std::map<std::string, std::string>& params,
                                      const std::string& body, const std::string& timestamp) {
  Json::Value c;
  c["kind"] = "header";
  c["endpoint"] = config.endpoint;
  c["bucket"] = config.bucket;
  c["key"] = key;
  c["method"] = method;
  c["params"] = Json::Value(Json::arrayValue);
  for (const auto& [name, value] : params) {  // std::map: sorted, as our query is
    Json::Value p(Json::arrayValue);
    p.append(name);
    p.append(value);
    c["params"].append(p);
  }
  c["body_hex"] = hexOf(body);
  c["region"] = region;
  c["access_key"] = config.accessKey;
  c["secret_key"] = config.secretKey;
  c["timestamp"] = timestamp;
  return c;
}

// A case for the "query" kind (S3SigV4QueryAuth): a presigned GET link.
inline Json::Value botocoreQueryCase(const varn::S3Config& config, const std::string& region,
                                     const std::string& key, int expires,
                                     const std::string& timestamp) {
  Json::Value c;
  c["kind"] = "query";
  c["endpoint"] = config.endpoint;
  c["bucket"] = config.bucket;
  c["key"] = key;
  c["region"] = region;
  c["access_key"] = config.accessKey;
  c["secret_key"] = config.secretKey;
  c["timestamp"] = timestamp;
  c["expires"] = expires;
  return c;
}

// Signs every case in one run of the helper; an empty array on failure (with
// a test failure recorded).
inline Json::Value botocoreSign(const Json::Value& cases) {
  const char* py = std::getenv("QB_PYTHON");
  std::string python = (py && *py) ? py : "python3";
  Json::StreamWriterBuilder w;
  qbtest::RunResult r =
      qbtest::run({python, qbtest::sourceDir() + "/varn-core/tests/sigv4_botocore.py"}, {},
                  Json::writeString(w, cases));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Json::Value out;
  Json::CharReaderBuilder rb;
  std::string errs;
  std::unique_ptr<Json::CharReader> reader(rb.newCharReader());
  if (!reader->parse(r.out.data(), r.out.data() + r.out.size(), &out, &errs) || !out.isArray() ||
      out.size() != cases.size()) {
    ADD_FAILURE() << "botocore helper gave no usable answer: " << errs << r.out << r.err;
    return Json::Value(Json::arrayValue);
  }
  return out;
}

// The value of one query parameter of a link (as written in it), or "".
inline std::string queryParam(const std::string& url, const std::string& name) {
  std::size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::stringstream ss(url.substr(q + 1));
  std::string item;
  while (std::getline(ss, item, '&')) {
    std::size_t eq = item.find('=');
    if (item.substr(0, eq) == name) return eq == std::string::npos ? "" : item.substr(eq + 1);
  }
  return "";
}

}  // namespace varntest
