// Where the client configuration, config.json, lives and the rules that
// every reader of it shares: server addresses as they are kept and
// compared, the migration of the older single-server layout, and install
// roots. The records and the store that reads and writes the file are in
// config_store.h.
//
// Server addresses are kept in one written form and compared that way, so
// "HTTPS://Team.Example:443/" and "https://team.example" name one server.
#pragma once

#include <QJsonObject>
#include <QString>

namespace quillbeck {

// The address of the public build server that the client follows without a
// sign-in: "QUILLBECK_PUBLIC_SERVER_URL" when it is set and not empty, else
// the build setting of the client.
QString publicServerUrl();

// A server address as it is stored and compared: the scheme and the host in
// lower case, an IPv4 address written as an IPv6 one ("[::ffff:127.0.0.1]")
// or in a short form ("127.1") as the dotted IPv4 address, the scheme's own
// port (80, 443) left out and every trailing "/" removed. Text that is no
// http or https address with a host only loses its trailing "/".
QString normalizedServer(const QString& server);
// Whether two addresses name one server entry: equal once normalized.
bool sameServer(const QString& a, const QString& b);
// Where a request to the address goes: "<scheme>://<host>:<port>" of its
// normalized form, the port always written and the path left out; empty for
// text that is no http or https address with a host.
QString serverOrigin(const QString& server);

// "QUILLBECK_CONFIG_DIR" + "/config.json" when that variable is set and not
// empty, else the per-user application configuration folder's config.json.
QString configPath();

// Whether the document has the old single-server layout (server, channel,
// download-dir), which a load migrates: a "schema_version" below 2 (or none)
// and no "subscriptions" or "servers"; without a version, a "theme" alone
// counts as schema 2 unless "channel" or "download-dir" is there.
bool hasOldLayout(const QJsonObject& config);
// A document of the old layout migrated to schema 2; any other as it is,
// with "schema_version" 2.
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
// As homeInstallRootRefusal, and a file (or anything but a folder) at the
// path is refused too: for the install root a person types.
QString installRootRefusal(const QString& root);

// The name of a channel's install folder below an install root: the
// channel's name, with each leading "." written as "_" so that no
// subscription gets a hidden folder (".ssh" is installed as "_ssh"). The
// same channel always gets the same name.
QString installFolderName(const QString& channel);

}  // namespace quillbeck
