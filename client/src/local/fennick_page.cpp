// The Fennick step of the Settings page: Docker's and the environment's
// state, the environment's commands with their log, and the demo loop.
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "common/server_helpers.h"
#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace {

// The buttons come without a parent; they get one when the row is added to a layout that already
// belongs to a widget. The stretch at the end keeps them together on the left.
QHBoxLayout* buttonRow(const QList<QPushButton*>& buttons) {
  auto* row = new QHBoxLayout;
  for (QPushButton* button : buttons) row->addWidget(button);
  row->addStretch(1);
  return row;
}

// The demo server's version is asked on every refresh while it is unknown;
// a server that does not answer soon is shown as up without one.
constexpr int kVersionTimeoutMs = 3000;

// Cuts like clientRelease, so the two can be compared: servers "1.4.0+a" and "1.4.0+b" both match
// a client of release "1.4.0".
QString releaseOf(const QString& version) {
  const int plus = version.indexOf(QLatin1Char('+'));
  return plus < 0 ? version : version.left(plus);
}

}  // namespace

// The window becomes the QObject parent, so this object is destroyed with it. It is kept in
// window_ as well, as the parent of message boxes.
LocalEnvironments::LocalEnvironments(const ClientContext& context, QWidget* window)
    : QObject(window),
      scheduler(context.scheduler),
      reconciler(context.reconciler),
      config_(context.config),
      ctx_(context),
      window_(window) {}

// Creates the step's widgets and keeps those that change later in members. showDockerStatus checks
// the Docker label alone before it uses the other labels and the buttons, so they must all exist
// before it is called at the end. The returned widget has no parent yet, so the caller has to
// place it.
QWidget* LocalEnvironments::buildSettingsFennick() {
  auto* scroll = new QScrollArea;
  // Lets the page follow the width of the view, which the word-wrapped labels need in order to
  // break their lines.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(24, 18, 24, 24);
  layout->setSpacing(12);

  auto* title = new QLabel(QStringLiteral("Fennick"));
  title->setStyleSheet(QStringLiteral("font-size:16px;font-weight:700;"));
  layout->addWidget(title);
  auto* intro = new QLabel(QStringLiteral(
      "A complete Quillbeck setup on this machine, in Docker - to try it, demo it, or run it "
      "on-prem. The server (quillbeckd) and its storage - Garage, an S3-compatible bucket - run "
      "locally; all you need is Docker Desktop."));
  intro->setWordWrap(true);
  intro->setStyleSheet(QStringLiteral("color:#8fa3bf;"));
  layout->addWidget(intro);

  fennickDockerLabel = new QLabel;
  fennickDockerLabel->setWordWrap(true);
  fennickDockerLabel->setStyleSheet(QStringLiteral("margin-top:6px;"));
  layout->addWidget(fennickDockerLabel);
  fennickInstallButton = new QPushButton(QStringLiteral("Install Docker Desktop..."));
  fennickStartDockerButton = new QPushButton(QStringLiteral("Start Docker Desktop"));
  fennickRetryButton = new QPushButton(QStringLiteral("Retry"));
  layout->addLayout(
      buttonRow({fennickInstallButton, fennickStartDockerButton, fennickRetryButton}));

  fennickEnvLabel = new QLabel;
  fennickEnvLabel->setStyleSheet(QStringLiteral("margin-top:4px;"));
  layout->addWidget(fennickEnvLabel);
  fennickStartButton = new QPushButton(QStringLiteral("Start"));
  fennickStopButton = new QPushButton(QStringLiteral("Stop"));
  fennickResetButton = new QPushButton(QStringLiteral("Reset..."));
  fennickUpdateButton = new QPushButton(QStringLiteral("Update"));
  fennickUpdateButton->setToolTip(QStringLiteral(
      "Pull the current images and recreate the changed containers. Keeps the demo storage, "
      "pushed builds and the admin."));
  // Stays hidden until a server version is known that differs from the client's; showDockerStatus
  // decides that.
  fennickUpdateButton->setVisible(false);
  layout->addLayout(
      buttonRow({fennickStartButton, fennickStopButton, fennickResetButton, fennickUpdateButton}));

  fennickSetupButton = new QPushButton(QStringLiteral("Set up the demo…"));
  fennickSetupButton->setCursor(Qt::PointingHandCursor);
  fennickClaimButton = new QPushButton(QStringLiteral("Claim as admin"));
  layout->addLayout(buttonRow({fennickSetupButton, fennickClaimButton}));

  // A widget of its own, so that the whole demo part is shown or hidden by one call.
  fennickDemoBox = new QWidget;
  auto* demoLayout = new QVBoxLayout(fennickDemoBox);
  demoLayout->setContentsMargins(0, 8, 0, 0);
  demoLayout->setSpacing(6);
  auto* demoTitle = new QLabel(QStringLiteral("Your demo"));
  demoTitle->setStyleSheet(QStringLiteral("font-weight:600;margin-top:6px;"));
  demoLayout->addWidget(demoTitle);
  auto* demoHint = new QLabel(QStringLiteral(
      "Make changes to the build folder, then Push a build - your \"demo\" subscription syncs it "
      "within ~15s. That's the whole loop."));
  demoHint->setWordWrap(true);
  demoHint->setStyleSheet(QStringLiteral("color:#8fa3bf;"));
  demoLayout->addWidget(demoHint);
  fennickOpenBuildButton = new QPushButton(QStringLiteral("Open build folder"));
  fennickPushButton = new QPushButton(QStringLiteral("Push build"));
  fennickOpenSyncedButton = new QPushButton(QStringLiteral("Open synced folder"));
  fennickStorageViewButton = new QPushButton(QStringLiteral("Open storage view"));
  fennickBackupButton = new QPushButton(QStringLiteral("Back up server"));
  fennickBackupButton->setToolTip(QStringLiteral(
      "Run 'quillbeckd backup' in the demo container: an encrypted, incremental snapshot of the "
      "server's data into the quillbeck-backup bucket. Output appears in the log below."));
  demoLayout->addLayout(
      buttonRow({fennickOpenBuildButton, fennickPushButton, fennickOpenSyncedButton,
                 fennickStorageViewButton, fennickBackupButton}));
  layout->addWidget(fennickDemoBox);

  auto* logTitle = new QLabel(QStringLiteral("Log"));
  logTitle->setStyleSheet(QStringLiteral("color:#8fa3bf;margin-top:8px;"));
  layout->addWidget(logTitle);
  fennickLog = new QPlainTextEdit;
  fennickLog->setReadOnly(true);
  fennickLog->setMinimumHeight(180);
  fennickLog->setStyleSheet(QStringLiteral("font-family:Consolas,monospace;font-size:12px;"));
  // The stretch factor gives the log the height that the other rows leave over.
  layout->addWidget(fennickLog, 1);

  connect(fennickInstallButton, &QPushButton::clicked, this,
          &LocalEnvironments::openDockerDownloadPage);
  connect(fennickStartDockerButton, &QPushButton::clicked, this,
          &LocalEnvironments::launchDockerDesktop);
  connect(fennickRetryButton, &QPushButton::clicked, this, &LocalEnvironments::refreshDockerStatus);
  connect(fennickStartButton, &QPushButton::clicked, this, &LocalEnvironments::startFennick);
  connect(fennickStopButton, &QPushButton::clicked, this, &LocalEnvironments::stopFennick);
  connect(fennickResetButton, &QPushButton::clicked, this, &LocalEnvironments::resetFennick);
  connect(fennickUpdateButton, &QPushButton::clicked, this, &LocalEnvironments::updateFennick);
  // The refresh comes after the setup call returns, because the demo box and the synced folder
  // button are drawn from config.json and need a new look at it.
  connect(fennickSetupButton, &QPushButton::clicked, this, [this] {
    setupFennickDemo();
    refreshDockerStatus();
  });
  connect(fennickClaimButton, &QPushButton::clicked, this,
          &LocalEnvironments::claimFennickManually);
  connect(fennickOpenBuildButton, &QPushButton::clicked, this,
          &LocalEnvironments::openFennickBuildFolder);
  connect(fennickPushButton, &QPushButton::clicked, this, &LocalEnvironments::pushDemoFromButton);
  connect(fennickOpenSyncedButton, &QPushButton::clicked, this,
          &LocalEnvironments::openFennickSyncedFolder);
  connect(fennickStorageViewButton, &QPushButton::clicked, this,
          &LocalEnvironments::openFennickStorageView);
  connect(fennickBackupButton, &QPushButton::clicked, this, &LocalEnvironments::backupDemoServer);

  // The scroll area takes ownership of the page, and with it of the widgets in its layouts.
  scroll->setWidget(page);
  // Docker is asked when the page is first shown, not while it is built.
  showDockerStatus();
  return scroll;
}

namespace {

// What Docker answered: its state (as dockerState) and whether the demo
// environment was up then.
struct DockerProbe {
  int state = 0;
  bool up = false;
};

}  // namespace

// At most one probe runs at a time. Calls made during a probe are merged into one further probe:
// three of them still lead to a single repeat. Without that repeat, a command that ends during a
// probe could leave the page showing the state from before it.
void LocalEnvironments::refreshDockerStatus() {
  if (!fennickDockerLabel) return;
  // What is known now (the busy state at once), Docker's new answer later.
  showDockerStatus();
  if (dockerAsking) {
    dockerAskAgain = true;
    return;
  }
  dockerAsking = true;
  // A child of this object, so it goes when the page's owner goes, and a late answer then finds no
  // handler.
  auto* watcher = new QFutureWatcher<DockerProbe>(this);
  // Connected before the future is set, so that a probe that ends quickly cannot finish unnoticed.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    // Deleted later rather than at once, because this code runs inside the watcher's own signal
    // and still reads its result.
    watcher->deleteLater();
    const DockerProbe probe = watcher->result();
    // Cleared before anything else is started, since the repeat below would otherwise stop at the
    // guard and no probe would run again.
    dockerAsking = false;
    dockerKnownState = probe.state;
    fennickKnownUp = probe.up;
    ++dockerAnswers;
    showDockerStatus();
    if (dockerAskAgain) {
      // Asked again meanwhile: the state may have changed since this probe.
      dockerAskAgain = false;
      // Both flags are false by now, so this call starts a new probe instead of only noting the
      // wish for one.
      refreshDockerStatus();
    }
  });
  // Docker may take seconds to answer, or hang: it is asked on a worker
  // thread, never on the GUI thread.
  watcher->setFuture(QtConcurrent::run([] {
    // The worker captures nothing and hands back a plain value. Members and widgets are touched in
    // the finished handler alone, on the GUI thread.
    DockerProbe probe;
    probe.state = dockerState();
    // The environment is asked for only when the engine answers; otherwise a second docker command
    // would add its own waiting time for a result that is known to be down.
    probe.up = probe.state == 2 && fennickEnvironmentUp();
    return probe;
  }));
}

// Draws the page from what is remembered and never waits for Docker, so it may be called at any
// moment on the GUI thread. A negative state means that no probe has answered yet. A running
// command outranks the remembered state: the environment reads "working..." and the command
// buttons are locked.
void LocalEnvironments::showDockerStatus() {
  if (!fennickDockerLabel) return;
  const bool busy = fennickProcess != nullptr;
  const int state = dockerKnownState;
  const bool running = state == 2;
  if (state < 0) {
    fennickDockerLabel->setText(QStringLiteral("Checking Docker…"));
  } else if (state == 0) {
    fennickDockerLabel->setText(QStringLiteral(
        "<b>Docker Desktop isn't installed.</b> Fennick needs it to run the local environment."));
  } else if (state == 1) {
    fennickDockerLabel->setText(QStringLiteral(
        "<b>Docker Desktop is installed but not running.</b> Start it, then click Retry."));
  } else {
    fennickDockerLabel->setText(
        QStringLiteral("<b>Docker is running.</b> Ready to start the environment."));
  }
  // False while a command runs, even if the last probe found the environment up, because the
  // command may just be taking it down.
  const bool up = running && !busy && fennickKnownUp;
  bool mismatch = false;
  if (busy) {
    fennickEnvLabel->setText(QStringLiteral("Environment: working..."));
  } else if (!running) {
    fennickEnvLabel->clear();
  } else if (!up) {
    fennickEnvLabel->setText(QStringLiteral("Environment: down"));
  } else {
    // The version is asked for when the environment is up and the version still unknown. The flag
    // is set before sending, so that redraws in the meantime do not send the same question again.
    if (!fennickVersionAsking && fennickServerVersion.isEmpty()) {
      fennickVersionAsking = true;
      boundedApi(ctx_, kVersionTimeoutMs)
          .send(fennickServerUrl(), QString(), quillbeck::api::version(),
                QStringLiteral("asking the demo server's version"), this,
                [this](const quillbeck::ApiAnswer& answer) { onFennickVersionReply(answer); });
    }
    const QString release = clientRelease();
    if (fennickServerVersion.isEmpty()) {
      fennickEnvLabel->setText(QStringLiteral("Environment: <b>up</b>"));
    } else if (releaseOf(fennickServerVersion) == release) {
      // The label shows rich text and the version comes from the server's answer, so it is
      // escaped; otherwise a "<" in it would be read as markup.
      fennickEnvLabel->setText(
          QStringLiteral("Environment: <b>up</b> - server %1 (matches this client)")
              .arg(fennickServerVersion.toHtmlEscaped()));
    } else {
      mismatch = true;
      // Both values go into one arg call: that fills the two places marked %2 together and leaves
      // a "%" inside a version alone, which two chained calls would not.
      fennickEnvLabel->setText(
          QStringLiteral("Environment: <b>up</b> - server %1, this client is %2. <b>Update</b> "
                         "brings the server to %2 and keeps its data.")
              .arg(fennickServerVersion.toHtmlEscaped(), release.toHtmlEscaped()));
    }
  }

  // While the state is still unknown (negative), none of these three buttons is shown. Retry
  // appears for both failures, because nothing on this page asks Docker again by itself once it
  // has been installed or started.
  fennickInstallButton->setVisible(state == 0);
  fennickStartDockerButton->setVisible(state == 1);
  fennickRetryButton->setVisible(state == 0 || state == 1);
  const bool idle = running && !busy;
  // Needs idle as well as !up: during a command up is false too, and Start would otherwise be
  // offered in the middle of it.
  fennickStartButton->setEnabled(idle && !up);
  fennickStopButton->setEnabled(idle && up);
  // Also enabled when the environment is down, since Stop leaves the data in place and Reset is
  // the way to delete it.
  fennickResetButton->setEnabled(idle);
  fennickUpdateButton->setVisible(up && mismatch);
  fennickUpdateButton->setEnabled(up && mismatch && !busy);
  fennickSetupButton->setEnabled(idle);
  fennickClaimButton->setEnabled(idle && up);
  // Read anew on each redraw, so that a token or subscription added elsewhere shows without this
  // page keeping a copy.
  const quillbeck::Config config = config_->read();
  const quillbeck::ServerEntry* entry = config.findServer(fennickServerUrl());
  // The demo part needs a stored, non-empty token for the demo server. It stays visible when
  // Docker is off; its buttons are then disabled one by one.
  fennickDemoBox->setVisible(entry && !entry->token.isEmpty());
  fennickPushButton->setEnabled(idle && up);
  // Depends on the configuration alone, because the synced folder can be opened while the
  // environment is down.
  fennickOpenSyncedButton->setEnabled(!fennickDemoSubscriptionDir(config).isEmpty());
  fennickStorageViewButton->setEnabled(idle && up);
  fennickBackupButton->setEnabled(idle && up);
}

// Runs once for each version question and frees the flag first, whatever the answer. A failed
// request leaves the version empty, so the next redraw that finds the environment up asks again.
void LocalEnvironments::onFennickVersionReply(const quillbeck::ApiAnswer& answer) {
  fennickVersionAsking = false;
  if (!answer.ok) return;
  quillbeck::VersionRecord record;
  QString why;
  const bool read = quillbeck::parseAnswer(answer.json, record, why);
  // An answer that cannot be read, or that names no version, becomes "?". That is not empty, so
  // the asking stops until a command clears it. It also differs from the client's release, so
  // Update is offered.
  fennickServerVersion = !read || record.version.isEmpty() ? QStringLiteral("?") : record.version;
  showDockerStatus();
}

// Does nothing before the page is built. Blank text is dropped, which spares the log the empty
// pieces that docker's output is often split into.
void LocalEnvironments::appendFennickLog(const QString& text) {
  if (fennickLog && !text.trimmed().isEmpty()) fennickLog->appendPlainText(text);
}

// Runs one compose command at a time, with fennickProcess as the lock. The completion gets its
// answer only from a command that was started and has ended; a call that is turned away as busy,
// fails to write the bundle or cannot start docker writes to the log and never calls it. Callers
// must not rely on it for cleaning up.
void LocalEnvironments::runFennickCompose(const QStringList& args, const QString& label,
                                          std::function<void(bool)> completion) {
  if (fennickProcess) {
    appendFennickLog(QStringLiteral("(busy - wait for the current command to finish)"));
    return;
  }
  QString why;
  // The bundle is written again before each command, so changed ports, credentials or a new client
  // release take effect without a separate step.
  if (!writeFennickBundle(&why)) {
    appendFennickLog(QStringLiteral("ERROR: couldn't write the Fennick bundle to disk."));
    appendFennickLog(QStringLiteral("!! ") + why);
    return;
  }
  auto* process = new QProcess(this);
  process->setWorkingDirectory(fennickBundleDir());
  process->setProcessChannelMode(QProcess::MergedChannels);
  // The channels are merged, so this also delivers what docker writes to standard error, where
  // compose reports its progress.
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    appendFennickLog(QString::fromUtf8(process->readAllStandardOutput()).trimmed());
  });
  connect(
      process, &QProcess::finished, this,
      [this, process, label, completion](int exitCode, QProcess::ExitStatus status) {
        // The exit code means nothing after a crash, so the exit status has to be normal as well.
        const bool ok = exitCode == 0 && status == QProcess::NormalExit;
        appendFennickLog(ok ? QStringLiteral("%1 - done.").arg(label)
                            : QStringLiteral("%1 - FAILED (exit %2).").arg(label).arg(exitCode));
        // Freed before the refresh and the completion. The refresh would otherwise still draw
        // "working...", and a completion that starts the next command would be turned away as
        // busy.
        if (fennickProcess == process) fennickProcess = nullptr;
        process->deleteLater();
        // The command may have replaced or removed the server, so its version is forgotten and
        // asked for again once the environment is up.
        fennickServerVersion.clear();
        refreshDockerStatus();
        if (completion) completion(ok);
      });
  // Set before the refresh, so that the buttons are locked before docker is launched.
  fennickProcess = process;
  appendFennickLog(QStringLiteral("-> %1 ...").arg(label));
  refreshDockerStatus();
  process->start(QStringLiteral("docker"), fennickComposeArgs(fennickComposeFile()) + args,
                 QIODevice::ReadWrite);
  // Blocks the GUI thread for up to 3 seconds, but only for the launch; the command itself runs on
  // in the background.
  if (!process->waitForStarted(3000)) {
    appendFennickLog(QStringLiteral("could not start docker."));
    // The start failure must not reach the finished handler as a second end.
    process->disconnect(this);
    // Releases the lock here because the finished handler, which normally does so, has just been
    // disconnected.
    fennickProcess = nullptr;
    process->deleteLater();
    refreshDockerStatus();
  }
}

// With -d the command ends once the containers are started. Without it docker would stay attached,
// and the page would remain busy for as long as the environment runs.
void LocalEnvironments::startFennick() {
  runFennickCompose({QStringLiteral("up"), QStringLiteral("-d")},
                    QStringLiteral("Starting the environment"));
}

// Removes the containers but, without -v, not their named volumes, so the next Start finds the
// data again.
void LocalEnvironments::stopFennick() {
  runFennickCompose({QStringLiteral("down")}, QStringLiteral("Stopping the environment"));
}

// Differs from stopping by the -v, which deletes the volumes too. That cannot be undone, so No is
// the default button, and closing the question also counts as No.
void LocalEnvironments::resetFennick() {
  const auto answer = QMessageBox::warning(
      window_, QStringLiteral("Reset Fennick"),
      QStringLiteral("This stops the environment and deletes its data (the demo storage and any "
                     "pushed builds). Continue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  runFennickCompose({QStringLiteral("down"), QStringLiteral("-v")},
                    QStringLiteral("Resetting the environment"));
}

// Two commands in a row, the second started from the first one's completion. The pull leaves the
// running containers alone; the following up then recreates those whose image or configuration
// changed. The .env written before the pull carries this client's release as the server's tag,
// which is how the server comes to match the client.
void LocalEnvironments::updateFennick() {
  runFennickCompose(
      {QStringLiteral("pull")}, QStringLiteral("Pulling current images"), [this](bool ok) {
        // Without a complete pull the containers are not recreated, so the environment keeps
        // running on the images it had.
        if (!ok) {
          appendFennickLog(
              QStringLiteral("Update stopped: the pull failed (offline?). Nothing was changed."));
          return;
        }
        runFennickCompose({QStringLiteral("up"), QStringLiteral("-d")},
                          QStringLiteral("Recreating updated containers"));
      });
}

// The first "quillbeckd" names the compose service, the second the program inside its container.
// Since exec needs a running container, the button is enabled only while the environment is up.
void LocalEnvironments::backupDemoServer() {
  runFennickCompose({QStringLiteral("exec"), QStringLiteral("-T"), QStringLiteral("quillbeckd"),
                     QStringLiteral("quillbeckd"), QStringLiteral("backup"),
                     QStringLiteral("--data-dir"), QStringLiteral("/data")},
                    QStringLiteral("Backing up the server"), [this](bool ok) {
                      // The list follows a successful backup only; after a failure it would push
                      // the error up the log and could be taken for a result.
                      if (ok) listDemoSnapshots();
                    });
}

// Runs as a compose command of its own, so it has to wait until the backup has released the lock;
// the completion is called after that. Its output goes to the log like that of the other commands.
void LocalEnvironments::listDemoSnapshots() {
  runFennickCompose({QStringLiteral("exec"), QStringLiteral("-T"), QStringLiteral("quillbeckd"),
                     QStringLiteral("quillbeckd"), QStringLiteral("backup"), QStringLiteral("list"),
                     QStringLiteral("--data-dir"), QStringLiteral("/data")},
                    QStringLiteral("Listing snapshots"));
}

// Tries the installation for all users first, then the one in the user's own profile, and launches
// the first that exists. The state is not refreshed here, because the engine needs a while before
// it answers; the log asks the user to click Retry instead.
void LocalEnvironments::launchDockerDesktop() {
  const QStringList candidates = {
      QStringLiteral("C:/Program Files/Docker/Docker/Docker Desktop.exe"),
      QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local/Docker/Docker Desktop.exe"))};
  for (const QString& candidate : candidates) {
    if (!QFile::exists(candidate)) continue;
    // Started detached, so that Docker Desktop does not end with the client and nothing here waits
    // for it.
    QProcess::startDetached(candidate, {});
    appendFennickLog(QStringLiteral("-> launching Docker Desktop... give it ~30s, then Retry."));
    return;
  }
  appendFennickLog(QStringLiteral("Couldn't find Docker Desktop - start it from the Start menu."));
}

// The address can be replaced by a setting, for example where installers are handed out from an
// internal page.
void LocalEnvironments::openDockerDownloadPage() {
  QDesktopServices::openUrl(
      QUrl(QSettings()
               .value(QStringLiteral("fennick/dockerDownloadUrl"),
                      QStringLiteral("https://www.docker.com/products/docker-desktop/"))
               .toString()));
}

// The folder is created first, as it may not exist before the demo is set up and a missing folder
// cannot be opened. An existing one is left as it is.
void LocalEnvironments::openFennickBuildFolder() {
  const QString dir = fennickDemoBuildDir();
  QDir().mkpath(dir);
  QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

// Looks the folder up at the click rather than trusting the button's state, since the subscription
// may have been removed since the last redraw. The message then stays for 5 seconds.
void LocalEnvironments::openFennickSyncedFolder() {
  const QString dir = fennickDemoSubscriptionDir(config_->read());
  if (dir.isEmpty()) {
    emit statusMessage(QStringLiteral("No demo subscription yet - run Set up the demo first."),
                       5000);
    return;
  }
  // A new subscription names its folder before the first sync has created it, so it may still be
  // missing here.
  QDir().mkpath(dir);
  QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

void LocalEnvironments::openFennickStorageView() {
  QDesktopServices::openUrl(QUrl(fennickStorageViewUrl()));
}
