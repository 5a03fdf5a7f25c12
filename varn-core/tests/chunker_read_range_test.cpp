// Reading byte ranges back from files (how chunks are re-read for upload and
// reused from local copies).
#include <gtest/gtest.h>

#include "qbtest/qbtest.h"
#include "varn/fileio.h"

namespace {

// Checks that readFileRange returns exactly the bytes asked for or fails, on a file of 3 MiB and 5
// bytes.
TEST(ReadFileRange, ExactRangesOnly) {
  qbtest::TempDir dir("range");
  const std::string data = qbtest::randomBytes(3 * 1024 * 1024 + 5, 9);
  qbtest::writeFile(dir / "f.bin", data);
  const std::string path = (dir / "f.bin").string();
  struct Case {
    std::uint64_t offset, count;
    bool ok;
  } cases[] = {
      {0, data.size(), true},      {1024 * 1024 - 1, 1024 * 1024 + 2, true},
      {data.size() - 1, 1, true},  {data.size(), 0, true},
      {data.size() - 1, 2, false}, {data.size() + 10, 1, false},
      {~0ull - 5, 10, false},
  };
  // The last case wraps: ~0ull - 5 plus 10 is 4, which a plain end check would take for inside the
  // file.
  for (const auto& c : cases) {
    // The old text shows that a successful read replaces out instead of appending.
    std::string out = "previous";
    bool ok = varn::readFileRange(path, c.offset, c.count, out);
    EXPECT_EQ(ok, c.ok) << "offset " << c.offset << " count " << c.count;
    if (c.ok) {
      EXPECT_EQ(out, data.substr(c.offset, c.count));
    }
  }
  std::string out;
  EXPECT_FALSE(varn::readFileRange((dir / "missing").string(), 0, 1, out));
}

}  // namespace
