#include "quillbeck/reconciler.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkReply>

#include "quillbeck/config.h"

namespace quillbeck {

namespace {

// A channel becomes one folder below the install root.
bool isFolderName(const QString& channel) {
  return !channel.isEmpty() && channel != QLatin1String(".") && channel != QLatin1String("..") &&
         !channel.contains(QLatin1Char('/')) && !channel.contains(QLatin1Char('\\'));
}

bool belongsTo(const QJsonObject& sub, const QString& server) {
  return sameServer(sub.value(QStringLiteral("server")).toString(), server);
}

}  // namespace

Reconciler::Reconciler(QObject* parent) : QObject(parent) {}

void Reconciler::start() {
  if (running_) return;
  running_ = true;
  changes_.clear();
  index_ = 0;
  servers_ = configServers(loadConfig());
  next();
}

void Reconciler::next() {
  while (index_ < servers_.size()) {
    const QJsonObject entry = servers_.at(index_).toObject();
    const QString token = entry.value(QStringLiteral("token")).toString();
    if (token.isEmpty()) {
      ++index_;
      continue;
    }
    const QString server = entry.value(QStringLiteral("server")).toString();
    QNetworkReply* reply = network_.get(
        authorizedRequest(apiUrl(server, QStringLiteral("/api/me")), token, transferTimeoutMs));
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, entry] { onMeReply(reply, entry); });
    return;
  }
  running_ = false;
  emit finished(changes_);
}

void Reconciler::onMeReply(QNetworkReply* reply, const QJsonObject& entry) {
  reply->deleteLater();
  const QString server = entry.value(QStringLiteral("server")).toString();
  if (reply->error() != QNetworkReply::NoError) {
    changes_.append(QStringLiteral("%1: reconcile failed: %2")
                        .arg(server, replyErrorText(reply, QStringLiteral("/api/me"))));
  } else {
    // Only a clear list of channels may retire anything.
    const QJsonDocument doc = QJsonDocument::fromJson(reply->readAll());
    const QJsonValue channels = doc.object().value(QStringLiteral("channels"));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 200 && status < 300 && doc.isObject() && channels.isArray()) {
      reconcile(entry, channels.toArray());
    } else {
      changes_.append(
          QStringLiteral("%1: reconcile failed: /api/me answered without a channel list")
              .arg(server));
    }
  }
  ++index_;
  next();
}

void Reconciler::reconcile(const QJsonObject& entry, const QJsonArray& channels) {
  const QString server = normalizedServer(entry.value(QStringLiteral("server")).toString());
  const QString token = entry.value(QStringLiteral("token")).toString();
  const QDir root(effectiveInstallRoot(entry.value(QStringLiteral("install_root")).toString()));
  QStringList assigned;
  for (const QJsonValue& v : channels) {
    if (v.isString()) assigned.append(v.toString());
  }

  QJsonObject config = loadConfig();
  bool changed = false;
  QJsonArray kept;
  for (const QJsonValue& v : configSubscriptions(config)) {
    const QJsonObject sub = v.toObject();
    if (sub.value(QStringLiteral("managed")).toBool() && belongsTo(sub, server) &&
        !assigned.contains(sub.value(QStringLiteral("channel")).toString())) {
      changes_.append(QStringLiteral("retired '%1' (no longer assigned; files kept)")
                          .arg(sub.value(QStringLiteral("name")).toString()));
      changed = true;
      continue;
    }
    kept.append(v);
  }
  config[QStringLiteral("subscriptions")] = kept;

  for (const QString& channel : assigned) {
    if (!isFolderName(channel)) continue;
    bool present = false;
    for (const QJsonValue& v : configSubscriptions(config)) {
      const QJsonObject sub = v.toObject();
      if (belongsTo(sub, server) && sub.value(QStringLiteral("channel")).toString() == channel) {
        present = true;
        break;
      }
    }
    if (present) continue;
    QJsonObject sub;
    sub[QStringLiteral("name")] = uniqueSubscriptionName(config, channel);
    sub[QStringLiteral("server")] = server;
    sub[QStringLiteral("channel")] = channel;
    sub[QStringLiteral("dir")] = root.absoluteFilePath(channel);
    sub[QStringLiteral("interval_seconds")] = -1;
    sub[QStringLiteral("self_heal")] = -1;
    sub[QStringLiteral("token")] = token;
    sub[QStringLiteral("managed")] = true;
    QJsonArray subscriptions = configSubscriptions(config);
    subscriptions.append(sub);
    config[QStringLiteral("subscriptions")] = subscriptions;
    changes_.append(QStringLiteral("subscribed '%1' (%2 @ %3)")
                        .arg(sub.value(QStringLiteral("name")).toString(), channel, server));
    changed = true;
  }
  if (changed && !saveConfig(config)) {
    changes_.append(QStringLiteral("%1: could not write config").arg(server));
  }
}

}  // namespace quillbeck
