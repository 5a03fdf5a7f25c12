// The add-subscription wizard against the real quillbeckd: choosing a
// server, ticking and unticking channels, and one Apply for all changes.
#include <QDir>
#include <QJsonArray>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QUrl>

#include "quillbeck/config.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

// Finds the row by the channel name kept under Qt::UserRole, not by its text, which can carry a
// suffix such as "main  (subscribed)". The click goes to the viewport because that widget receives
// an item view's mouse events, and visualItemRect() gives its coordinates. A missing channel fails
// the test but lets it run on.
void clickRow(QListWidget* list, const QString& channel) {
  for (int i = 0; i < list->count(); ++i) {
    if (list->item(i)->data(Qt::UserRole).toString() != channel) continue;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(i)).center());
    return;
  }
  ADD_FAILURE() << "no row " << channel.toStdString();
}

// Copies the texts, so a list taken inside the wizard can still be compared after the dialog has
// closed.
QStringList rowTexts(QListWidget* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
  return out;
}

// Each test starts with three channels on the server and a configuration that follows one of them.
// Tests that need another state overwrite it with writeConfig() before they open the wizard.
class WizardTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    // A fatal failure here keeps the test body from running, so the tests can count on exactly
    // these three rows.
    for (const char* channel : {"main", "tools", "extra"}) {
      ASSERT_EQ(team_.call("POST", std::string("/api/channels/") + channel).status, 200);
    }
    // Gives the wizard two servers: serverUrl() with an admin token, and nowhere("old"), which has
    // no entry under "servers" and therefore no token.
    writeConfig(
        {{"schema_version", 2},
         {"servers", QJsonArray{QJsonObject{{"server", serverUrl()},
                                            {"token", QString::fromStdString(team_.adminToken())},
                                            {"install_root", root("b")}}}},
         {"subscriptions", QJsonArray{QJsonObject{{"name", "main"},
                                                  {"server", serverUrl()},
                                                  {"channel", "main"},
                                                  {"dir", root("b/main")}},
                                      // a server known only from a subscription, and a name taken
                                      QJsonObject{{"name", "tools"},
                                                  {"server", nowhere("old")},
                                                  {"channel", "tools"},
                                                  {"dir", root("old/tools")}}}}});
    // The folder has to exist beforehand, or the later check that leaving "main" keeps it on disk
    // would prove nothing.
    QDir().mkpath(root("b/main"));
  }
};

TEST_F(WizardTest, TicksAndUnticksAreAppliedAtOnce) {
  QStringList servers, notes, channels, applyTexts;
  // Both start as the opposite of what is expected, so a dialog step that never ran fails the
  // checks after the wizard.
  bool nextForTokenless = true, nextForTeam = false;
  ModalDriver modals;
  // The step is queued before the wizard opens, because addSubscriptionWizard() does not return
  // until the dialog has been answered. It mostly records what it sees, and the checks follow once
  // the dialog is gone.
  modals.then([&](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Add subscription");
    auto* serverList = dialog->findChild<QListWidget*>("wizardServers");
    auto* channelList = dialog->findChild<QListWidget*>("wizardChannels");
    QPushButton* next = buttonNamed(dialog, "Next ›");
    QPushButton* apply = buttonNamed(dialog, "Apply");
    servers = rowTexts(serverList);
    for (int i = 0; i < serverList->count(); ++i)
      notes << serverList->item(i)->data(Qt::UserRole + 2).toString();
    nextForTeam = next->isEnabled();
    serverList->setCurrentRow(1);
    nextForTokenless = next->isEnabled();
    next->click();  // does nothing without a token
    // isVisibleTo() asks about the button relative to the dialog, which tells the wizard's two
    // pages apart.
    EXPECT_FALSE(apply->isVisibleTo(dialog));
    serverList->setCurrentRow(0);
    next->click();
    EXPECT_TRUE(apply->isVisibleTo(dialog));
    EXPECT_FALSE(next->isVisibleTo(dialog));
    // The channels arrive after the click has returned, so at this moment the list still holds one
    // placeholder row and there is nothing to apply.
    EXPECT_EQ(rowTexts(channelList), QStringList{"Loading…"});
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(waitFor([&] { return channelList->count() == 3; }));
    channels = rowTexts(channelList);
    // The number on Apply counts differences from the saved state, not clicks. Ticking "tools"
    // makes one change, shown without a number; "extra" makes two, unticking "main" three, and the
    // second click on "extra" takes its change back, leaving two.
    clickRow(channelList, "tools");
    // A disabled button is recorded as "off", so it shows up as a mismatch in the comparison of
    // texts below.
    applyTexts << (apply->isEnabled() ? apply->text() : "off");
    clickRow(channelList, "extra");
    applyTexts << apply->text();
    clickRow(channelList, "main");
    applyTexts << apply->text();
    clickRow(channelList, "extra");
    applyTexts << apply->text();
    apply->click();
  });
  serversPage().addSubscriptionWizard();
  EXPECT_EQ(modals.pending(), 0);
  EXPECT_TRUE(nextForTeam);
  EXPECT_FALSE(nextForTokenless);
  ASSERT_EQ(servers.size(), 2);
  EXPECT_EQ(notes, (QStringList{"", "\U0001F512 token required"}));
  // The server that only a subscription named got an entry when the wizard opened.
  EXPECT_FALSE(quillbeck::findServer(config(), nowhere("old")).isEmpty());
  EXPECT_TRUE(channels.contains("main  (subscribed)"));
  EXPECT_TRUE(channels.contains("tools"));
  EXPECT_EQ(applyTexts, (QStringList{"Apply", "Apply (2)", "Apply (3)", "Apply (2)"}));

  // "tools" followed under a unique name, "main" left (its files stay).
  const QJsonObject saved = config();
  EXPECT_TRUE(quillbeck::findSubscription(saved, "main").isEmpty());
  // The name "tools" belongs to the subscription on the other server, hence "tools-2". The folder
  // is still named after the channel, so it is b/tools and not b/tools-2.
  const QJsonObject added = quillbeck::findSubscription(saved, "tools-2");
  EXPECT_EQ(added.value("server").toString(), serverUrl());
  EXPECT_EQ(added.value("dir").toString(), root("b/tools"));
  // Ticked and then unticked before Apply, so it must leave no trace.
  EXPECT_TRUE(quillbeck::findSubscription(saved, "extra").isEmpty());
  EXPECT_TRUE(QDir(root("b/main")).exists());
  EXPECT_EQ(window().navigation()->currentRow(), 2);
}

TEST_F(WizardTest, ARefusedChannelIsNamedWithWhy) {
  // "all" follows the whole install root, so a channel's folder there would
  // lie inside it.
  writeConfig(
      {{"schema_version", 2},
       {"servers", QJsonArray{QJsonObject{{"server", serverUrl()},
                                          {"token", QString::fromStdString(team_.adminToken())},
                                          {"install_root", root("b")}}}},
       {"subscriptions",
        QJsonArray{QJsonObject{
            {"name", "all"}, {"server", serverUrl()}, {"channel", "extra"}, {"dir", root("b")}}}}});
  // Two dialogs come one after the other: the wizard, then a message box about the channel that
  // was refused.
  ModalDriver modals;
  modals
      .then([&](QWidget* dialog) {
        auto* channelList = dialog->findChild<QListWidget*>("wizardChannels");
        buttonNamed(dialog, "Next ›")->click();
        EXPECT_TRUE(waitFor([&] { return channelList->count() == 3; }));
        clickRow(channelList, "tools");
        buttonNamed(dialog, "Apply")->click();
      })
      .then(pressButton("OK"));
  serversPage().addSubscriptionWizard();
  EXPECT_EQ(modals.pending(), 0);
  // One entry for two answered dialogs: the message box is recorded as title and text, the wizard
  // is not.
  EXPECT_EQ(modals.seen,
            QStringList{"Add subscription|Could not follow 'tools': the folder " + root("b/tools") +
                        " lies inside the folder of subscription 'all'"});
  // The refused channel adds nothing, and the subscription that stood in its way is still there.
  EXPECT_EQ(qbclient::configSubscriptions(config()).size(), 1);
}

TEST_F(WizardTest, FailedListAndTheNewServerOfAddAServer) {
  // A token the server refuses: the list says so and Apply stays off.
  writeConfig({{"schema_version", 2},
               {"servers", QJsonArray{QJsonObject{{"server", serverUrl()}, {"token", "bad"}}}}});
  QStringList rows;
  QString current;
  ModalDriver modals;
  modals.then([&](QWidget* dialog) {
    auto* channelList = dialog->findChild<QListWidget*>("wizardChannels");
    // A wrong token still counts as a token, so Next works and the refusal shows only when the
    // server answers.
    buttonNamed(dialog, "Next ›")->click();
    // Waits for the placeholder text to go, not for a row count: the failure message is a single
    // row too, so the count would stay at one.
    EXPECT_TRUE(waitFor([&] { return rowTexts(channelList) != QStringList{"Loading…"}; }));
    rows = rowTexts(channelList);
    EXPECT_FALSE(buttonNamed(dialog, "Apply")->isEnabled());
    // Without flags the message row can be neither selected nor ticked like a channel.
    EXPECT_EQ(channelList->item(0)->flags(), Qt::NoItemFlags);
    buttonNamed(dialog, "‹ Back")->click();
    buttonNamed(dialog, "+ Add a server…")->click();  // answered below
    // The click above returns after the nested dialog has been answered, so the new server is
    // already handled when the current row is read. The row shows host and port without the
    // scheme.
    current = dialog->findChild<QListWidget*>("wizardServers")->currentItem()->text();
    pressButton("Cancel")(dialog);
  });
  modals.then(fill({{"serverUrl", nowhere("new")}}, "OK"));
  serversPage().addSubscriptionWizard();
  EXPECT_EQ(rows, QStringList{"Could not list channels on this server."});
  // The server chosen before stays chosen.
  EXPECT_EQ(current, QUrl(serverUrl()).authority());
  // Adding a server is saved at once: the entry is there although the wizard was cancelled
  // afterwards.
  EXPECT_FALSE(quillbeck::findServer(config(), nowhere("new")).isEmpty());
}

}  // namespace
}  // namespace servertest
