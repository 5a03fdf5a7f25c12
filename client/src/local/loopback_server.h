// The address of a server that runs on this machine for the client: the
// IPv4 loopback address it is bound to and probed on, never "localhost",
// which a hosts file may resolve to ::1 first, where another program may
// listen on the same port.
#pragma once

#include <QList>
#include <QString>

namespace quillbeck {
struct Config;
}  // namespace quillbeck

// "http://127.0.0.1:<port>".
QString loopbackServerUrl(int port);
// "http://localhost:<port>": how earlier releases stored the same server.
QString localhostServerUrl(int port);

struct ClientContext;

// A subscription that followed its server to another address.
struct MovedSubscription {
  QString name;
  QString dir;
  QString channel;
  QString from;
  QString to;
};
using MovedSubscriptions = QList<MovedSubscription>;

// Moves everything that names the server at `from` to `to`: the entry of
// `from` goes, and its subscriptions (and the default server) follow to
// `to`, those that carry a token of their own with the new token. Nothing
// happens when the two name one server. The entry of `to` is left to the
// caller. The subscriptions moved are added to moved.
void moveServerAddress(quillbeck::Config& config, const QString& from, const QString& to,
                       const QString& token, MovedSubscriptions* moved = nullptr);
// Once config.json holds the moves: the install folders of the moved
// subscriptions follow them (SyncScheduler::followServerMove).
void followMovedInstalls(const ClientContext& context, const MovedSubscriptions& moved);

// The local test server and the demo server as earlier releases stored them
// ("localhost" and the port) move to the loopback address they are bound to:
// the desktop setting "localserver/url", and in config.json each one's entry
// (with its token and install root, unless the new address has one) and its
// subscriptions (with their own tokens). Run once as the client starts;
// nothing is written when nothing names them so.
void moveFormerLocalhostServers(const ClientContext& context);
