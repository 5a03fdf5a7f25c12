// Signing keys, detached signatures and secret key files.
#include "varn/signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/fileio.h"

namespace {

// Set up during static initialisation, so the engine is initialised before any test makes a key.
const bool kInit = (varn::coreInit(), true);

// An empty string passes as well, which is why the callers check the length separately.
bool isLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, and a plain char may be negative, hence the cast to
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The signature belongs to exactly this pair and message. Tests that need a mismatch alter a copy
// or take a part from a second Signed.
struct Signed {
  varn::SigningKeyPair pair;
  std::string message = "{\n  \"build\" : \"abc\",\n  \"schema\" : 1\n}";
  std::string signature;
};

// Each call makes a new key pair. The checks are EXPECT because ASSERT returns without a value and
// does not compile in a function that returns one.
Signed makeSigned() {
  Signed s;
  std::string err;
  EXPECT_TRUE(varn::generateSigningKeyPair(s.pair, &err)) << err;
  EXPECT_TRUE(varn::signDetached(s.pair.secretHex, s.message, s.signature, &err)) << err;
  return s;
}

TEST(SigningKeys, GeneratedPairSignsWhatItsPublicKeyVerifies) {
  Signed s = makeSigned();
  // Two digits stand for each byte: the secret key has 64 bytes, the public key 32 and the
  // signature 64.
  EXPECT_EQ(s.pair.secretHex.size(), 128u);
  EXPECT_EQ(s.pair.publicHex.size(), 64u);
  EXPECT_EQ(s.signature.size(), 128u);
  EXPECT_TRUE(isLowerHex(s.pair.secretHex));
  EXPECT_TRUE(isLowerHex(s.pair.publicHex));
  EXPECT_TRUE(isLowerHex(s.signature));
  // the secret key carries the public key in its second half
  EXPECT_EQ(s.pair.secretHex.substr(64), s.pair.publicHex);
  std::string err;
  EXPECT_TRUE(varn::verifyDetached(s.pair.publicHex, s.message, s.signature, &err)) << err;

  Signed other = makeSigned();
  EXPECT_NE(other.pair.secretHex, s.pair.secretHex);
  // Both signatures cover the same default message, so the difference comes from the key alone.
  EXPECT_NE(other.signature, s.signature);
}

TEST(SigningKeys, UpperCaseInputIsAcceptedAndOutputStaysLowerCase) {
  Signed s = makeSigned();
  std::string err, again;
  ASSERT_TRUE(varn::signDetached(upper(s.pair.secretHex), s.message, again, &err)) << err;
  EXPECT_EQ(again, s.signature);  // Ed25519 is deterministic
  EXPECT_TRUE(varn::verifyDetached(upper(s.pair.publicHex), s.message, upper(s.signature), &err))
      << err;
}

TEST(SigningKeys, VerificationFailuresNameTheirCause) {
  Signed s = makeSigned();
  Signed other = makeSigned();
  std::string changed = s.message;
  // Index 5 is the b of "build"; flipping its lowest bit turns 0x62 into 0x63, a c, and leaves the
  // length as it was.
  changed[5] ^= 0x01;
  // The expected texts fix the order of the checks: first the form of the public key, then the
  // form of the signature, then the signature itself. Several malformed inputs keep the right
  // length, such as the blank or the 0x put in place of digits, so a length check alone would let
  // them through.
  struct Case {
    const char* what;
    std::string publicHex, message, signature, expected;
  } cases[] = {
      {"signature with a line feed", s.pair.publicHex, s.message, s.signature + "\n",
       "bad signature"},
      {"short signature", s.pair.publicHex, s.message, s.signature.substr(1), "bad signature"},
      {"signature with a blank", s.pair.publicHex, s.message, " " + s.signature.substr(1),
       "bad signature"},
      {"signature of 129 digits", s.pair.publicHex, s.message, s.signature + "0", "bad signature"},
      {"public key with a prefix", "0x" + s.pair.publicHex.substr(2), s.message, s.signature,
       "bad public key"},
      {"public key with a line feed", s.pair.publicHex + "\n", s.message, s.signature,
       "bad public key"},
      {"secret key given as public key", s.pair.secretHex, s.message, s.signature,
       "bad public key"},
      {"both malformed: the key is reported", "zz", s.message, "zz", "bad public key"},
      {"one changed byte", s.pair.publicHex, changed, s.signature, "signature does not verify"},
      {"truncated message", s.pair.publicHex, s.message.substr(0, s.message.size() - 1),
       s.signature, "signature does not verify"},
      {"another key", other.pair.publicHex, s.message, s.signature, "signature does not verify"},
      {"another signature", s.pair.publicHex, s.message, other.signature,
       "signature does not verify"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_FALSE(varn::verifyDetached(c.publicHex, c.message, c.signature, &err)) << c.what;
    EXPECT_EQ(err, c.expected) << c.what;
  }
  // the trimmed form of the refused signature verifies
  std::string err;
  EXPECT_TRUE(varn::verifyDetached(s.pair.publicHex, s.message, s.signature, &err)) << err;
}

TEST(SigningKeys, MalformedSecretKeysAreRefused) {
  Signed s = makeSigned();
  // The variants have 64, 127, 129, 129, 128 and 0 characters. Only the one starting with g has
  // the right length, so it is refused for its content.
  const std::string texts[] = {s.pair.publicHex,  // 64 digits: a public key, not a secret one
                               s.pair.secretHex.substr(1),
                               s.pair.secretHex + "a",
                               s.pair.secretHex + "\n",
                               "g" + s.pair.secretHex.substr(1),
                               ""};
  for (const auto& text : texts) {
    // The output starts with a known text, which shows that a refused key leaves it unchanged.
    std::string err, sig = "untouched";
    EXPECT_FALSE(varn::signDetached(text, s.message, sig, &err)) << text;
    EXPECT_EQ(err, "bad secret key (need 64-byte hex)") << text;
    EXPECT_EQ(sig, "untouched");
  }
  // no error text requested: still a plain false
  std::string sig;
  EXPECT_FALSE(varn::signDetached("00", s.message, sig));
}

TEST(SigningKeys, EmptyAndLargeMessagesSign) {
  Signed s = makeSigned();
  // The two messages have 0 and 3145728 bytes; an empty message is valid input and still gets a
  // signature.
  for (const std::string& message : {std::string(), qbtest::randomBytes(3 << 20, 11)}) {
    std::string sig, err;
    ASSERT_TRUE(varn::signDetached(s.pair.secretHex, message, sig, &err)) << err;
    EXPECT_TRUE(varn::verifyDetached(s.pair.publicHex, message, sig, &err)) << err;
  }
}

TEST(Hex, ToHexAndStrictDecoding) {
  // The length 5 is needed because the text starts with a zero byte, at which a plain C string
  // would end. The bytes ab and ff show that values above 7f still give two digits each.
  EXPECT_EQ(varn::toHex(std::string("\x00\x01\xab\xff\x7f", 5)), "0001abff7f");
  EXPECT_EQ(varn::toHex(""), "");

  // bytes is the exact decoded length, so the text must have twice as many digits: for 4 bytes, 7
  // or 10 digits are refused. Separators are not skipped, and zero bytes match only the empty
  // text.
  struct Case {
    std::string hex;
    std::size_t bytes;
    bool ok;
    std::string expected;
  } cases[] = {
      {"0001abff", 4, true, std::string("\x00\x01\xab\xff", 4)},
      {"0001ABFF", 4, true, std::string("\x00\x01\xab\xff", 4)},
      {"", 0, true, ""},
      {"0001abf", 4, false, ""},
      {"0001abff00", 4, false, ""},
      {"0001abfg", 4, false, ""},
      {"00 1abff", 4, false, ""},
      {"0001abf\n", 4, false, ""},
      {"00:1:abff", 4, false, ""},
  };
  for (const auto& c : cases) {
    // The starting value separates the two outcomes: a failure leaves "before" in place, while
    // decoding the empty text must overwrite it with nothing.
    std::string out = "before";
    EXPECT_EQ(varn::fromHexExact(c.hex, c.bytes, out), c.ok) << c.hex;
    EXPECT_EQ(out, c.ok ? c.expected : "before") << c.hex;
  }
}

TEST(SecretFile, IsPrivateFromTheStartAndReplacesAnOldFile) {
  qbtest::TempDir dir;
  auto path = dir / "ci.key";
  // an old world-readable file, still held open by another reader
  qbtest::writeFile(path, "old contents\n");
  ::chmod(path.c_str(), 0644);
  // The open stream stays bound to the old file. If the key were written into that same file, this
  // reader would get the secret; as the file is replaced, it still reads the old contents further
  // down.
  std::ifstream oldReader(path, std::ios::binary);
  ASSERT_TRUE(oldReader);

  // The umask belongs to the whole process, so it is put back before the ASSERT, which could
  // otherwise leave the test with the mask still 0.
  mode_t before = ::umask(0);  // a permissive umask must not widen the mode
  std::string err;
  bool ok = varn::writeSecretFile(path.string(), "secret-hex\n", &err);
  ::umask(before);
  ASSERT_TRUE(ok) << err;

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 removes the file type and keeps all permission bits. The 0644 of the old file
  // must not carry over to the new one.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(qbtest::readFile(path), "secret-hex\n");
  std::string seen((std::istreambuf_iterator<char>(oldReader)), {});
  EXPECT_EQ(seen, "old contents\n");
  // nothing but the key file is left in the folder
  std::size_t entries = 0;
  // A temporary file left behind by the replacement would raise this count to 2.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.exists();
  EXPECT_EQ(entries, 1u);

  // a new file in the current folder, its name given without a folder
  auto cwd = std::filesystem::current_path();
  // The current folder is also shared by the process. It is restored before the checks, so that a
  // failure does not leave later tests inside a temporary folder.
  std::filesystem::current_path(dir.path());
  ok = varn::writeSecretFile("fresh.key", "abc", &err);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(ok) << err;
  ASSERT_EQ(::stat((dir / "fresh.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(qbtest::readFile(dir / "fresh.key"), "abc");
}

TEST(SecretFile, MissingFolderFailsWithThePath) {
  qbtest::TempDir dir;
  // The parent folder does not exist, and the call must report that instead of creating it.
  std::string path = (dir / "no-such-folder" / "ci.key").string();
  std::string err;
  EXPECT_FALSE(varn::writeSecretFile(path, "x", &err));
  // Only the start of the message is compared, as the reason after the path is not fixed here.
  EXPECT_EQ(err.rfind("cannot write " + path + ": ", 0), 0u) << err;
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
