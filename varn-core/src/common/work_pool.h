// A fixed set of worker threads for the CPU-bound parts of the engine
// (chunking the files of a manifest or a local index, compressing chunks,
// hashing local copies). Each operation makes its own pool and drops it
// before it returns, so nothing outlives a call of the engine.
#pragma once

#include <atomic>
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

// Runs produce(i) for every i in [0, count) on the pool and hands each result
// to consume(i, result) on the calling thread, strictly in the order of i. At
// most `ahead` tasks are submitted beyond the result being consumed, which
// bounds the results waiting in memory however many items there are.
//
// consume returns false to stop: stop is then set (produce may watch it to
// give up early), and the call waits for the tasks already submitted before
// it returns false. The same happens when consume or a task throws; the
// exception then leaves this call. Returns true when every item was consumed.
template <typename Produce, typename Consume>
bool forEachInOrder(WorkPool& pool, std::size_t count, std::size_t ahead, std::atomic<bool>& stop,
                    Produce&& produce, Consume&& consume) {
  using Result = std::invoke_result_t<Produce&, std::size_t>;
  if (ahead == 0) ahead = 1;
  std::deque<std::future<Result>> pending;  // items [done, next)
  std::size_t next = 0;

  // Tasks refer to produce and may still be queued when this call ends early;
  // they are all finished before it returns.
  struct Drain {
    std::deque<std::future<Result>>& pending;
    std::atomic<bool>& stop;
    ~Drain() {
      if (pending.empty()) return;
      stop.store(true);
      for (auto& f : pending)
        if (f.valid()) f.wait();
    }
  } drain{pending, stop};

  for (std::size_t done = 0; done < count; ++done) {
    while (next < count && pending.size() < ahead) {
      const std::size_t i = next++;
      pending.push_back(pool.submit([&produce, i] { return produce(i); }));
    }
    Result result = pending.front().get();
    pending.pop_front();
    if (!consume(done, std::move(result))) return false;
  }
  return true;
}

}  // namespace varn
