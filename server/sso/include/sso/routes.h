// The HTTP routes of organisation sign-in, written over plain request and
// answer values so that any route table can serve them:
//   GET/PUT/DELETE /api/sso/config, POST /api/sso/config/test,
//   GET/PUT /api/sso/mapping (administration), and the public
//   GET /api/sso/status, GET /api/sso/start, GET /api/sso/callback and
//   POST /api/sso/handoff.
// A handler calls its reply exactly once, possibly later and from a worker
// thread when it waits for the identity provider; no handler waits on the
// network itself. The request guard in front of them checks tokens for the
// administration routes that change things and charges the handoff to the
// credential rate budget.
#pragma once

#include <json/value.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sso/core_store.h"
#include "sso/id_token.h"
#include "sso/provider_client.h"
#include "sso/provisioning.h"
#include "sso/signin_state.h"

namespace sso {

struct HttpRequest {
  std::string method;
  std::map<std::string, std::string> params;   // decoded path placeholders
  std::map<std::string, std::string> query;    // decoded; the first item of each name
  std::map<std::string, std::string> headers;  // names in lower case
  std::string peerAddress;                     // textual IP address of the peer
  std::string body;

  std::string header(const std::string& lowerName) const;
  bool hasQuery(const std::string& name) const { return query.count(name) > 0; }
  std::string queryValue(const std::string& name) const;
};

struct HttpReply {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using Reply = std::function<void(HttpReply)>;

HttpReply jsonReply(const Json::Value& value, int status = 200);
HttpReply jsonErrorReply(int status, const std::string& message);
// The small HTML page that the browser shows for a sign-in that went wrong.
HttpReply ssoMessagePage(int status, const std::string& title, const std::string& text);
// "302 Found" to location, never cached.
HttpReply redirectReply(const std::string& location);

// The server's base URL as the browser sees it: scheme "://" host. The
// forwarded headers of a reverse proxy count only when the peer is on
// loopback. False when the host is not a host name or address with an
// optional port.
bool externalBaseUrl(const HttpRequest& request, std::string& base);

struct SigninServiceOptions {
  // Without a runner of its own, the provider client waits on the server's
  // pool of network threads.
  ProviderClientOptions provider;
  SigninStateOptions signins;
};

// Everything sign-in keeps while the daemon runs: the provider caches, the
// sign-ins in flight and the lock of first sign-ins. One per daemon.
class SigninService {
 public:
  SigninService(CoreStore core, SigninServiceOptions options = {});

  void handleGetSsoConfig(const HttpRequest& request, const Reply& reply);
  void handleSetSsoConfig(const HttpRequest& request, const Reply& reply);
  void handleForgetSsoConfig(const HttpRequest& request, const Reply& reply);
  void handleSsoConfigTest(const HttpRequest& request, const Reply& reply);
  void handleGetSsoMapping(const HttpRequest& request, const Reply& reply);
  void handleSetSsoMapping(const HttpRequest& request, const Reply& reply);

  void handleSsoStatus(const HttpRequest& request, const Reply& reply);
  void handleSsoStart(const HttpRequest& request, const Reply& reply);
  void handleSsoCallback(const HttpRequest& request, const Reply& reply);
  void handleSsoHandoff(const HttpRequest& request, const Reply& reply);

  ProviderClient& provider() { return provider_; }
  SigninState& signins() { return signins_; }

 private:
  struct CallbackContext;
  void continueWithKeys(std::shared_ptr<CallbackContext> context, const Discovery& discovery);
  void finishSignin(std::shared_ptr<CallbackContext> context, const std::vector<Jwk>& keys);

  CoreStore core_;
  std::filesystem::path dataDir_;
  std::mutex configSaveMutex_;    // every save of sso.json holds it
  std::mutex configUpdateMutex_;  // held from loading sso.json to saving its change
  Sha256Digest sha256_;
  ProviderClient provider_;
  SigninState signins_;
  Provisioner provisioner_;
};

}  // namespace sso
