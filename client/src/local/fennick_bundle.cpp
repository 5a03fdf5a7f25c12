/*
 * Keeps the Docker demo's files, settings and commands in one place. Ports and credentials are
 * read from the desktop settings on each call, checked, and then filled into embedded templates
 * that land in the bundle folder together with an .env naming the server image's tag. The argument
 * builders address that compose file and project, so that different callers reach the same
 * containers. Commands either run asynchronously with one completion, or as short blocking probes
 * that belong on a worker thread. The bundle has to be written before a compose command can use
 * it.
 */
#include "local/fennick_bundle.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <memory>

#include "local/loopback_server.h"
#include "platform/whole_file.h"
#include "quillbeck/config_store.h"

// The embedded files live in this static library; referencing them here
// keeps the linker from dropping them.
static void loadFennickResources() { Q_INIT_RESOURCE(fennick); }

namespace {

// One row of the check in loadDemoCredentials: the settings key, the value used when the key is
// absent, the form, the wording of that form for the error text, and the field that takes the
// value.
struct CredentialForm {
  const char* key;
  const char* defaultValue;
  const char* pattern;
  const char* description;
  QString DemoCredentials::*member;
};

// The fields are filled in this order, and the first value that breaks its form ends the loading.
// The description is shown to the user in place of the pattern, so the two have to change
// together.
const CredentialForm kCredentialForms[] = {
    {"fennick/claimPin", "fennick-play", "^[A-Za-z0-9._-]{12}$",
     "12 characters of letters, digits, '.', '_' or '-'", &DemoCredentials::claimPin},
    {"fennick/s3AccessKeyId", "GK09a8cd9cee515e5764aaa495", "^GK[0-9a-f]{24}$",
     "\"GK\" and 24 lowercase hexadecimal digits", &DemoCredentials::accessKeyId},
    {"fennick/s3SecretKey", "4f2324d495832caa7a55200e6858456f60a23fe2b55691c5d98637eb8bbd9f8c",
     "^[0-9a-f]{64}$", "64 lowercase hexadecimal digits", &DemoCredentials::secretKey},
    {"fennick/storageRpcSecret", "7a92524c7ad55d2536818e5e7fe56c58cf06d04d281d73633a21cfa287b0182a",
     "^[0-9a-f]{64}$", "64 lowercase hexadecimal digits", &DemoCredentials::rpcSecret},
    {"fennick/storageAdminToken", "mikttlh-acbbw-oaxesi-pixt-ambnri-op", "^[A-Za-z0-9._-]{35}$",
     "35 characters of letters, digits, '.', '_' or '-'", &DemoCredentials::adminToken},
};

// Accepts 1 to 65535 and falls back for anything else: "abc" fails the conversion, while 0 and
// 70000 fail the range. A bad port setting is therefore ignored silently, unlike a bad credential,
// which is an error.
int portSetting(QSettings& settings, const char* key, int fallback) {
  bool ok = false;
  const int port = settings.value(QLatin1String(key), fallback).toInt(&ok);
  return ok && port > 0 && port < 65536 ? port : fallback;
}

// The embedded file with every "@NAME@" replaced by its value.
bool readTemplate(const QString& resource, const QList<QPair<QString, QString>>& values,
                  QByteArray& text) {
  // Has to run before the first ":/fennick/" path is opened, or the resource may not be registered
  // yet.
  loadFennickResources();
  QFile file(resource);
  if (!file.open(QIODevice::ReadOnly)) return false;
  QString body = QString::fromUtf8(file.readAll());
  // The names are replaced one after another, so a value containing "@NAME@" would itself be
  // replaced by a later pass. The values used here cannot contain one: ports are digits, and the
  // credential patterns allow no "@".
  for (const auto& [name, value] : values)
    body.replace(QLatin1Char('@') + name + QLatin1Char('@'), value);
  text = body.toUtf8();
  return true;
}

// Writes the file whole, readable and writable by the current user only from
// the moment it exists, so the secrets it holds are never open to others; a
// failed write leaves the previous file as it was and why gets the system's
// reason.
bool writeWhole(const QString& path, const QByteArray& bytes, QString* why) {
  std::string reason;
  if (platform::replaceFile(QFile::encodeName(path).toStdString(),
                            std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())),
                            true, &reason)) {
    return true;
  }
  *why = QString::fromStdString(reason);
  return false;
}

QString appLocalData() {
  return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
}

}  // namespace

// Stops at the first bad value, by which time the fields before it in the table are already
// overwritten. After false the credentials are a mixture and must not be used.
bool loadDemoCredentials(DemoCredentials& credentials, QString* error) {
  QSettings settings;
  for (const CredentialForm& form : kCredentialForms) {
    const QString value =
        settings.value(QLatin1String(form.key), QLatin1String(form.defaultValue)).toString();
    if (!QRegularExpression(QLatin1String(form.pattern)).match(value).hasMatch()) {
      if (error) {
        *error = QStringLiteral("the setting %1 must be %2")
                     .arg(QLatin1String(form.key), QLatin1String(form.description));
      }
      return false;
    }
    // The table's member pointer picks the field, so a further credential needs a new row but no
    // new code here.
    credentials.*form.member = value;
  }
  return true;
}

// The struct's own initial values serve as the fallbacks. Nothing is cached, so a changed setting
// shows in the next call, and in the addresses built from it.
FennickPorts fennickPorts() {
  QSettings settings;
  FennickPorts ports;
  ports.server = portSetting(settings, "fennick/serverPort", ports.server);
  ports.s3 = portSetting(settings, "fennick/s3Port", ports.s3);
  ports.storageView = portSetting(settings, "fennick/storageViewPort", ports.storageView);
  return ports;
}

// The addresses the demo publishes its ports on, not "localhost": that name
// may lead to ::1 first, where the demo does not listen and another program
// may.
QString fennickServerUrl() { return loopbackServerUrl(fennickPorts().server); }

QString fennickS3Endpoint() { return QStringLiteral("http://127.0.0.1:%1").arg(fennickPorts().s3); }

QString fennickStorageViewUrl() {
  return QStringLiteral("http://127.0.0.1:%1/buckets").arg(fennickPorts().storageView);
}

// "1.4.0+build7" gives "1.4.0", and a version without "+" stays whole. The cut matters because the
// result becomes an image tag, in which Docker allows no "+". An application version that was not
// set gives an empty text, which writeFennickBundle refuses.
QString clientRelease() {
  const QString version = QCoreApplication::applicationVersion();
  const int plus = version.indexOf(QLatin1Char('+'));
  return plus < 0 ? version : version.left(plus);
}

QString fennickBundleDir() { return QDir::cleanPath(appLocalData() + QStringLiteral("/fennick")); }

QString fennickComposeFile() {
  return QDir::cleanPath(fennickBundleDir() + QStringLiteral("/docker-compose.yml"));
}

QString fennickDemoBuildDir() {
  return QDir::cleanPath(appLocalData() + QStringLiteral("/fennick-demo-build"));
}

// The server address contains the port setting, so a subscription made under another port no
// longer matches. A match whose folder is empty looks the same to the caller as no match.
QString fennickDemoSubscriptionDir(const quillbeck::Config& config) {
  const QString server = fennickServerUrl();
  for (const quillbeck::Subscription& sub : config.subscriptions) {
    if (sub.server == server && sub.channel == kDemoChannel) return sub.dir;
  }
  return {};
}

// Credentials and release are checked before the disk is touched, so a bad setting leaves the
// previous bundle as it was. After that each file is replaced on its own: a failure at the second
// leaves the first already new. Running it again overwrites all of them.
bool writeFennickBundle(QString* error) {
  auto fail = [error](const QString& why) {
    if (error) *error = why;
    return false;
  };
  DemoCredentials credentials;
  QString why;
  if (!loadDemoCredentials(credentials, &why)) return fail(why);
  const QString release = clientRelease();
  // The tag goes into .env as one line; anything but a tag's characters
  // would let the version text add lines there.
  if (!QRegularExpression(QStringLiteral("^[A-Za-z0-9_.-]{1,128}$")).match(release).hasMatch()) {
    return fail(QStringLiteral("the client's version '%1' is not an image tag").arg(release));
  }
  const QString dir = fennickBundleDir();
  if (!QDir().mkpath(dir)) return fail(QStringLiteral("cannot create %1").arg(dir));

  const FennickPorts ports = fennickPorts();
  const QList<QPair<QString, QString>> values = {
      {QStringLiteral("S3_PORT"), QString::number(ports.s3)},
      {QStringLiteral("SERVER_PORT"), QString::number(ports.server)},
      {QStringLiteral("STORAGE_VIEW_PORT"), QString::number(ports.storageView)},
      {QStringLiteral("CLAIM_PIN"), credentials.claimPin},
      {QStringLiteral("RPC_SECRET"), credentials.rpcSecret},
      {QStringLiteral("ADMIN_TOKEN"), credentials.adminToken},
  };
  // Both files get the same list of values; a name that a template does not contain simply
  // replaces nothing.
  for (const QString& name :
       {QStringLiteral("docker-compose.yml"), QStringLiteral("garage.toml")}) {
    QByteArray text;
    if (!readTemplate(QStringLiteral(":/fennick/") + name, values, text))
      return fail(QStringLiteral("cannot write %1/%2").arg(dir, name));
    if (!writeWhole(dir + QLatin1Char('/') + name, text, &why))
      return fail(QStringLiteral("cannot write %1/%2: %3").arg(dir, name, why));
  }
  // Without .env the compose file refuses to pick a server image, so a
  // missing line fails here rather than starting some other release.
  if (!writeWhole(dir + QStringLiteral("/.env"),
                  QStringLiteral("QUILLBECK_SERVER_TAG=%1\n").arg(release).toUtf8(), &why)) {
    return fail(QStringLiteral("cannot write %1/.env: %2").arg(dir, why));
  }
  return true;
}

// Starts with "compose" because the caller passes "docker" as the program. The fixed project name
// keeps the containers' identity independent of the folder's name, which compose would otherwise
// use.
QStringList fennickComposeArgs(const QString& composeFile) {
  return {QStringLiteral("compose"), QStringLiteral("-f"), composeFile, QStringLiteral("-p"),
          kFennickProject};
}

QStringList fennickStorageArgs(const QString& composeFile, const QStringList& extra) {
  return fennickComposeArgs(composeFile) +
         QStringList{QStringLiteral("exec"),   QStringLiteral("-T"),
                     QStringLiteral("garage"), QStringLiteral("/garage"),
                     QStringLiteral("-c"),     QStringLiteral("/etc/garage.toml")} +
         extra;
}

// Returns at once; the process deletes itself after reporting. Without an env the command inherits
// the client's own environment.
void runFennickDocker(const DockerTarget& target, const QStringList& args,
                      DockerCompletion completion, const QProcessEnvironment& env) {
  auto* process = new QProcess(target.parent);
  process->setWorkingDirectory(target.folder);
  process->setProcessChannelMode(QProcess::MergedChannels);
  if (!env.isEmpty()) process->setProcessEnvironment(env);
  // A crash raises both errorOccurred and finished, so the two handlers share this flag and
  // whichever comes first reports.
  auto reported = std::make_shared<bool>(false);
  // A parent that goes first takes the command with it, and its answer too.
  const QPointer<QObject> parent(target.parent);
  // A null QPointer alone cannot tell "no parent was given" from "the parent is gone". Without
  // this flag a call without a parent would never get its answer.
  const bool hasParent = target.parent != nullptr;
  auto done = std::make_shared<DockerCompletion>(
      [parent, hasParent, completion = std::move(completion)](bool ok, const QString& output) {
        if (hasParent && !parent) return;
        completion(ok, output);
      });
  QObject::connect(process, &QProcess::finished, process,
                   [process, reported, done](int exitCode, QProcess::ExitStatus status) {
                     if (*reported) return;
                     *reported = true;
                     const QString output = QString::fromUtf8(process->readAll());
                     process->deleteLater();
                     (*done)(exitCode == 0 && status == QProcess::NormalExit, output);
                   });
  // A program that cannot be started raises this signal but not finished, so without this handler
  // the completion would never run.
  QObject::connect(process, &QProcess::errorOccurred, process,
                   [process, reported, done](QProcess::ProcessError) {
                     if (*reported) return;
                     *reported = true;
                     process->deleteLater();
                     (*done)(false, QStringLiteral("could not run docker"));
                   });
  process->start(QStringLiteral("docker"), args, QIODevice::ReadWrite);
}

// Asks for the engine's version rather than the client's, because the docker program answers for
// itself even when its engine is down.
int dockerState() {
  QProcess probe;
  probe.start(QStringLiteral("docker"),
              {QStringLiteral("version"), QStringLiteral("--format"),
               QStringLiteral("{{.Server.Version}}")},
              QIODevice::ReadWrite);
  if (!probe.waitForStarted(3000)) return 0;
  const bool finished = probe.waitForFinished(6000);
  // Looked at before the timeout, so that a failed launch counts as not installed rather than as
  // an engine that keeps silent.
  if (probe.error() == QProcess::FailedToStart) return 0;
  // A hanging docker was found but its engine gave no answer, hence 1. It is killed and waited
  // for, so that the QProcess is not destroyed while its program still runs.
  if (!finished) {
    probe.kill();
    probe.waitForFinished(1000);
    return 1;
  }
  const QString version = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
  if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0 || version.isEmpty()) {
    return 1;
  }
  return 2;
}

// Compose finds the file through the working directory here, as no -f is passed. A bundle that was
// never written counts as down without asking docker.
bool fennickEnvironmentUp() {
  if (!QFile::exists(fennickComposeFile())) return false;
  QProcess probe;
  probe.setWorkingDirectory(fennickBundleDir());
  probe.start(QStringLiteral("docker"),
              {QStringLiteral("compose"), QStringLiteral("-p"), kFennickProject,
               QStringLiteral("ps"), QStringLiteral("-q")},
              QIODevice::ReadWrite);
  if (!probe.waitForStarted(3000)) return false;
  if (!probe.waitForFinished(5000)) {
    probe.kill();
    probe.waitForFinished(1000);
    return false;
  }
  // With -q, ps prints container ids alone, so any text means up. Error messages go to standard
  // error and are not read, which makes a failed command count as down.
  return !QString::fromUtf8(probe.readAllStandardOutput()).trimmed().isEmpty();
}

// Trimming comes first, so that a trailing line break does not use up the n characters: "ab\ncd\n"
// with n = 2 gives "cd".
QString tailText(const QString& text, int n) {
  const QString trimmed = text.trimmed();
  return trimmed.size() <= n ? trimmed : trimmed.right(n);
}
