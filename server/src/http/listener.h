// The HTTP side of the daemon: one listener, plain or TLS, and one event
// loop per thread; each accepted connection is handed to the loops in turn
// and stays on its loop to the end. Each request is matched against the
// route table, judged by the guard from the matched row and then handed to
// the row's handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace server {

struct ServerState;

struct ListenerSettings {
  std::string bind;
  std::uint16_t port = 8080;
  std::string tlsCert;  // PEM certificate chain and key; both empty for plain HTTP
  std::string tlsKey;
  std::size_t threads = 1;                    // event loops, each with a thread of its own
  std::uint64_t maxBodySize = 2147483648ull;  // 2 GiB
  // The descriptors the process may hold; the connections are bounded below
  // them, per client address and in total (ConnectionTable).
  std::uint64_t descriptors = 1024;
  // Called every tickPeriod on the event loop, first one period after start.
  std::function<void()> tick;
  std::chrono::steady_clock::duration tickPeriod = std::chrono::seconds(60);
  // Called once the listener is open, before the first connection is
  // taken, with the port it holds (the system's choice for port 0).
  std::function<void(std::uint16_t port)> opened;
  // Called after opened; the first connection is taken once it returns
  // (connections that come meanwhile wait in the listen queue).
  std::function<void()> beforeAccepting;
};

// Opens the listener and serves the routes until the process ends. Returns
// false with a message when the listener cannot be opened or the TLS files
// cannot be read or loaded (the message names the file).
bool serveHttp(ServerState& state, const ListenerSettings& settings, std::string* err);

}  // namespace server
