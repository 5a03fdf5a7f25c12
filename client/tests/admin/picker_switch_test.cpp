// Answers that arrive after the picker moved to another server: a server
// whose answer is held until the test lets it go stands beside the real
// team server, and the picker is switched while the console waits for it.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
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

// A stand-in server that answers at once, except the one request that
// starts with `held` (its request line), which waits until release() or the
// end of the test.
class HeldServer {
 public:
  HeldServer(std::string held, std::map<std::string, std::string> answers)
      : held_(std::move(held)),
        answers_(std::move(answers)),
        listener_([this](const std::string& request) { return answer(request); }) {}
  ~HeldServer() { release(); }
  QString url() const { return q(listener_.url()); }
  void release() { released_ = true; }
  // Whether the held request has arrived (it is then waiting).
  bool holding() const {
    for (const std::string& request : listener_.requests())
      if (request.rfind(held_, 0) == 0) return true;
    return false;
  }

 private:
  std::string answer(const std::string& request) {
    if (request.rfind(held_, 0) == 0)
      while (!released_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& [line, body] : answers_)
      if (request.rfind(line, 0) == 0) return TestListener::answer(200, body);
    return TestListener::answer(404, "{\"error\":\"no such route\"}");
  }
  std::string held_;
  std::map<std::string, std::string> answers_;
  std::atomic<bool> released_{false};
  TestListener listener_;
};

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
        admin.adminServerCombo->setCurrentIndex(1);
        picked = true;
      } else if (picked && !done && arrived()) {
        a.release();
        done = true;
      }
    });
    timer.start(10);
    start();
    // Back here, the waits nested in start() have returned, A's included.
    return qbdesktop::waitFor([&] { return done; }, 30000);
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
  ChannelsTab* tab = admin->tab<ChannelsTab>();
  // A's list waits; meanwhile the user picks B, whose list comes in; only
  // then does A's answer arrive.
  ASSERT_TRUE(switchWhileHeld(
      a, *admin, [&] { admin->refreshAdminServers(); },
      [&] { return itemTexts(tab->adminChannelsList).contains("from-b"); }));
  EXPECT_EQ(admin->adminServer, team_.url());
  EXPECT_EQ(itemTexts(tab->adminChannelsList), QStringList({"from-b"}));
  EXPECT_EQ(pageTitles(tab->adminChannelPage), QStringList({"from-b"}));
  EXPECT_FALSE(tab->listedChannel("from-a"));
}

TEST_F(PickerSwitch, APageWhoseLookupsCameFromAServerNoLongerShownIsNotBuilt) {
  // A's list arrives; its first channel's page waits for A's groups while
  // the user picks B, where the token is a member's: B shows no tabs, and
  // A's page must not be built under B's picker.
  HeldServer a("GET /api/groups ", kServerA);
  writeServers({{a.url(), "tok-a"}, {team_.url(), q(team_.token("m", "member"))}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  ChannelsTab* tab = admin->tab<ChannelsTab>();
  ASSERT_TRUE(switchWhileHeld(
      a, *admin, [&] { admin->refreshAdminServers(); },
      [&] { return stateTitle(*window) == "Admin access needed"; }));
  EXPECT_EQ(admin->adminServer, team_.url());
  EXPECT_EQ(stateTitle(*window), "Admin access needed");
  EXPECT_TRUE(pageTitles(tab->adminChannelPage).isEmpty());
  for (const QString& text : labelTexts(tab->adminChannelPage))
    EXPECT_FALSE(text.contains("a-crew")) << text.toStdString();
  // A's list is still in the hidden tab; its action links act on nothing
  // while B is shown.
  EXPECT_EQ(itemTexts(tab->adminChannelsList), QStringList({"from-a"}));
}

TEST_F(PickerSwitch, TheInviteDialogNamesTheServerTheMintWentTo) {
  HeldServer a("POST /api/invites?", kServerA);
  writeServers({{a.url(), "tok-a"}, {team_.url(), q(team_.adminToken())}});
  auto window = makeWindow();
  AdminPage* admin = window->page<AdminPage>();
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_EQ(admin->adminServer, a.url());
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
      a, *admin, [&] { admin->tab<InvitesTab>()->adminCreateInvite(); },
      [&] { return admin->adminAccessOk && admin->adminServer == team_.url(); }, readDialog));
  EXPECT_EQ(admin->adminServer, team_.url());
  ASSERT_FALSE(command.isEmpty());
  EXPECT_EQ(command, inviteJoinCommand(a.url(), "A-CODE"));
  EXPECT_TRUE(message.contains(joinLinkText(a.url(), "A-CODE"))) << message.toStdString();
  EXPECT_FALSE(message.contains(displayServerUrl(team_.url()))) << message.toStdString();
  // The reload after the mint was A's: B's console does not show A's invites.
  EXPECT_FALSE(itemTexts(admin->tab<InvitesTab>()->adminInvitesList).contains("old"));
}

}  // namespace
}  // namespace qbadmin
