#include "desktop_testing.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QMessageBox>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "shell/single_instance.h"

namespace qbdesktop {

namespace {

// Reads until the head and the body length it announces are in: a head of 120 bytes with
// "Content-Length: 30" gives want = 120 + 4 + 30 = 154. Ten seconds of silence, a closed
// connection or an error end the reading early, and what has come so far is returned, possibly
// nothing.
std::string readRequest(int fd) {
  std::string request;
  char buf[65536];
  // npos is the largest size, so the loop keeps reading until the end of the head sets the real
  // length.
  std::size_t want = std::string::npos;
  while (request.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
    const std::size_t headEnd = request.find("\r\n\r\n");
    if (want == std::string::npos && headEnd != std::string::npos) {
      std::string lower = request.substr(0, headEnd);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::size_t cl = lower.find("content-length:");
      want = headEnd + 4 +
             (cl == std::string::npos ? 0 : std::strtoul(lower.c_str() + cl + 15, nullptr, 10));
    }
  }
  return request;
}

// The request with "Connection: close" in place of any connection header, so
// that one exchange is one connection on both sides.
std::string closingRequest(const std::string& request) {
  const std::size_t headEnd = request.find("\r\n\r\n");
  if (headEnd == std::string::npos) return request;
  std::string head = request.substr(0, headEnd);
  std::string out;
  std::size_t start = 0;
  // The last header line has no line break of its own in head, so its end is head.size(), and the
  // step of 2 past it ends the loop.
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The request line and the other headers pass unchanged; the comparison is on the lower-case
    // copy because header names ignore case.
    if (lower.rfind("connection:", 0) != 0) out += line + "\r\n";
    start = end + 2;
  }
  return out + "Connection: close\r\n\r\n" + request.substr(headEnd + 4);
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has gone
// into an error return; without it SIGPIPE would end the test program.
void sendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

DelayingProxy::DelayingProxy(int upstreamPort, int delayMs)
    : upstreamPort_(upstreamPort), delayMs_(delayMs) {
  fd_ = qbtest::listenOnLoopback(&port_);
  // Started last, because serve() uses fd_ at once.
  thread_ = std::thread([this] { serve(); });
}

// The accepting thread is joined first: it alone adds to workers_, so the list is final when the
// workers are joined. Workers do not look at stopping_, so destruction waits for exchanges under
// way, their delay included.
DelayingProxy::~DelayingProxy() {
  stopping_ = true;
  thread_.join();
  for (std::thread& worker : workers_) worker.join();
  ::close(fd_);
}

std::vector<std::string> DelayingProxy::requestLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

void DelayingProxy::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop request goes unnoticed when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) continue;
    workers_.emplace_back([this, fd] { handle(fd); });
  }
}

SilentServer::SilentServer() {
  fd_ = qbtest::listenOnLoopback(&port_);
  if (fd_ < 0) ADD_FAILURE() << "the silent server found no port";
  thread_ = std::thread([this] { serve(); });
}

SilentServer::~SilentServer() {
  stopping_ = true;
  thread_.join();
  hangUp();
  ::close(fd_);
}

int SilentServer::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(held_.size());
}

void SilentServer::hangUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the lock that serve() holds while it accepts, so a connection is either in held_ and
  // closed here, or is accepted later and closed there.
  hungUp_ = true;
  for (int fd : held_) ::close(fd);
  held_.clear();
}

void SilentServer::serve() {
  char buf[65536];
  while (!stopping_) {
    // Entry 0 is the listening socket and the held connections follow from 1. They are copied
    // under the lock so that poll runs without it, and held() and hangUp() need not wait out its
    // 50 ms.
    std::vector<pollfd> polled{{fd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : held_) polled.push_back({fd, POLLIN, 0});
    }
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (!(polled[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Only this thread adds to held_, and only further down, so a descriptor still listed is the
      // connection that was polled and not a reused number.
      const auto it = std::find(held_.begin(), held_.end(), polled[i].fd);
      if (it == held_.end()) continue;  // hung up meanwhile
      // What the client sends is dropped; a connection it closed goes.
      if (::recv(polled[i].fd, buf, sizeof buf, 0) <= 0) {
        ::close(polled[i].fd);
        held_.erase(it);
      }
    }
    if (!(polled[0].revents & POLLIN)) continue;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    if (hungUp_) {
      ::close(fd);
    } else {
      held_.push_back(fd);
    }
  }
}

void DelayingProxy::handle(int fd) {
  const std::string request = readRequest(fd);
  // A connection that closes or stays silent without sending a byte is not counted as a request.
  if (request.empty()) {
    ::close(fd);
    return;
  }
  const int now = ++inFlight_;
  int seen = maxInFlight_;
  // Raises the maximum without a lock. With a stored 1 and workers holding 2 and 3, if 3 is stored
  // first, the exchange for 2 fails, reloads seen as 3 and the loop ends; if 2 is first, the
  // worker with 3 tries again and stores 3.
  while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
  }
  ++requests_;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(request.substr(0, request.find("\r\n")));
  }
  const int up = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(upstreamPort_));
  std::string reply;
  // closingRequest() makes the upstream close after its answer, so the end of the stream marks the
  // end of the reply and no length need be parsed. If the connection fails, reply stays empty and
  // the client sees a close without an answer, after the same delay.
  if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    sendAll(up, closingRequest(request));
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(up, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(up);
  std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
  // Counted down before the reply goes out, so a client that sends its next request on receiving
  // this answer never appears to have two in flight.
  --inFlight_;
  sendAll(fd, reply);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

namespace detail {

ShortRootScope::ShortRootScope() {
  if (const char* old = std::getenv("TMPDIR")) {
    // Copied, because the setenv below may invalidate the pointer getenv gave.
    old_ = old;
    hadOld_ = true;
  }
  // The longest root kept: its sockets' names (a folder, a channel folder
  // and "quillbeck-" with 16 hex digits) still fit.
  constexpr std::size_t kShortRoot = 40;
  if (std::filesystem::temp_directory_path().string().size() > kShortRoot)
    ::setenv("TMPDIR", "/tmp", 1);
}

// Acts once only, so a later call cannot undo a TMPDIR set since then. A variable that was not set
// before is removed again, not left empty.
void ShortRootScope::restore() {
  if (restored_) return;
  restored_ = true;
  if (hadOld_) {
    ::setenv("TMPDIR", old_.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace detail

DesktopHome::DesktopHome() {
  std::filesystem::create_directories(configHome());
  std::filesystem::create_directories(dataHome());
  std::filesystem::create_directories(runtimeDir());
  // Access for the owner alone, as the XDG rules require of a runtime folder.
  std::filesystem::permissions(runtimeDir(), std::filesystem::perms::owner_all);
}

std::map<std::string, std::string> DesktopHome::env(const std::string& display) const {
  std::map<std::string, std::string> env = {{"XDG_CONFIG_HOME", configHome()},
                                            {"XDG_DATA_HOME", dataHome()},
                                            {"XDG_RUNTIME_DIR", runtimeDir()},
                                            {"HOME", root()},
                                            {"LOCALAPPDATA", ""},
                                            {"QUILLBECK_CONFIG_DIR", ""}};
  // With no display the offscreen platform is chosen; env(":99") gives xcb with DISPLAY set to
  // ":99".
  if (display.empty()) {
    env["QT_QPA_PLATFORM"] = "offscreen";
  } else {
    env["QT_QPA_PLATFORM"] = "xcb";
    env["DISPLAY"] = display;
  }
  return env;
}

qbtest::RunResult runClient(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  // timeout ends a client that hangs after 60 seconds and then exits with 124, so the test sees a
  // failing exit code instead of blocking.
  std::vector<std::string> argv = {"timeout", "60", clientPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return qbtest::run(argv, env);
}

QByteArray fileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

namespace {

// The answers waiting for a box that has not come yet.
QList<QPointer<QTimer>>& pendingAnswers() {
  // QPointer turns null when its timer is deleted, so answers already given may stay in the list
  // until the test ends.
  static QList<QPointer<QTimer>> pending;
  return pending;
}

// A test's answer that found no box ends with the test, so that it never
// takes a box of a later test (the tests may run in any order).
class DropPendingAnswers : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const QPointer<QTimer>& timer : pendingAnswers()) {
      if (!timer) continue;
      timer->stop();
      timer->deleteLater();
    }
    pendingAnswers().clear();
  }
};

// Initialised before main runs, so the listener is in place for the first test. gtest owns an
// appended listener and deletes it.
const bool kDropsPendingAnswers = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new DropPendingAnswers);
  return true;
}();

// Polls every 10 ms for the active modal widget until act takes it.
void actOnNextModal(const std::function<bool(QWidget*)>& act) {
  // The timer fires from the event loop of the calling thread, which includes the nested loop a
  // modal dialog runs in exec(); that is how act reaches a dialog while the test itself is
  // blocked.
  auto* timer = new QTimer;
  pendingAnswers().append(timer);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    if (act(QApplication::activeModalWidget())) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(10);
}

}  // namespace

void answerNextBox(const std::function<void(QMessageBox*)>& act) {
  actOnNextModal([act](QWidget* modal) {
    // The cast gives null both for no modal widget and for one of another kind, and the polling
    // then goes on.
    auto* box = qobject_cast<QMessageBox*>(modal);
    if (box) act(box);
    return box != nullptr;
  });
}

// A QMessageBox is a QDialog too, so this also takes message boxes.
void answerNextDialog(const std::function<void(QDialog*)>& act) {
  actOnNextModal([act](QWidget* modal) {
    auto* dialog = qobject_cast<QDialog*>(modal);
    if (dialog) act(dialog);
    return dialog != nullptr;
  });
}

void waitForReply(QNetworkReply* reply) {
  // A finished reply does not emit finished again, so without this check the loop would never
  // quit.
  if (reply->isFinished()) return;
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
}

int replyStatus(QNetworkReply* reply) {
  return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// The predicate is asked before the clock, so one that already holds returns true without waiting,
// even with a timeout of 0.
bool waitFor(const std::function<bool()>& predicate, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!predicate()) {
    // Asked once more, since it may have come true after the last look.
    if (deadline.hasExpired()) return predicate();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void saveScreenshot(QWidget* window, const std::string& name) {
  window->raise();
  window->activateWindow();
  waitFor([] { return false; }, 600);  // let the window paint
  const std::string folder = qbtest::binaryDir() + "/screens";
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/" + name;
  // Without this, a picture from an earlier run could pass the checks below when import writes
  // none.
  std::filesystem::remove(path);
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(window->winId()));
  const qbtest::RunResult r = qbtest::run({"import", "-window", id, path});
  // ASSERT leaves only this function; the calling test goes on after it.
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // "%k" prints the number of different colours in the picture; 21 passes and 20 does not.
  const qbtest::RunResult colours = qbtest::run({"identify", "-format", "%k", path});
  ASSERT_EQ(colours.exitCode, 0) << colours.err;
  EXPECT_GT(std::stoi(colours.out), 20) << name;
}

namespace {

long long steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One round: the message handed to the channel at path, and its answer (the
// connection closed) awaited until the probe stops. False when the channel
// cannot be reached.
bool oneRound(const std::string& path, const std::atomic<bool>& stopping) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that does not fit sun_path; the probe's folder is a ShortTempDir to keep
  // it short enough.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, "probe", 5, MSG_NOSIGNAL) == 5) {
    char buf[64];
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Bytes received do not count as the answer; only the end of the connection does.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) {
        answered = true;
        break;
      }
    }
  }
  ::close(fd);
  return answered;
}

}  // namespace

EventLoopProbe::EventLoopProbe() {
  auto instance = std::make_unique<SingleInstance>();
  InstanceOptions options;
  options.configPath = QString::fromStdString((folder_.path() / "cfg" / "config.json").string());
  // The channel in a runtime folder of the probe's own, whatever the test's
  // environment holds.
  const std::filesystem::path runtime = folder_.path() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
  // qgetenv returns an empty value for an unset variable as well, so this flag decides between
  // setting it back and removing it.
  const bool hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
  QString err;
  const SingleInstance::Outcome outcome = instance->acquire(options, &err);
  // Restored before the outcome is looked at, so that a failed start leaves the environment as it
  // was too.
  if (hadRuntime) {
    qputenv("XDG_RUNTIME_DIR", oldRuntime);
  } else {
    qunsetenv("XDG_RUNTIME_DIR");
  }
  if (outcome != SingleInstance::Outcome::Running) {
    ADD_FAILURE() << "the probe's channel does not listen: " << err.toStdString();
    // socket_ stays empty and no thread starts, so listening() is false and the destructor has
    // nothing to join.
    return;
  }
  // Read before the move, because instance_ is kept as a plain QObject, which has no socketPath().
  socket_ = instance->socketPath().toStdString();
  instance_ = std::move(instance);
  thread_ = std::thread([this] { run(); });
}

EventLoopProbe::~EventLoopProbe() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void EventLoopProbe::run() {
  while (!stopping_) {
    const long long began = steadyMs();
    waitingSince_ = began;
    const bool answered = oneRound(socket_, stopping_);
    waitingSince_ = 0;
    // A round that found no channel or was stopped adds neither a time nor a count.
    if (!answered) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    const int took = static_cast<int>(steadyMs() - began);
    int seen = slowest_;
    while (took > seen && !slowest_.compare_exchange_weak(seen, took)) {
    }
    ++rounds_;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int EventLoopProbe::slowestMs() const {
  // Loaded once, so that the test for 0 and the subtraction use the same value. With a slowest
  // round of 40 ms and one waiting for 900 ms, the result is 900, so a stall shows before its
  // answer arrives.
  const long long since = waitingSince_;
  const int waiting = since == 0 ? 0 : static_cast<int>(steadyMs() - since);
  return std::max(slowest_.load(), waiting);
}

// A round under way is not restarted: its time still counts from its own beginning, before the
// reset, and it adds to rounds_ when answered.
void EventLoopProbe::reset() {
  slowest_ = 0;
  rounds_ = 0;
}

std::vector<TakenFolder> takenFolderCases() {
  namespace fs = std::filesystem;
  std::vector<TakenFolder> cases = {
      {"a link to a folder",
       [](const fs::path& taken, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, taken);
       }},
      {"a file", [](const fs::path& taken, const fs::path&) { qbtest::writeFile(taken, "x"); }},
  };
  // Giving a folder to another user needs root, so other users get only the first two cases.
  if (::geteuid() == 0) {
    cases.push_back({"a folder of another user", [](const fs::path& taken, const fs::path&) {
                       fs::create_directories(taken);
                       fs::permissions(taken, fs::perms::all);
                       ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);
                     }});
  }
  return cases;
}

}  // namespace qbdesktop
