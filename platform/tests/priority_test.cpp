// The calling thread's priority: lowered for it and the threads it starts,
// never for the rest of the process.
#include "platform/priority.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Priority, LoweredThreadAndItsChildrenRunBelowTheRest) {
  const int before = platform::threadNiceValue();
  int lowered = before;
  int child = before;
  std::string err = "untouched";
  bool ok = false;
  std::thread worker([&] {
    ok = platform::lowerThreadPriority(&err);
    lowered = platform::threadNiceValue();
    std::thread inner([&] { child = platform::threadNiceValue(); });
    inner.join();
  });
  worker.join();
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(err, "untouched");
  EXPECT_GT(lowered, before);
  EXPECT_EQ(child, lowered);
  // the thread that started the worker keeps its priority
  EXPECT_EQ(platform::threadNiceValue(), before);
}

}  // namespace
