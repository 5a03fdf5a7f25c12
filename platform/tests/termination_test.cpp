// A request to end the program arrives as a readable descriptor, once per
// request, instead of ending the program on the spot.
#include "platform/termination.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <string>

namespace {

bool readable(int descriptor, int timeoutMs) {
  pollfd p{descriptor, POLLIN, 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

TEST(Termination, EachRequestMakesTheDescriptorReadableUntilTaken) {
  std::string err;
  const int requests = platform::terminationRequests(&err);
  ASSERT_GE(requests, 0) << err;
  EXPECT_EQ(platform::terminationRequests(&err), requests);
  EXPECT_FALSE(readable(requests, 0));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The process goes on: the request waits on the descriptor.
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(readable(requests, 5000));
    platform::acknowledgeTerminationRequests(requests);
    EXPECT_FALSE(readable(requests, 0));
  }
}

}  // namespace
