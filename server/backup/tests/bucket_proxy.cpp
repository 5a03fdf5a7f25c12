/*
 * Answers requests by forwarding them upstream, and holds, fails or alters chosen ones on the way.
 * A request first passes the hold points, then the injected 500, which never reaches upstream;
 * changes to the body come after forwarding. Handlers and the test's thread meet through one
 * mutex, one condition variable and two flags that are set once and never cleared.
 */
#include "bucket_proxy.h"

#include <chrono>

#include "forward_request.h"

namespace backuptest {

namespace {

using varntest::HttpRequest;
using varntest::HttpResponse;

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The listing with every entry whose key ends with suffix dated in 2000.
std::string ageEntries(std::string body, const std::string& suffix) {
  const std::string open = "<LastModified>", close = "</LastModified>";
  for (std::size_t at = body.find("<Contents>"); at != std::string::npos;
       at = body.find("<Contents>", at + 1)) {
    const std::size_t end = body.find("</Contents>", at);
    const std::size_t keyAt = body.find("<Key>", at);
    const std::size_t keyEnd = body.find("</Key>", at);
    // A missing key tag gives npos, which is greater than end, so a cut-off entry ends the loop.
    if (end == std::string::npos || keyAt > end || keyEnd > end) break;
    const std::string key = body.substr(keyAt + 5, keyEnd - keyAt - 5);
    const std::size_t timeAt = body.find(open, at);
    const std::size_t timeEnd = body.find(close, at);
    if (!endsWith(key, suffix) || timeAt > end || timeEnd > end) continue;
    // The replaced text lies after at, so the search position stays valid even if the body changes
    // length.
    body.replace(timeAt + open.size(), timeEnd - timeAt - open.size(), "2000-01-01T00:00:00.000Z");
  }
  return body;
}

}  // namespace

// server_ is declared last, so the state its handler uses is built before it and destroyed after
// it.
BucketProxy::BucketProxy(std::string upstream, Options options)
    : upstream_(std::move(upstream)),
      options_(std::move(options)),
      server_([this](const HttpRequest& r) { return answer(r); }) {}

// Wakes a handler still held, which would otherwise wait for released_ forever.
BucketProxy::~BucketProxy() { release(); }

bool BucketProxy::waitUntilHolding() {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return holding_; });
}

void BucketProxy::release() {
  std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

HttpResponse BucketProxy::answer(const HttpRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (options_.holdManifest && r.method == "PUT" && endsWith(path, "/manifest.json")) {
    std::unique_lock<std::mutex> lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    // The wait gives up the mutex, so release() can take it.
    changed_.wait(lock, [&] { return released_; });
  }
  int chunk = 0;  // the number of this chunk GET
  if (r.method == "GET" && path.find("/chunks/") != std::string::npos) {
    std::unique_lock<std::mutex> lock(mutex_);
    chunk = ++chunkGets_;
    if (chunk == options_.holdChunk) {
      holding_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    }
  }
  // With failChunksAfter = 3, chunks 1 to 3 pass and chunk 4 gets the 500.
  if (chunk > 0 && options_.failChunksAfter >= 0 && chunk > options_.failChunksAfter)
    return {500,
            {{"Content-Type", "application/xml"}},
            "<Error><Code>InternalError</Code><Message>test store fault</Message></Error>"};
  HttpResponse res = varntest::forwardRequest(upstream_, r);
  // Flipping one bit in the middle keeps the body's length, so only its content differs.
  if (chunk > 0 && chunk == options_.tamperChunk && !res.body.empty())
    res.body[res.body.size() / 2] = static_cast<char>(res.body[res.body.size() / 2] ^ 0x20);
  const bool listing = r.method == "GET" && r.target.find("list-type=2") != std::string::npos;
  if (listing && !options_.agedSuffix.empty()) res.body = ageEntries(res.body, options_.agedSuffix);
  return res;
}

}  // namespace backuptest
