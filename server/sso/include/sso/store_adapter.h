// Where the sign-in module meets the server core's shared pieces: its own
// threads built on the core's pool, and the small helpers of the core that
// the module shares. Besides the request and answer of the routes, this
// header and src/store_adapter.cpp are the only places of the module that
// know the core; the server's documents it reaches through CoreStore
// (core_store.h), which the server implements.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sso/provider_client.h"

namespace server {
class BlockingPool;
}  // namespace server

namespace sso {

// The sign-in module's own threads for provider calls, apart from the
// server's network threads that other routes wait on. Running jobs are
// waited for when it goes.
class ProviderWorkers {
 public:
  ProviderWorkers();
  ~ProviderWorkers();
  ProviderWorkers(const ProviderWorkers&) = delete;
  ProviderWorkers& operator=(const ProviderWorkers&) = delete;
  // The most jobs that run at once.
  static std::size_t capacity();
  Runner runner();

 private:
  std::unique_ptr<server::BlockingPool> pool_;
};

}  // namespace sso

namespace sso::store {

// The server's one JSON reader; tooDeep when the text nests deeper than it
// reads.
bool readJson(std::string_view text, Json::Value& out, bool& tooDeep);
// Random text of ASCII letters and digits from the system's secure source.
std::string randomText(std::size_t length);
std::string isoTimeNow();
bool isValidName(const std::string& name);
// Well-formed UTF-8, as the server's text rules have it.
bool isWellFormedUtf8(std::string_view text);
// The leading decimal integer of text, as the standard conversion reads it.
std::optional<std::int32_t> leadingInt32(const std::string& text);

}  // namespace sso::store
