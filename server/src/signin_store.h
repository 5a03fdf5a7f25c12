// The server's side of organisation sign-in: the sign-in module reaches the
// users, groups and tokens of the data directory only through this
// implementation of its CoreStore.
#pragma once

#include "sso/core_store.h"

namespace server {

struct ServerState;

// Each method can be called from a worker thread as well as from a handler, as the object has no
// changing fields of its own.
class SigninStore final : public sso::CoreStore {
 public:
  // Runs while ServerState is still being constructed, so it may only keep the reference and must
  // not use members that are made later.
  explicit SigninStore(ServerState& state) : state_(state) {}

  const std::filesystem::path& dataDir() const override;
  Settings readSettings() const override;
  SettingsChange changeSettings(const Request& request, bool make,
                                const std::function<bool(Json::Value&)>& edit) const override;
  bool removeSettings() const override;
  void runChange(std::function<Response()> change, Answer answer) const override;
  std::string clientKey(const Request& request) const override;
  bool isAdminToken(const std::string& token) const override;
  // name and user are set only when a user is found, problem only when the result is unreadable.
  Lookup findSsoUser(const std::string& issuer, const std::string& subject, std::string& name,
                     Json::Value& user, std::string& problem) const override;
  bool userExists(const std::string& name) const override;
  CreateResult createUserExclusive(const std::string& name,
                                   const Json::Value& record) const override;
  UpdateResult updateUser(const std::string& name, const std::function<bool(Json::Value&)>& change,
                          std::string& problem) const override;
  // The lock lasts as long as the returned pointer or a copy of it.
  std::shared_ptr<void> holdStoreLock() const override;
  bool groupExists(const std::string& name) const override;
  void markManagedGroups(const std::set<std::string>& targets) const override;
  std::string createSsoToken(const std::string& tokenName,
                             const std::string& userName) const override;
  Json::Value userVisibleChannels(const Json::Value& user) const override;

 private:
  // Not owned: the state owns this object through its signinStore member.
  ServerState& state_;
};

}  // namespace server
