// Set token, change install root, open folder and remove server on the
// Servers page.
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QJsonArray>
#include <QLineEdit>
#include <QListWidget>
#include <QStackedWidget>

#include "common/server_helpers.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

// Name, channel and last folder part are the same word: sub("a", ...) gives channel "a" and folder
// "/d/a", which lies outside root("r1"). Without targets, launch_targets is an empty array, so the
// entry adds nothing to a favorite count.
QJsonObject sub(const QString& name, const QString& server, const QString& token,
                const QJsonArray& targets = {}) {
  return QJsonObject{{"name", name},        {"server", server}, {"channel", name},
                     {"dir", "/d/" + name}, {"token", token},   {"launch_targets", targets}};
}

// Starts each test with two servers and three subscriptions already on disk and the Servers page
// open. Subscriptions a and b belong to the team server, c to other_. The expected messages lean
// on these numbers: the team server has 2 subscriptions and the 2 favorites x and y of a, while c
// shows whether a change spills over to another server.
class MaintenanceTest : public ServersTest {
 protected:
  void SetUp() override {
    ServersTest::SetUp();
    other_ = nowhere("other");
    // This has to be saved before openServers, which builds the window on first use. The token of
    // b differs from the server's, so a later check can tell that a token set for the server also
    // replaces one that b had on its own.
    writeConfig({{"schema_version", 2},
                 {"servers", QJsonArray{QJsonObject{{"server", serverUrl()},
                                                    {"token", "old"},
                                                    {"install_root", root("r1")}},
                                        QJsonObject{{"server", other_}, {"token", "o"}}}},
                 {"subscriptions",
                  QJsonArray{sub("a", serverUrl(), "old",
                                 QJsonArray{QJsonObject{{"label", "x"}, {"favorite", true}},
                                            QJsonObject{{"label", "y"}, {"favorite", true}}}),
                             sub("b", serverUrl(), "own"), sub("c", other_, "o")}}});
    openServers(serverUrl());
  }
  QString subToken(const QString& name) {
    return quillbeck::findSubscription(config(), name).value("token").toString();
  }
  // Answers a folder picker with the folder.
  static std::function<void(QWidget*)> pickFolder(const QString& folder) {
    return [folder](QWidget* w) {
      auto* picker = qobject_cast<QFileDialog*>(w);
      ASSERT_NE(picker, nullptr) << boxText(w).toStdString();
      // With an empty name field, a folder picker answers the folder it shows.
      picker->setDirectory(folder);
      if (auto* name = picker->findChild<QLineEdit*>("fileNameEdit")) name->clear();
      // accept() is protected in QFileDialog, so it is called by name through the meta object.
      QMetaObject::invokeMethod(picker, "accept");
    };
  }
  QString other_;
};

TEST_F(MaintenanceTest, SetTokenTrimsAndUpdatesTheServersSubscriptions) {
  struct Case {
    QString typed;
    bool alsoSubscriptions;
    QString stored;
    QString a, b;
  };
  // The rows run in order on one configuration, so each starts from what the row before left. Row
  // two leaves the box unticked: the server gets "second" while a and b keep "new-token" from row
  // one. Row three clears all three tokens with an empty entry.
  const Case cases[] = {
      {"  new-token \n", true, "new-token", "new-token", "new-token"},
      {"second", false, "second", "new-token", "new-token"},
      {"", true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed.toStdString());
    ModalDriver modals;
    modals.then([&](QWidget* dialog) {
      EXPECT_EQ(dialog->windowTitle(), "Set token");
      auto* edit = dialog->findChild<QLineEdit*>("token");
      EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
      edit->setText(c.typed);
      dialog->findChild<QCheckBox*>()->setChecked(c.alsoSubscriptions);
      pressButton("OK")(dialog);
    });
    // trigger() comes back after the dialog is answered, so the handler must be queued before it,
    // and the saved file can be read right after.
    actionNamed(&window(), "Set token")->trigger();
    const QJsonObject entry = quillbeck::findServer(config(), serverUrl());
    EXPECT_EQ(entry.value("token").toString(), c.stored);
    EXPECT_EQ(entry.value("install_root").toString(), root("r1"));
    EXPECT_EQ(subToken("a"), c.a);
    EXPECT_EQ(subToken("b"), c.b);
    EXPECT_EQ(subToken("c"), "o");  // another server's subscription
  }
  ModalDriver modals;
  modals.then(pressButton("Cancel"));
  const QJsonObject before = config();
  actionNamed(&window(), "Set token")->trigger();
  EXPECT_EQ(config(), before);
}

TEST_F(MaintenanceTest, ChangeInstallRootRepointsTheServersSubscriptions) {
  const QString fresh = root("fresh");
  QDir().mkpath(fresh);
  QDir().mkpath(root("r1"));
  ModalDriver modals;
  QString question;
  // The picker comes first and the question second. The text is copied before the button is
  // pressed, while the box is still there to read.
  modals.then(pickFolder(fresh)).then([&](QWidget* box) {
    question = boxText(box);
    pressButton("Change install root")(box);
  });
  actionNamed(&window(), "Change install root")->trigger();
  EXPECT_EQ(question, "Change install root|Builds from " + displayServerUrl(serverUrl()) +
                          " will be installed under\n" + fresh +
                          "\n\n2 existing subscription(s) are repointed there. Nothing is moved: "
                          "if you already moved or copied the channel folders yourself, the next "
                          "sync reuses them; otherwise it downloads again. Files under the old "
                          "root stay until you delete them.");
  EXPECT_EQ(quillbeck::findServer(config(), serverUrl()).value("install_root").toString(), fresh);
  EXPECT_EQ(quillbeck::findSubscription(config(), "a").value("dir").toString(), fresh + "/a");
  EXPECT_EQ(quillbeck::findSubscription(config(), "c").value("dir").toString(), "/d/c");
  EXPECT_EQ(serversPage().currentServerUrl(), serverUrl());

  // The same folder written differently asks nothing and changes nothing.
  QJsonObject stored = config();
  // Stores the present root in another spelling, for example .../fresh//./ for .../fresh, both
  // naming one folder.
  quillbeck::setInstallRoot(stored, serverUrl(), fresh + "//./");
  writeConfig(stored);
  const QJsonObject before = config();
  ModalDriver again;
  again.then(pickFolder(fresh));
  actionNamed(&window(), "Change install root")->trigger();
  // No handler left means the picker did open; an empty seen means no message box followed it, as
  // pickers are not recorded there.
  EXPECT_EQ(again.pending(), 0);
  EXPECT_TRUE(again.seen.isEmpty());
  EXPECT_EQ(config(), before);
}

TEST_F(MaintenanceTest, ChangeInstallRootRefusesAFolderAnotherSubscriptionHolds) {
  const QString fresh = root("fresh");
  QDir().mkpath(fresh);
  // The other server's subscription already holds the folder "a" would get,
  // either from the start or from a change made while the question is open.
  const QJsonObject original = config();
  // Qt's JSON objects and arrays are values: changing c alters a copy, so it goes back into the
  // array and the array back into clash. Index 2 is c, the third entry written in SetUp.
  QJsonObject clash = original;
  QJsonArray subs = qbclient::configSubscriptions(clash);
  QJsonObject c = subs[2].toObject();
  c["dir"] = fresh + "/a";
  subs[2] = c;
  clash["subscriptions"] = subs;
  const QString refusal = "Change install root|'a': the folder " + fresh +
                          "/a belongs to subscription 'c' - give 'a' a folder of its own";
  for (const bool whileAsking : {false, true}) {
    SCOPED_TRACE(whileAsking ? "changed while asking" : "held from the start");
    writeConfig(whileAsking ? original : clash);
    QString warning;
    ModalDriver modals;
    modals.then(pickFolder(fresh));
    if (whileAsking) {
      modals.then([&](QWidget* box) {
        // The clash is saved before the button is pressed, so the question was put while the
        // folder was still free, and the check has to happen again on the answer.
        writeConfig(clash);
        pressButton("Change install root")(box);
      });
    }
    modals.then([&](QWidget* box) {
      warning = boxText(box);
      pressButton("OK")(box);
    });
    actionNamed(&window(), "Change install root")->trigger();
    EXPECT_EQ(modals.pending(), 0);
    EXPECT_EQ(warning, refusal);
    // In both passes the file equals clash exactly: a refusal for a also leaves b and the install
    // root as they were.
    EXPECT_EQ(config(), clash);
    EXPECT_EQ(quillbeck::findServer(config(), serverUrl()).value("install_root").toString(),
              root("r1"));
  }
}

TEST_F(MaintenanceTest, OpenFolderCreatesTheRootAndOpensIt) {
  ASSERT_FALSE(QDir(root("r1")).exists());
  // Searching page 3, the one openServers selects, keeps an action of the same text elsewhere in
  // the window from being picked.
  actionNamed(window().pages()->widget(3), "Open folder")->trigger();
  EXPECT_TRUE(QDir(root("r1")).exists());
  ASSERT_EQ(desktop_.opened.size(), 1);
  EXPECT_EQ(desktop_.opened[0], QUrl::fromLocalFile(root("r1")));
}

TEST_F(MaintenanceTest, RemoveServerCountsWhatGoesAndKeepsFilesOnDisk) {
  ModalDriver cancel;
  cancel.then(pressButton("Cancel"));
  const QJsonObject before = config();
  actionNamed(&window(), "Remove server")->trigger();
  EXPECT_EQ(cancel.seen,
            QStringList{"Remove server|Remove server " + displayServerUrl(serverUrl()) +
                        "?\n\nThis also removes 2 subscription(s) and 2 favorite(s).\n"
                        "Installed files stay on disk."});
  EXPECT_EQ(config(), before);

  ModalDriver confirm;
  confirm.then(pressButton("Remove server"));
  actionNamed(&window(), "Remove server")->trigger();
  const QJsonObject after = config();
  EXPECT_TRUE(quillbeck::findServer(after, serverUrl()).isEmpty());
  ASSERT_EQ(qbclient::configSubscriptions(after).size(), 1);
  EXPECT_EQ(serverList()->count(), 1);
  // With the team server gone the selection moves on to the one remaining, so the next trigger
  // asks about other_.
  EXPECT_EQ(serversPage().currentServerUrl(), other_);

  ModalDriver last;
  last.then(pressButton("Remove server"));
  actionNamed(&window(), "Remove server")->trigger();
  // Subscription c has no launch targets, and with no favorites the message drops that part
  // instead of saying 0.
  EXPECT_EQ(last.seen, QStringList{"Remove server|Remove server " + displayServerUrl(other_) +
                                   "?\n\nThis also "
                                   "removes 1 subscription(s).\nInstalled files stay on disk."});
  EXPECT_EQ(stack("serversStack")->currentIndex(), 1);
}

// A subscription of the server comes in while the box is open (a
// reconcile, the command-line client): the box asks again with what goes
// now, and only what the person confirmed last is removed.
TEST_F(MaintenanceTest, RemoveServerRemovesWhatItAnnouncedOrAsksAgain) {
  ModalDriver driver;
  driver.then([&](QWidget* box) {
    // Saves straight to the store, past the window, so the open box still announces 2
    // subscriptions when its button is pressed.
    ASSERT_TRUE(quillbeck::ConfigStore().update([&](quillbeck::Config& config) {
      quillbeck::Subscription added;
      added.name = "assigned";
      added.server = serverUrl();
      added.channel = "assigned";
      added.dir = root("r1") + "/assigned";
      added.managed = true;
      config.subscriptions.append(added);
      return true;
    }));
    pressButton("Remove server")(box);
  });
  driver.then(pressButton("Remove server"));
  actionNamed(&window(), "Remove server")->trigger();
  const QString asked = "Remove server|Remove server " + displayServerUrl(serverUrl()) +
                        "?\n\nThis also removes %1 subscription(s) and 2 favorite(s).\n"
                        "Installed files stay on disk.";
  // The added subscription raises 2 to 3; it brings no launch targets, so the favorites stay at 2.
  EXPECT_EQ(driver.seen, QStringList({asked.arg(2), asked.arg(3)}));
  const QJsonObject after = config();
  EXPECT_TRUE(quillbeck::findServer(after, serverUrl()).isEmpty());
  EXPECT_TRUE(quillbeck::findSubscription(after, "assigned").isEmpty());
  // Of four subscriptions a, b and assigned go, and c stays.
  EXPECT_EQ(qbclient::configSubscriptions(after).size(), 1);
}

}  // namespace
}  // namespace servertest
