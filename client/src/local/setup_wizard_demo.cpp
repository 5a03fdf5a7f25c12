// "Set up the demo…": one dialog that takes a machine with Docker to a
// claimed demo server with a pushed build and a subscription that follows
// it. Each step starts from the completion of the one before, so the window
// stays live throughout.
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <memory>

#include "common/server_helpers.h"
#include "local/demo_environment.h"
#include "local/fennick_bundle.h"
#include "local/local_events.h"
#include "local/setup_wizard.h"
#include "quillbeck/api_client.h"
#include "quillbeck/api_records.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "ui/theme.h"

namespace {

// The position of a text here is the step's index everywhere else: the cases of the step function,
// the rows of the dialog, and the number each completion passes to the mark functions. A step put
// in or moved here needs all of them changed together; "Wait for the server", for example, is
// index 3 in each.
const QStringList kStepTexts = {
    QStringLiteral("Update & start the containers"),
    QStringLiteral("Wait for storage"),
    QStringLiteral("Provision storage (bucket + key)"),
    QStringLiteral("Wait for the server"),
    QStringLiteral("Point the server at storage"),
    QStringLiteral("Claim this server as admin"),
    QStringLiteral("Create the demo channel + first build"),
};
// Counts the retries and not the polls: the waits compare with > after the increment, so failed
// answers 1 to 30 each lead to another try a second later and the 31st fails the step. Storage and
// server keep separate counters, so a slow storage start uses up nothing of the server's share.
constexpr int kMaxWaitAttempts = 30;
// One readiness poll of the demo server, and the check of a kept token.
constexpr int kServerPollTimeoutMs = 2000;
constexpr int kTokenCheckTimeoutMs = 15000;
// How long the environment may take to go down before a fresh set-up.
constexpr int kComposeDownMs = 60000;

}  // namespace

// The state of one run, shared by the step function and every completion.
struct SetupRun {
  // Points at a dialog on the stack of runDemoSetUp, while completions may hold the run for
  // longer. As a QPointer it turns null when that dialog is destroyed instead of dangling.
  QPointer<QDialog> dialog;
  // Filled row by row together with texts, so the same index gives the mark and the label of one
  // step.
  QList<QLabel*> marks;
  QList<QLabel*> texts;
  QPushButton* closeButton = nullptr;
  QPushButton* cancelButton = nullptr;
  // Goes false when the dialog finishes and stays so. Completions test it before they touch the
  // labels or buttons, which are gone once the dialog is.
  bool alive = true;
  // Starts the step with the given index. It is set before the first step and cleared when the
  // dialog has closed, so callers check alive before they call it.
  std::function<void(int)> step;
  int storageAttempts = 0;
  int serverAttempts = 0;
  QString bundleDir;
  QString composeFile;
  DemoCredentials credentials;
  // A failed load is kept here with its reason and shown later as a failure of the first step, so
  // it needs no message box of its own.
  bool credentialsOk = false;
  QString credentialsWhy;
  // "Continue" on an existing demo: a claimed server whose stored token it
  // accepts counts as claimed by us.
  bool keepExisting = false;
};

namespace {

void markSetupStepRunning(SetupRun& run, int index) {
  run.marks[index]->setText(QStringLiteral("▸"));
  run.marks[index]->setStyleSheet(QStringLiteral("color:%1;font-weight:700;").arg(linkColour()));
  run.texts[index]->setStyleSheet(QStringLiteral("font-weight:600;"));
}

// Leaves the buttons alone: Cancel has to stay usable between steps, and the last step switches
// them itself.
void markSetupStepDone(SetupRun& run, int index) {
  run.marks[index]->setText(QStringLiteral("✓"));
  run.marks[index]->setStyleSheet(QStringLiteral("color:#3ba55d;font-weight:700;"));
}

// Ends the run as far as the user is concerned: callers return without starting another step, and
// Close takes over from Cancel. The reason is appended to the step's text, as in "Wait for storage
// -  storage did not start"; an empty reason leaves the text as it is.
void markSetupStepFailed(SetupRun& run, int index, const QString& reason) {
  run.marks[index]->setText(QStringLiteral("✗"));
  run.marks[index]->setStyleSheet(QStringLiteral("color:#c0392b;font-weight:700;"));
  run.texts[index]->setStyleSheet(QStringLiteral("color:#c0392b;"));
  if (!reason.isEmpty()) {
    run.texts[index]->setText(run.texts[index]->text() + QStringLiteral("  -  ") + reason);
  }
  run.closeButton->setEnabled(true);
  run.cancelButton->setEnabled(false);
}

// Runs docker for one step; the completion is dropped with the dialog.
void docker(const std::shared_ptr<SetupRun>& run, const QStringList& args, DockerCompletion done,
            const QProcessEnvironment& env = QProcessEnvironment()) {
  // The lambda holds the run by shared_ptr, so the state outlives the dialog if docker answers
  // late; the alive test then keeps done from running against destroyed widgets.
  runFennickDocker(
      {run->bundleDir, run->dialog}, args,
      [run, done = std::move(done)](bool ok, const QString& output) {
        if (run->alive) done(ok, output);
      },
      env);
}

QStringList compose(const SetupRun& run, const QStringList& words) {
  return fennickComposeArgs(run.composeFile) + words;
}

QStringList storageCommand(const SetupRun& run, const QStringList& words) {
  return fennickStorageArgs(run.composeFile, words);
}

// Builds the JSON by hand, one pair per line in the order of the list. The values go in as they
// are, without JSON escaping, so each must be free of quotes, backslashes and control characters.
// With five pairs the comma follows the first four and not the fifth, since JSON allows no
// trailing one.
QByteArray storageSettingsDocument(const SetupRun& run) {
  const QList<QPair<QString, QString>> keys = {
      {QStringLiteral("endpoint"), fennickS3Endpoint()},
      {QStringLiteral("region"), kFennickRegion},
      {QStringLiteral("bucket"), kFennickDemoBucket},
      {QStringLiteral("access_key"), run.credentials.accessKeyId},
      {QStringLiteral("secret_key"), run.credentials.secretKey},
  };
  QString text = QStringLiteral("{\n");
  for (int i = 0; i < keys.size(); ++i) {
    // One arg call with all three values replaces the markers in a single pass, so a "%1" inside a
    // value would not be filled in again, as it could be with chained calls.
    text += QStringLiteral("  \"%1\": \"%2\"%3\n")
                .arg(keys[i].first, keys[i].second,
                     i + 1 < keys.size() ? QStringLiteral(",") : QString());
  }
  return (text + QStringLiteral("}\n")).toUtf8();
}

// The bundle has to be on disk first, because both compose calls name its compose file.
void stepStart(const std::shared_ptr<SetupRun>& run) {
  QString why;
  if (!writeFennickBundle(&why)) {
    markSetupStepFailed(*run, 0, QStringLiteral("couldn't write the demo files"));
    return;
  }
  // The result of the pull is ignored on purpose of the flow: "up -d" runs either way and alone
  // decides the step, so images already on the machine can still serve when the pull fails.
  docker(run, compose(*run, {QStringLiteral("pull")}), [run](bool, const QString&) {
    docker(run, compose(*run, {QStringLiteral("up"), QStringLiteral("-d")}),
           [run](bool ok, const QString& output) {
             if (!ok) return markSetupStepFailed(*run, 0, tailText(output, 180));
             markSetupStepDone(*run, 0);
             run->step(1);
           });
  });
}

// Polls by calling itself from a timer, so the event loop runs between tries. Success here means
// only that the status command worked; whether the node has a role is looked at in the next step.
void stepWaitForStorage(const std::shared_ptr<SetupRun>& run) {
  docker(run, storageCommand(*run, {QStringLiteral("status")}), [run](bool ok, const QString&) {
    if (ok) {
      markSetupStepDone(*run, 1);
      run->step(2);
      return;
    }
    if (++run->storageAttempts > kMaxWaitAttempts) {
      return markSetupStepFailed(*run, 1, QStringLiteral("storage did not start"));
    }
    // With the dialog as context object, a pending retry is dropped when the dialog is destroyed.
    QTimer::singleShot(1000, run->dialog, [run] { stepWaitForStorage(run); });
  });
}

// Runs five commands as a chain: import the key, then create and allow the demo bucket, then
// create and allow the backup bucket. The order matters because "allow" names both a bucket and
// the key. Only the two "allow" results are checked. Import and create may fail, as they can when
// a run meets a key or bucket left by an earlier one, and the "allow" that follows shows whether
// what it needs is there.
void provisionBuckets(const std::shared_ptr<SetupRun>& run) {
  const QString key = kFennickKeyName;
  docker(run,
         storageCommand(*run, {QStringLiteral("key"), QStringLiteral("import"),
                               QStringLiteral("--yes"), QStringLiteral("-n"), key,
                               run->credentials.accessKeyId, run->credentials.secretKey}),
         [run, key](bool, const QString&) {
           docker(
               run,
               storageCommand(
                   *run, {QStringLiteral("bucket"), QStringLiteral("create"), kFennickDemoBucket}),
               [run, key](bool, const QString&) {
                 docker(
                     run,
                     storageCommand(*run, {QStringLiteral("bucket"), QStringLiteral("allow"),
                                           QStringLiteral("--read"), QStringLiteral("--write"),
                                           QStringLiteral("--owner"), kFennickDemoBucket,
                                           QStringLiteral("--key"), key}),
                     [run, key](bool ok, const QString& output) {
                       if (!ok) return markSetupStepFailed(*run, 2, tailText(output, 160));
                       docker(
                           run,
                           storageCommand(*run, {QStringLiteral("bucket"), QStringLiteral("create"),
                                                 kFennickBackupBucket}),
                           [run, key](bool, const QString&) {
                             docker(run,
                                    storageCommand(
                                        *run, {QStringLiteral("bucket"), QStringLiteral("allow"),
                                               QStringLiteral("--read"), QStringLiteral("--write"),
                                               QStringLiteral("--owner"), kFennickBackupBucket,
                                               QStringLiteral("--key"), key}),
                                    [run](bool ok, const QString& output) {
                                      if (!ok) {
                                        return markSetupStepFailed(*run, 2, tailText(output, 160));
                                      }
                                      markSetupStepDone(*run, 2);
                                      run->step(3);
                                    });
                           });
                     });
               });
         });
}

// Gives the storage node a role if it has none, then goes on to the buckets. A node that already
// has its role, as on "Continue", skips the layout commands, so a repeated run does not try to
// apply version 1 again.
void stepProvision(const std::shared_ptr<SetupRun>& run) {
  docker(run, storageCommand(*run, {QStringLiteral("status")}),
         [run](bool ok, const QString& output) {
           if (!ok) return markSetupStepFailed(*run, 2, QStringLiteral("garage status failed"));
           const QString unassigned = QStringLiteral("NO ROLE ASSIGNED");
           if (!output.contains(unassigned)) return provisionBuckets(run);
           QString nodeId;
           for (const QString& line : output.split(QLatin1Char('\n'))) {
             if (!line.contains(unassigned)) continue;
             const QString trimmed = line.trimmed();
             // The id is the text up to the first space of the trimmed line: "ab12  host1  NO ROLE
             // ASSIGNED" gives "ab12". Only the first such line is used, as the loop stops there.
             nodeId = trimmed.left(trimmed.indexOf(QLatin1Char(' ')));
             break;
           }
           if (nodeId.isEmpty())
             return markSetupStepFailed(*run, 2, QStringLiteral("no garage node id"));
           // Garage only stages an assignment; it takes effect with "layout apply", which must
           // name the next layout version. For a cluster without a layout that is 1.
           docker(run,
                  storageCommand(*run, {QStringLiteral("layout"), QStringLiteral("assign"),
                                        QStringLiteral("-z"), QStringLiteral("dc1"),
                                        QStringLiteral("-c"), QStringLiteral("1G"), nodeId}),
                  [run](bool ok, const QString& output) {
                    if (!ok) return markSetupStepFailed(*run, 2, tailText(output, 160));
                    docker(run,
                           storageCommand(*run, {QStringLiteral("layout"), QStringLiteral("apply"),
                                                 QStringLiteral("--version"), QStringLiteral("1")}),
                           [run](bool ok, const QString& output) {
                             if (!ok) return markSetupStepFailed(*run, 2, tailText(output, 160));
                             provisionBuckets(run);
                           });
                  });
         });
}

// The client is passed by value and captured in both lambdas, so each retry goes on with the same
// client and its time limit. An answer that is ok is enough; the version in it is not looked at.
void stepWaitForServer(const std::shared_ptr<SetupRun>& run, quillbeck::ApiClient probe) {
  if (!run->alive) return;
  probe.send(fennickServerUrl(), {}, quillbeck::api::version(),
             QStringLiteral("asking the demo server's version"), run->dialog,
             [run, probe](const quillbeck::ApiAnswer& answer) {
               if (!run->alive) return;
               if (answer.ok) {
                 markSetupStepDone(*run, 3);
                 run->step(4);
                 return;
               }
               if (++run->serverAttempts > kMaxWaitAttempts) {
                 return markSetupStepFailed(
                     *run, 3,
                     QStringLiteral("the server isn't coming up - it may be an old image; Reset, "
                                    "then pull the latest image"));
               }
               QTimer::singleShot(1000, run->dialog,
                                  [run, probe] { stepWaitForServer(run, probe); });
             });
}

void setUpBackups(const std::shared_ptr<SetupRun>& run) {
  // The secret reaches the container through the environment of `docker`
  // and of the shell inside it, and quillbeckd reads it from its standard
  // input: it stands on no argument list, docker's or quillbeckd's.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Added to a copy of the system environment, since docker still needs the rest of it, such as
  // PATH. The "-e" option below gives this name without a value, which makes docker take the value
  // from its own environment.
  env.insert(QStringLiteral("QB_DEMO_S3_SECRET"), run->credentials.secretKey);
  // The "-" after --secret-key stands for standard input, which the printf feeds through the pipe.
  // The "%s" is for printf: QString::arg replaces only numbered markers and leaves it alone.
  const QString script =
      QStringLiteral(
          "printf '%s\\n' \"$QB_DEMO_S3_SECRET\" | quillbeckd backup init --data-dir /data "
          "--key /keys/quillbeckd-backup.key --endpoint %1 --region %2 --bucket %3 --access-key "
          "%4 --secret-key -")
          .arg(fennickS3Endpoint(), kFennickRegion, kFennickBackupBucket,
               run->credentials.accessKeyId);
  docker(
      run,
      compose(*run, {QStringLiteral("exec"), QStringLiteral("-T"), QStringLiteral("-e"),
                     QStringLiteral("QB_DEMO_S3_SECRET"), QStringLiteral("quillbeckd"),
                     QStringLiteral("sh"), QStringLiteral("-c"), script}),
      [run](bool ok, const QString& output) {
        // Two kinds of failure still count as done: "already exists", which a repeated run can
        // meet, and output with quillbeckd's usage text. In the second case the set-up goes on
        // although the command did not succeed.
        if (!ok && !output.contains(QStringLiteral("already exists")) &&
            !output.contains(QStringLiteral("Usage: quillbeckd"))) {
          return markSetupStepFailed(*run, 4, tailText(output, 160));
        }
        markSetupStepDone(*run, 4);
        run->step(5);
      },
      env);
}

// Writes the storage settings into the server's container and then hands over to setUpBackups,
// which finishes step 4. It drives its own QProcess, because the document, with the secret in it,
// is sent through standard input and so appears on no argument list.
void stepPointAtStorage(const std::shared_ptr<SetupRun>& run) {
  auto* process = new QProcess(run->dialog);
  process->setWorkingDirectory(run->bundleDir);
  process->setProcessChannelMode(QProcess::MergedChannels);
  // A process that crashes emits errorOccurred and then finished, while one that fails to start
  // emits errorOccurred alone. Both handlers are therefore needed, and the shared flag lets only
  // the first of them act, so the step is not reported twice.
  auto handled = std::make_shared<bool>(false);
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [run, process, handled](QProcess::ProcessError) {
                     if (*handled) return;
                     *handled = true;
                     process->deleteLater();
                     if (!run->alive) return;
                     markSetupStepFailed(*run, 4, QStringLiteral("could not run docker"));
                   });
  QObject::connect(process, &QProcess::finished, process,
                   [run, process, handled](int exitCode, QProcess::ExitStatus status) {
                     if (*handled) return;
                     *handled = true;
                     const QString output = QString::fromUtf8(process->readAll());
                     process->deleteLater();
                     if (!run->alive) return;
                     if (exitCode != 0 || status != QProcess::NormalExit) {
                       return markSetupStepFailed(*run, 4, tailText(output, 160));
                     }
                     setUpBackups(run);
                   });
  process->start(QStringLiteral("docker"),
                 compose(*run, {QStringLiteral("exec"), QStringLiteral("-T"),
                                QStringLiteral("quillbeckd"), QStringLiteral("bash"),
                                QStringLiteral("-c"), QStringLiteral("cat > /data/varn.json")}));
  process->write(storageSettingsDocument(*run));
  // The channel closes once the buffered document has been written. Without that end of input,
  // "cat" would go on waiting and the process would not finish.
  process->closeWriteChannel();
}

}  // namespace

SetupWizard::SetupWizard(const ClientContext& context, QWidget* window, LocalEvents* events,
                         DemoEnvironment* demo)
    : QObject(window), ctx_(context), window_(window), events_(events), demo_(demo) {
  // The refresh runs as soon as setUpDemo returns. That can be before the set-up has begun,
  // because the question to Docker and the removal of an old environment both go on from the event
  // loop.
  connect(demo, &DemoEnvironment::setUpRequested, this, [this] {
    setUpDemo();
    demo_->refreshDockerStatus();
  });
}

// Removes an entry only if both address and token match, so another server stored at the same
// address stays. An empty token removes nothing; otherwise it would match entries that have no
// token yet.
void SetupWizard::forgetServer(quillbeck::Config& config, const QString& url,
                               const QString& token) {
  if (token.isEmpty()) return;
  config.servers.removeIf([&url, &token](const quillbeck::ServerEntry& entry) {
    return quillbeck::sameServer(entry.server, url) && entry.token == token;
  });
}

// Decides whether a demo exists and passes the answer to askAboutExistingDemo, either at once from
// the config or later from the worker thread. settingUpDemo_ turns away a second request while the
// worker thread, the removal or the dialog is busy.
void SetupWizard::setUpDemo() {
  if (settingUpDemo_) return;
  const QString server = fennickServerUrl();
  // Another client of this user may be setting up or running the demo: this
  // one then changes nothing of it.
  const bool heldBefore = demo_->holdsDemo();
  if (QString held; !demo_->holdDemo(&held)) {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Set up the Fennick demo"), held,
                    QMessageBox::Ok, window_);
    // The text comes from holdDemo, so it is shown literally and nothing in it is taken as markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
    return;
  }
  auto run = std::make_shared<SetupRun>();
  run->bundleDir = fennickBundleDir();
  run->composeFile = fennickComposeFile();
  QString why;
  run->credentialsOk = loadDemoCredentials(run->credentials, &why);
  run->credentialsWhy = why;

  // A demo exists when config.json holds the demo's own entry (the one with
  // the token its claim stored); another server stored at the demo's address
  // is no demo. Whether Docker runs the environment already is asked on a
  // worker thread: Docker may take seconds to answer, or hang (as while it
  // starts). The set-up counts as running meanwhile.
  if (isDemoServerEntry(ctx_.config->read().findServer(server))) {
    askAboutExistingDemo(run, heldBefore, true);
    return;
  }
  settingUpDemo_ = true;
  QApplication::setOverrideCursor(Qt::BusyCursor);
  auto* watcher = new QFutureWatcher<bool>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, run, heldBefore] {
    watcher->deleteLater();
    QApplication::restoreOverrideCursor();
    // Cleared before the question, because a cancel there returns without touching the flag; the
    // paths that go on set it again.
    settingUpDemo_ = false;
    askAboutExistingDemo(run, heldBefore, watcher->result());
  });
  watcher->setFuture(QtConcurrent::run([] { return fennickEnvironmentUp(); }));
}

// Without an existing demo this goes straight to the dialog. Otherwise the choice leads three
// ways: "Start fresh" removes the environment and then sets up, "Continue" sets up over what is
// there, and anything else ends here.
void SetupWizard::askAboutExistingDemo(const std::shared_ptr<SetupRun>& run, bool heldBefore,
                                       bool exists) {
  const QString server = fennickServerUrl();
  if (exists) {
    QMessageBox box(window_);
    box.setWindowTitle(QStringLiteral("Fennick demo already exists"));
    box.setIcon(QMessageBox::Question);
    box.setText(QStringLiteral("A Fennick demo already exists on this machine."));
    box.setInformativeText(QStringLiteral(
        "Start fresh deletes its storage and any pushed builds, then sets it up cleanly. Continue "
        "keeps what's there and fills in anything missing (an existing admin is never "
        "replaced)."));
    QPushButton* fresh = box.addButton(QStringLiteral("Start fresh"), QMessageBox::DestructiveRole);
    QPushButton* keep = box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    // Enter picks "Continue", so the choice that deletes data needs a deliberate click.
    box.setDefaultButton(keep);
    box.exec();
    if (box.clickedButton() == fresh) {
      // The environment goes down from the event loop; the set-up opens
      // once it is down or its time is up.
      settingUpDemo_ = true;
      QApplication::setOverrideCursor(Qt::BusyCursor);
      // The compose file must exist for "down" to read it, and it may be missing if the demo was
      // found by other means than its files.
      writeFennickBundle();
      auto* down = new QProcess(this);
      down->setWorkingDirectory(run->bundleDir);
      auto ended = std::make_shared<bool>(false);
      // Goes on to the set-up however "down" ended, including when docker could not start; a
      // docker that does not work shows up again in the first step. The ended flag keeps a second
      // signal from opening a second dialog.
      const auto wiped = [this, run, down, ended, server] {
        if (*ended) return;
        *ended = true;
        down->deleteLater();
        QApplication::restoreOverrideCursor();
        // Only the demo's own entry goes with its data: a server the person
        // stored at the address keeps its entry and token.
        const QString demoToken = claimedDemoToken();
        // The callback returns true only when an entry was really removed, so it reports no change
        // when the demo had none stored.
        ctx_.config->update([&](quillbeck::Config& config) {
          const qsizetype before = config.servers.size();
          forgetServer(config, server, demoToken);
          return config.servers.size() != before;
        });
        emit events_->serversChanged();
        runDemoSetUp(run);
      };
      connect(down, &QProcess::finished, this, wiped);
      // Only a failed start is handled here, because finished does not follow it. Other errors,
      // such as the crash reported after kill, are followed by finished, and acting on them would
      // go on before the process is gone.
      connect(down, &QProcess::errorOccurred, this, [wiped](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) wiped();
      });
      // At 60000 ms the process is killed, which leads to finished and so to the set-up. The timer
      // has the process as context and does nothing if "down" ended and was deleted earlier.
      QTimer::singleShot(kComposeDownMs, down, [down] { down->kill(); });
      // The "-v" removes the volumes as well; a plain "down" would leave the old data for the
      // fresh set-up to find.
      down->start(QStringLiteral("docker"),
                  compose(*run, {QStringLiteral("down"), QStringLiteral("-v")}));
      return;
    }
    if (box.clickedButton() == keep) {
      run->keepExisting = true;
    } else {
      // A hold from before this call stays, since it belongs to a demo this client already had.
      if (!heldBefore) demo_->releaseDemo();
      return;
    }
  }
  settingUpDemo_ = true;
  runDemoSetUp(run);
}

// Builds the dialog, starts the first step and blocks in exec, whose event loop delivers the
// completions that drive the rest. Expects settingUpDemo_ to be set by the caller and clears it at
// the end.
void SetupWizard::runDemoSetUp(const std::shared_ptr<SetupRun>& run) {
  QDialog dialog(window_);
  run->dialog = &dialog;
  dialog.setWindowTitle(QStringLiteral("Set up the Fennick demo"));
  dialog.setModal(true);
  dialog.setMinimumWidth(460);
  auto* layout = new QVBoxLayout(&dialog);
  layout->setContentsMargins(22, 20, 22, 18);
  layout->setSpacing(10);
  for (const QString& text : kStepTexts) {
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    auto* mark = new QLabel(QStringLiteral("○"));
    mark->setFixedWidth(18);
    mark->setAlignment(Qt::AlignTop);
    mark->setStyleSheet(QStringLiteral("font-weight:700;"));
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    row->addWidget(mark);
    row->addWidget(label, 1);
    layout->addLayout(row);
    run->marks.append(mark);
    run->texts.append(label);
  }
  layout->addStretch(1);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close | QDialogButtonBox::Cancel);
  run->closeButton = buttons->button(QDialogButtonBox::Close);
  run->cancelButton = buttons->button(QDialogButtonBox::Cancel);
  // Exactly one of the two buttons is enabled at a time: Cancel while steps run, Close once the
  // run has failed or finished.
  run->closeButton->setEnabled(false);
  connect(run->closeButton, &QPushButton::clicked, &dialog, &QDialog::accept);
  connect(run->cancelButton, &QPushButton::clicked, &dialog, &QDialog::reject);
  layout->addWidget(buttons);
  connect(&dialog, &QDialog::finished, &dialog, [run] { run->alive = false; });

  // The step function is stored in the run itself. A shared_ptr captured in it would make the run
  // own itself and never be freed, so it holds a weak one and locks it on each call.
  std::weak_ptr<SetupRun> weak = run;
  run->step = [this, weak](int index) {
    auto run = weak.lock();
    if (!run || !run->alive) return;
    markSetupStepRunning(*run, index);
    switch (index) {
      case 0:
        return stepStart(run);
      case 1:
        return stepWaitForStorage(run);
      case 2:
        return stepProvision(run);
      case 3:
        return stepWaitForServer(run, boundedApi(ctx_, kServerPollTimeoutMs));
      case 4:
        return stepPointAtStorage(run);
      case 5:
        return demo_->claim([this, run](bool ok, const QString& message) {
          if (!run->alive) return;
          if (ok) {
            markSetupStepDone(*run, 5);
            return run->step(6);
          }
          // Only "Continue" may go on past a server that already has an admin. After "Start
          // fresh", or where no demo was found, the same answer is a failure.
          if (!run->keepExisting || !message.startsWith(QStringLiteral("already set up"))) {
            return markSetupStepFailed(*run, 5, message);
          }
          // An admin exists: go on when it is the one whose token the
          // demo's entry keeps. Another server's entry at the address is
          // not the demo's, and its token is not offered to the demo.
          const quillbeck::Config config = ctx_.config->read();
          const quillbeck::ServerEntry* entry = config.findServer(fennickServerUrl());
          if (!isDemoServerEntry(entry)) return markSetupStepFailed(*run, 5, message);
          // Copied out because entry points into the local config, which is gone when this
          // callback returns.
          const QString token = entry->token;
          quillbeck::ApiClient check = boundedApi(ctx_, kTokenCheckTimeoutMs);
          quillbeck::sendAs<quillbeck::MeRecord>(
              check, fennickServerUrl(), releasedToken(fennickServerUrl(), token),
              quillbeck::api::me(), QStringLiteral("checking the demo server's token"), run->dialog,
              [run, message](bool accepted, const quillbeck::MeRecord&, const QString&,
                             const quillbeck::ApiAnswer&) {
                if (!run->alive) return;
                // Shows the claim's message and not the token check's, so the user reads that the
                // server is already set up.
                if (!accepted) return markSetupStepFailed(*run, 5, message);
                markSetupStepDone(*run, 5);
                run->step(6);
              });
        });
      case 6:
        return demo_->pushBuild([this, run](bool ok, const QString& message) {
          if (!run->alive) return;
          if (!ok) return markSetupStepFailed(*run, 6, tailText(message, 180));
          QString error;
          // The subscription follows the push, so the channel and its first build are there when
          // it is added. A failure here fails the step even though the build went up.
          if (!demo_->addDemoSubscription(&error)) return markSetupStepFailed(*run, 6, error);
          markSetupStepDone(*run, 6);
          run->closeButton->setEnabled(true);
          run->cancelButton->setEnabled(false);
        });
      default:
        return;
    }
  };

  if (run->credentialsOk) {
    run->step(0);
  } else {
    // The first step is shown as tried and failed with the stored reason, and no docker command
    // runs. The dialog still opens, with Close enabled.
    markSetupStepRunning(*run, 0);
    markSetupStepFailed(*run, 0, run->credentialsWhy);
  }
  dialog.exec();
  // Repeats what the finished handler does, so the run is certainly marked dead before the dialog
  // leaves scope. Clearing the step function then lets go of what it captured, even if a late
  // completion still holds the run.
  run->alive = false;
  run->step = nullptr;
  settingUpDemo_ = false;
}
