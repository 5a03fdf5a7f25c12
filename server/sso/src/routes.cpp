#include "sso/routes.h"

#include <json/writer.h>

#include <set>
#include <system_error>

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

bool bodyJson(const HttpRequest& request, Json::Value& out) {
  return !request.body.empty() && parseJson(request.body, out);
}

bool isAdmin(const CoreStore& core, const HttpRequest& request) {
  const std::string authorization = request.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.rfind(kBearer, 0) != 0) return false;
  return core.isAdminToken(authorization.substr(kBearer.size()));
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json::Value versioned() {
  Json::Value out(Json::objectValue);
  out["schema_version"] = 1;
  return out;
}

}  // namespace

std::string HttpRequest::header(const std::string& lowerName) const {
  auto found = headers.find(lowerName);
  return found == headers.end() ? std::string() : found->second;
}

std::string HttpRequest::queryValue(const std::string& name) const {
  auto found = query.find(name);
  return found == query.end() ? std::string() : found->second;
}

HttpReply jsonReply(const Json::Value& value, int status) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  HttpReply reply;
  reply.status = status;
  reply.contentType = "application/json; charset=utf-8";
  reply.body = Json::writeString(builder, value);
  return reply;
}

HttpReply jsonErrorReply(int status, const std::string& message) {
  Json::Value body(Json::objectValue);
  body["error"] = message;
  return jsonReply(body, status);
}

HttpReply ssoMessagePage(int status, const std::string& title, const std::string& text) {
  HttpReply reply;
  reply.status = status;
  reply.contentType = "text/html; charset=utf-8";
  const std::string t = htmlEscape(title);
  reply.body = "<!doctype html><meta charset=utf-8><title>" + t +
               "</title><body style='font-family:system-ui;background:#060a14;color:#dce7f5;"
               "display:grid;place-items:center;height:100vh;margin:0'><div "
               "style='text-align:center'><h2>" +
               t + "</h2><p>" + htmlEscape(text) + "</p></div>";
  return reply;
}

HttpReply redirectReply(const std::string& location) {
  HttpReply reply;
  reply.status = 302;
  reply.headers = {{"Location", location}, {"Cache-Control", "no-store"}};
  return reply;
}

bool externalBaseUrl(const HttpRequest& request, std::string& base) {
  std::string scheme = "http";
  std::string host = request.header("host");
  if (isLoopbackPeer(request.peerAddress)) {
    const std::string proto = request.header("x-forwarded-proto");
    if (!proto.empty()) scheme = proto;
    const std::string forwardedHost = request.header("x-forwarded-host");
    if (!forwardedHost.empty()) host = forwardedHost;
  }
  if ((scheme != "http" && scheme != "https") || !isHostWithPort(host)) return false;
  base = scheme + "://" + host;
  return true;
}

namespace {

ProviderClientOptions withRunner(ProviderClientOptions options, const CoreStore& core) {
  if (!options.runner) options.runner = core.networkRunner();
  return options;
}

}  // namespace

SigninService::SigninService(CoreStore core, SigninServiceOptions options)
    : core_(core),
      dataDir_(core.dataDir()),
      provider_(withRunner(std::move(options.provider), core)),
      signins_(std::move(options.signins)),
      provisioner_(core) {}

// ---- administration ----

void SigninService::handleGetSsoConfig(const HttpRequest& request, const Reply& reply) {
  if (!isAdmin(core_, request)) return reply(jsonErrorReply(403, kAdminRequired));
  Json::Value out = versioned();
  Config config;
  std::string error;
  if (!loadConfig(dataDir_, config, error)) {
    out["configured"] = false;
    return reply(jsonReply(out));
  }
  out["configured"] = true;
  out["issuer"] = config.issuer;
  out["client_id"] = config.client_id;
  out["secret_set"] = !config.client_secret.empty();
  out["scopes"] = config.scopes;
  out["mapping"] = config.mapping;
  reply(jsonReply(out));
}

void SigninService::handleSetSsoConfig(const HttpRequest& request, const Reply& reply) {
  Json::Value body;
  if (!bodyJson(request, body)) return reply(jsonErrorReply(400, "JSON body required"));
  Config config;
  std::string error;
  if (!parseConfig(body, config, error, false)) return reply(jsonErrorReply(400, error));
  provider_.fetchDiscovery(config.issuer, [this, reply, config](bool ok, Discovery discovery,
                                                                std::string error) mutable {
    if (!ok) return reply(jsonErrorReply(400, error));
    std::error_code ignored;
    std::filesystem::create_directories(dataDir_, ignored);
    // The mapping is the stored one at the moment of
    // saving, so that a mapping saved meanwhile stays.
    std::lock_guard<std::mutex> update(configUpdateMutex_);
    Config stored;
    config.mapping = loadConfig(dataDir_, stored, error) ? stored.mapping : mappingWithDefaults();
    if (!saveConfig(dataDir_, config, error, configSaveMutex_)) {
      return reply(jsonErrorReply(500, error));
    }
    Json::Value out = versioned();
    out["configured"] = true;
    out["issuer"] = config.issuer;
    out["client_id"] = config.client_id;
    out["secret_set"] = true;
    out["authorization_endpoint"] = discovery.authorization_endpoint;
    reply(jsonReply(out));
  });
}

void SigninService::handleForgetSsoConfig(const HttpRequest&, const Reply& reply) {
  std::error_code ignored;
  {
    std::lock_guard<std::mutex> update(configUpdateMutex_);
    std::filesystem::remove(configPath(dataDir_), ignored);
  }
  Json::Value out = versioned();
  out["configured"] = false;
  reply(jsonReply(out));
}

void SigninService::handleSsoConfigTest(const HttpRequest& request, const Reply& reply) {
  Json::Value body;
  Config config;
  std::string error;
  if (bodyJson(request, body) && body.isObject() && body.isMember("issuer")) {
    if (!parseConfig(body, config, error, true)) return reply(jsonErrorReply(400, error));
  } else if (!loadConfig(dataDir_, config, error)) {
    return reply(jsonErrorReply(400, error));
  }
  provider_.fetchDiscovery(config.issuer, [reply](bool ok, Discovery discovery, std::string error) {
    if (!ok) return reply(jsonErrorReply(400, error));
    Json::Value out = versioned();
    out["ok"] = true;
    out["issuer"] = discovery.issuer;
    out["authorization_endpoint"] = discovery.authorization_endpoint;
    out["token_endpoint"] = discovery.token_endpoint;
    out["jwks_uri"] = discovery.jwks_uri;
    reply(jsonReply(out));
  });
}

void SigninService::handleGetSsoMapping(const HttpRequest& request, const Reply& reply) {
  if (!isAdmin(core_, request)) return reply(jsonErrorReply(403, kAdminRequired));
  Config config;
  std::string error;
  const bool configured = loadConfig(dataDir_, config, error);
  Json::Value out = versioned();
  out["configured"] = configured;
  out["mapping"] = configured ? config.mapping : mappingWithDefaults();
  reply(jsonReply(out));
}

void SigninService::handleSetSsoMapping(const HttpRequest& request, const Reply& reply) {
  Json::Value body;
  if (!bodyJson(request, body)) return reply(jsonErrorReply(400, "JSON body required"));
  Config config;
  std::string error;
  std::unique_lock<std::mutex> update(configUpdateMutex_);
  if (!loadConfig(dataDir_, config, error)) {
    update.unlock();
    return reply(jsonErrorReply(409, "set the provider first (PUT /api/sso/config)"));
  }
  Json::Value mapping;
  if (!validateMapping(body, mapping, error)) return reply(jsonErrorReply(400, error));
  std::set<std::string> targets;
  const Json::Value& groups = mapping["groups"];
  for (const std::string& key : groups.getMemberNames()) {
    const std::string target = groups[key].asString();
    if (!core_.groupExists(target)) {
      return reply(jsonErrorReply(404, "group '" + target + "' does not exist"));
    }
    targets.insert(target);
  }
  core_.markManagedGroups(targets);
  config.mapping = mapping;
  const bool saved = saveConfig(dataDir_, config, error, configSaveMutex_);
  update.unlock();
  if (!saved) return reply(jsonErrorReply(500, error));
  Json::Value out = versioned();
  out["configured"] = true;
  out["mapping"] = mapping;
  reply(jsonReply(out));
}

// ---- sign-in ----

void SigninService::handleSsoStatus(const HttpRequest&, const Reply& reply) {
  Config config;
  std::string error;
  Json::Value out = versioned();
  out["enabled"] = loadConfig(dataDir_, config, error);
  reply(jsonReply(out));
}

void SigninService::handleSsoStart(const HttpRequest& request, const Reply& reply) {
  const std::optional<std::int32_t> port = store::leadingInt32(request.queryValue("port"));
  if (!port || *port < 1024 || *port > 65535) return reply(jsonErrorReply(400, kBadPort));
  std::string clientState;
  if (request.hasQuery("client_state")) {
    clientState = request.queryValue("client_state");
    if (clientState.empty() || clientState.size() > kMaxClientState ||
        !isLettersAndDigits(clientState)) {
      return reply(jsonErrorReply(400, kBadClientState));
    }
  }
  Config config;
  std::string error;
  if (!loadConfig(dataDir_, config, error)) {
    return reply(jsonErrorReply(404, "single sign-on is not set up on this server"));
  }
  std::string base;
  if (!externalBaseUrl(request, base)) return reply(jsonErrorReply(400, kBadHost));
  const std::string redirectUri = base + "/api/sso/callback";
  const int clientPort = *port;
  provider_.fetchDiscovery(
      config.issuer, [this, reply, config, redirectUri, clientPort, clientState](
                         bool ok, Discovery discovery, std::string error) {
        if (!ok) return reply(jsonErrorReply(502, "identity provider: " + error));
        std::string url;
        signins_.beginLogin(discovery, config, redirectUri, clientPort, clientState, url);
        reply(redirectReply(url));
      });
}

// What a callback carries from one provider answer to the next.
struct SigninService::CallbackContext {
  Reply reply;
  Config config;
  std::string code;
  std::string redirectUri;
  PendingLogin pending;
  std::string idToken;
};

void SigninService::handleSsoCallback(const HttpRequest& request, const Reply& reply) {
  const std::string state = request.queryValue("state");
  const std::string code = request.queryValue("code");
  const std::string providerError = request.queryValue("error");
  if (!providerError.empty()) {
    return reply(ssoMessagePage(400, "Sign-in was not completed",
                                providerError + ": " + request.queryValue("error_description")));
  }
  auto context = std::make_shared<CallbackContext>();
  if (state.empty() || code.empty() || !signins_.takePendingLogin(state, context->pending)) {
    return reply(ssoMessagePage(400, "Sign-in expired", "Start again from the Quillbeck client."));
  }
  std::string error;
  if (!loadConfig(dataDir_, context->config, error)) {
    return reply(ssoMessagePage(404, "Sign-in unavailable", error));
  }
  std::string base;
  if (!externalBaseUrl(request, base))
    return reply(ssoMessagePage(400, "Sign-in failed", kBadHost));
  context->reply = reply;
  context->code = code;
  context->redirectUri = base + "/api/sso/callback";
  provider_.fetchDiscovery(context->config.issuer, [this, context](bool ok, Discovery discovery,
                                                                   std::string error) {
    if (!ok) return context->reply(ssoMessagePage(502, "Identity provider unreachable", error));
    provider_.exchangeCode(
        discovery, context->config, context->code, context->redirectUri, context->pending.verifier,
        [this, context, discovery](bool ok, std::string idToken, std::string error) {
          if (!ok) return context->reply(ssoMessagePage(502, "Sign-in failed", error));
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
          return context->reply(ssoMessagePage(502, "Identity provider unreachable", error));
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
    return context->reply(ssoMessagePage(401, "Sign-in rejected", error));
  }
  Json::Value redeemed;
  if (!provisioner_.provisionSsoUser(context->config, claims, redeemed, error)) {
    return context->reply(ssoMessagePage(403, "Sign-in refused", error));
  }
  const std::string handoff = signins_.createHandoff(redeemed);
  std::string location =
      "http://127.0.0.1:" + std::to_string(context->pending.port) + "/?handoff=" + handoff;
  if (!context->pending.clientState.empty()) {
    location += "&client_state=" + context->pending.clientState;
  }
  context->reply(redirectReply(location));
}

void SigninService::handleSsoHandoff(const HttpRequest& request, const Reply& reply) {
  std::string code;
  Json::Value body;
  if (bodyJson(request, body) && member(body, "code").isString()) {
    code = body["code"].asString();
  } else {
    code = request.queryValue("code");
  }
  Json::Value result;
  if (!code.empty() && signins_.takeHandoff(code, result)) return reply(jsonReply(result));
  reply(jsonErrorReply(404, "unknown or expired handoff code"));
}

}  // namespace sso
