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
#include "local/demo_environment.h"
#include "local/fennick_bundle.h"
#include "local/folder_lock.h"
#include "local/local_events.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

namespace {

// The page's buttons carry object names, by which they can be found.
QPushButton* namedButton(const QString& text, const char* name) {
  auto* button = new QPushButton(text);
  button->setObjectName(QLatin1String(name));
  return button;
}

// The buttons are created without a parent. They get one when the row is added to a layout
// installed on a widget, as buildPage() does with each row. The trailing stretch takes the spare
// width, so the buttons stay together at the leading edge.
QHBoxLayout* buttonRow(const QList<QPushButton*>& buttons) {
  auto* row = new QHBoxLayout;
  for (QPushButton* button : buttons) row->addWidget(button);
  row->addStretch(1);
  return row;
}

// The demo server's version is asked on every refresh while it is unknown;
// a server that does not answer soon is shown as up without one.
constexpr int kVersionTimeoutMs = 3000;

// Cuts the build suffix, so that two builds of one release compare as equal: "2.3.1+ab12" gives
// "2.3.1". Without a plus sign indexOf() returns -1 and the text comes back unchanged.
QString releaseOf(const QString& version) {
  const int plus = version.indexOf(QLatin1Char('+'));
  return plus < 0 ? version : version.left(plus);
}

}  // namespace

// The window is also the QObject parent, so this object is destroyed with it. The other pointers
// are borrowed and must stay valid as long as this object is used. No widget exists until
// buildPage() runs, which is why the status and log methods check their widgets for null.
DemoEnvironment::DemoEnvironment(const ClientContext& context, QWidget* window, LocalEvents* events,
                                 const SiblingPrograms* programs)
    : QObject(window), ctx_(context), window_(window), events_(events), programs_(programs) {}

// Creates the widgets, stores the ones that change later in the members, connects the buttons and
// draws the state once. At that point dockerKnownState_ is still -1, so the page opens with
// "Checking Docker…" and the environment's buttons disabled. The page has no parent when it is
// returned, and the members keep pointing into it, so it has to live as long as this object goes
// on updating it.
QWidget* DemoEnvironment::buildPage() {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("fennickPage"));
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
  layout->addWidget(intro);

  dockerLabel_ = new QLabel;
  dockerLabel_->setObjectName(QStringLiteral("fennickDockerLabel"));
  dockerLabel_->setWordWrap(true);
  dockerLabel_->setStyleSheet(QStringLiteral("margin-top:6px;"));
  layout->addWidget(dockerLabel_);
  installButton_ = namedButton(QStringLiteral("Install Docker Desktop..."), "fennickInstallButton");
  startDockerButton_ =
      namedButton(QStringLiteral("Start Docker Desktop"), "fennickStartDockerButton");
  retryButton_ = namedButton(QStringLiteral("Retry"), "fennickRetryButton");
  layout->addLayout(buttonRow({installButton_, startDockerButton_, retryButton_}));

  envLabel_ = new QLabel;
  envLabel_->setObjectName(QStringLiteral("fennickEnvLabel"));
  envLabel_->setStyleSheet(QStringLiteral("margin-top:4px;"));
  layout->addWidget(envLabel_);
  startButton_ = namedButton(QStringLiteral("Start"), "fennickStartButton");
  stopButton_ = namedButton(QStringLiteral("Stop"), "fennickStopButton");
  resetButton_ = namedButton(QStringLiteral("Reset..."), "fennickResetButton");
  updateButton_ = namedButton(QStringLiteral("Update"), "fennickUpdateButton");
  updateButton_->setToolTip(QStringLiteral(
      "Pull the current images and recreate the changed containers. Keeps the demo storage, "
      "pushed builds and the admin."));
  // Hidden until showDockerStatus() finds a running server whose release differs from this
  // client's.
  updateButton_->setVisible(false);
  layout->addLayout(buttonRow({startButton_, stopButton_, resetButton_, updateButton_}));

  setupButton_ = namedButton(QStringLiteral("Set up the demo…"), "fennickSetupButton");
  setupButton_->setCursor(Qt::PointingHandCursor);
  claimButton_ = namedButton(QStringLiteral("Claim as admin"), "fennickClaimButton");
  layout->addLayout(buttonRow({setupButton_, claimButton_}));

  demoBox_ = new QWidget;
  demoBox_->setObjectName(QStringLiteral("fennickDemoBox"));
  auto* demoLayout = new QVBoxLayout(demoBox_);
  demoLayout->setContentsMargins(0, 8, 0, 0);
  demoLayout->setSpacing(6);
  auto* demoTitle = new QLabel(QStringLiteral("Your demo"));
  demoTitle->setStyleSheet(QStringLiteral("font-weight:600;margin-top:6px;"));
  demoLayout->addWidget(demoTitle);
  auto* demoHint = new QLabel(QStringLiteral(
      "Make changes to the build folder, then Push a build - your \"demo\" subscription syncs it "
      "within ~15s. That's the whole loop."));
  demoHint->setWordWrap(true);
  demoLayout->addWidget(demoHint);
  openBuildButton_ = namedButton(QStringLiteral("Open build folder"), "fennickOpenBuildButton");
  pushButton_ = namedButton(QStringLiteral("Push build"), "fennickPushButton");
  openSyncedButton_ = namedButton(QStringLiteral("Open synced folder"), "fennickOpenSyncedButton");
  storageViewButton_ = namedButton(QStringLiteral("Open storage view"), "fennickStorageViewButton");
  backupButton_ = namedButton(QStringLiteral("Back up server"), "fennickBackupButton");
  backupButton_->setToolTip(QStringLiteral(
      "Run 'quillbeckd backup' in the demo container: an encrypted, incremental snapshot of the "
      "server's data into the quillbeck-backup bucket. Output appears in the log below."));
  demoLayout->addLayout(buttonRow(
      {openBuildButton_, pushButton_, openSyncedButton_, storageViewButton_, backupButton_}));
  layout->addWidget(demoBox_);

  auto* logTitle = new QLabel(QStringLiteral("Log"));
  logTitle->setStyleSheet(QStringLiteral("margin-top:8px;"));
  layout->addWidget(logTitle);
  log_ = new QPlainTextEdit;
  log_->setObjectName(QStringLiteral("fennickLog"));
  log_->setReadOnly(true);
  log_->setMinimumHeight(180);
  log_->setStyleSheet(QStringLiteral("font-family:Consolas,monospace;font-size:12px;"));
  layout->addWidget(log_, 1);

  connect(installButton_, &QPushButton::clicked, this, &DemoEnvironment::openDockerDownloadPage);
  connect(startDockerButton_, &QPushButton::clicked, this, &DemoEnvironment::launchDockerDesktop);
  connect(retryButton_, &QPushButton::clicked, this, &DemoEnvironment::refreshDockerStatus);
  connect(startButton_, &QPushButton::clicked, this, &DemoEnvironment::start);
  connect(stopButton_, &QPushButton::clicked, this, &DemoEnvironment::stop);
  connect(resetButton_, &QPushButton::clicked, this, &DemoEnvironment::reset);
  connect(updateButton_, &QPushButton::clicked, this, &DemoEnvironment::update);
  connect(setupButton_, &QPushButton::clicked, this, &DemoEnvironment::setUpRequested);
  connect(claimButton_, &QPushButton::clicked, this, &DemoEnvironment::claimFromButton);
  connect(openBuildButton_, &QPushButton::clicked, this, &DemoEnvironment::openBuildFolder);
  connect(pushButton_, &QPushButton::clicked, this, &DemoEnvironment::pushFromButton);
  connect(openSyncedButton_, &QPushButton::clicked, this, &DemoEnvironment::openSyncedFolder);
  connect(storageViewButton_, &QPushButton::clicked, this, &DemoEnvironment::openStorageView);
  connect(backupButton_, &QPushButton::clicked, this, &DemoEnvironment::backUpServer);

  // Done after the page's layout is filled: QScrollArea wants the layout in place before
  // setWidget(), or the page may not show. The scroll area owns the page from here on.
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

// Draws what is known, then has a worker thread probe Docker and draws again with the result. At
// most one probe runs at a time. Requests that come during a probe, however many, fold into a
// single further probe, so callers may call this as often as the state might have changed.
void DemoEnvironment::refreshDockerStatus() {
  if (!dockerLabel_) return;
  // What is known now (the busy state at once), Docker's new answer later.
  showDockerStatus();
  if (dockerAsking_) {
    dockerAskAgain_ = true;
    return;
  }
  dockerAsking_ = true;
  auto* watcher = new QFutureWatcher<DockerProbe>(this);
  // Connected before setFuture() so that a probe that ends very quickly cannot finish unnoticed.
  // The handler runs on this object's thread, so the members and widgets are touched there only
  // and need no lock.
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
    watcher->deleteLater();
    const DockerProbe probe = watcher->result();
    dockerAsking_ = false;
    dockerKnownState_ = probe.state;
    knownUp_ = probe.up;
    showDockerStatus();
    if (dockerAskAgain_) {
      // Asked again meanwhile: the state may have changed since this probe.
      dockerAskAgain_ = false;
      // Starts the next probe before control returns to the event loop, so someone polling
      // checkingDocker() there does not see false between the two. Example: a compose command ends
      // while the probe from its start still runs; that older answer is drawn briefly, and
      // checkingDocker() turns false only after the second one.
      refreshDockerStatus();
    }
  });
  // Docker may take seconds to answer, or hang: it is asked on a worker
  // thread, never on the GUI thread.
  watcher->setFuture(QtConcurrent::run([] {
    DockerProbe probe;
    probe.state = dockerState();
    // The environment is asked about only when Docker runs (state 2). In the other states up stays
    // false without a further call.
    probe.up = probe.state == 2 && fennickEnvironmentUp();
    return probe;
  }));
}

// Redraws the whole page from the members and the stored configuration, without waiting for
// Docker, so it can be called at any time on the GUI thread. The one request it may start is the
// version query, whose reply comes back through onVersionReply() and draws again.
void DemoEnvironment::showDockerStatus() {
  if (!dockerLabel_) return;
  const bool busy = composeProcess_ != nullptr;
  const int state = dockerKnownState_;
  const bool running = state == 2;
  if (state < 0) {
    dockerLabel_->setText(QStringLiteral("Checking Docker…"));
  } else if (state == 0) {
    dockerLabel_->setText(QStringLiteral(
        "<b>Docker Desktop isn't installed.</b> Fennick needs it to run the local environment."));
  } else if (state == 1) {
    dockerLabel_->setText(QStringLiteral(
        "<b>Docker Desktop is installed but not running.</b> Start it, then click Retry."));
  } else {
    dockerLabel_->setText(
        QStringLiteral("<b>Docker is running.</b> Ready to start the environment."));
  }
  // A running command counts as not up, because the last probe may no longer hold while containers
  // are being changed. This also keeps the version query from being sent during a command.
  const bool up = running && !busy && knownUp_;
  bool mismatch = false;
  if (busy) {
    envLabel_->setText(QStringLiteral("Environment: working..."));
  } else if (!running) {
    envLabel_->clear();
  } else if (!up) {
    envLabel_->setText(QStringLiteral("Environment: down"));
  } else {
    // Both conditions are needed: versionAsking_ stops a second request while one is out, and a
    // known version stops further ones. runCompose() clears the version when a command ends, so
    // the server is asked again after anything that may have replaced it.
    if (!versionAsking_ && serverVersion_.isEmpty()) {
      versionAsking_ = true;
      boundedApi(ctx_, kVersionTimeoutMs)
          .send(fennickServerUrl(), {}, quillbeck::api::version(),
                QStringLiteral("asking the demo server's version"), this,
                [this](const quillbeck::ApiAnswer& answer) { onVersionReply(answer); });
    }
    const QString release = clientRelease();
    if (serverVersion_.isEmpty()) {
      // Shown while the version query is out, and also after it failed; the page does not wait for
      // a version before it reports the environment as up.
      envLabel_->setText(QStringLiteral("Environment: <b>up</b>"));
    } else if (releaseOf(serverVersion_) == release) {
      envLabel_->setText(QStringLiteral("Environment: <b>up</b> - server %1 (matches this client)")
                             .arg(serverVersion_.toHtmlEscaped()));
    } else {
      // Any difference in the release part counts, whether the server is older or newer. For a
      // client at 2.3.1, a server at "2.3.1+ab12" matches, while "2.4.0" sets the flag that shows
      // the Update button.
      mismatch = true;
      // Both values go into one arg() call, which replaces all markers in a single pass, so a
      // percent sign in the server's answer is not taken for a marker. They are escaped because
      // the label renders its text as HTML.
      envLabel_->setText(
          QStringLiteral("Environment: <b>up</b> - server %1, this client is %2. <b>Update</b> "
                         "brings the server to %2 and keeps its data.")
              .arg(serverVersion_.toHtmlEscaped(), release.toHtmlEscaped()));
    }
  }

  // While the state is still -1 none of these three buttons shows. State 0 shows Install and
  // Retry, state 1 shows Start Docker Desktop and Retry, and state 2 hides them all.
  installButton_->setVisible(state == 0);
  startDockerButton_->setVisible(state == 1);
  retryButton_->setVisible(state == 0 || state == 1);
  // Worked through for state 2: with the environment down, Start is enabled and Stop is not; with
  // it up, the reverse; while a command runs, both are disabled. Reset needs only an idle Docker,
  // since data can be left to delete when the containers are already down.
  const bool idle = running && !busy;
  startButton_->setEnabled(idle && !up);
  stopButton_->setEnabled(idle && up);
  resetButton_->setEnabled(idle);
  updateButton_->setVisible(up && mismatch);
  updateButton_->setEnabled(up && mismatch && !busy);
  setupButton_->setEnabled(idle);
  claimButton_->setEnabled(idle && up);
  // The configuration is read afresh on each redraw, so a stored token or a new demo subscription
  // shows up here without being passed in. The demo box depends on the stored token alone and
  // therefore stays visible while the environment is down.
  const quillbeck::Config config = ctx_.config->read();
  const quillbeck::ServerEntry* entry = config.findServer(fennickServerUrl());
  demoBox_->setVisible(entry && !entry->token.isEmpty());
  pushButton_->setEnabled(idle && up);
  openSyncedButton_->setEnabled(!fennickDemoSubscriptionDir(config).isEmpty());
  storageViewButton_->setEnabled(idle && up);
  backupButton_->setEnabled(idle && up);
}

void DemoEnvironment::onVersionReply(const quillbeck::ApiAnswer& answer) {
  versionAsking_ = false;
  // Returns without a redraw on purpose. The version is still empty, so showDockerStatus() would
  // send the next query at once, and an unresponsive server would be asked in an endless loop. The
  // next refresh tries again instead.
  if (!answer.ok) return;
  quillbeck::VersionRecord record;
  QString why;
  const bool read = quillbeck::parseAnswer(answer.json, record, why);
  // An answer that cannot be read, or that names no version, is stored as "?". The text must not
  // be empty, because the redraw below would then ask again immediately, get the same answer and
  // repeat.
  serverVersion_ = !read || record.version.isEmpty() ? QStringLiteral("?") : record.version;
  showDockerStatus();
}

// Does nothing before the page is built, so commands can run without it. Blank text is dropped,
// since process output often trims down to nothing.
void DemoEnvironment::appendLog(const QString& text) {
  if (log_ && !text.trimmed().isEmpty()) log_->appendPlainText(text);
}

// Checks in a fixed order: no other command running, the demo held by this client, the bundle
// written. Only then is the process started, and the call returns while it runs. Output and the
// end of the command arrive through the event loop, so a follow-up step belongs in the completion
// and not after the call.
void DemoEnvironment::runCompose(const QStringList& args, const QString& label,
                                 std::function<void(bool)> completion) {
  if (composeProcess_) {
    appendLog(QStringLiteral("(busy - wait for the current command to finish)"));
    return;
  }
  QString why;
  // Taken before the bundle is written, because the folder is shared by all of the user's clients:
  // writing first could change the files under an environment that another client is running.
  if (!holdDemo(&why)) {
    appendLog(why);
    return;
  }
  if (!writeFennickBundle(&why)) {
    appendLog(QStringLiteral("ERROR: couldn't write the Fennick bundle to disk."));
    appendLog(QStringLiteral("!! ") + why);
    return;
  }
  auto* process = new QProcess(this);
  process->setWorkingDirectory(fennickBundleDir());
  // With the channels merged, the one handler for standard output below also receives what docker
  // writes to standard error.
  process->setProcessChannelMode(QProcess::MergedChannels);
  connect(process, &QProcess::readyReadStandardOutput, this, [this, process] {
    appendLog(QString::fromUtf8(process->readAllStandardOutput()).trimmed());
  });
  connect(process, &QProcess::finished, this,
          [this, process, label, completion](int exitCode, QProcess::ExitStatus status) {
            // Both tests are needed, as the exit code means nothing when the process crashed.
            const bool ok = exitCode == 0 && status == QProcess::NormalExit;
            appendLog(ok ? QStringLiteral("%1 - done.").arg(label)
                         : QStringLiteral("%1 - FAILED (exit %2).").arg(label).arg(exitCode));
            // Cleared before the completion is called, since completions start the next command:
            // after the pull, update() calls runCompose() again from here, and with the pointer
            // still set that call would be refused as busy.
            if (composeProcess_ == process) composeProcess_ = nullptr;
            process->deleteLater();
            serverVersion_.clear();
            refreshDockerStatus();
            if (completion) completion(ok);
          });
  // Set before the refresh below, so that the page already shows "working..." and has its buttons
  // disabled when docker is started.
  composeProcess_ = process;
  appendLog(QStringLiteral("-> %1 ...").arg(label));
  refreshDockerStatus();
  process->start(QStringLiteral("docker"), fennickComposeArgs(fennickComposeFile()) + args,
                 QIODevice::ReadWrite);
  if (!process->waitForStarted(3000)) {
    appendLog(QStringLiteral("could not start docker."));
    // The start failure must not reach the finished handler as a second end.
    process->disconnect(this);
    composeProcess_ = nullptr;
    process->deleteLater();
    refreshDockerStatus();
  }
}

// Can be called repeatedly: a lock already held is kept and reported as success. It is not tied to
// one command but stays until releaseDemo() or the end of this object, because the containers go
// on running after the command that started them.
bool DemoEnvironment::holdDemo(QString* why) {
  if (demoLock_) return true;
  demoLock_ = lockBesideFolder(
      fennickBundleDir(),
      QStringLiteral(
          "Another Quillbeck client runs the Fennick demo from %1: stop it there first."),
      why);
  return demoLock_ != nullptr;
}

// With -d compose returns once the containers are started. Attached, the process would live as
// long as they do, and the page would stay busy and refuse Stop.
void DemoEnvironment::start() {
  runCompose({QStringLiteral("up"), QStringLiteral("-d")},
             QStringLiteral("Starting the environment"));
}

void DemoEnvironment::stop() {
  // The demo is let go only when the command succeeded. After a failed one containers may still be
  // running, and another client must not take over the folder then.
  runCompose({QStringLiteral("down")}, QStringLiteral("Stopping the environment"), [this](bool ok) {
    if (ok) releaseDemo();
  });
}

void DemoEnvironment::reset() {
  const auto answer = QMessageBox::warning(
      window_, QStringLiteral("Reset Fennick"),
      QStringLiteral("This stops the environment and deletes its data (the demo storage and any "
                     "pushed builds). Continue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;
  // The -v flag makes the difference from stop(): it removes the volumes too, and with them the
  // stored data. A plain down leaves named volumes in place for the next start.
  runCompose({QStringLiteral("down"), QStringLiteral("-v")},
             QStringLiteral("Resetting the environment"), [this](bool ok) {
               if (ok) releaseDemo();
             });
}

// Two commands chained through the completion. Pulling only fetches images, so a failure there
// leaves the running containers as they were. The second step recreates the containers whose image
// or configuration changed.
void DemoEnvironment::update() {
  runCompose({QStringLiteral("pull")}, QStringLiteral("Pulling current images"), [this](bool ok) {
    if (!ok) {
      appendLog(QStringLiteral("Update stopped: the pull failed (offline?). Nothing was changed."));
      return;
    }
    runCompose({QStringLiteral("up"), QStringLiteral("-d")},
               QStringLiteral("Recreating updated containers"));
  });
}

void DemoEnvironment::backUpServer() {
  // The first "quillbeckd" names the compose service, the second the program run inside its
  // container. The -T flag turns off the pseudo-terminal, which a process started from the client
  // does not have.
  runCompose({QStringLiteral("exec"), QStringLiteral("-T"), QStringLiteral("quillbeckd"),
              QStringLiteral("quillbeckd"), QStringLiteral("backup"), QStringLiteral("--data-dir"),
              QStringLiteral("/data")},
             QStringLiteral("Backing up the server"), [this](bool ok) {
               // The listing is a command of its own and can start here because runCompose() has
               // already cleared the finished one. It shows the new snapshot in the log.
               if (ok) listSnapshots();
             });
}

void DemoEnvironment::listSnapshots() {
  runCompose({QStringLiteral("exec"), QStringLiteral("-T"), QStringLiteral("quillbeckd"),
              QStringLiteral("quillbeckd"), QStringLiteral("backup"), QStringLiteral("list"),
              QStringLiteral("--data-dir"), QStringLiteral("/data")},
             QStringLiteral("Listing snapshots"));
}

void DemoEnvironment::launchDockerDesktop() {
  const QStringList candidates = {
      QStringLiteral("C:/Program Files/Docker/Docker/Docker Desktop.exe"),
      QDir(QDir::homePath()).filePath(QStringLiteral("AppData/Local/Docker/Docker Desktop.exe"))};
  for (const QString& candidate : candidates) {
    if (!QFile::exists(candidate)) continue;
    // Started detached, so Docker Desktop keeps running when this client closes. Nothing here
    // waits for it to come up; the log line therefore points to Retry.
    QProcess::startDetached(candidate, {});
    appendLog(QStringLiteral("-> launching Docker Desktop... give it ~30s, then Retry."));
    return;
  }
  appendLog(QStringLiteral("Couldn't find Docker Desktop - start it from the Start menu."));
}

void DemoEnvironment::openDockerDownloadPage() {
  // The address can be overridden in the desktop settings; the built-in one applies when the key
  // is absent.
  QDesktopServices::openUrl(
      QUrl(QSettings()
               .value(QStringLiteral("fennick/dockerDownloadUrl"),
                      QStringLiteral("https://www.docker.com/products/docker-desktop/"))
               .toString()));
}

void DemoEnvironment::openBuildFolder() {
  const QString dir = fennickDemoBuildDir();
  // Created first, since the folder may not exist before the first push and a missing one could
  // not be opened.
  QDir().mkpath(dir);
  QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

void DemoEnvironment::openSyncedFolder() {
  const QString dir = fennickDemoSubscriptionDir(ctx_.config->read());
  if (dir.isEmpty()) {
    emit events_->statusMessage(
        QStringLiteral("No demo subscription yet - run Set up the demo first."), 5000);
    return;
  }
  QDir().mkpath(dir);
  QDesktopServices::openUrl(QUrl::fromLocalFile(dir));
}

void DemoEnvironment::openStorageView() {
  QDesktopServices::openUrl(QUrl(fennickStorageViewUrl()));
}
