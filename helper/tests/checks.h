// Checks that the helper's end-to-end tests share.
#pragma once

#include <gtest/gtest.h>

#include "helper_harness.h"

namespace qbh {

// The helper started the program once, in the install folder, from the
// named build, and the program left no unreaped process behind.
inline void expectStartedFrom(const Layout& layout, const std::string& build) {
  auto started = startedProgram(layout);
  ASSERT_TRUE(started.has_value()) << "the program was not started";
  EXPECT_EQ(started->text, expectedStartRecord(layout, build));
  EXPECT_TRUE(eventually([&] { return processGone(started->pid); }))
      << "the started program stays as process " << started->pid;
}

inline void expectNotStarted(const Layout& layout) {
  EXPECT_FALSE(startedProgram(layout).has_value()) << "a program was started";
}

// The helper is silent whatever happens.
inline void expectSilent(const HelperResult& r) {
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

// One run's whole outcome: its exit code, its silence, everything on disk,
// and the build the program was started from ("" for none).
inline void expectOutcome(const Layout& layout, const HelperResult& r, int exitCode,
                          const Tree& tree, const std::string& startedBuild) {
  EXPECT_EQ(r.exitCode, exitCode);
  expectSilent(r);
  EXPECT_EQ(diffTrees(tree, layout.snapshot()), "");
  if (startedBuild.empty())
    expectNotStarted(layout);
  else
    expectStartedFrom(layout, startedBuild);
}

}  // namespace qbh
