// The encoders that provider requests and token checks share.
#include "sso/json_text.h"

#include <gtest/gtest.h>

namespace {

TEST(SsoJsonText, Base64Url) {
  // The bytes are a std::string with an explicit length where they begin with a zero byte, which
  // would end a C string. As an example, fb ff gives the six-bit groups 62, 63 and 60, written
  // "-_8" without padding.
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {{"", ""},        {"f", "Zg"},         {"fo", "Zm8"},
               {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}, {std::string("\0\x10\x83", 3), "ABCD"}};
  for (const Case& c : cases) {
    EXPECT_EQ(sso::base64UrlEncode(c.bytes), c.text);
    bool ok = false;
    EXPECT_EQ(sso::base64UrlDecode(c.text, ok), c.bytes);
    EXPECT_TRUE(ok);
  }
  bool ok = false;
  EXPECT_EQ(sso::base64UrlDecode("Zm8=garbage!", ok), "fo");  // the first "=" ends the input
  EXPECT_TRUE(ok);
  // The "+" and "/" of ordinary base64, a blank and a line end are refused, and nothing decoded so
  // far is handed out.
  for (const char* bad : {"Zm+v", "Zm/v", "Zm 9v", "Zm9v\n"}) {
    // Set to true first, so that the false below must have been written by the decoder.
    ok = true;
    EXPECT_EQ(sso::base64UrlDecode(bad, ok), "") << bad;
    EXPECT_FALSE(ok) << bad;
  }
  EXPECT_EQ(sso::base64UrlDecode("Zm9vY", ok), "foo");  // left-over bits are dropped
  // The loop left ok false, so the decoder must also set it on success.
  EXPECT_TRUE(ok);
}

TEST(SsoJsonText, FormEncoding) {
  // A blank becomes %20 and not "+", and the slash is encoded, while "~", "-", "_" and "." stay.
  EXPECT_EQ(sso::formEncode("openid profile/x~a-b_c.d"), "openid%20profile%2Fx~a-b_c.d");
  // Encoding works on bytes: the one character é is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(sso::formEncode("\xc3\xa9+&="), "%C3%A9%2B%26%3D");
}

TEST(SsoJsonText, SplitsUrls) {
  // A query stays with the path, and a URL without a path gets "/".
  struct Case {
    const char* url;
    bool ok;
    const char* origin;
    const char* path;
  } cases[] = {
      {"https://id.example.com", true, "https://id.example.com", "/"},
      {"https://id.example.com:8443/realms/x", true, "https://id.example.com:8443", "/realms/x"},
      {"https://id.example.com/token?tenant=a", true, "https://id.example.com", "/token?tenant=a"},
      {"id.example.com/x", false, "", ""},
      {"a:", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string origin, path;
    EXPECT_EQ(sso::splitUrl(c.url, origin, path), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(origin, c.origin);
    EXPECT_EQ(path, c.path);
  }
}

TEST(SsoJsonText, ReadsMembersWithoutThrowing) {
  Json::Value doc;
  ASSERT_TRUE(sso::parseJson(R"({"s":"x","n":12,"b":true,"a":[1],"o":{},"z":null})", doc));
  EXPECT_EQ(sso::readText(sso::member(doc, "s")), "x");
  EXPECT_EQ(sso::readText(sso::member(doc, "n")), "12");
  EXPECT_EQ(sso::readText(sso::member(doc, "b")), "true");
  EXPECT_EQ(sso::readText(sso::member(doc, "a")), "");
  EXPECT_EQ(sso::readText(sso::member(doc, "o")), "");
  EXPECT_EQ(sso::readText(sso::member(doc, "z")), "");
  EXPECT_EQ(sso::readText(sso::member(doc, "missing")), "");
  // Asking a string for a member gives null, where JsonCpp's own operator[] would raise an error.
  EXPECT_TRUE(sso::member(Json::Value("text"), "s").isNull());
  EXPECT_FALSE(sso::parseJson("{", doc));
}

}  // namespace
