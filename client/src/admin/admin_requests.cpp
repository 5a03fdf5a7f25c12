// The admin console's one request function, its GET form and error box, and
// the name lists and record look-ups that the tabs share.
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <memory>

#include "admin/admin_helpers.h"
#include "admin/admin_page.h"
#include "common/server_helpers.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/requests.h"

QString AdminPage::storedToken(const QString& server) const {
  const quillbeck::Config config = config_->read();
  const quillbeck::ServerEntry* entry = config.findServer(server);
  return entry ? entry->token : QString();
}

QString AdminPage::adminTokenFor(const QString& server) {
  const QString token = storedToken(server);
  // A plain-http address of another machine gets the token only after a
  // Yes; every answer is kept in the shared record, and a No is asked again
  // on the person's next action.
  if (token.isEmpty() || !confirmCredentialOver(this, server)) return {};
  return token;
}

AdminPage::AdminAnswer AdminPage::adminCall(const quillbeck::ApiRequest& route) {
  return adminCallOn(adminServer, route);
}

AdminPage::AdminAnswer AdminPage::adminCallOn(const QString& server,
                                              const quillbeck::ApiRequest& route) {
  AdminAnswer answer;
  answer.server = server;
  if (server.isEmpty()) return answer;
  static_cast<quillbeck::ApiAnswer&>(answer) =
      adminApi.call(answer.server, adminTokenFor(answer.server), route, QString());
  return answer;
}

QHash<QString, QByteArray> AdminPage::adminFileHeads(const QString& build, const QStringList& paths,
                                                     int cap, int deadlineMs) {
  QHash<QString, QByteArray> heads;
  const QString server = adminServer;
  if (server.isEmpty() || paths.isEmpty()) return heads;
  const QString token = adminTokenFor(server);
  QEventLoop loop;
  QTimer deadline;
  deadline.setSingleShot(true);
  QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
  int open = 0;
  QList<QPointer<QNetworkReply>> replies;
  for (const QString& path : paths) {
    QNetworkRequest request = quillbeck::authorizedRequest(
        quillbeck::ApiClient::url(server, quillbeck::api::buildFile(build, path)), token,
        deadlineMs);
    request.setRawHeader("Range", QByteArrayLiteral("bytes=0-") + QByteArray::number(cap - 1));
    QNetworkReply* reply = network_.get(request);
    // The reply holds no more than the head: the rest waits in the socket.
    reply->setReadBufferSize(cap);
    replies << reply;
    ++open;
    // Only the head is kept; once it is in, the rest is not waited for.
    auto head = std::make_shared<QByteArray>();
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, head, cap] {
      *head += reply->read(cap - head->size());
      if (head->size() >= cap) reply->abort();
    });
    QObject::connect(
        reply, &QNetworkReply::finished, &loop, [reply, head, cap, path, &heads, &open, &loop] {
          *head += reply->read(cap - head->size());
          const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
          if (status >= 200 && status < 300 && !head->isEmpty()) heads.insert(path, *head);
          reply->deleteLater();
          if (--open == 0) loop.quit();
        });
  }
  deadline.start(deadlineMs);
  if (open > 0) loop.exec();
  for (const QPointer<QNetworkReply>& reply : replies) {
    if (!reply || reply->isFinished()) continue;
    reply->disconnect(&loop);
    reply->abort();
    reply->deleteLater();
  }
  return heads;
}

void AdminPage::showReadFailure(QLabel* label, const QString& text) {
  label->setText(adminErrorHtml(text));
}

void AdminPage::adminError(const QString& words, const QJsonObject& answer, int status) {
  const QString error = answer.value(QStringLiteral("error")).toString();
  const QString message = error.isEmpty()
                              ? QStringLiteral("%1 failed (HTTP %2).").arg(words).arg(status)
                              : QStringLiteral("%1 failed: %2").arg(words, error);
  adminErrorBox(words, message);
}

void AdminPage::adminErrorBox(const QString& words, const QString& message) {
  QMessageBox box(QMessageBox::Warning, words, message, QMessageBox::Ok, this);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

bool AdminPage::adminSend(const QString& words, const quillbeck::ApiRequest& route,
                          AdminAnswer* answer) {
  *answer = adminCall(route);
  if (!shows(answer->server)) return false;
  if (!answer->ok) adminError(words, answer->json, answer->status);
  return answer->ok;
}

bool AdminPage::adminChange(const QString& words, const quillbeck::ApiRequest& route) {
  AdminAnswer answer;
  return adminSend(words, route, &answer);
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
