// The HTTP routes of organisation sign-in, with the server's request and
// answer:
//   GET/PUT/DELETE /api/sso/config, POST /api/sso/config/test,
//   GET/PUT /api/sso/mapping (administration), and the public
//   GET /api/sso/status, GET /api/sso/start, GET /api/sso/callback,
//   POST /api/sso/confirm and POST /api/sso/handoff.
// A handler calls its answer exactly once, possibly later and from a worker
// thread when it waits for the identity provider; no handler waits on the
// network itself. The request guard in front of them checks tokens for the
// administration routes that change things, charges the handoff to the
// credential rate budget and the start and the confirmation to the no-token
// budget.
//
// A sign-in goes to the client's loopback port only once the person has
// confirmed it on a page of this server that names the account and the
// port: the callback shows that page, and only its form, sent by the person
// from that very page, provisions the user and redirects to the port. A
// page elsewhere that sends a browser with a live session at the provider
// to the start gets no further than the confirmation page.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "exchange/http_types.h"
#include "sso/core_store.h"
#include "sso/id_token.h"
#include "sso/provider_client.h"
#include "sso/provisioning.h"
#include "sso/signin_state.h"

namespace sso {

// The small HTML page that the browser shows for a sign-in that went wrong.
server::Response ssoMessagePage(int status, const std::string& title, const std::string& text);
// "302 Found" (or another redirect status) to location, never cached.
server::Response redirectReply(const std::string& location, int status = 302);

// The server's base URL as the browser sees it: scheme "://" host. The
// forwarded headers of a reverse proxy count only when the peer is on
// loopback. False when the host is not a host name or address with an
// optional port.
bool externalBaseUrl(const server::Request& request, std::string& base);

struct SigninServiceOptions {
  // Without a runner, the provider client waits on workers of its own.
  ProviderClientOptions provider;
  SigninStateOptions signins;
};

// Everything sign-in keeps while the daemon runs: the provider caches, the
// sign-ins in flight and the lock of first sign-ins. One per daemon.
class SigninService {
 public:
  // core is the server's side of sign-in; it outlives the service.
  SigninService(const CoreStore& core, SigninServiceOptions options = {});

  void handleGetSsoConfig(const server::Request& request, const server::Answer& answer);
  void handleSetSsoConfig(const server::Request& request, const server::Answer& answer);
  void handleForgetSsoConfig(const server::Request& request, const server::Answer& answer);
  void handleSsoConfigTest(const server::Request& request, const server::Answer& answer);
  void handleGetSsoMapping(const server::Request& request, const server::Answer& answer);
  void handleSetSsoMapping(const server::Request& request, const server::Answer& answer);

  void handleSsoStatus(const server::Request& request, const server::Answer& answer);
  void handleSsoStart(const server::Request& request, const server::Answer& answer);
  void handleSsoCallback(const server::Request& request, const server::Answer& answer);
  // The person's confirmation from the callback's page. It provisions the
  // user and writes documents, so it runs where a request may wait for
  // their locks, and answers at once.
  server::Response handleSsoConfirm(const server::Request& request);
  void handleSsoHandoff(const server::Request& request, const server::Answer& answer);

  ProviderClient& provider() { return provider_; }
  SigninState& signins() { return signins_; }

 private:
  struct CallbackContext;
  void continueWithKeys(std::shared_ptr<CallbackContext> context, const Discovery& discovery);
  void finishSignin(std::shared_ptr<CallbackContext> context, const std::vector<Jwk>& keys);

  // The stored settings (readConfig of sso.json as the store reads it).
  bool storedConfig(Config& config, std::string& error) const;

  const CoreStore& core_;
  std::filesystem::path dataDir_;
  Sha256Digest sha256_;
  SigninState signins_;
  Provisioner provisioner_;
  // Declared last: its calls in flight finish before the rest goes.
  ProviderClient provider_;
};

}  // namespace sso
