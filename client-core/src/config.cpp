#include "quillbeck/config.h"

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QStandardPaths>
#include <QUrl>
#include <QtGlobal>

namespace quillbeck {

QString publicServerUrl() {
  const QString configured = qEnvironmentVariable("QUILLBECK_PUBLIC_SERVER_URL");
  return configured.isEmpty() ? QStringLiteral(QB_PUBLIC_SERVER_URL) : configured;
}

namespace {

// The parts of an http or https address, each in its one written form.
struct WebAddress {
  QString scheme;  // "http" or "https"
  QString host;    // lower case; an IPv6 address in brackets
  int port = 0;    // always set
  int defaultPort = 0;
  QString path;  // as written, without trailing "/"
};

QString withoutTrailingSlashes(QString text) {
  while (text.endsWith(QLatin1Char('/'))) text.chop(1);
  return text;
}

// False for text that is no http or https address with a host. A server's
// address (wholeServer) is also refused when it has more than a host, a port
// and a path (a user, a query): such text is kept as it was written.
bool parseWebAddress(const QString& server, WebAddress* out, bool wholeServer) {
  const QUrl url(withoutTrailingSlashes(server), QUrl::TolerantMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  if (wholeServer && (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())) {
    return false;
  }
  const QString scheme = url.scheme().toLower();
  if (scheme == QLatin1String("http")) {
    out->defaultPort = 80;
  } else if (scheme == QLatin1String("https")) {
    out->defaultPort = 443;
  } else {
    return false;
  }
  out->scheme = scheme;
  out->port = url.port(out->defaultPort);
  // QUrl writes names in lower case and IPv4 addresses dotted; an IPv4
  // address inside an IPv6 one is the IPv4 machine.
  QString host = url.host().toLower();
  const QHostAddress address(host);
  if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    host = mapped ? QHostAddress(ipv4).toString()
                  : QLatin1Char('[') + address.toString() + QLatin1Char(']');
  }
  out->host = host;
  out->path = withoutTrailingSlashes(url.path(QUrl::FullyEncoded));
  return true;
}

}  // namespace

QString normalizedServer(const QString& server) {
  WebAddress web;
  if (!parseWebAddress(server, &web, true)) return withoutTrailingSlashes(server);
  QString text = web.scheme + QStringLiteral("://") + web.host;
  if (web.port != web.defaultPort) text += QLatin1Char(':') + QString::number(web.port);
  return text + web.path;
}

QString serverOrigin(const QString& server) {
  WebAddress web;
  if (!parseWebAddress(server, &web, false)) return {};
  return QStringLiteral("%1://%2:%3").arg(web.scheme, web.host).arg(web.port);
}

bool sameServer(const QString& a, const QString& b) {
  return normalizedServer(a) == normalizedServer(b);
}

QString configPath() {
  const QString dir = qEnvironmentVariable("QUILLBECK_CONFIG_DIR");
  if (!dir.isEmpty()) return dir + QStringLiteral("/config.json");
  return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) +
         QStringLiteral("/config.json");
}

bool hasOldLayout(const QJsonObject& config) {
  if (config.value(QStringLiteral("schema_version")).toInt(1) >= 2) return false;
  // The old layout had no list of servers or subscriptions: a document that
  // holds one is of this layout, whatever version it says (0, -1, 1 written
  // by hand or by a tool), and migrating it would drop every server and
  // token.
  if (config.contains(QStringLiteral("subscriptions")) ||
      config.contains(QStringLiteral("servers"))) {
    return false;
  }
  // Without a version, a theme alone makes it this layout too, unless the
  // old layout's own members are there: the desktop client wrote its theme
  // into old files as well.
  const bool oldMembers =
      config.contains(QStringLiteral("channel")) || config.contains(QStringLiteral("download-dir"));
  return config.contains(QStringLiteral("schema_version")) || oldMembers ||
         !config.contains(QStringLiteral("theme"));
}

QJsonObject migrateConfig(const QJsonObject& config) {
  if (config.value(QStringLiteral("schema_version")).toInt(1) >= 2) return config;
  if (!hasOldLayout(config)) {
    QJsonObject current = config;
    current[QStringLiteral("schema_version")] = 2;
    return current;
  }
  QJsonObject out;
  out[QStringLiteral("schema_version")] = 2;
  const QString server = config.value(QStringLiteral("server")).toString();
  const QString channel = config.value(QStringLiteral("channel")).toString();
  const QString downloadDir = config.value(QStringLiteral("download-dir")).toString();
  if (!server.isEmpty()) out[QStringLiteral("server")] = normalizedServer(server);
  QJsonArray subscriptions;
  if (!server.isEmpty() && !channel.isEmpty() && !downloadDir.isEmpty()) {
    QJsonObject sub;
    sub[QStringLiteral("name")] = channel;
    sub[QStringLiteral("server")] = normalizedServer(server);
    sub[QStringLiteral("channel")] = channel;
    sub[QStringLiteral("dir")] = QDir(downloadDir).filePath(channel);
    sub[QStringLiteral("interval_seconds")] = 60;
    sub[QStringLiteral("token")] = QString();
    subscriptions.append(sub);
  }
  out[QStringLiteral("subscriptions")] = subscriptions;
  return out;
}

QString defaultInstallRoot() {
  return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::HomeLocation) +
                         QStringLiteral("/Quillbeck-Builds"));
}

QString effectiveInstallRoot(const QString& installRoot) {
  if (installRoot.isEmpty()) return defaultInstallRoot();
  return QDir::cleanPath(QDir(installRoot).absolutePath());
}

namespace {

// The folder as one path, links resolved where it exists.
QString resolvedFolder(const QString& folder) {
  const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
  const QString canonical = QFileInfo(absolute).canonicalFilePath();
  return canonical.isEmpty() ? absolute : canonical;
}

}  // namespace

QString homeInstallRootRefusal(const QString& root) {
  const QString home = QStandardPaths::writableLocation(QStandardPaths::HomeLocation);
  if (root.isEmpty() || home.isEmpty() || resolvedFolder(root) != resolvedFolder(home)) return {};
  return QStringLiteral(
             "%1 is your home folder - an install root there would put every channel straight "
             "into it (a channel named bin would become %2); choose a folder below it, such as %3")
      .arg(QDir::toNativeSeparators(QDir::cleanPath(home)),
           QDir::toNativeSeparators(QDir::cleanPath(home) + QStringLiteral("/bin")),
           QDir::toNativeSeparators(defaultInstallRoot()));
}

QString installRootRefusal(const QString& root) {
  const QFileInfo found(root);
  if (!root.isEmpty() && found.exists() && !found.isDir()) {
    return QStringLiteral(
               "%1 is not a folder - an install root holds a folder for each channel; choose a "
               "folder")
        .arg(QDir::toNativeSeparators(QDir::cleanPath(root)));
  }
  return homeInstallRootRefusal(root);
}

QString installFolderName(const QString& channel) {
  QString name = channel;
  for (qsizetype i = 0; i < name.size() && name.at(i) == QLatin1Char('.'); ++i)
    name[i] = QLatin1Char('_');
  return name;
}

}  // namespace quillbeck
