// Content-defined chunking: the gear table, masks and cut rule against a plain
// model of the rule, and chunkFile on real files.
#include "varn/chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include "chunker_model.h"
#include "qbtest/qbtest.h"
#include "varn/hash.h"

namespace {

// The tests hold varn's chunker against chunkmodel, a separate model of the same cut rule. The
// table, mask and cut tests call varn's functions directly on values and in-memory buffers, while
// the file tests write data to a temporary directory and run chunkFile on it. For files, chunkPath
// gathers the chunks handed to the callback, expected turns the model's cuts into chunks with
// hashes, and expectSameChunks compares the two lists. The small parameter sets exercise
// boundaries that the defaults of 1, 4 and 16 MiB reach only rarely.
constexpr std::uint64_t MiB = 1024 * 1024;

struct Result {
  bool ok = false;
  std::string err;
  std::vector<varn::Chunk> chunks;
};

// Chunks are appended in the order of the callbacks. If chunkFile fails midway, the ones already
// handed over stay in the result, so callers check ok before they compare.
Result chunkPath(const std::string& path, const varn::ChunkerParams& p) {
  Result r;
  r.ok = varn::chunkFile(
      path, p, [&](const varn::Chunk& c) { r.chunks.push_back(c); }, &r.err);
  return r;
}

// What the model says chunkFile must hand over for these bytes.
std::vector<varn::Chunk> expected(const std::string& data,
                                  const std::vector<chunkmodel::Cut>& cuts) {
  std::vector<varn::Chunk> out;
  for (const auto& c : cuts) {
    varn::Chunk k;
    k.offset = c.offset;
    k.size = c.size;
    // The hash covers the chunk's raw bytes. Taking substr on a view avoids copying up to max
    // bytes for each chunk.
    k.hash = varn::blake3Hex(std::string_view(data).substr(c.offset, c.size));
    out.push_back(k);
  }
  return out;
}

// The size check comes first because the loop indexes want by got's length. A failed ASSERT leaves
// only this helper, so the calling test carries on after it.
void expectSameChunks(const std::vector<varn::Chunk>& got, const std::vector<varn::Chunk>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].offset, want[i].offset) << "chunk " << i;
    EXPECT_EQ(got[i].size, want[i].size) << "chunk " << i;
    EXPECT_EQ(got[i].hash, want[i].hash) << "chunk " << i;
  }
}

// The values are passed by position, so the order min, avg, max has to match the model's fields.
chunkmodel::Params modelParams(const varn::ChunkerParams& p) { return {p.min, p.avg, p.max}; }

TEST(Chunker, DefaultsAndGearTable) {
  varn::ChunkerParams p = varn::defaultChunkerParams();
  EXPECT_EQ(p.min, 1048576u);
  EXPECT_EQ(p.avg, 4194304u);
  EXPECT_EQ(p.max, 16777216u);

  const std::uint64_t* table = varn::gearTable();
  std::vector<std::uint64_t> model = chunkmodel::gear();
  for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], model[i]) << "entry " << i;
  // Values from an independent SplitMix64 (Python, arbitrary precision masked to 64 bits).
  EXPECT_EQ(table[0], 0x157a3807a48faa9dull);
  EXPECT_EQ(table[1], 0xd573529b34a1d093ull);
  EXPECT_EQ(table[128], 0xd4302d79eedc566bull);
  EXPECT_EQ(table[255], 0x293d194eee358ff8ull);
  // An odd entry for byte 0 matters for runs of zeros. In the usual gear step, h = (h << 1) +
  // table[b], it keeps the lowest bit of h set, so a mask that includes that bit never matches and
  // zeros are cut only at max.
  EXPECT_EQ(table[0] & 1, 1u);
}

// With b as the base-2 logarithm of avg rounded up, strict has b + 2 low bits set and loose has b
// - 2. For 4194304, b is 22, giving 24 and 20 bits; one more byte makes b 23, giving 25 and 21.
// The loose count stops at 0 for small avg, and the strict count stops at 64: for 2^63 + 1, b is
// 64, so strict is all ones and loose has 62 bits.
TEST(Chunker, MasksFollowAvg) {
  struct Case {
    std::uint64_t avg, strict, loose;
  } cases[] = {
      {4194304, 0xFFFFFF, 0xFFFFF},  // the defaults: b = 22
      {4194305, 0x1FFFFFF, 0x1FFFFF},
      {0, 3, 0},
      {1, 3, 0},
      {2, 7, 0},
      {3, 15, 0},
      {4, 15, 0},
      {5, 31, 1},
      {1ull << 61, ~0ull >> 1, (1ull << 59) - 1},
      {1ull << 62, ~0ull, (1ull << 60) - 1},
      {(1ull << 63) + 1, ~0ull, (1ull << 62) - 1},
  };
  for (const auto& c : cases) {
    std::uint64_t s = 0, l = 0, ms = 0, ml = 0;
    varn::chunkerMasks(c.avg, &s, &l);
    chunkmodel::masks(c.avg, ms, ml);
    EXPECT_EQ(s, c.strict) << "avg " << c.avg;
    EXPECT_EQ(l, c.loose) << "avg " << c.avg;
    EXPECT_EQ(ms, c.strict) << "model, avg " << c.avg;
    EXPECT_EQ(ml, c.loose) << "model, avg " << c.avg;
  }
}

// Small sizes make both masks, the normal point and the max limit come into
// play thousands of times over a few hundred KiB.
TEST(Chunker, FindCutPointMatchesModelOnRandomWindows) {
  const std::string data = qbtest::randomBytes(512 * 1024, 11);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  // The fixed seed draws the same windows on each run, so a start and end printed by a failure can
  // be tried again.
  std::mt19937_64 rng(5);
  const varn::ChunkerParams paramSets[] = {{64, 256, 1024},  {0, 64, 4096}, {100, 100, 300},
                                           {16, 1024, 2048}, {1, 2, 3},     {50, 10, 80}};
  for (const auto& p : paramSets) {
    std::uint64_t strict = 0, loose = 0;
    varn::chunkerMasks(p.avg, &strict, &loose);
    std::size_t strictCuts = 0, looseCuts = 0, limitCuts = 0;
    for (int i = 0; i < 4000; ++i) {
      // The start is at most size - 2, so at least two bytes remain and the modulus in the next
      // step is never zero.
      std::size_t start = rng() % (data.size() - 1);
      // The length runs from 1 to three times max, clipped to the data that is left. For max 80
      // that is 1 to 240 bytes, so windows occur both shorter and longer than the limit.
      std::size_t len = 1 + rng() % std::min<std::size_t>(data.size() - start, 3 * p.max);
      std::size_t end = start + len;
      std::size_t got = varn::findCutPoint(bytes, start, end, p, strict, loose);
      std::uint64_t want = chunkmodel::cut(data, start, end, modelParams(p));
      ASSERT_EQ(got, want) << "min " << p.min << " avg " << p.avg << " max " << p.max << " start "
                           << start << " end " << end;
      ASSERT_GE(got, start + 1);
      ASSERT_LE(got, end);
      std::size_t size = got - start;
      // A cut at the window's end or at max counts as a limit cut even if the hash also matched
      // there. The two other counters therefore hold only cuts that content alone can explain.
      if (size == std::min<std::uint64_t>(len, p.max)) {
        ++limitCuts;
      } else if (size <= p.avg) {
        ++strictCuts;
      } else {
        ++looseCuts;
      }
    }
    // The sets {1, 2, 3} and {50, 10, 80} have max within 64 bytes of min and are left out, as
    // they give content little room to cut before the limit.
    if (p.max > p.min + 64) {
      EXPECT_GT(strictCuts + looseCuts, 0u) << "no content-defined cut for min " << p.min;
    }
  }
}

TEST(Chunker, FindCutPointOnDefaultsSkipsMinAndStopsAtMax) {
  varn::ChunkerParams p = varn::defaultChunkerParams();
  std::uint64_t strict = 0, loose = 0;
  varn::chunkerMasks(p.avg, &strict, &loose);
  const std::string data = qbtest::randomBytes(34 * MiB, 3);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::size_t pos = 0;
  int cuts = 0;
  // Each cut is the start of the next search, so the chunks cover the data without gaps. The
  // window always reaches to the end of the data, which leaves max to be enforced by findCutPoint
  // itself.
  while (pos < data.size()) {
    std::size_t c = varn::findCutPoint(bytes, pos, data.size(), p, strict, loose);
    ASSERT_EQ(c, chunkmodel::cut(data, pos, data.size(), modelParams(p)));
    pos = c;
    ++cuts;
  }
  // Cutting only at max would give 16 + 16 + 2 MiB, three chunks. More than three means that
  // content made at least one cut.
  EXPECT_GT(cuts, 3);
  // A window of min bytes or fewer is one chunk; min + 1 bytes too, whatever they are.
  std::string zeros(p.max * 2, '\0');
  const auto* z = reinterpret_cast<const std::uint8_t*>(zeros.data());
  // Starting at 10 shows that min is counted from the start of the window and not from the start
  // of the buffer.
  EXPECT_EQ(varn::findCutPoint(z, 10, 10 + p.min, p, strict, loose), 10 + p.min);
  EXPECT_EQ(varn::findCutPoint(z, 0, 1, p, strict, loose), 1u);
  // The earliest place for a content cut, after min + 1 bytes, is also the end of this window, so
  // the result is the same whether or not the hash matches.
  EXPECT_EQ(varn::findCutPoint(bytes, 0, p.min + 1, p, strict, loose), p.min + 1);
  EXPECT_EQ(varn::findCutPoint(z, 0, p.max * 2, p, strict, loose), p.max);
}

// GoogleTest builds a new fixture object for each test, so each test has its own directory. Tests
// that call put repeatedly with one name need writeFile to replace the earlier content.
class ChunkFileTest : public ::testing::Test {
 protected:
  std::string put(const std::string& name, const std::string& data) {
    auto path = dir_ / name;
    qbtest::writeFile(path, data);
    return path.string();
  }
  qbtest::TempDir dir_{"chunker"};
};

TEST_F(ChunkFileTest, RandomDataMatchesModelAndRepeats) {
  varn::ChunkerParams p = varn::defaultChunkerParams();
  const std::string data = qbtest::randomBytes(64 * MiB, 21);
  std::string path = put("random.bin", data);
  Result r = chunkPath(path, p);
  ASSERT_TRUE(r.ok) << r.err;
  expectSameChunks(r.chunks, expected(data, chunkmodel::chunkAll(data, modelParams(p))));
  // At most 16 MiB per chunk, 64 MiB gives at least four chunks whatever the bytes are. The check
  // also guards the call to back() below, which is undefined on an empty vector.
  ASSERT_GT(r.chunks.size(), 3u);
  // The last chunk is left out because the file's end may cut it shorter than min + 1. Writing i +
  // 1 < size avoids the wrap-around that size - 1 would have for an empty list.
  for (std::size_t i = 0; i + 1 < r.chunks.size(); ++i) {
    EXPECT_GE(r.chunks[i].size, p.min + 1);
    EXPECT_LE(r.chunks[i].size, p.max);
  }
  EXPECT_LE(r.chunks.back().size, p.max);
  Result again = chunkPath(path, p);
  ASSERT_TRUE(again.ok);
  expectSameChunks(again.chunks, r.chunks);
}

TEST_F(ChunkFileTest, ZeroBytesCutAtMax) {
  varn::ChunkerParams p = varn::defaultChunkerParams();
  std::string path = put("zeros.bin", std::string(40 * MiB, '\0'));
  Result r = chunkPath(path, p);
  ASSERT_TRUE(r.ok) << r.err;
  ASSERT_EQ(r.chunks.size(), 3u);
  EXPECT_EQ(r.chunks[0].size, 16 * MiB);
  EXPECT_EQ(r.chunks[1].size, 16 * MiB);
  EXPECT_EQ(r.chunks[2].size, 8 * MiB);
  EXPECT_EQ(r.chunks[1].offset, 16 * MiB);
  EXPECT_EQ(r.chunks[2].offset, 32 * MiB);
  // Equal bytes at different offsets must give equal hashes, since that is what lets identical
  // chunks be stored once.
  EXPECT_EQ(r.chunks[0].hash, r.chunks[1].hash);
  EXPECT_EQ(r.chunks[0].hash, varn::blake3Hex(std::string(16 * MiB, '\0')));
}

// File sizes around min and max, with random and with zero content.
TEST_F(ChunkFileTest, SizesAroundMinAndMax) {
  varn::ChunkerParams p = varn::defaultChunkerParams();
  // The sizes sit one byte either side of each limit. For zeros, max + min + 1 leaves a tail of
  // min + 1 bytes after a first cut at max, and 2 * max + 1 leaves a tail of a single byte.
  const std::uint64_t sizes[] = {1,         p.min - 1,     p.min,     p.min + 1,
                                 p.max - 1, p.max,         p.max + 1, p.max + p.min + 1,
                                 2 * p.max, 2 * p.max + 1, MiB + 7};
  const std::string random = qbtest::randomBytes(2 * p.max + 1, 8);
  const std::string zeros(2 * p.max + 1, '\0');
  for (std::uint64_t n : sizes) {
    for (const std::string* source : {&random, &zeros}) {
      std::string data = source->substr(0, n);
      std::string path = put("sized.bin", data);
      Result r = chunkPath(path, p);
      ASSERT_TRUE(r.ok) << r.err;
      // The helper's messages name only a chunk index, so the trace adds which size and content
      // failed.
      SCOPED_TRACE("size " + std::to_string(n) + (source == &zeros ? " zeros" : " random"));
      expectSameChunks(r.chunks, expected(data, chunkmodel::chunkAll(data, modelParams(p))));
      if (n <= p.min + 1) {
        ASSERT_EQ(r.chunks.size(), 1u);
        EXPECT_EQ(r.chunks[0].size, n);
      }
    }
  }
}

TEST_F(ChunkFileTest, EmptyFileHasNoChunks) {
  std::string path = put("empty", "");
  Result r = chunkPath(path, varn::defaultChunkerParams());
  // An empty file is a success without callbacks, not an error.
  EXPECT_TRUE(r.ok) << r.err;
  EXPECT_TRUE(r.chunks.empty());
}

// With small sizes, chunks start and end at every possible place relative to
// the 1 MiB reads, and some span several reads; a prefix of a few bytes moves
// every read boundary. The cuts must still be those of the whole bytes.
TEST_F(ChunkFileTest, ChunksDoNotDependOnReadBoundaries) {
  const std::string body = qbtest::randomBytes(6 * MiB + 333, 31);
  // With avg 8, b is 3, so the masks have 5 and 1 bits and chunks are a few bytes long. The set
  // around MiB makes chunks nearly as long as one read, so their ends drift slowly across the read
  // boundaries.
  const varn::ChunkerParams paramSets[] = {
      {100, 2000, 9000}, {1000, 300000, 3 * MiB}, {MiB - 5, MiB, MiB + 5}, {0, 8, 4 * MiB}};
  for (const auto& p : paramSets) {
    for (std::size_t prefix :
         {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{MiB / 2 + 3}}) {
      std::string data = qbtest::randomBytes(prefix, 77) + body;
      std::string path = put("shifted.bin", data);
      Result r = chunkPath(path, p);
      ASSERT_TRUE(r.ok) << r.err;
      SCOPED_TRACE("min " + std::to_string(p.min) + " prefix " + std::to_string(prefix));
      expectSameChunks(r.chunks, expected(data, chunkmodel::chunkAll(data, modelParams(p))));
    }
  }
}

// Sizes where min is not below max: the window the search sees is whatever
// the 1 MiB reads have gathered, and the result follows the pending rule.
TEST_F(ChunkFileTest, MinNotBelowMaxFollowsPendingWindow) {
  const std::string data = qbtest::randomBytes(5 * MiB + 17, 41);
  std::string path = put("odd.bin", data);
  // In the first set min exceeds max by nearly 1 MiB; in the second they are equal. Both are
  // compared with chunkPending instead of chunkAll, because the cuts depend on how much data has
  // been gathered.
  const varn::ChunkerParams paramSets[] = {{2 * MiB, MiB, MiB + 100}, {3000, 10, 3000}};
  for (const auto& p : paramSets) {
    Result r = chunkPath(path, p);
    ASSERT_TRUE(r.ok) << r.err;
    expectSameChunks(r.chunks, expected(data, chunkmodel::chunkPending(data, modelParams(p))));
  }
}

TEST_F(ChunkFileTest, MissingFileAndReadError) {
  int calls = 0;
  std::string err;
  std::string missing = (dir_ / "no\\such").string();
  EXPECT_FALSE(varn::chunkFile(
      missing, varn::defaultChunkerParams(), [&](const varn::Chunk&) { ++calls; }, &err));
  // The path is given with a backslash, but the message shows it with a slash, so the expected
  // text also pins down that conversion.
  EXPECT_EQ(err, "cannot open " + dir_.str() + "/no/such: No such file or directory");
  EXPECT_EQ(calls, 0);
  // The error pointer may be left out, and the failure is then reported by the return value alone.
  EXPECT_FALSE(
      varn::chunkFile(missing, varn::defaultChunkerParams(), [&](const varn::Chunk&) { ++calls; }));

  // The memory file of a process opens but refuses to be read at offset 0.
  err.clear();
  EXPECT_FALSE(varn::chunkFile(
      "/proc/self/mem", varn::defaultChunkerParams(), [&](const varn::Chunk&) { ++calls; }, &err));
  EXPECT_EQ(err, "read error on /proc/self/mem");
  EXPECT_EQ(calls, 0);
}

TEST_F(ChunkFileTest, SeveralThreadsAtOnce) {
  varn::ChunkerParams p{4096, 65536, 262144};
  const std::string data = qbtest::randomBytes(8 * MiB, 55);
  std::string path = put("shared.bin", data);
  auto want = expected(data, chunkmodel::chunkAll(data, modelParams(p)));
  std::vector<Result> results(6);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and results has its full size before the first thread
  // starts, so no element moves. Capturing r by reference binds to the vector element, which
  // outlives the loop step.
  for (auto& r : results) threads.emplace_back([&r, &path, p] { r = chunkPath(path, p); });
  // All threads are joined before any assertion. An ASSERT that returned early with threads still
  // joinable would end the process in the destructor of std::thread.
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok) << r.err;
    expectSameChunks(r.chunks, want);
  }
}

}  // namespace
