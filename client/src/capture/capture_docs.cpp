#include "capture/capture_docs.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "admin/admin_page.h"
#include "admin/channels_tab.h"
#include "admin/invites/invites_tab.h"
#include "pages/servers/servers_page.h"
#include "pages/settings/settings_page.h"
#include "window/main_window.h"

namespace {

QString pngPath(const CaptureContext& context, const QString& name) {
  return context.folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

void showAndRaise(MainWindow* window) {
  window->show();
  window->raise();
}

// The admin tab whose button reads text; -1 when there is none.
int adminTabNamed(const MainWindow* window, const QString& text) {
  for (int i = 0; i < window->page<AdminPage>()->adminTabButtons.size(); ++i) {
    if (window->page<AdminPage>()->adminTabButtons.at(i)->text() == text) return i;
  }
  return -1;
}

// Arms the grab of the dialog that open shows modally; the grab closes it,
// so open returns and nothing of the dialog is sent.
void captureDialog(const CaptureContext& context, const QString& name, int delayMs,
                   const std::function<void()>& open) {
  QTimer::singleShot(delayMs, context.window,
                     [context, name] { grabModalDialogPng(context, name); });
  open();
}

}  // namespace

void waitMs(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

void grabWidgetPng(const CaptureContext& context, const QString& name, int delayMs) {
  waitMs(delayMs);
  QCoreApplication::processEvents();
  const QString path = pngPath(context, name);
  if (context.window->grab().save(path)) {
    qInfo().noquote() << "captured" << path;
  } else {
    qWarning().noquote() << "capture FAILED" << path;
  }
}

void grabModalDialogPng(const CaptureContext& context, const QString& name) {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return;
  modal->grab().save(pngPath(context, name));
  modal->close();
}

void captureDocs(MainWindow* window, const QString& folder) {
  const CaptureContext context{window, folder};
  QDir().mkpath(folder);
  showAndRaise(window);
  waitMs(800);
  QListWidget* nav = window->navigation();

  nav->setCurrentRow(2);
  grabWidgetPng(context, QStringLiteral("subscriptions-engine-markers"), 1000);
  grabWidgetPng(context, QStringLiteral("client-overview"), 250);
  nav->setCurrentRow(3);
  grabWidgetPng(context, QStringLiteral("servers"), 900);
  nav->setCurrentRow(4);
  waitMs(1100);
  window->page<AdminPage>()->selectAdminTab(0);
  grabWidgetPng(context, QStringLiteral("admin-overview"), 1100);
  window->page<AdminPage>()->selectAdminTab(2);
  grabWidgetPng(context, QStringLiteral("admin-users"), 1000);
  window->page<AdminPage>()->selectAdminTab(3);
  grabWidgetPng(context, QStringLiteral("admin-groups"), 1000);
  window->page<AdminPage>()->selectAdminTab(4);
  grabWidgetPng(context, QStringLiteral("admin-invites"), 1000);
  window->page<AdminPage>()->selectAdminTab(adminTabNamed(window, QStringLiteral("SSO")));
  grabWidgetPng(context, QStringLiteral("admin-sso"), 1200);
  nav->setCurrentRow(6);
  waitMs(600);
  window->page<SettingsPage>()->showSettingsStep(3);
  grabWidgetPng(context, QStringLiteral("fennick-tab"), 1500);

  nav->setCurrentRow(4);
  window->page<AdminPage>()->selectAdminTab(0);
  waitMs(400);
  captureDialog(context, QStringLiteral("create-channel-engine"), 700,
                [window] { window->page<AdminPage>()->tab<ChannelsTab>()->adminCreateChannel(); });
  window->page<AdminPage>()->selectAdminTab(4);
  waitMs(300);
  captureDialog(context, QStringLiteral("invite-create"), 700,
                [window] { window->page<AdminPage>()->tab<InvitesTab>()->adminCreateInvite(); });
  nav->setCurrentRow(3);
  waitMs(400);
  captureDialog(context, QStringLiteral("add-server"), 700,
                [window] { window->page<ServersPage>()->addServerDialog(); });
  captureDialog(context, QStringLiteral("join-server"), 700,
                [window] { window->page<ServersPage>()->openJoinDialog(); });
  captureDialog(context, QStringLiteral("join-sso"), 1800,
                [window] {
                  window->page<ServersPage>()->joinServer(window->page<AdminPage>()->adminServer,
                                                          QString());
                });

  nav->setCurrentRow(0);
}

void captureFennickTab(MainWindow* window, const QString& folder) {
  QDir().mkpath(folder);
  showAndRaise(window);
  waitMs(600);
  window->navigation()->setCurrentRow(6);
  waitMs(400);
  window->page<SettingsPage>()->showSettingsStep(3);
  waitMs(1500);
  QCoreApplication::processEvents();
  window->grab().save(folder + QStringLiteral("/fennick-tab.png"));
}
