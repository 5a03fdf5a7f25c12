// What a manifest may cost the tool in memory: one of many entries at most
// about four times its text, and one whose body never ends no more than the
// document cap. Peaks are the tool's own, measured by /usr/bin/time.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "http_test_server.h"
#include "tool_harness.h"

namespace {

// Answers every request with a body that never ends: the head and the first
// part of the body in one write, then blocks of an odd size, so that the
// pieces the client is handed fall at no round number.
class EndlessServer {
 public:
  EndlessServer() {
    fd_ = varntest::TestHttpServer::listenOn("127.0.0.1", port_, true);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Waits for the event in short steps, so that the server can always stop.
  bool ready(int fd, short event) {
    while (!stop_) {
      pollfd p{fd, event, 0};
      if (::poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }
  bool sendAll(int c, const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      if (!ready(c, POLLOUT)) return false;
      const ssize_t n =
          ::send(c, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void serve() {
    while (ready(fd_, POLLIN)) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char head[4096];
      if (ready(c, POLLIN) && ::read(c, head, sizeof head) > 0) {
        const std::string block(10007, 'x');
        if (sendAll(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + block)) {
          while (sendAll(c, block)) {
          }
        }
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the tool under /usr/bin/time; peak receives its peak resident memory
// in KiB (-1 when none was printed).
qbtest::RunResult measured(const std::vector<std::string>& args, long& peak,
                           const qbv::Env& env = qbv::cleanEnv()) {
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "peak-kib %M", qbv::toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  qbtest::RunResult r = qbtest::run(argv, env);
  const std::string tag = "peak-kib ";
  const auto at = r.err.rfind(tag);
  peak = at == std::string::npos ? -1 : std::stol(r.err.substr(at + tag.size()));
  return r;
}

std::string hashOf(std::uint64_t n) {
  static const char* digits = "0123456789abcdef";
  std::string h(64, '0');
  for (char& c : h) {
    n = n * 6364136223846793005ull + 1442695040888963407ull;
    c = digits[(n >> 60) & 15];
  }
  return h;
}

// A manifest without blanks (the densest text a store could send) of files
// with 1 to 8 chunks each, about bytes long.
std::string denseManifest(std::size_t bytes, std::size_t& files) {
  std::string text = "{\"build\":\"\",\"channel\":\"main\",\"files\":[";
  files = 0;
  std::uint64_t chunk = 0;
  while (text.size() < bytes) {
    if (files != 0) text += ',';
    text += "{\"chunks\":[";
    const std::size_t chunks = 1 + files % 8;
    for (std::size_t c = 0; c < chunks; ++c) {
      if (c != 0) text += ',';
      text += "{\"h\":\"" + hashOf(++chunk) + "\",\"n\":1}";
    }
    text +=
        "],\"path\":\"d/f" + std::to_string(files) + "\",\"size\":" + std::to_string(chunks) + "}";
    ++files;
  }
  return text + "],\"schema\":1}";
}

TEST(ManifestSize, AManifestOfManyEntriesCostsAtMostFourTimesItsText) {
  std::size_t files = 0;
  const std::string text = denseManifest(48u << 20, files);
  qbv::RecordingServer server(200, text);
  qbtest::TempDir dir("qbv-manifest-size");
  long peak = -1;
  auto r = measured({"verify", "main", (dir / "install").string(), "--quick", "--manifest-url",
                     server.base() + "/manifest.json"},
                    peak);
  // Every file was read, and none is there.
  EXPECT_NE(r.out.find(": " + std::to_string(files) + " file(s), 0 ok, " + std::to_string(files) +
                       " missing"),
            std::string::npos)
      << r.out << r.err;
  ASSERT_GT(peak, 0) << r.err;
  EXPECT_LE(peak, static_cast<long>(4 * text.size() / 1024))
      << "peak " << peak / 1024 << " MiB for " << text.size() / 1048576 << " MiB of text";
}

// A sync over an install that holds every file already (a re-sync) reads
// and indexes every file as well as the manifest: of a dense manifest of a
// large install of small files, that too costs at most about four times its
// text.
TEST(ManifestSize, AResyncOfADenseManifestCostsAtMostFourTimesItsText) {
  qbtest::TempDir dir("qbv-resync-size");
  const std::filesystem::path install = dir / "install";
  // 60,000 files of 600 contents, in folders as a large install has them
  constexpr int kFiles = 60000;
  for (int i = 0; i < kFiles; ++i) {
    const std::filesystem::path file =
        install / ("assets-" + std::to_string(i / 5000)) /
        ("package-of-textures-and-sounds-" + std::to_string(i / 100)) /
        ("generated-resource-file-number-" + std::to_string(i) + ".dat");
    if (i % 100 == 0) std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << "content " << i % 600 << " of the install\n";
  }
  auto r =
      qbv::tool({"chunk", install.string(), (dir / "manifest.json").string()}, qbv::cleanEnv());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // the same manifest without blanks
  Json::StreamWriterBuilder dense;
  dense["indentation"] = "";
  const std::string text =
      Json::writeString(dense, qbv::parseJsonText(qbtest::readFile(dir / "manifest.json")));
  qbv::RecordingServer server(200, text);

  long peak = -1;
  r = measured(
      {"sync", "main", install.string(), "--manifest-url", server.base() + "/manifest.json"}, peak,
      qbv::bucketEnv("not-asked"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find(": " + std::to_string(kFiles) + " file(s), " + std::to_string(kFiles) +
                       " chunk(s) reused locally, 0 downloaded"),
            std::string::npos)
      << r.out;
  ASSERT_GT(peak, 0) << r.err;
  EXPECT_LE(peak, static_cast<long>(4 * text.size() / 1024))
      << "peak " << peak / 1024 << " MiB for " << text.size() / 1048576 << " MiB of text";
}

TEST(ManifestSize, AnEndlessManifestIsRefusedAtTheCapWithBoundedMemory) {
  EndlessServer endless;
  qbtest::TempDir dir("qbv-manifest-size");
  long peak = -1;
  auto r = measured({"sync", "main", (dir / "install").string(), "--dry-run", "--manifest-url",
                     endless.base() + "/manifest.json"},
                    peak);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("curl: answer larger than 268435456 bytes"), std::string::npos) << r.err;
  ASSERT_GT(peak, 0) << r.err;
  // The body held at most the cap (256 MiB), with room for the program itself.
  EXPECT_LE(peak, (256 + 48) * 1024L) << "peak " << peak / 1024 << " MiB";
}

}  // namespace
