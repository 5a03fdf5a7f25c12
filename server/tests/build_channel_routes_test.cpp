// Whole-file builds and channels over HTTP against the running server:
// upload, finalise, read, download, list, disable and delete; channels with
// their engines, promotion, the public flag and anonymous reads, launch
// targets with their limits, and the Varn-only mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <thread>

#include "team_server.h"

namespace {

namespace fs = std::filesystem;
using qbteam::HttpResult;
using qbteam::parse;
using qbteam::texts;

// Adds the two steps that the build tests repeat, an upload and a finished build. Tests that
// expect a refusal go through call() or expectAll() instead, where the status can be compared.
class BuildRoutes : public qbteam::TeamServer {
 protected:
  // The file path goes into the query as it stands, so a caller percent-encodes what a URL cannot
  // hold: Gr%C3%BC%C3%9Fe.txt names Grüße.txt.
  Json::Value upload(const std::string& who, const std::string& build, const std::string& file,
                     const std::string& bytes) {
    return ok(who, "PUT", "/api/builds/" + build + "/files?path=" + file, bytes);
  }
  // Uploads files and finalises the build as the admin.
  void makeBuild(const std::string& build, const std::map<std::string, std::string>& files) {
    // The map hands the files over in byte order of their paths, not in the order a test lists
    // them. The admin is the first uploader, so no publisher may add to a build made here.
    for (const auto& [file, bytes] : files) upload("admin", build, file, bytes);
    ok("admin", "POST", "/api/builds/" + build + "/finalize");
  }
};

// Follows one build from its first upload to the refusals that come after finalising. Later steps
// rely on earlier ones: the download compares with the bytes sent at the start, and the read
// compares with the manifest that finalising returned.
TEST_F(BuildRoutes, UploadFinalisePromoteAndDownload) {
  const std::string app = qbtest::randomBytes(300000, 7);
  Json::Value receipt = upload("pub", "b1", "bin/app.exe", app);
  EXPECT_EQ(receipt, parse(R"({"build": "b1", "path": "bin/app.exe", "size": 300000})"));
  upload("pub", "b1", "readme.txt", "first");
  upload("pub", "b1", "readme.txt", "hello");  // the second upload replaces the first
  // An empty body is a file too: it counts in file_count and adds nothing to total_size. Its path
  // has a folder and letters outside ASCII, so the decoding of the query is covered as well.
  upload("pub", "b1", "Spiel/Gr%C3%BC%C3%9Fe.txt", "");

  Json::Value manifest = ok("pub", "POST", "/api/builds/b1/finalize");
  EXPECT_EQ(manifest["schema_version"].asInt(), 1);
  EXPECT_EQ(manifest["build"].asString(), "b1");
  EXPECT_EQ(manifest["file_count"].asUInt(), 3u);
  // 300000 + 5 + 0 bytes. The replaced "first" is also five bytes long, so counting both uploads
  // of readme.txt would give 300010.
  EXPECT_EQ(manifest["total_size"].asUInt64(), 300005u);
  // Sorted by the bytes of the paths, so the capital S comes before b and r although that file was
  // uploaded last.
  EXPECT_EQ(manifest["files"], parse(R"([{"path": "Spiel/Grüße.txt", "size": 0},
      {"path": "bin/app.exe", "size": 300000}, {"path": "readme.txt", "size": 5}])"));
  // Both can change after the manifest is fixed, so they appear only in the answer to a read, as
  // checked after the promotion below.
  EXPECT_FALSE(manifest.isMember("disabled"));
  EXPECT_FALSE(manifest.isMember("channels"));
  EXPECT_EQ(manifest, doc("builds/b1/manifest.json"));

  ok("pub", "POST", "/api/channels/web/promote?build=b1");
  Json::Value read = ok("mem", "GET", "/api/builds/b1");
  EXPECT_FALSE(read["disabled"].asBool());
  EXPECT_EQ(read["channels"], texts({"web"}));
  EXPECT_EQ(read["files"], manifest["files"]);

  HttpResult file = call("mem", "GET", "/api/builds/b1/files?path=bin/app.exe");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, app);
  // The download is named after the last part of the path alone, without the folder bin.
  EXPECT_EQ(file.headers["content-disposition"], "attachment; filename=\"app.exe\"");
  EXPECT_EQ(call("mem", "GET", "/api/builds/b1/files?path=readme.txt").body, "hello");
  EXPECT_EQ(call("mem", "GET", "/api/builds/b1/files?path=readme.txt").headers["content-type"],
            "text/plain");
  EXPECT_EQ(call("mem", "GET", "/api/builds/b1/files?path=Spiel/Gr%C3%BC%C3%9Fe.txt").status, 200);

  // Once finalised the build takes nothing more.
  HttpResult late = call("pub", "PUT", "/api/builds/b1/files?path=readme.txt", "changed");
  // The refusal alone would not show that the stored bytes survived, so the file is read again two
  // lines down.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.errorText(), "build is finalized and immutable");
  EXPECT_EQ(call("mem", "GET", "/api/builds/b1/files?path=readme.txt").body, "hello");
  EXPECT_EQ(call("pub", "POST", "/api/builds/b1/finalize").errorText(), "build already finalized");
  // Nothing of the uploads is left outside the build's files.
  EXPECT_EQ(qbteam::filesBelow(path("builds/b1/files")),
            (std::vector<std::string>{"Spiel/Grüße.txt", "bin/app.exe", "readme.txt"}));
}

TEST_F(BuildRoutes, RefusalsOfEveryRoute) {
  // The rows need three kinds of build: "done" is finalised and on a channel, "open" has a file
  // but no manifest, and "nothing" and "never" were not created.
  makeBuild("done", {{"a.txt", "a"}});
  upload("admin", "open", "a.txt", "a");
  ok("admin", "POST", "/api/channels/web/promote?build=done");
  // CON, COM1 and aux are device names on Windows and are refused as ids in either case; %5C is an
  // encoded backslash. Finalising answers differently from the other routes: even "..." is
  // reported as a build without files. The publisher rows show that a build an admin uploaded is
  // out of a publisher's reach, whether it is open or finalised.
  const std::vector<Case> cases = {
      {"admin", "PUT", "/api/builds/CON/files?path=a", 400, "invalid build id"},
      {"admin", "PUT", "/api/builds/x/files", 400, "missing or invalid ?path= parameter"},
      {"admin", "PUT", "/api/builds/x/files?path=../a", 400, "missing or invalid ?path= parameter"},
      {"admin", "PUT", "/api/builds/x/files?path=/etc/passwd", 400,
       "missing or invalid ?path= parameter"},
      {"admin", "PUT", "/api/builds/x/files?path=C:/x", 400, "missing or invalid ?path= parameter"},
      {"admin", "PUT", "/api/builds/x/files?path=a%5Cb", 400,
       "missing or invalid ?path= parameter"},
      {"admin", "PUT", "/api/builds/done/files?path=b.txt", 409,
       "build is finalized and immutable"},
      {"admin", "POST", "/api/builds/.../finalize", 404, "build has no files"},
      {"admin", "POST", "/api/builds/never/finalize", 404, "build has no files"},
      {"admin", "POST", "/api/builds/done/finalize", 409, "build already finalized"},
      {"admin", "GET", "/api/builds/COM1", 400, "invalid build id"},
      {"admin", "GET", "/api/builds/open", 404, "build not found"},
      {"admin", "GET", "/api/builds/nothing", 404, "build not found"},
      {"admin", "GET", "/api/builds/done/files", 400, "missing or invalid ?path= parameter"},
      {"admin", "GET", "/api/builds/done/files?path=b.txt", 404, "file not found"},
      {"admin", "GET", "/api/builds/nothing/files?path=a.txt", 404, "file not found"},
      {"admin", "POST", "/api/builds/open/disabled", 404, "build not found"},
      {"admin", "POST", "/api/builds/aux/disabled", 400, "invalid build id"},
      {"admin", "DELETE", "/api/builds/nothing", 404, "build not found"},
      {"admin", "DELETE", "/api/builds/done", 409,
       "build is still on channel(s): web - promote them away first"},
      {"mem", "PUT", "/api/builds/x/files?path=a", 403, "this operation requires the admin role"},
      {"pub", "DELETE", "/api/builds/open", 403, "outside this publisher's scope"},
      {"pub", "POST", "/api/builds/done/disabled", 403, "outside this publisher's scope"},
      {"none", "GET", "/api/builds", 401, "missing or invalid token"},
  };
  expectAll(cases);
  // The build x was named only in refused uploads, so not even an empty folder of it may be there.
  EXPECT_FALSE(exists("builds/x"));
}

TEST_F(BuildRoutes, UploadsAndFinalisingBelongToTheFirstUploader) {
  // Kept for the last line of the test: uploading and finalising must leave the publisher's own
  // record as it was.
  Json::Value other = doc("users/pub.json");
  // A second publisher beside the fixture's own. call() takes this token in the place where other
  // tests give a name such as "pub".
  const std::string pub2 = qbserver::mintToken(data_, "pub2", "publisher");

  // This first upload decides whose build it is; the later calls are judged against it.
  upload("pub", "shared", "a.txt", "from pub");
  // Another publisher may neither add to nor finalise that build.
  HttpResult add = call(pub2, "PUT", "/api/builds/shared/files?path=b.txt", "from pub2");
  EXPECT_EQ(add.status, 403);
  EXPECT_EQ(add.errorText(), "outside this publisher's scope");
  // Replacing a file is refused just as adding one is. The read after finalising shows that a.txt
  // still holds the first uploader's text.
  HttpResult replace = call(pub2, "PUT", "/api/builds/shared/files?path=a.txt", "evil");
  EXPECT_EQ(replace.status, 403);
  EXPECT_EQ(call(pub2, "POST", "/api/builds/shared/finalize").errorText(),
            "outside this publisher's scope");
  // Admins may, and the first uploader may.
  upload("admin", "shared", "c.txt", "from root");
  upload("pub", "shared", "b.txt", "from pub");
  Json::Value manifest = ok("pub", "POST", "/api/builds/shared/finalize");
  // These are a.txt, b.txt and c.txt. The admin's upload in between neither took the build over
  // nor kept pub from finalising it.
  EXPECT_EQ(manifest["file_count"].asUInt(), 3u);
  EXPECT_EQ(call("mem", "GET", "/api/builds/shared/files?path=a.txt").body, "from pub");

  // A build an admin started belongs to no publisher; its own build is pub2's.
  upload("admin", "by-admin", "a.txt", "x");
  EXPECT_EQ(call("pub", "PUT", "/api/builds/by-admin/files?path=b.txt", "y").status, 403);
  // The refusals above were about the build and not about the user: the same token may start and
  // finish a build of its own.
  EXPECT_EQ(call(pub2, "PUT", "/api/builds/mine/files?path=a.txt", "z").status, 200);
  EXPECT_EQ(call(pub2, "POST", "/api/builds/mine/finalize").status, 200);
  EXPECT_EQ(other, doc("users/pub.json"));
}

TEST_F(BuildRoutes, AFailedUploadLeavesNoFileBehind) {
  // This one upload makes dir/file.txt a file and dir a folder, which gives both conflicts below
  // something to run into.
  upload("admin", "b", "dir/file.txt", "x");
  // A file where the upload needs a folder, and a folder where it needs a file.
  HttpResult intoFile = call("admin", "PUT", "/api/builds/b/files?path=dir/file.txt/inner", "y");
  EXPECT_EQ(intoFile.status, 409);
  EXPECT_EQ(intoFile.errorText(),
            "'dir/file.txt' is a file of this build - it cannot also be a folder");
  HttpResult ontoFolder = call("admin", "PUT", "/api/builds/b/files?path=dir", "z");
  EXPECT_EQ(ontoFolder.status, 409);
  EXPECT_EQ(ontoFolder.errorText(), "'dir' is a folder of this build - it cannot also be a file");

  // Looks at the whole build folder and not just at files, so a temporary file left by either
  // refused upload would show up here.
  std::vector<std::string> left = qbteam::filesBelow(path("builds/b"));
  EXPECT_EQ(left, (std::vector<std::string>{"files/dir/file.txt", "uploader.json"}));
  Json::Value manifest = ok("admin", "POST", "/api/builds/b/finalize");
  EXPECT_EQ(manifest["files"], parse(R"([{"path": "dir/file.txt", "size": 1}])"));
}

TEST_F(BuildRoutes, ManifestOrderIsByteOrderOfThePaths) {
  // The names differ at the characters '-', '.' and '/', whose codes 0x2D, 0x2E and 0x2F follow
  // one another. So a-b comes before a.txt and a.txt before a/b, while capital B comes before them
  // all.
  makeBuild("order", {{"a.txt", "1"},
                      {"a-b", "22"},
                      {"a/b", "333"},
                      {"B.txt", "4"},
                      {"dir/f", ""},
                      {"dir-x/f", ""}});
  std::vector<std::string> paths;
  const Json::Value manifest = doc("builds/order/manifest.json");
  for (const Json::Value& f : manifest["files"]) {
    paths.push_back(f["path"].asString());
  }
  // The whole path is compared as one string. Sorting folder by folder would put dir ahead of
  // dir-x, yet dir-x/f comes first because '-' is smaller than '/'.
  EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "a-b", "a.txt", "a/b", "dir-x/f", "dir/f"}));

  // A files folder without a regular file gives an empty build.
  fs::create_directories(path("builds/empty/files/sub"));
  // The folder alone is enough to finalise; a build for which nothing exists answers 404 "build
  // has no files" instead.
  Json::Value empty = ok("admin", "POST", "/api/builds/empty/finalize");
  EXPECT_EQ(empty["file_count"].asUInt(), 0u);
  EXPECT_EQ(empty["total_size"].asUInt(), 0u);
  // An empty array and null are different values in JsonCpp, so this also shows that the member is
  // written as a list.
  EXPECT_EQ(empty["files"], Json::Value(Json::arrayValue));
}

TEST_F(BuildRoutes, ListDisableAndDelete) {
  // b2 is made before b1, so the order of the list below cannot be the order of creation.
  makeBuild("b2", {{"a.txt", "aa"}});
  makeBuild("b1", {{"a.txt", "a"}});
  upload("admin", "open", "a.txt", "a");
  ok("admin", "POST", "/api/channels/app");
  ok("admin", "POST", "/api/channels/web/promote?build=b1");
  ok("admin", "POST", "/api/channels/app/promote?build=b1");

  Json::Value list = ok("mem", "GET", "/api/builds");
  EXPECT_EQ(list["schema_version"].asInt(), 1);
  ASSERT_EQ(list["builds"].size(), 2u) << "an open build is not listed";
  EXPECT_EQ(list["builds"][0]["build"].asString(), "b1");
  // b1 was promoted to web and to app, and one entry names both channels.
  EXPECT_EQ(list["builds"][0]["channels"].size(), 2u);
  EXPECT_EQ(list["builds"][1]["build"].asString(), "b2");
  EXPECT_EQ(list["builds"][1]["total_size"].asUInt(), 2u);
  EXPECT_EQ(list["builds"][1]["channels"], Json::Value(Json::arrayValue));
  // Fixes the number of members in an entry, so a member added to the list makes this line fail
  // and has to be considered here.
  EXPECT_EQ(list["builds"][1].size(), 6u);

  struct Value {
    std::string query;
    bool disabled;
  };
  // Only the exact text "false" enables a build again. A missing value, an empty one, "False" and
  // "0" all disable it. The rows with "false" in between reset the flag, so that the row after
  // each has something to change.
  for (const Value& v : std::vector<Value>{{"", true},
                                           {"?value=false", false},
                                           {"?value=true", true},
                                           {"?value=False", true},
                                           {"?value=", true},
                                           {"?value=false", false},
                                           {"?value=0", true}}) {
    Json::Value answer = ok("admin", "POST", "/api/builds/b2/disabled" + v.query);
    EXPECT_EQ(answer, parse(std::string(R"({"build": "b2", "disabled": )") +
                            (v.disabled ? "true" : "false") + "}"))
        << v.query;
    // The answer could be right without being stored, so the document that keeps the flag is read
    // too.
    EXPECT_EQ(doc("builds/b2/state.json")["disabled"].asBool(), v.disabled);
  }
  // Disabled: still listed, read and downloaded, but not promoted.
  EXPECT_TRUE(ok("mem", "GET", "/api/builds/b2")["disabled"].asBool());
  EXPECT_EQ(call("mem", "GET", "/api/builds/b2/files?path=a.txt").body, "aa");
  // The build is finalised and the channel exists, so the disabled flag is the one thing left to
  // refuse the promotion.
  HttpResult promote = call("admin", "POST", "/api/channels/web/promote?build=b2");
  EXPECT_EQ(promote.status, 409);
  EXPECT_EQ(promote.errorText(), "build is disabled and cannot be promoted");

  HttpResult busy = call("admin", "DELETE", "/api/builds/b1");
  EXPECT_EQ(busy.status, 409);
  // Cuts the channel names out of the message: 30 characters stand before them and 26 after. For
  // "app, web" the message is 64 long, and 64 - 30 - 26 leaves the 8 of the names. Either order of
  // the names is accepted.
  const std::string names = busy.errorText().substr(30, busy.errorText().size() - 30 - 26);
  EXPECT_TRUE(names == "app, web" || names == "web, app") << busy.errorText();
  // The order matters: b2 must be enabled before it can be promoted, and both channels must have
  // moved to it before b1 can be deleted.
  ok("admin", "POST", "/api/builds/b2/disabled?value=false");
  ok("admin", "POST", "/api/channels/web/promote?build=b2");
  ok("admin", "POST", "/api/channels/app/promote?build=b2");
  EXPECT_EQ(ok("admin", "DELETE", "/api/builds/b1"), parse(R"({"deleted": "b1"})"));
  EXPECT_FALSE(exists("builds/b1"));

  // An open build can be downloaded from and deleted.
  EXPECT_EQ(call("mem", "GET", "/api/builds/open/files?path=a.txt").body, "a");
  // An open build has no manifest and is missing from the list, but deleting works on it all the
  // same.
  EXPECT_EQ(ok("admin", "DELETE", "/api/builds/open")["deleted"].asString(), "open");
  EXPECT_FALSE(exists("builds/open"));
}

// A file that cannot be removed (immutable here) does not leave the build
// half deleted: the build goes whole, and the file waits aside.
TEST_F(BuildRoutes, ABuildWhoseFilesCannotBeRemovedIsStillDeletedWhole) {
  // The file to be held lies between two others, so a deletion that went through the paths in
  // order would already have removed a.txt when it failed.
  makeBuild("stuck", {{"a.txt", "a"}, {"data/b.txt", "b"}, {"z.txt", "z"}});
  const fs::path held = path("builds/stuck/files/data/b.txt");
  // The immutable flag stops even root from removing or renaming the file. Setting it needs the
  // right to do so and a file system that has the flag, and without it the rest would test
  // nothing.
  ASSERT_EQ(qbtest::run({"chattr", "+i", held.string()}).exitCode, 0);
  HttpResult deleted = call("admin", "DELETE", "/api/builds/stuck");
  // Find the held file wherever it is now, and let it go.
  fs::path found;
  // Searched by name through the whole data directory, so the test does not depend on where the
  // server puts what it could not remove.
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    if (entry.path().filename() == "b.txt") found = entry.path();
  }
  ASSERT_FALSE(found.empty());
  // Cleared before the results are checked, since a file still immutable would also resist the
  // removal of the data directory.
  EXPECT_EQ(qbtest::run({"chattr", "-i", found.string()}).exitCode, 0);

  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(exists("builds/stuck"));
  EXPECT_EQ(call("mem", "GET", "/api/builds/stuck").status, 404);
  // With the only build gone the list is empty, so the folder set aside is not taken for a build.
  EXPECT_EQ(ok("mem", "GET", "/api/builds")["builds"].size(), 0u);
  // The next deletion sweeps what was left aside.
  makeBuild("next", {{"a.txt", "a"}});
  // Deletes a different build; the path found earlier must be gone afterwards, now that the file
  // can be removed.
  ok("admin", "DELETE", "/api/builds/next");
  EXPECT_FALSE(fs::exists(found));
}

TEST_F(BuildRoutes, ConcurrentUploadsIntoOneBuildAllArrive) {
  // The build does not exist yet, so the sixteen requests also compete to create it and to be its
  // first upload. They all come from one publisher, so whichever wins, the others stay within its
  // scope.
  std::vector<std::thread> threads;
  std::vector<long> statuses(16);
  for (int i = 0; i < 16; ++i) {
    // The index is copied because the loop moves on while the thread runs. The vector is shared
    // without a lock: it has its full size already, and each thread writes only its own element.
    threads.emplace_back([this, i, &statuses] {
      statuses[i] = call("pub", "PUT", "/api/builds/many/files?path=f" + std::to_string(i),
                         qbtest::randomBytes(200000 + i, i))
                        .status;
    });
  }
  // The statuses are read only after the joins, when no thread can still be writing them.
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(statuses[i], 200) << i;
  Json::Value manifest = ok("pub", "POST", "/api/builds/many/finalize");
  ASSERT_EQ(manifest["file_count"].asUInt(), 16u);
  for (int i = 0; i < 16; ++i) {
    // The same size and second argument give the same bytes again, so nothing had to be kept.
    // Sizes run from 200000 to 200015, and with contents that differ too, two uploads swapped or
    // mixed would be noticed.
    EXPECT_EQ(qbtest::readFile(path("builds/many/files/f" + std::to_string(i))),
              qbtest::randomBytes(200000 + i, i));
  }
}

// Channel tests need finished builds to promote and so share the helpers. The separate name also
// makes a suite of its own, which lets RefusalsOfEveryRoute exist once for builds and once for
// channels.
class ChannelRoutes : public BuildRoutes {};

TEST_F(ChannelRoutes, RefusalsOfEveryRoute) {
  // Only b1 can be promoted; "open" stays without a manifest for the row that promotes a build not
  // yet finalised.
  makeBuild("b1", {{"a.txt", "a"}});
  upload("admin", "open", "a.txt", "a");
  // A promotion to an unknown channel tells how to create it, whereas reading, deleting and
  // flagging one answer just "channel not found".
  const std::string hint =
      "channel 'nope' does not exist - create it first (quillbeck channel create nope)";
  // Values are matched exactly here: VARN, TRUE and 1 are refused, unlike the disabled flag of a
  // build, where everything but "false" counts as true. A sixth element of a row is the request
  // body; the launch row sends a valid one, so that only the missing channel can be at fault.
  const std::vector<Case> cases = {
      {"admin", "POST", "/api/channels/CON", 400, "invalid channel name"},
      {"admin", "POST", "/api/channels/x?engine=VARN", 400, "engine must be 'wendle' or 'varn'"},
      {"admin", "GET", "/api/channels/com1", 400, "invalid channel name"},
      {"admin", "GET", "/api/channels/nope", 404, "channel not found"},
      {"admin", "DELETE", "/api/channels/nope", 404, "channel not found"},
      {"admin", "POST", "/api/channels/web/promote", 400, "missing or invalid ?build= parameter"},
      {"admin", "POST", "/api/channels/web/promote?build=..", 400,
       "missing or invalid ?build= parameter"},
      {"admin", "POST", "/api/channels/nope/promote?build=b1", 404, hint},
      {"admin", "POST", "/api/channels/web/promote?build=open", 404,
       "build not found or not finalized"},
      {"admin", "POST", "/api/channels/web/public", 400, "?value= must be true or false"},
      {"admin", "POST", "/api/channels/web/public?value=1", 400, "?value= must be true or false"},
      {"admin", "POST", "/api/channels/web/public?value=TRUE", 400,
       "?value= must be true or false"},
      {"admin", "POST", "/api/channels/nope/public?value=true", 404, "channel not found"},
      {"admin", "POST", "/api/channels/nope/launch", 404, "channel not found",
       R"({"launch_targets": []})"},
      {"pub", "POST", "/api/channels/other", 403, "outside this publisher's scope"},
      {"pub", "POST", "/api/channels/web/public?value=true", 403, "outside this publisher's scope"},
      {"pub", "DELETE", "/api/channels/web", 403, "outside this publisher's scope"},
      {"mem", "POST", "/api/channels/web/promote?build=b1", 403,
       "this operation requires the admin role"},
      {"none", "GET", "/api/channels", 401, "missing or invalid token"},
  };
  expectAll(cases);
  // The request with the unknown engine was otherwise good, so this shows that the engine is
  // checked before anything is written.
  EXPECT_FALSE(exists("channels/x.json"));
  // None of the refused promotions may have reached the document; the fixture's channel starts
  // without a build.
  EXPECT_EQ(doc("channels/web.json")["build"].asString(), "");
}

TEST_F(ChannelRoutes, CreateReadListAndPromote) {
  // An engine parameter that is present but empty counts as left out and gives the whole-file
  // engine.
  Json::Value created = ok("admin", "POST", "/api/channels/app?engine=");
  EXPECT_EQ(created["engine"].asString(), "wendle");
  EXPECT_EQ(created["build"].asString(), "");
  EXPECT_EQ(created.size(), 5u);
  // What tells this channel from any later one of its name.
  EXPECT_TRUE(std::regex_match(created["creation_id"].asString(), std::regex("[A-Za-z0-9]{16}")))
      << created.toStyledString();
  Json::Value varn = ok("admin", "POST", "/api/channels/vc?engine=varn");
  EXPECT_EQ(varn["engine"].asString(), "varn");
  // A read adds the channel's version to the stored document, so the version is taken off before
  // the two are compared.
  EXPECT_EQ(qbteam::withoutVersion(ok("mem", "GET", "/api/channels/vc")), doc("channels/vc.json"));

  // Two files of 3 and 2 bytes, which give the count of 2 and the total of 5 that the list must
  // show for web.
  makeBuild("b1", {{"a.txt", "abc"}, {"b.txt", "de"}});
  // The flag and the launch target are set before app is promoted, so that the promotion has
  // something it could lose.
  ok("admin", "POST", "/api/channels/app/public?value=true");
  ok("admin", "POST", "/api/channels/app/launch",
     R"({"launch_targets": [{"label": "Run", "exe": "a.txt"}]})");
  Json::Value promoted = ok("pub", "POST", "/api/channels/web/promote?build=b1");
  EXPECT_EQ(promoted["build"].asString(), "b1");
  EXPECT_TRUE(promoted.isMember("promoted_at"));
  // The answer to a promotion names no engine, yet the list further down still gives web as
  // "wendle".
  EXPECT_FALSE(promoted.isMember("engine"));
  Json::Value app = ok("admin", "POST", "/api/channels/app/promote?build=b1");
  EXPECT_TRUE(app["public"].asBool());
  EXPECT_EQ(app["launch_targets"].size(), 1u);
  EXPECT_EQ(app["created_at"], created["created_at"]);
  EXPECT_EQ(app["creation_id"], created["creation_id"]) << "a promotion keeps what it is";
  // A Varn channel gets its builds from quillbeck-varn push, never by a
  // promotion.
  EXPECT_EQ(call("admin", "POST", "/api/channels/vc/promote?build=b1").status, 409);

  for (const char* name : {"a", "a-b", "Zeta", "alpha"}) {
    ok("admin", "POST", std::string("/api/channels/") + name);
  }
  // One document that is not JSON must not spoil the list: the channel is left out and the others
  // are still returned.
  qbtest::writeFile(path("channels/broken.json"), "{");
  Json::Value list = ok("mem", "GET", "/api/channels");
  std::vector<std::string> order;
  for (const Json::Value& entry : list["channels"]) order.push_back(entry["channel"].asString());
  // The order is that of the file names with their .json ending: "a-b.json" comes before "a.json"
  // because '-' is smaller than '.'. Capital Z comes before the small letters. The checks below
  // pick entries by their position in this order.
  EXPECT_EQ(order, (std::vector<std::string>{"Zeta", "a-b", "a", "alpha", "app", "vc", "web"}));
  Json::Value web = list["channels"][6];
  EXPECT_EQ(web["engine"].asString(), "wendle");
  EXPECT_EQ(web["file_count"].asUInt(), 2u);
  EXPECT_EQ(web["total_size"].asUInt(), 5u);
  EXPECT_EQ(web["build_created_at"], doc("builds/b1/manifest.json")["created_at"]);
  EXPECT_FALSE(web["public"].asBool());
  // A channel without launch targets has no such member, rather than an empty list; app, which has
  // one target, shows it in the last check.
  EXPECT_FALSE(web.isMember("launch_targets"));
  EXPECT_EQ(list["channels"][5]["engine"].asString(), "varn") << "vc after the refused promotion";
  Json::Value fresh = list["channels"][0];
  // Each entry names the channel's version, as a read of the channel does.
  EXPECT_EQ(fresh["etag"].asString(), ok("mem", "GET", "/api/channels/Zeta")["etag"].asString());
  EXPECT_EQ(fresh["etag"].asString().size(), 12u);
  // The version cannot be written down beforehand. With it removed, the rest of the entry can be
  // compared as a whole.
  fresh.removeMember("etag");
  // A channel without a build still has the members build and promoted_at, both empty, but no file
  // count, size or build time.
  EXPECT_EQ(fresh, parse(R"({"channel": "Zeta", "engine": "wendle", "build": "",
                             "promoted_at": "", "public": false})"));
  EXPECT_TRUE(list["channels"][4].isMember("launch_targets"));
}

TEST_F(ChannelRoutes, TheListFollowsEveryChangeAtOnce) {
  // Asks for a new list on each call and returns the channel's entry, or null when it is not
  // listed; isNull() therefore means that the channel is absent.
  auto entry = [this](const std::string& name) {
    const Json::Value list = ok("mem", "GET", "/api/channels");
    for (const Json::Value& e : list["channels"]) {
      if (e["channel"].asString() == name) return e;
    }
    return Json::Value();
  };
  // A server whose document store takes every document as settled, so that
  // the answer is one the server keeps.
  start({}, {"--test-store-clock-offset", "5"});
  // Asked several times before anything changes, so that a kept answer is in use when the changes
  // below begin. Each of them must then show in the very next list.
  ASSERT_FALSE(entry("web").isNull());
  ASSERT_FALSE(entry("web").isNull());
  ASSERT_FALSE(entry("web").isNull());

  // A document edited in place, keeping its size.
  std::string text = qbtest::readFile(path("channels/web.json"));
  const std::size_t at = text.find("wendle");
  ASSERT_NE(at, std::string::npos);
  // Six letters replace six, so the size gives no hint of the change. The list passes the engine
  // on as stored, even this spelling, which is neither of the two that a request may name.
  text.replace(at, 6, "WENDLE");
  qbtest::writeFile(path("channels/web.json"), text);
  EXPECT_EQ(entry("web")["engine"].asString(), "WENDLE");

  // A channel that names a build before it exists shows it once it is finalised.
  Json::Value early = doc("channels/web.json");
  early["build"] = "later";
  // Written by hand, since a promotion refuses a build that is not finalised.
  put("channels/web.json", early);
  EXPECT_FALSE(entry("web").isMember("file_count"));
  upload("admin", "later", "a.txt", "abcd");
  // The upload creates the build's folder but no manifest, so there are still no figures to show.
  EXPECT_FALSE(entry("web").isMember("file_count"));
  ok("admin", "POST", "/api/builds/later/finalize");
  // The channel's own document has not changed since the last list; finalising the build alone has
  // to bring the new figures in.
  EXPECT_EQ(entry("web")["file_count"].asUInt(), 1u);
  EXPECT_EQ(entry("web")["total_size"].asUInt(), 4u);

  // Channels that come and go, by the API and by hand.
  ok("admin", "POST", "/api/channels/fresh");
  EXPECT_FALSE(entry("fresh").isNull());
  // Removed behind the server's back: no request tells it that the channel is gone, so it has to
  // notice this from the files.
  fs::remove(path("channels/fresh.json"));
  EXPECT_TRUE(entry("fresh").isNull());
}

TEST_F(ChannelRoutes, PublicChannelsAreReadWithoutAToken) {
  // The two builds differ in their content, so a download also shows which of them was served.
  makeBuild("b1", {{"a.txt", "one"}});
  makeBuild("b2", {{"a.txt", "two"}});
  ok("admin", "POST", "/api/channels/web/promote?build=b1");
  EXPECT_EQ(call("none", "GET", "/api/channels/web").status, 401);
  Json::Value flag = ok("admin", "POST", "/api/channels/web/public?value=true");
  EXPECT_TRUE(flag["public"].asBool());
  // The time the fixture's channel was created; setting the flag must not renew it.
  EXPECT_EQ(flag["created_at"].asString(), "2025-01-01T00:00:00Z");

  EXPECT_EQ(ok("none", "GET", "/api/channels/web")["build"].asString(), "b1");
  // A reader without a token gets the build's description with its channels, because a public
  // channel has this build at the moment.
  EXPECT_EQ(ok("none", "GET", "/api/builds/b1")["channels"], texts({"web"}));
  EXPECT_EQ(call("none", "GET", "/api/builds/b1/files?path=a.txt").body, "one");
  // Not the other builds, not the lists.
  EXPECT_EQ(call("none", "GET", "/api/builds/b2/files?path=a.txt").status, 401);
  EXPECT_EQ(call("none", "GET", "/api/builds/b2").status, 401);
  EXPECT_EQ(call("none", "GET", "/api/channels").status, 401);
  EXPECT_EQ(call("none", "GET", "/api/builds").status, 401);

  // After a promotion the new build is the public one; the old one is not.
  ok("admin", "POST", "/api/channels/web/promote?build=b2");
  EXPECT_TRUE(doc("channels/web.json")["public"].asBool()) << "a promotion keeps the flag";
  EXPECT_EQ(call("none", "GET", "/api/builds/b2/files?path=a.txt").body, "two");
  // Nothing about b1 itself was changed. Access without a token follows the build that a public
  // channel names now, so the promotion alone closes the old one.
  EXPECT_EQ(call("none", "GET", "/api/builds/b1/files?path=a.txt").status, 401);

  ok("admin", "POST", "/api/channels/web/public?value=false");
  // Turning the flag off takes effect at once, for the same request that was answered without a
  // token before.
  EXPECT_EQ(call("none", "GET", "/api/channels/web").status, 401);
  EXPECT_FALSE(doc("channels/web.json")["public"].asBool());
}

// A stored channel whose members have the wrong types is left out of the
// list, is no public channel, and is refused by every change and deletion,
// each naming the file, and left as it is.
TEST_F(ChannelRoutes, AMalformedStoredChannelIsRefusedAndKept) {
  makeBuild("b1", {{"a.txt", "one"}});
  ok("admin", "POST", "/api/channels/fine");
  Json::Value web = doc("channels/web.json");
  web["public"] = "yes";
  // A real build is named so that the flag matters: were "yes" taken as true, the files of b1
  // could be read without a token and the first row below would not get 401.
  web["build"] = "b1";
  // Put in place by hand, since the route for the flag takes nothing but true and false.
  put("channels/web.json", web);
  const std::string stored = qbtest::readFile(path("channels/web.json"));

  Json::Value list = ok("mem", "GET", "/api/channels")["channels"];
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["channel"].asString(), "fine");
  // The document does name b1, but a channel that cannot be read counts as holding no build.
  EXPECT_EQ(ok("admin", "GET", "/api/builds/b1")["channels"], Json::Value(Json::arrayValue));
  const std::string unreadable =
      "channels/web.json cannot be read (channel public must be true or false) - fix or remove it";
  // The group has to exist, so that the row which assigns the channel to it fails on the channel
  // and not on the group.
  ok("admin", "POST", "/api/groups/g");
  expectAll({
      {"none", "GET", "/api/builds/b1/files?path=a.txt", 401, "missing or invalid token"},
      {"admin", "POST", "/api/channels/web/public?value=true", 500, unreadable},
      {"admin", "POST", "/api/channels/web/promote?build=b1", 500, unreadable},
      {"admin", "POST", "/api/channels/web/launch", 500, unreadable, R"({"launch_targets": []})"},
      {"admin", "DELETE", "/api/channels/web", 500, unreadable},
      // Changes of other records that name it.
      {"admin", "POST", "/api/users/mem/channels?channel=web", 500, unreadable},
      {"admin", "POST", "/api/groups/g/channels?channel=web", 500, unreadable},
      {"admin", "POST", "/api/users/pub/role?value=publisher&channels=web", 500, unreadable},
  });
  // Compared as text, so even a rewrite with the same members would be noticed.
  EXPECT_EQ(qbtest::readFile(path("channels/web.json")), stored);
  // A deletion under way leaves the channel under this name; the refusal has to come before that
  // step.
  EXPECT_FALSE(exists("channels/web.removing"));
}

TEST_F(ChannelRoutes, LaunchTargetsAndTheirLimits) {
  // Builds a body with targets T0, T1 and so on. The extra text goes into every target, so two
  // targets with "primary": true break the rule of one primary, while a single one with a wrong
  // type tests the type alone.
  auto targets = [](int count, const std::string& extra = "") {
    std::string body = R"({"launch_targets": [)";
    for (int i = 0; i < count; ++i) {
      if (i) body += ",";
      body += R"({"label": "T)" + std::to_string(i) + R"(", "exe": "bin/t.exe")" + extra + "}";
    }
    return body + "]}";
  };
  // Together with the args text these sit exactly on the limits; the rows that must fail add one
  // more character, which makes 129 and 1025.
  const std::string label128(128, 'L');
  const std::string args1024(1024, 'a');
  struct Limit {
    std::string body;
    long status;
    std::string error;
  };
  const std::vector<Limit> limits = {
      {targets(32), 200, ""},
      {targets(33), 400, "at most 32 launch targets per channel"},
      {R"({"launch_targets": [{"label": ")" + label128 + R"(", "exe": "a"}]})", 200, ""},
      {R"({"launch_targets": [{"label": ")" + label128 + R"(L", "exe": "a"}]})", 400,
       "launch target 'label' must be 1..128 characters"},
      {R"({"launch_targets": [{"exe": "a"}]})", 400,
       "launch target 'label' must be 1..128 characters"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": ")" + args1024 + R"("}]})", 200,
       ""},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": ")" + args1024 + R"(a"}]})", 400,
       "launch target 'args' too long"},
      {R"({"launch_targets": [{"label": "x", "exe": "../a"}]})", 400,
       "launch target 'exe' must be a safe install-relative path (no '..', no drive, forward "
       "slashes)"},
      {R"({"launch_targets": [{"label": "x", "exe": "C:/Windows/x.exe"}]})", 400,
       "launch target 'exe' must be a safe install-relative path (no '..', no drive, forward "
       "slashes)"},
      {targets(2, R"(, "primary": true)"), 400, "at most one launch target can be marked primary"},
      {targets(1, R"(, "primary": "yes")"), 400, "launch target 'primary' must be true or false"},
      {targets(1, R"(, "primary": [true])"), 400, "launch target 'primary' must be true or false"},
      {targets(1, R"(, "primary": {})"), 400, "launch target 'primary' must be true or false"},
      {R"({"launch_targets": [{"label": "x", "exe": "a"}, 7]})", 400,
       "each launch target must be an object"},
      {R"({"launch_targets": {}})", 400, R"(body must be JSON {"launch_targets": [ ... ]})"},
      {R"({"targets": []})", 400, R"(body must be JSON {"launch_targets": [ ... ]})"},
      {"not json", 400, R"(body must be JSON {"launch_targets": [ ... ]})"},
      {"", 400, R"(body must be JSON {"launch_targets": [ ... ]})"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": ["y"]}]})", 400,
       "launch target 'args' must be text"},
      // Control characters: NUL, line ends, tab, DEL and those of U+0080 to U+009F.
      {R"({"launch_targets": [{"label": "Run\u0000", "exe": "a"}]})", 400,
       "launch target 'label' must not hold control characters"},
      {R"({"launch_targets": [{"label": "Run\nnow", "exe": "a"}]})", 400,
       "launch target 'label' must not hold control characters"},
      {R"({"launch_targets": [{"label": "Run\u009b", "exe": "a"}]})", 400,
       "launch target 'label' must not hold control characters"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": "-a\u0000-b"}]})", 400,
       "launch target 'args' must not hold control characters"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": "-a\r\n-b"}]})", 400,
       "launch target 'args' must not hold control characters"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": "-a\t-b"}]})", 400,
       "launch target 'args' must not hold control characters"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": "-a\u007f"}]})", 400,
       "launch target 'args' must not hold control characters"},
      {R"({"launch_targets": [{"label": "x", "exe": "a", "args": "-a\u0085"}]})", 400,
       "launch target 'args' must not hold control characters"},
      {R"({"launch_targets": [{"label": "Spiel \u00e4\u00a0", "exe": "a", "args": "--n=\u00c4"}]})",
       200, ""},
  };
  for (const Limit& l : limits) {
    HttpResult r = call("admin", "POST", "/api/channels/web/launch", l.body);
    // Some of the bodies are over a thousand characters long, so the message shows only their
    // beginning.
    EXPECT_EQ(r.status, l.status) << l.body.substr(0, 120) << ": " << r.body.substr(0, 200);
    // Accepted rows have an empty error text, and there is nothing to compare for them.
    if (!l.error.empty()) {
      EXPECT_EQ(r.errorText(), l.error) << l.body.substr(0, 120);
    }
  }

  // Defaults for what a target leaves out; an invalid element changes nothing.
  Json::Value stored = ok("admin", "POST", "/api/channels/web/launch",
                          R"({"launch_targets": [{"label": "Game", "exe": "bin/game.exe",
                              "primary": true}, {"label": 5, "exe": "tools/ed.exe", "args": "-v"}]})");
  // A number as label is turned into text, 5 into "5", although a list as args is refused above.
  // Missing args become an empty text and a missing primary becomes false.
  EXPECT_EQ(stored["launch_targets"], parse(R"([
      {"label": "Game", "exe": "bin/game.exe", "args": "", "primary": true},
      {"label": "5", "exe": "tools/ed.exe", "args": "-v", "primary": false}])"));
  EXPECT_EQ(stored["engine"].asString(), "wendle");
  // The list sent next has a good target before the bad one. A server that stored targets as it
  // checked them would leave "ok" behind, so the document is compared as a whole.
  std::string before = qbtest::readFile(path("channels/web.json"));
  EXPECT_EQ(call("admin", "POST", "/api/channels/web/launch",
                 R"({"launch_targets": [{"label": "ok", "exe": "a"}, {"label": "", "exe": "b"}]})")
                .status,
            400);
  EXPECT_EQ(qbtest::readFile(path("channels/web.json")), before);
  // An empty list is valid and takes all targets away; the member stays in the answer as an empty
  // array.
  EXPECT_EQ(ok("admin", "POST", "/api/channels/web/launch",
               R"({"launch_targets": []})")["launch_targets"],
            Json::Value(Json::arrayValue));
}

TEST_F(ChannelRoutes, DeletingAChannelRemovesItFromGroupsAndFollows) {
  ok("admin", "POST", "/api/groups/g1");
  ok("admin", "POST", "/api/groups/g2");
  // g3 is not given the channel, so the count of 2 in the answer shows that only groups which held
  // it are counted.
  ok("admin", "POST", "/api/groups/g3");
  ok("admin", "POST", "/api/groups/g1/channels?channel=web");
  ok("admin", "POST", "/api/groups/g2/channels?channel=web");
  // Three users follow the channel, which gives the 3 in the answer. Follows are kept in a member
  // of their own, apart from the allow-list of a publisher.
  for (const char* user : {"root", "pub", "mem"}) {
    ok("admin", "POST", std::string("/api/users/") + user + "/channels?channel=web");
  }
  makeBuild("b1", {{"a.txt", "a"}});
  // The channel holds a build when it is deleted, so that the last line can show the build
  // outliving it.
  ok("admin", "POST", "/api/channels/web/promote?build=b1");

  Json::Value deleted = ok("admin", "DELETE", "/api/channels/web");
  EXPECT_EQ(deleted, parse(R"({"deleted": "web", "unassigned_from_groups": 2,
                               "unfollowed_by_users": 3})"));
  EXPECT_FALSE(exists("channels/web.json"));
  EXPECT_EQ(doc("groups/g1.json")["channels"], Json::Value(Json::arrayValue));
  EXPECT_EQ(doc("users/mem.json")["follows"], Json::Value(Json::arrayValue));
  EXPECT_TRUE(exists("builds/b1/manifest.json")) << "builds stay";
}

// A token for a user whose document is already there (one an older server
// wrote), minted offline.
std::string tokenOf(const std::string& dataDir, const std::string& user) {
  // Runs the token command on the data directory itself, so the user's document must have been
  // written before this is called.
  const qbtest::RunResult made = qbserver::runProgram(
      {"token", "create", user + "-token", "--user", user, "--data-dir", dataDir});
  // An ASSERT cannot be used in a function that returns a value, so a failed run is recorded and
  // the function goes on.
  EXPECT_EQ(made.exitCode, 0) << made.err;
  std::string out = made.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // The token stands on the last line of the output. If there is only one line, rfind gives npos,
  // and npos + 1 wraps to 0, so the whole text is taken.
  const std::string last = out.substr(out.rfind('\n') + 1);
  return last.substr(last.find_first_not_of(' '));
}

// A publisher's allow-list names the channel it was given for: once that
// channel is deleted, a new channel of the same name is not the
// publisher's, until an admin gives it again.
TEST_F(ChannelRoutes, AnAllowListOutlivesNoChannelItNamed) {
  makeBuild("b1", {{"a.txt", "a"}});
  // Shows that the publisher holds the channel at first; without this the refusals below would
  // prove nothing about the deletion.
  EXPECT_EQ(ok("pub", "POST", "/api/channels/web/promote?build=b1")["build"].asString(), "b1");
  ok("admin", "DELETE", "/api/channels/web");
  const Json::Value stored = doc("users/pub.json");
  EXPECT_EQ(stored["channels"], Json::Value(Json::arrayValue));
  // With its last channel gone the member that identifies channels is removed altogether and not
  // left empty.
  EXPECT_FALSE(stored.isMember("channel_identities")) << stored.toStyledString();

  ok("admin", "POST", "/api/channels/web");
  // The second row asks for a channel that exists. The scope is checked first, so a publisher that
  // does not hold the name gets 403 and does not learn the engine that the 409 would give.
  const std::vector<Case> refused = {
      {"pub", "POST", "/api/channels/web/promote?build=b1", 403, "outside this publisher's scope"},
      {"pub", "POST", "/api/channels/web?engine=varn", 403, "outside this publisher's scope"},
  };
  expectAll(refused);
  // The new channel starts without a build, and the refused promotion has not given it one.
  EXPECT_EQ(doc("channels/web.json")["build"].asString(), "");
  // Given again, the list holds the new channel.
  ok("admin", "POST", "/api/users/pub/role?value=publisher&channels=web");
  EXPECT_EQ(ok("pub", "POST", "/api/channels/web/promote?build=b1")["build"].asString(), "b1");
}

// Lists that an older server wrote name their channels without saying which
// channel they were given for, and may have outlived it (that server kept
// them when it deleted a channel); a list left by a deletion cut short
// names a channel gone since. Each holds only a channel it can have been
// given for.
TEST_F(ChannelRoutes, AnOlderServersAllowListHoldsOnlyAChannelOfItsTime) {
  makeBuild("b1", {{"a.txt", "a"}});
  // A channel of the older server's time, and "again", created by this
  // server after the older one deleted the channel of that name.
  Json::Value older = doc("channels/web.json");
  // The same time as in the user's record below, so this channel can be one that the list was
  // written for. The two channels made through the API get the present time instead.
  older["created_at"] = "2024-06-01T00:00:00Z";
  put("channels/kept.json", older);
  ok("admin", "POST", "/api/channels/again");
  ok("admin", "POST", "/api/channels/later");
  // "kept" and "again" have no identity in the record, so only their times can tell them apart.
  // "later" has one, but it belongs to no channel that exists, so the name alone does not help.
  Json::Value old = parse(R"({"schema_version": 1, "name": "old", "role": "publisher",
      "groups": [], "channels": ["kept", "again", "later"],
      "channel_identities": {"later": "creation_id:deletedsince0001"},
      "created_at": "2024-06-01T00:00:00Z"})");
  put("users/old.json", old);
  // Minted only after the record is in place, as the command is to use that user and not to make a
  // new one.
  const std::string token = tokenOf(data_, "old");
  struct Held {
    std::string channel;
    long status;
  };
  // One channel is held and two are not, with the same token and the same build, so the difference
  // lies in the channels alone.
  for (const Held& h : {Held{"kept", 200}, Held{"again", 403}, Held{"later", 403}}) {
    const HttpResult r = call(token, "POST", "/api/channels/" + h.channel + "/promote?build=b1");
    EXPECT_EQ(r.status, h.status) << h.channel << ": " << r.body;
    if (h.status == 403) {
      EXPECT_EQ(r.errorText(), "outside this publisher's scope");
    }
  }
  // The stored documents must agree with the answers: only the channel that was held has taken the
  // build.
  EXPECT_EQ(doc("channels/kept.json")["build"].asString(), "b1");
  EXPECT_EQ(doc("channels/again.json")["build"].asString(), "");
  EXPECT_EQ(doc("channels/later.json")["build"].asString(), "");
}

// A deletion that stops between the channel's removal and the allow-lists'
// (a user document it cannot write) keeps the name refused until a later
// deletion finishes it; the publisher gets no channel of that name meanwhile
// or after.
TEST_F(ChannelRoutes, ADeletionCutShortLeavesNoAllowListHoldingTheName) {
  // Promoting needs a finished build; with b1 in place the promotions below can fail only on the
  // channel's side.
  makeBuild("b1", {{"a.txt", "a"}});
  {
    // The inner block ends the freeze, so that the second deletion below can write the user
    // documents again.
    qbteam::Frozen users(path("users"));
    // Without the freeze the deletion would simply succeed and the state this test is about would
    // not arise.
    ASSERT_TRUE(users.frozen());
    const HttpResult cut = call("admin", "DELETE", "/api/channels/web");
    EXPECT_EQ(cut.status, 500) << cut.body;
    // The channel goes first and the allow-lists follow, so a stop in between leaves lists that
    // name a missing channel rather than a channel that is half removed.
    EXPECT_FALSE(exists("channels/web.json"));
  }
  EXPECT_EQ(doc("users/pub.json")["channels"], texts({"web"}));
  // The admin learns that the deletion is unfinished. The publisher gets 403 for the same request,
  // even though its stored list still has the name in it.
  const std::vector<Case> meanwhile = {
      {"admin", "POST", "/api/channels/web", 409, "channel 'web' is still being deleted"},
      {"pub", "POST", "/api/channels/web", 403, "outside this publisher's scope"},
      {"pub", "POST", "/api/channels/web/promote?build=b1", 403, "outside this publisher's scope"},
  };
  expectAll(meanwhile);
  // A channel that is simply unknown answers 404 to a deletion; here the unfinished one is taken
  // up again and succeeds, which also frees the name.
  ok("admin", "DELETE", "/api/channels/web");
  EXPECT_EQ(doc("users/pub.json")["channels"], Json::Value(Json::arrayValue));
  ok("admin", "POST", "/api/channels/web");
  // The list was emptied before the name came back, so the new channel is not the publisher's.
  const HttpResult after = call("pub", "POST", "/api/channels/web/promote?build=b1");
  EXPECT_EQ(after.status, 403) << after.body;
}

// An admin gives a publisher a channel while another deletes it, round
// after round, and the name is created again at once: whichever came
// first, the publisher never holds the new channel.
TEST_F(ChannelRoutes, AnAllowListGivenWhileItsChannelIsDeletedHoldsNoLaterChannel) {
  makeBuild("b1", {{"a.txt", "a"}});
  int granted = 0;
  for (int round = 0; round < 20; ++round) {
    // Every round has a name of its own, race0 to race19, so nothing left from one round can
    // decide the next.
    const std::string name = "race" + std::to_string(round);
    ok("admin", "POST", "/api/channels/" + name);
    const auto [grant, removal] = qbserver::together(
        [&] {
          // The channel web is named in every grant, so that the publisher still holds it for the
          // check after the loop.
          return call("admin", "POST", "/api/users/pub/role?value=publisher&channels=web," + name);
        },
        [&] { return call("admin", "DELETE", "/api/channels/" + name); });
    ASSERT_EQ(removal.status, 200) << removal.body;
    // 200 means the grant found the channel, and the deletion then has to take the name out of the
    // list again. 404 means the deletion came first and there was nothing left to give.
    ASSERT_TRUE(grant.status == 200 || grant.status == 404) << grant.body;
    granted += grant.status == 200;
    // This works only if the deletion is complete, since a name still being deleted is refused
    // with 409.
    ok("admin", "POST", "/api/channels/" + name);
    const HttpResult r = call("pub", "POST", "/api/channels/" + name + "/promote?build=b1");
    // The same answer is required for both outcomes of the race, so the test does not need to know
    // which one occurred.
    EXPECT_EQ(r.status, 403) << name << ": " << r.body;
    EXPECT_EQ(doc("channels/" + name + ".json")["build"].asString(), "") << name;
  }
  EXPECT_EQ(ok("pub", "POST", "/api/channels/web/promote?build=b1")["build"].asString(), "b1");
  // Printed and not checked, because timing decides it: a run in which one side wins every round
  // is still valid.
  std::printf("the grant came first in %d of 20 rounds\n", granted);
}

TEST_F(ChannelRoutes, VarnOnlyServersRefuseTheWholeFileEngine) {
  // Starts the server in the Varn-only mode. The channel web comes from the fixture and has the
  // whole-file engine, so the mode meets a channel that it would not let anyone create.
  start({"--varn-only"});
  // A request without an engine is refused like one that names wendle, as that is the default. The
  // rows for web get 403 although the channel exists, so the mode is checked before the name.
  const std::vector<Case> cases = {
      {"admin", "PUT", "/api/builds/b1/files?path=a.txt", 403,
       "this server is Varn-only: Wendle uploads are not accepted"},
      {"admin", "POST", "/api/channels/app", 403,
       "this server is Varn-only: create the channel with engine=varn and publish with "
       "quillbeck-varn"},
      {"admin", "POST", "/api/channels/web?engine=wendle", 403,
       "this server is Varn-only: create the channel with engine=varn and publish with "
       "quillbeck-varn"},
      {"pub", "POST", "/api/channels/web", 403,
       "this server is Varn-only: create the channel with engine=varn and publish with "
       "quillbeck-varn"},
  };
  expectAll(cases);
  const HttpResult taken = call("admin", "POST", "/api/channels/web?engine=varn");
  EXPECT_EQ(taken.status, 409);
  // With an engine that the mode allows, the request gets as far as the name and learns which
  // engine the existing channel has.
  EXPECT_EQ(taken.json(), parse(R"({"error": "channel already exists", "engine": "wendle"})"));
  EXPECT_EQ(ok("admin", "POST", "/api/channels/app?engine=varn")["engine"].asString(), "varn");
  // The upload was refused before a folder was made for the build.
  EXPECT_FALSE(exists("builds/b1"));
}

// A channel that exists is refused with its engine, whichever engine the new
// one asked for, so that a publisher learns when members will not get what
// it publishes; a name still being deleted claims no engine, and a channel
// whose document does not read is named with the reason.
TEST_F(ChannelRoutes, AnExistingChannelIsRefusedWithItsEngine) {
  ok("admin", "POST", "/api/channels/vc?engine=varn");
  ok("admin", "POST", "/api/channels/gone");
  // A removal that has begun and not finished: the name is still refused.
  fs::rename(path("channels/gone.json"), path("channels/gone.removing"));
  qbtest::writeFile(path("channels/broken.json"), "{");
  struct Refusal {
    std::string who;
    std::string path;
    std::string answer;
  };
  // The start of the expected answer, which each row completes with an engine. The name hides the
  // fixture's exists() in this test, so files are checked with doc() and readFile() below.
  const std::string exists = R"({"error": "channel already exists", "engine": )";
  // Each engine is met by a request for the same one, for the other one and for none, and the
  // answer names the stored engine each time. The publisher row shows that whoever may use the
  // name is told as much as an admin.
  const std::vector<Refusal> refusals = {
      {"admin", "/api/channels/web", exists + R"("wendle"})"},
      {"admin", "/api/channels/web?engine=varn", exists + R"("wendle"})"},
      {"pub", "/api/channels/web?engine=varn", exists + R"("wendle"})"},
      {"admin", "/api/channels/vc?engine=varn", exists + R"("varn"})"},
      {"admin", "/api/channels/vc", exists + R"("varn"})"},
      {"admin", "/api/channels/vc?engine=wendle", exists + R"("varn"})"},
      {"admin", "/api/channels/gone?engine=varn",
       R"({"error": "channel 'gone' is still being deleted"})"},
      {"admin", "/api/channels/broken?engine=varn",
       R"({"error": "channels/broken.json cannot be read (not JSON at line 1, column 2: )"
       R"(Missing '}' or object member name) - fix or remove it"})"},
  };
  for (const Refusal& r : refusals) {
    const HttpResult answer = call(r.who, "POST", r.path);
    // The expected status follows from the path: 500 for the document that cannot be read and 409
    // for the others, the unfinished deletion included.
    EXPECT_EQ(answer.status, r.path.find("broken") == std::string::npos ? 409 : 500)
        << r.path << ": " << answer.body;
    // Compared as parsed JSON, so spacing and the order of members do not matter, but an
    // additional member would. That is how "gone" is shown to claim no engine.
    EXPECT_EQ(answer.json(), parse(r.answer)) << r.path << ": " << answer.body;
  }
  EXPECT_EQ(doc("channels/vc.json")["engine"].asString(), "varn");
  EXPECT_EQ(doc("channels/web.json")["engine"].asString(), "wendle");
  // The broken document is left for an admin to fix; trying to create the channel must not
  // overwrite it.
  EXPECT_EQ(qbtest::readFile(path("channels/broken.json")), "{");
}

// A whole-file build promoted into a Varn channel would end the channel's
// engine, and members would keep that build whatever is pushed later: the
// promotion is refused and the channel stays as it is.
TEST_F(ChannelRoutes, AWholeFileBuildIsNeverPromotedIntoAVarnChannel) {
  makeBuild("b1", {{"a.txt", "abc"}});
  ok("admin", "POST", "/api/channels/beta?engine=varn");
  // Gives the document a flag besides its engine, so the comparison at the end covers more than a
  // channel fresh from its creation.
  ok("admin", "POST", "/api/channels/beta/public?value=true");
  // The publisher has to hold beta, or its requests would end at the scope with 403 and not reach
  // the check of the engine.
  ok("admin", "POST", "/api/users/pub/role?value=publisher&channels=web,beta");
  const std::string before = qbtest::readFile(path("channels/beta.json"));
  for (const char* who : {"admin", "pub"}) {
    // The second build does not exist, and yet the answer is the same 409 and not a 404: the
    // engine is checked before the build is looked up.
    for (const char* build : {"b1", "nothing"}) {
      const HttpResult r =
          call(who, "POST", std::string("/api/channels/beta/promote?build=") + build);
      EXPECT_EQ(r.status, 409) << who << " " << build << ": " << r.body;
      EXPECT_EQ(
          r.json(),
          parse(R"({"error": "'beta' is a Varn channel - publish it with quillbeck-varn push"})"))
          << who << " " << build;
    }
  }
  // Compared as text after all four attempts, so none of them may have rewritten the document.
  EXPECT_EQ(qbtest::readFile(path("channels/beta.json")), before);
  const Json::Value listed = ok("mem", "GET", "/api/channels")["channels"];
  // The list holds beta and the fixture's web and nothing else; the loop below then looks at beta
  // alone.
  ASSERT_EQ(listed.size(), 2u);
  for (const Json::Value& entry : listed) {
    if (entry["channel"].asString() != "beta") continue;
    EXPECT_EQ(entry["engine"].asString(), "varn");
    EXPECT_EQ(entry["build"].asString(), "");
    // File figures come with a build, and this channel has none, so their absence confirms that no
    // promotion took hold.
    EXPECT_FALSE(entry.isMember("file_count"));
  }
  // A whole-file channel still takes the build.
  EXPECT_EQ(ok("pub", "POST", "/api/channels/web/promote?build=b1")["build"].asString(), "b1");
}

}  // namespace
