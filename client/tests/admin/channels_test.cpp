// The Channels tab against the real server: order, icons and pages of the
// channels, the people who get a channel, and the create, promote,
// visibility and delete actions.
#include <QAction>
#include <QDialog>
#include <QLineEdit>
#include <QRadioButton>
#include <atomic>

#include "admin/admin_page.h"
#include "admin_fixture.h"

namespace qbadmin {
namespace {

// The text of the channel page's row whose title is given.
QString rowText(const MainWindow& window, const QString& title) {
  // The match takes in the closing bold tag, so a longer title that only starts with the given
  // words does not count, and neither does the title further inside a row's text. The first match
  // wins.
  for (const QString& text : labelTexts(recordPage<ChannelsTab>(window)))
    if (text.startsWith("<b>" + title + "</b>")) return text;
  // A null QString compares equal to "", so a test can check that a row is absent by expecting an
  // empty text.
  return {};
}

// The line is found by its fixed prefix, not by its place on the page. Without such a line the
// result is empty, so a check that some words are absent also holds when no channel page is shown.
QString summaryLine(const MainWindow& window) {
  for (const QString& text : labelTexts(recordPage<ChannelsTab>(window)))
    if (text.startsWith("Current build: ")) return text;
  return {};
}

// Picks the channel's row and waits for its page. The result is false when no row has the name or
// when settle() fails. The match is on the whole name and on case, because one test lists both qa
// and QA.
bool select(MainWindow& window, const QString& channel) {
  const QList<QListWidgetItem*> found = recordList<ChannelsTab>(window)->findItems(
      channel, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (found.isEmpty()) return false;
  // Qt signals a change of the current item only when it does change, so picking the row that is
  // already current does not by itself start a rebuild.
  recordList<ChannelsTab>(window)->setCurrentItem(found.first());
  // The page is built once its look-ups are in.
  const bool settled = settle();
  // Objects given to deleteLater() stay findable until their DeferredDelete event is handled.
  // Sending those events here keeps labels of a replaced page out of the searches the tests make
  // next. It is done even when settling failed.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return settled;
}

// Actions are known by their exact label. The visibility action is labelled by what it would do,
// "Make public" or "Make private", so finding it under one label also tells which state the
// toolbar believes the channel is in. The result is null when no action has the label.
QAction* toolbarAction(QToolBar* bar, const QString& text) {
  for (QAction* action : bar->actions())
    if (action->text() == text) return action;
  return nullptr;
}

// Adds two shortcuts past the user interface to the admin fixture: one changes the server's state,
// the other reads it back. A window that is already open learns of such a change only when it
// reads again, which is why tests that post late reload the tab.
class Channels : public AdminTest {
 protected:
  // Any status but 200 is a failure that shows the path and the answer. A fatal assertion in a
  // helper leaves only the helper, so the calling test still runs on.
  void post(const std::string& path, const std::string& body = "") {
    const auto r = team_.call("POST", path, body);
    ASSERT_EQ(r.status, 200) << path << ": " << r.body;
  }
  // The status is not looked at. If the answer is no JSON object the result is an empty one, whose
  // missing values read as "" and false.
  QJsonObject channel(const std::string& name) {
    return QJsonDocument::fromJson(
               QByteArray::fromStdString(team_.call("GET", "/api/channels/" + name).body))
        .object();
  }
};

// The three channels differ in each respect the list shows: gamma is only registered and private,
// Beta has a whole-file build, alpha was pushed as Varn. They are made in the order gamma, Beta,
// alpha, and plain byte order would put Beta first, so the expected alpha, Beta, gamma can only
// come from sorting without regard to case.
TEST_F(Channels, ListOrderIconsAndSummaryLines) {
  post("/api/channels/gamma");
  team_.publish("Beta", "b-7", {{"a.txt", "hello"}});
  qbtest::TempDir folder("qbvarnbuild");
  qbtest::writeFile(folder / "bin/game.exe", "varn bytes");
  team_.pushVarn("alpha", folder.path());
  post("/api/channels/alpha/public?value=true");
  post("/api/channels/Beta/public?value=true");
  // The server records no build id for a Varn channel that was only registered.
  const QString alphaBuild = channel("alpha").value("build").toString();
  // The expected text follows what the server reports, so the summary is checked whether or not
  // the push recorded a build id.
  const QString alphaCurrent = alphaBuild.isEmpty() ? QStringLiteral("(no build yet)") : alphaBuild;

  auto window = adminWindow();
  QListWidget* list = recordList<ChannelsTab>(*window);
  EXPECT_EQ(itemTexts(list), QStringList({"alpha", "Beta", "gamma"}));
  // The first row is current right after opening, without any click.
  EXPECT_EQ(list->currentRow(), 0);
  for (int i = 0; i < list->count(); ++i) {
    const QListWidgetItem* item = list->item(i);
    SCOPED_TRACE(item->text().toStdString());
    EXPECT_EQ(item->data(Qt::UserRole).toString(), item->text());
    EXPECT_EQ(iconHasInk(item->icon()), item->text() != "gamma");  // globe for public ones
    // Private gamma has an icon too, only one with nothing drawn on it, so "no globe" must not be
    // tested as "no icon".
    EXPECT_FALSE(item->icon().isNull());
    EXPECT_FALSE(item->data(Qt::UserRole + 3).value<QIcon>().isNull());  // engine badge
  }
  // Each row's page is that channel's.
  for (const QString& name : itemTexts(list)) {
    SCOPED_TRACE(name.toStdString());
    ASSERT_TRUE(select(*window, name));
    const QLabel* title = recordPage<ChannelsTab>(*window)->findChild<QLabel*>("pageTitle");
    // A fatal check, because the next line dereferences the label.
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), name);
  }

  struct Case {
    QString channel;
    QString summary;
    QString visibility;
  };
  // The link names the state it leads to, not the present one: private gamma offers public:true
  // and public alpha public:false. Beta's visibility text is left empty, which skips that
  // comparison, since alpha already covers the wording for a public channel.
  const std::vector<Case> cases = {
      {"gamma", "Current build: (no build yet)  ·  Private  ·  Wendle (files)",
       "<b>Visibility</b> — Currently private. Public channels are readable without a token. "
       "<a href='public:true' style='color:#35b6d4;text-decoration:none'>Make public</a>"},
      {"alpha",
       "Current build: " + alphaCurrent + "  ·  Public — readable without a token  ·  Varn (delta)",
       "<b>Visibility</b> — Currently public. Public channels are readable without a token. "
       "<a href='public:false' style='color:#35b6d4;text-decoration:none'>Make private</a>"},
      {"Beta", "Current build: b-7  ·  Public — readable without a token  ·  Wendle (files)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel.toStdString());
    ASSERT_TRUE(select(*window, c.channel));
    EXPECT_EQ(summaryLine(*window), c.summary);
    if (!c.visibility.isEmpty()) {
      EXPECT_EQ(rowText(*window, "Visibility"), c.visibility);
    }
    const QLabel* title = recordPage<ChannelsTab>(*window)->findChild<QLabel*>("pageTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), c.channel);
    // A Varn channel gets its builds from quillbeck-varn push, not by promotion.
    QStringList actions{
        "Launch targets…", "Promote build…", c.channel == "gamma" ? "Make public" : "Make private",
        "Assign groups…",  "Assign users…",  "Assign publishers…",
        "Delete"};
    // Leaves six of the seven labels for alpha. The whole list is compared, so the order on the
    // toolbar counts as well.
    if (c.channel == "alpha") actions.removeAll("Promote build…");
    EXPECT_EQ(actionTexts(recordToolbar<ChannelsTab>(*window)), actions);
  }
}

// A whole-file build promoted into a Varn channel would turn it into a
// whole-file channel: the Varn channel's page, its toolbar and the Builds
// tab's dialog offer no promotion there.
TEST_F(Channels, AVarnChannelIsNotOfferedForPromotion) {
  // One whole-file channel and one Varn channel, so each place is checked both for what it offers
  // and for what it leaves out.
  team_.publish("qa", "b-1", {{"a.txt", "1"}});
  qbtest::TempDir folder("qbvarnbuild");
  qbtest::writeFile(folder / "bin/game.exe", "varn bytes");
  team_.pushVarn("alpha", folder.path());
  auto window = adminWindow();

  ASSERT_TRUE(select(*window, "alpha"));
  EXPECT_EQ(rowText(*window, "Promote a build"), "");
  EXPECT_EQ(rowText(*window, "Publish a build"),
            "<b>Publish a build</b> — Builds of a Varn channel are pushed with quillbeck-varn "
            "push; subscribers get each push on their next sync.");
  EXPECT_EQ(toolbarAction(recordToolbar<ChannelsTab>(*window), "Promote build…"), nullptr);
  // A promote link that reaches the page anyway opens nothing.
  followLink<ChannelsTab>(*window, "alpha", "promote", "public:true");
  // A dialog opened by the link would be the active modal widget once things have settled.
  ASSERT_TRUE(settle());
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  EXPECT_EQ(channel("alpha").value("engine").toString(), "varn");
  ASSERT_TRUE(select(*window, "qa"));
  // The counter-check: the same label is found for qa, so the null result for alpha is not due to
  // a wrong label.
  EXPECT_NE(toolbarAction(recordToolbar<ChannelsTab>(*window), "Promote build…"), nullptr);

  // The Builds tab offers the whole-file channels only.
  clickAdminTab(*window, 1);
  ASSERT_TRUE(reloadTab<BuildsTab>(*window));
  QStringList offered;
  // The handler is registered before the action that opens the dialog. It copies the rows out,
  // because they are compared after the dialog has been cancelled.
  onModal([&](QWidget* modal) {
    offered = itemTexts(modal->findChild<QListWidget*>());
    clickButton(modal, "Cancel");
  });
  triggerAction<BuildsTab>(*window, "Promote…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(offered, QStringList{"qa"});
}

// A channel that became a Varn channel after the list was read: the server
// refuses the promotion, its words are shown, and the page shows the
// channel as it is now.
TEST_F(Channels, TheServersRefusalOfAPromotionIsShown) {
  // Switches the scripted channel list from "wendle" to "varn" once a promotion has arrived. It is
  // set in the listener's callback and read in the test body, so it is atomic in case the two run
  // on different threads.
  std::atomic<bool> promoted{false};
  // Scripted answers take the place of the fixture's server here, so that the channel changes its
  // engine at exactly the moment the promotion comes in.
  qbclient::TestListener server([&](const std::string& request) {
    // A starts-with test on the raw request. The space that ends most of the patterns is the one
    // before the HTTP version: with it "GET /api/channels " does not also catch "GET
    // /api/channels/beta".
    const auto is = [&](const char* line) { return request.rfind(line, 0) == 0; };
    if (is("POST /api/channels/beta/promote")) {
      // Set before the refusal is sent, so any list read that follows the refusal already gets the
      // Varn answer.
      promoted = true;
      return qbclient::TestListener::answer(
          409, R"({"error":"'beta' is a Varn channel - publish it with quillbeck-varn push"})");
    }
    if (is("GET /api/channels ")) {
      return qbclient::TestListener::answer(
          200, std::string(R"({"schema_version":1,"channels":[{"channel":"beta","engine":")") +
                   (promoted ? "varn" : "wendle") + R"(","build":"","public":false}]})");
    }
    // This answer says "wendle" for the whole test. The "Varn (delta)" expected at the end can
    // therefore only come from the channel list being read again.
    if (is("GET /api/channels/beta ")) {
      return qbclient::TestListener::answer(
          200, R"({"engine":"wendle","build":"","public":false,"etag":"v1"})");
    }
    // One build is needed for the dialog to open with a row to pick; a server without builds gives
    // a message box instead, as the promotion test further down shows.
    if (is("GET /api/builds ")) {
      return qbclient::TestListener::answer(
          200,
          R"({"schema_version":1,"builds":[{"build":"b-1","created_at":"2024-05-01T10:00:00Z",)"
          R"("file_count":1,"total_size":1,"channels":[]}]})");
    }
    if (is("GET /api/me ")) {
      return qbclient::TestListener::answer(
          200, R"({"name":"root","role":"admin","groups":[],"channels":[]})");
    }
    if (is("GET /api/groups")) return qbclient::TestListener::answer(200, R"({"groups":[]})");
    if (is("GET /api/users")) return qbclient::TestListener::answer(200, R"({"users":[]})");
    return qbclient::TestListener::answer(404, R"({"error":"not here"})");
  });
  auto window = adminWindow();
  // The window opens on the fixture's server and is then pointed at the listener; the refresh
  // reads the channel list from there.
  window->page<AdminPage>()->chooseServer(q(server.url()));
  window->page<AdminPage>()->tab<ChannelsTab>()->refresh();
  ASSERT_TRUE(settle());
  ASSERT_TRUE(select(*window, "beta"));
  ASSERT_NE(toolbarAction(recordToolbar<ChannelsTab>(*window), "Promote build…"), nullptr);
  QString refusal;
  // The handler for the refusal box is registered inside the one for the dialog and before Promote
  // is pressed, since that press is what brings the box up.
  onModal([&](QWidget* modal) {
    modal->findChild<QListWidget*>()->setCurrentRow(0);
    onModal(
        [&](QWidget* box) {
          refusal = box->windowTitle() + "|" + qobject_cast<QMessageBox*>(box)->text();
          qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        },
        modal);
    clickButton(modal, "Promote");
  });
  followLink<ChannelsTab>(*window, "beta", "promote");
  ASSERT_TRUE(settle());
  // Shows that the request did go out, so the refusal is the server's answer and not a check made
  // in the console.
  EXPECT_TRUE(promoted);
  EXPECT_EQ(refusal,
            "Promote a build|Promote a build failed: 'beta' is a Varn channel - publish it with "
            "quillbeck-varn push");
  // The list was read again: beta shows as the Varn channel it is.
  ASSERT_TRUE(select(*window, "beta"));
  EXPECT_EQ(toolbarAction(recordToolbar<ChannelsTab>(*window), "Promote build…"), nullptr);
  EXPECT_EQ(summaryLine(*window), "Current build: (no build yet)  ·  Private  ·  Varn (delta)");
}

TEST_F(Channels, WhoGetsAChannelAndItsLaunchTargets) {
  // The two names differ only in case, and each has its own group and its own publisher. A look-up
  // that ignored case would show others or pub2 on the page of qa.
  post("/api/channels/qa");
  post("/api/channels/QA");
  post("/api/groups/testers");
  post("/api/groups/others");
  post("/api/groups/testers/channels?channel=qa");
  post("/api/groups/others/channels?channel=QA");
  team_.token("mem", "member");
  team_.token("pub", "publisher");
  team_.token("pub2", "publisher");
  post("/api/users/mem/channels?channel=qa");
  // pub is made a publisher of qa and is also assigned to it directly, so the name has to appear
  // in both rows. pub2 is only a publisher of QA and must not turn up among the subscribers.
  post("/api/users/pub/role?value=publisher&channels=qa");
  post("/api/users/pub/channels?channel=qa");
  post("/api/users/pub2/role?value=publisher&channels=QA");
  // The first label holds markup, so the page must escape it to show it as text. Only the first
  // target has arguments, and the primary one is the second, so a star simply put on the first row
  // would be noticed.
  post(
      "/api/channels/qa/launch",
      R"({"launch_targets":[{"label":"<i>Run</i>","exe":"bin/game.exe","args":"-fast --x","primary":false},)"
      R"({"label":"Tool","exe":"tools/t.sh","args":"","primary":true}]})");

  auto window = adminWindow();
  ASSERT_TRUE(select(*window, "qa"));
  EXPECT_EQ(rowText(*window, "Subscribers (groups)"),
            "<b>Subscribers (groups)</b> — Members of testers auto-subscribe. <a href='groups' "
            "style='color:#35b6d4;text-decoration:none'>Assign groups…</a>");
  // The order of the directly assigned users is left open, so both orders pass.
  const QString users = rowText(*window, "Subscribers (users)");
  EXPECT_TRUE(users.contains("Assigned directly: mem, pub.") ||
              users.contains("Assigned directly: pub, mem."))
      << users.toStdString();
  // The full stop right after pub ends the list of names, so a further publisher such as pub2
  // would break the match. What follows it in the row is not compared.
  EXPECT_TRUE(rowText(*window, "Publishers")
                  .startsWith("<b>Publishers</b> — May push and promote (besides admins): pub."));
  EXPECT_EQ(rowText(*window, "Promote a build"),
            "<b>Promote a build</b> — Point this channel at a build; subscribers move to it on "
            "their next sync. <a href='promote' style='color:#35b6d4;text-decoration:none'>"
            "Promote…</a>");
  EXPECT_EQ(rowText(*window, "Delete"),
            "<b>Delete</b> — Remove this channel; its builds stay on the server. <a href='delete' "
            "style='color:#35b6d4;text-decoration:none'>Delete</a>");
  const QString targets = rowText(*window, "Launch targets");
  // Compared in full: the escaped label, the hollow bullet for an ordinary target and the star for
  // the primary one. Tool has empty arguments, so its line ends after the path, without a second
  // grey span.
  EXPECT_EQ(
      targets,
      "<b>Launch targets</b> — what subscribers can run after syncing (they can add their "
      "own, but not edit yours). <a href='launch' "
      "style='color:#35b6d4;text-decoration:none'>Configure…</a>"
      "<br>&nbsp;&nbsp;<span style='color:#8fa3bf'>&#9702;</span> <b>&lt;i&gt;Run&lt;/i&gt;</b>"
      " &nbsp;<span style='color:#8fa3bf;font-family:Consolas,monospace'>bin/game.exe</span>"
      " <span style='color:#8fa3bf;font-family:Consolas,monospace'>-fast --x</span>"
      "<br>&nbsp;&nbsp;<span style='color:#35b6d4'>&#9733;</span> <b>Tool</b>"
      " &nbsp;<span style='color:#8fa3bf;font-family:Consolas,monospace'>tools/t.sh</span>"
      "<br>&nbsp;&nbsp;<span style='color:#8fa3bf'>&#9733; = the one-click Run target</span>");

  // The other spelling of the name gets nobody from qa.
  ASSERT_TRUE(select(*window, "QA"));
  EXPECT_TRUE(
      rowText(*window, "Subscribers (groups)").contains("Members of others auto-subscribe."));
  EXPECT_TRUE(rowText(*window, "Subscribers (users)").contains("No user is assigned directly."));
  EXPECT_TRUE(
      rowText(*window, "Publishers").contains("May push and promote (besides admins): pub2."));
  EXPECT_TRUE(
      rowText(*window, "Launch targets").contains("None set yet — subscribers see no Run button."));
  // The line that explains the star belongs only to a page that has targets.
  EXPECT_FALSE(rowText(*window, "Launch targets").contains("one-click"));
}

TEST_F(Channels, EmptyServerAndTheNobodyTexts) {
  auto window = adminWindow();
  EXPECT_EQ(recordList<ChannelsTab>(*window)->count(), 0);
  EXPECT_TRUE(
      labelTexts(recordPage<ChannelsTab>(*window)).contains("No channels yet — Create channel."));
  // Seven is the number of actions of a whole-file channel, from "Launch targets…" to "Delete".
  // With no channel to act on they are all present but disabled; once solo exists they are all
  // enabled.
  EXPECT_EQ(actionsEnabled(recordToolbar<ChannelsTab>(*window)), std::vector<bool>(7, false));

  post("/api/channels/solo");
  // The window read the list while the server was empty, so it has to read again to see solo.
  ASSERT_TRUE(reloadTab<ChannelsTab>(*window));
  EXPECT_EQ(rowText(*window, "Subscribers (groups)"),
            "<b>Subscribers (groups)</b> — No group gets this channel yet. <a href='groups' "
            "style='color:#35b6d4;text-decoration:none'>Assign groups…</a>");
  EXPECT_TRUE(rowText(*window, "Publishers").contains("Only admins may push here so far."));
  EXPECT_EQ(actionsEnabled(recordToolbar<ChannelsTab>(*window)), std::vector<bool>(7, true));
}

TEST_F(Channels, CreateChannel) {
  // With a delay of 0 the proxy serves only to record. The window's server list gets the proxy's
  // address instead of the server's, so the requests the window makes can be read back from
  // requestLines().
  qbdesktop::DelayingProxy recorder(portOf(team_.url()), 0);
  writeServers({{q(recorder.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  // Runs the whole dialog once: opens it, checks its defaults, fills it in and presses Create.
  // When expectBox is given, a second handler takes the text of the message box; otherwise boxText
  // stays empty and must equal the empty default.
  const auto create = [&](const QString& name, bool varn, const QString& expectBox = {}) {
    QString boxText;
    onModal([&](QWidget* modal) {
      auto* dialog = qobject_cast<QDialog*>(modal);
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->windowTitle(), "Create channel");
      auto* edit = dialog->findChild<QLineEdit*>();
      EXPECT_EQ(edit->placeholderText(), "e.g. nightly, qa, latest");
      edit->setText(name);
      const QList<QRadioButton*> radios = dialog->findChildren<QRadioButton*>();
      ASSERT_EQ(radios.size(), 2);
      EXPECT_TRUE(radios[0]->isChecked());
      EXPECT_EQ(radios[0]->text(), "Wendle (files) - full-file transfer, the default");
      EXPECT_EQ(radios[1]->text(), "Varn (delta) - chunk-level delta downloads");
      // Radio buttons under one parent exclude each other, so checking the wanted one also clears
      // the default.
      radios[varn ? 1 : 0]->setChecked(true);
      if (!expectBox.isEmpty()) {
        onModal(
            [&](QWidget* box) {
              boxText = qobject_cast<QMessageBox*>(box)->text();
              qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
            },
            dialog);
      }
      EXPECT_TRUE(clickButton(dialog, "Create"));
    });
    QAbstractButton* button = nullptr;
    for (QPushButton* b : window->findChildren<QPushButton*>())
      if (b->text() == "+ Create channel") button = b;
    button->click();
    ASSERT_TRUE(settle());
    EXPECT_EQ(boxText, expectBox);
  };
  // Only the POST lines are kept, so the reads that surround each creation do not disturb the
  // comparison.
  const auto lines = [&] {
    QStringList posts;
    for (const std::string& l : recorder.requestLines())
      if (l.rfind("POST ", 0) == 0) posts << q(l);
    return posts;
  };
  // Four attempts but three requests: "  nightly  " is trimmed to nightly, while "   " trims to
  // nothing and is never sent. The last attempt is sent and refused, because the name wend is
  // taken even though the other engine is asked for.
  create("  nightly  ", true);
  create("wend", false);
  create("   ", false);
  create("wend", true, "Create channel failed: channel already exists");
  EXPECT_EQ(lines(), QStringList({"POST /api/channels/nightly?engine=varn HTTP/1.1",
                                  "POST /api/channels/wend HTTP/1.1",
                                  "POST /api/channels/wend?engine=varn HTTP/1.1"}));
  EXPECT_EQ(channel("nightly").value("engine").toString(), "varn");
  // After the refusal the selection is still on wend, the channel created last.
  EXPECT_EQ(recordList<ChannelsTab>(*window)->currentItem()->text(), "wend");
  EXPECT_EQ(itemTexts(recordList<ChannelsTab>(*window)), QStringList({"nightly", "wend"}));
}

TEST_F(Channels, PromoteABuildOntoTheChannel) {
  {
    // This window lives only in the inner block. It shows the case of a server without any build,
    // where the promote link leads to a message box and not to the dialog.
    auto window = adminWindow();
    post("/api/channels/qa");
    ASSERT_TRUE(reloadTab<ChannelsTab>(*window));
    QString text;
    onModal([&](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      EXPECT_EQ(box->windowTitle(), "Promote a build");
      text = box->text();
      box->button(QMessageBox::Ok)->click();
    });
    followLink<ChannelsTab>(*window, "qa", "promote");
    ASSERT_TRUE(settle());
    EXPECT_EQ(text, "No finalized builds on this server yet — push one first.");
  }
  // The sizes are picked for their display: 1536 bytes are 1.5 times 1024 and read "1.5 KB", while
  // b-3 has 5 + 0 bytes in two files and reads "5 B", its empty file being counted.
  team_.publish("qa", "b-1", {{"a.txt", std::string(1536, 'x')}});
  team_.publish("beta", "b-3", {{"a.txt", "12345"}, {"b.txt", ""}});
  // Puts b-3 on a second channel, so that its row has to list two names after the arrow.
  pointAt("nightly", "b-3");
  team_.publish("scratch", "b-2", {{"a.txt", "z"}});
  // Moves scratch off b-2, so that b-2 is on no channel when it is disabled and its row shows no
  // arrow.
  pointAt("scratch", "b-1");
  post("/api/builds/b-2/disabled?value=true");
  post("/api/channels/empty");
  // The creation times and the order of the channel names are the server's, so the expected rows
  // are built from its own answer.
  const QJsonArray builds =
      QJsonDocument::fromJson(QByteArray::fromStdString(team_.call("GET", "/api/builds").body))
          .object()
          .value("builds")
          .toArray();
  QMap<QString, QString> created;
  QMap<QString, QStringList> channelsOf;
  for (const QJsonValue& b : builds) {
    created[b.toObject().value("build").toString()] = b.toObject().value("created_at").toString();
    channelsOf[b.toObject().value("build").toString()] =
        QVariant(b.toObject().value("channels").toVariant()).toStringList();
  }

  auto window = adminWindow();
  ASSERT_TRUE(select(*window, "qa"));
  QStringList texts;
  std::vector<bool> enabled;
  // Starts at -2 because Qt uses -1 for "no current row"; a handler that never ran thus cannot
  // pass for a dialog without a selection.
  int currentRow = -2;
  onModal([&](QWidget* modal) {
    auto* dialog = qobject_cast<QDialog*>(modal);
    EXPECT_EQ(dialog->windowTitle(), "Promote a build");
    EXPECT_TRUE(labelTexts(dialog).contains(
        "Point <b>qa</b> at a finished build. Subscribers move to it on their next sync."));
    auto* list = dialog->findChild<QListWidget*>();
    texts = itemTexts(list);
    for (int i = 0; i < list->count(); ++i)
      enabled.push_back(list->item(i)->flags() & Qt::ItemIsEnabled);
    // Read before the next line changes it: this is the row the dialog selected by itself.
    currentRow = list->currentRow();
    list->setCurrentRow(0);  // b-3
    clickButton(dialog, "Promote");
  });
  followLink<ChannelsTab>(*window, "qa", "promote");
  ASSERT_TRUE(settle());
  // The builds were published as b-1, b-3, b-2 but are listed b-3, b-2, b-1. b-1 is on scratch as
  // well, yet its row has only the mark for the current build: on the row of the channel's own
  // build the mark takes the place of the list of channels.
  EXPECT_EQ(texts,
            QStringList({"b-3   ·   " + created["b-3"] + "   ·   2 files   ·   5 B   → " +
                             channelsOf["b-3"].join(", "),
                         "b-2   ·   " + created["b-2"] + "   ·   1 files   ·   1 B   (disabled)",
                         "b-1   ·   " + created["b-1"] +
                             "   ·   1 files   ·   1.5 KB   — current on this channel"}));
  EXPECT_EQ(enabled, std::vector<bool>({true, false, true}));
  // Row 2 is b-1, the build qa pointed at when the dialog opened.
  EXPECT_EQ(currentRow, 2);
  EXPECT_EQ(channel("qa").value("build").toString(), "b-3");
  // 22 characters reach just past the dot: 15 for "Current build: ", 3 for the id, 2 spaces, the
  // dot and one more space. Visibility and engine are left out of this check.
  EXPECT_EQ(summaryLine(*window).left(22), "Current build: b-3  · ");

  // No current build: nothing is preselected and Promote sends nothing.
  onModal([&](QWidget* modal) {
    auto* list = modal->findChild<QListWidget*>();
    EXPECT_EQ(list->currentRow(), -1);
    clickButton(modal, "Promote");
  });
  followLink<ChannelsTab>(*window, "empty", "promote");
  ASSERT_TRUE(settle());
  EXPECT_EQ(channel("empty").value("build").toString(), "");
  // A disabled build cannot be chosen; promoting it is refused by the server.
  onModal([&](QWidget* modal) {
    // Row 1 is b-2, the row found disabled above. What counts is the outcome: the channel still
    // has no build.
    modal->findChild<QListWidget*>()->setCurrentRow(1);
    clickButton(modal, "Promote");
  });
  followLink<ChannelsTab>(*window, "empty", "promote");
  ASSERT_TRUE(settle());
  EXPECT_EQ(channel("empty").value("build").toString(), "");
}

TEST_F(Channels, VisibilityAndDelete) {
  post("/api/channels/alpha");
  post("/api/channels/qa");
  post("/api/groups/testers");
  post("/api/groups/testers/channels?channel=qa");
  // Used only to record, with no delay, so that the test can count what each press and link sends.
  qbdesktop::DelayingProxy recorder(portOf(team_.url()), 0);
  writeServers({{q(recorder.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  ASSERT_TRUE(select(*window, "qa"));

  followLink<ChannelsTab>(*window, "qa", "public:true");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(channel("qa").value("public").toBool());
  EXPECT_EQ(recordList<ChannelsTab>(*window)->currentItem()->text(),
            "qa");  // kept selected
  EXPECT_TRUE(iconHasInk(recordList<ChannelsTab>(*window)->currentItem()->icon()));
  EXPECT_TRUE(summaryLine(*window).contains("Public — readable without a token"));
  QAction* makePrivate = toolbarAction(recordToolbar<ChannelsTab>(*window), "Make private");
  ASSERT_NE(makePrivate, nullptr);
  // A second quick press, before the list is read again, sends nothing: it
  // would name the version the first press replaced.
  {
    // Nothing settles between the two presses, so the second one meets the toolbar as it was
    // before the list was read again. The watch must see no box at all, and the enclosing block
    // ends it before the handlers for the delete question are set.
    BoxWatch quick(true);
    makePrivate->trigger();
    makePrivate->trigger();
    ASSERT_TRUE(settle());
    EXPECT_EQ(quick.seen, QStringList());
  }
  EXPECT_FALSE(channel("qa").value("public").toBool());
  int sent = 0;
  // The space at the end closes the request target, and each matching line adds 1, so the sum is
  // the number of times the change was sent.
  for (const std::string& line : recorder.requestLines())
    sent += line.rfind("POST /api/channels/qa/public?value=false ", 0) == 0;
  EXPECT_EQ(sent, 1);
  EXPECT_NE(toolbarAction(recordToolbar<ChannelsTab>(*window), "Make public"), nullptr);

  // An unknown link does nothing.
  const std::size_t before = recorder.requestLines().size();
  // The first link has a value that is neither true nor false, the second differs from the real
  // "delete" only in its capital letter. The total of all requests is compared, so not even a
  // reload may follow.
  followLink<ChannelsTab>(*window, "qa", "public:maybe", "delete");
  ASSERT_TRUE(settle());
  followLink<ChannelsTab>(*window, "qa", "Delete", "delete");
  ASSERT_TRUE(settle());
  EXPECT_EQ(recorder.requestLines().size(), before);

  // Delete asks first; Cancel keeps the channel.
  QString confirmText;
  // The first question is opened from the toolbar and cancelled; the second comes from the link on
  // the page and is confirmed. Both ways have to lead to the same question.
  onModal([&](QWidget* modal) {
    confirmText = qobject_cast<QMessageBox*>(modal)->text();
    EXPECT_EQ(modal->windowTitle(), "Delete channel");
    clickButton(modal, "Cancel");
  });
  toolbarAction(recordToolbar<ChannelsTab>(*window), "Delete")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(confirmText, "Delete channel 'qa'? Builds are kept; it is unassigned from all groups.");
  EXPECT_EQ(team_.call("GET", "/api/channels/qa").status, 200);
  onModal([&](QWidget* modal) { clickButton(modal, "Delete channel"); });
  followLink<ChannelsTab>(*window, "qa", "delete");
  ASSERT_TRUE(settle());
  EXPECT_EQ(team_.call("GET", "/api/channels/qa").status, 404);
  EXPECT_EQ(itemTexts(recordList<ChannelsTab>(*window)), QStringList({"alpha"}));
  // With the selected channel gone, the selection falls to the row that is left.
  EXPECT_EQ(recordList<ChannelsTab>(*window)->currentRow(), 0);

  // A change of visibility names the channel's version as listed: over
  // another admin's change meanwhile nothing is changed, the box says so
  // and the list shows the channel as it is now.
  struct Case {
    const char* what;
    std::string method, change;  // the other admin's, while the list shows alpha private
    QStringList listed;          // the list afterwards
    bool nowPublic;
    QString meanwhile;  // what the box says the other admin did
  };
  // The order matters: the first case puts alpha back to private at its end, while the second
  // deletes it and leaves nothing for a further case.
  const std::vector<Case> cases = {
      {"made public meanwhile",
       "POST",
       "/api/channels/alpha/public?value=true",
       {"alpha"},
       true,
       "saved it meanwhile"},
      {"deleted meanwhile", "DELETE", "/api/channels/alpha", {}, false, "deleted it meanwhile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case must start from a page that shows alpha as private.
    ASSERT_FALSE(summaryLine(*window).contains("Public"));
    BoxWatch boxes(true);
    // This change bypasses the window, so its list still holds the version from before.
    ASSERT_EQ(otherAdmin(c.method, c.change).status, 200);
    // In the first case the other admin has already done just what this link asks for. It is still
    // refused, because the versions are compared and not the wanted state.
    followLink<ChannelsTab>(*window, "alpha", "public:true");
    ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
    ASSERT_TRUE(settle());
    // Each entry is the title of a box and its text, joined by "|". Comparing the whole list also
    // rules out a second box.
    EXPECT_EQ(boxes.seen,
              QStringList({"Change visibility|channel 'alpha' changed since it was read - reload "
                           "it and try again\n\nAnother admin " +
                           c.meanwhile +
                           ".\n\nNothing was changed. The list shows the channel as it is now."}));
    EXPECT_EQ(itemTexts(recordList<ChannelsTab>(*window)), c.listed);
    if (c.nowPublic) {
      EXPECT_TRUE(summaryLine(*window).contains("Public — readable without a token"));
      // Made private again over the version read now, for the next case.
      ASSERT_EQ(team_.call("POST", "/api/channels/alpha/public?value=false").status, 200);
      // Without this read the window would still hold the earlier version and show alpha as
      // public, and the next case would fail at its first check.
      ASSERT_TRUE(reloadTab<ChannelsTab>(*window));
    }
  }
}

// Promote and Delete name the version of the channel as it was when the
// dialog or the question opened: another admin's promotion or change of
// visibility meanwhile is never replaced or deleted unseen. The box says so,
// the list is read again, and asked again the action goes through.
TEST_F(Channels, PromoteAndDeleteOverAnotherAdminsChangeChangeNothing) {
  // Each build has its own part: qa starts on b-1, this console tries to promote b-2, and the
  // other admin promotes b-3. The build found on qa at the end thus tells whose promotion stood.
  team_.publish("qa", "b-1", {{"a.txt", "1"}});
  team_.publish("beta", "b-2", {{"a.txt", "2"}});
  team_.publish("scratch", "b-3", {{"a.txt", "3"}});
  auto window = adminWindow();
  ASSERT_TRUE(select(*window, "qa"));
  struct Case {
    const char* what;
    std::string change;  // the other admin's, a POST while this console asks
    // Answers the dialog or the question, after the other admin's change has been made.
    std::function<void(QWidget*)> answer;
    // title and next are the beginning and the end of the box that must appear; next tells what
    // did not happen.
    QString link, title, next;
  };
  // Finds the row by the build id kept in Qt::UserRole, so it depends neither on the order of the
  // rows nor on their wording.
  const auto pickB2 = [](QWidget* dialog) {
    auto* list = dialog->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->data(Qt::UserRole).toString() == "b-2") list->setCurrentRow(i);
    EXPECT_TRUE(clickButton(dialog, "Promote"));
  };
  const auto confirm = [](QWidget* box) { EXPECT_TRUE(clickButton(box, "Delete channel")); };
  // Both cases use the same channel, one after the other. The first leaves qa on b-3 and the
  // second changes only its visibility, so b-3 is the right build to expect after either.
  const std::vector<Case> cases = {
      {"promote over a promotion", "/api/channels/qa/promote?build=b-3", pickB2, "promote",
       "Promote a build", "Nothing was promoted. The tab shows the channel as it is now."},
      {"delete over a change of visibility", "/api/channels/qa/public?value=true", confirm,
       "delete", "Delete channel", "Nothing was deleted. The list shows the channel as it is now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoxWatch boxes(true);
    // The other admin's change is made from inside the handler, when the dialog is already open
    // and before it is answered. That places it after the moment from which the version is taken.
    onModal([&](QWidget* modal) {
      ASSERT_EQ(otherAdmin("POST", c.change).status, 200);
      c.answer(modal);
    });
    followLink<ChannelsTab>(*window, "qa", c.link);
    ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
    ASSERT_TRUE(settle());
    // Fatal, because the checks that follow read the first entry.
    ASSERT_EQ(boxes.seen.size(), 1);
    EXPECT_TRUE(boxes.seen[0].startsWith(c.title + "|channel 'qa' changed since it was read"))
        << boxes.seen[0].toStdString();
    EXPECT_TRUE(boxes.seen[0].endsWith(c.next)) << boxes.seen[0].toStdString();
    // The other admin's change stands.
    EXPECT_EQ(channel("qa").value("build").toString(), "b-3");
  }
  EXPECT_TRUE(channel("qa").value("public").toBool());
  EXPECT_TRUE(summaryLine(*window).contains("Public"));

  // Over the channel as it is now, both go through.
  onModal(pickB2);
  followLink<ChannelsTab>(*window, "qa", "promote");
  ASSERT_TRUE(settle());
  EXPECT_EQ(channel("qa").value("build").toString(), "b-2");
  onModal(confirm);
  followLink<ChannelsTab>(*window, "qa", "delete");
  ASSERT_TRUE(settle());
  EXPECT_EQ(team_.call("GET", "/api/channels/qa").status, 404);
}

// Delete names the channel as the list shows it: a channel another admin
// deleted and made again under the name (and gave a group) after the list
// was read is not the one the person asked to delete. Nothing is deleted,
// the box says the channel changed, and the list shows the new one; asked
// again over it, Delete goes through.
TEST_F(Channels, DeleteNamesTheChannelAsListed) {
  // The first qa has a build and no group; the one made later under the same name has a group and
  // no build. The differences let the last checks tell which of the two is there.
  team_.publish("qa", "b-1", {{"a.txt", "1"}});
  post("/api/groups/testers");
  auto window = adminWindow();
  ASSERT_TRUE(select(*window, "qa"));
  // All three changes happen before the delete question is opened, unlike in the test above.
  // Reading the version only when the question opens would let the deletion through, so the
  // version has to be the listed one.
  ASSERT_EQ(otherAdmin("DELETE", "/api/channels/qa").status, 200);
  ASSERT_EQ(otherAdmin("POST", "/api/channels/qa").status, 200);
  ASSERT_EQ(otherAdmin("POST", "/api/groups/testers/channels?channel=qa").status, 200);

  BoxWatch boxes(true);
  onModal([](QWidget* box) { EXPECT_TRUE(clickButton(box, "Delete channel")); });
  followLink<ChannelsTab>(*window, "qa", "delete");
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
  ASSERT_TRUE(settle());
  // The box says "saved" and not "deleted", because a channel of that name exists again when the
  // console looks.
  EXPECT_EQ(boxes.seen,
            QStringList({"Delete channel|channel 'qa' changed since it was read - reload it and "
                         "try again\n\nAnother admin saved it meanwhile.\n\nNothing was deleted. "
                         "The list shows the channel as it is now."}));
  EXPECT_EQ(team_.call("GET", "/api/channels/qa").status, 200);
  // Deleting a channel takes it out of its groups, so finding it here shows that the new channel
  // kept its assignment. The quotes in the search keep a longer name containing qa from matching.
  EXPECT_TRUE(team_.call("GET", "/api/groups").body.find("\"qa\"") != std::string::npos);
  EXPECT_TRUE(summaryLine(*window).contains("(no build yet)"));

  // The list now holds the new channel's version, so the same question answered the same way
  // succeeds.
  onModal([](QWidget* box) { EXPECT_TRUE(clickButton(box, "Delete channel")); });
  followLink<ChannelsTab>(*window, "qa", "delete");
  ASSERT_TRUE(settle());
  EXPECT_EQ(team_.call("GET", "/api/channels/qa").status, 404);
}

TEST_F(Channels, APageRebuildGivesWayToANewerOne) {
  post("/api/channels/first");
  post("/api/channels/second");
  // Every answer is held for a while, so that a rebuild is still waiting
  // for its look-ups when the user picks another channel.
  qbdesktop::DelayingProxy slow(portOf(team_.url()), 150);
  writeServers({{q(slow.url()), q(team_.adminToken())}});
  auto window = makeWindow();
  ASSERT_TRUE(openAdmin(*window));
  // Starts from the second row, so that picking "first" below is a real change and starts a
  // rebuild; "first" heads the list.
  ASSERT_TRUE(select(*window, "second"));
  // The timer fires after 50 ms, inside the settle() of the select() below, while the answers for
  // "first" are still held back. The inner select() then picks "second" and waits for it before
  // the outer call goes on.
  QTimer::singleShot(50, [&] { select(*window, "second"); });
  select(*window, "first");  // its rebuild waits; "second" is picked meanwhile
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(recordList<ChannelsTab>(*window)->currentItem()->text(), "second");
  // Only the page of the channel now selected stands, built once.
  QStringList titles;
  // Searches for all the titles and not just one, so a page of "first" left standing, or "second"
  // built twice, would add an entry.
  for (const QLabel* label : recordPage<ChannelsTab>(*window)->findChildren<QLabel*>("pageTitle"))
    titles << label->text();
  EXPECT_EQ(titles, QStringList({"second"}));
  // Each summary line adds 1, which would also show contents that were filled into the same page
  // twice.
  int summaries = 0;
  for (const QString& text : labelTexts(recordPage<ChannelsTab>(*window)))
    summaries += text.startsWith("Current build: ");
  EXPECT_EQ(summaries, 1);
}

}  // namespace
}  // namespace qbadmin
