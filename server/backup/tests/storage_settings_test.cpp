// The build-storage settings: varn.json as stored, the four routes and the
// bucket probe against the S3-compatible test server.
#include "storage_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backup_test_support.h"
#include "json_text.h"
#include "storage_routes.h"
#include "store/data_paths.h"
#include "store/documents.h"
#include "store/text_rules.h"
#include "varn/core.h"

namespace {

namespace fs = std::filesystem;

using backuptest::adminCall;
using backuptest::bodyOf;
using backuptest::credentialsBody;
using backuptest::memberCall;

// The comma operator runs coreInit while the variable is initialized, so the library is set up
// before a test uses it.
const bool kInit = (varn::coreInit(), true);

TEST(StorageRoutes, PutStoresOwnerOnlyAndGetShowsOnlyTheHint) {
  qbtest::TempDir data("storage");
  server::DocumentStore docs;
  varn::S3Config bucket = backuptest::freshBucket();
  // An empty region must come back as "auto", both in the answer and in the stored document.
  bucket.region = "";

  server::Response put =
      server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(bucket)));
  ASSERT_EQ(put.status, 200) << put.body;
  Json::Value answer = bodyOf(put);
  EXPECT_EQ(answer["schema_version"].asInt(), 1);
  EXPECT_TRUE(answer["configured"].asBool());
  EXPECT_EQ(answer["region"].asString(), "auto");
  EXPECT_EQ(answer["bucket"].asString(), bucket.bucket);
  EXPECT_FALSE(answer.isMember("access_key_hint"));
  // Searches the raw body, so the secret would be found under whatever member name it appeared.
  EXPECT_EQ(put.body.find(bucket.secretKey), std::string::npos);

  const fs::path file = data / "varn.json";
  // The file holds the secret key in plain text, so group and others get no access.
  EXPECT_EQ(backuptest::fileMode(file), 0600);
  Json::Value stored;
  ASSERT_TRUE(server::loadJsonDocument(file, stored));
  // JsonCpp returns member names sorted, hence the alphabetical list. Comparing the whole list
  // also rejects any extra member in the file.
  EXPECT_EQ(stored.getMemberNames(),
            (std::vector<std::string>{"access_key", "bucket", "endpoint", "region", "secret_key"}));
  EXPECT_EQ(stored["region"].asString(), "auto");
  EXPECT_EQ(stored["secret_key"].asString(), bucket.secretKey);

  server::Response get = server::handleGetStorage(docs, data.path(), adminCall());
  ASSERT_EQ(get.status, 200);
  Json::Value info = bodyOf(get);
  EXPECT_TRUE(info["configured"].asBool());
  // Three dots and the last four characters of the access key. The PUT answer above leaves this
  // member out altogether.
  EXPECT_EQ(info["access_key_hint"].asString(), "...1234");
  EXPECT_EQ(info["endpoint"].asString(), bucket.endpoint);
  EXPECT_FALSE(info.isMember("secret_key"));
  EXPECT_EQ(get.body.find(bucket.secretKey), std::string::npos);

  // Reading the settings needs the admin role too, even though the answer carries no secret.
  server::Response denied = server::handleGetStorage(docs, data.path(), memberCall());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(bodyOf(denied)["error"].asString(), "this operation requires the admin role");
}

TEST(StorageRoutes, PutRefusalsLeaveTheStoredDocumentAsItWas) {
  qbtest::TempDir data("storage");
  server::DocumentStore docs;
  varn::S3Config good = backuptest::freshBucket();
  ASSERT_EQ(server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(good))).status,
            200);
  // Kept as raw bytes, so even a rewrite with the same meaning but other formatting would show up
  // as a change.
  const std::string before = qbtest::readFile(data / "varn.json");

  varn::S3Config capital = good;
  capital.endpoint = "HTTP://" + good.endpoint.substr(7);
  varn::S3Config missing = good;
  // Passes every check on the body itself, so the refusal comes from the bucket probe. This shows
  // that PUT probes before it stores.
  missing.bucket = "no-such-bucket-here";
  struct Case {
    std::string body;
    int status;
    std::string message;  // the whole message, or its start for the probe
  };
  // The table also pins the order of the checks: {"bucket":7} lacks three required members, yet
  // the answer is about the wrong type. An empty string counts as missing, and region is not among
  // the required members.
  const Case cases[] = {
      {"", 400, "JSON body required"},
      {"not json", 400, "JSON body required"},
      {"[1]", 400, "JSON object required"},
      {R"({"endpoint":"http://x","region":5,"bucket":"b","access_key":"a","secret_key":"s"})", 400,
       "region must be a string"},
      {R"({"bucket":7})", 400, "bucket must be a string"},
      {R"({"endpoint":"http://x","bucket":"b","access_key":"a"})", 400,
       "endpoint, bucket, access_key and secret_key are required"},
      {R"({"endpoint":"http://x","bucket":"","access_key":"a","secret_key":"s"})", 400,
       "endpoint, bucket, access_key and secret_key are required"},
      {credentialsBody(capital), 400,
       "endpoint must start with https:// (or http:// for a local test server)"},
      {credentialsBody(missing), 400, "bucket not found - check the bucket name and endpoint ("},
  };
  for (const Case& c : cases) {
    server::Response r = server::handleSetStorage(docs, data.path(), adminCall(c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    // rfind with position 0 can match only at the start, so 0 means the error begins with the
    // expected text. The probe's message goes on with details after the parenthesis.
    EXPECT_EQ(bodyOf(r)["error"].asString().rfind(c.message, 0), 0u) << c.body << " -> " << r.body;
    // Checked after each case, so a failure names the body that changed the file.
    EXPECT_EQ(qbtest::readFile(data / "varn.json"), before) << c.body;
  }
}

TEST(StorageRoutes, GetReportsAnIncompleteDocumentAsNotConfigured) {
  // The first document lacks secret_key; the second has all four required members, but its bucket
  // is an array.
  const std::string documents[] = {
      R"({"endpoint":"http://x","bucket":"b","access_key":"a"})",
      R"({"endpoint":"http://x","bucket":["b"],"access_key":"a","secret_key":"s"})",
  };
  for (const std::string& doc : documents) {
    qbtest::TempDir data("storage");
    server::DocumentStore docs;
    qbtest::writeFile(data / "varn.json", doc);
    server::Response get = server::handleGetStorage(docs, data.path(), adminCall());
    ASSERT_EQ(get.status, 200);
    Json::Value info = bodyOf(get);
    // The exact list shows that members which are present and valid, such as the endpoint, are not
    // returned from an incomplete document.
    EXPECT_EQ(info.getMemberNames(), (std::vector<std::string>{"configured", "schema_version"}))
        << doc;
    EXPECT_FALSE(info["configured"].asBool());
  }
}

// A document that is there but is no JSON is told as such, naming the
// file: an admin would otherwise enter new settings over it as over none.
TEST(StorageRoutes, GetNamesADocumentThatCannotBeRead) {
  qbtest::TempDir data("storage");
  server::DocumentStore docs;
  qbtest::writeFile(data / "varn.json", "{ not json");
  server::Response get = server::handleGetStorage(docs, data.path(), adminCall());
  EXPECT_EQ(get.status, 500);
  EXPECT_NE(bodyOf(get)["error"].asString().find("varn.json cannot be read (not JSON"),
            std::string::npos)
      << get.body;
  // A failed read must leave the unreadable file in place, so that an admin can still inspect or
  // repair it.
  EXPECT_EQ(qbtest::readFile(data / "varn.json"), "{ not json");
}

TEST(StorageSettings, LoadingNamesTheMemberOfTheWrongType) {
  struct Case {
    std::string doc;
    std::string message;
  };
  // An empty doc stands for no file at all, which has its own message. An empty secret_key is
  // reported like a missing one, while a wrong type is reported by member name.
  const Case cases[] = {
      {R"({"endpoint":"http://x","bucket":{"a":1},"access_key":"a","secret_key":"s"})",
       "varn.json: bucket must be a string"},
      {R"({"endpoint":"http://x","region":[1],"bucket":"b","access_key":"a","secret_key":"s"})",
       "varn.json: region must be a string"},
      {R"([])", "varn.json: not a JSON object"},
      {R"({"endpoint":"http://x","bucket":"b","access_key":"a","secret_key":""})",
       "varn.json missing endpoint/bucket/access_key/secret_key"},
      {"", "varn storage not configured (missing data-dir varn.json)"},
  };
  for (const Case& c : cases) {
    // A new directory for each case; otherwise the last one, which writes no file, would find the
    // document of the case before.
    qbtest::TempDir data("storage");
    if (!c.doc.empty()) qbtest::writeFile(data / "varn.json", c.doc);
    varn::S3Config config;
    std::string err;
    EXPECT_FALSE(server::loadVarnStorageConfig(data.path(), config, &err)) << c.doc;
    EXPECT_EQ(err, c.message);
  }
  qbtest::TempDir data("storage");
  qbtest::writeFile(
      data / "varn.json",
      R"({"endpoint":"http://x","region":"","bucket":"b","access_key":"a","secret_key":"s"})");
  varn::S3Config config;
  // The error pointer may be null. The empty region in the file is read as "auto", so documents
  // stored without a region still load.
  ASSERT_TRUE(server::loadVarnStorageConfig(data.path(), config, nullptr));
  EXPECT_EQ(config.region, "auto");
}

// A key of four characters or fewer gives the bare dots, since its last four characters would be
// the whole key. With five, "ABCDE" shows "BCDE" and hides one.
TEST(StorageSettings, AccessKeyHint) {
  EXPECT_EQ(server::accessKeyHint(""), "...");
  EXPECT_EQ(server::accessKeyHint("ABCD"), "...");
  EXPECT_EQ(server::accessKeyHint("ABCDE"), "...BCDE");
}

TEST(StorageRoutes, TestProbesTheBodyOrTheSavedSettings) {
  qbtest::TempDir data("storage");
  server::DocumentStore docs;
  varn::S3Config good = backuptest::freshBucket();

  // An empty object means the saved settings; none are stored yet, so the answer is the loader's
  // message.
  server::Response none = server::handleTestStorage(data.path(), adminCall("{}"));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(bodyOf(none)["error"].asString(),
            "varn storage not configured (missing data-dir varn.json)");

  server::Response body = server::handleTestStorage(data.path(), adminCall(credentialsBody(good)));
  ASSERT_EQ(body.status, 200) << body.body;
  EXPECT_TRUE(bodyOf(body)["ok"].asBool());
  EXPECT_EQ(bodyOf(body)["bucket"].asString(), good.bucket);
  // Probing settings from the body must not save them.
  EXPECT_FALSE(fs::exists(data / "varn.json"));

  // Nothing is saved at this point, yet the message is the one for an incomplete body: these three
  // members count as settings being entered, not as a request to probe the saved ones.
  server::Response incomplete = server::handleTestStorage(
      data.path(), adminCall(R"({"endpoint":"http://x","bucket":"b","access_key":"a"})"));
  EXPECT_EQ(incomplete.status, 400);
  EXPECT_EQ(bodyOf(incomplete)["error"].asString(),
            "endpoint, bucket, access_key and secret_key are required");

  // Saved only now, because the cases above rely on there being no stored document.
  ASSERT_EQ(server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(good))).status,
            200);
  // All four bodies fall back to the saved settings, even an array or a lone bucket member. The
  // answer names the saved bucket, so "other" was not probed.
  for (const char* b : {"", "{}", "[1]", R"({"bucket":"other"})"}) {
    server::Response saved = server::handleTestStorage(data.path(), adminCall(b));
    ASSERT_EQ(saved.status, 200) << b << " " << saved.body;
    EXPECT_EQ(bodyOf(saved)["bucket"].asString(), good.bucket);
  }
}

TEST(StorageRoutes, ProbeAdviceForAMissingBucketAndAClosedPort) {
  qbtest::TempDir data("storage");
  varn::S3Config missing = backuptest::freshBucket();
  missing.bucket = "bucket-that-was-never-made";
  server::Response r = server::handleTestStorage(data.path(), adminCall(credentialsBody(missing)));
  EXPECT_EQ(r.status, 400);
  const std::string notFound = bodyOf(r)["error"].asString();
  EXPECT_EQ(
      notFound.rfind("bucket not found - check the bucket name and endpoint (LIST -> HTTP 404", 0),
      0u)
      << notFound;
  // The S3 server's own error code must reach the admin along with the advice.
  EXPECT_NE(notFound.find("NoSuchBucket"), std::string::npos);

  // Only the endpoint changes, to one where nothing listens, so the probe fails before the bucket
  // name can matter.
  varn::S3Config closed = missing;
  closed.endpoint = backuptest::closedEndpoint();
  r = server::handleTestStorage(data.path(), adminCall(credentialsBody(closed)));
  EXPECT_EQ(r.status, 400);
  const std::string unreachable = bodyOf(r)["error"].asString();
  EXPECT_EQ(unreachable.rfind("could not reach the bucket - check the endpoint: ", 0), 0u)
      << unreachable;
  // The message must be longer than its fixed start, that is, some cause has to follow the colon.
  EXPECT_GT(unreachable.size(),
            std::string("could not reach the bucket - check the endpoint: ").size());
}

TEST(StorageRoutes, DeleteForgetsAndAnswersNotConfigured) {
  qbtest::TempDir data("storage");
  server::DocumentStore docs;
  for (int round = 0; round < 2; ++round) {  // with and without a stored document
    // The first round deletes an incomplete document, so forgetting does not depend on valid
    // content. The second round finds no file and must answer the same.
    if (round == 0) qbtest::writeFile(data / "varn.json", "{}");
    server::Response r = server::handleForgetStorage(docs, data.path(), adminCall());
    ASSERT_EQ(r.status, 200);
    EXPECT_FALSE(bodyOf(r)["configured"].asBool());
    EXPECT_EQ(bodyOf(r)["schema_version"].asInt(), 1);
    EXPECT_FALSE(fs::exists(data / "varn.json"));
  }
}

TEST(StorageRoutes, ConcurrentWritersAndReadersSeeWholeDocuments) {
  qbtest::TempDir data("storage-race");
  server::DocumentStore docs;
  // Both buckets have to exist, since PUT refuses settings whose bucket the probe cannot find.
  const varn::S3Config a = backuptest::freshBucket("race-a");
  const varn::S3Config b = backuptest::freshBucket("race-b");
  // Stored before the readers start; otherwise an early read could rightly answer "not configured"
  // and be counted as bad.
  ASSERT_EQ(server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(a))).status, 200);
  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (writing.load()) {
        Json::Value info = bodyOf(server::handleGetStorage(docs, data.path(), adminCall()));
        const std::string bucket = info["bucket"].asString();
        // A half-written or briefly absent document would show up here as an error, as not
        // configured, or as a bucket name that is neither of the two.
        if (!info["configured"].asBool() || (bucket != a.bucket && bucket != b.bucket)) {
          ++badReads;
        }
      }
    });
  }
  std::vector<std::thread> writers;
  // Four writers with five writes each make 20 replacements, alternating between two documents.
  // The loop pointer is captured by value because it changes while the threads already run.
  for (const varn::S3Config* config : {&a, &b, &a, &b}) {
    writers.emplace_back([&data, &docs, config] {
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(
            server::handleSetStorage(docs, data.path(), adminCall(credentialsBody(*config))).status,
            200);
      }
    });
  }
  // The writers are joined before the flag is cleared, so the readers keep reading through all the
  // writes. Clearing it is also what ends their loops; joining them first would hang.
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(badReads.load(), 0);
  // Which writer comes last is left to the scheduler, so either bucket is right as long as the
  // document loads whole.
  varn::S3Config last;
  ASSERT_TRUE(server::loadVarnStorageConfig(data.path(), last, nullptr));
  EXPECT_TRUE(last.bucket == a.bucket || last.bucket == b.bucket);
  std::size_t leftovers = 0;
  for (const auto& entry : fs::directory_iterator(data.path())) {
    // The comparison adds 1 for every entry other than varn.json.
    leftovers += entry.path().filename() != "varn.json";
  }
  EXPECT_EQ(leftovers, 0u) << "temporary files stayed behind";
}

}  // namespace
