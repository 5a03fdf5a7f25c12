// Brings the server-managed subscriptions of config.json into line with the
// channels each server assigns to the user of its token (GET /api/me): adds
// a managed subscription for every newly assigned channel and retires the
// managed ones no longer assigned (their files stay). Subscriptions the user
// made are never touched.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QObject>
#include <QStringList>

#include "quillbeck/requests.h"

class QNetworkReply;

namespace quillbeck {

class Reconciler : public QObject {
  Q_OBJECT

 public:
  explicit Reconciler(QObject* parent = nullptr);

  // Starts one walk over the servers of config.json; ignored while a walk
  // runs. When no server has a token, finished is emitted before it returns.
  void start();

  // A request that receives no data for this long fails.
  int transferTimeoutMs = kTransferTimeoutMs;

 signals:
  // Once per walk, with every change line of it (possibly none).
  void finished(const QStringList& changes);

 private:
  void next();
  void onMeReply(QNetworkReply* reply, const QJsonObject& entry);
  void reconcile(const QJsonObject& entry, const QJsonArray& channels);

  QNetworkAccessManager network_;
  bool running_ = false;
  QJsonArray servers_;
  int index_ = 0;
  QStringList changes_;
};

}  // namespace quillbeck
