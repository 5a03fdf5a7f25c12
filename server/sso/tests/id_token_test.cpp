// ID-token checks against keys made by the openssl command line; every
// token the verifier accepts must verify with openssl too.
#include "sso/id_token.h"

#include <gtest/gtest.h>
#include <qbtest/qbtest.h>

#include <memory>

#include "sso/json_text.h"
#include "token_maker.h"

namespace {

using ssotest::b64;
using ssotest::TestKey;

// The key pairs are made once for the suite and shared by its tests, since each one costs openssl
// runs. A test that needs a changed key alters a copy of what jwk() returns, never the shared
// TestKey.
class IdTokenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory comes first because both keys are built with its path.
    dir_ = new qbtest::TempDir("sso-keys");
    keyA_ = new TestKey(dir_->path(), "a", "key-a");
    keyB_ = new TestKey(dir_->path(), "b", "key-b");
  }
  static void TearDownTestSuite() {
    // Reverse of the set-up: the keys go before the directory they were made in.
    delete keyA_;
    delete keyB_;
    delete dir_;
  }
  const sso::Sha256Digest& sha256() const { return sha256_; }

  sso::Sha256Digest sha256_;
  static qbtest::TempDir* dir_;
  static TestKey* keyA_;
  static TestKey* keyB_;
};
qbtest::TempDir* IdTokenTest::dir_ = nullptr;
TestKey* IdTokenTest::keyA_ = nullptr;
TestKey* IdTokenTest::keyB_ = nullptr;

// verifyIdToken is given no configuration, clock or nonce, so these claims just have to be a JSON
// object for the tests that use it. Their content is judged separately by checkIdTokenClaims.
const char* kClaims =
    R"({"iss":"https://id.example.com","aud":"qb","exp":4102444800,"nonce":"n1","sub":"u1"})";

TEST_F(IdTokenTest, RefusesMalformedAndForeignTokens) {
  const std::string good = keyA_->sign(R"({"alg":"RS256","kid":"key-a"})", kClaims);
  // The signature part of a properly signed token. It lets the rows below be well formed up to the
  // one defect they are about.
  const std::string sig = good.substr(good.rfind('.') + 1);
  const std::string claimsPart = b64(kClaims);
  // The messages also fix the order of the checks. The row "alg none" carries a signature that
  // does not fit its header, yet the answer is about the alg, so the alg is judged before the
  // signature. "unknown kid" is signed by a key that is in the list and is still refused, since a
  // kid that matches nothing does not lead to trying them all.
  struct Case {
    std::string name;
    std::string token;
    const char* error;
  } cases[] = {
      {"two parts", b64("{}") + "." + claimsPart, "token is not a JWT"},
      {"four parts", good + ".x", "token is not a JWT"},
      {"empty signature", b64(R"({"alg":"RS256"})") + "." + claimsPart + ".", "token is not a JWT"},
      {"empty payload", b64(R"({"alg":"RS256"})") + ".." + sig, "token is not a JWT"},
      {"empty", "", "token is not a JWT"},
      {"header not JSON", b64("not json") + "." + claimsPart + "." + sig, "bad token header"},
      {"header an array", b64(R"(["RS256"])") + "." + claimsPart + "." + sig, "bad token header"},
      {"header with +", "eyJhbGciOiJSUzI1NiJ9+." + claimsPart + "." + sig, "bad token header"},
      {"alg none", b64(R"({"alg":"none"})") + "." + claimsPart + "." + sig,
       "token alg is not RS256"},
      {"alg HS256", ssotest::rawToken(R"({"alg":"HS256","kid":"key-a"})", kClaims, "mac"),
       "token alg is not RS256"},
      {"alg lower case", b64(R"({"alg":"rs256"})") + "." + claimsPart + "." + sig,
       "token alg is not RS256"},
      {"no alg", b64(R"({"kid":"key-a"})") + "." + claimsPart + "." + sig,
       "token alg is not RS256"},
      {"signature not base64url", b64(R"({"alg":"RS256"})") + "." + claimsPart + ".ab+c",
       "bad token signature encoding"},
      {"unknown kid", keyA_->sign(R"({"alg":"RS256","kid":"zz"})", kClaims),
       "token signature invalid (kid zz)"},
      {"signed by another key", keyB_->sign(R"({"alg":"RS256","kid":"key-a"})", kClaims),
       "token signature invalid (kid key-a)"},
      {"payload not an object", keyA_->sign(R"({"alg":"RS256","kid":"key-a"})", R"(["iss"])"),
       "bad token payload"},
  };
  // Both public keys are offered. The token signed by B under the name key-a must still fail,
  // because its kid selects A's key and B's is not tried.
  const std::vector<sso::Jwk> keys = {keyA_->jwk(), keyB_->jwk()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value claims;
    std::string error;
    EXPECT_FALSE(sso::verifyIdToken(c.token, keys, claims, error, sha256()));
    EXPECT_EQ(error, c.error);
  }
  Json::Value claims;
  std::string error;
  const std::string noKid = keyA_->sign(R"({"alg":"RS256"})", kClaims);
  // A token without a kid leaves nothing to name, so the message has no "(kid ...)" part. The
  // empty key list must fail as well, not pass for want of a check.
  EXPECT_FALSE(sso::verifyIdToken(noKid, {}, claims, error, sha256()));
  EXPECT_EQ(error, "token signature invalid");
}

TEST_F(IdTokenTest, ChoosesKeysByKid) {
  struct Case {
    std::string name;
    std::string token;
    std::vector<sso::Jwk> keys;
  };
  sso::Jwk anonymousA = keyA_->jwk();
  // A key that carries no kid stays a candidate for a token that names one.
  anonymousA.kid.clear();
  sso::Jwk wrongWithSameKid = keyB_->jwk();
  // B's key under A's name. Verification has to go on to the next key with the same kid when the
  // first one does not fit.
  wrongWithSameKid.kid = "key-a";
  const std::string withKid = keyA_->sign(R"({"alg":"RS256","kid":"key-a","typ":"JWT"})", kClaims);
  const Case cases[] = {
      {"matching kid", withKid, {keyB_->jwk(), keyA_->jwk()}},
      {"key without kid is tried", withKid, {anonymousA}},
      {"token without kid tries every key",
       keyA_->sign(R"({"alg":"RS256"})", kClaims),
       {keyB_->jwk(), keyA_->jwk()}},
      {"same kid twice, second right", withKid, {wrongWithSameKid, keyA_->jwk()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value claims;
    std::string error;
    // Stops at a token that is refused, since the checks below compare openssl's view of an
    // accepted one.
    ASSERT_TRUE(sso::verifyIdToken(c.token, c.keys, claims, error, sha256())) << error;
    EXPECT_EQ(claims["sub"].asString(), "u1");
    // openssl agrees on the very same bytes ...
    EXPECT_TRUE(keyA_->opensslVerifies(c.token));
    // ... and both refuse the token with one byte of the payload changed.
    std::string changed = c.token;
    // One past the dot is the first payload character, so this is the fifth. For kClaims, whose
    // text begins "eyJpc3Mi", the "c" there becomes "A". The swap between A and B makes sure that
    // the character really changes, and the result is still base64url, so the signature is what
    // fails.
    const std::size_t at = changed.find('.') + 5;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(sso::verifyIdToken(changed, c.keys, claims, error, sha256()));
    EXPECT_FALSE(keyA_->opensslVerifies(changed));
  }
  EXPECT_EQ(sso::tokenKid(withKid), "key-a");
  // tokenKid takes no keys and verifies nothing; text that is no token gives an empty kid instead
  // of an error.
  EXPECT_EQ(sso::tokenKid("garbage"), "");
}

TEST_F(IdTokenTest, RefusesEllipticCurveTokensAndBadKeys) {
  // An ES256 token from a P-256 key made by openssl never reaches a key.
  const auto ec = dir_->path() / "ec.pem";
  ASSERT_EQ(qbtest::run({"openssl", "ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out",
                         ec.string()})
                .exitCode,
            0);
  const std::string input = b64(R"({"alg":"ES256","kid":"ec"})") + "." + b64(kClaims);
  // openssl signs the text "header.payload" from its standard input, which is what a JWT signature
  // covers. The form of the signature does not matter here, since the alg in the header is refused
  // first.
  const qbtest::RunResult sig =
      qbtest::run({"openssl", "dgst", "-sha256", "-sign", ec.string()}, {}, input);
  ASSERT_EQ(sig.exitCode, 0);
  Json::Value claims;
  std::string error;
  EXPECT_FALSE(
      sso::verifyIdToken(input + "." + b64(sig.out), {keyA_->jwk()}, claims, error, sha256()));
  EXPECT_EQ(error, "token alg is not RS256");

  // The members are kid, n and e. An empty modulus and one with "+", which is outside the
  // base64url alphabet, both give no key; the control below shows that a real key does.
  EXPECT_FALSE(sso::rsaKeyFromJwk(sso::Jwk{"x", "", "AQAB"}));
  EXPECT_FALSE(sso::rsaKeyFromJwk(sso::Jwk{"x", "a+b", "AQAB"}));
  EXPECT_TRUE(sso::rsaKeyFromJwk(keyA_->jwk()));
}

TEST(IdTokenClaims, ChecksIssuerAudienceExpiryAndNonce) {
  const sso::Config config{"https://id.example.com", "qb", "secret", "", Json::Value()};
  // A fixed time makes the limit exact: exp 1800000000 equals now and is accepted, 1799999999 is
  // expired.
  const std::int64_t now = 1'800'000'000;
  // The checks run in the order issuer, audience, expiry, nonce: the row with all four wrong
  // reports the issuer. An audience may be a string or a list, and an object counts by its values.
  // An exp that is absent, a string or beyond the integer range (1e300) is treated as expired.
  struct Case {
    const char* claims;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"iss":"https://id.example.com","aud":"qb","exp":1800000000,"nonce":"n"})", ""},
      {R"({"iss":"https://id.example.com","aud":["other","qb"],"exp":1800000001,"nonce":"n"})", ""},
      {R"({"iss":"https://id.example.com","aud":{"x":"qb"},"exp":1800000000.9,"nonce":"n"})", ""},
      {R"({"iss":"https://id.example.com/","aud":"nope","exp":1,"nonce":"x"})",
       "token issuer mismatch"},
      {R"({"aud":"qb","exp":1800000000,"nonce":"n"})", "token issuer mismatch"},
      {R"({"iss":"https://id.example.com","aud":"QB","exp":1800000000,"nonce":"n"})",
       "token audience mismatch"},
      {R"({"iss":"https://id.example.com","aud":[],"exp":1800000000,"nonce":"n"})",
       "token audience mismatch"},
      {R"({"iss":"https://id.example.com","aud":["a","b"],"exp":1800000000,"nonce":"n"})",
       "token audience mismatch"},
      {R"({"iss":"https://id.example.com","aud":7,"exp":1800000000,"nonce":"n"})",
       "token audience mismatch"},
      {R"({"iss":"https://id.example.com","exp":1800000000,"nonce":"n"})",
       "token audience mismatch"},
      {R"({"iss":"https://id.example.com","aud":"qb","exp":1799999999,"nonce":"n"})",
       "token expired"},
      {R"({"iss":"https://id.example.com","aud":"qb","exp":"1900000000","nonce":"n"})",
       "token expired"},
      {R"({"iss":"https://id.example.com","aud":"qb","exp":1e300,"nonce":"n"})", "token expired"},
      {R"({"iss":"https://id.example.com","aud":"qb","nonce":"n"})", "token expired"},
      {R"({"iss":"https://id.example.com","aud":"qb","exp":1800000000,"nonce":"m"})",
       "token nonce mismatch"},
      {R"({"iss":"https://id.example.com","aud":"qb","exp":1800000000})", "token nonce mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    Json::Value claims;
    ASSERT_TRUE(sso::parseJson(c.claims, claims));
    std::string error;
    EXPECT_EQ(sso::checkIdTokenClaims(claims, config, "n", now, error),
              std::string(c.error).empty());
    // Compared for accepted rows too, so success must leave the error text empty.
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
