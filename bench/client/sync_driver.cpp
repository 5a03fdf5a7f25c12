// Syncs one subscription through the client core's Syncer and prints one
// line per run: "run <n> <seconds> <end> peak_kib=<peak resident set of the
// run> threads=<threads after it>".
//
//   qb-client-sync-bench <server> <channel> <install folder> <token>
//                        [--repeat N] [--self-heal L] [--force]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quillbeck/config_store.h"
#include "quillbeck/syncer.h"

namespace {

// A value of /proc/self/status in KiB (or a count).
long statusValue(const char* key) {
  // Both ways out without a value give -1: the file cannot be opened, or no line starts with the
  // key. The key includes its colon, so that the text after it is the number; atol stops at the
  // "kB" behind it.
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key))
      return std::atol(line.mid(static_cast<int>(std::strlen(key))).trimmed().constData());
  }
  return -1;
}

// Starts the peak of the resident set afresh.
void resetPeak() {
  QFile clear(QStringLiteral("/proc/self/clear_refs"));
  // Writing 5 sets VmHWM back to the current resident set, so memory still held from earlier runs
  // counts towards the next peak. If the file cannot be opened, VmHWM keeps the peak of the whole
  // process.
  if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

int usage(const char* message) {
  std::fprintf(stderr, "qb-client-sync-bench: %s\n", message);
  std::fprintf(stderr,
               "usage: qb-client-sync-bench <server> <channel> <install folder> <token> "
               "[--repeat N] [--self-heal L] [--force]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() < 5) return usage("missing arguments");
  int repeat = 1;
  int selfHeal = 1;
  bool force = false;
  // Entry 0 is the program name and 1 to 4 are the positional arguments, so options begin at 5. An
  // option that lacks its value falls through to the last branch and is refused.
  for (int i = 5; i < args.size(); ++i) {
    bool ok = true;
    if (args[i] == QLatin1String("--force")) {
      force = true;
    } else if (args[i] == QLatin1String("--repeat") && i + 1 < args.size()) {
      repeat = args[++i].toInt(&ok);
      ok = ok && repeat > 0;
    } else if (args[i] == QLatin1String("--self-heal") && i + 1 < args.size()) {
      selfHeal = args[++i].toInt(&ok);
    } else {
      ok = false;
    }
    if (!ok) return usage("bad option");
  }
  quillbeck::Subscription sub;
  sub.name = QStringLiteral("bench");
  sub.server = args[1];
  sub.channel = args[2];
  sub.dir = args[3];
  sub.token = args[4];
  sub.selfHeal = selfHeal;

  quillbeck::Syncer syncer;
  int failures = 0;
  for (int run = 1; run <= repeat; ++run) {
    QString end;
    QEventLoop loop;
    auto done = [&](const QString& how, const QString& message) {
      // The outcome is stored before the loop is told to quit, because the check before exec()
      // relies on it.
      end = how;
      if (how == QLatin1String("failed")) std::fprintf(stderr, "%s\n", qPrintable(message));
      loop.quit();
    };
    auto a = QObject::connect(&syncer, &quillbeck::Syncer::finished,
                              [&](bool, const QString& m) { done("finished", m); });
    auto b = QObject::connect(&syncer, &quillbeck::Syncer::blocked,
                              [&](const QString&, const QString& m) { done("blocked", m); });
    auto c = QObject::connect(&syncer, &quillbeck::Syncer::failed,
                              [&](const QString& m) { done("failed", m); });
    resetPeak();
    QElapsedTimer timer;
    timer.start();
    syncer.start(sub, force);
    // A signal may already arrive inside start(). Calling quit() on a loop that is not yet running
    // has no effect, so exec() would then wait for an end that has passed.
    if (end.isEmpty()) loop.exec();
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    // The syncer outlives this pass, but the lambdas refer to its end and loop. Left connected,
    // they would fire in the next run on dead objects.
    QObject::disconnect(a);
    QObject::disconnect(b);
    QObject::disconnect(c);
    // A blocked run counts as a failure too, though only a failed one prints its message.
    if (end != QLatin1String("finished")) ++failures;
    std::printf("run %d %.3f %s peak_kib=%ld threads=%ld\n", run, seconds, qPrintable(end),
                statusValue("VmHWM:"), statusValue("Threads:"));
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
