// Loading manifests through presigned links of a real S3-compatible server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "manifest_test_store.h"
#include "qbtest/qbtest.h"
#include "varn/core.h"
#include "varn/link_store.h"
#include "varn/manifest.h"
#include "varn/s3.h"
#include "varn/s3_signing.h"
#include "varn/signing.h"

namespace {

// Answers every request on a loopback port with one fixed status.
class StatusServer {
 public:
  // Loads manifests and signatures through presigned links and checks which source is used and how
  // failures are reported. The fixture uploads a signed and an unsigned manifest to a bucket, and
  // a link store is laid over an in-memory store whose contents differ from it. The build name and
  // the log of reads then tell whether the bytes came through a link. A small loopback server
  // supplies the refusal status that the S3 test server does not give.
  explicit StatusServer(int status) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks a free one on bind, and getsockname reads it
    // back for url(). The length is both input and output there.
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, status] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The way out of the loop: accept fails once the destructor has shut the socket down.
        if (c < 0) return;
        char buf[4096];
        std::string request;
        // Reads up to the blank line that ends the headers, as a request may arrive in pieces. If
        // the client stops early, the reply is sent anyway.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<std::size_t>(n));
        }
        // The length of 6 is that of "denied" and has to change along with it.
        std::string reply = "HTTP/1.1 " + std::to_string(status) +
                            " Refused\r\nContent-Length: 6\r\nConnection: close\r\n\r\ndenied";
        (void)!::write(c, reply.data(), reply.size());
        ::close(c);
      }
    });
  }
  // Shutting down comes first because it wakes a thread blocked in accept, which closing alone
  // does not do on Linux. Joining before that would wait forever.
  ~StatusServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // A thread object that is destroyed while still joinable ends the program.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class LoadManifestUrl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { varn::coreInit(); }

  // Leaves three objects in the bucket: the "stable" manifest, its signature, and an "unsigned"
  // manifest without one. The tests rely on that missing ".sig" for a link that leads to nothing.
  void SetUp() override {
    qbtest::S3Server server = qbtest::motoServer();
    config_.endpoint = server.endpoint;
    config_.region = server.region.empty() ? "us-east-1" : server.region;
    config_.bucket = qbtest::makeBucket("mfurl");
    config_.accessKey = "test";
    config_.secretKey = "test";
    std::string err;
    ASSERT_TRUE(varn::generateSigningKeyPair(keys_, &err)) << err;
    text_ = R"({"schema": 1, "channel": "stable", "build": "from-bucket", "files": []})";
    std::string sig;
    ASSERT_TRUE(varn::signDetached(keys_.secretHex, text_, sig, &err)) << err;
    upload(varn::manifestKey("stable"), text_);
    upload(varn::manifestKey("stable") + ".sig", sig);
    upload(varn::manifestKey("unsigned"), R"({"schema": 1, "channel": "unsigned"})");
  }

  // Written with boto3, not with our own provider.
  void upload(const std::string& key, const std::string& bytes) {
    // One local file is reused for each upload, so uploads have to run one after the other.
    qbtest::writeFile(dir_ / "upload", bytes);
    ASSERT_EQ(qbtest::s3util(config_.bucket, {"put", key, (dir_ / "upload").string()}), 0);
  }

  std::string link(const std::string& key) { return varn::presignGetUrl(config_, key, 300); }

  qbtest::TempDir dir_{"mfurl"};
  varn::S3Config config_;
  varn::SigningKeyPair keys_;
  std::string text_;
};

// A store of links over the bucket's store: what has a link comes through it.
std::unique_ptr<varn::StorageProvider> linkedStore(const std::string& manifestUrl,
                                                   const std::string& signatureUrl,
                                                   vtest::MemoryStore*& bucket) {
  // The returned store takes ownership; the bucket pointer is kept so that tests can fill it and
  // read its log. It must not be used after that store is gone.
  auto inner = std::make_unique<vtest::MemoryStore>();
  bucket = inner.get();
  return varn::makeLinkStore({manifestUrl, signatureUrl, {}}, std::move(inner));
}

TEST_F(LoadManifestUrl, LinksTakePrecedenceOverTheStore) {
  const std::string key = varn::manifestKey("stable");
  vtest::MemoryStore* bucket = nullptr;
  auto store = linkedStore(link(key), "", bucket);
  // A rival manifest under the same key. If the link were passed over, the build would read
  // "from-store".
  bucket->objects[key] = R"({"schema": 1, "build": "from-store"})";
  varn::Manifest m;
  std::string err;
  ASSERT_TRUE(varn::loadManifest(store.get(), "stable", "", m, &err)) << err;
  EXPECT_EQ(m.build, "from-bucket");
  // From here on the bucket pointer refers to the second store's inner one, so the empty log below
  // speaks for the signed load: neither the manifest nor the signature was asked for there.
  auto signedStore = linkedStore(link(key), link(key + ".sig"), bucket);
  ASSERT_TRUE(varn::loadManifest(signedStore.get(), "stable", keys_.publicHex, m, &err)) << err;
  EXPECT_EQ(m.build, "from-bucket");
  EXPECT_TRUE(bucket->gets.empty());
  // No bucket is needed when everything comes through links.
  auto linksOnly = varn::makeLinkStore({link(key), "", {}});
  ASSERT_TRUE(varn::loadManifest(linksOnly.get(), "stable", "", m, &err)) << err;
}

TEST_F(LoadManifestUrl, Refusals) {
  const std::string key = varn::manifestKey("stable");
  // moto's default mode accepts any link, so a refusal comes from a server of our own.
  StatusServer refusing(403);
  // An empty verifyKey loads without verification, and an empty signatureUrl means no link was
  // given. A signature link answered with "not found" counts as no signature, while one that
  // cannot be reached is an error of its own.
  struct Case {
    const char* name;
    std::string manifestUrl;
    std::string verifyKey;
    std::string signatureUrl;
    std::string message;
  } cases[] = {
      // The bucket holds a ".sig", but without its link there is no signature.
      {"no signature link", link(key), keys_.publicHex, "",
       "channel 'stable' has no signature but verification is required"},
      {"signature link to nothing", link(key), keys_.publicHex,
       link(varn::manifestKey("unsigned") + ".sig"),
       "channel 'stable' has no signature but verification is required"},
      // A signature that could not be fetched may be there: it is not called missing.
      {"signature link unreachable", link(key), keys_.publicHex, "http://127.0.0.1:1/x.sig",
       "cannot read the signature of channel 'stable': curl: "},
      {"link refused", refusing.url() + "/manifest.json", "", "", "manifest URL -> HTTP 403"},
      {"link to nothing", link(varn::manifestKey("gone")), "", "", "manifest URL -> HTTP 404"},
      {"unreachable", "http://127.0.0.1:1/manifest.json", "", "", "curl: "},
  };
  for (const auto& c : cases) {
    vtest::MemoryStore* bucket = nullptr;
    auto store = linkedStore(c.manifestUrl, c.signatureUrl, bucket);
    // Bait: falling back to the bucket for the signature would show in its log and change the
    // message.
    bucket->objects[key + ".sig"] = "a signature the link path must not use";
    varn::Manifest m;
    m.build = "untouched";
    std::string err;
    EXPECT_FALSE(varn::loadManifest(store.get(), "stable", c.verifyKey, m, &err)) << c.name;
    // Compared as a prefix because the text after "curl: " is the library's own.
    EXPECT_EQ(err.substr(0, c.message.size()), c.message) << c.name << ": " << err;
    EXPECT_EQ(m.build, "untouched") << c.name;
    EXPECT_TRUE(bucket->gets.empty()) << c.name;
  }
}

}  // namespace
