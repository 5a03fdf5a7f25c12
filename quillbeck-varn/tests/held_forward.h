// A stand-in between the tool and the S3 server that passes every request on
// and its answer back, but holds the first request a test picks until the
// test lets it go: a push, a gc or a sync then stands still at exactly that
// request for as long as the test needs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "forward_request.h"
#include "http_test_server.h"
#include "qbtest/qbtest.h"

namespace qbv {

class HeldForward {
 public:
  using Pick = std::function<bool(const varntest::HttpRequest&)>;

  // With othersPass set, the requests that come while one is held pass on
  // (a gc held at a removal still rewrites its mark); otherwise they wait
  // behind it.
  HeldForward(std::string upstream, Pick pick, bool othersPass = false)
      : upstream_(std::move(upstream)),
        pick_(std::move(pick)),
        server_([this](const varntest::HttpRequest& r) { return answer(r); }, "127.0.0.1",
                othersPass) {}
  ~HeldForward() { release(); }
  HeldForward(const HeldForward&) = delete;
  HeldForward& operator=(const HeldForward&) = delete;

  std::string base() const { return server_.base(); }

  // Waits until the picked request has come in; false after five minutes.
  bool waitUntilHolding() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(5), [&] { return holding_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // True once the picked request has come in.
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }

 private:
  varntest::HttpResponse answer(const varntest::HttpRequest& r) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!picked_ && pick_(r)) {
        picked_ = holding_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
      }
    }
    return varntest::forwardRequest(upstream_, r);
  }

  const std::string upstream_;
  const Pick pick_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool picked_ = false;
  bool holding_ = false;
  bool released_ = false;
  varntest::TestHttpServer server_;
};

// A stand-in that passes every request on to the S3 server after alter has
// had its say: alter may change the request, or answer it itself by
// returning true with the answer in its second argument.
class AlteredForward {
 public:
  using Alter = std::function<bool(varntest::HttpRequest&, varntest::HttpResponse&)>;

  AlteredForward(std::string upstream, Alter alter)
      : upstream_(std::move(upstream)),
        alter_(std::move(alter)),
        server_([this](const varntest::HttpRequest& r) {
          varntest::HttpRequest changed = r;
          varntest::HttpResponse answer;
          if (alter_(changed, answer)) return answer;
          return varntest::forwardRequest(upstream_, changed);
        }) {}
  AlteredForward(const AlteredForward&) = delete;
  AlteredForward& operator=(const AlteredForward&) = delete;

  std::string base() const { return server_.base(); }

 private:
  const std::string upstream_;
  const Alter alter_;
  varntest::TestHttpServer server_;
};

// Takes the headers of that name off a request.
inline void dropHeader(varntest::HttpRequest& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) {
    return varntest::HttpRequest::equalsIgnoreCase(h.first, name);
  });
}

// The path of a request without its query.
inline std::string pathOf(const varntest::HttpRequest& r) {
  return r.target.substr(0, r.target.find('?'));
}

inline bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The PUT of a channel's manifest.
inline bool isManifestPut(const varntest::HttpRequest& r) {
  return r.method == "PUT" && endsWith(pathOf(r), "/manifest.json");
}

// The DELETE of a chunk object.
inline bool isChunkDelete(const varntest::HttpRequest& r) {
  return r.method == "DELETE" && pathOf(r).find("/chunks/") != std::string::npos;
}

// True when the file exists and holds text.
inline bool fileHolds(const std::filesystem::path& file, const std::string& text) {
  std::error_code ec;
  return std::filesystem::exists(file, ec) &&
         qbtest::readFile(file).find(text) != std::string::npos;
}

// Waits until condition holds; false after five minutes.
inline bool waitUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace qbv
