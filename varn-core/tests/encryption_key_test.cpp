// Store keys: reading them from text or from a key file, and making new ones.
#include <gtest/gtest.h>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/encryption.h"

namespace {

// One table of key spellings goes through parseEncryptionKey twice, first as the argument itself
// and then as the content of a file whose path is the argument, and both ways must give the same
// verdict. Accepted spellings must all yield kBytes, and refused ones must all give the one
// message in kBadKey. The last test closes the loop by feeding generated keys back to the parser.
// kInit runs coreInit during static initialization, before a test can start.
const bool kInit = (varn::coreInit(), true);

const std::string kHex = "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0";
// The explicit length is needed because the first byte is zero: built from the pointer alone, the
// string would be empty.
const std::string kBytes(
    "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
    "\x0f\x1e\x2d\x3c\x4b\x5a\x69\x78\x87\x96\xa5\xb4\xc3\xd2\xe1\xf0",
    32);
const char kBadKey[] = "encryption key must be 64 hex chars (or a file containing them)";

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct Case {
  const char* what;
  std::string content;
  bool ok;
};

// Trailing blanks, carriage returns and line feeds are dropped, while a trailing tab or anything
// in front of the digits is refused.
const Case kCases[] = {
    {"plain digits", kHex, true},
    {"upper case", upper(kHex), true},
    {"carriage return and line feed", kHex + "\r\n", true},
    {"trailing blanks and line feeds", kHex + " \n\n ", true},
    {"63 digits", kHex.substr(1), false},
    {"65 digits", kHex + "0", false},
    {"leading blank", " " + kHex, false},
    {"trailing tab", kHex + "\t", false},
    {"leading line feed", "\n" + kHex, false},
    {"a blank inside", kHex.substr(0, 32) + " " + kHex.substr(32), false},
    {"not hex", std::string(64, 'g'), false},
    {"32 raw bytes", kBytes, false},
    {"empty", "", false},
};

TEST(EncryptionKey, FromText) {
  for (const Case& c : kCases) {
    // The old content must be replaced, not appended to, for the comparison with kBytes to hold.
    std::string key = "before", err;
    EXPECT_EQ(varn::parseEncryptionKey(c.content, key, &err), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(key, kBytes) << c.what;
    } else {
      EXPECT_EQ(err, kBadKey) << c.what;
    }
  }
}

TEST(EncryptionKey, FromFile) {
  qbtest::TempDir dir;
  int n = 0;
  for (const Case& c : kCases) {
    auto path = dir / ("key" + std::to_string(n++));
    qbtest::writeFile(path, c.content);
    std::string key, err;
    EXPECT_EQ(varn::parseEncryptionKey(path.string(), key, &err), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(key, kBytes) << c.what;
    } else {
      EXPECT_EQ(err, kBadKey) << c.what;
    }
  }
  // a path that names nothing is read as key text, and is no key
  std::string key, err;
  EXPECT_FALSE(varn::parseEncryptionKey((dir / "missing.key").string(), key, &err));
  EXPECT_EQ(err, kBadKey);
  // a huge file is refused without being read whole
  EXPECT_FALSE(varn::parseEncryptionKey("/dev/zero", key, &err));
  EXPECT_EQ(err, kBadKey);
}

TEST(EncryptionKey, GeneratedKeysAreFreshAndReadable) {
  std::string a = varn::generateEncryptionKey();
  std::string b = varn::generateEncryptionKey();
  EXPECT_NE(a, b);
  for (const std::string& k : {a, b}) {
    ASSERT_EQ(k.size(), 64u);
    EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos) << k;
    std::string raw, err;
    ASSERT_TRUE(varn::parseEncryptionKey(k, raw, &err)) << err;
    // Two digits make one byte, so 64 digits give 32.
    EXPECT_EQ(raw.size(), 32u);
  }
}

}  // namespace
