/*
 * Gives each local test a private world and the tools to drive it. Setting up points HOME, TMPDIR
 * and PATH at temporary folders, puts a fake docker first on PATH, reserves loopback ports and
 * stores them in the settings; tearing down ends the fake environment and puts the variables back.
 * In between, tests build a window, press its demo controls or run the setup dialog through
 * helpers that wait, and then read what the fake docker wrote to its state folder. The process
 * environment, QSettings and that folder are the shared state, so the helpers need the setup
 * first. A small IPv6 server can also occupy a port at ::1.
 */
#include "local_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <filesystem>
#include <stdexcept>

#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "quillbeck/config.h"

namespace qblocal {

namespace fs = std::filesystem;

QString buildProgramDir() { return QString::fromStdString(qbtest::binaryDir()) + "/client"; }

QString quillbeckdPath() {
  return QString::fromStdString(qbtest::binaryDir()) + "/server/quillbeckd";
}

void LocalTest::SetUp() {
  QSettings().clear();
  // Saved before the first qputenv. qgetenv gives a null QByteArray for an unset variable, which
  // is how TearDown tells unset from empty for TMPDIR.
  oldPath_ = qgetenv("PATH");
  oldHome_ = qgetenv("HOME");
  oldTmp_ = qgetenv("TMPDIR");
  qputenv("HOME", QByteArray::fromStdString(home_.str()));
  // A temporary folder of this test's own: the tests look for staging
  // folders left behind, and other tests stage theirs at the same time.
  fs::create_directories(home_.path() / "tmp");
  qputenv("TMPDIR", QByteArray::fromStdString((home_.path() / "tmp").string()));
  // The stand-in answers to the name "docker", first on PATH.
  const fs::path bin = docker_.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(docker_.path() / "state");
  // The interpreter itself, not a version manager's shim, without
  // site-packages (-S; the stand-in loads them where it needs them): each
  // docker call starts a fresh interpreter, and the probes have seconds, not
  // more.
  static const std::string python = [] {
    // Runs once per process, in the first SetUp and before PATH changes. Python's output ends in a
    // newline, so "/usr/bin/python3\n" becomes "/usr/bin/python3"; empty output falls back to the
    // bare name.
    const qbtest::RunResult r = qbtest::run({"python3", "-c", "import sys; print(sys.executable)"});
    std::string path = r.out;
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    return path.empty() ? std::string("python3") : path;
  }();
  // "$@" hands each argument on unsplit, so "docker ps -a" runs the Python script with "ps" and
  // "-a". The exec replaces the shell, leaving no extra process between caller and script.
  qbtest::writeFile(bin / "docker", "#!/bin/sh\nexec '" + python + "' -S '" + qbtest::sourceDir() +
                                        "/client/tests/local/docker_standin.py' \"$@\"\n");
  fs::permissions(bin / "docker", fs::perms::owner_all);
  qputenv("PATH", QByteArray::fromStdString(bin.string()) + ":" + oldPath_);
  qputenv("QB_DOCKER_STATE", QByteArray::fromStdString((docker_.path() / "state").string()));
  qputenv("QB_STANDIN_QUILLBECKD", quillbeckdPath().toUtf8());
  // All three sockets stay open together, so the three port numbers differ from each other.
  serverPort_ = holdLoopbackPort();
  s3Port_ = holdLoopbackPort();
  viewPort_ = holdLoopbackPort();
  QSettings settings;
  settings.setValue("fennick/serverPort", serverPort_);
  settings.setValue("fennick/s3Port", s3Port_);
  settings.setValue("fennick/storageViewPort", viewPort_);
  // Removes what an earlier test may have left in these folders.
  QDir(fennickBundleDir()).removeRecursively();
  QDir(fennickDemoBuildDir()).removeRecursively();
}

int LocalTest::holdLoopbackPort() {
  // Bound with SO_REUSEADDR and never listening: a server of the test that
  // binds the port with SO_REUSEADDR (quillbeckd, the stand-ins) still can,
  // while the kernel hands the port to no other socket - not to this
  // fixture's next port, nor to another test's server - until TearDown.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("cannot make a socket");
  const int on = 1;
  // The port stays 0, which makes the kernel pick a free one at bind; getsockname then reads back
  // the number chosen.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The first failing call skips the rest. The descriptor is closed here because it is not in
  // heldPorts_ yet, so TearDown would not close it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot hold a loopback port");
  }
  heldPorts_.push_back(fd);
  return ntohs(address.sin_port);
}

void LocalTest::TearDown() {
  // A Docker question still on its way ends with this test: it must not
  // reach the next test's stand-in.
  QThreadPool::globalInstance()->waitForDone(30000);
  downEnvironment();
  QSettings().clear();
  // Closed only after the environment is down, so the numbers stay reserved while its servers may
  // still be running.
  for (const int fd : heldPorts_) ::close(fd);
  heldPorts_.clear();
  qputenv("PATH", oldPath_);
  qputenv("HOME", oldHome_);
  if (oldTmp_.isNull()) {
    qunsetenv("TMPDIR");
  } else {
    qputenv("TMPDIR", oldTmp_);
  }
}

std::unique_ptr<MainWindow> LocalTest::makeWindow() {
  auto window = std::make_unique<MainWindow>(&scheduler_, &reconciler_);
  window->local()->programs().setFolder(buildProgramDir());
  return window;
}

// Each line of the file is one JSON object, returned in file order. A missing file means no
// recorded calls and gives an empty list; the empty piece after the last newline is skipped.
std::vector<DockerCall> LocalTest::calls() const {
  std::vector<DockerCall> out;
  QFile file(QString::fromStdString((docker_.path() / "state/calls.jsonl").string()));
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    const QJsonObject call = QJsonDocument::fromJson(line).object();
    DockerCall c;
    for (const QJsonValue& v : call.value("args").toArray()) c.args.append(v.toString());
    c.cwd = call.value("cwd").toString();
    for (const QJsonValue& v : call.value("env").toArray()) c.env.append(v.toString());
    out.push_back(c);
  }
  return out;
}

// Read like calls(), except that each line is a bare JSON array of arguments.
std::vector<QStringList> LocalTest::containerArgs() const {
  std::vector<QStringList> out;
  QFile file(QString::fromStdString((docker_.path() / "state/container_args.jsonl").string()));
  if (!file.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : file.readAll().split('\n')) {
    if (line.trimmed().isEmpty()) continue;
    QStringList args;
    for (const QJsonValue& v : QJsonDocument::fromJson(line).array()) args.append(v.toString());
    out.push_back(args);
  }
  return out;
}

void LocalTest::askDocker(MainWindow& window) const {
  // Asked while an answer is on its way, the page asks again once it comes:
  // when it asks no more, the answer shown was asked for after this call.
  DemoEnvironment* demo = window.local()->demo();
  demo->refreshDockerStatus();
  // Without this check, a refresh that never began would satisfy the wait below at once, with the
  // old answer still showing.
  ASSERT_TRUE(demo->checkingDocker());
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !demo->checkingDocker(); }, 30000));
}

QWidget* LocalTest::demoPage(MainWindow& window) const {
  if (auto* page = window.findChild<QWidget*>("fennickPage")) return page;
  QWidget* page = window.local()->demo()->buildPage();
  // Makes the window own the page and lets lookups that start at the window, such as demoLog's,
  // reach the widgets in it.
  page->setParent(&window);
  return page;
}

QString demoLog(const QObject& window) {
  return named<QPlainTextEdit>(window, "fennickLog")->toPlainText();
}

void LocalTest::waitUntilIdle(MainWindow& window) const {
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window.local()->demo()->busy(); }, 30000));
}

// The page has to exist before its button can be looked up, and the Docker answer has to be in
// before the button is judged. The enabled check matters because click() on a disabled button does
// nothing. A failed ASSERT in a helper leaves only that helper, not its caller.
void LocalTest::startEnvironment(MainWindow& window) const {
  demoPage(window);
  askDocker(window);
  QPushButton* start = named(window, "fennickStartButton");
  ASSERT_TRUE(start->isEnabled());
  start->click();
  waitUntilIdle(window);
}

// Removing a file that isn't there is no error. Only the call record goes; the container arguments
// stay.
void LocalTest::clearCalls() const { fs::remove(docker_.path() / "state/calls.jsonl"); }

// A switch is a file in the state folder: on creates it, off deletes it, and turning off one that
// was never on is harmless.
void LocalTest::setSwitch(const QString& name, bool on) const {
  const fs::path file = docker_.path() / "state" / name.toStdString();
  if (on) {
    qbtest::writeFile(file, "on");
  } else {
    fs::remove(file);
  }
}

// Runs the script by its path and passes the state folder explicitly, so it relies on neither the
// "docker" name nor the variable set in SetUp.
void LocalTest::downEnvironment() const {
  qbtest::run({(fs::path(qbtest::sourceDir()) / "client/tests/local/docker_standin.py").string(),
               "compose", "-p", "fennick", "down", "-v"},
              {{"QB_DOCKER_STATE", (docker_.path() / "state").string()}});
}

QString LocalTest::standinDataDir() const {
  return QString::fromStdString((docker_.path() / "state/volumes/quillbeck-data").string());
}

QString LocalTest::demoToken() const {
  return quillbeck::findServer(quillbeck::loadConfig(), fennickServerUrl())
      .value("token")
      .toString();
}

// Relies on the labels coming in pairs, a mark and then its text, so marks[k] belongs to texts[k].
// With five labels, the pairs 0-1 and 2-3 are read and the last is left out. The dialog must have
// a button box with both Close and Cancel.
SetupOutcome readSetupDialog(QDialog* dialog) {
  SetupOutcome outcome;
  const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
  for (int i = 0; i + 1 < labels.size(); i += 2) {
    outcome.marks.append(labels[i]->text());
    outcome.texts.append(labels[i + 1]->text());
  }
  auto* box = dialog->findChild<QDialogButtonBox*>();
  outcome.closeEnabled = box->button(QDialogButtonBox::Close)->isEnabled();
  outcome.cancelEnabled = box->button(QDialogButtonBox::Cancel)->isEnabled();
  return outcome;
}

// The answering callbacks are armed before setUpDemo() runs, so they are in place when a dialog
// opens. With answerExisting set, a message box is expected first and the setup dialog is watched
// only once the matching button is found. If no dialog is read, the default outcome is returned.
SetupOutcome LocalTest::runSetup(MainWindow& window, const QString& answerExisting) {
  auto outcome = std::make_shared<SetupOutcome>();
  auto watchDialog = [outcome] {
    qbdesktop::answerNextDialog([outcome](QDialog* dialog) {
      QPointer<QDialog> guard(dialog);
      // Has no parent, so it outlives the dialog and can notice through the QPointer that the
      // dialog is gone. It frees itself with deleteLater because it is still inside its own
      // signal.
      auto* poll = new QTimer;
      auto* started = new QElapsedTimer;
      started->start();
      QObject::connect(poll, &QTimer::timeout, [guard, poll, started, outcome] {
        if (!guard) {
          poll->stop();
          poll->deleteLater();
          delete started;
          return;
        }
        auto* box = guard->findChild<QDialogButtonBox*>();
        // An enabled Close button marks the end of the setup. After 240 seconds the dialog is read
        // and dismissed anyway, ahead of the 300-second wait below.
        if (!box->button(QDialogButtonBox::Close)->isEnabled() && started->elapsed() < 240000) {
          return;
        }
        poll->stop();
        poll->deleteLater();
        delete started;
        *outcome = readSetupDialog(guard);
        guard->reject();
      });
      poll->start(50);
    });
  };
  if (answerExisting.isEmpty()) {
    watchDialog();
  } else {
    qbdesktop::answerNextBox([answerExisting, watchDialog](QMessageBox* box) {
      for (QAbstractButton* button : box->buttons()) {
        // The text must match exactly, including any "&" that marks a shortcut.
        if (button->text() == answerExisting) {
          // Armed before the click, since the click may lead straight to the setup dialog.
          watchDialog();
          button->click();
          return;
        }
      }
      box->reject();
    });
  }
  window.local()->wizard()->setUpDemo();
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(
      qbdesktop::waitFor([&] { return !window.local()->wizard()->isSettingUpDemo(); }, 300000));
  return *outcome;
}

Ipv6Squatter::Ipv6Squatter(int port) {
  fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  // Any failure, such as a machine without IPv6, leaves listening_ false and starts no thread
  // instead of throwing.
  listening_ = fd_ >= 0 &&
               ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
               ::listen(fd_, 64) == 0;
  if (listening_) thread_ = std::thread([this] { serve(); });
}

Ipv6Squatter::~Ipv6Squatter() {
  // The order matters: the flag ends the loop, the join waits for the thread, and only then is the
  // descriptor it polls closed.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> Ipv6Squatter::requests() const {
  std::lock_guard<std::mutex> held(mutex_);
  return requests_;
}

void Ipv6Squatter::serve() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms limit lets the loop look at stopping_ again when no client comes.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::string head;
    char buffer[16384];
    // A request head can arrive in several pieces, so reading goes on until the blank line, a
    // closed connection or two seconds of silence.
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd c{client, POLLIN, 0};
      if (::poll(&c, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<size_t>(n));
    }
    {
      // Recorded before the answer is sent, so a client that has its answer can already find its
      // request in requests(). Without a blank line, find gives npos and whatever arrived is kept
      // whole.
      std::lock_guard<std::mutex> held(mutex_);
      requests_.push_back(head.substr(0, head.find("\r\n\r\n")));
    }
    // The spaces on both sides match the whole path: "GET /api/me HTTP/1.1" gets the user body,
    // while "/api/meta" gets the version body.
    const std::string body =
        head.find(" /api/me ") != std::string::npos
            ? R"({"name":"squatter","role":"admin","groups":[],"channels":["demo"]})"
            : R"({"schema_version":1,"version":"9.9.9"})";
    // MSG_NOSIGNAL keeps a client that has already hung up from ending the test process with
    // SIGPIPE.
    const std::string answer = qbclient::TestListener::answer(200, body);
    ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(client);
  }
}

}  // namespace qblocal
