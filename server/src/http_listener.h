// The HTTP side of the daemon: one listener, plain or TLS, whose requests
// pass the request guard and are then routed by the route table, served by
// a pool of threads that share one event loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace server {

struct ListenerSettings {
  std::string bind;
  std::uint16_t port = 8080;
  std::string tlsCert;  // PEM certificate chain and key; both empty for plain HTTP
  std::string tlsKey;
  std::size_t threads = 1;
  std::uint64_t maxBodySize = 0;
  // Called every tickPeriod on the event loop, first one period after start.
  std::function<void()> tick;
  std::chrono::steady_clock::duration tickPeriod = std::chrono::seconds(60);
};

// Registers the guard and the routes, opens the listener and serves until the
// process ends. Returns false with a message when the listener cannot be
// opened or the TLS files cannot be loaded.
bool serveHttp(const ListenerSettings& settings, std::string* err);

}  // namespace server
