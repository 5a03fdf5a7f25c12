// The state of one install folder D: the hidden folder ".quillbeck" beside it
// holds, each named after D's last component L,
//   L.installed.json  the build that is in D
//   L.staged.json     a complete build in L.staging that waits for activation
//   L.staging         the next build's file tree
//   L.staging.build   the build id whose files lie in L.staging (Varn)
//   L.old             the previous install while a new one moves in
// quillbeck-helper and the desktop client read the same layout.
#pragma once

#include <QJsonObject>
#include <QString>

namespace quillbeck {

inline constexpr const char* kInstalledSuffix = ".installed.json";
inline constexpr const char* kStagedSuffix = ".staged.json";
inline constexpr const char* kStagingSuffix = ".staging";
inline constexpr const char* kStagingBuildSuffix = ".staging.build";
inline constexpr const char* kOldSuffix = ".old";

// The state folder's own name is no install's: an install folder named so
// would be its own state folder, and every swap into it would fail. False
// with the reason when the channel or the install folder bears that name
// (in any case, as Windows compares names).
bool checkInstallNames(const QString& channel, const QString& dir, QString* error);

// Absolute path of the state item of the install folder with that suffix;
// creates the ".quillbeck" folder when it is missing.
QString statePath(const QString& dir, const QString& suffix);

// Moves items that an older client kept directly beside the install folder
// (D + suffix) into the state folder, unless the state folder has them.
void moveLegacyStateFiles(const QString& dir);

// The file's top-level object; empty when it is missing or holds no object.
QJsonObject readJsonObjectFile(const QString& path);
// Writes the object indented, whole or not at all: on a failure (a full
// disk, a folder in the way) the file stays as it was, and error gets
// "could not write <path>: <the system's reason>".
bool writeJsonObjectFile(const QString& path, const QJsonObject& object, QString* error = nullptr);

// ".installed.json" and ".staged.json": the build in (or waiting for) an
// install folder.
struct BuildRecord {
  QString build;
  QString channel;
  qint64 totalSize = 0;
  bool hasTotalSize = false;  // ".staged.json" always carries it

  static BuildRecord read(const QString& path);
  bool write(const QString& path) const;
};

// The build named by ".staging.build": its content, trimmed; empty when it
// cannot be read.
QString readStagingBuild(const QString& dir);

}  // namespace quillbeck
