// Screenshots under Xvfb of the invite flow and the SSO tab: the "Invite
// created" dialog with its mail button, the Join dialog that the invite's
// link opens prefilled, and the SSO tab with a provider and a mapping.
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QTableWidget>
#include <filesystem>

#include "admin/admin_page.h"
#include "admin/invites/invite_message.h"
#include "admin_fixture.h"
#include "admin_shots.h"
#include "screen_layout.h"
#include "ui/theme.h"

namespace qbadmin {
namespace {

std::string fixtureValue(const std::string& name) { return qbtest::fixtureValue("oidc", name); }

class InviteScreens : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    applyTheme(QStringLiteral("dark"), images_);
  }
  ThemeImages images_;
};

TEST_F(InviteScreens, InviteCreatedJoinDialogAndSsoTab) {
  ASSERT_EQ(team_.call("POST", "/api/groups/testers").status, 200);
  const auto minted = team_.call("POST", "/api/invites?user=sam&groups=testers&days=7");
  ASSERT_EQ(minted.status, 200) << minted.body;
  const QString code = q(minted.json()["code"].asString());
  auto window = adminWindow(4);
  window->resize(1100, 700);
  window->show();
  ASSERT_TRUE(reloadTab<InvitesTab>(*window));

  // The invite is created as a person does, through the Create invite
  // dialog; the dialog it ends in is shot.
  bool shotInvite = false;
  onModal([&](QWidget* form) {
    form->findChild<QComboBox*>("inviteUser")->setEditText("sam");
    form->findChild<QLineEdit*>("inviteDisplayName")->setText("Sam");
    form->findChild<QLineEdit*>("inviteEmail")->setText("sam@corp.example");
    onModal(
        [&](QWidget* dialog) {
          shoot(dialog, "admin-invite-created.png");
          shotInvite = true;
          clickButton(dialog, "Close");
        },
        form);
    clickButton(form, "Create invite");
  });
  clickControl<InvitesTab>(*window, "createRecord");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(shotInvite);

  QString prefilled;
  onModal([&](QWidget* dialog) {
    prefilled = dialog->findChild<QLineEdit*>("inviteCode")->text();
    // The sign-on probe of the address has answered once Join is enabled.
    EXPECT_TRUE(qbdesktop::waitFor(
        [dialog] {
          for (const QPushButton* button : dialog->findChildren<QPushButton*>())
            if (button->text() == "Join" && button->isEnabled()) return true;
          return false;
        },
        10000));
    shoot(dialog, "join-dialog-prefilled.png");
    clickButton(dialog, "Cancel");
  });
  window->handleAppLink(joinLinkText(team_.url(), code));
  EXPECT_EQ(prefilled, code);

  const auto put = team_.call("PUT", "/api/sso/config",
                              R"({"issuer":")" + fixtureValue("issuer") +
                                  R"(","client_id":"quillbeck-test","client_secret":"s"})");
  ASSERT_EQ(put.status, 200) << put.body;
  const auto mapping =
      team_.call("PUT", "/api/sso/mapping",
                 R"({"roles":{"Quillbeck.Admin":"admin","Quillbeck.Publisher":"publisher"},)"
                 R"("groups":{"g-testers":"testers"}})");
  ASSERT_EQ(mapping.status, 200) << mapping.body;
  window->navigation()->setCurrentRow(4);
  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
  clickAdminTab(*window, 6);
  ASSERT_TRUE(settle());
  control<QLineEdit, SsoTab>(*window, "ssoSecret")->setText("typed, never shown");
  QTableWidget* table = control<QTableWidget, SsoTab>(*window, "ssoMapping");
  ASSERT_EQ(table->rowCount(), 3);
  shoot(window.get(), "admin-sso.png");

  for (const char* name :
       {"admin-invite-created.png", "join-dialog-prefilled.png", "admin-sso.png"})
    EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
}

// The Invites tab at the window's start size in both themes, on an invite
// for a free name that another user has taken since: the line that says
// whom the invite was for and why it can no longer be redeemed is in sight,
// unclipped and readable, and so is the line of an invite for an existing
// user.
TEST_F(InviteScreens, TheInvitePageSaysWhomTheInviteOpensAtTheStartSize) {
  const auto forSam = team_.call("POST", "/api/invites?user=sam&days=2");
  ASSERT_EQ(forSam.status, 200) << forSam.body;
  ASSERT_EQ(team_.call("POST", "/api/users/sam?role=admin").status, 200);
  team_.token("lee", "member");
  ASSERT_EQ(team_.call("POST", "/api/invites?user=lee&days=9").status, 200);
  const struct {
    const char* user;
    QString line;
    const char* shot;
  } pages[] = {
      {"sam",
       "For a new user 'sam'. 'sam' now belongs to another user, so this invite can't be "
       "redeemed: re-issue it under another name.",
       "admin-invite-name-taken"},
      {"lee", "For the existing user 'lee' (member): whoever redeems it signs in as that user.",
       "admin-invite-existing-user"},
  };
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    applyTheme(QString::fromLatin1(theme), images_);
    auto window = adminWindow(4);
    window->show();
    window->showPage<AdminPage>();
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return window->page<AdminPage>()->hasAdminAccess(); }, 20000));
    ASSERT_TRUE(settle());
    for (const auto& page : pages) {
      SCOPED_TRACE(page.user);
      QListWidget* list = recordList<InvitesTab>(*window);
      const QList<QListWidgetItem*> rows = list->findItems(page.user, Qt::MatchExactly);
      ASSERT_EQ(rows.size(), 1);
      list->setCurrentItem(rows.first());
      ASSERT_TRUE(settle());
      // The line of the page shown now (the page shown before is hidden,
      // and deleted later).
      QLabel* opens = nullptr;
      ASSERT_TRUE(qbdesktop::waitFor(
          [&] {
            for (QLabel* label :
                 recordPage<InvitesTab>(*window)->findChildren<QLabel*>("inviteOpens"))
              if (label->isVisible() && label->text() == page.line) opens = label;
            return opens != nullptr;
          },
          30000));
      EXPECT_EQ(opens->text(), page.line);
      EXPECT_FALSE(opens->visibleRegion().isEmpty());
      const QRect inWindow(opens->mapTo(window.get(), QPoint(0, 0)), opens->size());
      EXPECT_TRUE(window->rect().contains(inWindow));
      EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());
      EXPECT_EQ(qbdesktop::faintText(window.get()), QStringList());
      const std::string name = std::string(page.shot) + "-" + theme + ".png";
      shoot(window.get(), name);
      EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
    }
  }
}

// The SSO tab of a server whose settings could not be read, at the
// window's start size in both themes: the form is off, and the status that
// says why and its Refresh are in sight.
TEST_F(InviteScreens, SsoTabAfterAFailedReadAtTheStartSizeInBothThemes) {
  qbclient::TestListener server([](const std::string& request) {
    if (request.rfind("GET /api/me ", 0) == 0) {
      return qbclient::TestListener::answer(
          200, R"({"name":"root","role":"admin","groups":[],"channels":[]})");
    }
    return qbclient::TestListener::answer(500, R"({"error":"could not read sso.json"})");
  });
  writeServers({{q(server.url()), "stand-in-token"}});
  for (const char* theme : {"dark", "light"}) {
    SCOPED_TRACE(theme);
    applyTheme(QString::fromLatin1(theme), images_);
    const QString failed =
        QString("<span style='color:%1'>Could not read the SSO configuration.</span>")
            .arg(errorColour());
    auto window = makeWindow();
    window->resize(820, 480);
    window->show();
    window->showPage<AdminPage>();
    clickAdminTab(*window, 6);
    QLabel* status = control<QLabel, SsoTab>(*window, "ssoStatus");
    ASSERT_TRUE(qbdesktop::waitFor([&] { return status->text() == failed; }, 30000));
    ASSERT_TRUE(settle());
    auto* fields = control<QWidget, SsoTab>(*window, "ssoFields");
    EXPECT_FALSE(fields->isEnabled());
    auto* refresh = control<QPushButton, SsoTab>(*window, "ssoRefresh");
    EXPECT_TRUE(refresh->isEnabled());
    for (QWidget* shown : {static_cast<QWidget*>(status), static_cast<QWidget*>(refresh)}) {
      EXPECT_FALSE(shown->visibleRegion().isEmpty()) << shown->objectName().toStdString();
      const QRect inWindow(shown->mapTo(window.get(), QPoint(0, 0)), shown->size());
      EXPECT_TRUE(window->rect().contains(inWindow)) << shown->objectName().toStdString();
    }
    EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());
    const std::string name = std::string("admin-sso-unread-") + theme + ".png";
    shoot(window.get(), name);
    EXPECT_TRUE(std::filesystem::exists(shotPath(name))) << name;
  }
}

}  // namespace
}  // namespace qbadmin
