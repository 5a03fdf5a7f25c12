// zstd frames of stored chunks and decoding of fetched objects, checked
// against the zstd command line.
#include "varn/compress.h"

#include <gtest/gtest.h>

#include "qbtest/qbtest.h"
#include "varn/hash.h"

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

std::string textSample(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog\n";
  }
  s.resize(n);
  return s;
}

// Runs the zstd command line on a file and returns its standard output.
std::string zstdCli(const std::vector<std::string>& args, const std::string& input) {
  qbtest::TempDir dir("zstdcli");
  qbtest::writeFile(dir / "in", input);
  std::vector<std::string> argv = {"zstd", "-q", "-c"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back((dir / "in").string());
  qbtest::RunResult r = qbtest::run(argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(Compress, IsZstdFrame) {
  const std::string magic("\x28\xB5\x2F\xFD", 4);
  struct Case {
    std::string bytes;
    bool frame;
  } cases[] = {
      {"", false},
      {magic.substr(0, 3), false},
      {magic, true},
      {magic + "anything", true},
      {std::string("\x28\xB5\x2F\xFC", 4), false},
      {"x" + magic, false},
  };
  for (const auto& c : cases) EXPECT_EQ(varn::isZstdFrame(c.bytes), c.frame) << c.bytes.size();
}

// Our frames decompress with the zstd command line, declare their size, and
// text shrinks while random bytes do not.
TEST(Compress, FramesReadByZstdCommandLine) {
  const std::string inputs[] = {"", "a", textSample(3 * MiB + 11), qbtest::randomBytes(MiB, 4)};
  for (const auto& input : inputs) {
    std::string frame = varn::zstdCompress(input, 12);
    ASSERT_TRUE(varn::isZstdFrame(frame));
    EXPECT_EQ(zstdCli({"-d"}, frame), input) << "size " << input.size();
    std::string back;
    ASSERT_TRUE(varn::zstdDecompress(frame, back));
    EXPECT_EQ(back, input);
  }
  EXPECT_LT(varn::zstdCompress(inputs[2], 12).size(), inputs[2].size() / 10);
  EXPECT_GT(varn::zstdCompress(inputs[3], 12).size(), inputs[3].size());
  // The frame header states the content size: the command line lists it.
  qbtest::TempDir dir("frame");
  qbtest::writeFile(dir / "f.zst", varn::zstdCompress(inputs[2], 12));
  qbtest::RunResult list = qbtest::run({"zstd", "-lv", (dir / "f.zst").string()});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("(3145739 B)"), std::string::npos) << list.out;
}

TEST(Compress, DecompressRefusals) {
  const std::string text = textSample(200000);
  std::string out;
  // Written by the command line from a pipe: no content size in the header.
  std::string noSize = zstdCli({"--no-content-size"}, text);
  ASSERT_TRUE(varn::isZstdFrame(noSize));
  EXPECT_FALSE(varn::zstdDecompress(noSize, out));

  std::string frame = varn::zstdCompress(text, 12);
  EXPECT_FALSE(varn::zstdDecompress(frame.substr(0, frame.size() - 5), out));
  EXPECT_FALSE(varn::zstdDecompress(frame.substr(0, 3), out));
  EXPECT_FALSE(varn::zstdDecompress(frame + frame, out));
  EXPECT_FALSE(varn::zstdDecompress("not a frame at all", out));
}

// A frame that declares more than a chunk may hold is refused from its header,
// before anything is allocated for it.
TEST(Compress, DeclaredSizeAboveMaxRefused) {
  const std::string big(17 * MiB, '\0');
  std::string frame = zstdCli({"-12"}, big);
  std::string out;
  EXPECT_FALSE(varn::zstdDecompress(frame, out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(varn::zstdDecompress(frame, out, 32 * MiB));
  EXPECT_EQ(out, big);

  // A bare header that claims 1 TiB: single segment, 8-byte content size.
  std::string header("\x28\xB5\x2F\xFD\xE0", 5);
  std::uint64_t claim = 1ull << 40;
  for (int i = 0; i < 8; ++i) header += static_cast<char>((claim >> (8 * i)) & 0xFF);
  header += std::string("\x01\x00\x00", 3);  // an empty last raw block
  out.clear();
  EXPECT_FALSE(varn::zstdDecompress(header, out));
  EXPECT_TRUE(out.empty());
}

// Random bytes from 232 of the 256 values: a fast level shrinks them by a
// hair and a slow one by hardly more.
std::string barelyShrinks(std::size_t n, std::uint64_t seed) {
  std::string bytes = qbtest::randomBytes(n, seed);
  for (char& b : bytes) b = static_cast<char>(static_cast<unsigned char>(b) % 232);
  return bytes;
}

// What a chunk is stored as: a frame when that is shorter than the chunk,
// else the chunk. A chunk that shrinks is stored as small as level 12 makes
// it; one that barely shrinks is stored as a frame too, one that the zstd
// command line decodes, that declares its size and that decodes back to the
// chunk by its hash; random bytes are stored as they are.
TEST(Compress, StoredChunks) {
  struct Case {
    const char* name;
    std::string chunk;
    bool frame;
  };
  const Case cases[] = {
      {"text", textSample(4 * MiB + 3), true},
      {"a small chunk of text", textSample(1000), true},
      {"bytes that barely shrink", barelyShrinks(4 * MiB + 1, 6), true},
      {"a small chunk that barely shrinks", barelyShrinks(100000, 7), true},
      {"random bytes", qbtest::randomBytes(4 * MiB, 5), false},
      {"one byte", "x", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = varn::storedChunk(c.chunk, 12);
    EXPECT_EQ(varn::isZstdFrame(stored), c.frame);
    std::string back;
    ASSERT_TRUE(varn::decodeChunk(stored, varn::blake3Hex(c.chunk), back));
    EXPECT_TRUE(back == c.chunk);
    if (!c.frame) {
      EXPECT_TRUE(stored == c.chunk);
      continue;
    }
    EXPECT_LT(stored.size(), c.chunk.size());
    EXPECT_TRUE(zstdCli({"-d"}, stored) == c.chunk);
    ASSERT_TRUE(varn::zstdDecompress(stored, back));
    EXPECT_TRUE(back == c.chunk);
  }
  const std::string text = cases[0].chunk;
  EXPECT_LE(varn::storedChunk(text, 12).size(), varn::zstdCompress(text, 12).size());
}

TEST(Compress, DecodeChunk) {
  const std::string text = textSample(300000);
  const std::string random = qbtest::randomBytes(4096, 8);
  const std::string magicRaw = std::string("\x28\xB5\x2F\xFD", 4) + random;
  const std::string frame = varn::zstdCompress(text, 12);
  const std::string cliFrame = zstdCli({"-12"}, text);
  const std::string big(17 * MiB, 'z');
  const std::string bigFrame = varn::zstdCompress(big, 12);
  struct Case {
    const char* name;
    std::string object;
    std::string hash;
    bool ok;
    std::string want;
  } cases[] = {
      {"our frame", frame, varn::blake3Hex(text), true, text},
      {"command-line frame", cliFrame, varn::blake3Hex(text), true, text},
      {"raw chunk", random, varn::blake3Hex(random), true, random},
      {"raw chunk that starts with the magic", magicRaw, varn::blake3Hex(magicRaw), true, magicRaw},
      {"a valid frame stored raw", frame, varn::blake3Hex(frame), true, frame},
      {"frame of other bytes", frame, varn::blake3Hex(random), false, ""},
      {"damaged frame", frame.substr(0, frame.size() - 1) + "x", varn::blake3Hex(text), false, ""},
      {"raw bytes under another name", random, varn::blake3Hex(text), false, ""},
      {"frame declaring more than a chunk", bigFrame, varn::blake3Hex(big), false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "untouched";
    std::string err;
    bool ok = varn::decodeChunk(c.object, c.hash, out, &err);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_TRUE(out == c.want) << c.name;
    } else {
      EXPECT_EQ(out, "untouched") << c.name;
      EXPECT_EQ(err, "chunk " + c.hash + " failed to decode/verify (corrupt or tampered)")
          << c.name;
    }
  }
  std::string out;
  EXPECT_FALSE(varn::decodeChunk(random, varn::blake3Hex(text), out));
}

}  // namespace
