#include "sso/routes.h"

#include <json/writer.h>

#include <optional>
#include <set>

#include "routes/route_support.h"
#include "sso/id_token.h"
#include "sso/json_text.h"
#include "sso/store_adapter.h"

namespace sso {

namespace {

constexpr const char* kAdminRequired = "this operation requires the admin role";
constexpr const char* kBadPort = "port must be the client's loopback port (1024..65535)";
constexpr const char* kBadClientState = "client_state must be 1..128 letters and digits";
constexpr const char* kBadHost =
    "the Host header must be a host name or address with an optional port";
constexpr std::size_t kMaxClientState = 128;
constexpr const char* kTooManySignins = "too many sign-ins in progress - retry later";
// Pending sign-ins end when they are taken, and the flood that filled the
// table expires in ten minutes at most.
constexpr int kTooManySigninsRetrySeconds = 60;

std::string htmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isLoopbackPeer(const std::string& address) {
  return address == "::1" || address.rfind("127.", 0) == 0 || address.rfind("::ffff:127.", 0) == 0;
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A host name or IPv4 address, or an IPv6 address in brackets, each with an
// optional decimal port.
bool isHostWithPort(std::string_view host) {
  std::string_view port;
  std::string_view name = host;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                      c == ':' || c == '.';
      if (!ok) return false;
    }
    const std::string_view after = host.substr(close + 1);
    if (after.empty()) return true;
    return after.front() == ':' && isDigits(after.substr(1)) && after.size() <= 6;
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (!isDigits(port) || port.size() > 5) return false;
  }
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return name.front() != '.' && name.front() != '-';
}

bool isLettersAndDigits(const std::string& text) {
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool bodyJson(const server::Request& request, Json::Value& out) { return request.jsonBody(out); }

bool isAdmin(const CoreStore& core, const server::Request& request) {
  return core.isAdminToken(request.bearerToken());
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A provider call refused because too many wait is the server's own
// refusal (503, the text alone); any other failure is the provider's.
server::Response providerError(const std::string& error, int status, const std::string& message) {
  if (error == kProviderBusy) return server::jsonError(503, error);
  return server::jsonError(status, message);
}

server::Response providerPage(const std::string& error, const std::string& title) {
  if (error == kProviderBusy) return ssoMessagePage(503, "Sign-in is busy", error);
  return ssoMessagePage(502, title, error);
}

Json::Value versioned() {
  Json::Value out(Json::objectValue);
  out["schema_version"] = 1;
  return out;
}

}  // namespace

namespace {

// The sign-in's small HTML page: the title as heading, then the content.
server::Response page(int status, const std::string& title, const std::string& contentHtml) {
  server::Response reply;
  reply.status = status;
  reply.contentType = "text/html; charset=utf-8";
  const std::string t = htmlEscape(title);
  reply.body = "<!doctype html><meta charset=utf-8><title>" + t +
               "</title><body style='font-family:system-ui;background:#060a14;color:#dce7f5;"
               "display:grid;place-items:center;height:100vh;margin:0'><div "
               "style='text-align:center'><h2>" +
               t + "</h2>" + contentHtml + "</div>";
  return reply;
}

// Who the provider says signs in: the name with the e-mail address or user
// name, as far as the ID token gives them.
std::string accountOf(const Json::Value& claims) {
  const std::string name = readText(member(claims, "name"));
  std::string handle = readText(member(claims, "email"));
  if (handle.empty()) handle = readText(member(claims, "preferred_username"));
  if (handle.empty()) handle = readText(member(claims, "sub"));
  if (name.empty() || name == handle) return handle;
  return name + " (" + handle + ")";
}

constexpr const char* kConfirmTitle = "Confirm sign-in";

// The page on which the person confirms a sign-in: what signs in where, and
// a form that only this page can send (see confirmedOnOwnPage). It may not
// be framed by another page, and it carries no script.
server::Response confirmationPage(const std::string& host, const ConfirmableSignin& signin,
                                  const std::string& code) {
  const std::string port = std::to_string(signin.port);
  server::Response reply = page(
      200, kConfirmTitle,
      "<p>Sign in to <b>" + htmlEscape(host) + "</b> as <b>" +
          htmlEscape(accountOf(signin.claims)) +
          "</b> and hand the sign-in to the Quillbeck client on this computer that waits at "
          "<b>127.0.0.1:" +
          port +
          "</b>?</p><p>Continue only if you started this sign-in from the Quillbeck client just "
          "now. If you did not, close this page: nothing has been signed in.</p>"
          "<form method=\"post\" action=\"/api/sso/confirm\"><input type=\"hidden\" "
          "name=\"confirmation\" value=\"" +
          code + "\"><button type=\"submit\">Sign in</button></form>");
  // The referrer policy keeps the page's address (which holds the code) from
  // any other site, while a browser still names this origin when it sends
  // the form to this server: with "no-referrer" it sends "null" instead,
  // which no check can tell from a foreign document's.
  reply.headers = {{"Cache-Control", "no-store"},
                   {"X-Frame-Options", "DENY"},
                   {"Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'"},
                   {"Referrer-Policy", "same-origin"}};
  return reply;
}

// Whether a confirmation was sent by the person from this server's own
// page. A browser that says where a request comes from (fetch metadata)
// must say that it is a navigation from this very origin that the person
// set off: a page of another site, or a script, cannot send one. Where the
// browser names the origin of the form, it must be this server's ("null",
// what a sandboxed or foreign document sends, is not).
bool confirmedOnOwnPage(const server::Request& request, const std::string& base) {
  if (request.hasHeader("sec-fetch-site")) {
    if (request.header("sec-fetch-site") != "same-origin") return false;
    if (request.header("sec-fetch-user") != "?1") return false;
  }
  return !request.hasHeader("origin") || request.header("origin") == base;
}

// How long the same confirmation sent again waits for the first's answer.
constexpr std::chrono::seconds kRepeatedConfirmationWait{10};

server::Response expiredConfirmation() {
  return ssoMessagePage(400, "Sign-in expired", "Start again from the Quillbeck client.");
}

// The answer to a confirmation: on to the client's loopback port, with See
// Other so that the browser goes there with a GET, or the refusal.
server::Response answerOf(const ConfirmationAnswer& answer) {
  if (answer.location.empty()) return ssoMessagePage(403, "Sign-in refused", answer.refusal);
  return redirectReply(answer.location, 303);
}

}  // namespace

server::Response ssoMessagePage(int status, const std::string& title, const std::string& text) {
  return page(status, title, "<p>" + htmlEscape(text) + "</p>");
}

server::Response redirectReply(const std::string& location, int status) {
  server::Response reply;
  reply.status = status;
  reply.headers = {{"Location", location}, {"Cache-Control", "no-store"}};
  return reply;
}

bool externalBaseUrl(const server::Request& request, std::string& base) {
  // What the browser spoke to this server: https over its own TLS listener;
  // a proxy on this machine in front of it says what it was spoken to in.
  std::string scheme = request.secure() ? "https" : "http";
  std::string host = request.header("host");
  if (isLoopbackPeer(request.peerAddress())) {
    const std::string proto = request.header("x-forwarded-proto");
    if (!proto.empty()) scheme = proto;
    const std::string forwardedHost = request.header("x-forwarded-host");
    if (!forwardedHost.empty()) host = forwardedHost;
  }
  if ((scheme != "http" && scheme != "https") || !isHostWithPort(host)) return false;
  base = scheme + "://" + host;
  return true;
}

SigninService::SigninService(const CoreStore& core, SigninServiceOptions options)
    : core_(core),
      dataDir_(core.dataDir()),
      signins_(std::move(options.signins)),
      provisioner_(core),
      provider_(std::move(options.provider)) {}

// ---- administration ----

namespace {

// What the administration routes call sso.json in a 412.
constexpr const char* kSettingsRecord = "the sign-in settings";
constexpr const char* kMappingRecord = "the sign-in mapping";

// The answer to a change of sso.json that did not go through: a version
// that is no longer the stored one, a document that cannot be read, or a
// failed write. Nothing for a change that was stored or kept, or that found
// no document (each route says what that means).
std::optional<server::Response> settingsRefusal(const CoreStore::SettingsChange& change,
                                                const char* record,
                                                const std::filesystem::path& dataDir) {
  using Outcome = CoreStore::SettingsChange::Outcome;
  switch (change.outcome) {
    case Outcome::outdated:
      return server::outdatedAnswer(record);
    case Outcome::unreadable:
      return server::jsonError(500, change.problem);
    case Outcome::failed:
      return server::storeFailure(change.error, "cannot write " + configPath(dataDir).string());
    case Outcome::saved:
    case Outcome::unchanged:
    case Outcome::missing:
      break;
  }
  return std::nullopt;
}

// An answer about the stored settings, with their version when the document
// was read.
server::Response settingsAnswer(const Json::Value& out, const std::string& version) {
  return version.empty() ? server::jsonResponse(out) : server::versionedResponse(out, version);
}

// The stored settings for an admin's read; a document that is there but
// cannot be read is no provider left unset: the answer is 500 with the
// file and the reason, so that nobody saves over it as over nothing.
std::optional<server::Response> unreadableSettings(const CoreStore::Settings& settings) {
  if (settings.state != CoreStore::Settings::State::unreadable) return std::nullopt;
  return server::jsonError(500, settings.problem);
}

}  // namespace

bool SigninService::storedConfig(Config& config, std::string& error) const {
  return readConfig(core_.readSettings().document, config, error);
}

void SigninService::handleGetSsoConfig(const server::Request& request,
                                       const server::Answer& answer) {
  if (!isAdmin(core_, request)) return answer(server::jsonError(403, kAdminRequired));
  const CoreStore::Settings settings = core_.readSettings();
  if (auto refusal = unreadableSettings(settings)) return answer(std::move(*refusal));
  Json::Value out = versioned();
  Config config;
  std::string error;
  if (!readConfig(settings.document, config, error)) {
    out["configured"] = false;
    return answer(settingsAnswer(out, settings.version));
  }
  out["configured"] = true;
  out["issuer"] = config.issuer;
  out["client_id"] = config.client_id;
  out["secret_set"] = !config.client_secret.empty();
  out["scopes"] = config.scopes;
  out["mapping"] = config.mapping;
  answer(settingsAnswer(out, settings.version));
}

void SigninService::handleSetSsoConfig(const server::Request& request,
                                       const server::Answer& answer) {
  Json::Value body;
  if (!bodyJson(request, body)) return answer(server::jsonError(400, "JSON body required"));
  Config config;
  std::string error;
  if (!parseConfig(body, config, error, false)) return answer(server::jsonError(400, error));
  // A first set-up (If-None-Match: *) is stored only while there are no
  // settings; any other condition is refused, never dropped.
  bool firstSetUp = false;
  if (auto refusal = server::ifNoneMatch(request, firstSetUp)) return answer(std::move(*refusal));
  // An admin saving a fixed provider is not told of the failure remembered
  // for the public start.
  auto saved = [this, answer, config, request, firstSetUp](bool ok, Discovery discovery,
                                                           std::string error) {
    if (!ok) return answer(providerError(error, 400, error));
    core_.runChange(
        [this, config, request, discovery, firstSetUp] {
          // The record has no mapping: the stored one stays, so that a
          // mapping saved meanwhile is kept. A first set-up never replaces
          // settings another admin saved meanwhile.
          bool outdated = false;
          const CoreStore::SettingsChange change =
              core_.changeSettings(request, true, [&](Json::Value& doc) {
                if (firstSetUp && !doc.isNull()) {
                  outdated = true;
                  return false;
                }
                writeConfig(config, doc);
                return true;
              });
          if (outdated) return server::outdatedAnswer(kSettingsRecord);
          if (auto refusal = settingsRefusal(change, kSettingsRecord, dataDir_)) return *refusal;
          Json::Value out = versioned();
          out["configured"] = true;
          out["issuer"] = config.issuer;
          out["client_id"] = config.client_id;
          out["secret_set"] = true;
          out["authorization_endpoint"] = discovery.authorization_endpoint;
          return settingsAnswer(out, change.version);
        },
        answer);
  };
  provider_.fetchDiscovery(config.issuer, std::move(saved), ProviderClient::AfterFailure::AskAgain);
}

void SigninService::handleForgetSsoConfig(const server::Request& request,
                                          const server::Answer& answer) {
  core_.runChange(
      [this, request] {
        // Settings that stay (another version than the request read, or a
        // removal that failed) are told, never answered as gone.
        const CoreStore::SettingsChange removal = core_.removeSettings(request);
        if (removal.outcome == CoreStore::SettingsChange::Outcome::failed) {
          return server::jsonError(500, "cannot remove " + configPath(dataDir_).string());
        }
        if (auto refusal = settingsRefusal(removal, kSettingsRecord, dataDir_)) return *refusal;
        Json::Value out = versioned();
        out["configured"] = false;
        return server::jsonResponse(out);
      },
      answer);
}

void SigninService::handleSsoConfigTest(const server::Request& request,
                                        const server::Answer& answer) {
  Json::Value body;
  Config config;
  std::string error;
  if (bodyJson(request, body) && body.isObject() && body.isMember("issuer")) {
    if (!parseConfig(body, config, error, true)) return answer(server::jsonError(400, error));
  } else if (!storedConfig(config, error)) {
    return answer(server::jsonError(400, error));
  }
  auto tested = [answer](bool ok, Discovery discovery, std::string error) {
    if (!ok) return answer(providerError(error, 400, error));
    Json::Value out = versioned();
    out["ok"] = true;
    out["issuer"] = discovery.issuer;
    out["authorization_endpoint"] = discovery.authorization_endpoint;
    out["token_endpoint"] = discovery.token_endpoint;
    out["jwks_uri"] = discovery.jwks_uri;
    answer(server::jsonResponse(out));
  };
  provider_.fetchDiscovery(config.issuer, std::move(tested),
                           ProviderClient::AfterFailure::AskAgain);
}

void SigninService::handleGetSsoMapping(const server::Request& request,
                                        const server::Answer& answer) {
  if (!isAdmin(core_, request)) return answer(server::jsonError(403, kAdminRequired));
  const CoreStore::Settings settings = core_.readSettings();
  if (auto refusal = unreadableSettings(settings)) return answer(std::move(*refusal));
  Config config;
  std::string error;
  const bool configured = readConfig(settings.document, config, error);
  Json::Value out = versioned();
  out["configured"] = configured;
  out["mapping"] = configured ? config.mapping : mappingWithDefaults();
  answer(settingsAnswer(out, settings.version));
}

void SigninService::handleSetSsoMapping(const server::Request& request,
                                        const server::Answer& answer) {
  Json::Value body;
  if (!bodyJson(request, body)) return answer(server::jsonError(400, "JSON body required"));
  core_.runChange(
      [this, request, body] {
        const server::Response noProvider =
            server::jsonError(409, "set the provider first (PUT /api/sso/config)");
        std::optional<server::Response> refusal;
        Json::Value mapping;
        // The groups' flags and the mapping change as one: the groups are
        // checked and marked under the store lock, where a group's removal
        // begins, and under the lock of sso.json, as the mapping is stored.
        const std::shared_ptr<void> store = core_.holdStoreLock();
        const CoreStore::SettingsChange change =
            core_.changeSettings(request, false, [&](Json::Value& doc) {
              Config config;
              std::string error;
              if (!readConfig(doc, config, error)) {
                refusal = noProvider;
                return false;
              }
              if (!validateMapping(body, mapping, error)) {
                refusal = server::jsonError(400, error);
                return false;
              }
              std::set<std::string> targets;
              const Json::Value& groups = mapping["groups"];
              for (const std::string& key : groups.getMemberNames()) {
                const std::string target = groups[key].asString();
                if (!core_.groupExists(target)) {
                  refusal = server::jsonError(404, "group '" + target + "' does not exist");
                  return false;
                }
                targets.insert(target);
              }
              core_.markManagedGroups(targets);
              doc["mapping"] = mapping;
              return true;
            });
        if (refusal) return *refusal;
        if (change.outcome == CoreStore::SettingsChange::Outcome::missing) return noProvider;
        if (auto failed = settingsRefusal(change, kMappingRecord, dataDir_)) return *failed;
        Json::Value out = versioned();
        out["configured"] = true;
        out["mapping"] = mapping;
        return server::versionedResponse(out, change.version);
      },
      answer);
}

// ---- sign-in ----

void SigninService::handleSsoStatus(const server::Request&, const server::Answer& answer) {
  Config config;
  std::string error;
  Json::Value out = versioned();
  out["enabled"] = storedConfig(config, error);
  answer(server::jsonResponse(out));
}

void SigninService::handleSsoStart(const server::Request& request, const server::Answer& answer) {
  // A start needs no token but makes a pending sign-in: its route row
  // charges it to the client's budget of requests without a token.
  const std::optional<std::int32_t> port = store::leadingInt32(request.query("port"));
  if (!port || *port < 1024 || *port > 65535) return answer(server::jsonError(400, kBadPort));
  std::string clientState;
  if (request.hasQuery("client_state")) {
    clientState = request.query("client_state");
    if (clientState.empty() || clientState.size() > kMaxClientState ||
        !isLettersAndDigits(clientState)) {
      return answer(server::jsonError(400, kBadClientState));
    }
  }
  Config config;
  std::string error;
  if (!storedConfig(config, error)) {
    return answer(server::jsonError(404, "single sign-on is not set up on this server"));
  }
  std::string base;
  if (!externalBaseUrl(request, base)) return answer(server::jsonError(400, kBadHost));
  const std::string redirectUri = base + "/api/sso/callback";
  const int clientPort = *port;
  const std::string client = core_.clientKey(request);
  provider_.fetchDiscovery(config.issuer, [this, answer, config, redirectUri, clientPort,
                                           clientState, client](bool ok, Discovery discovery,
                                                                std::string error) {
    if (!ok) return answer(providerError(error, 502, "identity provider: " + error));
    std::string url;
    if (signins_.beginLogin(discovery, config, redirectUri, clientPort, clientState, client, url)
            .empty()) {
      server::Response busy = server::jsonError(503, kTooManySignins);
      busy.headers.emplace_back("Retry-After", std::to_string(kTooManySigninsRetrySeconds));
      return answer(std::move(busy));
    }
    answer(redirectReply(url));
  });
}

// What a callback carries from one provider answer to the next.
struct SigninService::CallbackContext {
  server::Answer answer;
  Config config;
  std::string code;
  std::string host;  // the server as the browser names it
  std::string redirectUri;
  PendingLogin pending;
  std::string idToken;
};

void SigninService::handleSsoCallback(const server::Request& request,
                                      const server::Answer& answer) {
  const std::string state = request.query("state");
  const std::string code = request.query("code");
  const std::string providerError = request.query("error");
  if (!providerError.empty()) {
    return answer(ssoMessagePage(400, "Sign-in was not completed",
                                 providerError + ": " + request.query("error_description")));
  }
  auto context = std::make_shared<CallbackContext>();
  if (state.empty() || code.empty() || !signins_.takePendingLogin(state, context->pending)) {
    return answer(ssoMessagePage(400, "Sign-in expired", "Start again from the Quillbeck client."));
  }
  std::string error;
  if (!storedConfig(context->config, error)) {
    return answer(ssoMessagePage(404, "Sign-in unavailable", error));
  }
  std::string base;
  if (!externalBaseUrl(request, base))
    return answer(ssoMessagePage(400, "Sign-in failed", kBadHost));
  context->answer = answer;
  context->code = code;
  context->host = base.substr(base.find("://") + 3);
  context->redirectUri = base + "/api/sso/callback";
  provider_.fetchDiscovery(context->config.issuer, [this, context](bool ok, Discovery discovery,
                                                                   std::string error) {
    if (!ok) return context->answer(providerPage(error, "Identity provider unreachable"));
    provider_.exchangeCode(
        discovery, context->config, context->code, context->redirectUri, context->pending.verifier,
        [this, context, discovery](bool ok, std::string idToken, std::string error) {
          if (!ok) return context->answer(providerPage(error, "Sign-in failed"));
          context->idToken = std::move(idToken);
          continueWithKeys(context, discovery);
        });
  });
}

void SigninService::continueWithKeys(std::shared_ptr<CallbackContext> context,
                                     const Discovery& discovery) {
  const std::string kid = tokenKid(context->idToken);
  std::vector<Jwk> cached;
  if (provider_.cachedKeys(discovery.jwks_uri, cached)) {
    bool usable = kid.empty() && !cached.empty();
    for (const Jwk& key : cached) usable = usable || (!kid.empty() && key.kid == kid);
    if (usable) return finishSignin(context, cached);
  }
  provider_.refreshKeys(
      discovery.jwks_uri, [this, context](bool ok, std::vector<Jwk> keys, std::string error) {
        if (!ok) {
          return context->answer(providerPage(error, "Identity provider unreachable"));
        }
        finishSignin(context, keys);
      });
}

void SigninService::finishSignin(std::shared_ptr<CallbackContext> context,
                                 const std::vector<Jwk>& keys) {
  Json::Value claims;
  std::string error;
  if (!verifyIdToken(context->idToken, keys, claims, error, sha256_) ||
      !checkIdTokenClaims(claims, context->config, context->pending.nonce, unixNow(), error)) {
    return context->answer(ssoMessagePage(401, "Sign-in rejected", error));
  }
  // A sign-in that would be refused is told now, before the person is
  // asked to confirm it.
  if (!provisioner_.wouldProvision(context->config, claims, error)) {
    return context->answer(ssoMessagePage(403, "Sign-in refused", error));
  }
  ConfirmableSignin signin;
  signin.config = std::move(context->config);
  signin.claims = std::move(claims);
  signin.port = context->pending.port;
  signin.clientState = context->pending.clientState;
  const std::string code = signins_.holdForConfirmation(signin);
  context->answer(confirmationPage(context->host, signin, code));
}

server::Response SigninService::handleSsoConfirm(const server::Request& request) {
  std::string base;
  if (!externalBaseUrl(request, base)) return ssoMessagePage(400, "Sign-in failed", kBadHost);
  // A refused confirmation leaves the sign-in for the person's own.
  if (!confirmedOnOwnPage(request, base)) {
    return ssoMessagePage(403, "Sign-in not confirmed",
                          "The confirmation did not come from this server's sign-in page. Start "
                          "again from the Quillbeck client.");
  }
  const std::string code = server::formItem(request.body(), "confirmation");
  ConfirmableSignin signin;
  if (code.empty()) return expiredConfirmation();
  if (!signins_.takeConfirmation(code, signin)) {
    // The same form sent again (a double click, whose first answer the
    // browser dropped, or a reload) gets the answer of the first: the same
    // handoff, which the client still redeems only once.
    ConfirmationAnswer earlier;
    if (!signins_.earlierAnswer(code, earlier, kRepeatedConfirmationWait)) {
      return expiredConfirmation();
    }
    return answerOf(earlier);
  }
  // A confirmation that ends without an answer (an exception on the way)
  // leaves the sign-in to be confirmed again.
  bool answered = false;
  std::shared_ptr<void> release(nullptr, [&](void*) {
    if (!answered) signins_.releaseConfirmation(code, signin);
  });
  ConfirmationAnswer answer;
  Json::Value redeemed;
  if (provisioner_.provisionSsoUser(signin.config, signin.claims, redeemed, answer.refusal)) {
    const std::string handoff = signins_.createHandoff(redeemed);
    answer.location = "http://127.0.0.1:" + std::to_string(signin.port) + "/?handoff=" + handoff;
    if (!signin.clientState.empty()) answer.location += "&client_state=" + signin.clientState;
  } else if (answer.refusal.empty()) {
    answer.refusal = "the sign-in could not be completed";
  }
  signins_.answerConfirmation(code, answer);
  answered = true;
  return answerOf(answer);
}

void SigninService::handleSsoHandoff(const server::Request& request, const server::Answer& answer) {
  std::string code;
  Json::Value body;
  bool tooDeep = false;
  if (!request.body().empty() && parseJson(request.body(), body, tooDeep) &&
      member(body, "code").isString()) {
    code = body["code"].asString();
  } else if (tooDeep) {
    return answer(server::jsonError(400, "JSON body nested too deep"));
  } else {
    code = request.query("code");
  }
  Json::Value result;
  if (!code.empty() && signins_.takeHandoff(code, result)) {
    return answer(server::jsonResponse(result));
  }
  answer(server::jsonError(404, "unknown or expired handoff code"));
}

}  // namespace sso
