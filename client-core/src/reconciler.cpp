#include "quillbeck/reconciler.h"

#include "quillbeck/config.h"

namespace quillbeck {

namespace {

// A channel becomes one folder below the install root.
bool isFolderName(const QString& channel) {
  return !channel.isEmpty() && channel != QLatin1String(".") && channel != QLatin1String("..") &&
         !channel.contains(QLatin1Char('/')) && !channel.contains(QLatin1Char('\\'));
}

}  // namespace

Reconciler::Reconciler(QObject* parent) : Reconciler(ConfigStore(), parent) {}

Reconciler::Reconciler(ConfigStore store, QObject* parent)
    : QObject(parent), store_(std::move(store)) {}

void Reconciler::start() {
  if (running_) return;
  running_ = true;
  changes_.clear();
  index_ = 0;
  servers_ = store_.read().servers;
  next();
}

void Reconciler::next() {
  while (index_ < servers_.size()) {
    const ServerEntry entry = servers_.at(index_);
    if (entry.token.isEmpty()) {
      ++index_;
      continue;
    }
    ApiClient client(network_, apiOptions);
    client.send(entry.server, entry.token, api::me(), QString(), this,
                [this, entry](const ApiAnswer& answer) { onMeAnswer(entry, answer); });
    return;
  }
  running_ = false;
  emit finished(changes_);
}

void Reconciler::onMeAnswer(const ServerEntry& entry, const ApiAnswer& answer) {
  if (!answer.ok) {
    changes_.append(QStringLiteral("%1: reconcile failed: %2").arg(entry.server, answer.error));
  } else {
    // Only a clear list of channels may retire anything.
    const QJsonValue channels = answer.json.value(QStringLiteral("channels"));
    if (!answer.json.isEmpty() && channels.isArray()) {
      QStringList assigned;
      for (const QJsonValue& v : channels.toArray()) {
        if (v.isString()) assigned.append(v.toString());
      }
      reconcile(entry, assigned);
    } else {
      changes_.append(QStringLiteral("%1: reconcile failed: %2 answered without a channel list")
                          .arg(entry.server, api::me().path));
    }
  }
  ++index_;
  next();
}

void Reconciler::reconcile(const ServerEntry& entry, const QStringList& assigned) {
  const QString server = normalizedServer(entry.server);
  QStringList lines;
  QString error;
  const bool saved = store_.update(
      [&](Config& config) {
        lines.clear();
        QList<Subscription> kept;
        for (const Subscription& sub : config.subscriptions) {
          if (sub.managed && sameServer(sub.server, server) && !assigned.contains(sub.channel)) {
            lines.append(
                QStringLiteral("retired '%1' (no longer assigned; files kept)").arg(sub.name));
            continue;
          }
          kept.append(sub);
        }
        config.subscriptions = kept;
        for (const QString& channel : assigned) {
          if (!isFolderName(channel)) continue;
          bool present = false;
          for (const Subscription& sub : config.subscriptions) {
            present = present || (sameServer(sub.server, server) && sub.channel == channel);
          }
          if (present) continue;
          Subscription sub;
          sub.server = server;
          sub.channel = channel;
          sub.token = entry.token;
          sub.managed = true;
          Subscription added;
          QString refused;
          if (!addSubscription(config, sub, refused, &added)) {
            lines.append(
                QStringLiteral("%1: could not subscribe '%2': %3").arg(server, channel, refused));
            continue;
          }
          lines.append(
              QStringLiteral("subscribed '%1' (%2 @ %3)").arg(added.name, channel, server));
        }
        return !lines.isEmpty();
      },
      &error);
  changes_.append(lines);
  if (!saved) changes_.append(QStringLiteral("%1: could not write config").arg(server));
}

}  // namespace quillbeck
