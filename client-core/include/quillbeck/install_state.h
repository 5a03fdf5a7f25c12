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
// Writes the object indented, atomically; false when that failed.
bool writeJsonObjectFile(const QString& path, const QJsonObject& object);

// The build that waits, complete, to be swapped into the install folder: the
// staged record names it and the staging folder holds that build (its
// ".staging.build" names the same one), as quillbeck-helper requires before
// it swaps. Empty while a download fills the staging folder, after one
// stopped half-way, and when nothing is staged. Reads only; creates nothing.
QString completeStagedBuild(const QString& dir);
// The build the install record names; empty when there is none. Reads only.
QString installedBuild(const QString& dir);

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
