#include "quillbeck/install_state.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace quillbeck {

namespace {

const QString kStateFolder = QStringLiteral(".quillbeck");

bool isStateFolderName(const QString& name) {
  return name.compare(kStateFolder, Qt::CaseInsensitive) == 0;
}

}  // namespace

bool checkInstallNames(const QString& channel, const QString& dir, QString* error) {
  QString why;
  if (isStateFolderName(channel)) {
    why = QStringLiteral(
              "a channel named '%1' cannot be installed: '%2' is the name of the "
              "install state folder")
              .arg(channel, kStateFolder);
  } else if (!dir.isEmpty() && isStateFolderName(QFileInfo(QDir::cleanPath(dir)).fileName())) {
    why = QStringLiteral(
              "the folder %1 cannot be an install folder: '%2' is the name of the "
              "install state folder")
              .arg(QDir::toNativeSeparators(QDir::cleanPath(dir)), kStateFolder);
  }
  if (why.isEmpty()) return true;
  if (error) *error = why;
  return false;
}

QString statePath(const QString& dir, const QString& suffix) {
  const QFileInfo install(QDir::cleanPath(dir));
  const QString stateDir =
      QDir::cleanPath(QDir(install.absolutePath()).absoluteFilePath(kStateFolder));
  if (!QDir(stateDir).exists()) QDir().mkpath(stateDir);
  return stateDir + QLatin1Char('/') + install.fileName() + suffix;
}

void moveLegacyStateFiles(const QString& dir) {
  const QString base = QDir::cleanPath(dir);
  for (const char* suffix :
       {kInstalledSuffix, kStagedSuffix, kStagingBuildSuffix, kStagingSuffix, kOldSuffix}) {
    const QString oldPath = base + QLatin1String(suffix);
    const QString newPath = statePath(dir, QLatin1String(suffix));
    if (QFileInfo::exists(oldPath) && !QFileInfo::exists(newPath)) QDir().rename(oldPath, newPath);
  }
}

QJsonObject readJsonObjectFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(file.readAll()).object();
}

bool writeJsonObjectFile(const QString& path, const QJsonObject& object) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(QJsonDocument(object).toJson(QJsonDocument::Indented));
  return file.commit();
}

namespace {

// The state item's path; empty when the state folder does not exist, so that
// a look creates nothing.
QString existingStateItem(const QString& dir, const char* suffix) {
  const QFileInfo install(QDir::cleanPath(dir));
  const QString stateDir =
      QDir::cleanPath(QDir(install.absolutePath()).absoluteFilePath(kStateFolder));
  if (!QFileInfo(stateDir).isDir()) return {};
  return stateDir + QLatin1Char('/') + install.fileName() + QLatin1String(suffix);
}

QString recordedBuild(const QString& dir, const char* suffix) {
  const QString record = existingStateItem(dir, suffix);
  if (record.isEmpty()) return {};
  return readJsonObjectFile(record).value(QStringLiteral("build")).toString();
}

}  // namespace

QString completeStagedBuild(const QString& dir) {
  const QString build = recordedBuild(dir, kStagedSuffix);
  if (build.isEmpty() || !QFileInfo(existingStateItem(dir, kStagingSuffix)).isDir()) return {};
  return readStagingBuild(dir) == build ? build : QString();
}

QString installedBuild(const QString& dir) { return recordedBuild(dir, kInstalledSuffix); }

BuildRecord BuildRecord::read(const QString& path) {
  const QJsonObject o = readJsonObjectFile(path);
  BuildRecord r;
  r.build = o.value(QStringLiteral("build")).toString();
  r.channel = o.value(QStringLiteral("channel")).toString();
  r.hasTotalSize = o.contains(QStringLiteral("total_size"));
  r.totalSize = o.value(QStringLiteral("total_size")).toInteger(0);
  return r;
}

bool BuildRecord::write(const QString& path) const {
  QJsonObject o;
  o[QStringLiteral("schema_version")] = 1;
  o[QStringLiteral("build")] = build;
  o[QStringLiteral("channel")] = channel;
  if (hasTotalSize) o[QStringLiteral("total_size")] = totalSize;
  return writeJsonObjectFile(path, o);
}

QString readStagingBuild(const QString& dir) {
  QFile file(statePath(dir, QLatin1String(kStagingBuildSuffix)));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll()).trimmed();
}

}  // namespace quillbeck
