// Stores, links and servers that answer in bad faith: bodies without end,
// bodies that trickle, listings that claim more pages without saying where,
// links of other schemes. Every transfer ends, with a message that says why.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "hostile_server.h"
#include "http_test_server.h"
#include "qbtest/qbtest.h"
#include "varn/compress.h"
#include "varn/core.h"
#include "varn/gc.h"
#include "varn/hash.h"
#include "varn/http.h"
#include "varn/link_store.h"
#include "varn/manifest.h"
#include "varn/s3.h"
#include "varn/sync.h"

namespace {

using varntest::HostileServer;
using varntest::HttpRequest;
using varntest::HttpResponse;
using varntest::TestHttpServer;
using Clock = std::chrono::steady_clock;

const bool kInit = (varn::coreInit(), true);

std::string chunkHash(char c) { return std::string(64, c); }

TEST(HostileBodies, AnEndlessBodyIsCutAtTheLimitOfWhatItCanBe) {
  HostileServer endless(HostileServer::Mode::kEndlessBody);
  const std::string hash = chunkHash('a');
  auto links = varn::makeLinkStore(
      {endless.base() + "/manifest", endless.base() + "/sig", {{hash, endless.base() + "/chunk"}}});
  auto bucket = varn::makeS3Provider({endless.base(), "r", "b", "k", "s"});
  const std::string documentLimit = "curl: answer larger than 268435456 bytes";
  const std::string chunkLimit = "curl: answer larger than 16781312 bytes";
  const std::string listLimit = "curl: answer larger than 16777216 bytes";
  struct Case {
    const char* name;
    std::function<bool(std::string&, std::string*)> fetch;
    std::string message;
  } cases[] = {
      {"descriptor",
       [&](std::string& out, std::string* err) {
         long status = 0;
         return varn::httpGet(endless.base() + "/d", &out, &status, err, "token");
       },
       documentLimit},
      {"manifest link",
       [&](std::string& out, std::string* err) {
         return links->get(varn::manifestKey("c"), out, err);
       },
       documentLimit},
      {"chunk link",
       [&](std::string& out, std::string* err) {
         return links->get(links->chunkKey(hash), out, err);
       },
       chunkLimit},
      {"manifest in a bucket",
       [&](std::string& out, std::string* err) {
         return bucket->get(varn::manifestKey("c"), out, err);
       },
       documentLimit},
      {"chunk in a bucket",
       [&](std::string& out, std::string* err) {
         return bucket->get(bucket->chunkKey(hash), out, err);
       },
       chunkLimit},
      {"listing page",
       [&](std::string&, std::string* err) {
         std::vector<varn::ObjectInfo> entries;
         return bucket->list("chunks/", entries, err);
       },
       listLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out, err;
    EXPECT_FALSE(c.fetch(out, &err));
    EXPECT_EQ(err, c.message);
  }
}

TEST(HostileBodies, ATrickleEndsAtTheOverallTimeLimit) {
  // a byte every 0.3 s never trips the low-speed limit (1 byte/s for 60 s)
  HostileServer trickle(HostileServer::Mode::kTrickle, std::chrono::milliseconds(300));
  varn::TransferLimits limits;
  limits.documentSeconds = 2;
  limits.chunkSeconds = 1;
  limits.chunkBytesPerSecond = 1L << 30;  // the largest chunk adds no time
  const std::string hash = chunkHash('b');
  auto links = varn::makeLinkStore({trickle.base() + "/m", "", {{hash, trickle.base() + "/c"}}},
                                   nullptr, limits);
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    int seconds;
  } cases[] = {
      {"manifest link", varn::manifestKey("c"),
       "curl: Timeout was reached (no complete answer within 2 s)", 2},
      {"chunk link", links->chunkKey(hash),
       "curl: Timeout was reached (no complete answer within 1 s)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = Clock::now();
    std::string out, err;
    EXPECT_FALSE(links->get(c.key, out, &err));
    EXPECT_EQ(err, c.message);
    // ended by the limit, not by luck: about when it runs out, well before a minute
    EXPECT_GE(Clock::now() - started,
              std::chrono::seconds(c.seconds) - std::chrono::milliseconds(500));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  }
  // The limit of a chunk grows with the chunk's size, up to the largest chunk.
  limits.chunkBytesPerSecond = 65536;
  EXPECT_EQ(varn::chunkBudget(limits, 16777216).timeoutSeconds, 1 + 16781312 / 65536);
  EXPECT_EQ(varn::chunkBudget(limits, 1u << 30).maxBodyBytes, 16781312u);
  EXPECT_EQ(varn::chunkBudget(limits, 1000).timeoutSeconds, 1);
  EXPECT_EQ(varn::chunkBudget(limits, 1000).maxBodyBytes, 5096u);
  EXPECT_EQ(varn::documentBudget(limits).timeoutSeconds, 2);
}

// A sync holds each chunk's transfer to that chunk's own length "n": a link
// or a bucket that sends more than a 1,000-byte chunk's object can be (5,096
// bytes) is cut off there and read as a chunk of the wrong size, and one that
// trickles ends at the time such an object may take, not at the time of the
// largest chunk.
TEST(HostileBodies, ASyncHoldsEachChunkToItsOwnLength) {
  HostileServer endless(HostileServer::Mode::kEndlessBody);
  HostileServer trickle(HostileServer::Mode::kTrickle, std::chrono::milliseconds(300));
  const std::string hash = chunkHash('c');
  varn::Manifest manifest;
  manifest.channel = "c";
  manifest.files.push_back({"small.bin", 1000, {{hash, 1000}}});
  const std::string manifestText = varn::writeManifest(manifest);
  TestHttpServer manifestServer([&](const HttpRequest&) {
    HttpResponse r;
    r.body = manifestText;
    return r;
  });
  varn::TransferLimits limits;
  limits.chunkSeconds = 1;  // 65,536 bytes a second: a 1,000-byte chunk adds nothing
  struct Case {
    const char* name;
    std::unique_ptr<varn::StorageProvider> store;
    std::string message;
  } cases[] = {
      {"endless link",
       varn::makeLinkStore({manifestServer.base() + "/m", "", {{hash, endless.base() + "/c"}}},
                           nullptr, limits),
       "chunk size mismatch for " + hash},
      {"endless bucket behind a manifest link",
       varn::makeLinkStore({manifestServer.base() + "/m", "", {}},
                           varn::makeS3Provider({endless.base(), "r", "b", "k", "s"}, {limits, ""}),
                           limits),
       "chunk size mismatch for " + hash},
      {"trickling link",
       varn::makeLinkStore({manifestServer.base() + "/m", "", {{hash, trickle.base() + "/c"}}},
                           nullptr, limits),
       "curl: Timeout was reached (no complete answer within 1 s)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    qbtest::TempDir dest;
    varn::SyncOptions options;
    options.channel = "c";
    options.destination = dest.str();
    const auto started = Clock::now();
    std::string err;
    EXPECT_FALSE(varn::syncChannel(c.store.get(), options, nullptr, &err));
    EXPECT_EQ(err, c.message);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  }
}

// Chunk links whose answers announce a wrong length: the bytes decide. A
// sync of several files whose chunks are stored raw and compressed, one
// after another through the same buffers, ends with every file right when
// the lengths are right or absent, and fails naming the first chunk (or the
// transfer) when one is shorter or longer than announced.
TEST(HostileBodies, ChunksWithAWrongAnnouncedLengthNeverPassForTheirChunk) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + " of text\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.txt", text},
      {"b.bin", qbtest::randomBytes(500000, 11)},
      {"c.txt", text.substr(0, 100000)},
      {"d.bin", qbtest::randomBytes(700000, 12)},
  };
  varn::Manifest manifest;
  manifest.channel = "c";
  std::map<std::string, std::string> objects;  // link path -> stored object
  for (const auto& [path, bytes] : files) {
    const std::string hash = varn::blake3Hex(bytes);
    const std::string frame = varn::zstdCompress(bytes, 3);
    objects["/c/" + hash] = frame.size() < bytes.size() ? frame : bytes;
    manifest.files.push_back({path, bytes.size(), {{hash, bytes.size()}}});
  }
  const std::string manifestText = varn::writeManifest(manifest);
  const std::string firstHash = manifest.files[0].chunks[0].hash;
  ASSERT_TRUE(varn::isZstdFrame(objects["/c/" + firstHash]));

  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> announced;  // "" for none
    std::string err;                                    // "" for a sync that succeeds
  } cases[] = {
      {"as they are", [](std::size_t n) { return std::to_string(n); }, ""},
      {"none", [](std::size_t) { return std::string(); }, ""},
      {"shorter", [](std::size_t n) { return std::to_string(n - 100); },
       "chunk " + firstHash +
           " failed to decode/verify (corrupt or tampered) - the store's object " + "chunks/" +
           firstHash.substr(0, 2) + "/" + firstHash +
           " does not hold this chunk: a push of a build that holds it with --reupload uploads "
           "it again, then sync again"},
      {"longer", [](std::size_t n) { return std::to_string(n + 100); },
       "curl: Transferred a partial file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest& req) {
      if (req.target == "/m") return HttpResponse{200, {}, manifestText};
      const std::string& object = objects[req.target];
      return HttpResponse{200, {{"Content-Length", c.announced(object.size())}}, object};
    });
    varn::SyncLinks links{server.base() + "/m", "", {}};
    for (const auto& f : manifest.files) {
      const std::string& hash = f.chunks[0].hash;
      links.chunkUrls[hash] = server.base() + "/c/" + hash;
    }
    auto store = varn::makeLinkStore(std::move(links));
    qbtest::TempDir dest;
    varn::SyncOptions options;
    options.channel = "c";
    options.destination = dest.str();
    std::string err;
    EXPECT_EQ(varn::syncChannel(store.get(), options, nullptr, &err), c.err.empty()) << err;
    EXPECT_EQ(err, c.err);
    if (!c.err.empty()) continue;
    for (const auto& [path, bytes] : files)
      EXPECT_TRUE(qbtest::readFile(dest / path) == bytes) << path;
  }
}

// Only http and https are fetched: a link of another scheme reaches nothing.
TEST(HostileLinks, OtherSchemesAreNotFetched) {
  TestHttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "{}"}; });
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"dict://127.0.0.1:" + port + "/d", "gopher://127.0.0.1:" + port + "/g",
        std::string("file:///etc/hostname"), "ftp://127.0.0.1:" + port + "/f"}) {
    SCOPED_TRACE(url);
    std::string body, err;
    long status = 0;
    EXPECT_FALSE(varn::httpGet(url, &body, &status, &err));
    EXPECT_EQ(err.rfind("curl: ", 0), 0u) << err;
    EXPECT_EQ(body, "");
    auto links = varn::makeLinkStore({url, "", {}});
    EXPECT_FALSE(links->get(varn::manifestKey("c"), body, &err));
    EXPECT_EQ(err.rfind("curl: ", 0), 0u) << err;
  }
  EXPECT_TRUE(server.requests().empty());
}

// A store whose channel listing claims more pages but names no way to them:
// garbage collection must not take the first page for all manifests and
// delete chunks that an unread manifest uses.
TEST(HostileListings, TruncatedWithoutTokenStopsGcBeforeAnythingIsDeleted) {
  const std::string used = chunkHash('c');
  const std::string usedByUnread = chunkHash('d');
  const std::string manifest = R"({"schema": 1, "files": [{"path": "f", "size": 1, "chunks": [)"
                               R"({"h": ")" +
                               used + R"(", "n": 1}]}]})";
  auto page = [](const std::string& contents, bool truncated) {
    return HttpResponse{
        200,
        {{"Content-Type", "application/xml"}},
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>b</Name>" + contents +
            "<IsTruncated>" + (truncated ? "true" : "false") + "</IsTruncated></ListBucketResult>"};
  };
  auto entry = [](const std::string& key) {
    return "<Contents><Key>" + key + "</Key><Size>1</Size></Contents>";
  };
  TestHttpServer store([&](const HttpRequest& r) {
    if (r.method == "DELETE") return HttpResponse{204, {}, ""};
    // gc's mark is taken; no push is under way
    if (r.method == "PUT") return HttpResponse{200, {}, ""};
    if (r.target.find("prefix=pushes") != std::string::npos ||
        r.target.find("prefix=gc") != std::string::npos)
      return page("", false);
    if (r.target.find("prefix=channels") != std::string::npos)
      return page(entry("channels/a/manifest.json"), true);
    if (r.target.find("prefix=chunks") != std::string::npos)
      return page(entry("chunks/cc/" + used) + entry("chunks/dd/" + usedByUnread), false);
    if (r.target == "/b/channels/a/manifest.json") return HttpResponse{200, {}, manifest};
    return HttpResponse{404, {}, ""};
  });
  auto bucket = varn::makeS3Provider({store.base(), "r", "b", "k", "s"});
  varn::GcStats stats;
  std::string err;
  EXPECT_FALSE(varn::collectGarbage(bucket.get(), true, {}, &stats, &err));
  EXPECT_EQ(err, "LIST: the store says the listing goes on but gives no continuation token");
  // no chunk is removed (gc takes back only its own mark)
  for (const HttpRequest& r : store.requests())
    EXPECT_FALSE(r.method == "DELETE" && r.target.rfind("/b/chunks/", 0) == 0) << r.target;
}

}  // namespace
