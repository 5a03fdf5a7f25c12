// The admin console's one request function, its GET form and error box, and
// the name lists and record look-ups that the tabs share.
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"

QString AdminPage::adminTokenFor(const QString& server) {
  const quillbeck::Config config = config_->read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  const QString token = entry ? entry->token : QString();
  // The Servers page's rule: a plain-http address of another machine gets
  // the token only with the user's consent, asked once per server.
  if (token.isEmpty() || !allowCredentialOver(this, server)) return {};
  return token;
}

quillbeck::ApiAnswer AdminPage::adminCall(const quillbeck::ApiRequest& route) {
  const QString server = adminServer;
  if (server.isEmpty()) return {};
  return adminApi.call(server, adminTokenFor(server), route, QString());
}

QJsonObject AdminPage::adminRequest(const quillbeck::ApiRequest& route, bool* ok, int* status) {
  const quillbeck::ApiAnswer answer = adminCall(route);
  *ok = answer.ok;
  if (status) *status = answer.status;
  return answer.json;
}

QJsonObject AdminPage::adminRequest(const QString& method, const QString& path,
                                    const AdminQuery& query, bool* ok, int* status,
                                    const QByteArray& body) {
  quillbeck::ApiRequest route;
  route.method = method.toUtf8();
  route.path = path;
  route.query = query;
  if (!body.isEmpty()) {
    route.body = quillbeck::ApiRequest::Body::Json;
    route.json = QJsonDocument::fromJson(body).object();
  }
  return adminRequest(route, ok, status);
}

QJsonArray AdminPage::adminGetJson(const quillbeck::ApiRequest& route, const QString& key,
                                   bool* ok) {
  return adminRequest(route, ok).value(key).toArray();
}

QJsonArray AdminPage::adminGetJson(const QString& path, const QString& key, bool* ok) {
  return adminRequest(QStringLiteral("GET"), path, {}, ok).value(key).toArray();
}

void AdminPage::showReadFailure(QLabel* label, const QString& text) {
  label->setText(adminErrorHtml(text));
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

bool AdminPage::adminChange(const QString& words, const quillbeck::ApiRequest& route) {
  const QString server = adminServer;
  bool ok = false;
  int status = 0;
  const QJsonObject answer = adminRequest(route, &ok, &status);
  if (!ok) {
    adminError(words, answer, status);
    return false;
  }
  return adminServer == server;
}

bool AdminPage::adminChange(const QString& words, const QString& method, const QString& path,
                            const AdminQuery& query) {
  quillbeck::ApiRequest route;
  route.method = method.toUtf8();
  route.path = path;
  route.query = query;
  return adminChange(words, route);
}

QStringList AdminPage::adminChannelNames() {
  quillbeck::ChannelListRecord list;
  QStringList names;
  if (adminRead(quillbeck::api::channels(), list))
    for (const quillbeck::ChannelRecord& channel : list.channels) names << channel.channel;
  return names;
}

QStringList AdminPage::adminGroupNames() {
  quillbeck::GroupListRecord list;
  QStringList names;
  if (adminRead(quillbeck::api::groups(), list))
    for (const quillbeck::GroupRecord& group : list.groups) names << group.name;
  return names;
}

QStringList AdminPage::adminUserNames() {
  quillbeck::UserListRecord list;
  QStringList names;
  if (adminRead(quillbeck::api::users(), list))
    for (const quillbeck::UserRecord& user : list.users) names << user.name;
  return names;
}

QStringList AdminPage::adminGroupsWithChannel(const QString& channel) {
  quillbeck::GroupListRecord list;
  QStringList names;
  if (adminRead(quillbeck::api::groups(), list))
    for (const quillbeck::GroupRecord& group : list.groups)
      if (group.channels.contains(channel)) names << group.name;
  return names;
}
