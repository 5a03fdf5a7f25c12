#include "pages/launch/self_update.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QListWidget>
#include <QTemporaryDir>
#include <QUrl>

#include "pages/launch/launch_commands.h"
#include "platform/in_use.h"
#include "platform/private_channel.h"
#include "platform/process.h"
#include "quillbeck/api_client.h"
#include "quillbeck/install_state.h"

namespace {

// The feed is a small document: it is read within the API client's cap,
// gives up after this long without data and ends by the deadline however
// fast it keeps coming.
constexpr int kFeedTimeoutMs = 8000;
constexpr int kFeedDeadlineMs = 20000;

QString stripLeadingZeros(const QString& digits) {
  int i = 0;
  while (i + 1 < digits.size() && digits.at(i) == QLatin1Char('0')) ++i;
  return digits.mid(i);
}

}  // namespace

QString releaseFeedUrl() {
  const QString fromEnvironment = qEnvironmentVariable("QUILLBECK_VERSION_URL");
  return fromEnvironment.isEmpty() ? QStringLiteral(QB_RELEASE_FEED_URL) : fromEnvironment;
}

QString builtInDownloadPage() { return QStringLiteral(QB_DOWNLOAD_PAGE_URL); }

QString downloadPageFor(const QString& feedDownload) {
  const QUrl url(feedDownload, QUrl::StrictMode);
  const bool https =
      url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
  return https ? feedDownload : builtInDownloadPage();
}

QList<QString> readDottedVersion(const QString& text) {
  QList<QString> numbers;
  int i = 0;
  for (;;) {
    const int start = i;
    while (i < text.size() && text.at(i).isDigit() && text.at(i).unicode() < 128) ++i;
    if (i == start) break;
    numbers.append(stripLeadingZeros(text.mid(start, i - start)));
    // A dot continues the version only when a number follows it.
    if (i + 1 < text.size() && text.at(i) == QLatin1Char('.') && text.at(i + 1).isDigit() &&
        text.at(i + 1).unicode() < 128) {
      ++i;
    } else {
      break;
    }
  }
  return numbers;
}

int compareDottedVersions(const QList<QString>& a, const QList<QString>& b) {
  for (qsizetype i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
    if (const int c = a[i].compare(b[i]); c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

// The programs the client starts from its own folder: itself (after an
// update), the update helper, the crash handler, and the command-line tools
// the demo environment runs.
const char* const kFolderPrograms[] = {"quillbeck-client", "quillbeck-helper", "crashpad_handler",
                                       "quillbeck", "quillbeck-varn"};

// Files that come through a sync carry no execute permission; the helper
// swaps the staged build in and the client starts these programs from it,
// so every one of them gets it now.
void makeStagedProgramsRunnable(const QString& installDir) {
  const QString staging = quillbeck::statePath(installDir, QStringLiteral(".staging"));
  for (const char* name : kFolderPrograms) {
    const QString staged = staging + QLatin1Char('/') + QLatin1String(name);
    const QFileInfo info(staged);
    if (!info.isFile()) continue;
    QFile::setPermissions(staged,
                          info.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
  }
}

constexpr char kHelperFolderPrefix[] = "quillbeck-helper-";

// The programs the client starts from its own folder that end with it: the
// crash handler when its pipe closes, the local server and the demo's tools
// when the client quits.
bool endsWithClient(const std::string& program) {
  for (const char* name : {"crashpad_handler", "quillbeckd", "quillbeck", "quillbeck-varn"}) {
    if (program == name) return true;
  }
  return false;
}

}  // namespace

QString selfUpdateBlockers(const QString& installDir) {
  const long self = QCoreApplication::applicationPid();
  std::vector<platform::FolderHolder> others;
  for (const platform::FolderHolder& holder :
       platform::processesUsing(QFile::encodeName(QDir::cleanPath(installDir)).toStdString())) {
    if (holder.id == self || (holder.parentId == self && endsWithClient(holder.program))) continue;
    others.push_back(holder);
  }
  return describeHolders(others);
}

bool applyClientUpdate(const QString& installDir) {
  const QString helper =
      QCoreApplication::applicationDirPath() + QStringLiteral("/quillbeck-helper");
  if (!QFileInfo(helper).isFile()) return false;
  // A folder of our own, made exclusively and readable by this user only, so
  // that nobody can put another program where the copy is started from.
  QTemporaryDir folder(QDir::tempPath() + QLatin1Char('/') + QLatin1String(kHelperFolderPrefix) +
                       QStringLiteral("XXXXXX"));
  if (!folder.isValid()) return false;
  folder.setAutoRemove(false);
  // The copy is named after this client: the update has finished once this
  // process has ended and the helper has done its work.
  const QString copy = folder.filePath(QLatin1String(kHelperFolderPrefix) +
                                       QString::number(QCoreApplication::applicationPid()));
  if (!QFile::copy(helper, copy) ||
      !QFile::setPermissions(
          copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
    folder.remove();
    return false;
  }
  makeStagedProgramsRunnable(installDir);
  platform::DetachedStart start;
  start.program = copy.toStdString();
  // It works in its own folder: one inherited from the client may lie in
  // the install folder it is about to move.
  start.workingFolder = folder.path().toStdString();
  start.arguments = {
      QString::number(QCoreApplication::applicationPid()).toStdString(),
      QDir::toNativeSeparators(QDir::cleanPath(installDir)).toStdString(),
      QDir::toNativeSeparators(QDir(installDir).filePath(QStringLiteral("quillbeck-client")))
          .toStdString()};
  return platform::startDetached(start, nullptr, nullptr);
}

int removeFinishedUpdateFolders(const QString& tempFolder) {
  const QString user = QString::fromStdString(platform::currentUserId());
  const QString prefix = QLatin1String(kHelperFolderPrefix);
  int removed = 0;
  const QDir temp(tempFolder);
  for (const QFileInfo& folder :
       temp.entryInfoList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::NoDotAndDotDot)) {
    if (folder.isSymLink() || QString::number(folder.ownerId()) != user) continue;
    const QStringList copies =
        QDir(folder.filePath()).entryList({prefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    if (copies.size() != 1) continue;
    bool number = false;
    const long client = copies.first().mid(prefix.size()).toLong(&number);
    // The client that started the helper still runs (or the name is not one
    // of ours): the update has not finished.
    if (!number || client <= 0 || client == QCoreApplication::applicationPid() ||
        platform::waitForProcess(client, 1) == platform::WaitResult::TimedOut) {
      continue;
    }
    if (QDir(folder.filePath()).removeRecursively()) ++removed;
  }
  return removed;
}

ClientUpdates::ClientUpdates(const ClientContext& ctx_, QObject* parent)
    : QObject(parent), ctx(ctx_) {}

void ClientUpdates::start() {
  removeFinishedUpdateFolders(QDir::tempPath());
  checkForUpdate();
}

void ClientUpdates::checkForUpdate() {
  quillbeck::ApiOptions bounds = ctx.api->options;
  bounds.noDataTimeoutMs = kFeedTimeoutMs;
  bounds.deadlineMs = kFeedDeadlineMs;
  quillbeck::ApiRequest request;
  request.anonymous = true;  // the feed is the maker's, never a server of ours
  quillbeck::ApiClient(*ctx.network, bounds)
      .send(releaseFeedUrl(), {}, request, QStringLiteral("The release check"), this,
            [this](const quillbeck::ApiAnswer& answer) { onVersionAnswer(answer); });
}

void ClientUpdates::onVersionAnswer(const quillbeck::ApiAnswer& answer) {
  // A failed check shows nothing; the reason goes to the log only.
  if (!answer.ok) {
    qWarning().noquote() << answer.error;
    return;
  }
  const QJsonObject feed = QJsonDocument::fromJson(answer.body).object();
  const QString version = feed.value(QStringLiteral("version")).toString().trimmed();
  if (version.isEmpty()) return;
  const QString download = downloadPageFor(feed.value(QStringLiteral("download")).toString());
  const QString local = QCoreApplication::applicationVersion().section(QLatin1Char('+'), 0, 0);
  const QList<QString> offered = readDottedVersion(version);
  if (offered.isEmpty() || compareDottedVersions(offered, readDottedVersion(local)) <= 0) return;
  emit updateAvailable(version, local, download);
}
