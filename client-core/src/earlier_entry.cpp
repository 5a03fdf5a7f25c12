/*
 * Finds an already configured server entry that is the same server as a newly joined address but
 * whose stored token no longer works. Candidates are narrowed in steps: a subscription to one of
 * the joined channels, then matching scheme, port, path and a shared resolved address, then a
 * request made with the old token. The first entry that passes is returned with its subscription
 * names, which the note then reports to the user.
 */
#include "quillbeck/earlier_entry.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QHostInfo>
#include <QSet>
#include <QUrl>

#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/plain_http_consent.h"

namespace quillbeck {

namespace {

// The addresses a host resolves to, waited for in a local event loop; none
// when it resolves to nothing.
QSet<QString> addressesOf(const QString& host) {
  QSet<QString> found;
  const QHostAddress literal(host);
  if (!literal.isNull()) {
    found.insert(literal.toString());
    return found;
  }
  QEventLoop loop;
  QHostInfo info;
  bool done = false;
  QHostInfo::lookupHost(host, &loop, [&](const QHostInfo& answer) {
    info = answer;
    done = true;
    loop.quit();
  });
  // The answer may arrive before the loop runs; quitting a loop that has not started has no
  // effect, so exec would then wait forever.
  if (!done) loop.exec();
  for (const QHostAddress& address : info.addresses()) {
    bool mapped = false;
    const quint32 ipv4 = address.toIPv4Address(&mapped);
    // IPv4-mapped IPv6 answers are reduced to plain IPv4, so both spellings of one address compare
    // equal as strings.
    found.insert(mapped ? QHostAddress(ipv4).toString() : address.toString());
  }
  return found;
}

// Whether the two addresses reach the same machine and port the same way,
// and the same path on it.
bool sameMachineAndPort(const QString& a, const QString& b) {
  if (serverOrigin(a).isEmpty() || serverOrigin(b).isEmpty()) return false;
  const QUrl ua(normalizedServer(a));
  const QUrl ub(normalizedServer(b));
  if (ua.scheme() != ub.scheme() || ua.port() != ub.port() || ua.path() != ub.path()) return false;
  return addressesOf(ua.host()).intersects(addressesOf(ub.host()));
}

}  // namespace

EarlierEntry findEarlierEntry(ApiClient& api, const QString& configFile, const Config& config,
                              const QString& joined, const QStringList& channels) {
  // An entry of the joined address itself takes the join, as a re-join.
  if (config.findServer(joined)) return {};
  const PlainHttpConsent consent(configFile);
  for (const ServerEntry& entry : config.servers) {
    if (entry.token.isEmpty()) continue;
    EarlierEntry earlier;
    bool followsAChannel = false;
    for (const Subscription& sub : config.subscriptions) {
      if (!sameServer(sub.server, entry.server)) continue;
      earlier.subscriptions.append(sub.name);
      if (channels.contains(sub.channel)) followsAChannel = true;
    }
    // The channel test comes first, so hosts are resolved, which blocks, only for entries sharing
    // a channel.
    if (!followsAChannel || !sameMachineAndPort(entry.server, joined)) continue;
    const auto token = consent.release(entry.server, entry.token);
    if (!token) continue;
    const ApiAnswer answer =
        api.call(entry.server, *token, api::me(), entry.server);
    // Only 401 counts as a refused token; an entry whose token still works, or whose request
    // failed otherwise, is passed over.
    if (answer.status != 401) continue;
    earlier.server = entry.server;
    earlier.refusedToken = entry.token;
    return earlier;
  }
  return {};
}

QString earlierEntryNote(const QString& joined, const EarlierEntry& earlier) {
  return QStringLiteral(
             "%1 is the server this machine follows as %2, which refuses its earlier token: "
             "its subscriptions (%3) use the new token, and no channel is installed twice")
      .arg(normalizedServer(joined), earlier.server,
           earlier.subscriptions.join(QStringLiteral(", ")));
}

}  // namespace quillbeck
