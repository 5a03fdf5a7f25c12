// Brings the server-managed subscriptions of config.json into line with the
// channels each server assigns to the user of its token (GET /api/me): adds
// a managed subscription for every newly assigned channel and retires the
// managed ones no longer assigned (their files stay). Subscriptions the user
// made are never touched.
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>

#include "quillbeck/api_client.h"
#include "quillbeck/config_store.h"
#include "quillbeck/plain_http_consent.h"

namespace quillbeck {

class Reconciler : public QObject {
  Q_OBJECT

 public:
  // Works on the store's config.json (configPath() by default).
  explicit Reconciler(QObject* parent = nullptr);
  explicit Reconciler(ConfigStore store, QObject* parent = nullptr);

  // Starts one walk over the servers of config.json; ignored while a walk
  // runs. A server is asked only with a token, and only as the plain-http
  // record beside the store's config.json releases that token
  // (PlainHttpConsent::release, with asker). When no server is asked,
  // finished is emitted before it returns.
  void start();

  // The bounds of each request for the user's assignments.
  ApiOptions apiOptions;
  // Asks about a server nobody was asked about (none: its token goes, as
  // from every sender that asks no one).
  PlainHttpAsker asker;

 signals:
  // Once per walk, with every change line of it (possibly none).
  void finished(const QStringList& changes);

 private:
  void next();
  void onMeAnswer(const ServerEntry& entry, const ApiAnswer& answer);
  void reconcile(const ServerEntry& entry, const QStringList& assigned);

  ConfigStore store_;
  QNetworkAccessManager network_;
  bool running_ = false;
  QList<ServerEntry> servers_;
  int index_ = 0;
  QStringList changes_;
};

}  // namespace quillbeck
