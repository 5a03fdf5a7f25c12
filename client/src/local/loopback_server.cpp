#include "local/loopback_server.h"

#include <QList>
#include <QPair>
#include <QSettings>
#include <QUrl>

#include "common/client_context.h"
#include "local/demo_environment.h"
#include "local/fennick_bundle.h"
#include "local/token_vault.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "shell/sync_scheduler.h"

QString loopbackServerUrl(int port) { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

QString localhostServerUrl(int port) { return QStringLiteral("http://localhost:%1").arg(port); }

void moveServerAddress(quillbeck::Config& config, const QString& from, const QString& to,
                       const QString& token, MovedSubscriptions* moved) {
  if (from.isEmpty() || quillbeck::sameServer(from, to)) return;
  config.servers.removeIf([&](const quillbeck::ServerEntry& entry) {
    return quillbeck::sameServer(entry.server, from);
  });
  for (quillbeck::Subscription& subscription : config.subscriptions) {
    if (!quillbeck::sameServer(subscription.server, from)) continue;
    if (moved) {
      moved->append({subscription.name, subscription.dir, subscription.channel, subscription.server,
                     quillbeck::normalizedServer(to)});
    }
    subscription.server = quillbeck::normalizedServer(to);
    if (!subscription.token.isEmpty()) subscription.token = token;
  }
  if (quillbeck::sameServer(config.server, from)) config.server = quillbeck::normalizedServer(to);
}

void followMovedInstalls(const ClientContext& context, const MovedSubscriptions& moved) {
  for (const MovedSubscription& m : moved) {
    context.scheduler->followServerMove(m.name, m.dir, m.channel, m.from, m.to);
  }
}

namespace {

// Renames the server's entry (all its members kept) unless the new address
// has one already; its subscriptions and the default server follow with
// their own tokens.
bool renameServer(quillbeck::Config& config, const QString& from, const QString& to,
                  MovedSubscriptions* moved = nullptr) {
  bool changed = false;
  if (quillbeck::ServerEntry* entry = config.findServer(from)) {
    if (config.findServer(to)) {
      config.servers.removeIf([&](const quillbeck::ServerEntry& each) {
        return quillbeck::sameServer(each.server, from);
      });
    } else {
      entry->server = quillbeck::normalizedServer(to);
    }
    changed = true;
  }
  for (quillbeck::Subscription& subscription : config.subscriptions) {
    if (!quillbeck::sameServer(subscription.server, from)) continue;
    if (moved) {
      moved->append({subscription.name, subscription.dir, subscription.channel, subscription.server,
                     quillbeck::normalizedServer(to)});
    }
    subscription.server = quillbeck::normalizedServer(to);
    changed = true;
  }
  if (!config.server.isEmpty() && quillbeck::sameServer(config.server, from)) {
    config.server = quillbeck::normalizedServer(to);
    changed = true;
  }
  return changed;
}

// The demo's entry as a release stored it before the demo's claim kept its
// token: none is kept yet, the entry is not the local test server's (its
// address or its token), and the demo channel's subscription of the address
// carries the entry's token.
bool earlierDemoEntry(const quillbeck::Config& config, const quillbeck::ServerEntry* entry,
                      const QString& localServerUrl) {
  if (!entry || entry->token.isEmpty() || !claimedDemoToken().isEmpty()) return false;
  if (!localServerUrl.isEmpty() && quillbeck::sameServer(entry->server, localServerUrl)) {
    return false;
  }
  const QString sealed = QSettings().value(QStringLiteral("localserver/token")).toString();
  QString localToken;
  if (!sealed.isEmpty() && openSecret(sealed, localToken) && localToken == entry->token) {
    return false;
  }
  for (const quillbeck::Subscription& sub : config.subscriptions) {
    if (sub.channel == kDemoChannel && quillbeck::sameServer(sub.server, entry->server) &&
        sub.token == entry->token) {
      return true;
    }
  }
  return false;
}

}  // namespace

void moveFormerLocalhostServers(const ClientContext& context) {
  QList<QPair<QString, QString>> moves;
  QSettings settings;
  const QString localServerUrl = settings.value(QStringLiteral("localserver/url")).toString();
  const QUrl stored(localServerUrl);
  if (stored.scheme() == QLatin1String("http") && stored.host() == QLatin1String("localhost") &&
      stored.port() > 0) {
    const QString address = loopbackServerUrl(stored.port());
    moves.append({localhostServerUrl(stored.port()), address});
    settings.setValue(QStringLiteral("localserver/url"), address);
  }
  const quillbeck::Config config = context.config->read();
  // The demo server's entry only: another server stored at the demo's
  // address keeps its entry, and so does one stored where it would go.
  const QString demoFormer = localhostServerUrl(fennickPorts().server);
  const quillbeck::ServerEntry* demoThere = config.findServer(fennickServerUrl());
  const quillbeck::ServerEntry* formerEntry = config.findServer(demoFormer);
  // An earlier release's demo entry is the demo's from now on by its token.
  QString adopted =
      earlierDemoEntry(config, formerEntry, localServerUrl) ? formerEntry->token : QString();
  if ((isDemoServerEntry(formerEntry) || !adopted.isEmpty()) &&
      (!demoThere || isDemoServerEntry(demoThere))) {
    moves.append({demoFormer, fennickServerUrl()});
  } else {
    adopted.clear();
  }
  bool named = false;
  for (const auto& [from, to] : moves) {
    quillbeck::Config probe = config;
    named = named || renameServer(probe, from, to);
  }
  if (!named) return;
  MovedSubscriptions moved;
  const bool saved = context.config->update([&](quillbeck::Config& current) {
    moved.clear();
    bool changed = false;
    for (const auto& [from, to] : moves)
      changed = renameServer(current, from, to, &moved) || changed;
    return changed;
  });
  if (!saved) return;
  if (!adopted.isEmpty()) storeClaimedDemoToken(adopted);
  followMovedInstalls(context, moved);
}
