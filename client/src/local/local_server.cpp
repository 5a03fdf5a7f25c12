// The local test server: quillbeckd run as a child of the client on a data
// folder of its own, given an admin by its offline subcommands, and filled
// with a demo channel through the command-line client.
#include "local/local_server.h"

#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QHostAddress>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QSet>
#include <QSettings>
#include <QSpinBox>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>
#include <functional>
#include <memory>

#include "common/server_helpers.h"
#include "local/demo_subscription.h"
#include "local/fennick_bundle.h"
#include "local/folder_lock.h"
#include "local/local_events.h"
#include "local/loopback_server.h"
#include "local/sibling_programs.h"
#include "local/token_vault.h"
#include "platform/process.h"
#include "platform/whole_file.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"
#include "shell/sync_scheduler.h"

namespace {

constexpr int kSubcommandMs = 10000;
constexpr int kCliCommandMs = 15000;
constexpr int kStopWaitMs = 3000;
// An exit this soon after the start is reported at once; after it the start
// is decided by the process itself: it answers on the port or it ends.
constexpr int kQuickExitMs = 700;
constexpr int kProbeStepMs = 100;

const QString kTitle = QStringLiteral("Local server");

const QString kBuildOneText = QStringLiteral(
    "Welcome to Quillbeck — this is build ONE.\r\n\r\nThe loop: push a build, point a channel at "
    "it, and every subscriber syncs it down and can launch it.\r\n\r\nTo watch an UPDATE "
    "happen:\r\n  1. Close this file — Quillbeck can't replace a file while it's open in an "
    "editor.\r\n  2. Open the Admin tab, click the \"demo\" channel, choose \"Promote a build\", "
    "and pick \"demo-build-2\".\r\n  3. Within ~15 seconds this subscription re-syncs. Run it "
    "again to see it change to build TWO.\r\n");
const QString kBuildTwoText = QStringLiteral(
    "Welcome to Quillbeck — this is build TWO (the update).\r\n\r\nYou promoted the \"demo\" "
    "channel to a new build, and this client synced it down and replaced the old file. That's "
    "the whole loop: promote a channel to a new build, and every subscriber picks it up on the "
    "next sync.\r\n");

bool processRunning(const QProcess* process) {
  return process && process->state() != QProcess::NotRunning;
}

// The new token from the output of "token create": the first word of the
// last line that is not blank.
QString tokenFromOutput(const QByteArray& output) {
  const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString line = it->trimmed();
    if (!line.isEmpty()) return line.section(QLatin1Char(' '), 0, 0);
  }
  return {};
}

// The inodes of the sockets listening on the loopback or any-address port,
// from the kernel's tables; false when the tables cannot be read.
bool listeningSocketInodes(int port, QSet<QByteArray>& inodes) {
  bool readAny = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    QFile file(QString::fromLatin1(table));
    if (!file.open(QIODevice::ReadOnly)) continue;
    readAny = true;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const QList<QByteArray> fields = lines[i].simplified().split(' ');
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      if (fields.size() < 10 || fields[3] != "0A") continue;
      const QByteArray local = fields[1];
      bool ok = false;
      if (local.mid(local.indexOf(':') + 1).toInt(&ok, 16) != port || !ok) continue;
      inodes.insert(fields[9]);
    }
  }
  return readAny;
}

// Whether the process holds one of the sockets among its open files.
bool processHoldsSocket(qint64 pid, const QSet<QByteArray>& inodes) {
  const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
  for (const QString& name : QDir(fdDir).entryList(QDir::Files | QDir::System)) {
    const QByteArray link = QFile::encodeName(fdDir + QLatin1Char('/') + name);
    char target[64];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n <= 0) continue;
    const QByteArray text(target, n);
    if (text.startsWith("socket:[") && inodes.contains(text.mid(8, text.size() - 9))) return true;
  }
  return false;
}

// Whether the listener on the port is this process: another program that
// held the port first must not pass for it. Where the kernel's tables
// cannot be read, a process still running after an answer counts.
bool processOwnsPort(qint64 pid, int port) {
  QSet<QByteArray> inodes;
  if (!listeningSocketInodes(port, inodes)) return true;
  return !inodes.isEmpty() && processHoldsSocket(pid, inodes);
}

// The last line of the server's log that is not blank: what the daemon said
// as it ended. Only the file's tail is read.
QString lastLogLine(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  constexpr qint64 kTail = 4096;
  if (file.size() > kTail) file.seek(file.size() - kTail);
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
  for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
    const QString line = it->trimmed();
    if (!line.isEmpty()) return line;
  }
  return {};
}

// The lock file a running quillbeckd holds in its data folder for as long
// as it runs.
const QString kDaemonLockName = QStringLiteral(".server.lock");

// Whether a quillbeckd serves the folder now: its lock file is held.
bool daemonServes(const QString& dataFolder) {
  const QString path = dataFolder + QLatin1Char('/') + kDaemonLockName;
  if (!QFileInfo::exists(path)) return false;
  platform::FileLock probe;
  std::string error;
  bool busy = false;
  probe.tryLock(QFile::encodeName(path).toStdString(), error, busy);
  return busy;
}

// What the daemon said as it ended at once: a port that another program
// holds is the common case; any other reason (another quillbeckd on the
// data folder, a folder it may not use) is told in the daemon's words.
QString quickExitText(int port, const QString& said) {
  if (said.isEmpty() || said.startsWith(QStringLiteral("quillbeckd: cannot serve on "))) {
    return QStringLiteral(
               "quillbeckd exited immediately — port %1 may be in use. Try another "
               "port.")
        .arg(port);
  }
  if (said.startsWith(QStringLiteral("another quillbeckd serves "))) {
    return QStringLiteral(
               "quillbeckd exited immediately — %1. Stop that quillbeckd first, then "
               "start the local server again.")
        .arg(said);
  }
  return QStringLiteral("quillbeckd exited immediately: %1").arg(said);
}

// Replaces the file whole; false when it could not be written.
bool writeTextFile(const QString& path, const QString& text) {
  const QByteArray bytes = text.toUtf8();
  return platform::replaceFile(
      QFile::encodeName(path).toStdString(),
      std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), false, nullptr);
}

// Why the local server may not take the port: config.json holds an entry at
// its address (or at the "localhost" form of it) that the local server did
// not make. The local server's own entry holds its sealed admin token, or
// the token the start goes on with; empty when the port may be taken.
QString foreignEntryAt(const quillbeck::Config& config, int port, const QString& ownToken,
                       const QString& startToken) {
  for (const QString& address : {loopbackServerUrl(port), localhostServerUrl(port)}) {
    const quillbeck::ServerEntry* entry = config.findServer(address);
    if (!entry) continue;
    const bool own = (!ownToken.isEmpty() && entry->token == ownToken) ||
                     (!startToken.isEmpty() && entry->token == startToken);
    if (own) continue;
    return QStringLiteral(
               "%1 is already one of your servers, and the local server did not add "
               "it: starting there would replace its token and install root. Choose "
               "another port, or remove that server on the Servers page first.")
        .arg(displayServerUrl(entry->server));
  }
  return {};
}

}  // namespace

struct LocalServer::Start {
  QProcess* process = nullptr;
  int port = 0;
  QString token;
  // The admin token the local server had before this start: an entry that
  // holds it is the one the local server made.
  QString previousToken;
  bool firstStart = false;
  QString log;
  QElapsedTimer started;
  QDeadlineTimer deadline;
  bool silent = false;
};

LocalServer::LocalServer(const ClientContext& context, QWidget* window, LocalEvents* events,
                         const SiblingPrograms* programs)
    : QObject(window), ctx_(context), window_(window), events_(events), programs_(programs) {}

QString LocalServer::dataDir() const {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
                         QStringLiteral("/local-server"));
}

QString LocalServer::sealedAdminToken() const {
  const QString stored = QSettings().value(QStringLiteral("localserver/token")).toString();
  QString token;
  return !stored.isEmpty() && openSecret(stored, token) ? token : QString();
}

QString LocalServer::adminToken() const {
  QSettings settings;
  const QString stored = settings.value(QStringLiteral("localserver/token")).toString();
  if (!stored.isEmpty()) return sealedAdminToken();
  // When the key file could not seal the token, config.json's entry for the
  // server is the only place that holds it.
  const QString address = settings.value(QStringLiteral("localserver/url")).toString();
  if (address.isEmpty()) return {};
  const quillbeck::Config config = ctx_.config->read();
  const quillbeck::ServerEntry* entry = config.findServer(address);
  return entry ? entry->token : QString();
}

bool LocalServer::isRunning() const { return processRunning(process_); }

void LocalServer::stop(const std::function<void()>& then) {
  if (!processRunning(process_)) {
    if (then) then();
    return;
  }
  QProcess* process = process_;
  // Asked to end, and ended outright when it has not within the wait; the
  // window works meanwhile.
  if (then) connect(process, &QProcess::finished, this, then, Qt::SingleShotConnection);
  process->terminate();
  QTimer::singleShot(kStopWaitMs, process, [process] {
    if (process->state() != QProcess::NotRunning) process->kill();
  });
}

void LocalServer::runDialog() {
  if (isStarting()) return;
  if (processRunning(process_)) {
    stop();
    return;
  }
  QDialog dialog(window_);
  dialog.setWindowTitle(QStringLiteral("Run a local server"));
  auto* form = new QFormLayout(&dialog);
  form->setContentsMargins(20, 20, 20, 20);
  form->setSpacing(12);
  auto* intro = new QLabel(QStringLiteral(
      "Starts a local quillbeckd for testing — no admin, no install. Your data (channels, "
      "builds) persists between runs."));
  intro->setWordWrap(true);
  form->addRow(intro);
  auto* port = new QSpinBox;
  port->setRange(1024, 65535);
  port->setValue(QSettings().value(QStringLiteral("localserver/port"), 8099).toInt());
  form->addRow(QStringLiteral("Port"), port);
  auto* fresh = new QCheckBox(QStringLiteral("Start fresh (erase existing local-server data)"));
  form->addRow(fresh);
  form->addRow(dialogButtons(&dialog, QStringLiteral("Start")));
  if (dialog.exec() != QDialog::Accepted) return;
  start(port->value(), fresh->isChecked());
}

void LocalServer::startFresh() {
  if (QMessageBox::question(window_, QStringLiteral("Start fresh"),
                            QStringLiteral("Erase all local-server data (channels, builds, users) "
                                           "and start a clean server?"),
                            QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes) {
    return;
  }
  // A running server is ended first.
  start(QSettings().value(QStringLiteral("localserver/port"), 8099).toInt(), true);
}

void LocalServer::start(int port, bool fresh) {
  if (isStarting()) return;
  const QString program = programs_->server();
  if (program.isEmpty()) {
    QMessageBox::warning(window_, kTitle,
                         QStringLiteral("Couldn't find quillbeckd next to the app."));
    return;
  }
  // Only the sealed token tells the local server's own entries apart: the
  // one config.json holds may be any server's that the person stored.
  const QString previousToken = sealedAdminToken();
  const QString startToken = fresh ? QString() : adminToken();
  if (const QString foreign = foreignEntryAt(ctx_.config->read(), port, previousToken, startToken);
      !foreign.isEmpty()) {
    QMessageBox box(QMessageBox::Warning, kTitle, foreign, QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  // A server that runs is ended first: it holds the data folder and its
  // port. The start goes on once it has ended.
  if (processRunning(process_)) {
    waitingToStart_ = true;
    emit events_->localServerStateChanged();
    stop([this, port, fresh] {
      waitingToStart_ = false;
      start(port, fresh);
    });
    return;
  }
  const QString dataFolder = dataDir();
  if (QString why; !holdDataFolder(&why)) {
    QMessageBox box(QMessageBox::Warning, kTitle, why, QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  // A quillbeckd this client did not start may serve the folder (one run by
  // hand, or one another client left behind): its data is neither erased
  // nor given an admin under it, and the start would only fail on it.
  if (daemonServes(dataFolder)) {
    releaseDataFolder();
    QMessageBox box(QMessageBox::Warning, kTitle,
                    QStringLiteral("Another quillbeckd serves %1, the local server's data folder. "
                                   "Stop that quillbeckd first, then start the local server "
                                   "again; nothing was changed.")
                        .arg(QDir::toNativeSeparators(dataFolder)),
                    QMessageBox::Ok, window_);
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (fresh) {
    QDir(dataFolder).removeRecursively();
    QSettings().remove(QStringLiteral("localserver/token"));
  }
  QDir().mkpath(dataFolder);

  auto start = std::make_shared<Start>();
  start->port = port;
  start->previousToken = previousToken;
  start->log = dataFolder + QStringLiteral("/server.log");
  // A fresh start has no token: config.json's entry belongs to the data
  // that was just erased.
  start->token = fresh ? QString() : adminToken();
  start->firstStart = start->token.isEmpty();
  if (!start->firstStart) {
    launch(start);
    return;
  }
  // The first start makes the admin with the daemon's offline subcommands,
  // one after another from the event loop.
  preparing_ = true;
  QApplication::changeOverrideCursor(Qt::BusyCursor);
  emit events_->localServerStateChanged();
  emit events_->statusMessage(QStringLiteral("Making the local server's admin…"));
  const QStringList dataArgs = {QStringLiteral("--data-dir"), dataFolder};
  const QStringList createUser =
      QStringList{QStringLiteral("user"), QStringLiteral("create"), QStringLiteral("admin"),
                  QStringLiteral("--role"), QStringLiteral("admin")} +
      dataArgs;
  const QStringList deleteToken =
      QStringList{QStringLiteral("token"), QStringLiteral("delete"), QStringLiteral("local")} +
      dataArgs;
  const QStringList createToken =
      QStringList{QStringLiteral("token"), QStringLiteral("create"), QStringLiteral("local"),
                  QStringLiteral("--user"), QStringLiteral("admin")} +
      dataArgs;
  const auto made = [this, start](int, const QByteArray& output) {
    preparing_ = false;
    start->token = tokenFromOutput(output);
    if (start->token.isEmpty()) {
      releaseDataFolder();
      QApplication::restoreOverrideCursor();
      emit events_->localServerStateChanged();
      emit events_->statusMessage(QString());
      QMessageBox::warning(window_, kTitle, QStringLiteral("Couldn't create an admin token."));
      return;
    }
    QString sealed;
    if (!sealSecret(start->token, sealed)) {
      // The token then lives in config.json only; it is never stored plainly here.
      sealed.clear();
    }
    QSettings().setValue(QStringLiteral("localserver/token"), sealed);
    launch(start);
  };
  runCommand({program, createUser, kSubcommandMs, {}}, [=, this](int, const QByteArray&) {
    runCommand({program, deleteToken, kSubcommandMs, {}}, [=, this](int, const QByteArray&) {
      runCommand({program, createToken, kSubcommandMs, {}}, made);
    });
  });
}

void LocalServer::launch(const std::shared_ptr<Start>& start) {
  const QString program = programs_->server();
  const QString dataFolder = dataDir();
  const int port = start->port;
  auto* process = new QProcess(this);
  process->setStandardOutputFile(start->log, QIODevice::Truncate);
  process->setStandardErrorFile(start->log, QIODevice::Append);
  // The server ends with this client, even one killed outright: otherwise
  // it keeps the port and the next start finds it taken.
  const long client = platform::currentProcessId();
  process->setChildProcessModifier([client] { platform::endWithParent(client); });
  // Nothing names the new address before this process answers there: a
  // daemon that is about to fail on a busy port would otherwise leave the
  // entry, the demo subscription and the admin token with whatever program
  // holds that port. The wait runs from the event loop, its start included
  // (on a loaded machine a program takes its time to start).
  start->process = process;
  start->started.start();
  start->deadline = QDeadlineTimer(answerWaitMs);
  starting_ = process;
  connect(process, &QProcess::finished, this,
          [this, start](int exitCode, QProcess::ExitStatus status) {
            startEnded(start, exitCode, status == QProcess::CrashExit);
          });
  connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || starting_ != process) return;
    starting_ = nullptr;
    QApplication::restoreOverrideCursor();
    process->deleteLater();
    releaseDataFolder();
    emit events_->localServerStateChanged();
    QMessageBox::warning(window_, kTitle, QStringLiteral("quillbeckd didn't start."));
  });
  // Loopback only: the test server is for this machine.
  process->start(program,
                 {QStringLiteral("--data-dir"), dataFolder, QStringLiteral("--port"),
                  QString::number(port), QStringLiteral("--bind"), QStringLiteral("127.0.0.1")});
  if (starting_ != process) return;  // it could not be started
  // Busy, not blocked: the window answers while the server comes up.
  QApplication::changeOverrideCursor(Qt::BusyCursor);
  emit events_->localServerStateChanged();
  emit events_->statusMessage(QStringLiteral("Starting the local server on port %1…").arg(port));
  probe(start);
}

void LocalServer::probe(const std::shared_ptr<Start>& start) {
  QProcess* process = start->process;
  if (starting_ != process || process->state() == QProcess::NotRunning) return;
  if (start->deadline.hasExpired()) {
    // Silent: it neither answered nor ended. It is ended here; its end
    // handler then has nothing more to report.
    start->silent = true;
    process->kill();
    return;
  }
  // The kernel's tables of sockets are read on a worker thread: on a busy
  // machine they are long.
  const qint64 pid = process->processId();
  const int port = start->port;
  auto* owner = new QFutureWatcher<bool>(this);
  connect(owner, &QFutureWatcherBase::finished, this, [this, start, owner] {
    owner->deleteLater();
    if (starting_ != start->process || start->process->state() == QProcess::NotRunning) return;
    if (owner->result()) {
      askPort(start);
    } else {
      QTimer::singleShot(kProbeStepMs, this, [this, start] { probe(start); });
    }
  });
  owner->setFuture(QtConcurrent::run([pid, port] { return processOwnsPort(pid, port); }));
}

void LocalServer::askPort(const std::shared_ptr<Start>& start) {
  auto again = [this, start] {
    QTimer::singleShot(kProbeStepMs, this, [this, start] { probe(start); });
  };
  // A public request on the loopback port; the answer's first bytes tell
  // whether an HTTP server is there.
  auto* socket = new QTcpSocket(this);
  auto head = std::make_shared<QByteArray>();
  auto settled = std::make_shared<bool>(false);
  auto settle = [this, start, socket, head, settled, again](bool answered) {
    if (*settled) return;
    *settled = true;
    socket->abort();
    socket->deleteLater();
    if (starting_ != start->process) return;
    if (answered && start->process->state() != QProcess::NotRunning) {
      finishStart(start);
    } else {
      again();
    }
  };
  connect(socket, &QTcpSocket::connected, socket, [socket] {
    socket->write("GET /api/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  });
  connect(socket, &QTcpSocket::readyRead, socket, [socket, head, settle] {
    *head += socket->read(5 - head->size());
    if (head->size() >= 5) settle(*head == "HTTP/");
  });
  connect(socket, &QTcpSocket::errorOccurred, socket, [settle] { settle(false); });
  QTimer::singleShot(1000, socket, [settle] { settle(false); });
  socket->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(start->port));
}

void LocalServer::startEnded(const std::shared_ptr<Start>& start, int exitCode, bool crashed) {
  if (starting_ != start->process) return;
  starting_ = nullptr;
  start->process->deleteLater();
  releaseDataFolder();
  if (start->silent) {
    startFailed(QStringLiteral("quillbeckd didn't start."));
    return;
  }
  if (start->started.elapsed() < kQuickExitMs) {
    startFailed(quickExitText(start->port, lastLogLine(start->log)));
    return;
  }
  // A later end is the daemon's own failure: say how it ended and what it
  // said last.
  const QString how = crashed ? QStringLiteral("it was ended by signal %1").arg(exitCode)
                              : QStringLiteral("exit code %1").arg(exitCode);
  const QString said = lastLogLine(start->log);
  startFailed(QStringLiteral("quillbeckd stopped before it answered on port %1 (%2)%3")
                  .arg(start->port)
                  .arg(how, said.isEmpty() ? QString() : QStringLiteral(": ") + said));
}

void LocalServer::startFailed(const QString& message) {
  QApplication::restoreOverrideCursor();
  emit events_->localServerStateChanged();
  emit events_->statusMessage(QString());
  QMessageBox box(QMessageBox::Warning, kTitle, message, QMessageBox::Ok, window_);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

void LocalServer::finishStart(const std::shared_ptr<Start>& start) {
  QProcess* process = start->process;
  starting_ = nullptr;
  QObject::disconnect(process, nullptr, this, nullptr);
  connect(process, &QProcess::finished, this, [this, process] {
    process->deleteLater();
    if (process_ == process) process_ = nullptr;
    releaseDataFolder();
    emit events_->localServerStateChanged();
    emit events_->statusMessage(QStringLiteral("Local server stopped"), 4000);
  });
  process_ = process;
  const QString token = start->token;

  const QString address = loopbackServerUrl(start->port);
  QSettings settings;
  const QString oldAddress = settings.value(QStringLiteral("localserver/url")).toString();
  // Looked at again right before the write: the person may have stored a
  // server at the address while this one came up.
  QString foreign;
  MovedSubscriptions moved;
  const bool saved = ctx_.config->update([&](quillbeck::Config& config) {
    moved.clear();
    foreign = foreignEntryAt(config, start->port, start->previousToken, token);
    if (!foreign.isEmpty()) return false;
    // A start on another port moves everything that named the old address:
    // its entry goes, and the subscriptions (the demo's) follow the server.
    // So does the "localhost" address that earlier releases stored. Only
    // the entry the local server made moves: another server that answers
    // at the old address now keeps the entry and token stored for it.
    const auto ownEntry = [&](const QString& at) {
      const quillbeck::ServerEntry* entry = config.findServer(at);
      return entry && !start->previousToken.isEmpty() && entry->token == start->previousToken;
    };
    if (ownEntry(oldAddress)) moveServerAddress(config, oldAddress, address, token, &moved);
    const QString formerAddress = localhostServerUrl(start->port);
    if (ownEntry(formerAddress)) moveServerAddress(config, formerAddress, address, token, &moved);
    // The local server's own entry keeps an install root the person chose.
    const quillbeck::ServerEntry* own = config.findServer(address);
    const QString root =
        own && !own->installRoot.isEmpty() ? own->installRoot : defaultBuildsRoot();
    quillbeck::upsertServer(config, address, token, root);
    return true;
  });
  if (!foreign.isEmpty()) {
    // Nothing names the server: it is ended (its data folder is let go
    // once it has), and the person told why.
    QObject::disconnect(process, nullptr, this, nullptr);
    process_ = nullptr;
    stopping_ = process;
    connect(process, &QProcess::finished, this, [this, process] {
      process->deleteLater();
      if (stopping_ == process) stopping_ = nullptr;
      releaseDataFolder();
    });
    process->kill();
    startFailed(foreign);
    return;
  }
  if (saved) followMovedInstalls(ctx_, moved);
  settings.setValue(QStringLiteral("localserver/url"), address);
  settings.setValue(QStringLiteral("localserver/port"), start->port);

  if (!start->firstStart) {
    announceStart(address, token, saved);
    return;
  }
  // The demo content goes in from the event loop: the start stays in
  // progress until it is there.
  preparing_ = true;
  emit events_->statusMessage(QStringLiteral("Setting up demo content…"));
  seed(address, token, [this, address, token, saved] {
    preparing_ = false;
    addDemoSubscription(ctx_, {address, token, QStringLiteral("wendle"), QStringLiteral("demo")});
    QSettings().setValue(QStringLiteral("localserver/hasDemo"), true);
    emit events_->subscriptionsChanged();
    // The server may have ended meanwhile.
    releaseDataFolder();
    announceStart(address, token, saved);
  });
}

void LocalServer::announceStart(const QString& address, const QString& token, bool saved) {
  emit events_->serversChanged();
  emit events_->serverChosen(address);
  emit events_->localServerStateChanged();
  QApplication::restoreOverrideCursor();
  if (!saved) {
    // Without its entry the client cannot reach the server as admin: the
    // token is shown this once so that it is not lost.
    QMessageBox::warning(
        window_, kTitle,
        QStringLiteral("The local server runs, but the config could not be saved - save your "
                       "token: %1")
            .arg(token));
  }
  emit events_->adminServerChosen(address);
  emit events_->adminPageRequested();
  emit events_->statusMessage(QStringLiteral("Local server running on %1").arg(address));
}

void LocalServer::showMenu(QMenu* menu) {
  menu->clear();
  const bool running = processRunning(process_);
  QSettings settings;
  if (running) {
    menu->addAction(QStringLiteral("Stop local server"), this, [this] { stop(); });
    if (settings.value(QStringLiteral("localserver/hasDemo"), false).toBool()) {
      menu->addAction(QStringLiteral("Promote the demo update"), this,
                      &LocalServer::promoteDemoUpdate);
    }
    menu->addAction(QStringLiteral("Copy server URL"), this, [] {
      QApplication::clipboard()->setText(
          QSettings().value(QStringLiteral("localserver/url")).toString());
    });
  } else {
    menu->addAction(QStringLiteral("Run a local server…"), this, &LocalServer::runDialog);
  }
  menu->addAction(QStringLiteral("Open data folder"), this, &LocalServer::openDataFolder);
  menu->addAction(QStringLiteral("Start fresh (erase data)…"), this, &LocalServer::startFresh);
  menu->addSeparator();
  QAction* copyToken = menu->addAction(QStringLiteral("Copy admin token"), this, [this] {
    QApplication::clipboard()->setText(adminToken());
  });
  copyToken->setEnabled(!adminToken().isEmpty());
}

void LocalServer::openDataFolder() {
  QDir().mkpath(dataDir());
  QDesktopServices::openUrl(QUrl::fromLocalFile(dataDir()));
}

void LocalServer::seed(const QString& server, const QString& token,
                       const std::function<void()>& done) {
  const QString program = programs_->cli();
  if (program.isEmpty()) {
    done();
    return;
  }
  const QList<QPair<QString, QString>> env = {{QStringLiteral("QUILLBECK_TOKEN"), token}};
  // A private folder of our own, removed after the last step.
  auto stage = std::make_shared<QTemporaryDir>(QDir::tempPath() +
                                               QStringLiteral("/quillbeck-demo-build-XXXXXX"));
  const QString welcome = stage->path() + QStringLiteral("/Welcome.txt");
  // A demo build is pushed only with its file written whole.
  const auto writeBuild = [stage, welcome](const QString& text) {
    return [stage, welcome, text] { return stage->isValid() && writeTextFile(welcome, text); };
  };
  struct Step {
    std::function<bool()> prepare;  // false: the seeding stops here
    QStringList args;
  };
  const auto steps = std::make_shared<const std::vector<Step>>(std::vector<Step>{
      {{},
       {QStringLiteral("channel"), QStringLiteral("create"), kDemoChannel,
        QStringLiteral("--server"), server}},
      {writeBuild(kBuildOneText),
       {QStringLiteral("push"), stage->path(), QStringLiteral("--channel"), kDemoChannel,
        QStringLiteral("--build"), QStringLiteral("demo-build-1"), QStringLiteral("--server"),
        server}},
      {writeBuild(kBuildTwoText),
       {QStringLiteral("push"), stage->path(), QStringLiteral("--channel"), kDemoChannel,
        QStringLiteral("--build"), QStringLiteral("demo-build-2"), QStringLiteral("--server"),
        server}},
      {{},
       {QStringLiteral("promote"), kDemoChannel, QStringLiteral("demo-build-1"),
        QStringLiteral("--server"), server}},
      {{},
       {QStringLiteral("channel"), QStringLiteral("launch"), QStringLiteral("add"), kDemoChannel,
        QStringLiteral("--label"), QStringLiteral("Run demo"), QStringLiteral("--exe"),
        QStringLiteral("Welcome.txt"), QStringLiteral("--primary"), QStringLiteral("--server"),
        server}},
  });
  // Each step starts from the end of the one before; the chain holds itself
  // only through the command that runs.
  auto next = std::make_shared<std::function<void(size_t)>>();
  const std::weak_ptr<std::function<void(size_t)>> self = next;
  *next = [this, program, env, steps, stage, self, done](size_t index) {
    const Step* step = index < steps->size() ? &steps->at(index) : nullptr;
    if (!step || (step->prepare && !step->prepare())) {
      // The staged builds go before the seeding counts as done.
      stage->remove();
      done();
      return;
    }
    runCommand({program, step->args, kCliCommandMs, env},
               [keep = self.lock(), index](int, const QByteArray&) { (*keep)(index + 1); });
  };
  (*next)(0);
}

void LocalServer::runCommand(const Command& command,
                             const std::function<void(int, const QByteArray&)>& done) {
  auto* process = new QProcess(this);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const auto& [name, value] : command.env) env.insert(name, value);
  process->setProcessEnvironment(env);
  commands_.append(process);
  auto ended = std::make_shared<bool>(false);
  const auto end = [this, process, ended, done](int code) {
    if (*ended) return;
    *ended = true;
    const QByteArray output = process->readAllStandardOutput();
    commands_.removeAll(process);
    process->deleteLater();
    done(code, output);
  };
  connect(process, &QProcess::finished, this, [end](int code, QProcess::ExitStatus status) {
    end(status == QProcess::NormalExit ? code : -1);
  });
  connect(process, &QProcess::errorOccurred, this, [end](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) end(-1);
  });
  // A command past its time is ended; its end then reports it as failed.
  QTimer::singleShot(command.limitMs, process, [process] { process->kill(); });
  process->start(command.program, command.args);
}

void LocalServer::promoteDemoUpdate() {
  const QString program = programs_->cli();
  const QString server = QSettings().value(QStringLiteral("localserver/url")).toString();
  const QString token = adminToken();
  if (program.isEmpty() || server.isEmpty() || token.isEmpty() || promoting_) return;
  // The command-line client promotes from the event loop: a server that is
  // slow to answer holds the command, never the window.
  promoting_ = true;
  emit events_->statusMessage(QStringLiteral("Promoting the demo update…"));
  runCommand({program,
              {QStringLiteral("promote"), kDemoChannel, QStringLiteral("demo-build-2"),
               QStringLiteral("--server"), server},
              kCliCommandMs,
              {{QStringLiteral("QUILLBECK_TOKEN"), token}}},
             [this, server](int code, const QByteArray&) {
               promoting_ = false;
               if (code != 0) {
                 emit events_->statusMessage(QStringLiteral("Couldn't promote the demo update."),
                                             5000);
                 return;
               }
               const QString name = subscriptionNameFor(ctx_.config->read(), server, kDemoChannel);
               if (!name.isEmpty()) ctx_.scheduler->enqueue(name, false);
               emit events_->statusMessage(
                   QStringLiteral("Promoted 'demo' to the update — re-syncing (close "
                                  "Welcome.txt if it's open)."),
                   6000);
             });
}

void LocalServer::stopOnQuit() {
  if (isStarting()) QApplication::restoreOverrideCursor();
  preparing_ = false;
  waitingToStart_ = false;
  QList<QProcess*> running = {starting_, process_, stopping_.data()};
  for (const QPointer<QProcess>& command : commands_) running.append(command.data());
  for (QProcess* process : running) {
    if (!process) continue;
    process->disconnect(this);
    process->kill();
    process->waitForFinished(2000);
  }
  starting_ = nullptr;
  releaseDataFolder();
}

bool LocalServer::holdDataFolder(QString* why) {
  if (dataLock_) return true;
  dataLock_ = lockBesideFolder(
      dataDir(),
      QStringLiteral("Another Quillbeck client runs the local server on %1: stop it there first."),
      why);
  return dataLock_ != nullptr;
}

void LocalServer::releaseDataFolder() {
  if (isStarting() || processRunning(process_) || processRunning(stopping_)) return;
  dataLock_.reset();
}
