/*
 * Lists, deletes and requeues crash reports kept as JSON files, and ties this process to the
 * handler program by a pipe. A Database holds just the folder path, so its calls go to the disk
 * afresh and see reports added meanwhile. startHandler gives the handler the pipe's read end as
 * standard input and keeps the write end in gHandlerPipe, where onFatalSignal later writes the
 * signal number.
 */
#include "crash/crash_kit.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <csignal>
#include <vector>

#include "quillbeck/install_state.h"

extern char** environ;

namespace crashkit {

namespace {

// The write end of the pipe to the handler. A signal handler can reach no
// object, so this one descriptor is process-wide; it is set once before the
// signal handlers are installed.
volatile sig_atomic_t gHandlerPipe = -1;

// Runs in a process that has just crashed, so it keeps to stack buffers and to write, signal and
// raise, which a signal handler may call. Heap use or locks could hang here.
void onFatalSignal(int signal) {
  const int fd = gHandlerPipe;
  if (fd >= 0) {
    char text[8];
    int n = 0;
    int value = signal;
    char digits[8];
    // Digits come out last first and the loop below turns them round. Stopping at 7 leaves room
    // for the newline in the 8 bytes: signal 11 is sent as "11\n", 3 bytes.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && n < 7);
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, text, static_cast<size_t>(n + 1));
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

std::unique_ptr<Database> Database::open(const QString& folder) {
  QDir dir(folder);
  if (!dir.mkpath(QStringLiteral("pending")) || !dir.mkpath(QStringLiteral("completed"))) {
    return nullptr;
  }
  return std::unique_ptr<Database>(new Database(folder));
}

QList<Report> Database::reportsIn(const QString& sub) const {
  QList<Report> reports;
  const QDir dir(folder_ + QLatin1Char('/') + sub);
  for (const QString& name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
    const QJsonObject meta = quillbeck::readJsonObjectFile(dir.filePath(name));
    // Cutting 5 characters turns "ab12.json" into the id "ab12". A report without the "uploaded"
    // field counts as not uploaded.
    reports.append({name.chopped(5), meta.value(QStringLiteral("uploaded")).toBool()});
  }
  return reports;
}

QList<Report> Database::pendingReports() const { return reportsIn(QStringLiteral("pending")); }
QList<Report> Database::completedReports() const { return reportsIn(QStringLiteral("completed")); }

bool Database::deleteReport(const QString& id) {
  for (const char* sub : {"pending", "completed"}) {
    const QString path = QStringLiteral("%1/%2/%3.json").arg(folder_, QLatin1String(sub), id);
    if (QFile::exists(path)) return QFile::remove(path);
  }
  return false;
}

bool Database::requestUpload(const QString& id) {
  const QString from = QStringLiteral("%1/completed/%2.json").arg(folder_, id);
  const QString to = QStringLiteral("%1/pending/%2.json").arg(folder_, id);
  // QFile::rename does not overwrite, so this is false when pending already holds the id.
  return QFile::exists(from) && QFile::rename(from, to);
}

bool Database::settingsAvailable() const {
  const QString path = folder_ + QStringLiteral("/settings.json");
  // A missing file counts as available, since setUploadsEnabled can start a new one.
  return !QFile::exists(path) || QFile(path).open(QIODevice::ReadOnly);
}

bool Database::setUploadsEnabled(bool enabled) {
  const QString path = folder_ + QStringLiteral("/settings.json");
  QJsonObject settings = quillbeck::readJsonObjectFile(path);
  settings.insert(QStringLiteral("uploads_enabled"), enabled);
  return quillbeck::writeJsonObjectFile(path, settings);
}

bool Database::uploadsEnabled() const {
  return quillbeck::readJsonObjectFile(folder_ + QStringLiteral("/settings.json"))
      .value(QStringLiteral("uploads_enabled"))
      .toBool();
}

bool startHandler(const HandlerStart& start) {
  std::vector<std::string> args = {
      QFile::encodeName(start.handler).toStdString(),
      "--database=" + QFile::encodeName(start.database).toStdString(),
      "--metrics-dir=" + QFile::encodeName(start.metrics).toStdString(),
      "--url=" + start.url.toStdString()};
  // The handler splits each pair at its first '=', so a value may contain one but a key must not.
  for (auto it = start.annotations.cbegin(); it != start.annotations.cend(); ++it) {
    args.push_back("--annotation=" + it.key().toStdString() + "=" + it.value().toStdString());
  }
  for (const QString& arg : start.arguments) args.push_back(arg.toStdString());
  std::vector<char*> argv;
  // Taken only once args is complete: a later push_back could move the strings and leave these
  // pointers dangling.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the write end out of the handler, which would otherwise hold its own input
  // open and never see it end. The copy made on standard input does not inherit the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return false;
  }
  gHandlerPipe = fds[1];
  for (int signal : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(signal, onFatalSignal);
  return true;
}

}  // namespace crashkit
