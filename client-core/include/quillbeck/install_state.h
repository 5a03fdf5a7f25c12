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
#include <QStringList>

namespace quillbeck {

// The server whose subscription owns an install, as its records may name
// it: the address the subscription follows now, and the addresses
// config.json keeps as earlier ones of the same server (ServerEntry's
// "former_servers": it moved there by a join under another address, or by
// quillbeck server move), under which an earlier sync wrote them. A record
// that names any of them is the subscription's; records are written with
// the current one.
struct InstallServer {
  InstallServer(const QString& address) : addresses{address} {}  // NOLINT: one address
  InstallServer(const char* address) : addresses{QString::fromUtf8(address)} {}  // NOLINT
  InstallServer(const QString& address, const QStringList& former)
      : addresses(QStringList{address} + former) {}
  const QString& current() const { return addresses.first(); }
  // Whether the address is one of them (sameServer).
  bool names(const QString& address) const;
  QStringList addresses;
};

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
// may write into. A state folder of the user's own that an older client
// made open to the group (umask 002) is closed first when everything in it
// is the user's own too (platform::ensureOwnFolder). Otherwise false with
// "<folder> is not this user's own folder: <what is wrong> - it is left as
// it is; <what to do>": nothing in it may then be written or removed. One
// that cannot be made (an install root the user may not write in) gives
// "cannot create <folder>: <the system's reason>".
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
void moveLegacyStateFiles(const QString& dir, const InstallServer& server, const QString& channel);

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
  // The identity (platform::folderIdentity) of the folder that holds the
  // build: the staging folder when the staged record is written, which the
  // swap turns into the install folder. It tells which side of the swap an
  // activation stopped on. Empty in records of older clients.
  QString folderId;

  static InstallRecord read(const QString& path);
  // Replaces the file whole (writeJsonObjectFile); false with its message in
  // error when it could not, the previous file then staying as it was.
  bool write(const QString& path, QString* error = nullptr) const;
};

// The build named by ".staging.build": its content, trimmed; empty when it
// cannot be read.
QString readStagingBuild(const QString& dir);
// Whether the install records and the staging marker can be read where
// they are: false with "cannot read <path>: <reason> - <install folder> is
// left as it is" for one that is there but cannot be read (no permission,
// a pipe or a device in its place). Such an item is never taken for a
// missing one. A folder in its place is left to the write of the record,
// which names it. Reads only; creates nothing.
bool checkStateRecordsReadable(const QString& dir, QString* error);
// Names the build whose files go into ".staging"; false with the system's
// reason when the marker could not be written whole.
bool writeStagingBuild(const QString& dir, const QString& build, QString* error);

// Whether a sync of the channel on server may move aside and delete what
// stands at the install folder: nothing does, an empty folder does, its
// install record (in the state folder, or beside the folder as older clients
// kept it) names this channel and, when it names one, this server (a claim
// names no build), or it is the very folder that this subscription's staged
// record names (an activation that stopped before it recorded the build). A
// user's folder, a file, a link (to anything) or another subscription's
// install is never replaced. Creates nothing.
bool installFolderIsReplaceable(const QString& dir, const InstallServer& server,
                                const QString& channel);
// Marks the install folder as the channel's (on server) although no sync put
// it there, for a folder the user chose to install the channel over (the
// client's own folder, followed from its Welcome page). The record names no
// build, so the next sync downloads one. False when it could not be written.
bool claimInstallFolder(const QString& dir, const InstallServer& server, const QString& channel);
// The subscription of channel moved from one address of its server to
// another (the server started on another port, an address stored as
// "localhost" now stored as 127.0.0.1): each record of the install (the
// install and the staged record, in the state folder or beside the folder
// as older clients kept them) that names the channel on `from` names `to`
// from now on, every other key of it kept, so that the next sync knows the
// folder as its own. Records of another channel or server, and records
// naming no server, are left alone. Runs under the install's sync lock:
// false with busy set while a sync holds it (nothing is changed); false
// with "could not write <path>: <reason>" when a record could not be
// written, that record staying as it was.
bool moveInstallServer(const QString& dir, const QString& channel, const QString& from,
                       const QString& to, bool* busy, QString* error);

// An activation of the subscription that stopped between its moves (the
// process was killed, or the install record could not be written): the
// staged record names the subscription and the staging marker is gone.
// When the folder the staged record names is at the install folder, the
// swap was made and is finished: the staged record becomes the install
// record (one rename), and what the swap moved out (the previous install,
// in ".staging" or ".old") goes. When it is still the staging folder, the
// swap was not made and the marker is written again, so the build is staged
// as before. Anything else is left as it is. False, with the reason, when
// a step could not be made; the state then stays as it was found.
bool finishInterruptedActivation(const QString& dir, const InstallServer& server,
                                 const QString& channel, QString* error);

// The temporary files that a writer of the install's records or marker
// left beside them when it was killed (".staged.json.tmp<pid>-..." and the
// like). Only for the holder of the install's sync lock, under which
// nothing else writes them.
void removeInterruptedWrites(const QString& dir);
// A staging folder that holds no complete staged build (a download that
// stopped half-way), with its marker, unless the marker names keepBuild
// (a download of that build resumes there). A complete staged build stays.
// Only for the holder of the install's sync lock.
void removeIncompleteStaging(const QString& dir, const QString& keepBuild = QString());

// A real folder with nothing in it (not a link to one).
bool isEmptyFolder(const QString& dir);
// What a sync of subscription name says when it leaves such a folder alone.
QString notInstalledHereMessage(const QString& name, const QString& dir);

}  // namespace quillbeck
