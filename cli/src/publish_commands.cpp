// push and promote: a folder published as a whole-file build of a channel,
// and a channel pointed at a finalised build.
#include <unistd.h>

#include <QDateTime>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <algorithm>
#include <vector>

#include "commands.h"
#include "quillbeck/file_upload.h"
#include "server_requests.h"

namespace cli {

namespace {

struct PushFile {
  QString absolutePath;
  QString relativePath;  // "/" separated, below the folder
  // Where a link leads when that is outside the folder: the push publishes
  // what it leads to (a key, a credential) as a file of the build.
  QString outsideTarget;
};

// The time of the push in UTC and four random letters or digits, so that
// two pushes in the same second never share a build.
QString newBuildId() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  QString suffix;
  for (int i = 0; i < 4; ++i) {
    suffix += QLatin1Char(kAlphabet[QRandomGenerator::system()->bounded(36)]);
  }
  return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")) +
         QLatin1Char('-') + suffix;
}

// Every file below the folder (links to files included; hidden entries,
// devices, sockets and pipes not; links to folders not followed), sorted by
// absolute path.
std::vector<PushFile> collectFiles(const QString& folder) {
  const QDir root(folder);
  const QString resolvedRoot = QFileInfo(root.absolutePath()).canonicalFilePath();
  const auto outside = [&resolvedRoot](const QString& target) {
    return !target.startsWith(resolvedRoot + QLatin1Char('/')) && target != resolvedRoot;
  };
  std::vector<PushFile> files;
  QDirIterator it(root.absolutePath(), QDir::Files | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString path = it.next();
    PushFile file{path, root.relativeFilePath(path), QString()};
    const QFileInfo info(path);
    if (info.isSymLink()) {
      const QString target = info.canonicalFilePath();
      if (!target.isEmpty() && !resolvedRoot.isEmpty() && outside(target))
        file.outsideTarget = target;
    }
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(),
            [](const PushFile& a, const PushFile& b) { return a.absolutePath < b.absolutePath; });
  return files;
}

// A link below the folder that the push leaves out: one to a folder (which
// the walk does not enter) or one that leads nowhere.
struct LeftOutLink {
  QString relativePath;
  bool toFolder = false;
};

// The links collectFiles leaves out, sorted by path: the folder a link
// stands for may be half of the build, so the person is told. Hidden
// entries are passed over, as collectFiles passes them.
std::vector<LeftOutLink> leftOutLinks(const QString& folder) {
  const QDir root(folder);
  std::vector<LeftOutLink> links;
  QDirIterator it(root.absolutePath(),
                  QDir::Dirs | QDir::Files | QDir::System | QDir::NoDotAndDotDot,
                  QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QFileInfo info(it.next());
    if (!info.isSymLink() || (info.exists() && !info.isDir())) continue;
    links.push_back({root.relativeFilePath(info.filePath()), info.exists()});
  }
  std::sort(links.begin(), links.end(), [](const LeftOutLink& a, const LeftOutLink& b) {
    return a.relativePath < b.relativePath;
  });
  return links;
}

// Why the server refused an upload: the "error" of a JSON answer, else the
// start of what it sent (white space runs made one blank, at most
// kReasonChars characters).
constexpr qsizetype kReasonChars = 200;

QString answerReason(const QByteArray& bytes) {
  quillbeck::ErrorRecord refusal;
  QString unread;
  if (quillbeck::parseAnswer(QJsonDocument::fromJson(bytes).object(), refusal, unread) &&
      !refusal.error.isEmpty()) {
    return refusal.error;
  }
  QString text = QString::fromUtf8(bytes.left(4 * kReasonChars)).simplified();
  if (text.isEmpty()) return QStringLiteral("the server gave no reason");
  if (text.size() > kReasonChars) text = text.left(kReasonChars) + QStringLiteral("...");
  return text;
}

// Streams one file to the build: it is read as it is sent, never whole, in
// large writes (the upload is the whole of a push's time). On a terminal,
// standard error shows how many bytes have gone while it runs. False with
// the failure printed, worded like every failed request.
bool uploadFile(Session& session, const QString& server, const quillbeck::SendableToken& token,
                const QString& build, const PushFile& file, qint64& sent) {
  const QFileInfo info(file.absolutePath);
  QFile probe(file.absolutePath);
  if (!probe.open(QIODevice::ReadOnly)) {
    printError(session, QStringLiteral("cannot open %1").arg(file.absolutePath));
    return false;
  }
  probe.close();
  sent = info.size();
  quillbeck::FileUpload upload;
  upload.url =
      quillbeck::ApiClient::url(server, quillbeck::api::uploadBuildFile(build, file.relativePath));
  upload.token = token;
  upload.path = file.absolutePath;
  if (session.requestTimeoutMs > 0) {
    upload.silentPeerSeconds = std::max(1, (session.requestTimeoutMs + 999) / 1000);
  }
  // The line is written again at each whole percent, in place.
  int shown = -1;
  const qint64 size = sent;
  if (::isatty(STDERR_FILENO) == 1) {
    upload.progress = [&](qint64 bytes) {
      const int percent = size > 0 ? static_cast<int>(bytes * 100 / size) : 100;
      if (percent == shown) return;
      shown = percent;
      session.err() << "\r  " << file.relativePath << ": " << bytes << " of " << size << " bytes ("
                    << percent << "%)";
      session.err().flush();
    };
  }
  const quillbeck::FileUploadResult result = quillbeck::uploadFile(upload);
  if (shown >= 0) {
    session.err() << "\r\x1b[K";
    session.err().flush();
  }
  if (result.answered && result.status >= 200 && result.status < 300) return true;
  QString text = QStringLiteral("upload of %1 failed").arg(file.relativePath);
  if (result.answered) {
    text += QStringLiteral(" (HTTP %1): ").arg(result.status) + answerReason(result.body);
  } else {
    text += QStringLiteral(": ") + result.error;
  }
  printError(session, failureText(session, server, text, result.answered ? result.status : 0));
  return false;
}

}  // namespace

int pushCmd(Session& session, QStringList args) {
  QString build = takeOption(args, QStringLiteral("--build"));
  if (build.isEmpty()) build = newBuildId();
  const QString channel = takeOption(args, QStringLiteral("--channel"));
  QString server = takeOption(args, QStringLiteral("--server"));
  if (channel.isEmpty()) {
    session.err() << "push needs --channel <name>\n";
    return 1;
  }
  if (args.size() != 1) return printUsage(session);
  if (server.isEmpty()) server = requireConfigValue(session, QStringLiteral("server"));
  if (server.isEmpty() || !checkServerAddress(session, server)) return 1;
  useServer(session, server);

  const QString folder = args.at(0);
  if (!QFileInfo(folder).isDir()) {
    session.err() << folder << " is not a directory\n";
    return 2;
  }
  const std::vector<PushFile> files = collectFiles(folder);
  for (const LeftOutLink& link : leftOutLinks(folder)) {
    session.err() << "push: warning: '" << link.relativePath << "' is "
                  << (link.toFolder ? "a link to a folder - left out of the build (a push does not "
                                      "enter linked folders)"
                                    : "a link that leads nowhere - left out of the build")
                  << '\n';
  }
  session.err().flush();
  if (files.empty()) {
    session.err() << "No files found in " << folder << '\n';
    return 2;
  }
  for (const PushFile& file : files) {
    if (file.outsideTarget.isEmpty()) continue;
    session.err() << "push: warning: '" << file.relativePath << "' is a link to "
                  << QDir::toNativeSeparators(file.outsideTarget)
                  << ", outside the build folder - what it leads to is published with the build\n";
  }
  session.err().flush();
  // Every request of the push carries the token released here, before the
  // first upload: a token held back stops the push before anything is sent.
  quillbeck::SendableToken token;
  if (!releasedToken(session, server, token)) return 2;
  if (!session.jsonOutput) {
    session.out() << "Pushing " << files.size() << " files as build " << build << " to " << server
                  << " ..." << '\n';
    session.out().flush();
  }

  for (const PushFile& file : files) {
    qint64 sent = 0;
    if (!uploadFile(session, server, token, build, file, sent)) return 2;
    if (!session.jsonOutput) {
      session.out() << "  " << file.relativePath << " (" << sent << " bytes)" << '\n';
      session.out().flush();
    }
  }

  quillbeck::BuildRecord manifest;
  if (!restCallAs(session, server, quillbeck::api::finalizeBuild(build), QStringLiteral("finalize"),
                  manifest)) {
    return 2;
  }
  if (!session.jsonOutput) {
    session.out() << "Finalized build " << build << " (" << manifest.fileCount << " files, "
                  << manifest.totalSize << " bytes)" << '\n';
  }
  bool ok = false;
  restCall(session, server, quillbeck::api::promote(channel, build), QStringLiteral("promote"), ok);
  if (!ok) return 2;
  if (session.jsonOutput) {
    QJsonObject result{{QStringLiteral("build"), build},
                       {QStringLiteral("channel"), channel},
                       {QStringLiteral("server"), server}};
    for (const char* key : {"file_count", "total_size"}) {
      if (manifest.json.contains(QLatin1String(key)))
        result[QLatin1String(key)] = manifest.json.value(QLatin1String(key));
    }
    printJson(session, result);
  } else {
    session.out() << "Channel '" << channel << "' now at build " << build << '\n';
  }
  return 0;
}

int promoteCmd(Session& session, QStringList args) {
  const QString server = resolveServer(session, args);
  if (server.isEmpty()) return 1;
  const QString from = takeOption(args, QStringLiteral("--from"));
  if (!from.isEmpty() && args.size() == 2) {
    return printUsage(session, QStringLiteral("give a build id or --from, not both"));
  }
  if (from.isEmpty() && args.size() == 1) {
    return printUsage(session, QStringLiteral("missing <build-id> or --from <channel>"));
  }
  if (args.size() != (from.isEmpty() ? 2 : 1)) return printUsage(session);
  const QString channel = args.at(0);
  QString build = from.isEmpty() ? args.at(1) : QString();

  if (!from.isEmpty()) {
    quillbeck::ChannelRecord source;
    if (!restCallAs(session, server, quillbeck::api::channel(from),
                    QStringLiteral("reading channel '%1'").arg(from), source)) {
      return 2;
    }
    build = source.build;
    if (source.engine == QLatin1String("varn")) {
      printError(session, QStringLiteral("'%1' is a Varn channel - its builds live in the bucket, "
                                         "and a promotion takes whole-file builds")
                              .arg(from));
      return 2;
    }
    if (build.isEmpty()) {
      printError(session, QStringLiteral("'%1' has no build to promote").arg(from));
      return 2;
    }
  }
  bool ok = false;
  const QJsonObject pointer = restCall(session, server, quillbeck::api::promote(channel, build),
                                       QStringLiteral("promote"), ok);
  return reportAnswer(session, ok, pointer, [&] {
    session.out() << "Channel '" << channel << "' now at build " << build;
    if (!from.isEmpty()) session.out() << " (from '" << from << "')";
    session.out() << '\n';
  });
}

}  // namespace cli
