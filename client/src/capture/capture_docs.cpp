#include "capture/capture_docs.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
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

// Runs the event loop until done() holds or boundMs passed; whether it held.
bool waitUntil(const std::function<bool()>& done, int boundMs) {
  if (done()) return true;
  QEventLoop loop;
  QElapsedTimer clock;
  clock.start();
  QTimer check;
  check.setInterval(20);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || clock.elapsed() >= boundMs) loop.quit();
  });
  check.start();
  loop.exec();
  return done();
}

// How long a dialog may take to come up: the console's own limit for an
// answer that brings no data.
constexpr int kDialogBoundMs = AdminPage::kAdminNoDataTimeoutMs;

// Opens a dialog through open() and saves it as name once it is up; the
// grab closes it (as a cancel), so nothing of the dialog is sent. open() may
// show the dialog at once, or from a continuation once the console's
// answers are in: the walk waits for the dialog to be shown and closed, or
// for `settled` (nothing more on its way) without one, never for a fixed
// time. A dialog that did not come up is named in a "capture FAILED" line.
void captureDialog(const CaptureContext& context, const QString& name,
                   const std::function<void()>& open,
                   const std::function<bool()>& settled = nullptr) {
  bool captured = false;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, context.window, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (captured || !modal || !modal->isVisible()) return;
    captured = true;
    watch.stop();
    grabModalDialogPng(context, name);
  });
  watch.start();
  open();
  waitUntil(
      [&] { return (captured || (settled && settled())) && !QApplication::activeModalWidget(); },
      kDialogBoundMs);
  watch.stop();
  if (!captured) qWarning().noquote() << "capture FAILED" << pngPath(context, name);
}

// Clicks the "+ Create …" button under an admin tab's list, as a person
// does.
void clickCreate(QWidget* tab) {
  if (auto* button = tab ? tab->findChild<QPushButton*>(QStringLiteral("createRecord")) : nullptr)
    button->click();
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
  AdminPage* admin = window->page<AdminPage>();
  const auto adminSettled = [admin] { return admin->adminRequestsPending() == 0; };
  admin->selectAdminTab(0);
  waitMs(400);
  captureDialog(
      context, QStringLiteral("create-channel-engine"),
      [admin] { clickCreate(admin->tab<ChannelsTab>()); }, adminSettled);
  admin->selectAdminTab(4);
  waitMs(300);
  captureDialog(
      context, QStringLiteral("invite-create"), [admin] { clickCreate(admin->tab<InvitesTab>()); },
      adminSettled);
  nav->setCurrentRow(3);
  waitMs(400);
  captureDialog(context, QStringLiteral("add-server"),
                [window] { window->page<ServersPage>()->addServerDialog(); });
  captureDialog(context, QStringLiteral("join-server"),
                [window] { window->page<ServersPage>()->openJoinDialog(); });
  captureDialog(context, QStringLiteral("join-sso"), [window, admin] {
    window->page<ServersPage>()->joinServer(admin->adminServer, QString());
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
