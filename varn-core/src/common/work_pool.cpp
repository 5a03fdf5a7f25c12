#include "common/work_pool.h"

#include "content/hash_ready.h"

namespace varn {

std::size_t WorkPool::cores() {
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

WorkPool::WorkPool(std::size_t threads) {
  prepareHashing();  // the workers may well start hashing at the same moment
  if (threads == 0) threads = cores();
  workers_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  wake_.notify_all();
  for (auto& w : workers_) w.join();
  // destroying the dropped tasks here breaks their futures, outside the lock
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace varn
