// The state of one install folder D: the hidden folder ".quillbeck" beside it
// holds, each named after D's last component L,
//   L.installed.json  the build that is in D
//   L.staged.json     a complete build in L.staging that waits for activation
//   L.staging         the next build's file tree
//   L.staging.build   the build id whose files lie in L.staging (Varn)
//   L.old             the previous install while a new one moves in
//   L.sync.lock       held by whoever writes these items (a sync, the helper)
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
inline constexpr const char* kSyncLockSuffix = ".sync.lock";

// The state folder's own name is no install's: an install folder named so
// would be its own state folder, and every swap into it would fail. False
// with the reason when the channel or the install folder bears that name
// (in any case, as Windows compares names).
bool checkInstallNames(const QString& channel, const QString& dir, QString* error);

// Absolute path of the state item of the install folder with that suffix;
// creates the ".quillbeck" folder when it is missing.
QString statePath(const QString& dir, const QString& suffix);

// The state folder ".quillbeck" beside the install folder; nothing is
// created.
QString stateFolder(const QString& dir);
// Creates the state folder when it is missing; true when it is a folder
// (not a link) that the current user owns and that neither group nor others
// may write into. Otherwise false with "<folder> is not this user's own
// folder - it is left as it is": nothing in it may then be written or
// removed.
bool checkStateFolder(const QString& dir, QString* error);
// Removes a state item: a folder with all it holds, a file, or a link itself
// (never what it points to). True when nothing is left at the path.
bool removeStateItem(const QString& path);

// Moves items that an older client kept directly beside the install folder
// (D + suffix) into the state folder, unless the state folder has them. The
// records and the marker always move; the folders ".staging" and ".old"
// only when a record of that older layout (D.installed.json or
// D.staged.json) lay beside the folder when the call began and names the
// channel (and, when it names one, the server), and ".old" only while the
// install folder itself is missing: anything else of that name may be the
// user's and stays.
void moveLegacyStateFiles(const QString& dir, const QString& server, const QString& channel);

// The file's top-level object; empty when it is missing or holds no object.
QJsonObject readJsonObjectFile(const QString& path);
// Writes the object indented, whole or not at all: on a failure (a full
// disk, a folder in the way) the file stays as it was, and error gets
// "could not write <path>: <the system's reason>".
bool writeJsonObjectFile(const QString& path, const QJsonObject& object, QString* error = nullptr);

// The build that waits, complete, to be swapped into the install folder: the
// staged record names it and the staging folder holds that build (its
// ".staging.build" names the same one), as quillbeck-helper requires before
// it swaps. Empty while a download fills the staging folder, after one
// stopped half-way, and when nothing is staged. Reads only; creates nothing.
QString completeStagedBuild(const QString& dir);
// The build the install record names; empty when there is none. Reads only.
QString installedBuild(const QString& dir);

// ".installed.json" and ".staged.json": the build in (or waiting for) an
// install folder. (Not the server's build record of api_records.h: the two
// share a namespace, so they must not share a name.)
struct InstallRecord {
  QString build;
  QString channel;
  qint64 totalSize = 0;
  bool hasTotalSize = false;  // ".staged.json" always carries it
  // The server the build came from, without trailing "/"; records of older
  // clients have none (and are then written without it).
  QString server;

  static InstallRecord read(const QString& path);
  // Replaces the file whole (writeJsonObjectFile); false with its message in
  // error when it could not, the previous file then staying as it was.
  bool write(const QString& path, QString* error = nullptr) const;
};

// The build named by ".staging.build": its content, trimmed; empty when it
// cannot be read.
QString readStagingBuild(const QString& dir);
// Names the build whose files go into ".staging"; false with the system's
// reason when the marker could not be written whole.
bool writeStagingBuild(const QString& dir, const QString& build, QString* error);

// Whether a sync of the channel on server may move aside and delete what
// stands at the install folder: nothing does, an empty folder does, or its
// install record (in the state folder, or beside the folder as older clients
// kept it) names this channel and, when it names one, this server (a claim
// names no build). A user's folder, a file, a link (to anything) or another
// subscription's install is never replaced. Creates nothing.
bool installFolderIsReplaceable(const QString& dir, const QString& server, const QString& channel);
// Marks the install folder as the channel's (on server) although no sync put
// it there, for a folder the user chose to install the channel over (the
// client's own folder, followed from its Welcome page). The record names no
// build, so the next sync downloads one. False when it could not be written.
bool claimInstallFolder(const QString& dir, const QString& server, const QString& channel);
// A real folder with nothing in it (not a link to one).
bool isEmptyFolder(const QString& dir);
// What a sync of subscription name says when it leaves such a folder alone.
QString notInstalledHereMessage(const QString& name, const QString& dir);

}  // namespace quillbeck
