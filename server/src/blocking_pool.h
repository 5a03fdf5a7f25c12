// A few threads of their own for work that waits on the network (bucket
// requests of the Varn sync route), so that a slow or silent bucket holds one
// of these threads and never a thread that serves requests.
#pragma once

#include <functional>

namespace server {

// Queues the job; it runs on one of the pool's threads, which start with the
// first job. Jobs run in the order queued, up to kBlockingThreads at a time.
void runBlocking(std::function<void()> job);

inline constexpr unsigned kBlockingThreads = 16;

}  // namespace server
