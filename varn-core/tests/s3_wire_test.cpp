// The S3 provider seen from the wire: what each operation sends, how it reads
// answers that a well-behaved store never gives, and how it fails when the
// store is silent or gone. A small local server stands in for the store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include "http_test_server.h"
#include "varn/core.h"
#include "varn/http.h"
#include "varn/s3.h"
#include "varn/s3_signing.h"
#include "varn/storage.h"

namespace {

using varntest::HttpRequest;
using varntest::HttpResponse;
using varntest::TestHttpServer;

// The initialiser runs before main, so coreInit has been called before the first test starts. The
// comma expression drops its result and makes the constant true.
const bool kInit = (varn::coreInit(), true);

// Reads a time such as 20240101T000000Z back into Unix seconds. timegm takes the fields as UTC,
// where mktime would shift them by the local time zone. Text that does not match gives 0, so the
// signature is then recomputed for 1970 instead of the time of the request.
std::time_t parseAmzDate(const std::string& amzDate) {
  std::tm tm{};
  if (!strptime(amzDate.c_str(), "%Y%m%dT%H%M%SZ", &tm)) return 0;
  return timegm(&tm);
}

// Answers a fixed sequence of responses, the last one again when they run out.
TestHttpServer::Handler sequence(std::vector<HttpResponse> responses) {
  // An atomic cannot be copied, so it sits behind a shared_ptr: the lambda stays copyable, and its
  // copies share one position in the sequence.
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [responses = std::move(responses), next](const HttpRequest&) {
    std::size_t i = next->fetch_add(1);
    // With three responses, calls 0, 1, 2 and 3 get responses 0, 1, 2 and 2. The list must not be
    // empty, because size() - 1 would wrap round and the index would no longer be bounded.
    return responses[std::min(i, responses.size() - 1)];
  };
}

// Both arguments go into the document as they are, so callers escape XML themselves and can also
// inject broken markup. The tail follows the entries and holds the paging elements; without it the
// page says nothing about truncation.
HttpResponse listing(const std::string& contents, const std::string& tail = "") {
  return {200,
          {{"Content-Type", "application/xml"}},
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<Name>b</Name>" +
              contents + tail + "</ListBucketResult>"};
}

// The size comes as a whole element, not a number, so that a test can leave it out, leave it empty
// or fill it with text that is no number. The key must already be XML-escaped.
std::string entry(const std::string& key, const std::string& sizeElement) {
  return "<Contents><Key>" + key + "</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified>" +
         "<ETag>&quot;x&quot;</ETag>" + sizeElement + "<StorageClass>STANDARD</StorageClass>" +
         "</Contents>";
}

// ---------------------------------------------------------------- what is sent

TEST(S3Wire, EveryOperationSendsOneSignedRequest) {
  // The first group of fields is the input, the second what must be seen on the wire.
  // endpointSuffix is appended to the server's address, to show that a trailing slash does not
  // lead to a double slash in the target.
  struct Case {
    std::string name, endpointSuffix, region, bucket, op, key;
    std::string method, target, payload;
  };
  // The encoding depends on the place: a slash in a key stays a path separator, but in a bucket
  // name or in the prefix parameter it becomes %2F. Blanks become %20, not a plus sign, and the
  // two UTF-8 bytes of an accented letter are escaped one by one as %C3%A9. Listing the whole
  // bucket sends no prefix parameter at all.
  const Case cases[] = {
      {"put", "", "us-east-1", "b", "put", "chunks/ab/abc", "PUT", "/b/chunks/ab/abc", "data"},
      {"get", "/", "us-east-1", "b", "get", "channels/x/manifest.json", "GET",
       "/b/channels/x/manifest.json", ""},
      {"head", "", "", "b", "head", "k", "HEAD", "/b/k", ""},
      {"remove", "", "eu-west-1", "b", "remove", "k", "DELETE", "/b/k", ""},
      {"utf8 key with blanks", "", "r", "b", "put", "My Build/\xC3\xA9t\xC3\xA9 1.bin", "PUT",
       "/b/My%20Build/%C3%A9t%C3%A9%201.bin", "x"},
      {"bucket with slash", "", "r", "team/b", "get", "k", "GET", "/team%2Fb/k", ""},
      {"list whole bucket", "/", "r", "b", "list", "", "GET", "/b?list-type=2", ""},
      {"list prefix", "", "r", "b", "list", "chunks/a b", "GET",
       "/b?list-type=2&prefix=chunks%2Fa%20b", ""},
  };
  for (const auto& c : cases) {
    // Each case gets its own server, so the request count below belongs to that case alone. The
    // empty listing suits all five operations: list needs readable XML that does not announce
    // another page, the others only the status 200.
    TestHttpServer server(sequence({listing("")}));
    varn::S3Config cfg{server.base() + c.endpointSuffix, c.region, c.bucket, "AKID", "SECRET"};
    auto store = varn::makeS3Provider(cfg);
    std::string err, out;
    std::vector<varn::ObjectInfo> entries;
    bool ok = true;
    if (c.op == "put") ok = store->put(c.key, c.payload, &err);
    if (c.op == "get") ok = store->get(c.key, out, &err);
    if (c.op == "head") ok = store->head(c.key, &err).exists;
    if (c.op == "remove") ok = store->remove(c.key, &err);
    if (c.op == "list") ok = store->list(c.key, entries, &err);
    EXPECT_TRUE(ok) << c.name << ": " << err;

    auto seen = server.requests();
    // This has to be an ASSERT, since seen[0] is read next. A count above one would reveal a retry
    // or an extra probe.
    ASSERT_EQ(seen.size(), 1u) << c.name;
    const HttpRequest& req = seen[0];
    EXPECT_EQ(req.method, c.method) << c.name;
    EXPECT_EQ(req.target, c.target) << c.name;
    EXPECT_EQ(req.header("Host"), varn::endpointHost(server.base())) << c.name;
    EXPECT_EQ(req.header("User-Agent"), "quillbeck-varn/0.1") << c.name;
    // libcurl can add "Expect: 100-continue" to an upload and then hold the body back until the
    // server replies or a wait runs out.
    EXPECT_FALSE(req.hasHeader("Expect")) << c.name;
    // Requests without a body carry this header too, with the hash of the empty string.
    EXPECT_EQ(req.header("x-amz-content-sha256"), varn::sha256Hex(c.payload)) << c.name;
    EXPECT_EQ(req.body, c.payload) << c.name;
    if (c.method == "PUT") {
      EXPECT_EQ(req.header("Content-Length"), std::to_string(c.payload.size())) << c.name;
    }

    // The signature on the wire is the one for this request at its own time.
    std::string query;
    // The signer gets the query exactly as it was sent, already percent-encoded, for example
    // "list-type=2&prefix=chunks%2Fa%20b". The prefix is part of the query, so the key passed for
    // a listing is empty.
    if (c.op == "list") query = req.target.substr(req.target.find('?') + 1);
    std::string key = (c.op == "list") ? "" : c.key;
    // The signature depends on the second in which it was made. Signing again with the time taken
    // from the request itself gives a comparable value, where using the present time would fail
    // whenever the clock ticked in between.
    varn::SignedRequest expected = varn::signRequestAt(cfg, c.method, key, query, c.payload,
                                                       parseAmzDate(req.header("x-amz-date")));
    EXPECT_EQ(req.header("x-amz-date"), expected.amzDate) << c.name;
    EXPECT_EQ(req.header("Authorization"), expected.authorization) << c.name;
    // The comparison above would also pass if signer and provider shared a wrong scope, so the
    // scope is checked on its own: an empty region, as in the head case, must appear as
    // "/auto/s3/aws4_request".
    EXPECT_NE(
        req.header("Authorization")
            .find("/" + (c.region.empty() ? std::string("auto") : c.region) + "/s3/aws4_request"),
        std::string::npos)
        << c.name;
  }
}

// ---------------------------------------------------------------- answers outside 2xx

TEST(S3Wire, ErrorAnswersNameMethodKeyStatusAndExcerpt) {
  // The document is 82 bytes of XML and 400 letters, 482 in all, so the excerpt limit of 300 bytes
  // really cuts it, after 218 of the letters.
  const std::string errorDoc =
      "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>" +
      std::string(400, 'z');
  // One response is enough for all the calls below, because the sequence repeats its last element.
  TestHttpServer server(sequence({{403, {}, errorDoc}}));
  auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"});

  std::string err;
  EXPECT_FALSE(store->put("chunks/ab/ab", "bytes", &err));
  EXPECT_EQ(err, "PUT chunks/ab/ab -> HTTP 403 " + errorDoc.substr(0, 300));

  // The text is cleared before each call so that a message left by the previous one cannot satisfy
  // the next check, nor spoil the check that head writes none.
  err.clear();
  EXPECT_FALSE(store->remove("k", &err));
  EXPECT_EQ(err, "DELETE k -> HTTP 403 " + errorDoc.substr(0, 300));

  // get's body went to the caller's buffer, so its message carries no excerpt
  err.clear();
  std::string out;
  EXPECT_FALSE(store->get("k", out, &err));
  // The blank before the excerpt stays even when the excerpt is empty.
  EXPECT_EQ(err, "GET k -> HTTP 403 ");

  err.clear();
  std::vector<varn::ObjectInfo> entries;
  EXPECT_FALSE(store->list("", entries, &err));
  // A listing is reported as LIST, although the method on the wire is GET, and an empty prefix
  // leaves no gap before the arrow.
  EXPECT_EQ(err, "LIST -> HTTP 403 " + errorDoc.substr(0, 300));

  // head reports the answer and no message
  err.clear();
  varn::HeadResult h = store->head("k", &err);
  EXPECT_FALSE(h.exists);
  // The status is what lets a caller tell a refusal from an unreachable store, for which head
  // gives 0.
  EXPECT_EQ(h.status, 403);
  EXPECT_EQ(err, "");

  // a missing error-text out-parameter is allowed everywhere
  EXPECT_FALSE(store->put("k", "x", nullptr));
  EXPECT_FALSE(store->head("k", nullptr).exists);
}

TEST(S3Wire, HeadReportsTheStoredLength) {
  // An answer to HEAD has no body in HTTP, so the length has to be taken from its headers and not
  // from counting received bytes.
  TestHttpServer server(sequence({{200, {}, std::string(4099, 'a')}}));
  auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"});
  varn::HeadResult h = store->head("k", nullptr);
  EXPECT_TRUE(h.exists);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.size, 4099);
}

// ---------------------------------------------------------------- listings

TEST(S3Wire, ListingEntriesAreReadOneByOne) {
  // sizes missing or empty in some entries; keys with XML escapes
  TestHttpServer server(sequence({listing(
      entry("a", "<Size>5</Size>") + entry("b", "") + entry("c", "<Size>7</Size>") +
          entry("d", "<Size></Size>") + entry("fish &amp; chips &lt;1&gt;", "<Size>3</Size>") +
          entry("caf&#xE9; &#x20AC;", "<Size>1099511627776</Size>") +
          entry("   ", "<Size>2</Size>"),
      "<IsTruncated>false</IsTruncated>")}));
  auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"});
  // The entry already in the vector shows that list appends to the output and does not clear it.
  std::vector<varn::ObjectInfo> entries = {{"kept", 42}};
  std::string err;
  ASSERT_TRUE(store->list("", entries, &err)) << err;
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& e : entries) got.emplace_back(e.key, e.size);
  // Entry b has no Size and must read as 0, not borrow the 7 of its neighbour c. The size
  // 1099511627776 is 2 to the 40th and would not fit in 32 bits. U+00E9 and U+20AC come out as two
  // and three UTF-8 bytes, and a key made only of blanks is not trimmed away.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"kept", 42},
      {"a", 5},
      {"b", 0},
      {"c", 7},
      {"d", 0},
      {"fish & chips <1>", 3},
      {"caf\xC3\xA9 \xE2\x82\xAC", 1099511627776},
      {"   ", 2}};
  EXPECT_EQ(got, want);
}

// Each entry carries its time of change as Unix seconds, so that garbage
// collection can tell a chunk a push has only just uploaded; a time that is
// missing or unreadable is -1, and never fails the listing.
TEST(S3Wire, ListingEntriesCarryTheirTimeOfChange) {
  // Fractions of a second are dropped, so 1.5 gives 1. Month 13 and an offset in place of the
  // final Z count as unreadable; the offset is not converted.
  const std::vector<std::pair<std::string, std::int64_t>> times = {
      {"<LastModified>2024-01-01T00:00:00.000Z</LastModified>", 1704067200},
      {"<LastModified>2026-12-16T03:42:37Z</LastModified>", 1797392557},
      {"<LastModified>1970-01-01T00:00:01.5Z</LastModified>", 1},
      {"", -1},
      {"<LastModified>yesterday</LastModified>", -1},
      {"<LastModified>2024-13-01T00:00:00Z</LastModified>", -1},
      {"<LastModified>2024-01-01T00:00:00+01:00</LastModified>", -1},
  };
  std::string entries;
  // The position is part of the key and the time element is inserted as it stands, so an empty
  // string yields an entry with no LastModified.
  for (std::size_t i = 0; i < times.size(); ++i)
    entries += "<Contents><Key>k" + std::to_string(i) + "</Key>" + times[i].first +
               "<Size>1</Size></Contents>";
  TestHttpServer server(sequence({listing(entries, "<IsTruncated>false</IsTruncated>")}));
  auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"});
  std::vector<varn::ObjectInfo> listed;
  std::string err;
  ASSERT_TRUE(store->list("", listed, &err)) << err;
  // The loop below pairs both lists by index, so it may only run when they are equally long.
  ASSERT_EQ(listed.size(), times.size());
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_EQ(listed[i].lastModified, times[i].second) << times[i].first;
}

TEST(S3Wire, ListingFollowsContinuationTokens) {
  // The first token holds a slash, a plus and an equals sign, which all have to be escaped in a
  // query; a bare plus could be read back as a blank.
  TestHttpServer server(sequence({
      listing(
          entry("p/1", "<Size>1</Size>"),
          "<IsTruncated>true</IsTruncated><NextContinuationToken>t/1+=</NextContinuationToken>"),
      listing(entry("p/2", "<Size>2</Size>"),
              "<IsTruncated>true</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"),
      listing(entry("p/3", "<Size>3</Size>"), "<IsTruncated>false</IsTruncated>"),
  }));
  auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"});
  std::vector<varn::ObjectInfo> entries;
  std::string err;
  ASSERT_TRUE(store->list("p/", entries, &err)) << err;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].key, "p/3");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/b?list-type=2&prefix=p%2F");
  // The parameters stand in order of their names, as the canonical query of Signature Version 4
  // requires, and the prefix is sent again with every page.
  EXPECT_EQ(seen[1].target, "/b?continuation-token=t%2F1%2B%3D&list-type=2&prefix=p%2F");
  EXPECT_EQ(seen[2].target, "/b?continuation-token=t2&list-type=2&prefix=p%2F");
}

TEST(S3Wire, ListingEndsOrFailsOnOddPages) {
  const std::string k1 = entry("k1", "<Size>1</Size>");
  // requests is the number of pages fetched before the listing ends or gives up, and errStart is
  // the text the message must begin with.
  struct Case {
    std::string name;
    std::vector<HttpResponse> pages;
    bool ok;
    std::size_t requests;
    std::string errStart;
  };
  // With the repeated token, request one yields "same", request two sends it and gets it again,
  // and the listing stops there. The cycle a, b, a is caught on the third page, which takes a
  // memory of all earlier tokens: comparing with the previous one alone would see b, then a, and
  // go on.
  const std::vector<Case> cases = {
      {"truncated without token",
       {listing(k1, "<IsTruncated>true</IsTruncated>")},
       false,
       1,
       "LIST: the store says the listing goes on but gives no continuation token"},
      {"truncated only when exactly true",
       {listing(k1,
                "<IsTruncated>TRUE</IsTruncated><NextContinuationToken>t</NextContinuationToken>")},
       true,
       1,
       ""},
      {"repeated token",
       {listing(
           k1,
           "<IsTruncated>true</IsTruncated><NextContinuationToken>same</NextContinuationToken>")},
       false,
       2,
       "LIST: the store repeated continuation token same"},
      {"token cycle",
       {listing(k1,
                "<IsTruncated>true</IsTruncated><NextContinuationToken>a</NextContinuationToken>"),
        listing(k1,
                "<IsTruncated>true</IsTruncated><NextContinuationToken>b</NextContinuationToken>"),
        listing(k1,
                "<IsTruncated>true</IsTruncated><NextContinuationToken>a</NextContinuationToken>")},
       false,
       3,
       "LIST: the store repeated continuation token a"},
      {"later page refused",
       {listing(k1,
                "<IsTruncated>true</IsTruncated><NextContinuationToken>a</NextContinuationToken>"),
        {503, {}, "<Error><Code>SlowDown</Code></Error>"}},
       false,
       2,
       "LIST -> HTTP 503 <Error><Code>SlowDown</Code></Error>"},
      {"not XML",
       {{200, {}, "<ListBucketResult><Contents><Key>x</Key>"}},
       false,
       1,
       "LIST: unreadable listing: "},
      {"bad size",
       {listing(entry("x", "<Size>12x</Size>"))},
       false,
       1,
       "LIST: bad Size \"12x\" for key x"},
      {"entry without key",
       {listing("<Contents><Size>1</Size></Contents>")},
       false,
       1,
       "LIST: listing entry without a Key"},
  };
  for (const auto& c : cases) {
    TestHttpServer server(sequence(c.pages));
    auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"});
    std::vector<varn::ObjectInfo> entries;
    std::string err;
    EXPECT_EQ(store->list("", entries, &err), c.ok) << c.name << ": " << err;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
    // rfind with position 0 tests only for a prefix, since some messages go on with details that
    // are not fixed here.
    EXPECT_EQ(err.rfind(c.errStart, 0), 0u) << c.name << ": " << err;
    // entries of pages read before a failure stay in the output
    if (c.ok || c.requests > 1) {
      EXPECT_GE(entries.size(), 1u) << c.name;
    }
  }
}

// A store that hands out a new continuation token with every page never ends
// its listing; the page limit does.
TEST(S3Wire, ListingStopsAtThePageLimit) {
  varn::StoreOptions options;
  // The limit is lowered from its default, checked in the last line, to keep the test short.
  options.limits.maxListPages = 5;
  // The counter makes the tokens t0, t1, t2 and so on, so the check for repeated tokens never
  // triggers and only the page limit can end the loop.
  auto page = std::make_shared<std::atomic<int>>(0);
  TestHttpServer server([page](const HttpRequest&) {
    const std::string n = std::to_string(page->fetch_add(1));
    return listing(
        entry("k" + n, "<Size>1</Size>"),
        "<IsTruncated>true</IsTruncated><NextContinuationToken>t" + n + "</NextContinuationToken>");
  });
  auto store = varn::makeS3Provider({server.base(), "r", "b", "a", "s"}, options);
  std::vector<varn::ObjectInfo> entries;
  std::string err;
  EXPECT_FALSE(store->list("", entries, &err));
  EXPECT_EQ(err, "LIST: more than 5 pages");
  // The limit takes effect before a sixth request goes out, and the entries of the five pages read
  // stay with the caller.
  EXPECT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_EQ(varn::TransferLimits{}.maxListPages, 100000);
}

// ---------------------------------------------------------------- no answer

void expectEveryOperationFailsWithoutAnswer(const std::string& endpoint, const std::string& what,
                                            const varn::TransferLimits& limits = {}) {
  // One provider makes all five calls, so a failed transfer must also leave it usable for the
  // next.
  auto store = varn::makeS3Provider({endpoint, "r", "b", "a", "s"}, {limits, ""});
  std::string err, out;
  std::vector<varn::ObjectInfo> entries;

  EXPECT_FALSE(store->put("k", "v", &err)) << what;
  // Only the prefix is compared, because the text after it differs with the kind of failure.
  EXPECT_EQ(err.rfind("curl: ", 0), 0u) << what << ": " << err;
  err.clear();
  EXPECT_FALSE(store->get("k", out, &err)) << what;
  EXPECT_EQ(err.rfind("curl: ", 0), 0u) << what << ": " << err;
  err.clear();
  varn::HeadResult h = store->head("k", &err);
  EXPECT_FALSE(h.exists) << what;
  EXPECT_EQ(h.status, 0) << what;
  // A size of -1 means unknown, which keeps it apart from an empty object of length 0.
  EXPECT_EQ(h.size, -1) << what;
  EXPECT_EQ(err.rfind("curl: ", 0), 0u) << what << ": " << err;
  err.clear();
  EXPECT_FALSE(store->list("", entries, &err)) << what;
  EXPECT_EQ(err.rfind("curl: ", 0), 0u) << what << ": " << err;
  err.clear();
  EXPECT_FALSE(store->remove("k", &err)) << what;
  EXPECT_EQ(err.rfind("curl: ", 0), 0u) << what << ": " << err;
}

TEST(S3Wire, UnreachableStoreGivesStatusZeroAndTransferMessage) {
  expectEveryOperationFailsWithoutAnswer(varntest::closedAddress(), "closed port");
  // The top-level name .invalid is reserved and never resolves, so the lookup fails on every
  // machine.
  expectEveryOperationFailsWithoutAnswer("http://no-such-host.invalid:9000", "unknown host");
}

TEST(S3Wire, SilentStoreTimesOutInsteadOfHanging) {
  varntest::SilentListener silent;
  auto started = std::chrono::steady_clock::now();
  // The braces fill the first two fields of TransferLimits in the order of their declaration, so
  // reordering those fields would change this test.
  expectEveryOperationFailsWithoutAnswer(silent.base(), "silent store", {2, 1});
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count();
  // five requests, each given up after about a second of silence
  EXPECT_LT(seconds, 20);
}

}  // namespace
