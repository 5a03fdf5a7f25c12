// Complete sign-ins against a local OpenID Connect provider, timed beside the
// provider's own token endpoint in the same run:
//   sign-in   start, the browser's way through the provider's pages, the
//             callback (code exchange, key set, token checks), the person's
//             confirmation (provisioning) and the handoff;
//   callback  the server's part of it alone (callback and confirmation);
//   token     one code exchange at the provider's token endpoint.
//
//   sso-signin-bench <oidc-fixture-state-dir> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <vector>

#include "plain_request.h"
#include "server_state.h"
#include "signin_browser.h"
#include "sso/routes.h"
#include "sso/store_adapter.h"

namespace {

using Clock = std::chrono::steady_clock;

// The whole file is read and trailing newlines and spaces are cut off, since the values go
// straight into a URL or a JSON body. A file that cannot be opened gives an empty string.
std::string readValue(const std::string& dir, const std::string& name) {
  std::ifstream in(dir + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
  return value;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The values are taken by copy, so sorting leaves the caller's list in its order. With an even
// count the upper middle one is returned: 20 rounds give index 10, the eleventh smallest. No
// values give 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

server::Response call(sso::SigninService& service, ssotest::SigninHandler handler,
                      const ssotest::PlainRequest& request) {
  return ssotest::serve(service, handler, request);
}

std::string location(const server::Response& reply) { return ssotest::headerOf(reply, "Location"); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sso-signin-bench <oidc-fixture-state-dir> [rounds]\n");
    return 2;
  }
  const std::string state = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string issuer = readValue(state, "issuer");
  // The stream is a temporary that closes at the end of this statement, so the account is on disk
  // before the first browser step signs in as "bench".
  std::ofstream(state + "/accounts.json")
      << R"({"bench":{"sub":"bench-sub","preferred_username":"bench","roles":["dev"]}})";

  // mkdtemp writes the chosen name over the X's, so this has to be a writable array; from then on
  // folder holds the real path.
  char folder[] = "/tmp/sso-signin-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 2;
  server::ServerState core(folder, server::ServerSettings{});
  core.paths.createRecordFolders();
  sso::SigninService& service = *core.signin;
  // One request serves the whole run: peer address and host stay, while each step sets its own
  // query or body.
  ssotest::PlainRequest request;
  request.peerAddress = "127.0.0.1";
  request.headers["host"] = "127.0.0.1:9";
  request.body = R"({"issuer":")" + issuer + R"(","client_id":")" + readValue(state, "client_id") +
                 R"(","client_secret":")" + readValue(state, "client_secret") + "\"}";
  if (call(service, &sso::SigninService::handleSetSsoConfig, request).status != 200) {
    std::fprintf(stderr, "sso-signin-bench: the provider was not accepted\n");
    return 1;
  }
  const std::string callbackPrefix = "http://127.0.0.1:9/api/sso/callback";
  std::vector<double> signins, callbacks, tokens;
  for (int i = 0; i < rounds; ++i) {
    // One complete sign-in.
    const auto t0 = Clock::now();
    // In the first round the body still holds the provider settings with the client secret, which
    // the start request must not carry.
    request.body.clear();
    request.query = {{"port", "4567"}};
    const server::Response start = call(service, &sso::SigninService::handleSsoStart, request);
    std::string landed, error;
    if (!ssotest::browseSignin(location(start), "bench", callbackPrefix, landed, error)) {
      std::fprintf(stderr, "sso-signin-bench: %s\n", error.c_str());
      return 1;
    }
    request.query = {{"state", ssotest::queryParam(landed, "state")},
                     {"code", ssotest::queryParam(landed, "code")}};
    // The callback's clock starts after the browser's way through the provider's pages, which
    // therefore counts in t0's span only.
    const auto c0 = Clock::now();
    const server::Response page = call(service, &sso::SigninService::handleSsoCallback, request);
    // The click is a copy, so it keeps the peer address and host; its code has to come from the
    // page just returned.
    ssotest::PlainRequest click = request;
    click.method = "POST";
    click.query.clear();
    click.body = "confirmation=" + ssotest::confirmationCode(page.body);
    const server::Response callback = service.handleSsoConfirm(click.toRequest());
    const auto c1 = Clock::now();
    // The handoff is redeemed after c1, so it belongs to the complete sign-in and not to the
    // callback time. A failed confirmation also ends here, which is why its body is printed.
    request.query = {{"code", ssotest::queryParam(location(callback), "handoff")}};
    if (call(service, &sso::SigninService::handleSsoHandoff, request).status != 200) {
      std::fprintf(stderr, "sso-signin-bench: sign-in failed: %s\n", callback.body.c_str());
      return 1;
    }
    signins.push_back(millis(Clock::now() - t0));
    callbacks.push_back(millis(c1 - c0));

    // The provider's token endpoint alone, for a code of another sign-in.
    sso::Config config;
    // These are the settings that handleSetSsoConfig stored under folder before the loop.
    sso::loadConfig(folder, config, error);
    sso::Discovery discovery;
    std::promise<void> discovered;
    service.provider().fetchDiscovery(issuer, [&](bool, sso::Discovery d, std::string) {
      // The result must be stored before set_value, which releases the waiting main thread to read
      // it.
      discovery = d;
      discovered.set_value();
    });
    discovered.get_future().get();
    std::string url;
    // An authorization code can be redeemed only once and the first was spent above, so a second
    // login is begun, this time directly on the sign-in store.
    const std::string signinState =
        service.signins().beginLogin(discovery, config, callbackPrefix, 4567, "", "127.0.0.1", url);
    if (!ssotest::browseSignin(url, "bench", callbackPrefix, landed, error)) return 1;
    sso::PendingLogin pending;
    // The exchange needs the verifier that belongs to this login; it is fetched before e0, outside
    // the measured time.
    service.signins().takePendingLogin(signinState, pending);
    std::promise<bool> exchanged;
    const auto e0 = Clock::now();
    service.provider().exchangeCode(
        discovery, config, ssotest::queryParam(landed, "code"), callbackPrefix, pending.verifier,
        [&](bool ok, std::string, std::string) { exchanged.set_value(ok); });
    if (!exchanged.get_future().get()) return 1;
    tokens.push_back(millis(Clock::now() - e0));
  }
  // The last figure divides one median by the other and is no median of per-round ratios: 30 ms
  // against 20 ms prints 1.50.
  std::printf(
      "complete sign-in: %.1f ms; server callback: %.1f ms; provider token endpoint: %.1f ms; "
      "callback / token endpoint: %.2f (medians of %d)\n",
      median(signins), median(callbacks), median(tokens), median(callbacks) / median(tokens),
      rounds);
  std::filesystem::remove_all(folder);
  return 0;
}
