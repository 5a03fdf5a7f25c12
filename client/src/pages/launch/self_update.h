// The client's own updates: the release feed that tells of a newer client,
// and the hand-over of the client's install folder to quillbeck-helper.
#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "common/client_context.h"

namespace quillbeck {
struct ApiAnswer;
}

// The release feed's address: QUILLBECK_VERSION_URL when set and not empty,
// else the built-in one.
QString releaseFeedUrl();
// The built-in download page.
QString builtInDownloadPage();
// The page a feed's "download" names: used only when it is an https address,
// otherwise the built-in page.
QString downloadPageFor(const QString& feedDownload);

// A dotted version read from the start of the text ("0.8.0+abc" reads as 0.8.0,
// "v0.8.0" as empty). Each number keeps its digits, so that no size limits it.
QList<QString> readDottedVersion(const QString& text);
// Negative, zero or positive as a is older than, equal to or newer than b; a
// version that another one begins with is the older one.
int compareDottedVersions(const QList<QString>& a, const QList<QString>& b);

// Starts a private copy of quillbeck-helper (from the client's own folder)
// detached, to swap installDir's staged build in once this process has
// ended and start the client from it again. True when the helper started;
// the caller then quits.
bool applyClientUpdate(const QString& installDir);

// What holds the client's install folder besides the client itself and the
// programs it runs beside itself that end with it (the crash handler, the
// local server and the command-line tools): the helper cannot swap the
// folder while any of it runs. Empty when nothing else holds it; otherwise
// the processes as describeHolders names them.
QString selfUpdateBlockers(const QString& installDir);

// Removes the private helper folders ("quillbeck-helper-XXXXXX") that
// earlier updates left in the folder once the client that started each one
// has ended; folders of this user only. The number removed.
int removeFinishedUpdateFolders(const QString& tempFolder);

// The client's own updates at start: the folders of finished updates are
// removed and the release feed is asked for a newer client.
class ClientUpdates : public QObject {
  Q_OBJECT

 public:
  explicit ClientUpdates(const ClientContext& ctx, QObject* parent = nullptr);

  // At start: removes the folders of finished updates from the temporary
  // folder and asks the feed.
  void start();

  // Asks the release feed, read within a size cap and a deadline; a newer
  // version arrives as updateAvailable. A failed check shows nothing and
  // writes its reason to the log.
  void checkForUpdate();

 signals:
  // The feed offers version, newer than the running one (local), to be
  // downloaded from the page download.
  void updateAvailable(QString version, QString local, QString download);

 private:
  void onVersionAnswer(const quillbeck::ApiAnswer& answer);

  ClientContext ctx;
};
