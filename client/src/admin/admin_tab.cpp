#include "admin/admin_tab.h"

#include <QFrame>
#include <QJsonDocument>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

AdminTab::AdminTab(AdminPage& page_) : page(page_), adminServer(page_.adminServer) {}

void AdminTab::buildRecordSkeleton(int listWidth, int pageSpacing) {
  record = makeAdminRecordTab(listWidth, pageSpacing);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(record.root);
}

QVBoxLayout* AdminTab::buildFormSkeleton() {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  layout->addWidget(scroll);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 16, 24, 22);
  column->setSpacing(12);
  scroll->setWidget(content);
  return column;
}

void AdminTab::addActionRow(const QString& recordName, const QString& title,
                            const QString& description, const QString& key,
                            const QString& linkText) {
  addAdminActionRow(record.pageLayout, this, title, description, key, linkText,
                    [this, recordName](const QString& link) { runAction(recordName, link); });
}

void AdminTab::runAction(const QString&, const QString&) {}

QJsonObject AdminTab::adminRequest(const QString& method, const QString& path,
                                   const AdminQuery& query, bool* ok, int* status,
                                   const QByteArray& body) {
  return page.adminRequest(method, path, query, ok, status, body);
}

QJsonArray AdminTab::adminGetJson(const QString& path, const QString& key, bool* ok) {
  return page.adminGetJson(path, key, ok);
}

void AdminTab::adminError(const QString& words, const QJsonObject& answer, int status) {
  page.adminError(words, answer, status);
}

bool AdminTab::adminChange(const QString& words, const QString& method, const QString& path,
                           const AdminQuery& query) {
  return page.adminChange(words, method, path, query);
}

bool AdminTab::adminReadStatus(QLabel* label, const QString& path,
                               const std::function<QString(int status)>& failureText,
                               QJsonObject* answer) {
  return page.adminReadStatus(label, path, failureText, answer);
}

namespace {

// The route's body as the page's requests send it.
QByteArray routeBody(const quillbeck::ApiRequest& route) {
  return route.body == quillbeck::ApiRequest::Body::Json
             ? QJsonDocument(route.json).toJson(QJsonDocument::Compact)
             : QByteArray();
}

}  // namespace

QJsonObject AdminTab::adminRequest(const quillbeck::ApiRequest& route, bool* ok, int* status) {
  return adminRequest(QString::fromLatin1(route.method), route.path, route.query, ok, status,
                      routeBody(route));
}

bool AdminTab::adminChange(const QString& words, const quillbeck::ApiRequest& route) {
  if (route.body == quillbeck::ApiRequest::Body::Json) {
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
  return adminChange(words, QString::fromLatin1(route.method), route.path, route.query);
}

QJsonArray AdminTab::adminGetJson(const quillbeck::ApiRequest& route, const QString& key,
                                  bool* ok) {
  const QJsonObject answer = adminRequest(route, ok);
  return answer.value(key).toArray();
}

QStringList AdminTab::adminChannelNames() { return page.adminChannelNames(); }
QStringList AdminTab::adminGroupNames() { return page.adminGroupNames(); }
QStringList AdminTab::adminUserNames() { return page.adminUserNames(); }
QStringList AdminTab::adminGroupsWithChannel(const QString& channel) {
  return page.adminGroupsWithChannel(channel);
}

QString AdminTab::adminTokenFor(const QString& server) { return page.adminTokenFor(server); }
