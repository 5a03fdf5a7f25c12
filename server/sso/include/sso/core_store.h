// What the sign-in module needs of one running server: the user, group and
// token documents of its data directory and its rate budgets. Only
// src/store_adapter.cpp knows the server core behind it.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace server {
class Request;
struct Response;
struct ServerState;
}  // namespace server

namespace sso {

// A handle on the server state; copies refer to the same server. Every
// read-change-write of a document goes through the server's document store,
// which holds that document's lock for the whole cycle.
class CoreStore {
 public:
  explicit CoreStore(server::ServerState& state) : state_(&state) {}

  // The data directory, where sso.json lives.
  const std::filesystem::path& dataDir() const;

  // The address a request is counted under (a loopback proxy may name the
  // client).
  std::string clientKey(const server::Request& request) const;

  // Whether the bearer token authenticates a user with the role "admin".
  bool isAdminToken(const std::string& token) const;

  // The name and document of the user signed in through issuer as subject;
  // false when there is none. Unreadable documents are skipped.
  bool findSsoUser(const std::string& issuer, const std::string& subject, std::string& name,
                   Json::Value& user) const;

  bool userExists(const std::string& name) const;

  enum class CreateResult { created, nameTaken, failed };
  // Writes users/<name>.json with the whole record unless a document of
  // that name exists, in one step under the document's lock.
  CreateResult createUserExclusive(const std::string& name, const Json::Value& record) const;

  enum class UpdateResult { saved, unchanged, missing, failed };
  // Loads users/<name>.json and hands it to change under the document's
  // lock; when change returns true the document is written back.
  UpdateResult updateUser(const std::string& name,
                          const std::function<bool(Json::Value&)>& change) const;

  // Holds the lock of changes that span several documents until the
  // returned object goes: a group is checked and joined under it, as the
  // admin routes do, so that a group's deletion never misses a member.
  [[nodiscard]] std::shared_ptr<void> holdStoreLock() const;

  bool groupExists(const std::string& name) const;
  // Sets "sso_managed" of every group document to whether its name is one
  // of targets, rewriting only the documents whose flag changes.
  void markManagedGroups(const std::set<std::string>& targets) const;

  // Mints a 48-character token for the user and writes its document once,
  // with "sso": true and "sso_validated_at" among its members. Returns the
  // token, or empty text when the document could not be written (nothing is
  // left then).
  std::string createSsoToken(const std::string& tokenName, const std::string& userName) const;

  // The channels the user receives: follows, then the channels of its groups.
  Json::Value userVisibleChannels(const Json::Value& user) const;

 private:
  server::ServerState* state_;
};

}  // namespace sso
