// A few threads of their own for work that waits: on the network (bucket
// requests of the Varn sync route) or for the data directory's locks, so
// that a slow bucket or a held lock holds one of these threads and never a
// thread that serves requests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace server {

class BlockingPool {
 public:
  static constexpr unsigned kMaxThreads = 16;

  explicit BlockingPool(unsigned maxThreads = kMaxThreads);
  // Waits for the running jobs; queued jobs that have not started are dropped.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues the job; it runs on one of the pool's threads, which start as
  // jobs come. Jobs run in the order queued, up to maxThreads at a time.
  void run(std::function<void()> job);

  // The jobs queued that no thread has taken yet.
  std::size_t waiting();

 private:
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  const unsigned maxThreads_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace server
