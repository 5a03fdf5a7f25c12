// Signature V4: the signer against AWS's published signing suite and against
// botocore's S3 signers, plus the address rules that are ours.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "qbtest/qbtest.h"
#include "sigv4_botocore.h"
#include "varn/core.h"
#include "varn/s3.h"
#include "varn/s3_signing.h"

namespace {

namespace fs = std::filesystem;

// Runs coreInit() while the program's globals are being set up, so the tests below find the
// library ready. The comma operator drops the call's result and yields true, which gives a
// constant something to hold.
const bool kInit = (varn::coreInit(), true);

// The moment the expected stamps below are written for: 20150830T123600Z, with the scope date
// 20150830.
constexpr std::time_t kSuiteTime = 1440938160;  // 2015-08-30T12:36:00Z
// The last second of a leap day: one second more would be 1 March, so an error in the leap rule or
// a shift to local time shows up in the date.
constexpr std::time_t kLeapTime = 1709251199;   // 2024-02-29T23:59:59Z

// The long stamp alone, for callers that have no use for the separate date. The botocore helper is
// handed this same text, so both signers work from one time.
std::string stampOf(std::time_t when) {
  std::string amzDate, date;
  varn::amzTimestampsAt(when, amzDate, date);
  return amzDate;
}

// ---------------------------------------------------------------- building blocks

TEST(UriEncode, EncodesByteWise) {
  struct Case {
    std::string in;
    bool encodeSlash;
    std::string out;
  };
  // The unreserved characters pass through, and "/" does so only with encodeSlash off. The row
  // with the zero byte needs the explicit length 3, since a plain literal would end at its first
  // byte and test an empty string.
  const Case cases[] = {
      {"", true, ""},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"a/b/c", false, "a/b/c"},
      {"a/b/c", true, "a%2Fb%2Fc"},
      {"my file", false, "my%20file"},
      {"x+y=z&w?#%", true, "x%2By%3Dz%26w%3F%23%25"},
      {"\xC3\xBC\xE1\x88\xB4", false, "%C3%BC%E1%88%B4"},  // UTF-8 bytes, upper-case hex
      {std::string("\x00\x7F\xFF", 3), true, "%00%7F%FF"},
      {"%20", true, "%2520"},  // already-escaped text is escaped again, never decoded
  };
  for (const auto& c : cases) EXPECT_EQ(varn::uriEncode(c.in, c.encodeSlash), c.out) << c.in;
}

TEST(EndpointHost, KeepsPortAndDropsPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1:9000", "127.0.0.1:9000"},
      {"http://127.0.0.1:9000/", "127.0.0.1:9000"},
      {"https://s3.eu-west-1.example.com/base/path", "s3.eu-west-1.example.com"},
      {"minio.local:9000", "minio.local:9000"},
      {"minio.local/x", "minio.local"},
      {"", ""},
  };
  for (const auto& [endpoint, host] : cases) EXPECT_EQ(varn::endpointHost(endpoint), host);
}

TEST(AmzTimestamps, FormatsOneReadingInUtc) {
  std::string amzDate, date;
  varn::amzTimestampsAt(kSuiteTime, amzDate, date);
  EXPECT_EQ(amzDate, "20150830T123600Z");
  EXPECT_EQ(date, "20150830");
  varn::amzTimestampsAt(kLeapTime, amzDate, date);
  EXPECT_EQ(amzDate, "20240229T235959Z");
  EXPECT_EQ(date, "20240229");

  // The clock may tick over during the call, so the stamp may match the reading taken just before
  // or the one just after.
  std::time_t before = std::time(nullptr);
  varn::amzTimestamps(amzDate, date);
  std::time_t after = std::time(nullptr);
  EXPECT_TRUE(amzDate == stampOf(before) || amzDate == stampOf(after)) << amzDate;
  // Both strings must come from a single reading of the clock. With two readings, a call around
  // midnight could put one day in the stamp and another in the credential scope.
  EXPECT_EQ(date, amzDate.substr(0, 8));
}

TEST(HmacSha256, MatchesRfc4231) {
  // RFC 4231 cases 1 (short key) and 6 (a key longer than the block size)
  EXPECT_EQ(varn::hexEncode(varn::hmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  // A key of 131 bytes is longer than SHA-256's 64-byte block, so HMAC hashes it down first. This
  // takes a different path from the 20-byte key above. hmacSha256 returns raw bytes, hence the
  // hexEncode around it.
  EXPECT_EQ(varn::hexEncode(varn::hmacSha256(std::string(131, '\xaa'),
                                             "Test Using Larger Than Block-Size Key - Hash Key "
                                             "First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // The digest of no bytes is also what goes on the payload line for a request without a body,
  // such as a GET or DELETE.
  EXPECT_EQ(varn::sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(varn::sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---------------------------------------------------------------- AWS's signing suite

struct SuiteRequest {
  // path and query are the two sides of the first "?" in the request target, still escaped exactly
  // as in the text; the "?" itself is in neither.
  std::string method, path, query, body;
  // Kept in the order of the text and with repeats, so that whyNotApplicable can see a name that
  // occurs twice.
  std::vector<std::pair<std::string, std::string>> headers;
  // Set when a header continues on a further line. The continuation text itself is dropped, so the
  // value in headers is then incomplete and must not be signed; whyNotApplicable turns such a case
  // away.
  bool multilineHeader = false;
};

SuiteRequest parseSuiteRequest(const std::string& text) {
  SuiteRequest r;
  // The first empty line ends the headers. Without one, substr(0, npos) takes the whole text as
  // the head and the body stays empty.
  std::size_t headEnd = text.find("\n\n");
  std::string head = text.substr(0, headEnd);
  if (headEnd != std::string::npos) r.body = text.substr(headEnd + 2);
  std::stringstream ss(head);
  std::string line;
  std::getline(ss, line);
  // The target lies between the first and the last space, not the first two, because a path in the
  // suite may hold a bare space: "GET /a b/ HTTP/1.1" gives the target "/a b/".
  std::size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  r.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  while (std::getline(ss, line)) {
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      r.multilineHeader = true;
      continue;
    }
    // Split at the first colon only, so a value may contain colons itself. Blanks around the value
    // are kept as written, which is what lets whyNotApplicable notice a value that needs trimming.
    std::size_t colon = line.find(':');
    r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  return r;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  // "a%2Fb" becomes "a/b". A "%" without two hex digits after it is copied as it stands, so
  // std::stoi is reached only with text it can convert. A "+" is left alone and does not turn into
  // a blank.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Reads in binary mode because the text is compared byte for byte, so line ends must arrive
// unchanged. A file that cannot be opened reads as "", which then fails the comparison with a
// signer's output.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Why a case of the suite does not apply to an S3 signer, or "" when it does.
//
// The suite is written for the generic signer. Our signer follows S3's rules:
// the path is encoded once and never normalised, the query text is taken as
// given (already encoded and sorted by the caller), and we only ever sign
// headers whose values need no trimming or folding. So a case applies when
//  - it carries no session token (our requests never do);
//  - its path means the same under both rules: "normalize" is off, or the path
//    has no "." or ".." segment and no empty segment;
//  - its query, each name and value encoded as S3 encodes them, is already in
//    sorted order;
//  - every header is one line, appears once and has no blanks to trim or fold.
std::string whyNotApplicable(const Json::Value& context, const SuiteRequest& req) {
  // The first reason found is the one returned, and the suite test compares the reason's text with
  // its own list. Changing the order of these checks can therefore change the expected result for
  // a case that meets two of them.
  if (context["credentials"].isMember("token")) return "session token";
  if (context["normalize"].asBool()) {
    // The added "/" lets a dot segment at the very end be found as well: "/a/.." becomes "/a/../".
    // The search for "//" uses the path without it, or the plain root "/" would look like an empty
    // segment.
    std::string p = req.path + "/";
    if (p.find("/./") != std::string::npos || p.find("/../") != std::string::npos ||
        req.path.find("//") != std::string::npos)
      return "path normalisation";
  }
  if (req.multilineHeader) return "folded header value";
  std::vector<std::string> names;
  for (const auto& [name, value] : req.headers) {
    // Header names are compared in lower case, as the signer's canonical form treats "My-Header"
    // and "my-header" as one name.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (std::find(names.begin(), names.end(), lower) != names.end()) return "repeated header";
    names.push_back(lower);
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return "header trimming";
    if (value.find("  ") != std::string::npos) return "header blank folding";
  }
  return "";
}

// The query as our callers hand it to the signer: every name and value
// encoded with "/" encoded; empty when not in sorted order.
bool s3Query(const std::string& raw, std::string& out) {
  // Decodes and encodes again so that each part ends up in one form, however the suite wrote it: a
  // bare "/" and "%2F" both come out as "%2F". On false, out is left as it was.
  std::vector<std::pair<std::string, std::string>> params;
  std::stringstream ss(raw);
  std::string item;
  while (std::getline(ss, item, '&')) {
    // A name without "=" gets an empty value and is written back with the sign: "a&b=1" becomes
    // "a=&b=1". An empty query yields no items, counts as sorted and gives "".
    std::size_t eq = item.find('=');
    std::string name = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    params.emplace_back(varn::uriEncode(percentDecode(name), true),
                        varn::uriEncode(percentDecode(value), true));
  }
  // The order is checked on the encoded pairs, by name and then by value, in byte order. Upper
  // case sorts before lower case, so "a=x&a=X" is refused. The parameters are not sorted here,
  // since that would hide that the signer takes the query's order as given.
  if (!std::is_sorted(params.begin(), params.end())) return false;
  out.clear();
  for (const auto& [name, value] : params) out += (out.empty() ? "" : "&") + name + "=" + value;
  return true;
}

// Removes the separators to get the form the signer takes: "2015-08-30T12:36:00Z" becomes
// "20150830T123600Z".
std::string suiteDate(const Json::Value& context) {
  std::string t = context["timestamp"].asString();  // 2015-08-30T12:36:00Z
  t.erase(std::remove(t.begin(), t.end(), '-'), t.end());
  t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
  return t;
}

TEST(SigV4Suite, ApplicableCasesMatchCanonicalRequestStringToSignAndSignature) {
  fs::path root = fs::path(qbtest::vectorsDir()) / "aws-sigv4";
  // Stops here if the vectors are not there, since directory_iterator would throw on a path it
  // cannot open.
  ASSERT_TRUE(fs::is_directory(root));
  int headerCases = 0, queryCases = 0;
  std::map<std::string, std::string> skipped;
  std::vector<fs::path> dirs;
  for (const auto& e : fs::directory_iterator(root))
    if (e.is_directory()) dirs.push_back(e.path());
  // A directory is listed in no fixed order; sorting makes failures come out in the same order on
  // each run.
  std::sort(dirs.begin(), dirs.end());

  for (const auto& dir : dirs) {
    const std::string name = dir.filename().string();
    Json::Value context;
    std::ifstream(dir / "context.json") >> context;
    SuiteRequest req = parseSuiteRequest(readText(dir / "request.txt"));
    std::string query;
    std::string why = whyNotApplicable(context, req);
    // s3Query both decides and fills in query, so it must run before the signer's input is built.
    // It is passed over when a reason is already known.
    if (why.empty() && !s3Query(req.query, query)) why = "query not in sorted order";
    if (!why.empty()) {
      skipped[name] = why;
      continue;
    }

    // Nothing here is specific to S3: region, service, keys and time come from the case's context,
    // so signV4 is tested by itself, below the address rules of signRequestAt.
    varn::SigV4Input in;
    in.method = req.method;
    in.canonicalPath = varn::uriEncode(req.path, false);
    in.canonicalQuery = query;
    in.amzDate = suiteDate(context);
    in.region = context["region"].asString();
    in.service = context["service"].asString();
    in.accessKey = context["credentials"]["access_key_id"].asString();
    in.secretKey = context["credentials"]["secret_access_key"].asString();
    // The hash goes on the last line of the canonical request whether or not it is also sent as a
    // header. That is why it is set for each case, while the header is added only with sign_body.
    in.payloadHash = varn::sha256Hex(req.body);

    // Header form: the suite's signer signs every header of the request, adds
    // X-Amz-Date, and with sign_body the payload hash header.
    in.headers = req.headers;
    in.headers.emplace_back("X-Amz-Date", in.amzDate);
    if (context["sign_body"].asBool())
      in.headers.emplace_back("X-Amz-Content-Sha256", in.payloadHash);
    varn::SigV4Result header = varn::signV4(in);
    // The three values build on one another: the string to sign holds the hash of the canonical
    // request, and the signature is made over the string to sign. The first one that differs shows
    // the stage at fault; the later ones then differ as a consequence.
    EXPECT_EQ(header.canonicalRequest, readText(dir / "header-canonical-request.txt")) << name;
    EXPECT_EQ(header.stringToSign, readText(dir / "header-string-to-sign.txt")) << name;
    EXPECT_EQ(header.signature, readText(dir / "header-signature.txt")) << name;
    std::string signedRequest = readText(dir / "header-signed-request.txt");
    // The signed request is written without a blank after the colon. The closing line end makes
    // sure the whole header value matches and not just the start of a longer one.
    EXPECT_NE(signedRequest.find("Authorization:" + header.authorization + "\n"), std::string::npos)
        << name;
    ++headerCases;

    // Query form: our links sign only "host" and carry no parameters of their
    // own, so only such cases apply. The suite puts the empty body's hash on
    // the payload line where S3 links use UNSIGNED-PAYLOAD (checked against
    // botocore below).
    if (req.headers.size() == 1 && query.empty() && req.body.empty()) {
      varn::SigV4Input q = in;
      // The copy still carries X-Amz-Date and perhaps the payload hash header from the header
      // form. In a link the date travels in the query, so the headers go back to the request's
      // single one.
      q.headers = {req.headers[0]};
      // The second argument is the credential scope, whose date is the first eight characters of
      // the stamp: 20150830 from 20150830T123600Z. The query made here has no signature in it,
      // because it is itself part of what gets signed.
      q.canonicalQuery = varn::presignQuery(
          in.accessKey,
          in.amzDate.substr(0, 8) + "/" + in.region + "/" + in.service + "/aws4_request",
          in.amzDate, context["expiration_in_seconds"].asInt());
      varn::SigV4Result link = varn::signV4(q);
      EXPECT_EQ(link.canonicalRequest, readText(dir / "query-canonical-request.txt")) << name;
      EXPECT_EQ(link.stringToSign, readText(dir / "query-string-to-sign.txt")) << name;
      EXPECT_EQ(link.signature, readText(dir / "query-signature.txt")) << name;
      ++queryCases;
    }
  }
  // The suite as shipped: 38 cases, of which these 15 are the generic signer's
  // business; the other 23 apply, 14 of them in query form too.
  const std::map<std::string, std::string> expectedSkips = {
      {"get-header-key-duplicate", "repeated header"},
      {"get-header-value-multiline", "folded header value"},
      {"get-header-value-order", "repeated header"},
      {"get-header-value-trim", "header trimming"},
      {"get-relative-normalized", "path normalisation"},
      {"get-relative-relative-normalized", "path normalisation"},
      {"get-slash-dot-slash-normalized", "path normalisation"},
      {"get-slash-normalized", "path normalisation"},
      {"get-slash-pointless-dot-normalized", "path normalisation"},
      {"get-slashes-normalized", "path normalisation"},
      {"get-vanilla-query-order-encoded", "query not in sorted order"},
      {"get-vanilla-query-order-key-case", "query not in sorted order"},
      {"get-vanilla-with-session-token", "session token"},
      {"post-sts-header-after", "session token"},
      {"post-sts-header-before", "session token"},
  };
  // Compares names and reasons together, so a case that silently moves from tested to skipped, or
  // is skipped for a new reason, fails here.
  EXPECT_EQ(skipped, expectedSkips);
  EXPECT_EQ(headerCases, 23);
  EXPECT_EQ(queryCases, 14);
  // Each case directory has to be either signed or skipped with a reason: 23 + 15 = 38.
  EXPECT_EQ(headerCases + static_cast<int>(skipped.size()), static_cast<int>(dirs.size()));
}

// ---------------------------------------------------------------- botocore, byte for byte

std::string queryOf(const std::map<std::string, std::string>& params) {
  // The map hands out its names in byte order, which is the order the signer expects. Names are
  // written unencoded, so they must consist of unreserved characters, as "list-type" and "prefix"
  // do. Values are encoded with the slash: "1/ab+cd==" becomes "1%2Fab%2Bcd%3D%3D".
  std::string q;
  for (const auto& [name, value] : params)
    q += (q.empty() ? "" : "&") + name + "=" + varn::uriEncode(value, true);
  return q;
}

// One request to be signed by both sides. params is kept unencoded: the helper receives the plain
// pairs, while our signer receives the text queryOf makes of them.
struct BotoCase {
  std::string name;
  std::string endpoint;  // as configured
  std::string region;    // as configured
  std::string bucket;
  std::string method;
  std::string key;
  std::map<std::string, std::string> params;
  std::string body;
  std::time_t when;
};

// Used for the endpoint given to botocore only. Our signer gets the endpoint as configured and has
// to drop the slash itself. Of two slashes at the end one stays.
std::string stripOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

TEST(SigV4Botocore, HeaderSignedRequestsMatchByteForByte) {
  // A body of arbitrary bytes cannot travel as JSON text, so botocoreHeaderCase sends it to the
  // helper in hex.
  const std::string blob = qbtest::randomBytes(4096, 11);
  const std::vector<BotoCase> cases = {
      {"get",
       "http://127.0.0.1:9000",
       "us-east-1",
       "varn",
       "GET",
       "chunks/ab/abcdef",
       {},
       "",
       kSuiteTime},
      {"put",
       "http://127.0.0.1:9000",
       "us-east-1",
       "varn",
       "PUT",
       "channels/main/manifest.json",
       {},
       blob,
       kSuiteTime},
      {"head",
       "http://127.0.0.1:9000",
       "eu-central-1",
       "varn",
       "HEAD",
       "chunks/00/00ff",
       {},
       "",
       kLeapTime},
      {"delete",
       "https://s3.example.com",
       "us-west-2",
       "varn",
       "DELETE",
       "chunks/ff/ff00",
       {},
       "",
       kLeapTime},
      {"list",
       "http://127.0.0.1:9000",
       "us-east-1",
       "varn",
       "GET",
       "",
       {{"list-type", "2"}, {"prefix", "chunks/"}},
       "",
       kSuiteTime},
      {"list-next-page",
       "http://127.0.0.1:9000",
       "us-east-1",
       "varn",
       "GET",
       "",
       {{"continuation-token", "1/ab+cd=="}, {"list-type", "2"}, {"prefix", "channels/"}},
       "",
       kLeapTime},
      {"list-whole-bucket",
       "http://localhost:4566/",
       "",
       "varn",
       "GET",
       "",
       {{"list-type", "2"}},
       "",
       kLeapTime},
      {"utf8-key-with-blanks",
       "http://127.0.0.1:9000",
       "us-east-1",
       "varn",
       "PUT",
       "builds/My Game/\xC3\xBCnic\xC3\xB6"
       "de \xE1\x88\xB4.bin",
       {},
       "x",
       kSuiteTime},
      {"empty-region",
       "http://127.0.0.1:9000",
       "",
       "varn",
       "GET",
       "chunks/ab/ab",
       {},
       "",
       kSuiteTime},
      {"endpoint-trailing-slash",
       "http://127.0.0.1:9000/",
       "us-east-1",
       "varn",
       "GET",
       "k",
       {},
       "",
       kSuiteTime},
      {"bucket-with-slash",
       "http://127.0.0.1:9000",
       "us-east-1",
       "team/builds",
       "GET",
       "k/v",
       {},
       "",
       kSuiteTime},
      {"empty-body-put",
       "http://127.0.0.1:9000",
       "us-east-1",
       "varn",
       "PUT",
       "empty",
       {},
       "",
       kLeapTime},
  };

  Json::Value requests(Json::arrayValue);
  for (const auto& c : cases) {
    // The helper gets settings already in their final form: one trailing slash removed and an
    // empty region replaced by "auto". Our side gets the raw ones further down, so equal results
    // show that signRequestAt applies both rules.
    varn::S3Config cfg{stripOneSlash(c.endpoint), c.region, c.bucket, "AKIDEXAMPLE",
                       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    requests.append(varntest::botocoreHeaderCase(cfg, c.region.empty() ? "auto" : c.region,
                                                 c.method, c.key, c.params, c.body,
                                                 stampOf(c.when)));
  }
  // All cases go to the helper in one process. Answers are matched to cases by position, so
  // requests must be appended in the order of cases.
  Json::Value expected = varntest::botocoreSign(requests);
  // On failure botocoreSign returns an empty array. Stopping here keeps the loop from comparing
  // against missing entries and burying the real error.
  ASSERT_EQ(expected.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    varn::S3Config cfg{c.endpoint, c.region, c.bucket, "AKIDEXAMPLE",
                       "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
    varn::SignedRequest ours =
        varn::signRequestAt(cfg, c.method, c.key, queryOf(c.params), c.body, c.when);
    const Json::Value& boto = expected[static_cast<Json::ArrayIndex>(i)];
    // The address, host, stamp and payload hash are compared before the authorization, which
    // depends on them: a difference there alone points to the scope, the list of signed headers or
    // the signature.
    EXPECT_EQ(ours.url, boto["url"].asString()) << c.name;
    EXPECT_EQ(ours.host, boto["host"].asString()) << c.name;
    EXPECT_EQ(ours.amzDate, boto["x-amz-date"].asString()) << c.name;
    EXPECT_EQ(ours.payloadHash, boto["x-amz-content-sha256"].asString()) << c.name;
    EXPECT_EQ(ours.authorization, boto["authorization"].asString()) << c.name;
  }
}

TEST(SigV4Botocore, PresignedLinksMatchByteForByte) {
  struct Case {
    std::string endpoint, region, bucket, key;
    int lifetime;
    std::time_t when;
  };
  // The rows with lifetimes 0 and -30 fix that the number is neither raised nor refused on the way
  // into the link. The last row has an empty key, which leaves the path ending in the bucket and a
  // "/".
  const Case cases[] = {
      {"http://127.0.0.1:9000", "us-east-1", "varn", "channels/main/manifest.json", 300,
       kSuiteTime},
      {"http://127.0.0.1:9000", "us-east-1", "varn", "chunks/ab/abcdef", 3600, kLeapTime},
      {"https://s3.example.com/", "", "varn", "channels/my channel/\xC3\xBC.json", 60, kLeapTime},
      {"http://127.0.0.1:9000", "us-east-1", "team/builds", "k", 0, kSuiteTime},
      {"http://127.0.0.1:9000", "us-east-1", "varn", "k", -30, kSuiteTime},
      {"http://127.0.0.1:9000", "us-east-1", "varn", "", 300, kSuiteTime},
  };
  Json::Value requests(Json::arrayValue);
  for (const auto& c : cases) {
    // The secret contains "/" and "+", which must enter the key derivation as they are; encoding
    // them as in a query would change the signature.
    varn::S3Config cfg{stripOneSlash(c.endpoint), c.region, c.bucket, "AKID", "secret/key+x"};
    requests.append(varntest::botocoreQueryCase(cfg, c.region.empty() ? "auto" : c.region, c.key,
                                                c.lifetime, stampOf(c.when)));
  }
  Json::Value expected = varntest::botocoreSign(requests);
  ASSERT_EQ(expected.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    varn::S3Config cfg{c.endpoint, c.region, c.bucket, "AKID", "secret/key+x"};
    EXPECT_EQ(varn::presignGetUrlAt(cfg, c.key, c.lifetime, c.when),
              expected[static_cast<Json::ArrayIndex>(i)]["url"].asString())
        << c.key << " " << c.lifetime;
  }
}

TEST(SigV4Botocore, LinkFromTheClockVerifiesAtItsOwnTimestamp) {
  varn::S3Config cfg{"http://127.0.0.1:9000", "us-east-1", "varn", "AKID", "secret"};
  // This form reads the clock itself, so the time cannot be known beforehand. The test takes the
  // stamp out of the finished link and has botocore sign for that same second, which makes the
  // comparison independent of when it runs.
  std::string link = varn::presignGetUrl(cfg, "channels/main/manifest.json", 300);
  std::string stamp = varntest::queryParam(link, "X-Amz-Date");
  // Eight digits of date, "T", six digits of time and "Z" make 16. A link without the parameter
  // gives "" and stops here, before the helper is asked to sign for an empty time.
  ASSERT_EQ(stamp.size(), 16u) << link;
  EXPECT_EQ(varntest::queryParam(link, "X-Amz-Expires"), "300");

  Json::Value requests(Json::arrayValue);
  requests.append(
      varntest::botocoreQueryCase(cfg, "us-east-1", "channels/main/manifest.json", 300, stamp));
  Json::Value expected = varntest::botocoreSign(requests);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(link, expected[0]["url"].asString());
}

// ---------------------------------------------------------------- our address rules

TEST(SignRequest, AddressesAndScopes) {
  struct Case {
    std::string name, endpoint, region, bucket, method, key, query;
    // canonicalStart covers the first three lines of the canonical request: verb, path and query.
    // With no query the third line is empty, hence the two line ends in a row. scopeRegion is the
    // region expected inside the credential.
    std::string url, host, canonicalStart, scopeRegion;
  };
  const Case cases[] = {
      {"port and one trailing slash", "http://127.0.0.1:9000/", "r", "b", "GET", "k", "",
       "http://127.0.0.1:9000/b/k", "127.0.0.1:9000", "GET\n/b/k\n\n", "r"},
      {"only one of two trailing slashes goes", "http://h:1//", "r", "b", "GET", "k", "",
       "http://h:1//b/k", "h:1", "GET\n/b/k\n\n", "r"},
      {"empty region signs as auto", "https://s3.example.com", "", "b", "HEAD", "k", "",
       "https://s3.example.com/b/k", "s3.example.com", "HEAD\n/b/k\n\n", "auto"},
      {"utf8 key with blanks", "http://h", "r", "b", "PUT", "a dir/\xC3\xBC x.bin", "",
       "http://h/b/a%20dir/%C3%BC%20x.bin", "h", "PUT\n/b/a%20dir/%C3%BC%20x.bin\n\n", "r"},
      {"bucket with slash", "http://h", "r", "team/x", "DELETE", "k/v", "", "http://h/team%2Fx/k/v",
       "h", "DELETE\n/team%2Fx/k/v\n\n", "r"},
      {"listing has no trailing slash", "http://h:9/", "r", "b", "GET", "", "list-type=2",
       "http://h:9/b?list-type=2", "h:9", "GET\n/b\nlist-type=2\n", "r"},
      {"unknown verb goes out as GET", "http://h", "r", "b", "POST", "k", "", "http://h/b/k", "h",
       "GET\n/b/k\n\n", "r"},
  };
  for (const auto& c : cases) {
    varn::S3Config cfg{c.endpoint, c.region, c.bucket, "AK", "SK"};
    varn::SignedRequest r = varn::signRequestAt(cfg, c.method, c.key, c.query, "", kSuiteTime);
    EXPECT_EQ(r.url, c.url) << c.name;
    EXPECT_EQ(r.host, c.host) << c.name;
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(r.canonicalRequest.rfind(c.canonicalStart, 0), 0u) << c.name << "\n"
                                                                 << r.canonicalRequest;
    // Pins the signed headers to exactly these three, sorted by name, then the empty line that
    // closes the block and the list of their names. The "\n" in front of "host:" makes it the
    // start of a line.
    EXPECT_NE(
        r.canonicalRequest.find("\nhost:" + c.host + "\nx-amz-content-sha256:" + r.payloadHash +
                                "\nx-amz-date:20150830T123600Z\n\n"
                                "host;x-amz-content-sha256;x-amz-date\n"),
        std::string::npos)
        << c.name;
    // The scope date is the first part of kSuiteTime's stamp. The signature is taken from the
    // result itself, so this checks the layout of the header; its value is checked by the suite
    // and botocore tests.
    EXPECT_EQ(r.authorization, "AWS4-HMAC-SHA256 Credential=AK/20150830/" + c.scopeRegion +
                                   "/s3/aws4_request, SignedHeaders=host;x-amz-content-sha256;"
                                   "x-amz-date, Signature=" +
                                   r.signature)
        << c.name;
  }
}

TEST(PresignGetUrl, KeepsKeySlashesAndWritesLifetimeAsGiven) {
  // The trailing slash and the empty region are deliberate: the expected link below shows a single
  // "/" before the bucket and "auto" in the scope.
  varn::S3Config cfg{"http://127.0.0.1:9000/", "", "varn", "AK", "SK"};
  std::string link = varn::presignGetUrlAt(cfg, "channels/main/manifest.json", 0, kSuiteTime);
  // Slashes in the key stay as they are because they belong to the path, while those in the
  // credential become "%2F" because they stand in the query. The expected text stops at
  // "X-Amz-Signature=", so the signature comes after the parameters it covers.
  EXPECT_EQ(link.rfind("http://127.0.0.1:9000/varn/channels/main/manifest.json?"
                       "X-Amz-Algorithm=AWS4-HMAC-SHA256"
                       "&X-Amz-Credential=AK%2F20150830%2Fauto%2Fs3%2Faws4_request"
                       "&X-Amz-Date=20150830T123600Z&X-Amz-Expires=0&X-Amz-SignedHeaders=host"
                       "&X-Amz-Signature=",
                       0),
            0u)
      << link;
  // A SHA-256 HMAC has 32 bytes, written as 64 hex digits.
  EXPECT_EQ(varntest::queryParam(link, "X-Amz-Signature").size(), 64u);
  EXPECT_EQ(varntest::queryParam(varn::presignGetUrlAt(cfg, "k", -5, kSuiteTime), "X-Amz-Expires"),
            "-5");
  // the "/" before the key stays even for an empty key
  EXPECT_EQ(varn::presignGetUrlAt(cfg, "", 1, kSuiteTime).rfind("http://127.0.0.1:9000/varn/?", 0),
            0u);
}

}  // namespace
