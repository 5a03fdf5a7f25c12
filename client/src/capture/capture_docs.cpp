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

// Says that the picture could not be made and keeps its path.
void noteFailure(const CaptureContext& context, const QString& name) {
  const QString path = pngPath(context, name);
  qWarning().noquote() << "capture FAILED" << path;
  if (context.failed) context.failed->append(path);
}

void showAndRaise(MainWindow* window) {
  window->show();
  window->raise();
}

// Clicks the button of the Admin page's tab row that reads text, as a
// person does; nothing when there is none.
void clickAdminTab(const MainWindow* window, const QString& text) {
  for (QPushButton* button : window->page<AdminPage>()->findChildren<QPushButton*>()) {
    if (button->property("adminTab").isValid() && button->text() == text) {
      button->click();
      return;
    }
  }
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
  bool saved = false;
  QTimer watch;
  watch.setInterval(20);
  QObject::connect(&watch, &QTimer::timeout, context.window, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    if (captured || !modal || !modal->isVisible()) return;
    captured = true;
    watch.stop();
    saved = grabModalDialogPng(context, name);
  });
  watch.start();
  open();
  waitUntil(
      [&] { return (captured || (settled && settled())) && !QApplication::activeModalWidget(); },
      kDialogBoundMs);
  watch.stop();
  if (!captured || !saved) noteFailure(context, name);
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
    noteFailure(context, name);
  }
}

bool grabModalDialogPng(const CaptureContext& context, const QString& name) {
  QWidget* modal = QApplication::activeModalWidget();
  if (!modal) return false;
  const bool saved = modal->grab().save(pngPath(context, name));
  modal->close();
  return saved;
}

QStringList captureDocs(MainWindow* window, const QString& folder) {
  QStringList failed;
  const CaptureContext context{window, folder, &failed};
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
  clickAdminTab(window, QStringLiteral("Channels"));
  grabWidgetPng(context, QStringLiteral("admin-overview"), 1100);
  clickAdminTab(window, QStringLiteral("Users"));
  grabWidgetPng(context, QStringLiteral("admin-users"), 1000);
  clickAdminTab(window, QStringLiteral("Groups"));
  grabWidgetPng(context, QStringLiteral("admin-groups"), 1000);
  clickAdminTab(window, QStringLiteral("Invites"));
  grabWidgetPng(context, QStringLiteral("admin-invites"), 1000);
  clickAdminTab(window, QStringLiteral("SSO"));
  grabWidgetPng(context, QStringLiteral("admin-sso"), 1200);
  nav->setCurrentRow(6);
  waitMs(600);
  window->page<SettingsPage>()->showSettingsStep(3);
  grabWidgetPng(context, QStringLiteral("fennick-tab"), 1500);

  nav->setCurrentRow(4);
  AdminPage* admin = window->page<AdminPage>();
  const auto adminSettled = [admin] { return admin->adminRequestsPending() == 0; };
  clickAdminTab(window, QStringLiteral("Channels"));
  waitMs(400);
  captureDialog(
      context, QStringLiteral("create-channel-engine"),
      [admin] { clickCreate(admin->tab<ChannelsTab>()); }, adminSettled);
  clickAdminTab(window, QStringLiteral("Invites"));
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
    window->page<ServersPage>()->joinServer(admin->server(), QString());
  });

  nav->setCurrentRow(0);
  return failed;
}

QStringList captureFennickTab(MainWindow* window, const QString& folder) {
  QStringList failed;
  const CaptureContext context{window, folder, &failed};
  QDir().mkpath(folder);
  showAndRaise(window);
  waitMs(600);
  window->navigation()->setCurrentRow(6);
  waitMs(400);
  window->page<SettingsPage>()->showSettingsStep(3);
  grabWidgetPng(context, QStringLiteral("fennick-tab"), 1500);
  return failed;
}
