// quillbeck-client: the desktop tray client. One runs per configuration
// folder; it starts into the tray, keeps the subscriptions in sync one at a
// time and shows its window on demand.
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkProxyFactory>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "capture/capture_docs.h"
#include "crash/crash_setup.h"
#include "local/local_environments.h"
#include "pages/history/download_history.h"
#include "pages/launch/self_update.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/app_options.h"
#include "shell/config_watch.h"
#include "shell/link_scheme.h"
#include "shell/quit_on_termination.h"
#include "shell/running_launches.h"
#include "shell/single_instance.h"
#include "shell/sync_scheduler.h"
#include "ui/painted_icons.h"
#include "ui/theme.h"
#include "window/main_window.h"
#include "window/tray.h"

namespace {

constexpr int kBadArguments = 2;
// How long the start waits for a tray to show its icon before it goes on
// without.
constexpr int kIconWaitMs = 1000;

int fail(const QString& message) {
  std::fprintf(stderr, "quillbeck-client: %s\n", qPrintable(message));
  return kBadArguments;
}

// A configuration folder or file that the client cannot use; empty when
// all is well.
QString configProblem(const AppOptions& options, const QString& configPath) {
  if (options.hasConfigDir) {
    const QFileInfo dir(options.configDir);
    if (dir.exists() && !dir.isDir()) {
      return QStringLiteral("--config-dir: %1 is not a folder").arg(options.configDir);
    }
  }
  const QFileInfo file(configPath);
  if (file.isDir())
    return QStringLiteral("%1 is a folder, not a configuration file").arg(configPath);
  // A pipe or a device would hold every read of the file (the first one
  // here) for ever, or never end it.
  if (file.exists() && !file.isFile()) {
    return QStringLiteral("%1 is not a regular file, not a configuration file").arg(configPath);
  }
  if (file.exists()) {
    QFile probe(configPath);
    if (!probe.open(QIODevice::ReadOnly)) {
      return QStringLiteral("cannot read %1: %2").arg(configPath, probe.errorString());
    }
    // A file that holds no configuration is not an empty one: the first
    // change would put it aside for a configuration made of nothing.
    const QByteArray text = probe.readAll();
    QJsonParseError parse{};
    const QJsonDocument json = QJsonDocument::fromJson(text, &parse);
    if (!text.trimmed().isEmpty() && !json.isObject()) {
      const QString why =
          parse.error != QJsonParseError::NoError
              ? QStringLiteral("%1 at byte %2").arg(parse.errorString()).arg(parse.offset)
              : QStringLiteral("not a JSON object");
      return QStringLiteral("%1 is not a valid configuration (%2) - correct it or move it aside")
          .arg(configPath, why);
    }
  }
  return {};
}

// The desktop settings file, where the settings store keeps it, named
// without opening it; a problem with it, or empty when all is well. A pipe
// there would hold the store's first read (and the start) for ever.
QString settingsProblem() {
  const QString path =
      QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
      QStringLiteral("/%1/%2.conf")
          .arg(QCoreApplication::organizationName(), QCoreApplication::applicationName());
  const QFileInfo file(path);
  if (file.exists() && !file.isFile()) {
    return QStringLiteral("%1 is not a regular file, not a settings file").arg(path);
  }
  return {};
}

// A start that cannot go on, shown in a box as well: a client started from
// a menu has no terminal for the line on standard error.
// QUILLBECK_TEST_START_BOX, when set, names a file that receives the shown
// box's title, text and visibility, and the box is then closed.
int failInBox(const QString& message) {
  const int code = fail(message);
  QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(),
                  QStringLiteral("Quillbeck cannot start: %1").arg(message), QMessageBox::Ok);
  const QString record = qEnvironmentVariable("QUILLBECK_TEST_START_BOX");
  if (!record.isEmpty()) {
    QTimer::singleShot(0, &box, [&box, record] {
      QFile file(record);
      if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(QStringList{box.windowTitle(), box.text(),
                               box.isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden")}
                       .join(QLatin1Char('\n'))
                       .toUtf8());
      }
      box.accept();
    });
  }
  box.exec();
  return code;
}

// What works behind the tray: made once the tray shows the icon.
struct Background {
  explicit Background(const quillbeck::ConfigStore* store) : scheduler(nullptr, &launches, store) {
    scheduler.setReconciler(&reconciler);
  }
  RunningLaunches launches;
  SyncScheduler scheduler;
  quillbeck::Reconciler reconciler;
};

void resetEverything(const QString& configPath) {
  QSettings().clear();
  QFile::remove(configPath);
  QFile::remove(downloadHistoryPath());
}

}  // namespace

int main(int argc, char** argv) {
  // The usage is printed before anything is read or written, a display
  // included: it needs none.
  QStringList rawArgs;
  for (int i = 1; i < argc; ++i) rawArgs << QString::fromLocal8Bit(argv[i]);
  if (asksForUsage(rawArgs)) {
    const QByteArray usage = appUsage().toLocal8Bit();
    return std::fwrite(usage.constData(), 1, static_cast<size_t>(usage.size()), stdout) ==
                       static_cast<size_t>(usage.size()) &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
  }
  QApplication app(argc, argv);
  // Qt's own reading of the system's proxy settings stays off: every
  // transfer of the client takes the proxy that the environment names
  // (http_proxy, no_proxy, ...), as the command-line client's do.
  QNetworkProxyFactory::setUseSystemConfiguration(false);
  QApplication::setQuitOnLastWindowClosed(false);
  QCoreApplication::setOrganizationName(QStringLiteral("Quillbeck"));
  QCoreApplication::setApplicationName(QStringLiteral("Quillbeck"));
  const AppOptions options = parseAppOptions(app.arguments().mid(1));
  // A command line that cannot be taken stops the start before anything is
  // read or written.
  if (!options.error.isEmpty()) return failInBox(options.error);
  if (options.captureMode())
    QCoreApplication::setApplicationName(QStringLiteral("Quillbeck Shots"));
  QCoreApplication::setApplicationVersion(QStringLiteral("0.7.10+g3f9c2ad"));
  if (const QString problem = settingsProblem(); !problem.isEmpty()) return failInBox(problem);
  // The settings store's folder is the user's alone, made before anything
  // (the crash prompt included) may write a setting.
  quillbeck::makeOwnerFolder(QFileInfo(QSettings().fileName()).absolutePath());

  setUpCrashReporting();
  if (options.crashTest) std::abort();

  // The configuration folder is settled first, so that a reset clears the
  // configuration that this client will use; every program started from
  // here on inherits it absolute.
  if (const QString dir = settledConfigDir(options, qEnvironmentVariable("QUILLBECK_CONFIG_DIR"));
      !dir.isEmpty()) {
    qputenv("QUILLBECK_CONFIG_DIR", dir.toUtf8());
  }
  const QString configPath = quillbeck::configPath();
  if (const QString problem = configProblem(options, configPath); !problem.isEmpty()) {
    return failInBox(problem);
  }

  SingleInstance instance;
  InstanceOptions instanceOptions;
  instanceOptions.configPath = configPath;
  instanceOptions.message =
      options.pendingLink.isEmpty() ? QStringLiteral("raise") : options.pendingLink;
  instanceOptions.afterReset = options.afterReset;
  QString instanceError;
  switch (instance.acquire(instanceOptions, &instanceError)) {
    case SingleInstance::Outcome::HandedOver:
      return 0;
    case SingleInstance::Outcome::Failed:
      return failInBox(instanceError);
    case SingleInstance::Outcome::Running:
      break;
  }
  // Only the client that owns the configuration resets it, and only once the
  // client that asked for the reset has gone.
  if (options.reset) resetEverything(configPath);

  const bool firstRun = !QFileInfo::exists(configPath);
  quillbeck::ConfigStore configStore(configPath);
  ThemeImages themeImages;
  const QIcon appIcon = makeAppIcon();
  QApplication::setWindowIcon(appIcon);

  // A capture run shows the window at the documentation's size, walks its
  // pages and quits: no tray, no instance messages, no links, no syncs.
  if (options.captureMode()) {
    Background parts(&configStore);
    MainWindow window(&parts.scheduler, &parts.reconciler, &themeImages, &configStore,
                      MainWindow::Frame::WhenFirstNeeded);
    applyTheme(currentTheme(configStore), themeImages);
    window.resize(1180, 760);
    window.show();
    QTimer::singleShot(700, &window, [&window, &options] {
      const QStringList failed = options.captureDocs
                                     ? captureDocs(&window, options.captureFolder)
                                     : captureFennickTab(&window, options.captureFolder);
      // A picture that was not made is a failed run, named.
      if (!failed.isEmpty()) {
        std::fprintf(stderr, "quillbeck-client: capture failed: %s\n",
                     qPrintable(failed.join(QStringLiteral(", "))));
      }
      QCoreApplication::exit(failed.isEmpty() ? 0 : 1);
    });
    return app.exec();
  }

  // The tray icon is asked for first; the scheduler, the window with its
  // background parts (the launcher, the release check, the local
  // environments) and the rest of the start wait until the tray shows it.
  // The window's frame and pages wait further, until it is opened. Whatever
  // needs the window finishes the start first, so that the theme is in
  // place.
  QElapsedTimer sinceStart;
  sinceStart.start();
  std::unique_ptr<Background> parts;
  std::unique_ptr<MainWindow> window;
  Tray tray(appIcon, &applyClientUpdate);
  tray.show();
  // config.json as the command-line client or an editor changes it.
  std::unique_ptr<ConfigWatch> configWatch;
  const auto finishStart = [&] {
    if (window) return;
    parts = std::make_unique<Background>(&configStore);
    SyncScheduler* scheduler = &parts->scheduler;
    quillbeck::Reconciler* reconciler = &parts->reconciler;
    window = std::make_unique<MainWindow>(scheduler, reconciler, &themeImages, &configStore,
                                          MainWindow::Frame::WhenFirstNeeded);
    tray.attachWindow(window.get(), scheduler);
    configWatch = std::make_unique<ConfigWatch>(&configStore, scheduler);
    QObject::connect(configWatch.get(), &ConfigWatch::changedOutside, window.get(),
                     &MainWindow::refreshPages);
    if (firstRun) window->openOnRow(0);
    applyTheme(currentTheme(configStore), themeImages);
    LinkSchemeOptions scheme;
    scheme.program = QCoreApplication::applicationFilePath();
    scheme.configDir = qEnvironmentVariable("QUILLBECK_CONFIG_DIR");
    if (QString err; !registerLinkScheme(scheme, &err)) {
      std::fprintf(stderr, "quillbeck-client: link scheme not registered: %s\n", qPrintable(err));
    }
    scheduler->reload();
    if (!options.pendingLink.isEmpty()) window->handleAppLink(options.pendingLink);
    // Test seam, read only when set: QUILLBECK_TEST_LOCAL_SERVER_PORT starts
    // the local test server on that port, as the Servers page's dialog does.
    if (const QString port = qEnvironmentVariable("QUILLBECK_TEST_LOCAL_SERVER_PORT");
        !port.isEmpty()) {
      window->local()->server()->start(port.toInt(), false);
    }
    // The servers' assignments a second after the start, the first syncs
    // after two and a half.
    const auto after = [&sinceStart](qint64 ms) {
      return static_cast<int>(std::max<qint64>(0, ms - sinceStart.elapsed()));
    };
    QTimer::singleShot(after(1000), reconciler, [reconciler] { reconciler->start(); });
    QTimer::singleShot(after(2500), scheduler, [scheduler] { scheduler->syncAll(false); });
  };
  tray.whenIconShown(finishStart, kIconWaitMs);

  QObject::connect(&instance, &SingleInstance::messageReceived, &tray,
                   [&window, &finishStart](const QString& text) {
                     finishStart();
                     if (text.startsWith(QLatin1String(kLinkScheme))) {
                       window->handleAppLink(text);
                     } else {
                       window->bringToFront();
                     }
                   });

  // Ended from outside (a logout, `kill`): the same exit as Quit, so that
  // nothing the client started outlives it.
  if (QString err; !quitOnTerminationRequest(&app, &err)) {
    std::fprintf(stderr, "quillbeck-client: cannot watch for termination: %s\n", qPrintable(err));
  }

  return app.exec();
}
