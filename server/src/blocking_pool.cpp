#include "blocking_pool.h"

#include <algorithm>
#include <exception>

namespace server {

BlockingPool::BlockingPool(unsigned maxThreads) : maxThreads_(std::max(1u, maxThreads)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void BlockingPool::run(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(std::move(job));
  // A new thread only when the idle ones cannot take every queued job.
  if (jobs_.size() > idle_ && threads_.size() < maxThreads_) {
    threads_.emplace_back([this] { work(); });
  }
  wake_.notify_one();
}

std::size_t BlockingPool::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

void BlockingPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception&) {
      // A job answers its own failures; nothing may end the thread.
    }
    lock.lock();
  }
}

}  // namespace server
