// BLAKE3 against the official vectors and against b3sum.
#include "varn/hash.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <fstream>

#include "qbtest/qbtest.h"

namespace {

std::string vectorInput(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3Hex, MatchesOfficialVectors) {
  std::ifstream in(qbtest::vectorsDir() + "/blake3/test_vectors.json");
  ASSERT_TRUE(in);
  Json::Value doc;
  in >> doc;
  ASSERT_GT(doc["cases"].size(), 10u);
  for (const auto& c : doc["cases"]) {
    std::size_t len = c["input_len"].asUInt64();
    // the vectors give an extended output; its first 32 bytes are the default digest
    std::string expected = c["hash"].asString().substr(0, 64);
    EXPECT_EQ(varn::blake3Hex(vectorInput(len)), expected) << "input_len " << len;
  }
}

TEST(Blake3Hex, EmptyInputAndAgreementWithB3sum) {
  EXPECT_EQ(varn::blake3Hex(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  qbtest::TempDir dir;
  std::string data = qbtest::randomBytes(3 * 1024 * 1024 + 17, 7);
  qbtest::writeFile(dir / "data.bin", data);
  auto r = qbtest::run({"b3sum", "--no-names", (dir / "data.bin").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 64), varn::blake3Hex(data));
}

// Bytes that arrive in pieces of any size give the digest of the whole; the
// hasher starts over after each digest.
TEST(Blake3Hasher, PiecesGiveTheDigestOfTheWhole) {
  const std::string data = qbtest::randomBytes(5 * 1024 * 1024 + 3, 12);
  const std::string whole = varn::blake3Hex(data);
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1023}, std::size_t{64 * 1024 + 1}}) {
    varn::Blake3Hasher hasher;
    for (std::size_t pos = 0; pos < data.size(); pos += piece) {
      hasher.update(data.data() + pos, std::min(piece, data.size() - pos));
    }
    EXPECT_EQ(hasher.finishHex(), whole) << "pieces of " << piece;
    EXPECT_EQ(hasher.finishHex(), varn::blake3Hex(std::string_view()));
    hasher.update("abc", 3);
    EXPECT_EQ(hasher.finishHex(), varn::blake3Hex(std::string_view("abc")));
  }
}

}  // namespace
