#include "admin/admin_tab.h"

#include <QFrame>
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

QJsonObject AdminTab::adminRequest(const quillbeck::ApiRequest& route, bool* ok, int* status) {
  return page.adminRequest(route, ok, status);
}

void AdminTab::adminError(const QString& words, const QJsonObject& answer, int status) {
  page.adminError(words, answer, status);
}

bool AdminTab::adminChange(const QString& words, const quillbeck::ApiRequest& route) {
  return page.adminChange(words, route);
}

QStringList AdminTab::adminChannelNames() { return page.adminChannelNames(); }
QStringList AdminTab::adminGroupNames() { return page.adminGroupNames(); }
QStringList AdminTab::adminUserNames() { return page.adminUserNames(); }
QStringList AdminTab::adminGroupsWithChannel(const QString& channel) {
  return page.adminGroupsWithChannel(channel);
}

QString AdminTab::adminTokenFor(const QString& server) { return page.adminTokenFor(server); }
