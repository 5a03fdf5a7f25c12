// Where the client configuration, config.json, lives and the rules that
// every reader of it shares: server addresses as they are kept and
// compared, the migration of the older single-server layout, and install
// roots. The records and the store that reads and writes the file are in
// config_store.h.
//
// Server addresses are kept without trailing "/" and compared that way, so
// "https://team.example/" and "https://team.example" name one server.
#pragma once

#include <QJsonObject>
#include <QString>

namespace quillbeck {

// The address of the public build server that the client follows without a
// sign-in: "QUILLBECK_PUBLIC_SERVER_URL" when it is set and not empty, else
// the build setting of the client.
QString publicServerUrl();

// A server address as it is stored and compared: every trailing "/" removed.
QString normalizedServer(const QString& server);
// Whether two stored addresses name one server entry.
bool sameServer(const QString& a, const QString& b);

// "QUILLBECK_CONFIG_DIR" + "/config.json" when that variable is set and not
// empty, else the per-user application configuration folder's config.json.
QString configPath();

// A document of schema 2 as it is; one without "schema_version" that holds
// "subscriptions", "servers" or "theme" is schema 2 and gets the version; any
// other is the old single-server layout (server, channel, download-dir) and
// becomes schema 2.
QJsonObject migrateConfig(const QJsonObject& config);

// home + "/Quillbeck-Builds"
QString defaultInstallRoot();
// The install root that an entry's "install_root" stands for: the default
// root when it is empty, else the root made absolute.
QString effectiveInstallRoot(const QString& installRoot);

// Empty when the folder may be an install root (hold install folders);
// otherwise why not: the user's home folder would take every channel
// straight in, so that a channel "bin" became the bin folder that logins
// put on the PATH.
QString homeInstallRootRefusal(const QString& root);

// The name of a channel's install folder below an install root: the
// channel's name, with each leading "." written as "_" so that no
// subscription gets a hidden folder (".ssh" is installed as "_ssh"). The
// same channel always gets the same name.
QString installFolderName(const QString& channel);

}  // namespace quillbeck
