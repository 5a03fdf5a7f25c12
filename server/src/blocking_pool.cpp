#include "blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace server {

namespace {

class BlockingPool {
 public:
  void queue(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    // A new thread only when the idle ones cannot take every queued job.
    if (jobs_.size() > idle_ && started_ < kBlockingThreads) {
      ++started_;
      std::thread([this] { work(); }).detach();
    }
    wake_.notify_one();
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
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

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  unsigned started_ = 0;
  unsigned idle_ = 0;
};

BlockingPool& pool() {
  // Never destroyed: its detached threads may still wait on it at exit.
  static BlockingPool* instance = new BlockingPool;
  return *instance;
}

}  // namespace

void runBlocking(std::function<void()> job) { pool().queue(std::move(job)); }

}  // namespace server
