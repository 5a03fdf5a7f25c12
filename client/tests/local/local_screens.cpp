// Screenshots of the demo environment under Xvfb with ImageMagick's import:
// the finished set-up dialog and the Fennick page with the demo running,
// saved under <build>/screens.
#include <QDialogButtonBox>
#include <QDir>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "admin/admin_page.h"
#include "admin/channels_tab.h"
#include "local/fennick_bundle.h"
#include "local/local_environments.h"
#include "local_fixture.h"
#include "ui/theme.h"

namespace qblocal {
namespace {

// Two tests bring the real client to a settled state and picture it. The first finishes the demo's
// set-up dialog from a poll timer, then shows the demo page in a frame of its own and pushes a
// build from it. The second starts the local server on an erased data folder and pictures its
// channel in the Admin page. Each shot comes after a wait for a sign that the state is reached.
void shoot(QWidget* window, const std::string& name) { qbdesktop::saveScreenshot(window, name); }

class LocalScreens : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    applyTheme(QStringLiteral("dark"), images_);
  }
  ThemeImages images_;
};

TEST_F(LocalScreens, FinishedSetUpAndTheDemoPage) {
  auto window = makeWindow();
  bool shot = false;
  // Registered before setUpDemo brings the dialog up. The handler only starts a timer and returns,
  // so the set-up can go on while the timer watches it.
  qbdesktop::answerNextDialog([&shot](QDialog* dialog) {
    QPointer<QDialog> guard(dialog);
    auto* poll = new QTimer(dialog);
    QObject::connect(poll, &QTimer::timeout, dialog, [guard, poll, &shot] {
      auto* box = guard->findChild<QDialogButtonBox*>();
      if (!box->button(QDialogButtonBox::Close)->isEnabled()) return;
      // Stopped first, so no later tick can take the picture and accept the dialog a second time.
      poll->stop();
      EXPECT_EQ(readSetupDialog(guard).marks, QStringList(7, QStringLiteral("✓")));
      shoot(guard, "fennick-setup-done.png");
      shot = true;
      guard->accept();
    });
    poll->start(50);
  });
  window->local()->wizard()->setUpDemo();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return shot; }, 240000));

  // Declared after window, so the frame and the page its layout takes over are destroyed before
  // the window that provides the demo object.
  QWidget frame;
  auto* layout = new QVBoxLayout(&frame);
  layout->setContentsMargins(0, 0, 0, 0);
  DemoEnvironment* demo = window->local()->demo();
  layout->addWidget(demo->buildPage());
  frame.resize(900, 720);
  frame.show();
  askDocker(*window);
  QPushButton* push = named(frame, "fennickPushButton");
  ASSERT_TRUE(push->isEnabled());
  push->click();
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return demoLog(frame).contains("-> build pushed; syncing the demo subscription."); },
      120000));
  // Each pass asks Docker again, so a version that becomes known late still ends the wait.
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        demo->refreshDockerStatus();
        return !demo->serverVersion().isEmpty();
      },
      30000));
  shoot(&frame, "fennick-settings-page.png");
}

TEST_F(LocalScreens, AdminPageOnTheLocalServer) {
  auto window = makeWindow();
  window->resize(1100, 640);
  window->show();
  // Without old data the start seeds the demo channel that is expected in row 0 below.
  QDir(window->local()->server()->dataDir()).removeRecursively();
  window->local()->server()->start(qbtest::closedLoopbackPort(), false);
  // The start is decided once the server answers on its port.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return !window->local()->server()->isStarting(); }, 180000));
  ASSERT_TRUE(window->local()->server()->isRunning());
  // The test selects no page itself; the start has moved the navigation here.
  ASSERT_EQ(window->navigation()->currentRow(), 4);
  window->page<AdminPage>()->refreshAdminServers();
  // The Channels tab's list (its object name).
  const auto channels = [&] {
    return window->page<AdminPage>()->tab<ChannelsTab>()->findChild<QListWidget*>("recordList");
  };
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        // The lookup may give null, so it is tested before count; a row must exist before item(0)
        // is read.
        return window->page<AdminPage>()->view() != AdminPage::View::Checking && channels() &&
               channels()->count() > 0;
      },
      30000));
  channels()->setCurrentRow(0);
  EXPECT_EQ(channels()->item(0)->data(Qt::UserRole).toString(), "demo");
  shoot(window.get(), "local-server-admin.png");
  window->local()->server()->stop();
}

}  // namespace
}  // namespace qblocal
