// A push and a deleting gc that lose sight of each other: a machine that
// sleeps in the middle of either, a removal the store applies after the gc
// stopped waiting for its answer, and an object under gc/ that is no mark.
// The real tool against the S3 server, with stand-ins between them that hold,
// drop or re-date what passes, and clocks that jump as a suspend makes them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>

#include "held_forward.h"
#include "held_sync.h"
#include "tool_harness.h"

namespace {

using qbv::chunksMissingFor;
using qbv::tool;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::string chunkKey(const std::string& h) { return "chunks/" + h.substr(0, 2) + "/" + h; }

// The clocks of a tool run under the clock-jump library (testing/clock_jump):
// what they have been moved by, written where the library reads it.
class JumpingClocks {
 public:
  explicit JumpingClocks(fs::path file) : file_(std::move(file)) { save(); }

  // The environment that runs the tool with these clocks.
  qbv::Env env(qbv::Env base) const {
    base["LD_PRELOAD"] = QBV_CLOCK_JUMP_PATH;
    base["QB_CLOCK_JUMP_FILE"] = file_.string();
    base["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    return base;
  }

  // The machine stayed awake while `passed` went by.
  void awake(milliseconds passed) {
    monotonic_ += passed;
    boot_ += passed;
    save();
  }

  // The machine of a program stopped (SIGSTOP) `stood` ago slept for
  // `slept`: its monotonic clock counts none of it, its boot-time clock all.
  void slept(milliseconds slept, milliseconds stood) {
    monotonic_ -= stood;
    boot_ += slept - stood;
    save();
  }

 private:
  // Written in place and whole, in one write of a fixed length: the library
  // keeps the file open and reads it on every call.
  void save() const {
    char text[64];
    const int n = std::snprintf(text, sizeof text, "%20lld %20lld\n",
                                static_cast<long long>(monotonic_.count()),
                                static_cast<long long>(boot_.count()));
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << file_;
    EXPECT_EQ(::pwrite(fd, text, static_cast<std::size_t>(n), 0), n);
    ::close(fd);
  }

  fs::path file_;
  milliseconds monotonic_{0};
  milliseconds boot_{0};
};

// A program stopped as its machine is suspended, and woken again.
class Suspended {
 public:
  Suspended(pid_t pid, JumpingClocks& clocks) : pid_(pid), clocks_(clocks) {
    EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    since_ = Clock::now();
  }
  // Wakes it as though it slept for `slept`.
  void wake(milliseconds slept) {
    clocks_.slept(slept, std::chrono::duration_cast<milliseconds>(Clock::now() - since_));
    EXPECT_EQ(::kill(pid_, SIGCONT), 0);
  }

 private:
  pid_t pid_;
  JumpingClocks& clocks_;
  Clock::time_point since_;
};

// A bucket whose chunks a deleting gc takes for garbage: the build folder
// was pushed as "old", which was deleted; and one more unused chunk object,
// which sorts before all of them, so that a gc's first removal is of a chunk
// no build of this test uses.
struct GarbageBucket {
  const std::string bucket;
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir;
  const std::string first = chunkKey(std::string(64, '0'));
  std::set<std::string> hashes;  // of the build

  explicit GarbageBucket(const std::string& name) : bucket(qbtest::makeBucket(name)), dir(name) {
    qbv::writeBuildTree(dir / "build");
    EXPECT_EQ(tool({"push", (dir / "build").string(), "old"}, env).exitCode, 0);
    hashes = qbv::manifestHashes(qbv::getManifest(bucket, "old"));
    EXPECT_EQ(tool({"channel", "delete", "old"}, env).exitCode, 0);
    qbv::putObject(bucket, first, "a chunk nothing uses");
  }

  void expectMainSyncsWhole(const std::string& into) {
    auto r = tool({"sync", "main", (dir / into).string()}, env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qbv::compareTrees(dir / "build", dir / into), "");
  }
};

// A bucket whose channel "base" holds the build folder, or all of it but
// its largest file: a push of the build then finds chunks present and looks
// for gcs under way.
struct BaseChannel {
  const std::string bucket;
  const qbv::Env env = qbv::bucketEnv(bucket);
  qbtest::TempDir dir;

  BaseChannel(const std::string& name, bool whole) : bucket(qbtest::makeBucket(name)), dir(name) {
    qbv::writeBuildTree(dir / "build", 1);
    qbv::writeBuildTree(dir / "base", 1);
    if (!whole) fs::remove(dir / "base/app.bin");
    EXPECT_EQ(tool({"push", (dir / "base").string(), "base"}, env).exitCode, 0);
  }
};

// A listing page with the times of the objects whose keys match keyPattern
// moved back by seconds.
std::string datedBack(const std::string& page, const std::string& keyPattern, long seconds) {
  const std::regex listed("(<Key>" + keyPattern +
                          "</Key><LastModified>)([0-9-]+T[0-9:]+)(\\.[0-9]+)?Z");
  std::string out;
  std::string rest = page;
  std::smatch m;
  while (std::regex_search(rest, m, listed)) {
    std::tm when{};
    ::strptime(m[2].str().c_str(), "%Y-%m-%dT%H:%M:%S", &when);
    const std::time_t earlier = ::timegm(&when) - seconds;
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", ::gmtime_r(&earlier, &when));
    out += m.prefix().str() + m[1].str() + text;
    rest = m.suffix().str();
  }
  return out + rest;
}

// A stand-in between a tool and the S3 server that passes everything on and
// dates back, in the listings it passes, the objects whose keys match
// keyPattern: to the tool, the store's clock has moved on since they were
// written.
class DatedBack {
 public:
  DatedBack(std::string upstream, std::string keyPattern, long seconds)
      : server_(
            [upstream = std::move(upstream), keyPattern = std::move(keyPattern),
             seconds](const varntest::HttpRequest& r) {
              varntest::HttpResponse answer = varntest::forwardRequest(upstream, r);
              if (r.method == "GET" && r.target.find("list-type=2") != std::string::npos)
                answer.body = datedBack(answer.body, keyPattern, seconds);
              return answer;
            },
            "127.0.0.1", true) {}
  std::string base() const { return server_.base(); }

 private:
  varntest::TestHttpServer server_;
};

bool isDeleteOf(const varntest::HttpRequest& r, const std::string& key) {
  return r.method == "DELETE" && qbv::endsWith(qbv::pathOf(r), "/" + key);
}

// A deleting gc on a laptop that is suspended in the middle of its run, for
// 34 seconds, just as it removes its first chunk. A push on another machine
// that reuses the chunks the gc decided to remove waits for it, takes it for
// stopped once its mark has stood still for 30 seconds, and publishes. When
// the laptop wakes, the gc counts the time it slept, reads the bucket again
// before it removes anything more, and keeps the chunks of the push's
// manifest: the channel syncs whole.
TEST(VarnToolCoordination, AGcWhoseMachineSleptReadsAgainBeforeItRemovesMore) {
  GarbageBucket g("qbv-co-gcsleep");
  JumpingClocks gcClocks(g.dir / "gc-clocks");
  JumpingClocks pushClocks(g.dir / "push-clocks");

  qbv::HeldForward hold(
      g.env.at("VARN_S3_ENDPOINT"),
      [&](const varntest::HttpRequest& r) { return isDeleteOf(r, g.first); }, true);
  qbv::Env throughHold = g.env;
  throughHold["VARN_S3_ENDPOINT"] = hold.base();
  fs::create_directories(g.dir / "gc-logs");
  qbv::BackgroundTool gc({"gc", "--delete", "--grace", "0"}, g.dir / "gc-logs",
                         gcClocks.env(throughHold));
  ASSERT_TRUE(hold.waitUntilHolding()) << gc.err();
  Suspended laptop(gc.pid(), gcClocks);

  fs::create_directories(g.dir / "push-logs");
  qbv::BackgroundTool push({"push", (g.dir / "build").string(), "main"}, g.dir / "push-logs",
                           pushClocks.env(g.env));
  ASSERT_TRUE(qbv::waitUntil([&] {
    return push.ended() || qbv::fileHolds(g.dir / "push-logs/err", "push: a gc is removing chunks");
  }));
  // The push's machine stays awake while the laptop sleeps.
  pushClocks.awake(milliseconds(34000));
  ASSERT_EQ(push.wait(), 0) << push.err();
  EXPECT_NE(push.err().find("has not rewritten its mark for "), std::string::npos) << push.err();
  EXPECT_NE(push.out().find("pushed 'main': "), std::string::npos) << push.out();

  laptop.wake(milliseconds(34000));
  hold.release();
  ASSERT_EQ(gc.wait(), 0) << gc.err();
  EXPECT_EQ(gc.out().rfind("  deleted " + g.first + " (", 0), 0u) << gc.out();
  EXPECT_EQ(qbv::countLinesStartingWith(gc.out(), "  deleted "), 1) << gc.out();
  EXPECT_EQ(chunksMissingFor(g.bucket, "main"), "");
  g.expectMainSyncsWhole("install");
}

// A push on a laptop that is suspended for more than an hour between the
// upload of its chunks and its manifest. Meanwhile a deleting gc elsewhere
// finds the push's record not renewed for an hour (the store's clock has
// moved on: a stand-in dates the record back) and removes the chunks the
// push uploaded. When the laptop wakes, the push counts the time it slept:
// it writes no manifest and says to push again, which publishes the build
// whole.
TEST(VarnToolCoordination, APushWhoseMachineSleptOverAnHourPublishesNothing) {
  // Part of the build is in the bucket already.
  BaseChannel b("qbv-co-pushsleep", false);

  JumpingClocks pushClocks(b.dir / "push-clocks");
  qbv::HeldForward hold(
      b.env.at("VARN_S3_ENDPOINT"),
      [](const varntest::HttpRequest& r) {
        return r.method == "GET" && r.target.find("prefix=gc%2F") != std::string::npos;
      },
      true);
  qbv::Env throughHold = b.env;
  throughHold["VARN_S3_ENDPOINT"] = hold.base();
  fs::create_directories(b.dir / "push-logs");
  qbv::BackgroundTool push({"push", (b.dir / "build").string(), "main"}, b.dir / "push-logs",
                           pushClocks.env(throughHold));
  ASSERT_TRUE(hold.waitUntilHolding()) << push.err();
  Suspended laptop(push.pid(), pushClocks);
  ASSERT_EQ(qbv::listBucket(b.bucket, "pushes/").size(), 1u);

  // The gc elsewhere sees the bucket an hour and more later: the push's
  // record is dated back two hours in the listings it gets.
  DatedBack later(b.env.at("VARN_S3_ENDPOINT"), "pushes/[^<]*", 7200);
  qbv::Env elsewhere = b.env;
  elsewhere["VARN_S3_ENDPOINT"] = later.base();
  auto r = tool({"gc", "--delete", "--grace", "0"}, elsewhere);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("gc: 1 record(s) of pushes not renewed for an hour"), std::string::npos)
      << r.out;
  ASSERT_GT(qbv::countLinesStartingWith(r.out, "  deleted chunks/"), 0) << r.out;

  laptop.wake(milliseconds(3700 * 1000));
  hold.release();
  EXPECT_EQ(push.wait(), 1) << push.out();
  EXPECT_EQ(push.out(), "");
  EXPECT_NE(push.err().find("push: the store took no renewal of this push's record for "),
            std::string::npos)
      << push.err();
  EXPECT_NE(push.err().find(" - a gc may have taken the chunks it uploaded for garbage; push "
                            "again\n"),
            std::string::npos)
      << push.err();
  EXPECT_FALSE(qbv::listBucket(b.bucket, "channels/").count("channels/main/manifest.json"));

  // As the message says: push again.
  r = tool({"push", (b.dir / "build").string(), "main"}, b.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(chunksMissingFor(b.bucket, "main"), "");
  r = tool({"sync", "main", (b.dir / "install").string()}, b.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(qbv::compareTrees(b.dir / "build", b.dir / "install"), "");
}

// Between the gc and the store: the first removal of `key` is taken from
// the gc and its connection closed without an answer, as when the store's
// answer is lost; the store gets it only when the test applies it. Every
// other request passes on.
class LateRemoval {
 public:
  LateRemoval(std::string upstream, std::string key)
      : upstream_(std::move(upstream)),
        key_(std::move(key)),
        server_([this](const varntest::HttpRequest& r) { return answer(r); }, "127.0.0.1", true) {}

  std::string base() const { return server_.base(); }
  bool waitUntilTaken() {
    return qbv::waitUntil([&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return taken_.has_value();
    });
  }
  // The store applies the removal now; its status.
  int apply() {
    std::lock_guard<std::mutex> lock(mutex_);
    return varntest::forwardRequest(upstream_, *taken_).status;
  }

 private:
  varntest::HttpResponse answer(const varntest::HttpRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!taken_ && isDeleteOf(r, key_)) {
        taken_ = r;
        return {0, {}, ""};  // no answer at all
      }
    }
    return varntest::forwardRequest(upstream_, r);
  }

  const std::string upstream_;
  const std::string key_;
  std::mutex mutex_;
  std::optional<varntest::HttpRequest> taken_;
  varntest::TestHttpServer server_;
};

// A deleting gc whose removal of a chunk gets no answer (the connection
// breaks) while the store applies it later. The gc keeps its mark standing
// and says the removal may still be applied; a push that reuses that chunk
// waits for it. The store applies the removal; the gc sees the chunk gone
// and ends, saying so; the push puts the chunk back and publishes, and the
// channel syncs whole. A gc run again, as the message says, removes nothing
// the channel uses.
TEST(VarnToolCoordination, ARemovalAppliedLateKeepsPushesWaitingUntilItLands) {
  GarbageBucket g("qbv-co-late");
  ASSERT_FALSE(g.hashes.empty());
  const std::string chunk = chunkKey(*g.hashes.begin());
  LateRemoval late(g.env.at("VARN_S3_ENDPOINT"), chunk);
  qbv::Env throughLate = g.env;
  throughLate["VARN_S3_ENDPOINT"] = late.base();
  fs::create_directories(g.dir / "gc-logs");
  qbv::BackgroundTool gc({"gc", "--delete", "--grace", "0"}, g.dir / "gc-logs", throughLate);
  ASSERT_TRUE(late.waitUntilTaken()) << gc.err();

  fs::create_directories(g.dir / "push-logs");
  qbv::BackgroundTool push({"push", (g.dir / "build").string(), "main"}, g.dir / "push-logs",
                           g.env);
  ASSERT_TRUE(qbv::waitUntil([&] {
    return push.ended() || qbv::fileHolds(g.dir / "push-logs/err",
                                          "got no answer to a removal that the store "
                                          "may still apply - waiting while its mark "
                                          "stands");
  }));
  EXPECT_EQ(late.apply(), 204);

  ASSERT_EQ(push.wait(), 0) << push.err();
  EXPECT_NE(push.out().find(" already present, 1 uploaded"), std::string::npos) << push.out();
  EXPECT_EQ(gc.wait(), 1) << gc.out();
  const std::string err = gc.err();
  EXPECT_NE(err.find("gc: the removal of " + chunk + " got no answer ("), std::string::npos) << err;
  EXPECT_NE(err.find(") - the store may still apply it: this gc keeps its mark for up to 180 s "
                     "so that pushes wait, then stops\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" - the store gave no answer to this removal but has applied it since; gc "
                     "kept its mark until then and stops here - run gc again\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(qbv::listBucket(g.bucket, "gc/").empty());
  EXPECT_EQ(chunksMissingFor(g.bucket, "main"), "");
  g.expectMainSyncsWhole("install");

  auto r = tool({"gc", "--delete", "--grace", "0"}, g.env);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(chunksMissingFor(g.bucket, "main"), "");
  g.expectMainSyncsWhole("install-2");
}

// An object under gc/ that is no gc mark (a note someone left there),
// written ten minutes ago by the store's clock (a stand-in dates it back):
// a push that reuses chunks names it and passes it over at once, instead of
// waiting two minutes for it to go.
TEST(VarnToolCoordination, AStrayObjectUnderGcIsJudgedByItsAge) {
  BaseChannel b("qbv-co-stray", true);
  qbv::putObject(b.bucket, "gc/notes.txt", "which gc runs when");

  DatedBack dated(b.env.at("VARN_S3_ENDPOINT"), "gc/notes\\.txt", 600);
  qbv::Env throughDated = b.env;
  throughDated["VARN_S3_ENDPOINT"] = dated.base();
  auto r = tool({"push", (b.dir / "build").string(), "main"}, throughDated);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("push: gc/notes.txt is no gc mark this tool can read, and it has not "
                       "changed for "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" s - passing it over (remove it if nothing of yours keeps it)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
  EXPECT_EQ(qbv::getObject(b.bucket, "gc/notes.txt"), "which gc runs when");
}

}  // namespace
