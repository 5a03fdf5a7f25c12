// push: publishing a build folder to a channel, re-pushes, signing, and
// registration with a server (against a small recording listener).
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>

#include "held_sync.h"
#include "tool_harness.h"

namespace {

using qbv::tool;

struct Pushed {
  std::string bucket = qbtest::makeBucket("qbv-push");
  qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir{"qbv-push"};
  std::filesystem::path build = dir / "build";
  Pushed() { qbv::writeBuildTree(build); }
};

std::string chunkKey(const std::string& h) { return "chunks/" + h.substr(0, 2) + "/" + h; }

// Verifies an ed25519 signature with the OpenSSL command line.
bool opensslVerifies(const std::string& publicHex, const std::string& message,
                     const std::string& signatureHex, const qbtest::TempDir& dir) {
  auto unhex = [](const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  };
  // SubjectPublicKeyInfo of an Ed25519 key: fixed prefix, then the 32 key bytes.
  std::string der = unhex("302a300506032b6570032100") + unhex(publicHex);
  qbtest::writeFile(dir / "pub.der", der);
  qbtest::writeFile(dir / "msg", message);
  qbtest::writeFile(dir / "sig", unhex(signatureHex));
  auto r = qbtest::run({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                        (dir / "pub.der").string(), "-rawin", "-in", (dir / "msg").string(),
                        "-sigfile", (dir / "sig").string()});
  return r.exitCode == 0;
}

TEST(VarnToolPush, FirstPushUploadsEveryChunkAndTheManifest) {
  Pushed p;
  auto r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json::Value m = qbv::getManifest(p.bucket, "main");
  auto hashes = qbv::manifestHashes(m);
  std::size_t unique = hashes.size();
  ASSERT_EQ(m["stats"]["unique_chunks"].asUInt64(), unique);
  EXPECT_EQ(m["channel"].asString(), "main");

  std::smatch sm;
  ASSERT_TRUE(std::regex_match(
      r.out, sm,
      std::regex("pushed 'main': ([0-9]+) unique chunk\\(s\\): 0 already present, ([0-9]+) "
                 "uploaded \\(([0-9]+) bytes -> ([0-9]+) stored, ([0-9]+\\.[0-9])% smaller\\)\n"
                 "  build ([0-9a-f]{64})\n")))
      << r.out;
  // the figures worked out from the files themselves, not from the manifest
  const qbv::ExpectedBuild e = qbv::expectedBuild(p.build);
  EXPECT_EQ(unique, e.uniqueChunks);
  EXPECT_EQ(std::stoul(sm[1]), e.uniqueChunks);
  EXPECT_EQ(std::stoul(sm[2]), e.uniqueChunks);
  EXPECT_EQ(std::stoull(sm[3]), e.uniqueBytes);
  EXPECT_EQ(sm[6], e.build);
  EXPECT_EQ(m["build"].asString(), e.build);

  // Every chunk lies under its hash; the text compresses, random data does not.
  auto objects = qbv::listBucket(p.bucket, "chunks/");
  EXPECT_EQ(objects.size(), unique);
  long long stored = 0;
  for (const auto& f : m["files"]) {
    for (const auto& c : f["chunks"]) {
      std::string key = chunkKey(c["h"].asString());
      ASSERT_TRUE(objects.count(key)) << key;
      if (f["path"].asString() == "docs/readme.txt") {
        std::string obj = qbv::getObject(p.bucket, key);
        EXPECT_EQ(obj.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
        EXPECT_LT(static_cast<long long>(obj.size()), c["n"].asInt64());
      } else if (f["path"].asString() == "app.bin") {
        EXPECT_EQ(objects[key], c["n"].asInt64()) << "random data is stored raw";
      }
    }
  }
  for (const auto& [k, size] : objects) stored += size;
  EXPECT_EQ(std::stoll(sm[4]), stored);
  EXPECT_FALSE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));
}

TEST(VarnToolPush, RepushesUnchangedChangedAndAfterALostChunk) {
  Pushed p;
  ASSERT_EQ(tool({"push", p.build.string(), "main"}, p.env).exitCode, 0);
  std::string manifest = qbv::getObject(p.bucket, "channels/main/manifest.json");
  Json::Value m = qbv::parseJsonText(manifest);
  std::string build = m["build"].asString();
  std::size_t unique = qbv::manifestHashes(m).size();
  auto before = qbv::listBucket(p.bucket);

  // Unchanged: nothing rewritten, the manifest keeps its creation time.
  auto r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "'main' unchanged (build " + build.substr(0, 16) + "): nothing republished; " +
                       std::to_string(unique) + " chunk(s) checked, 0 re-uploaded\n");
  EXPECT_EQ(qbv::getObject(p.bucket, "channels/main/manifest.json"), manifest);

  // A lost chunk is uploaded again by an unchanged push.
  std::string lost = chunkKey(m["files"][0]["chunks"][0]["h"].asString());
  qbv::removeObject(p.bucket, lost);
  r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("chunk(s) checked, 1 re-uploaded\n"), std::string::npos) << r.out;
  EXPECT_EQ(qbv::listBucket(p.bucket), before);

  // A changed build is refused without --force, and nothing is uploaded.
  qbtest::writeFile(p.build / "app.bin", qbtest::randomBytes(3 * 1024 * 1024, 99));
  r = tool({"push", p.build.string(), "main"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: channel 'main' already published (use --force to overwrite)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(qbv::listBucket(p.bucket), before);
  EXPECT_EQ(qbv::getObject(p.bucket, "channels/main/manifest.json"), manifest);

  // With --force only the new chunks are uploaded.
  r = tool({"push", p.build.string(), "main", "--force"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  Json::Value m2 = qbv::getManifest(p.bucket, "main");
  EXPECT_NE(m2["build"].asString(), build);
  auto oldHashes = qbv::manifestHashes(m);
  auto newHashes = qbv::manifestHashes(m2);
  std::size_t fresh = 0;
  for (const auto& h : newHashes) fresh += oldHashes.count(h) ? 0 : 1;
  ASSERT_GT(fresh, 0u);
  std::string expectedStart = "pushed 'main': " + std::to_string(newHashes.size()) +
                              " unique chunk(s): " + std::to_string(newHashes.size() - fresh) +
                              " already present, " + std::to_string(fresh) + " uploaded (";
  EXPECT_EQ(r.out.rfind(expectedStart, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  build " + m2["build"].asString() + "\n"), std::string::npos);
}

TEST(VarnToolPush, SignsTheManifestFromAKeyFileHexOrTheEnvironment) {
  Pushed p;
  auto name = (p.dir / "release").string();
  ASSERT_EQ(tool({"keygen", name}, qbv::cleanEnv()).exitCode, 0);
  std::string secret = qbtest::readFile(name + ".key");
  std::string pub = qbtest::readFile(name + ".pub").substr(0, 64);
  std::string secretHex = secret.substr(0, 128);

  struct Case {
    std::string channel;
    std::vector<std::string> extra;
    qbv::Env env;
  };
  qbv::Env withVar = p.env;
  withVar["VARN_SIGN_KEY"] = name + ".key";
  qbv::Env withHexVar = p.env;
  withHexVar["VARN_SIGN_KEY"] = "  " + secretHex + "\r\n";
  const std::vector<Case> cases = {
      {"by-file", {"--sign", name + ".key"}, p.env},
      {"by-hex", {"--sign", secretHex}, p.env},
      {"by-var-file", {}, withVar},
      {"by-var-hex", {}, withHexVar},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"push", p.build.string(), c.channel};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = tool(args, c.env);
    ASSERT_EQ(r.exitCode, 0) << c.channel << ": " << r.err;
    EXPECT_NE(r.out.find("\n  manifest signed (ed25519)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(secretHex), std::string::npos);
    EXPECT_EQ(r.err.find(secretHex), std::string::npos);
    std::string manifest = qbv::getObject(p.bucket, "channels/" + c.channel + "/manifest.json");
    std::string sig = qbv::getObject(p.bucket, "channels/" + c.channel + "/manifest.json.sig");
    ASSERT_EQ(sig.size(), 128u) << c.channel;
    EXPECT_TRUE(opensslVerifies(pub, manifest, sig, p.dir)) << c.channel;
  }
}

TEST(VarnToolPush, BadSigningKeysAndOptionEdges) {
  Pushed p;
  auto r = tool({"push", p.build.string(), "main", "--sign", "not-a-key-or-file"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: bad secret key (need 64-byte hex)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(qbv::listBucket(p.bucket).count("channels/main/manifest.json.sig"));

  // "--sign" without a value is the channel name.
  r = tool({"push", p.build.string(), "--sign"}, p.env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed '--sign': ", 0), 0u) << r.out;
  EXPECT_TRUE(qbv::listBucket(p.bucket).count("channels/--sign/manifest.json"));

  // A folder that does not exist.
  auto missing = (p.dir / "nope").string();
  r = tool({"push", missing, "other"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: path not found: " + missing + "\n");
}

TEST(VarnToolPush, UnreachableStore) {
  Pushed p;
  p.env["VARN_S3_ENDPOINT"] = "http://127.0.0.1:1";
  auto r = tool({"push", p.build.string(), "main"}, p.env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("push: cannot reach store: curl: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// A build that no sync could install is refused before anything is
// uploaded, naming the path: what the push would publish is exactly what a
// sync then refuses.
TEST(VarnToolPush, RefusesBuildsNoSyncCanInstall) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // written into the build folder
    std::string refusal;             // standard error of the push
  };
  const std::string longName(251, 'n');  // with ".part" one byte past a file name's limit
  const std::vector<Case> cases = {
      {"a name too long for its temporary file",
       {"ok.txt", "deep/" + longName},
       "push: path too long in manifest: deep/" + longName + "\n"},
      {"a file beside its temporary name",
       {"bin/app", "bin/app.part"},
       "push: path in manifest collides with the temporary file of another: bin/app.part\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = qbtest::makeBucket("qbv-push-refused");
    const qbv::Env env = qbv::bucketEnv(bucket);
    qbtest::TempDir dir("qbv-push-refused");
    for (const std::string& f : c.files) qbtest::writeFile(dir / "build" / f, "content of " + f);
    auto r = tool({"push", (dir / "build").string(), "main"}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.refusal);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(qbv::listBucket(bucket).empty()) << "nothing is uploaded";

    // What a sync says of the same manifest, put there by hand.
    Json::Value manifest;
    manifest["schema"] = 1;
    manifest["channel"] = "main";
    manifest["files"] = Json::arrayValue;
    for (const std::string& f : c.files) {
      Json::Value file;
      file["path"] = f;
      file["size"] = 0;
      file["chunks"] = Json::arrayValue;
      manifest["files"].append(file);
    }
    qbv::putObject(bucket, "channels/main/manifest.json", manifest.toStyledString());
    r = tool({"sync", "main", (dir / "install").string()}, env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "\nsync: " + c.refusal.substr(6));
  }
}

// A name holding a backslash is a folder separator on Windows: the build
// would be installed there under another path. The push refuses it, naming
// it, before anything is uploaded.
TEST(VarnToolPush, RefusesANameWithABackslash) {
  struct Case {
    const char* name;
    std::string file;  // in the build folder
    std::string named;
  };
  const Case cases[] = {
      {"a file", "x\\y.txt", "x\\y.txt"},
      {"a folder", "a\\b/c.txt", "a\\b/c.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bucket = qbtest::makeBucket("qbv-push-backslash");
    const qbv::Env env = qbv::bucketEnv(bucket);
    qbtest::TempDir dir("qbv-push-backslash");
    qbtest::writeFile(dir / "build/ok.txt", "fine");
    qbtest::writeFile(dir / "build" / c.file, "content");
    for (const std::filesystem::path& pushed : {dir / "build", dir / "build" / c.file}) {
      if (pushed != dir / "build" && c.file.find('/') != std::string::npos) continue;
      auto r = tool({"push", pushed.string(), "main"}, env);
      EXPECT_EQ(r.exitCode, 1) << pushed;
      EXPECT_EQ(r.err, "push: cannot publish '" + c.named +
                           "': a backslash in a file or folder name reads as a folder separator "
                           "on Windows - rename it\n");
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(qbv::listBucket(bucket).empty()) << "nothing is uploaded";
    }
  }
}

// Names that differ only in letter case make a build that a folder
// ignoring case cannot hold: the push says so for each of them, and goes on.
TEST(VarnToolPush, WarnsOfNamesThatDifferOnlyInCase) {
  Pushed p;
  auto r = tool({"push", p.build.string(), "plain"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // no terminal: no progress either

  qbtest::writeFile(p.build / "Readme.txt", "one");
  qbtest::writeFile(p.build / "README.txt", "two");
  qbtest::writeFile(p.build / "Assets", "a file");
  qbtest::writeFile(p.build / "assets/icon.png", "a file in a folder");
  r = tool({"push", p.build.string(), "main"}, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("pushed 'main': ", 0), 0u) << r.out;
  const std::string tail =
      "' differ only in letter case - a folder that ignores case (as on Windows) cannot hold "
      "both\n";
  EXPECT_EQ(r.err, "push: warning: 'README.txt' and 'Readme.txt" + tail +
                       "push: warning: 'assets/icon.png' and 'Assets" + tail);
  // Both are published as they are.
  Json::Value manifest = qbv::getManifest(p.bucket, "main");
  std::set<std::string> paths;
  for (const auto& f : manifest["files"]) paths.insert(f["path"].asString());
  for (const char* path : {"Readme.txt", "README.txt", "Assets", "assets/icon.png"})
    EXPECT_EQ(paths.count(path), 1u) << path;
}

// On a terminal the push shows how far its upload is, in bytes of the
// build's distinct chunks, and wipes the line before the result.
TEST(VarnToolPush, ShowsItsProgressOnATerminal) {
  Pushed p;
  const qbv::ExpectedBuild e = qbv::expectedBuild(p.build);
  // script(1) gives the push a terminal and copies what it shows.
  std::vector<std::string> argv = {"script", "-qfec", "", "/dev/null"};
  std::string command = "exec";
  for (const std::string& word :
       {qbv::toolPath(), std::string("push"), p.build.string(), std::string("main")})
    command += " '" + word + "'";
  argv[2] = command;
  auto r = qbtest::run(argv, p.env);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(e.uniqueBytes) / 1048576.0);
  const std::string full =
      std::string("\r  100% (") + mib + " of " + mib + " MiB, checked or uploaded)";
  const std::size_t at = r.out.find(full);
  ASSERT_NE(at, std::string::npos) << r.out;
  // then blanked, and the result follows
  const std::size_t result = r.out.find("pushed 'main': ", at);
  ASSERT_NE(result, std::string::npos) << r.out;
  const std::string between = r.out.substr(at + full.size(), result - at - full.size());
  std::smatch blank;
  ASSERT_TRUE(std::regex_match(between, blank, std::regex(" *\r( +)\r"))) << between;
  EXPECT_GE(blank.length(1), static_cast<long>(full.size() - 1));
}

// Pushing an install folder while a sync writes into it would publish the
// file the sync has half written. The push is refused, naming that file,
// and goes through once the sync has ended.
TEST(VarnToolPush, RefusesAFolderWhileASyncWritesIntoIt) {
  const std::string bucket = qbtest::makeBucket("qbv-push-live");
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir("qbv-push-live");
  qbtest::writeFile(dir / "source/big.bin", qbtest::randomBytes(24 * 1024 * 1024 + 5, 77));
  ASSERT_EQ(tool({"push", (dir / "source").string(), "main"}, env).exitCode, 0);
  const Json::Value manifest = qbv::getManifest(bucket, "main");
  const Json::Value& chunks = manifest["files"][0]["chunks"];
  ASSERT_GE(chunks.size(), 4u);
  auto r = tool({"sign-sync", "main"}, env);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  qbv::HeldLinks links(bucket, manifest, 3);
  qbtest::writeFile(dir / "logs/descriptor.json", links.descriptor(r.out));
  const std::filesystem::path install = dir / "install";
  qbv::BackgroundTool sync(
      {"sync", "main", install.string(), "--descriptor", (dir / "logs/descriptor.json").string()},
      dir / "logs");
  ASSERT_TRUE(links.waitUntilHolding());
  ASSERT_TRUE(qbv::waitForSize(install / "big.bin.part",
                               chunks[0]["n"].asUInt64() + chunks[1]["n"].asUInt64()));

  r = tool({"push", install.string(), "copy"}, env);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "push: a sync is writing " + (install / "big.bin.part").string() +
                       " - push the folder once it has finished\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(qbv::listBucket(bucket, "channels/copy/").count("channels/copy/manifest.json"));

  links.release();
  ASSERT_EQ(sync.wait(), 0) << sync.err();
  r = tool({"push", install.string(), "copy"}, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::getManifest(bucket, "copy")["build"], manifest["build"]);
}

TEST(VarnToolPushRegister, OutcomesOfTheRegistration) {
  Pushed p;
  struct Case {
    int status;
    std::string token;
    std::string stdoutLine;  // printed after the push lines, with {url} for the address
    std::string stderrText;
  };
  const std::vector<Case> cases = {
      {201, "tok-201", "  registered Varn channel with {url}\n", ""},
      {409, "tok-409", "  channel already registered at {url}\n", ""},
      {401, "", "", "  register -> HTTP 401 (channel published, but not registered)\n"},
      {500, "tok-500", "", "  register -> HTTP 500 (channel published, but not registered)\n"},
  };
  bool first = true;
  for (const auto& c : cases) {
    qbv::RecordingServer server(c.status, "{\"error\":\"x\"}");
    std::vector<std::string> args = {"push", p.build.string(), "main", "--register", server.base()};
    if (!c.token.empty()) args.insert(args.end(), {"--register-token", c.token});
    auto r = tool(args, p.env);
    EXPECT_EQ(r.exitCode, 0) << c.status << ": " << r.err;
    // The first run publishes; the later ones find the build unchanged and
    // still register.
    EXPECT_EQ(r.out.rfind(first ? "pushed 'main'" : "'main' unchanged", 0), 0u) << r.out;
    first = false;
    std::string line = c.stdoutLine;
    if (auto at = line.find("{url}"); at != std::string::npos) line.replace(at, 5, server.base());
    if (!line.empty()) {
      EXPECT_GE(r.out.size(), line.size());
      EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << r.out;
    }
    EXPECT_EQ(r.err, c.stderrText);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u) << c.status;
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/api/channels/main?engine=varn");
    EXPECT_EQ(reqs[0].contentLength, "0");
    EXPECT_EQ(reqs[0].body, "");
    if (c.token.empty()) {
      EXPECT_FALSE(reqs[0].hasAuthorization);
    } else {
      EXPECT_EQ(reqs[0].authorization, "Bearer " + c.token);
    }
  }
}

TEST(VarnToolPushRegister, AddressFormsEnvironmentAndFailures) {
  Pushed p;
  {
    // One trailing "/" is removed for the request and kept in the message;
    // the settings may come from the environment.
    qbv::RecordingServer server(200, "{}");
    qbv::Env env = p.env;
    env["VARN_REGISTER_URL"] = server.base() + "/";
    env["VARN_REGISTER_TOKEN"] = "env-token";
    auto r = tool({"push", p.build.string(), "main"}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("  registered Varn channel with " + server.base() + "/\n"),
              std::string::npos)
        << r.out;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/channels/main?engine=varn");
    EXPECT_EQ(reqs[0].authorization, "Bearer env-token");
    EXPECT_EQ(r.out.find("env-token"), std::string::npos);
  }
  {
    // Of two trailing "/" one stays; the options replace the variables.
    qbv::RecordingServer server(200, "{}");
    qbv::Env env = p.env;
    env["VARN_REGISTER_URL"] = "http://127.0.0.1:1";
    env["VARN_REGISTER_TOKEN"] = "env-token";
    auto r = tool({"push", p.build.string(), "main", "--register", server.base() + "//",
                   "--register-token", "opt-token"},
                  env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "//api/channels/main?engine=varn");
    EXPECT_EQ(reqs[0].authorization, "Bearer opt-token");
  }
  {
    // No server at the address: reported, exit 0.
    auto r = tool({"push", p.build.string(), "main", "--register", "http://127.0.0.1:1"}, p.env);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err.rfind("  register: curl: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(" (channel published, but not registered)\n"), std::string::npos);
  }
  {
    // A failed push does not register.
    qbv::RecordingServer server(200, "{}");
    qbtest::writeFile(p.build / "app.bin", "changed");
    auto r = tool({"push", p.build.string(), "main", "--register", server.base()}, p.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(server.requests().empty());
  }
}

}  // namespace
