// The sign-in module's view of the server core. Every read-change-write of a
// user, group or token document goes through the core's document locks.
#include "sso/store_adapter.h"

#include "blocking_pool.h"
#include "http_types.h"
#include "route_support.h"
#include "store.h"
#include "tokens.h"
#include "user_records.h"

namespace sso {

void serveSigninRoute(SigninService& service, SigninHandler handler, const server::Request& request,
                      const std::function<void(server::Response)>& answer) {
  HttpRequest plain;
  plain.method = request.method();
  for (const char* name : {"port", "client_state", "state", "code", "error", "error_description"}) {
    if (request.hasQuery(name)) plain.query[name] = request.query(name);
  }
  for (const char* name : {"host", "x-forwarded-proto", "x-forwarded-host", "authorization"}) {
    if (request.hasHeader(name)) plain.headers[name] = request.header(name);
  }
  plain.peerAddress = request.peerAddress();
  plain.body = request.body();
  (service.*handler)(plain, [answer](HttpReply reply) {
    server::Response response;
    response.status = reply.status;
    response.contentType = std::move(reply.contentType);
    response.headers = std::move(reply.headers);
    response.body = std::move(reply.body);
    answer(std::move(response));
  });
}

SigninServiceOptions daemonSigninOptions() {
  SigninServiceOptions options;
  options.dataDir = server::dataDir();
  options.provider.runner = store::blockingRunner();
  return options;
}

}  // namespace sso

namespace sso::store {

std::string randomText(std::size_t length) { return server::randomString(length); }

std::string isoTimeNow() { return server::isoTimeNow(); }

bool isValidName(const std::string& name) { return server::isValidName(name); }

std::optional<std::int32_t> leadingInt32(const std::string& text) {
  return server::leadingInt32(text);
}

Runner blockingRunner() {
  return [](std::function<void()> job) { server::runBlocking(std::move(job)); };
}

bool isAdminToken(const std::string& token) {
  if (token.empty()) return false;
  const std::shared_ptr<const Json::Value> user = server::authenticateTokenShared(token);
  return user && server::asText(server::member(*user, "role")) == "admin";
}

bool findSsoUser(const std::string& issuer, const std::string& subject, std::string& name,
                 Json::Value& user) {
  for (const fs::path& path : server::listRecords(server::usersDir())) {
    Json::Value doc;
    if (!server::loadJsonFile(path, doc) || !doc.isObject()) continue;
    const Json::Value& storedSubject = server::member(doc, "sso_subject");
    const Json::Value& storedIssuer = server::member(doc, "sso_issuer");
    if (!storedSubject.isString() || storedSubject.asString() != subject) continue;
    if (!storedIssuer.isString() || storedIssuer.asString() != issuer) continue;
    name = path.stem().string();
    user = std::move(doc);
    return true;
  }
  return false;
}

bool userExists(const std::string& name) {
  std::error_code ec;
  return fs::exists(server::usersDir() / (name + ".json"), ec);
}

CreateResult createUserExclusive(const std::string& name, const Json::Value& record) {
  const fs::path path = server::usersDir() / (name + ".json");
  auto lock = server::lockDocument(path);
  std::error_code ec;
  if (fs::exists(path, ec) || ec) return CreateResult::nameTaken;
  return server::writeJsonFile(path, record) ? CreateResult::created : CreateResult::failed;
}

UpdateResult updateUser(const std::string& name, const std::function<bool(Json::Value&)>& change) {
  const fs::path path = server::usersDir() / (name + ".json");
  UpdateResult result = UpdateResult::unchanged;
  const bool written = server::updateJsonFile(path, [&](Json::Value& doc) {
    if (!doc.isObject()) {
      result = UpdateResult::missing;
      return false;
    }
    if (!change(doc)) return false;
    result = UpdateResult::saved;
    return true;
  });
  return written ? result : UpdateResult::failed;
}

bool groupExists(const std::string& name) {
  std::error_code ec;
  return server::isValidName(name) && fs::exists(server::groupsDir() / (name + ".json"), ec);
}

void markManagedGroups(const std::set<std::string>& targets) {
  for (const fs::path& path : server::listRecords(server::groupsDir())) {
    // A failed rewrite leaves that group's flag as it was.
    server::updateJsonFile(path, [&](Json::Value& doc) {
      if (!doc.isObject()) return false;
      const bool managed = targets.count(server::asText(server::member(doc, "name"))) > 0;
      if (server::asFlag(server::member(doc, "sso_managed")) == managed) return false;
      doc["sso_managed"] = managed;
      return true;
    });
  }
}

std::string createSsoToken(const std::string& tokenName, const std::string& userName) {
  const std::string token = server::randomString(48);
  const std::string now = server::isoTimeNow();
  Json::Value doc(Json::objectValue);
  doc["schema_version"] = 1;
  doc["name"] = tokenName;
  doc["user"] = userName;
  doc["token_hash"] = server::hashSecret(token);
  doc["created_at"] = now;
  doc["sso"] = true;
  doc["sso_validated_at"] = now;
  const fs::path path = server::tokensDir() / (tokenName + ".json");
  if (!server::writeJsonFile(path, doc, server::kSecretFileMode)) {
    server::removeFile(path);
    return {};
  }
  return token;
}

Json::Value userVisibleChannels(const Json::Value& user) {
  return server::userVisibleChannels(user);
}

}  // namespace sso::store
