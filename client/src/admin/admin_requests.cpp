// The admin console's one request function, its GET form and error box, and
// the name lists and record look-ups that the tabs share.
#include <QEventLoop>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkReply>
#include <QUrlQuery>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"

namespace {

constexpr int kAdminTransferTimeoutMs = 15000;

// The URL with the query items in their order. QUrlQuery takes "%" as the
// start of an escape, so a literal one goes in as "%25"; a "+" is sent as
// "%2B" so that servers which read "+" as a blank get the character itself.
// Every item keeps its "=": QUrlQuery writes an item whose value is a null
// text as the bare key, which a server reads as no value at all.
QUrl urlWithQuery(const QString& server, const QString& path, const AdminPage::AdminQuery& items) {
  QUrl url = quillbeck::apiUrl(server, path);
  if (items.isEmpty()) return url;
  QUrlQuery query;
  const auto literal = [](QString text) {
    if (text.isNull()) return QStringLiteral("");
    return text.replace(QLatin1Char('%'), QLatin1String("%25"));
  };
  for (const auto& [key, value] : items) query.addQueryItem(literal(key), literal(value));
  QString encoded = query.query(QUrl::FullyEncoded);
  encoded.replace(QLatin1Char('+'), QLatin1String("%2B"));
  url.setQuery(encoded, QUrl::StrictMode);
  return url;
}

}  // namespace

QString AdminPage::adminTokenFor(const QString& server) {
  const quillbeck::Config config = config_->read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  const QString token = entry ? entry->token : QString();
  // The Servers page's rule: a plain-http address of another machine gets
  // the token only with the user's consent, asked once per server.
  if (token.isEmpty() || !allowCredentialOver(this, server)) return {};
  return token;
}

QJsonObject AdminPage::adminRequest(const QString& method, const QString& path,
                                    const AdminQuery& query, bool* ok, int* status,
                                    const QByteArray& body) {
  *ok = false;
  if (status) *status = 0;
  const QString server = adminServer;
  if (server.isEmpty()) return {};
  const QString token = adminTokenFor(server);

  QNetworkRequest request = quillbeck::authorizedRequest(urlWithQuery(server, path, query), token,
                                                         kAdminTransferTimeoutMs);
  request.setHeader(QNetworkRequest::ContentTypeHeader,
                    body.isEmpty() ? QStringLiteral("application/octet-stream")
                                   : QStringLiteral("application/json"));
  QNetworkReply* reply = nullptr;
  if (method == QLatin1String("GET")) {
    reply = network.get(request);
  } else if (method == QLatin1String("DELETE")) {
    reply = network.deleteResource(request);
  } else {
    reply = network.sendCustomRequest(request, method.toUtf8(), body);
  }
  QEventLoop loop;
  connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  reply->deleteLater();

  if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray answer = reply->readAll();
  *ok = reply->error() == QNetworkReply::NoError;
  return QJsonDocument::fromJson(answer).object();
}

QJsonArray AdminPage::adminGetJson(const QString& path, const QString& key, bool* ok) {
  const QJsonObject answer = adminRequest(QStringLiteral("GET"), path, {}, ok);
  return answer.value(key).toArray();
}

bool AdminPage::adminReadStatus(QLabel* label, const QString& path,
                                const std::function<QString(int status)>& failureText,
                                QJsonObject* answer) {
  bool ok = false;
  int status = 0;
  *answer = adminRequest(QStringLiteral("GET"), path, {}, &ok, &status);
  if (!ok) label->setText(adminErrorHtml(failureText(status)));
  return ok;
}

void AdminPage::adminError(const QString& words, const QJsonObject& answer, int status) {
  const QString error = answer.value(QStringLiteral("error")).toString();
  const QString message = error.isEmpty()
                              ? QStringLiteral("%1 failed (HTTP %2).").arg(words).arg(status)
                              : QStringLiteral("%1 failed: %2").arg(words, error);
  QMessageBox box(QMessageBox::Warning, words, message, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool AdminPage::adminChange(const QString& words, const QString& method, const QString& path,
                            const AdminQuery& query) {
  const QString server = adminServer;
  bool ok = false;
  int status = 0;
  const QJsonObject answer = adminRequest(method, path, query, &ok, &status);
  if (!ok) {
    adminError(words, answer, status);
    return false;
  }
  return adminServer == server;
}

namespace {

QStringList fieldOfEach(const QJsonArray& rows, const QString& field) {
  QStringList names;
  for (const QJsonValue& row : rows) names << row.toObject().value(field).toString();
  return names;
}

}  // namespace

QStringList AdminPage::adminChannelNames() {
  bool ok = false;
  return fieldOfEach(adminGetJson(quillbeck::api::channels().path, QStringLiteral("channels"), &ok),
                     QStringLiteral("channel"));
}

QStringList AdminPage::adminGroupNames() {
  bool ok = false;
  return fieldOfEach(adminGetJson(quillbeck::api::groups().path, QStringLiteral("groups"), &ok),
                     QStringLiteral("name"));
}

QStringList AdminPage::adminUserNames() {
  bool ok = false;
  return fieldOfEach(adminGetJson(quillbeck::api::users().path, QStringLiteral("users"), &ok),
                     QStringLiteral("name"));
}

QStringList AdminPage::adminGroupsWithChannel(const QString& channel) {
  bool ok = false;
  QStringList names;
  for (const QJsonValue& row :
       adminGetJson(quillbeck::api::groups().path, QStringLiteral("groups"), &ok)) {
    const QJsonObject group = row.toObject();
    if (jsonToStringList(group.value(QStringLiteral("channels"))).contains(channel))
      names << group.value(QStringLiteral("name")).toString();
  }
  return names;
}
