#include "local/loopback_server.h"

#include "quillbeck/config.h"
#include "quillbeck/config_store.h"

QString loopbackServerUrl(int port) { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

QString localhostServerUrl(int port) { return QStringLiteral("http://localhost:%1").arg(port); }

void moveServerAddress(quillbeck::Config& config, const QString& from, const QString& to,
                       const QString& token) {
  if (from.isEmpty() || quillbeck::sameServer(from, to)) return;
  config.servers.removeIf([&](const quillbeck::ServerEntry& entry) {
    return quillbeck::sameServer(entry.server, from);
  });
  for (quillbeck::Subscription& subscription : config.subscriptions) {
    if (!quillbeck::sameServer(subscription.server, from)) continue;
    subscription.server = quillbeck::normalizedServer(to);
    if (!subscription.token.isEmpty()) subscription.token = token;
  }
  if (quillbeck::sameServer(config.server, from)) config.server = quillbeck::normalizedServer(to);
}
