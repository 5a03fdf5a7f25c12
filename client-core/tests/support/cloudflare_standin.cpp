/*
 * Plays the part of the Cloudflare v4 API for accounts, R2 buckets and API tokens, with its state
 * in memory and bucket changes optionally passed on to an S3 endpoint. StandInHttp hands a request
 * to handle(), which applies the rules set by the test, checks the bearer token and lets route()
 * choose bucketCall() or tokenCall(). Tests prepare state through the setters and afterwards look
 * at requests(), tokens() and hasBucket(). One mutex guards accounts, buckets, groups, rules and
 * tokens. handle() holds it for the whole call, so the private functions below it must not lock
 * again.
 */
#include "cloudflare_standin.h"

#include <algorithm>
#include <random>
#include <sstream>

#include "server_harness.h"

namespace qbclient {

namespace {

// Has no trailing slash, so cutting it off leaves a path that still begins with "/".
const std::string kApiPrefix = "/client/v4";

// Wraps a result in the API's reply envelope. The status is 200 for creations too, and the delay
// stays 0 until handle() fills it in.
HttpReply success(const Json::Value& result) {
  Json::Value answer(Json::objectValue);
  answer["success"] = true;
  answer["errors"] = Json::Value(Json::arrayValue);
  answer["messages"] = Json::Value(Json::arrayValue);
  answer["result"] = result;
  return {200, compactJson(answer), 0};
}

// The HTTP status and the code in the body are separate: failure(404, 7003, ...) answers with
// status 404 and errors[0].code 7003.
HttpReply failure(int status, int code, const std::string& message) {
  Json::Value error(Json::objectValue);
  error["code"] = code;
  error["message"] = message;
  Json::Value answer(Json::objectValue);
  answer["success"] = false;
  answer["errors"].append(error);
  answer["messages"] = Json::Value(Json::arrayValue);
  answer["result"] = Json::Value::null;
  return {status, compactJson(answer), 0};
}

// Empty parts are dropped, so "/accounts//r2/" gives "accounts" and "r2", and leading or trailing
// slashes make no difference.
std::vector<std::string> segmentsOf(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream in(path);
  std::string part;
  while (std::getline(in, part, '/')) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool matches(const std::string& pattern, const std::vector<std::string>& segments) {
  const std::vector<std::string> want = segmentsOf(pattern);
  if (want.size() != segments.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] != "*" && want[i] != segments[i]) return false;
  }
  return true;
}

// n counts hex digits, not bytes. Each thread has its own engine, so no lock is needed around it.
std::string randomHex(std::size_t n) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdef";
  std::string out(n, '0');
  for (char& c : out) c = digits[engine() % 16];
  return out;
}

// No jurisdiction and the word "default" lead to the same key, for example "abc/default". Any
// other jurisdiction gets a separate list, so the same bucket name can exist in both.
std::string bucketKey(const std::string& account, const std::string& jurisdiction) {
  return account + "/" + (jurisdiction.empty() ? "default" : jurisdiction);
}

}  // namespace

CloudflareStandIn::CloudflareStandIn() : CloudflareStandIn(Options{}) {}

CloudflareStandIn::CloudflareStandIn(Options options) : options_(std::move(options)) {
  accounts_ = {{"0f3c9a7d2b6e4c1f8a5d7e9b0c2f4a6d", "Build Team"}};
  groups_ = Json::Value(Json::arrayValue);
  const std::vector<std::pair<std::string, std::string>> groups = {
      {"c8fed203ed3043cba015a93ad1616f1f", "Zone Read"},
      {"b4992e1108244f5d8bfbd5744320c2e1", "Workers R2 Storage Read"},
      {"6a018a9f2fc74eb6b293b0c548f38b39", "Workers R2 Storage Bucket Item Read"},
      {"2efd5506f9c8494dacb1fa10a3e7d5b6", "Workers R2 Storage Bucket Item Write"},
      {"bf7481a1826f439697cb59a20b22293e", "Workers R2 Storage Write"}};
  for (const auto& [id, name] : groups) {
    Json::Value group(Json::objectValue);
    group["id"] = id;
    group["name"] = name;
    groups_.append(group);
  }
  // Comes last because the handler may run as soon as the listener exists, and it reads accounts_
  // and groups_, which are filled above without the lock.
  http_ = std::make_unique<StandInHttp>([this](const HttpExchange& e) { return handle(e); });
}

void CloudflareStandIn::setAccounts(std::vector<Account> accounts) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_ = std::move(accounts);
}

void CloudflareStandIn::addBucket(const std::string& account, const std::string& jurisdiction,
                                  const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only notes the name in memory: nothing is sent to the S3 endpoint, and a name added twice is
  // listed twice.
  buckets_[bucketKey(account, jurisdiction)].push_back(name);
}

bool CloudflareStandIn::hasBucket(const std::string& account, const std::string& jurisdiction,
                                  const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find() because operator[] would insert a missing key and is not available in a const
  // method.
  auto it = buckets_.find(bucketKey(account, jurisdiction));
  return it != buckets_.end() &&
         std::find(it->second.begin(), it->second.end(), name) != it->second.end();
}

void CloudflareStandIn::setPermissionGroups(Json::Value groups) {
  std::lock_guard<std::mutex> lock(mutex_);
  groups_ = std::move(groups);
}

// Gives the id of the first group with that name, or an empty string when there is none.
std::string CloudflareStandIn::permissionGroupId(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Json::Value& group : groups_) {
    if (group["name"].asString() == name) return group["id"].asString();
  }
  return {};
}

void CloudflareStandIn::refuse(const std::string& method, const std::string& pattern, int status,
                               int code, const std::string& message, int times, int skip) {
  // Only the body of the failure is kept, so the status has to be passed to the rule as well.
  answerRaw(method, pattern, status, failure(status, code, message).body, times, skip);
}

void CloudflareStandIn::delay(const std::string& method, const std::string& pattern, int ms,
                              int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A rule that is not raw only adds waiting time; the request then goes on to later rules and its
  // usual answer.
  rules_.push_back({method, pattern, times, 0, ms, false, 0, {}});
}

// skip lets that many matching requests through first, and times limits how many are answered
// after that; a negative times never runs out. With times 1 and skip 2, the first two requests
// pass, the third gets this answer and the fourth passes again.
void CloudflareStandIn::answerRaw(const std::string& method, const std::string& pattern, int status,
                                  const std::string& body, int times, int skip) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back({method, pattern, times, skip, 0, true, status, body});
}

// Cuts the API prefix from the copies, so tests compare paths in the same form as the rule
// patterns. Paths outside the prefix stay whole.
std::vector<HttpExchange> CloudflareStandIn::requests() const {
  std::vector<HttpExchange> out = http_->requests();
  for (HttpExchange& e : out) {
    if (e.path.rfind(kApiPrefix, 0) == 0) e.path = e.path.substr(kApiPrefix.size());
  }
  return out;
}

std::vector<CloudflareStandIn::MintedToken> CloudflareStandIn::tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tokens_;
}

// Reads accounts_ without locking, so the caller must already hold the mutex.
bool CloudflareStandIn::knownAccount(const std::string& id) const {
  return std::any_of(accounts_.begin(), accounts_.end(),
                     [&](const Account& a) { return a.id == id; });
}

HttpReply CloudflareStandIn::handle(const HttpExchange& exchange) {
  // Paths outside the prefix are turned away before the rules are looked at, so they use up no
  // skip or times.
  if (exchange.path.rfind(kApiPrefix + "/", 0) != 0) return failure(404, 7000, "No route");
  const std::vector<std::string> segments = segmentsOf(exchange.path.substr(kApiPrefix.size()));
  // Held until the reply is built, including any call to the S3 endpoint, so requests are worked
  // on one at a time and setters wait. Delays are only added up here and returned in the reply,
  // not slept through under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  int delayMs = 0;
  // Rules apply in the order they were added. Delays add up until a raw rule answers: 100 ms and
  // 200 ms before a raw rule give its reply 300 ms. Rules after that raw one are not reached and
  // keep their counts.
  for (Rule& rule : rules_) {
    if (rule.times == 0 || rule.method != exchange.method || !matches(rule.pattern, segments)) {
      continue;
    }
    if (rule.skip > 0) {
      --rule.skip;
      continue;
    }
    // Only a positive count goes down, so it stops at 0, which the check above treats as used up.
    if (rule.times > 0) --rule.times;
    // Answers ahead of the token check, so a raw rule also takes effect for a request with a wrong
    // token.
    if (rule.raw) return {rule.status, rule.body, delayMs};
    delayMs += rule.delayMs;
  }
  if (exchange.header("authorization") != "Bearer " + options_.apiToken) {
    HttpReply denied = failure(403, 10000, "Authentication error");
    // A refused request waits as long as an accepted one would, so delay rules work for both.
    denied.delayMs = delayMs;
    return denied;
  }
  HttpReply reply = route(exchange.method, segments, exchange);
  reply.delayMs = delayMs;
  return reply;
}

HttpReply CloudflareStandIn::route(const std::string& method,
                                   const std::vector<std::string>& segments,
                                   const HttpExchange& exchange) {
  const std::size_t n = segments.size();
  if (n >= 1 && segments[0] == "accounts") {
    if (n == 1 && method == "GET") {
      Json::Value result(Json::arrayValue);
      for (const Account& account : accounts_) {
        Json::Value a(Json::objectValue);
        a["id"] = account.id;
        a["name"] = account.name;
        a["type"] = "standard";
        result.append(a);
      }
      return success(result);
    }
    // Four segments address the bucket list and five a single bucket; bucketCall() tells them
    // apart by an empty bucket name.
    if ((n == 4 || n == 5) && segments[2] == "r2" && segments[3] == "buckets") {
      // The account is checked first, so an unknown one gives 404 whatever the method or bucket.
      if (!knownAccount(segments[1])) {
        return failure(404, 7003,
                       "Could not route to /accounts/" + segments[1] +
                           "/r2/buckets, perhaps your object identifier is invalid?");
      }
      return bucketCall(method, segments[1], n == 5 ? segments[4] : std::string(), exchange);
    }
  }
  if (n >= 2 && segments[0] == "user" && segments[1] == "tokens") {
    // Must come before the general token call, which would take "permission_groups" for a token
    // id.
    if (n == 3 && segments[2] == "permission_groups" && method == "GET") return success(groups_);
    if (n == 2 || n == 3) return tokenCall(method, n == 3 ? segments[2] : std::string(), exchange);
  }
  return failure(404, 7000, "No route for that URI");
}

HttpReply CloudflareStandIn::bucketCall(const std::string& method, const std::string& account,
                                        const std::string& bucket, const HttpExchange& exchange) {
  const std::string jurisdiction = exchange.header("cf-r2-jurisdiction");
  // operator[] starts an empty list for an account and jurisdiction not seen before, so listing
  // them gives an empty array instead of an error.
  std::vector<std::string>& names = buckets_[bucketKey(account, jurisdiction)];
  auto found = std::find(names.begin(), names.end(), bucket);
  if (method == "GET" && bucket.empty()) {
    Json::Value list(Json::arrayValue);
    for (const std::string& name : names) {
      Json::Value b(Json::objectValue);
      b["name"] = name;
      b["creation_date"] = "2026-12-14T12:00:00.000Z";
      b["location"] = jurisdiction.empty() ? "WNAM" : "EEUR";
      list.append(b);
    }
    Json::Value result(Json::objectValue);
    result["buckets"] = list;
    return success(result);
  }
  if (method == "POST" && bucket.empty()) {
    Json::Value body;
    parseJson(exchange.body, &body);
    // A body that is not a JSON object leaves the name empty and ends in the 400 below.
    const std::string name = body.isObject() ? body["name"].asString() : std::string();
    if (name.empty()) return failure(400, 10005, "The bucket name is not valid.");
    if (std::find(names.begin(), names.end(), name) != names.end()) {
      return failure(409, 10004, "The bucket you tried to create already exists, and you own it.");
    }
    // The S3 side goes first and the name is recorded only after a 2xx answer, so a refusal leaves
    // the list unchanged. The division keeps the first digit: 204 / 100 is 2, 409 / 100 is 4.
    if (!options_.s3Endpoint.empty()) {
      qbserver::HttpResult made = qbserver::send("PUT", options_.s3Endpoint + "/" + name);
      if (made.status / 100 != 2) return failure(500, 10001, "S3 refused the bucket: " + made.body);
    }
    names.push_back(name);
    Json::Value result(Json::objectValue);
    result["name"] = name;
    result["creation_date"] = "2026-12-14T12:00:00.000Z";
    return success(result);
  }
  if (method == "DELETE" && !bucket.empty()) {
    if (found == names.end()) return failure(404, 10006, "The specified bucket does not exist.");
    // Only the S3 endpoint can tell that a bucket still has objects, and its 409 becomes the API's
    // own "not empty" error. Without an endpoint a listed bucket is always deleted.
    if (!options_.s3Endpoint.empty()) {
      qbserver::HttpResult gone = qbserver::send("DELETE", options_.s3Endpoint + "/" + bucket);
      if (gone.status == 409)
        return failure(409, 10008, "The bucket you tried to delete is not empty.");
      if (gone.status / 100 != 2) return failure(500, 10001, "S3 refused: " + gone.body);
    }
    // found still points into names here, because nothing has changed the list since the search.
    names.erase(found);
    return success(Json::Value(Json::objectValue));
  }
  return failure(405, 10000, "Method not allowed");
}

HttpReply CloudflareStandIn::tokenCall(const std::string& method, const std::string& id,
                                       const HttpExchange& exchange) {
  if (method == "POST" && id.empty()) {
    Json::Value body;
    // isObject() has to be tested before the fields are read, since indexing a JSON array or
    // string by name is an error in JsonCpp.
    if (!parseJson(exchange.body, &body) || !body.isObject() ||
        body["name"].asString().empty() || !body["policies"].isArray()) {
      return failure(400, 1001, "Invalid request body");
    }
    // All groups are checked before anything is minted, so one unknown id leaves tokens_
    // untouched. An empty policies array passes.
    for (const Json::Value& policy : body["policies"]) {
      for (const Json::Value& group : policy["permission_groups"]) {
        const bool known = std::any_of(groups_.begin(), groups_.end(), [&](const Json::Value& g) {
          return g["id"].asString() == group["id"].asString();
        });
        if (!known) return failure(400, 1002, "Unknown permission group " + group["id"].asString());
      }
    }
    // The id has 32 hex digits and the value 40. The value is returned in this reply, and the
    // stored copy lets a test compare it through tokens().
    MintedToken token{randomHex(32), body["name"].asString(), randomHex(40), body["policies"]};
    tokens_.push_back(token);
    Json::Value result(Json::objectValue);
    result["id"] = token.id;
    result["name"] = token.name;
    result["status"] = "active";
    result["policies"] = token.policies;
    result["value"] = token.value;
    return success(result);
  }
  if (method == "DELETE" && !id.empty()) {
    for (MintedToken& token : tokens_) {
      if (token.id == id && !token.deleted) {
        // The token is marked, not erased, so tokens() still shows that it existed and was
        // deleted. Deleting it a second time finds no live entry and gives 404.
        token.deleted = true;
        Json::Value result(Json::objectValue);
        result["id"] = id;
        return success(result);
      }
    }
    return failure(404, 1003, "Token not found");
  }
  return failure(405, 10000, "Method not allowed");
}

}  // namespace qbclient
