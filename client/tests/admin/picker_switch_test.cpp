// Answers that arrive after the picker moved to another server: a server
// whose answer is held until the test lets it go stands beside the real
// team server, and the picker is switched while the console waits for it.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTableWidget>
#include <atomic>
#include <chrono>
#include <thread>

#include "admin/admin_page.h"
#include "admin/invites/invite_message.h"
#include "admin_fixture.h"
#include "common/server_helpers.h"

namespace qbadmin {
namespace {

using qbclient::TestListener;

const std::map<std::string, std::string> kServerA = {
    {"GET /api/me ", R"({"name":"boss","role":"admin"})"},
    {"GET /api/channels ", R"({"channels":[{"channel":"from-a","build":"a-1"}]})"},
    {"GET /api/groups ", R"({"groups":[{"name":"a-crew","channels":["from-a"],"members":[]}]})"},
    {"GET /api/users ", R"({"users":[{"name":"a-user","role":"member","follows":["from-a"]}]})"},
    {"POST /api/invites?",
     R"({"code":"A-CODE","user":"newbie","id":"i1","expires_at":"2030-01-01T00:00:00Z"})"},
    {"GET /api/invites ",
     R"({"invites":[{"id":"i0","user":"old","expires_at":"2030-01-01T00:00:00Z"}]})"},
    {"GET /api/access-requests ", R"({"requests":[]})"},
    {"GET /api/builds ", R"({"builds":[{"build":"a-7","created_at":"2030-01-01T00:00:00Z",)"
                         R"("file_count":1,"total_size":5,"disabled":false,"channels":[]}]})"},
    {"GET /api/sso/config ",
     R"({"configured":false,"mapping":{"roles_claim":"a-roles","groups_claim":"a-groups",)"
     R"("default_role":"publisher","roles":{"A.Boss":"admin"},"groups":{}}})"},
};

class PickerSwitch : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    team_.call("POST", "/api/channels/from-b");
    team_.call("POST", "/api/groups/b-crew");
  }
  // Runs start(); once the held request of `a` waits, the user picks the
  // second server (switched() runs then), and once arrived() holds, `a`
  // answers. The steps run from a timer, so that they happen inside the
  // console's nested waits, as a user's clicks would. True once every
  // nested wait has returned.
  static bool switchWhileHeld(HeldServer& a, AdminPage& admin, const std::function<void()>& start,
                              const std::function<bool()>& arrived,
                              const std::function<void()>& switched = {}) {
    bool picked = false;
    bool done = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (!picked && a.holding()) {
        if (switched) switched();
        frameControl<QComboBox>(admin, "adminServers")->setCurrentIndex(1);
        picked = true;
      } else if (picked && !done && arrived()) {
        a.release();
        done = true;
      }
    });
    timer.start(10);
    start();
    // Done once A's answer, too, has been handled.
    return qbdesktop::waitFor([&] { return done; }, 60000) && settle();
  }
  // The titles of the record page's headings.
  static QStringList pageTitles(const QWidget* page) {
    QStringList titles;
    for (const QLabel* label : page->findChildren<QLabel*>("pageTitle"))
      if (!label->isHidden()) titles << label->text();
    return titles;
  }
};

TEST_F(PickerSwitch, AChannelListForAServerNoLongerShownIsDropped) {
  HeldServer a("GET /api/channels ", kServerA);
  writeServers({{a.url(), "tok-a"}, {team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  // A's list waits; meanwhile the user picks B, whose list comes in; only
  // then does A's answer arrive.
  ASSERT_TRUE(switchWhileHeld(
      a, *admin, [&] { admin->refreshAdminServers(); },
      [&] { return itemTexts(recordList<ChannelsTab>(*window)).contains("from-b"); }));
  EXPECT_EQ(admin->server(), team_.url());
  EXPECT_EQ(itemTexts(recordList<ChannelsTab>(*window)), QStringList({"from-b"}));
  EXPECT_EQ(pageTitles(recordPage<ChannelsTab>(*window)), QStringList({"from-b"}));
}

TEST_F(PickerSwitch, APageWhoseLookupsCameFromAServerNoLongerShownIsNotBuilt) {
  // A's list arrives; its first channel's page waits for A's groups while
  // the user picks B, where the token is a member's: B shows no tabs, and
  // A's page must not be built under B's picker.
  HeldServer a("GET /api/groups ", kServerA);
  writeServers({{a.url(), "tok-a"}, {team_.url(), q(team_.token("m", "member"))}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  ASSERT_TRUE(switchWhileHeld(
      a, *admin, [&] { admin->refreshAdminServers(); },
      [&] { return stateTitle(*window) == "Admin access needed"; }));
  EXPECT_EQ(admin->server(), team_.url());
  EXPECT_EQ(stateTitle(*window), "Admin access needed");
  EXPECT_TRUE(pageTitles(recordPage<ChannelsTab>(*window)).isEmpty());
  for (const QString& text : labelTexts(recordPage<ChannelsTab>(*window)))
    EXPECT_FALSE(text.contains("a-crew")) << text.toStdString();
  // A's list left the tab when the picker moved to B.
  EXPECT_TRUE(itemTexts(recordList<ChannelsTab>(*window)).isEmpty());
}

TEST_F(PickerSwitch, TheInviteDialogNamesTheServerTheMintWentTo) {
  HeldServer a("POST /api/invites?", kServerA);
  writeServers({{a.url(), "tok-a"}, {team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_EQ(admin->server(), a.url());
  // The create dialog is filled and accepted; while the mint waits the
  // user picks B; A's code then arrives.
  onModal([&](QWidget* dialog) {
    dialog->findChild<QComboBox*>("inviteUser")->setEditText("newbie");
    clickButton(dialog, "Create invite");
  });
  QString command, message;
  const auto readDialog = [&] {
    onModal([&](QWidget* dialog) {
      const QList<QLineEdit*> lines = dialog->findChildren<QLineEdit*>();
      if (lines.size() >= 2) command = lines[1]->text();
      for (QPlainTextEdit* edit : dialog->findChildren<QPlainTextEdit*>())
        message = edit->toPlainText();
      clickButton(dialog, "Close");
    });
  };
  ASSERT_TRUE(switchWhileHeld(
      a, *admin, [&] { clickControl<InvitesTab>(*window, "createRecord"); },
      [&] { return admin->hasAdminAccess() && admin->server() == team_.url(); }, readDialog));
  EXPECT_EQ(admin->server(), team_.url());
  ASSERT_FALSE(command.isEmpty());
  EXPECT_EQ(command, inviteJoinCommand(a.url(), "A-CODE"));
  EXPECT_TRUE(message.contains(joinLinkText(a.url(), "A-CODE"))) << message.toStdString();
  EXPECT_FALSE(message.contains(displayServerUrl(team_.url()))) << message.toStdString();
  // The reload after the mint was A's: B's console does not show A's invites.
  EXPECT_FALSE(itemTexts(recordList<InvitesTab>(*window)).contains("old"));
}

// The records a tab shows: its list rows, visible labels, line edits and
// table cells.
QStringList shownTexts(QWidget* tab) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (const QListWidget* list : tab->findChildren<QListWidget*>())
    if (list->isVisibleTo(tab)) texts << itemTexts(list);
  for (const QLabel* label : tab->findChildren<QLabel*>())
    if (label->isVisibleTo(tab)) texts << label->text();
  for (const QLineEdit* edit : tab->findChildren<QLineEdit*>())
    if (edit->isVisibleTo(tab)) texts << edit->text();
  for (const QTableWidget* table : tab->findChildren<QTableWidget*>())
    for (int row = 0; row < table->rowCount(); ++row)
      for (int column = 0; column < table->columnCount(); ++column)
        if (const QTableWidgetItem* item = table->item(row, column)) texts << item->text();
  return texts;
}

// Clicks the control of that text under the tab, as a user would: one that
// is disabled does nothing.
bool clickControl(QWidget* tab, const QString& text) {
  for (QAbstractButton* button : tab->findChildren<QAbstractButton*>()) {
    if (button->text() != text || !button->isVisibleTo(tab)) continue;
    button->click();
    return true;
  }
  return false;
}

const std::map<std::string, std::string> kServerB = {
    {"GET /api/me ", R"({"name":"boss","role":"admin"})"},
    {"GET /api/channels ", R"({"channels":[{"channel":"from-b","build":""}]})"},
    {"GET /api/groups ", R"({"groups":[]})"},
    {"GET /api/users ", R"({"users":[]})"},
    {"GET /api/sso/config ",
     R"({"configured":false,"mapping":{"roles_claim":"b-roles","groups_claim":"b-groups",)"
     R"("default_role":"member","roles":{},"groups":{}}})"},
};

TEST_F(PickerSwitch, TheLastServersRecordsAreNeitherShownNorActedOnUnderTheNext) {
  // A shows a channel and a role mapping; B holds the tab's read until the
  // test lets it go, and meanwhile the user clicks what the tab offers.
  struct Case {
    std::string name;
    int tab;
    std::string held;  // B's read that waits
    QString shownOfA;  // a text of A's records
    QString shownOfB;  // a text of B's records
    QString click;     // what the user clicks meanwhile
    std::string sent;  // the start of the request that click would send
  };
  const std::vector<Case> cases = {
      {"channels toolbar", 0, "GET /api/channels ", "from-a", "from-b", "Make public",
       "POST /api/channels/"},
      {"sso mapping", 6, "GET /api/sso/config ", "a-roles", "b-roles", "Save mapping",
       "PUT /api/sso/mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer a("nothing held", kServerA);
    HeldServer b(c.held, kServerB);
    writeServers({{a.url(), "tok-a"}, {b.url(), "tok-b"}});
    auto window = makeWindow();
    AdminPage* admin = window->page<AdminPage>();
    clickAdminTab(*window, c.tab);
    ASSERT_TRUE(openAdmin(*window));
    QWidget* tab = admin->currentTab();
    ASSERT_TRUE(qbdesktop::waitFor([&] { return shownTexts(tab).contains(c.shownOfA); }, 60000));

    // The steps run from a timer, so that they happen wherever the console
    // waits for B.
    QStringList shownWhileHeld;
    // A box that comes up meanwhile is noted and closed.
    QStringList boxes;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        boxes << modal->windowTitle();
        modal->close();
      }
    });
    closer.start(10);
    bool clicked = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
      if (clicked || !b.holding()) return;
      clicked = true;
      shownWhileHeld = shownTexts(tab);
      clickControl(tab, c.click);
      b.release();
    });
    timer.start(10);
    frameControl<QComboBox>(*admin, "adminServers")->setCurrentIndex(1);
    ASSERT_TRUE(
        qbdesktop::waitFor([&] { return clicked && shownTexts(tab).contains(c.shownOfB); }, 60000));
    timer.stop();
    closer.stop();

    EXPECT_EQ(admin->server(), b.url());
    EXPECT_FALSE(shownWhileHeld.contains(c.shownOfA)) << shownWhileHeld.join('|').toStdString();
    EXPECT_FALSE(shownTexts(tab).contains(c.shownOfA));
    EXPECT_TRUE(boxes.isEmpty()) << boxes.join('|').toStdString();
    // The click reached neither server.
    for (const HeldServer* server : {&a, &b})
      for (const std::string& request : server->requests())
        EXPECT_NE(request.rfind(c.sent, 0), 0u) << request;
  }
}

TEST_F(PickerSwitch, NothingRunsInsideAHandlerWhileItsRequestIsOnItsWay) {
  // A's builds list is held. While the Builds tab waits for it, a timer
  // ticks and the user picks B: neither runs inside the tab's reload, which
  // has returned long before, and A's late list is dropped.
  HeldServer a("GET /api/builds ", kServerA);
  writeServers({{a.url(), "tok-a"}, {team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_TRUE(settle());
  bool inside = false;
  int ranInside = 0;
  bool picked = false;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (inside) ++ranInside;
    if (!picked && a.holding()) {
      picked = true;
      frameControl<QComboBox>(*admin, "adminServers")->setCurrentIndex(1);
      a.release();
    }
  });
  timer.start(5);
  inside = true;
  clickAdminTab(*window, 1);
  inside = false;
  ASSERT_TRUE(qbdesktop::waitFor([&] { return picked; }, 60000));
  ASSERT_TRUE(settle());
  timer.stop();
  EXPECT_EQ(ranInside, 0);
  EXPECT_EQ(admin->server(), team_.url());
  EXPECT_FALSE(itemTexts(recordList<BuildsTab>(*window)).contains("a-7"));
}

}  // namespace
}  // namespace qbadmin
