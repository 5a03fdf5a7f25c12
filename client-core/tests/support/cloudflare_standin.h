// A local stand-in of the Cloudflare v4 API paths that the R2 set-up calls:
// accounts, R2 bucket list, create and delete, permission groups, and user
// API tokens create and delete. It answers in Cloudflare's envelope
// ({"success", "errors", "messages", "result"}), accepts one API token,
// records every request, and can refuse or delay chosen requests. With an S3
// endpoint (moto) the buckets it creates and deletes are real buckets there.
#pragma once

#include <json/value.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin_http.h"

namespace qbclient {

class CloudflareStandIn {
 public:
  struct Options {
    std::string apiToken = "cf-standin-api-token-5e1f";
    std::string s3Endpoint;  // when set, buckets are made and removed there too
  };
  struct Account {
    std::string id;
    std::string name;
  };
  struct MintedToken {
    std::string id;
    std::string name;
    std::string value;
    Json::Value policies;
    bool deleted = false;
  };

  CloudflareStandIn();
  explicit CloudflareStandIn(Options options);

  // The base address to put into QUILLBECK_CLOUDFLARE_API.
  std::string apiBase() const { return http_->url() + "/client/v4"; }
  const std::string& apiToken() const { return options_.apiToken; }

  void setAccounts(std::vector<Account> accounts);
  const Account& account() const { return accounts_.front(); }
  // A bucket that exists already (jurisdiction "" is the default one).
  void addBucket(const std::string& account, const std::string& jurisdiction,
                 const std::string& name);
  bool hasBucket(const std::string& account, const std::string& jurisdiction,
                 const std::string& name) const;
  // The permission groups listed, as [{"id", "name"}, ...].
  void setPermissionGroups(Json::Value groups);
  std::string permissionGroupId(const std::string& name) const;

  // After `skip` such requests have passed, the next `times` requests (every
  // one when times < 0) of that method whose path (after /client/v4) matches
  // the pattern, where "*" stands for one segment, are refused with the
  // status and one error {code, message}.
  void refuse(const std::string& method, const std::string& pattern, int status, int code,
              const std::string& message, int times = -1, int skip = 0);
  // ... are answered that many milliseconds late.
  void delay(const std::string& method, const std::string& pattern, int ms, int times = -1);
  // ... are answered with this raw body and status instead.
  void answerRaw(const std::string& method, const std::string& pattern, int status,
                 const std::string& body, int times = -1, int skip = 0);

  // Every request, path relative to /client/v4.
  std::vector<HttpExchange> requests() const;
  std::vector<MintedToken> tokens() const;

 private:
  struct Rule {
    std::string method;
    std::string pattern;
    int times = -1;
    int skip = 0;
    int delayMs = 0;
    bool raw = false;
    int status = 0;
    std::string body;
  };
  HttpReply handle(const HttpExchange& exchange);
  HttpReply route(const std::string& method, const std::vector<std::string>& segments,
                  const HttpExchange& exchange);
  HttpReply bucketCall(const std::string& method, const std::string& account,
                       const std::string& bucket, const HttpExchange& exchange);
  HttpReply tokenCall(const std::string& method, const std::string& id,
                      const HttpExchange& exchange);
  bool knownAccount(const std::string& id) const;

  Options options_;
  mutable std::mutex mutex_;
  std::vector<Account> accounts_;
  std::map<std::string, std::vector<std::string>> buckets_;  // account + "/" + jurisdiction
  Json::Value groups_;
  std::vector<MintedToken> tokens_;
  std::vector<Rule> rules_;
  std::unique_ptr<StandInHttp> http_;
};

}  // namespace qbclient
