// Flushing a written file: its bytes stay as written, and what cannot be
// flushed says why.
#include "platform/flush.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qbtest/qbtest.h"

namespace {
namespace fs = std::filesystem;

TEST(FlushFile, AWrittenFileIsFlushedAsItIs) {
  qbtest::TempDir dir;
  // 3 << 20 is 3145728 bytes, and comparing them all afterwards shows a flush that cut or rewrote
  // any part.
  const std::string bytes = qbtest::randomBytes(3 << 20, 7);
  qbtest::writeFile(dir / "part.bin", bytes);
  std::string err;
  EXPECT_TRUE(platform::flushFile((dir / "part.bin").string(), &err)) << err;
  EXPECT_EQ(qbtest::readFile(dir / "part.bin"), bytes);
}

// A missing file and a missing folder above it both end in ENOENT, and the whole message is
// compared, so added context would fail the test.
TEST(FlushFile, WhatCannotBeFlushedSaysWhy) {
  qbtest::TempDir dir;
  struct Case {
    const char* label;
    fs::path path;
    std::string err;
  };
  const Case cases[] = {
      {"missing file", dir / "missing.bin", "No such file or directory"},
      {"missing folder", dir / "none" / "part.bin", "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh for each case, so a message left by the previous one cannot satisfy the comparison.
    std::string err;
    EXPECT_FALSE(platform::flushFile(c.path.string(), &err));
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
