// The demo loop's client side: pushing the Fennick demo build and writing
// the demo server's subscription.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <memory>

#include "common/server_helpers.h"
#include "local/demo_environment.h"
#include "local/demo_subscription.h"
#include "local/fennick_bundle.h"
#include "local/local_events.h"
#include "local/sibling_programs.h"
#include "platform/whole_file.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"

namespace {

// Written as Welcome.txt by pushBuild() when the build folder has none, so that even a first push
// has a file to send. The line ends are CRLF, as Windows editors expect.
const QString kWelcomeText = QStringLiteral(
    "Welcome to your Quillbeck demo build.\r\n\r\nEdit this file (or drop others into this "
    "folder), then click \"Push build\" on the Fennick tab. Your \"demo\" subscription syncs the "
    "change within a few seconds - that's the loop.\r\n");

// Copies every file below from into to; false when one cannot be copied.
bool copyTree(const QString& from, const QString& to) {
  // Hidden files are included and symbolic links left out. Only files are visited, so an empty
  // folder does not appear in the copy.
  QDirIterator it(from, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                  QDirIterator::Subdirectories);
  const QDir source(from);
  while (it.hasNext()) {
    const QString path = it.next();
    const QString target = to + QLatin1Char('/') + source.relativeFilePath(path);
    if (!QDir().mkpath(QFileInfo(target).path()) || !QFile::copy(path, target)) return false;
  }
  return true;
}

}  // namespace

// Checks the program, the token and the storage credentials before it touches the disk, then
// stages the folder and starts the push tool. The completion is called once on every path: for a
// failure before the start it runs inside this call, otherwise later from the event loop. Callers
// must be ready for both.
void DemoEnvironment::pushBuild(Completion completion) {
  const QString server = fennickServerUrl();
  const QString token = serverToken(ctx_.config->read(), server);
  const QString program = programs_->varn();
  if (program.isEmpty()) {
    completion(false, QStringLiteral("quillbeck-varn not found next to the app"));
    return;
  }
  if (token.isEmpty()) {
    completion(false, QStringLiteral("no admin token - claim the server first"));
    return;
  }
  DemoCredentials credentials;
  QString why;
  if (!loadDemoCredentials(credentials, &why)) {
    completion(false, why);
    return;
  }
  const QString buildDir = fennickDemoBuildDir();
  QDir().mkpath(buildDir);
  const QString welcome = buildDir + QStringLiteral("/Welcome.txt");
  // Only a missing file is written, so the person's edits to it survive later pushes.
  if (!QFile::exists(welcome)) {
    const QByteArray text = kWelcomeText.toUtf8();
    std::string reason;
    if (!platform::replaceFile(QFile::encodeName(welcome).toStdString(),
                               std::string_view(text.constData(), static_cast<size_t>(text.size())),
                               false, &reason)) {
      completion(false,
                 QStringLiteral("could not write %1: %2")
                     .arg(QDir::toNativeSeparators(welcome), QString::fromStdString(reason)));
      return;
    }
  }
  // The push reads a private copy, so that files changed while it uploads
  // cannot mix two states into one build.
  auto stage = std::make_shared<QTemporaryDir>(QDir::tempPath() +
                                               QStringLiteral("/quillbeck-demo-push-XXXXXX"));
  const QString staged = stage->path() + QStringLiteral("/build");
  if (!stage->isValid() || !QDir().mkpath(staged) || !copyTree(buildDir, staged)) {
    completion(false, QStringLiteral("could not stage the demo build"));
    return;
  }

  auto* process = new QProcess(this);
  // Starts from the client's own environment and adds to it, since setProcessEnvironment()
  // replaces everything the process would inherit, PATH included.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("VARN_S3_ENDPOINT"), fennickS3Endpoint());
  env.insert(QStringLiteral("VARN_S3_REGION"), kFennickRegion);
  env.insert(QStringLiteral("VARN_S3_BUCKET"), kFennickDemoBucket);
  env.insert(QStringLiteral("VARN_S3_KEY"), credentials.accessKeyId);
  env.insert(QStringLiteral("VARN_S3_SECRET"), credentials.secretKey);
  // The admin token travels in the environment, never on the command line.
  env.insert(QStringLiteral("VARN_REGISTER_URL"), server);
  env.insert(QStringLiteral("VARN_REGISTER_TOKEN"), token);
  process->setProcessEnvironment(env);
  process->setProcessChannelMode(QProcess::MergedChannels);
  // Shared by both handlers, because one failure can raise both signals: a crash gives
  // errorOccurred and then finished, while a program that cannot start gives errorOccurred alone.
  // Whichever comes first reports, and the other returns at once.
  auto once = std::make_shared<bool>(false);
  connect(process, &QProcess::finished, this,
          [process, once, stage, completion](int exitCode, QProcess::ExitStatus status) {
            if (*once) return;
            *once = true;
            const QString output = QString::fromUtf8(process->readAll());
            process->deleteLater();
            completion(exitCode == 0 && status == QProcess::NormalExit, output);
          });
  connect(process, &QProcess::errorOccurred, this,
          [process, once, stage, completion](QProcess::ProcessError) {
            if (*once) return;
            *once = true;
            process->deleteLater();
            completion(false, QStringLiteral("could not run quillbeck-varn"));
          });
  process->start(program,
                 {QStringLiteral("push"), staged, kDemoChannel, QStringLiteral("--force")});
}

void DemoEnvironment::pushFromButton() {
  if (pushButton_) pushButton_->setEnabled(false);
  appendLog(QStringLiteral("-> pushing a demo build..."));
  pushBuild([this](bool ok, const QString& message) {
    if (pushButton_) pushButton_->setEnabled(true);
    if (!ok) {
      appendLog(QStringLiteral("!! push failed: ") + tailText(message, 180));
      QMessageBox::warning(window_, QStringLiteral("Push build"), tailText(message, 400));
      return;
    }
    // Looked up after the push, in the configuration as it is then. The name is empty when no
    // subscription follows the demo channel on this server; the build is pushed all the same, only
    // no sync is queued.
    const QString name = subscriptionNameFor(ctx_.config->read(), fennickServerUrl(), kDemoChannel);
    if (!name.isEmpty()) ctx_.scheduler->enqueue(name, false);
    appendLog(QStringLiteral("varn push output:"));
    for (const QString& line : message.trimmed().split(QLatin1Char('\n'))) {
      if (!line.trimmed().isEmpty()) appendLog(QStringLiteral("   ") + line.trimmed());
    }
    appendLog(QStringLiteral("-> build pushed; syncing the demo subscription."));
    emit events_->statusMessage(
        QStringLiteral("Demo build pushed - your demo subscription will sync it shortly."), 6000);
  });
}

bool DemoEnvironment::addDemoSubscription(QString* error) {
  const QString server = fennickServerUrl();
  const QString token = serverToken(ctx_.config->read(), server);
  // The leading :: is required: inside the class the plain name finds this method and hides the
  // free function. The token is passed on as stored.
  const bool saved = ::addDemoSubscription(
      ctx_, {server, token, QStringLiteral("varn"), QStringLiteral("fennick-demo")}, error);
  emit events_->subscriptionsChanged();
  return saved;
}
