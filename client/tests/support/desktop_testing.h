// Test support for the desktop client: isolated desktop settings and
// configuration folders, a delaying proxy in front of a server, and runs of
// the real quillbeck-client program.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qbtest/qbtest.h"

class QMessageBox;
class QNetworkReply;

class QDialog;
class QObject;
class QWidget;

namespace qbdesktop {

// Saves the window as the X server shows it under <build>/screens/<name>
// (ImageMagick's import) and checks that more than one flat colour was
// drawn; the gtest failures are reported in the calling test.
void saveScreenshot(QWidget* window, const std::string& name);

// The built program.
inline std::string clientPath() { return qbtest::inBuild(QUILLBECK_CLIENT_PATH); }

// A forwarding HTTP proxy on 127.0.0.1 that holds every answer for delayMs
// before passing it on, one thread per connection, and counts how many
// requests were in flight at once.
class DelayingProxy {
 public:
  DelayingProxy(int upstreamPort, int delayMs);
  ~DelayingProxy();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int maxInFlight() const { return maxInFlight_; }
  int requestCount() const { return requests_; }
  // The request lines ("GET /api/... HTTP/1.1") in arrival order.
  std::vector<std::string> requestLines() const;

 private:
  void serve();
  void handle(int fd);
  int upstreamPort_;
  int delayMs_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// A server on 127.0.0.1 that takes every connection and never answers: it
// reads and drops what arrives, so that a request is sent in full and then
// waits for an answer that does not come. hangUp() closes every connection
// it holds, and each later one as soon as it is taken.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections taken so far.
  int connections() const { return connections_; }
  // Connections taken and not closed by hangUp().
  int held() const;
  void hangUp();

 private:
  void serve();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hungUp_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

namespace detail {
// Points TMPDIR at a short root (the temporary folder when its path is
// short, else /tmp) until restore().
class ShortRootScope {
 public:
  ShortRootScope();
  void restore();
  ShortRootScope(const ShortRootScope&) = delete;
  ShortRootScope& operator=(const ShortRootScope&) = delete;

 private:
  std::string old_;
  bool hadOld_ = false;
  bool restored_ = false;
};
}  // namespace detail

// A temporary folder of its own under a short root: a socket's path below
// it (a runtime folder, a channel folder) stays within the 107 bytes a
// socket name may have, however long TMPDIR is.
class ShortTempDir : private detail::ShortRootScope, public qbtest::TempDir {
 public:
  explicit ShortTempDir(const std::string& prefix) : qbtest::TempDir(prefix) { restore(); }
};

// Desktop-side homes of one run of the program: XDG folders of its own, so
// that settings, desktop entries, data and the instance channel stay inside.
class DesktopHome {
 public:
  DesktopHome();
  std::string root() const { return temp_.str(); }
  std::string configHome() const { return temp_.str() + "/config"; }
  std::string dataHome() const { return temp_.str() + "/data"; }
  std::string runtimeDir() const { return temp_.str() + "/run"; }
  std::string settingsFile() const { return configHome() + "/Quillbeck/Quillbeck.conf"; }
  std::string crashFolder() const { return dataHome() + "/Quillbeck/Quillbeck/crashpad"; }
  std::string desktopEntry() const { return dataHome() + "/applications/quillbeck-client.desktop"; }
  // The environment for the program (offscreen unless display is given).
  std::map<std::string, std::string> env(const std::string& display = "") const;

 private:
  ShortTempDir temp_{"qbdesk"};
};

// Runs the program to its end with a time limit.
qbtest::RunResult runClient(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env);

// The file's bytes; empty when it cannot be read.
QByteArray fileBytes(const QString& path);

// Runs act on the first modal message box that shows up from now on.
void answerNextBox(const std::function<void(QMessageBox*)>& act);
// Runs act on the first modal dialog of any kind that shows up from now on.
void answerNextDialog(const std::function<void(QDialog*)>& act);

// Waits in a local event loop until the reply has finished.
void waitForReply(QNetworkReply* reply);
// The HTTP status of a finished reply; 0 when no HTTP answer came.
int replyStatus(QNetworkReply* reply);

// Polls until the predicate holds or timeoutMs passed, keeping the Qt event
// loop of this thread running; the predicate's last value.
bool waitFor(const std::function<bool()>& predicate, int timeoutMs);

// How long the waits that window-answer tests hold at least last: long
// beside what a loaded machine or a busy disk costs the window in one go.
inline constexpr int kHeldWaitMs = 3000;

// The slowest answer allowed to the window during a wait that lasted
// lastedMs: a window that waited in its own thread would not answer for the
// whole wait; one that waits from its event loop stalls only for what the
// machine's load and disk cost it, a fraction of the wait.
constexpr int windowAnswerBoundMs(int lastedMs) { return lastedMs / 2; }

// How long the event loop of the thread that makes it takes to answer: the
// client's own single-instance channel listens on that thread (on a
// configuration folder of the probe's own), and a thread of the probe hands
// it a message again and again, each time waiting until the channel has
// taken it (it closes the connection once it read the message). The probe
// runs from its making until it is destroyed.
class EventLoopProbe {
 public:
  EventLoopProbe();
  ~EventLoopProbe();
  EventLoopProbe(const EventLoopProbe&) = delete;
  EventLoopProbe& operator=(const EventLoopProbe&) = delete;
  // Whether the channel listens (the probe measures only then).
  bool listening() const { return !socket_.empty(); }
  // The longest wait for an answer since the making or the last reset, in
  // milliseconds; a round still waiting counts with its time so far.
  int slowestMs() const;
  // How many rounds were answered since the making or the last reset.
  int rounds() const { return rounds_; }
  void reset();

 private:
  void run();
  ShortTempDir folder_{"qbprobe"};
  std::unique_ptr<QObject> instance_;
  std::string socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> slowest_{0};
  std::atomic<int> rounds_{0};
  std::atomic<long long> waitingSince_{0};  // steady clock, ms; 0: no round waits
  std::thread thread_;
};

// A per-user folder name that someone else took first: a link to a folder
// elsewhere, a file, and (when the tests run as root) a folder of another
// user open to all. make(taken, elsewhere) puts it in place.
struct TakenFolder {
  const char* what;
  std::function<void(const std::filesystem::path& taken, const std::filesystem::path& elsewhere)>
      make;
};
std::vector<TakenFolder> takenFolderCases();

}  // namespace qbdesktop
