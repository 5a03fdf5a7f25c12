// Screenshots of the Admin page under Xvfb with ImageMagick's import: the
// state page for a server without a token, the Channels and Builds tabs, the
// launch-target editor, the Users tab on the recovery account, the Groups
// tab and a membership checklist, saved under <build>/screens; every tab at
// the window's start size in both themes, with the contrast of its text.
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTableWidget>
#include <filesystem>

#include "admin/admin_page.h"
#include "admin_fixture.h"
#include "admin_shots.h"
#include "screen_layout.h"
#include "ui/theme.h"

namespace qbadmin {
namespace {

class AdminScreens : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    applyTheme(QStringLiteral("dark"), images_);
  }
  ThemeImages images_;
};

TEST_F(AdminScreens, StatePageChannelsBuildsAndLaunchTargets) {
  writeServers({{team_.url(), ""}});
  auto window = makeWindow();
  window->resize(1100, 640);
  window->show();
  window->navigation()->setCurrentRow(4);
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] { return stateTitle(*window) == "Sign in to manage this server"; }, 20000));
  shoot(window.get(), "admin-no-token.png");

  team_.publish("qa", "b-41", {{"bin/game.exe", std::string(300000, 'g')}, {"readme.txt", "r"}});
  team_.publish("nightly", "b-42", {{"bin/game.exe", std::string(310000, 'g')}});
  team_.publish("tmp", "b-40", {{"bin/game.exe", "old"}});
  team_.call("POST", "/api/builds/b-40/disabled?value=true");
  team_.call("POST", "/api/channels/Release");
  team_.call("POST", "/api/channels/qa/public?value=true");
  team_.call("POST", "/api/groups/testers");
  team_.call("POST", "/api/groups/testers/channels?channel=qa");
  team_.call(
      "POST", "/api/channels/qa/launch",
      R"({"launch_targets":[{"label":"Play","exe":"bin/game.exe","args":"-windowed",)"
      R"("primary":true},{"label":"Read me","exe":"readme.txt","args":"","primary":false}]})");
  writeServers({{team_.url(), q(team_.adminToken())}});
  window->page<AdminPage>()->refreshAdminServers();
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 60000));
  ASSERT_TRUE(settle());
  const auto found =
      recordList<ChannelsTab>(*window)->findItems("qa", Qt::MatchExactly | Qt::MatchCaseSensitive);
  ASSERT_FALSE(found.isEmpty());
  recordList<ChannelsTab>(*window)->setCurrentItem(found.first());
  ASSERT_TRUE(settle());
  shoot(window.get(), "admin-channels.png");

  clickAdminTab(*window, 1);
  ASSERT_TRUE(settle());
  ASSERT_GT(recordList<BuildsTab>(*window)->count(), 0);
  shoot(window.get(), "admin-builds.png");

  onModal([&](QWidget* modal) {
    shoot(modal, "admin-launch-targets.png");
    qobject_cast<QDialog*>(modal)->reject();
  });
  followLink<ChannelsTab>(*window, "qa", "launch");
  ASSERT_TRUE(settle());
  for (const char* name :
       {"admin-no-token.png", "admin-channels.png", "admin-builds.png", "admin-launch-targets.png"})
    EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
}

TEST_F(AdminScreens, UsersGroupsAndAChecklist) {
  team_.token("admin", "admin");
  team_.token("mem", "member");
  team_.token("gone", "member");
  team_.call("POST", "/api/users/gone/disabled?value=true");
  team_.call("POST", "/api/users/ci-bot?role=publisher&service=1&display_name=CI%20bot");
  team_.call("POST", "/api/channels/qa");
  team_.call("POST", "/api/channels/nightly");
  team_.call("POST", "/api/groups/testers");
  team_.call("POST", "/api/groups/artists");
  team_.call("POST", "/api/groups/testers/channels?channel=qa");
  team_.call("POST", "/api/users/mem/groups?group=testers");
  team_.call("POST", "/api/users/ci-bot/role?value=publisher&channels=qa,nightly");
  writeServers({{team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  window->resize(1100, 640);
  window->show();
  window->navigation()->setCurrentRow(4);
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 60000));
  ASSERT_TRUE(settle());

  clickAdminTab(*window, 2);
  ASSERT_TRUE(settle());
  const auto admin =
      recordList<UsersTab>(*window)->findItems("admin", Qt::MatchExactly | Qt::MatchCaseSensitive);
  ASSERT_FALSE(admin.isEmpty());
  recordList<UsersTab>(*window)->setCurrentItem(admin.first());
  ASSERT_TRUE(settle());
  shoot(window.get(), "admin-users.png");

  clickAdminTab(*window, 3);
  ASSERT_TRUE(settle());
  const auto testers = recordList<GroupsTab>(*window)->findItems(
      "testers", Qt::MatchExactly | Qt::MatchCaseSensitive);
  ASSERT_FALSE(testers.isEmpty());
  recordList<GroupsTab>(*window)->setCurrentItem(testers.first());
  ASSERT_TRUE(settle());
  shoot(window.get(), "admin-groups.png");

  onModal([&](QWidget* modal) {
    shoot(modal, "admin-checklist.png");
    qobject_cast<QDialog*>(modal)->reject();
  });
  triggerAction<GroupsTab>(*window, "Manage members");
  ASSERT_TRUE(settle());
  for (const char* name : {"admin-users.png", "admin-groups.png", "admin-checklist.png"})
    EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
}

// Every tab at the window's start size in both themes: the texts of the
// record pages with their links and spans, the tab names, the list rows with
// their notes, the access line and the explanations stand at 4.5:1 or
// better on what is drawn behind them, as the window draws them.
TEST_F(AdminScreens, EveryTabsTextReadsAtTheStartSizeInBothThemes) {
  team_.publish("qa", "b-41", {{"bin/game.exe", std::string(3000, 'g')}});
  team_.token("mem", "member");
  team_.call("POST", "/api/groups/testers");
  team_.call("POST", "/api/users/mem/groups?group=testers");
  writeServers({{team_.url(), q(team_.adminToken())}});
  const char* const tabs[] = {"channels", "builds", "users", "groups", "invites", "storage", "sso"};
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    applyTheme(QString::fromLatin1(theme), images_);
    auto window = makeWindow();
    window->resize(820, 480);
    window->show();
    window->showPage<AdminPage>();
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 60000));
    ASSERT_TRUE(settle());
    for (int position = 0; position < 7; ++position) {
      SCOPED_TRACE(tabs[position]);
      clickAdminTab(*window, position);
      ASSERT_TRUE(settle());
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      EXPECT_EQ(qbdesktop::faintText(window.get()), QStringList());
      const std::string name = std::string("admin-") + tabs[position] + "-" + theme + ".png";
      shoot(window.get(), name);
      EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
    }
  }
}

// The http:// and https:// addresses of one host in the picker, at the
// window's start size: the line shown is the whole address with its scheme,
// and it fits the picker.
TEST_F(AdminScreens, ThePickerShowsBothSchemesOfOneHost) {
  const QString plain = team_.url();
  const QString secure = QString(plain).replace("http://", "https://");
  writeServers({{secure, "tok"}, {plain, q(team_.adminToken())}});
  auto window = makeWindow();
  window->resize(820, 480);
  window->show();
  window->showPage<AdminPage>();
  auto* picker = frameControl<QComboBox>(*window, "adminServers");
  picker->setCurrentIndex(picker->findData(plain));
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 60000));
  ASSERT_TRUE(settle());
  EXPECT_EQ(picker->currentText(), plain);
  EXPECT_EQ(picker->itemText(picker->findData(secure)), secure);
  // The text area of the closed picker holds the whole line.
  QStyleOptionComboBox option;
  option.initFrom(picker);
  const QRect area = picker->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                     QStyle::SC_ComboBoxEditField, picker);
  EXPECT_GE(area.width(), picker->fontMetrics().horizontalAdvance(plain));
  EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());
  EXPECT_EQ(qbdesktop::faintText(window.get()), QStringList());
  shoot(window.get(), "admin-picker-schemes.png");
  EXPECT_TRUE(std::filesystem::exists(shotPath("admin-picker-schemes.png")));
}

}  // namespace
}  // namespace qbadmin
