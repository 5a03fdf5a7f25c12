// The Fennick demo environment on disk and in Docker: the bundle folder with
// its compose file, storage configuration and ".env", the demo credentials
// and addresses, and the ways of running `docker` for it.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <functional>

namespace quillbeck {
struct Config;
}  // namespace quillbeck

class QObject;

// Fixed names of the demo.
inline const QString kFennickProject = QStringLiteral("fennick");
inline const QString kFennickRegion = QStringLiteral("garage");
inline const QString kFennickDemoBucket = QStringLiteral("quillbeck-demo");
inline const QString kFennickBackupBucket = QStringLiteral("quillbeck-backup");
inline const QString kFennickKeyName = QStringLiteral("quillbeck-key");
inline const QString kDemoChannel = QStringLiteral("demo");

// The demo's secrets, each a desktop setting ("fennick/...") with a default.
// Every value is checked against its form before it is used, so that no
// setting can add lines to the files it is written into.
struct DemoCredentials {
  QString claimPin;     // 12 characters of A-Z a-z 0-9 . _ -
  QString accessKeyId;  // "GK" + 24 lowercase hex digits
  QString secretKey;    // 64 lowercase hex digits
  QString rpcSecret;    // 64 lowercase hex digits
  QString adminToken;   // 35 characters of A-Z a-z 0-9 . _ -
};
// The credentials from the desktop settings; false with the setting and its
// form in error when one of them breaks its form.
bool loadDemoCredentials(DemoCredentials& credentials, QString* error);

// The host ports the demo publishes on 127.0.0.1 (desktop settings
// "fennick/serverPort", "fennick/s3Port", "fennick/storageViewPort").
struct FennickPorts {
  int server = 48620;
  int s3 = 3900;
  int storageView = 3909;
};
FennickPorts fennickPorts();

QString fennickServerUrl();       // "http://127.0.0.1:48620"
QString fennickS3Endpoint();      // "http://127.0.0.1:3900"
QString fennickStorageViewUrl();  // "http://127.0.0.1:3909/buckets"

// The client's release: its version text before the first "+".
QString clientRelease();

QString fennickBundleDir();
QString fennickComposeFile();
QString fennickDemoBuildDir();
// "dir" of the configuration's first subscription of the demo server's
// "demo" channel (exact comparisons); empty when there is none.
QString fennickDemoSubscriptionDir(const quillbeck::Config& config);

// Writes the compose file, the storage configuration and ".env" into the
// bundle folder. False (with the reason) when the folder, a file or ".env"
// cannot be written or a credential breaks its form.
bool writeFennickBundle(QString* error = nullptr);

QStringList fennickComposeArgs(const QString& composeFile);
QStringList fennickStorageArgs(const QString& composeFile, const QStringList& extra);

// Where and under whom a plain docker command runs: destroying the parent
// kills the command and drops its completion.
struct DockerTarget {
  QString folder;
  QObject* parent = nullptr;
};
using DockerCompletion = std::function<void(bool ok, const QString& output)>;
// Runs `docker` with args; the completion runs once on the GUI thread with
// ok = exit code 0 and the merged output, or (false, "could not run
// docker"). env, when not empty, is the command's whole environment.
void runFennickDocker(const DockerTarget& target, const QStringList& args,
                      DockerCompletion completion,
                      const QProcessEnvironment& env = QProcessEnvironment());

// 0: docker is not installed, 1: installed but its engine does not answer,
// 2: running. Blocks for up to 9 s.
int dockerState();
// Whether the demo's containers exist. Blocks for up to 8 s.
bool fennickEnvironmentUp();

// The text trimmed and cut to its last n characters.
QString tailText(const QString& text, int n);
