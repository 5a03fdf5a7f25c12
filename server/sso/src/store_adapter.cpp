// The sign-in module's own threads and the small helpers of the server core
// that the module shares (its one JSON reader, random text, times and the
// name rule).
#include "sso/store_adapter.h"

#include "blocking_pool.h"
#include "records/tokens.h"
#include "store/documents.h"
#include "store/text_rules.h"

namespace sso {

ProviderWorkers::ProviderWorkers() : pool_(std::make_unique<server::BlockingPool>()) {}

ProviderWorkers::~ProviderWorkers() = default;

std::size_t ProviderWorkers::capacity() { return server::BlockingPool::kMaxThreads; }

Runner ProviderWorkers::runner() {
  server::BlockingPool* pool = pool_.get();
  return [pool](std::function<void()> job) { pool->run(std::move(job)); };
}

}  // namespace sso

namespace sso::store {

bool readJson(std::string_view text, Json::Value& out, bool& tooDeep) {
  const server::JsonRead read = server::readJson(text, out);
  tooDeep = read == server::JsonRead::kTooDeep;
  return read == server::JsonRead::kRead;
}

std::string randomText(std::size_t length) { return server::randomString(length); }

std::string isoTimeNow() { return server::isoTimeNow(); }

bool isValidName(const std::string& name) { return server::isValidName(name); }

bool isWellFormedUtf8(std::string_view text) { return server::isWellFormedUtf8(text); }

std::optional<std::int32_t> leadingInt32(const std::string& text) {
  return server::leadingInt32(text);
}

}  // namespace sso::store
