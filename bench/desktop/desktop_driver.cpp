// Measures the desktop client on its GUI thread.
//
//   qb-desktop-bench start <full|bare>
//       builds the client's window (theme, scheduler, reconciler, main window)
//       or a bare QMainWindow, shows it, and exits after its first paint;
//       prints "shown_ms=<since the process started> rss_kib=<after 1 s idle>"
//   qb-desktop-bench stall <subscription name|-> [seconds] [subscriptions|history]
//       with config.json from QUILLBECK_CONFIG_DIR, syncs that subscription
//       through the scheduler (or, without a name, idles for the seconds)
//       while a 10 ms timer runs on the GUI thread; prints the gaps between
//       its ticks: "ticks=<n> p50_ms p99_ms max_ms end=<how the sync ended>".
//       The window shows the Subscriptions page with that subscription
//       selected (the default) or the History page.
//   qb-desktop-bench walk <folder>
//       sums the folder's file sizes as the download history does after a
//       download; prints "walk_ms=<time> bytes=<sum>"
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "pages/history/download_history.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/sync_scheduler.h"
#include "ui/theme.h"
#include "window/main_window.h"

namespace {

long statusKib(const char* key) {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith(key))
      return std::atol(line.mid(static_cast<int>(strlen(key))).trimmed().constData());
  }
  return -1;
}

// Milliseconds since this process started (from /proc/self/stat).
double sinceProcessStart() {
  QFile stat(QStringLiteral("/proc/self/stat"));
  if (!stat.open(QIODevice::ReadOnly)) return -1;
  const QByteArray text = stat.readAll();
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  const double startTicks = fields.value(19).toDouble();  // field 22 of the line
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return nowMs - startTicks * 1000.0 / sysconf(_SC_CLK_TCK);
}

// Notes the first paint of a window.
class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint && shownMs < 0) shownMs = sinceProcessStart();
    return QObject::eventFilter(watched, event);
  }
  double shownMs = -1;
};

int start(bool full) {
  FirstPaint paint;
  std::unique_ptr<SyncScheduler> scheduler;
  std::unique_ptr<quillbeck::Reconciler> reconciler;
  std::unique_ptr<QMainWindow> window;
  ThemeImages images;
  if (full) {
    applyTheme(currentTheme(quillbeck::ConfigStore()), images);
    scheduler = std::make_unique<SyncScheduler>();
    reconciler = std::make_unique<quillbeck::Reconciler>();
    window = std::make_unique<MainWindow>(scheduler.get(), reconciler.get(), &images);
    scheduler->reload();
  } else {
    window = std::make_unique<QMainWindow>();
    window->resize(820, 480);
  }
  window->installEventFilter(&paint);
  window->show();
  QTimer::singleShot(1000, qApp, &QCoreApplication::quit);
  qApp->exec();
  std::printf("shown_ms=%.1f rss_kib=%ld\n", paint.shownMs, statusKib("VmRSS:"));
  return paint.shownMs < 0 ? 1 : 0;
}

int stall(const QString& name, int seconds, bool historyPage) {
  ThemeImages images;
  applyTheme(currentTheme(quillbeck::ConfigStore()), images);
  SyncScheduler scheduler;
  quillbeck::Reconciler reconciler;
  MainWindow window(&scheduler, &reconciler);
  window.show();
  scheduler.reload();
  if (historyPage) {
    window.navigation()->setCurrentRow(5);
  } else {
    window.showPage<SubscriptionsPage>()->selectSubscriptionRow(name);
  }

  std::vector<double> gaps;
  QElapsedTimer clock;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(10);
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (clock.isValid()) gaps.push_back(clock.nsecsElapsed() / 1e6);
    clock.restart();
  });
  QString end = QStringLiteral("idle");
  QObject::connect(&scheduler, &SyncScheduler::syncFinished,
                   [&](const QString& sub, bool downloaded) {
                     if (sub != name) return;
                     end = downloaded ? QStringLiteral("downloaded") : QStringLiteral("up-to-date");
                     qApp->quit();
                   });
  QObject::connect(&scheduler, &SyncScheduler::downloadLogged,
                   [&](const QString& sub, const QString& outcome, const QString&) {
                     if (sub == name && outcome != QLatin1String("downloaded")) {
                       end = outcome;
                       qApp->quit();
                     }
                   });
  tick.start();
  if (name.isEmpty()) {
    QTimer::singleShot(seconds * 1000, qApp, &QCoreApplication::quit);
  } else {
    QTimer::singleShot(0, &scheduler, [&] { scheduler.enqueue(name, true); });
  }
  qApp->exec();
  std::sort(gaps.begin(), gaps.end());
  auto at = [&](double q) {
    return gaps.empty() ? 0.0
                        : gaps[std::min(gaps.size() - 1, static_cast<size_t>(q * gaps.size()))];
  };
  std::printf("ticks=%zu p50_ms=%.1f p99_ms=%.1f max_ms=%.1f end=%s\n", gaps.size(), at(0.5),
              at(0.99), gaps.empty() ? 0.0 : gaps.back(), qPrintable(end));
  return end == QLatin1String("downloaded") || end == QLatin1String("idle") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.7.10+g3f9c2ad"));
  const QStringList args = app.arguments();
  if (args.size() >= 3 && args[1] == QLatin1String("start"))
    return start(args[2] == QLatin1String("full"));
  if (args.size() >= 2 && args[1] == QLatin1String("stall")) {
    const QString name = args.value(2);
    return stall(name == QLatin1String("-") ? QString() : name,
                 args.value(3, QStringLiteral("5")).toInt(),
                 args.value(4) == QLatin1String("history"));
  }
  if (args.size() >= 3 && args[1] == QLatin1String("walk")) {
    QElapsedTimer clock;
    clock.start();
    const qint64 bytes = installedSize(args[2]);
    std::printf("walk_ms=%.1f bytes=%lld\n", clock.nsecsElapsed() / 1e6,
                static_cast<long long>(bytes));
    return 0;
  }
  std::fprintf(stderr,
               "usage: qb-desktop-bench start <full|bare> | stall <name|-> [seconds] "
               "[subscriptions|history] | walk <folder>\n");
  return 2;
}
