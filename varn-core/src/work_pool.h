// A fixed set of worker threads for the CPU-bound parts of publish and sync
// (compressing chunks, chunking the files of a local index). Each operation
// makes its own pool and drops it before it returns, so nothing outlives a
// call of the engine.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace varn {

class WorkPool {
 public:
  // threads == 0 means one per core.
  explicit WorkPool(std::size_t threads = 0);
  // Drops the tasks that have not started, waits for the running ones.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  std::size_t size() const { return workers_.size(); }

  // Runs fn on a worker; the future holds its result. A task dropped by the
  // destructor leaves its future broken, so only wait on futures while the
  // pool lives.
  template <typename Fn>
  auto submit(Fn fn) -> std::future<std::invoke_result_t<Fn>> {
    using R = std::invoke_result_t<Fn>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    std::future<R> result = task->get_future();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_one();
    return result;
  }

  // Cores of this machine (at least 1).
  static std::size_t cores();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace varn
