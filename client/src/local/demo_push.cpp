// The demo loop's client side: finding the sibling programs, pushing the
// Fennick demo build, and writing the demo subscription of a local server.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryDir>
#include <memory>

#include "common/server_helpers.h"
#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"

namespace {

// The program beside the client, else in the build tree the client was
// built in (each program in its own folder there).
QString findSibling(const QString& appDir, const QString& program, const QString& devPath) {
  const QString beside = QDir(appDir).filePath(program);
  if (QFileInfo(beside).isFile()) return beside;
  const QString inTree = QDir::cleanPath(appDir + QLatin1Char('/') + devPath);
  if (QFileInfo(inTree).isFile()) return inTree;
  return {};
}

const QString kWelcomeText = QStringLiteral(
    "Welcome to your Quillbeck demo build.\r\n\r\nEdit this file (or drop others into this "
    "folder), then click \"Push build\" on the Fennick tab. Your \"demo\" subscription syncs the "
    "change within a few seconds - that's the loop.\r\n");

// Copies every file below from into to; false when one cannot be copied.
bool copyTree(const QString& from, const QString& to) {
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

// Whether path lies strictly inside root (after cleaning both).
bool insideFolder(const QString& path, const QString& root) {
  const QString cleanRoot = QDir::cleanPath(QDir(root).absolutePath());
  const QString cleanPath = QDir::cleanPath(QDir(path).absolutePath());
  return cleanPath.startsWith(cleanRoot + QLatin1Char('/'));
}

struct DemoSubscription {
  QString server;
  QString token;
  QString engine;
  QString folderBase;  // "fennick-demo" or "demo"
};

}  // namespace

QString LocalEnvironments::findCliProgram() const {
  return findSibling(
      siblingProgramDir.isEmpty() ? QCoreApplication::applicationDirPath() : siblingProgramDir,
      QStringLiteral("quillbeck"), QStringLiteral("../cli/quillbeck"));
}

QString LocalEnvironments::findVarnProgram() const {
  return findSibling(
      siblingProgramDir.isEmpty() ? QCoreApplication::applicationDirPath() : siblingProgramDir,
      QStringLiteral("quillbeck-varn"), QStringLiteral("../quillbeck-varn/quillbeck-varn"));
}

QString LocalEnvironments::findServerProgram() const {
  return findSibling(
      siblingProgramDir.isEmpty() ? QCoreApplication::applicationDirPath() : siblingProgramDir,
      QStringLiteral("quillbeckd"), QStringLiteral("../server/quillbeckd"));
}

void LocalEnvironments::pushFennickDemoBuild(std::function<void(bool, const QString&)> completion) {
  const QString server = fennickServerUrl();
  const QString token = serverToken(config_->read(), server);
  const QString program = findVarnProgram();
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
  if (!QFile::exists(welcome)) {
    QFile file(welcome);
    if (file.open(QIODevice::WriteOnly)) file.write(kWelcomeText.toUtf8());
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

void LocalEnvironments::pushDemoFromButton() {
  if (fennickPushButton) fennickPushButton->setEnabled(false);
  appendFennickLog(QStringLiteral("-> pushing a demo build..."));
  pushFennickDemoBuild([this](bool ok, const QString& message) {
    if (fennickPushButton) fennickPushButton->setEnabled(true);
    if (!ok) {
      appendFennickLog(QStringLiteral("!! push failed: ") + tailText(message, 180));
      QMessageBox::warning(window_, QStringLiteral("Push build"), tailText(message, 400));
      return;
    }
    const QString name = subscriptionNameFor(config_->read(), fennickServerUrl(), kDemoChannel);
    if (!name.isEmpty()) scheduler->enqueue(name, false);
    appendFennickLog(QStringLiteral("varn push output:"));
    for (const QString& line : message.trimmed().split(QLatin1Char('\n'))) {
      if (!line.trimmed().isEmpty()) appendFennickLog(QStringLiteral("   ") + line.trimmed());
    }
    appendFennickLog(QStringLiteral("-> build pushed; syncing the demo subscription."));
    emit statusMessage(
        QStringLiteral("Demo build pushed - your demo subscription will sync it shortly."), 6000);
  });
}

namespace {

// Replaces the server's demo subscription by a fresh one; the name and the
// folder it chose are returned through the out-parameters.
bool writeDemoSubscription(const quillbeck::ConfigStore& store, const DemoSubscription& demo,
                           QString& name, QString* error) {
  const bool saved = store.update([&](quillbeck::Config& config) {
    QStringList removedDirs;
    config.subscriptions.removeIf([&](const quillbeck::Subscription& sub) {
      if (sub.server != demo.server || sub.channel != kDemoChannel) return false;
      removedDirs.append(sub.dir);
      return true;
    });
    name = quillbeck::uniqueSubscriptionName(config, kDemoChannel);

    // Only the previous demo install goes, and only from below the builds
    // root: a folder the user keeps there by other means is never touched.
    const QString root = defaultBuildsRoot();
    for (const QString& dir : removedDirs) {
      if (!dir.isEmpty() && insideFolder(dir, root)) QDir(dir).removeRecursively();
    }
    QString folder = QDir(root).filePath(demo.folderBase);
    for (int n = 2; QFileInfo::exists(folder); ++n) {
      folder = QDir(root).filePath(QStringLiteral("%1-%2").arg(demo.folderBase).arg(n));
    }

    quillbeck::Subscription sub;
    sub.name = name;
    sub.server = demo.server;
    sub.channel = kDemoChannel;
    sub.stored.insert(QStringLiteral("engine"), demo.engine);
    sub.dir = folder;
    sub.intervalSeconds = 15;
    sub.token = demo.token;
    config.subscriptions.append(sub);
    return true;
  });
  if (!saved) {
    if (error) *error = QStringLiteral("the demo subscription could not be saved to config.json");
    return false;
  }
  return true;
}

}  // namespace

bool LocalEnvironments::addFennickDemoSubscription(QString* error) {
  const QString server = fennickServerUrl();
  const QString token = serverToken(config_->read(), server);
  QString name;
  const bool saved = writeDemoSubscription(
      *config_, {server, token, QStringLiteral("varn"), QStringLiteral("fennick-demo")}, name,
      error);
  scheduler->reload();
  if (saved && !name.isEmpty()) scheduler->enqueue(name, false);
  emit subscriptionsChanged();
  return saved;
}

bool LocalEnvironments::addLocalDemoSubscription(const QString& server, const QString& token,
                                                 QString* error) {
  QString name;
  const bool saved = writeDemoSubscription(
      *config_, {server, token, QStringLiteral("wendle"), QStringLiteral("demo")}, name, error);
  QSettings().setValue(QStringLiteral("localserver/hasDemo"), true);
  scheduler->reload();
  if (saved && !name.isEmpty()) scheduler->enqueue(name, false);
  emit subscriptionsChanged();
  return saved;
}
