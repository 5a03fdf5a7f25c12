// The Builds tab against the real server: order and notes of the builds,
// the build page, promote, disable and enable, delete (refused while a
// channel points at the build), the file list and the file paths.
#include <QAction>
#include <QDialog>
#include <QPlainTextEdit>
#include <optional>

#include "admin/admin_page.h"
#include "admin_fixture.h"

namespace qbadmin {
namespace {

// Drives the Builds tab as a user would and then checks both the widgets and the server's own
// answer. Each test publishes builds through the team_ server, opens an admin window, and triggers
// toolbar actions or page links. A dialog blocks its caller, so a handler is queued with onModal
// before the step that opens it. Requests finish later, so settle() has to come before results are
// read. The two members ask the server directly, which keeps what the tab shows separate from what
// is really stored.
class Builds : public AdminTest {
 protected:
  // Asks the server afresh on each call, so a result reflects changes made a moment ago. The
  // status isn't checked: a body without a "builds" array gives an empty array.
  QJsonArray serverBuilds() {
    return QJsonDocument::fromJson(QByteArray::fromStdString(team_.call("GET", "/api/builds").body))
        .object()
        .value("builds")
        .toArray();
  }
  // An unknown id gives an empty object, from which "disabled" reads as false and "channels" as an
  // empty list.
  QJsonObject serverBuild(const QString& id) {
    for (const QJsonValue& b : serverBuilds())
      if (b.toObject().value("build").toString() == id) return b.toObject();
    return {};
  }
};

// Finds a row of the build page by its bold title and returns the whole label text, markup and
// link included. Without such a row the result is a null string, which fails a comparison with any
// expected text.
QString rowText(const MainWindow& window, const QString& title) {
  for (const QString& text : labelTexts(recordPage<BuildsTab>(window)))
    if (text.startsWith("<b>" + title + "</b>")) return text;
  return {};
}

bool select(MainWindow& window, const QString& build) {
  // Case must count, since ids may differ in it alone: "b-1" and "B-1" are different builds.
  const auto found =
      recordList<BuildsTab>(window)->findItems(build, Qt::MatchExactly | Qt::MatchCaseSensitive);
  if (found.isEmpty()) return false;
  recordList<BuildsTab>(window)->setCurrentItem(found.first());
  // Runs pending deferred deletions now. Otherwise labels of the previous build's page that are
  // waiting for deletion could still be found by the checks that follow.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return true;
}

// Looks an action up by its exact text and gives null when the toolbar has none. Callers use this
// to tell whether Enable or Disable is on offer, and must rule out null before triggering.
QAction* action(QToolBar* bar, const QString& text) {
  for (QAction* a : bar->actions())
    if (a->text() == text) return a;
  return nullptr;
}

TEST_F(Builds, OrderNotesAndPages) {
  team_.publish("qa", "b-10", {{"a.txt", "1"}});
  pointAt("nightly", "b-10");
  team_.publish("old", "b-9", {{"x", "22"}});
  ASSERT_EQ(team_.call("POST", "/api/builds/b-9/disabled?value=true").status, 200);
  // Publishing b-0 to the same channel next takes tmp away from B-1, which leaves B-1 as the build
  // without a channel.
  team_.publish("tmp", "B-1", {{"big.bin", std::string(1572864, 'b')}, {"s.txt", "s"}});
  team_.publish("tmp", "b-0", {{"z.txt", ""}});  // tmp now points at b-0

  auto window = adminWindow(1);
  QListWidget* list = recordList<BuildsTab>(*window);
  // The order is descending by character code, not by publication or by number: '9' beats '1', so
  // b-9 precedes b-10, and lowercase 'b' ranks above 'B', so B-1 comes last.
  EXPECT_EQ(itemTexts(list), QStringList({"b-9", "b-10", "b-0", "B-1"}));
  QStringList notes;
  // The note beside a build's name is kept in the item's data under Qt::UserRole + 2.
  for (int i = 0; i < list->count(); ++i) notes << list->item(i)->data(Qt::UserRole + 2).toString();
  const QJsonObject b10 = serverBuild("b-10");
  // The channel names are taken in the server's order. Requiring two of them makes sure the joined
  // note is really exercised.
  const QStringList b10Channels = b10.value("channels").toVariant().toStringList();
  ASSERT_EQ(b10Channels.size(), 2);
  // A note shows one thing, by precedence: "disabled" wins even though b-9 is on channel old, then
  // come the channels, then the size. B-1 holds 1572864 + 1 bytes, and 1572865 / 1048576 rounds to
  // 1.5 MB.
  EXPECT_EQ(notes, QStringList({"disabled", b10Channels.join(", "), "tmp", "1.5 MB"}));
  EXPECT_TRUE(list->item(0)->icon().isNull());

  // What the page must show for one selected build. The texts are compared whole, so markup and
  // spacing count too.
  struct Case {
    QString build;
    QString facts;
    QString channels;
    QString availability;
    QStringList toolbar;
  };
  // The creation time comes from the server because the test can't know it beforehand. b-9 has one
  // file of two bytes, "22", and its facts end in "Disabled"; an enabled build has no such ending.
  const std::vector<Case> cases = {
      {"b-9",
       "Created: " + serverBuild("b-9").value("created_at").toString() +
           "  ·  1 files  ·  2 B  ·  Disabled",
       "Current build on: old",
       "<b>Availability</b> — This build is disabled — hidden from clients and blocked from "
       "promotion. <a href='enable' style='color:#35b6d4;text-decoration:none'>Enable</a>",
       {"Promote…", "Enable", "Delete build"}},
      {"B-1",
       "Created: " + serverBuild("B-1").value("created_at").toString() + "  ·  2 files  ·  1.5 MB",
       "Not the current build on any channel.",
       "<b>Availability</b> — Disabling hides it from clients and blocks promotion (it stays on "
       "disk). <a href='disable' style='color:#35b6d4;text-decoration:none'>Disable</a>",
       {"Promote…", "Disable", "Delete build"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build.toStdString());
    // Stops the test if the build isn't listed, as the checks below would otherwise read the page
    // of the build selected before.
    ASSERT_TRUE(select(*window, c.build));
    const QStringList texts = labelTexts(recordPage<BuildsTab>(*window));
    EXPECT_TRUE(texts.contains(c.facts)) << texts.join("\n").toStdString();
    EXPECT_TRUE(texts.contains(c.channels));
    EXPECT_EQ(rowText(*window, "Availability"), c.availability);
    EXPECT_EQ(recordPage<BuildsTab>(*window)->findChild<QLabel*>("pageTitle")->text(), c.build);
    EXPECT_EQ(actionTexts(recordToolbar<BuildsTab>(*window)), c.toolbar);
  }
  // The loop ended on B-1, so its page is still open and counts big.bin and s.txt.
  EXPECT_EQ(rowText(*window, "Files"),
            "<b>Files</b> — 2 files in this build. <a href='files' "
            "style='color:#35b6d4;text-decoration:none'>View files…</a>");
}

// Walks b-1 through disable, enable and delete. After the setup qa points at b-3 and nightly at
// b-2, so b-1 can be deleted and b-2 can't.
TEST_F(Builds, DisableEnableAndDelete) {
  team_.publish("qa", "b-1", {{"a.txt", "1"}});
  team_.publish("qa", "b-2", {{"a.txt", "2"}});
  pointAt("nightly", "b-2");
  team_.publish("qa", "b-3", {{"a.txt", "3"}});  // b-1 is on no channel now
  auto window = adminWindow(1);
  ASSERT_TRUE(select(*window, "b-1"));

  followLink<BuildsTab>(*window, "b-1", "disable");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(serverBuild("b-1").value("disabled").toBool());
  // The selection has to survive the refresh that follows the change, or the next action would hit
  // another build.
  EXPECT_EQ(recordList<BuildsTab>(*window)->currentItem()->text(), "b-1");
  EXPECT_EQ(recordList<BuildsTab>(*window)->currentItem()->data(Qt::UserRole + 2).toString(),
            "disabled");
  EXPECT_TRUE(rowText(*window, "Availability").contains(">Enable</a>"));
  // Must stop here on null, because the next line dereferences the action.
  ASSERT_NE(action(recordToolbar<BuildsTab>(*window), "Enable"), nullptr);
  action(recordToolbar<BuildsTab>(*window), "Enable")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_FALSE(serverBuild("b-1").value("disabled").toBool());
  EXPECT_NE(action(recordToolbar<BuildsTab>(*window), "Disable"), nullptr);

  // Refused while channels point at it, in the server's words.
  ASSERT_TRUE(select(*window, "b-2"));
  QString confirm;
  QString error;
  // Two boxes follow each other: the confirmation, then the server's refusal. The handler for the
  // second is queued inside the first, before the click that sends the request.
  onModal([&](QWidget* modal) {
    confirm = qobject_cast<QMessageBox*>(modal)->text();
    onModal(
        [&](QWidget* box) {
          error = qobject_cast<QMessageBox*>(box)->text();
          qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        },
        modal);
    clickButton(modal, "Delete build");
  });
  action(recordToolbar<BuildsTab>(*window), "Delete build")->trigger();
  ASSERT_TRUE(settle());
  EXPECT_EQ(confirm,
            "Delete build 'b-2'? This removes its files from the server. It is refused while a "
            "channel still points at it — promote those channels away first.");
  EXPECT_TRUE(error.startsWith("Delete build failed: build is still on channel(s): "))
      << error.toStdString();
  EXPECT_TRUE(error.contains("nightly"));
  EXPECT_TRUE(error.endsWith(" - promote them away first"));
  // A refused delete leaves the selection and all three rows as they were.
  EXPECT_EQ(recordList<BuildsTab>(*window)->currentItem()->text(), "b-2");
  EXPECT_EQ(recordList<BuildsTab>(*window)->count(), 3);

  // Cancel sends nothing; confirming deletes and selects the first row.
  ASSERT_TRUE(select(*window, "b-1"));
  onModal([&](QWidget* modal) { clickButton(modal, "Cancel"); });
  // The page's delete link leads to the same confirmation as the toolbar button used above.
  followLink<BuildsTab>(*window, "b-1", "delete");
  ASSERT_TRUE(settle());
  EXPECT_EQ(team_.call("GET", "/api/builds/b-1").status, 200);
  onModal([&](QWidget* modal) { clickButton(modal, "Delete build"); });
  followLink<BuildsTab>(*window, "b-1", "delete");
  ASSERT_TRUE(settle());
  EXPECT_EQ(team_.call("GET", "/api/builds/b-1").status, 404);
  EXPECT_EQ(itemTexts(recordList<BuildsTab>(*window)), QStringList({"b-3", "b-2"}));
  // b-1 was the last of three rows, so its neighbour was b-2. The selection goes to the top row,
  // b-3, instead.
  EXPECT_EQ(recordList<BuildsTab>(*window)->currentRow(), 0);

  // Deleting the last build leaves the empty text and a disabled toolbar.
  for (const char* channel : {"qa", "nightly"})
    ASSERT_EQ(team_.call("DELETE", std::string("/api/channels/") + channel).status, 200);
  // The channels had to go first, since a build that a channel points at can't be deleted. Each
  // pass needs its own handler because each delete asks again.
  for (const char* id : {"b-3", "b-2"}) {
    onModal([&](QWidget* modal) { clickButton(modal, "Delete build"); });
    selectRecord<BuildsTab>(*window, id);
    triggerAction<BuildsTab>(*window, "Delete build");
    ASSERT_TRUE(settle());
  }
  EXPECT_EQ(recordList<BuildsTab>(*window)->count(), 0);
  EXPECT_TRUE(labelTexts(recordPage<BuildsTab>(*window))
                  .contains("No builds on this server yet — push one from your build pipeline."));
  // The three actions stay on the toolbar but are all disabled.
  EXPECT_EQ(actionsEnabled(recordToolbar<BuildsTab>(*window)), std::vector<bool>(3, false));
  // No selection: promote and delete do nothing.
  triggerAction<BuildsTab>(*window, "Promote…");
  ASSERT_TRUE(settle());
  triggerAction<BuildsTab>(*window, "Delete build");
  ASSERT_TRUE(settle());
}

// Covers a promotion that succeeds, one the server refuses, and one with no channel to choose.
TEST_F(Builds, PromoteBuild) {
  team_.publish("gamma", "b-1", {{"a.txt", "1"}});
  auto window = adminWindow(1);
  // These channels are created after the window opened, so the dialog can list them only if it
  // doesn't rely on what was loaded at the start.
  for (const char* name : {"Beta", "alpha"})
    ASSERT_EQ(team_.call("POST", std::string("/api/channels/") + name).status, 200);
  QStringList names;
  int current = -1;
  onModal([&](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Promote build");
    EXPECT_TRUE(
        labelTexts(modal).contains("Make build <b>b-1</b> the current build on a channel:"));
    auto* list = modal->findChild<QListWidget*>();
    names = itemTexts(list);
    current = list->currentRow();
    // Row 1 is Beta in the sorted list, a channel that doesn't have the build yet.
    list->setCurrentRow(1);
    clickButton(modal, "Promote");
  });
  action(recordToolbar<BuildsTab>(*window), "Promote…")->trigger();
  ASSERT_TRUE(settle());
  // Sorting ignores case; by character code "Beta" would come before "alpha".
  EXPECT_EQ(names, QStringList({"alpha", "Beta", "gamma"}));
  // The first channel is preselected, even though the build is already current on gamma, the
  // third.
  EXPECT_EQ(current, 0);
  const QJsonObject beta =
      QJsonDocument::fromJson(
          QByteArray::fromStdString(team_.call("GET", "/api/channels/Beta").body))
          .object();
  EXPECT_EQ(beta.value("build").toString(), "b-1");
  // Checks for Beta within the note, as the build is on gamma too and both names appear there.
  EXPECT_TRUE(recordList<BuildsTab>(*window)
                  ->currentItem()
                  ->data(Qt::UserRole + 2)
                  .toString()
                  .contains("Beta"));

  // A disabled build is refused by the server, in its words.
  ASSERT_EQ(team_.call("POST", "/api/builds/b-1/disabled?value=true").status, 200);
  // The build was disabled directly on the server and the tab wasn't reloaded, so the refusal has
  // to come from the request itself.
  QString error;
  onModal([&](QWidget* modal) {
    modal->findChild<QListWidget*>()->setCurrentRow(0);
    onModal(
        [&](QWidget* box) {
          error = qobject_cast<QMessageBox*>(box)->text();
          qobject_cast<QMessageBox*>(box)->button(QMessageBox::Ok)->click();
        },
        modal);
    clickButton(modal, "Promote");
  });
  triggerAction<BuildsTab>(*window, "Promote…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(error, "Promote build failed: build is disabled and cannot be promoted");

  // A server without channels: an information box and no dialog.
  for (const char* name : {"alpha", "Beta", "gamma"})
    ASSERT_EQ(team_.call("DELETE", std::string("/api/channels/") + name).status, 200);
  QString info;
  onModal([&](QWidget* modal) {
    info = qobject_cast<QMessageBox*>(modal)->text();
    qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
  });
  triggerAction<BuildsTab>(*window, "Promote…");
  ASSERT_TRUE(settle());
  EXPECT_EQ(info,
            "No whole-file channels on this server yet — create one in the Channels tab first. "
            "Varn channels get their builds from quillbeck-varn push.");
}

// The promotion names the version of the chosen channel as the dialog read
// it: a build another admin promoted there while the dialog was up stays,
// the box says so, and the tab shows the builds as they are now. Asked
// again, the promotion goes through.
TEST_F(Builds, APromotionOverAnotherAdminsPromotionChangesNothing) {
  // Three builds on three channels: b-2 is the one to promote, alpha the contested channel, and
  // b-3 what the other admin puts there.
  team_.publish("alpha", "b-1", {{"a.txt", "1"}});
  team_.publish("beta", "b-2", {{"a.txt", "2"}});
  team_.publish("scratch", "b-3", {{"a.txt", "3"}});
  auto window = adminWindow(1);
  ASSERT_TRUE(select(*window, "b-2"));
  // Picks the channel by name, so the result doesn't depend on the sort order. The lambda returns
  // void because the ASSERT macros need that; a failed one leaves only the lambda, before the
  // click.
  const auto pickAlpha = [](QWidget* dialog) {
    auto* list = dialog->findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    const auto found = list->findItems("alpha", Qt::MatchExactly);
    ASSERT_EQ(found.size(), 1);
    list->setCurrentItem(found.first());
    EXPECT_TRUE(clickButton(dialog, "Promote"));
  };
  BoxWatch boxes(true);
  onModal([&](QWidget* dialog) {
    // The timing matters: the dialog has already read alpha, and Promote isn't clicked yet. Done
    // before the dialog opened, this change would be part of what it read and there would be no
    // conflict.
    ASSERT_EQ(otherAdmin("POST", "/api/channels/alpha/promote?build=b-3").status, 200);
    pickAlpha(dialog);
  });
  triggerAction<BuildsTab>(*window, "Promote…");
  // Waits for the box itself first, then for the refresh that follows it, since the checks below
  // read the reloaded list.
  ASSERT_TRUE(qbdesktop::waitFor([&] { return boxes.boxed; }, 20000));
  ASSERT_TRUE(settle());
  ASSERT_EQ(boxes.seen.size(), 1);
  EXPECT_EQ(boxes.seen[0],
            "Promote build|channel 'alpha' changed since it was read - reload it and try "
            "again\n\nAnother admin saved it meanwhile.\n\nNothing was promoted. The tab "
            "shows the builds as they are now.");
  // The other admin's promotion stands, and the list shows it.
  EXPECT_EQ(serverBuild("b-3").value("channels").toArray(), QJsonArray({"alpha", "scratch"}));
  // Reads a build's note from the list as shown now; a build that isn't listed gives a null
  // string.
  const auto note = [&](const QString& build) {
    const auto found = recordList<BuildsTab>(*window)->findItems(build, Qt::MatchExactly);
    return found.isEmpty() ? QString() : found.first()->data(Qt::UserRole + 2).toString();
  };
  EXPECT_EQ(note("b-3"), "alpha, scratch");
  // b-2 gained nothing from the refused attempt and remains on beta alone.
  EXPECT_EQ(note("b-2"), "beta");
  EXPECT_EQ(recordList<BuildsTab>(*window)->currentItem()->text(), "b-2");

  // Over the channel as it is now, the promotion goes through.
  onModal(pickAlpha);
  triggerAction<BuildsTab>(*window, "Promote…");
  ASSERT_TRUE(settle());
  // alpha has moved from b-3 to b-2, which keeps beta as well.
  EXPECT_EQ(serverBuild("b-2").value("channels").toArray(), QJsonArray({"alpha", "beta"}));
  EXPECT_EQ(note("b-2"), "alpha, beta");
  // Still the one box from the conflict: the second promotion raised none.
  EXPECT_EQ(boxes.seen.size(), 1);
}

TEST_F(Builds, FilesOfABuild) {
  // The sizes sit at the edges of the format: 1023 stays in bytes, 1024 becomes 1.0 KB with a
  // decimal, and 20480 / 1024 gives 20 KB without one.
  team_.publish("qa", "b-1",
                {{"c.txt", std::string(1023, 'c')},
                 {"a.txt", std::string(1024, 'a')},
                 {"B.txt", std::string(20480, 'B')}});
  auto window = adminWindow(1);
  const QJsonArray files =
      QJsonDocument::fromJson(QByteArray::fromStdString(team_.call("GET", "/api/builds/b-1").body))
          .object()
          .value("files")
          .toArray();
  const QMap<QString, QString> sizes = {
      {"c.txt", "1023 B"}, {"a.txt", "1.0 KB"}, {"B.txt", "20 KB"}};
  // Builds the expected text in the server's file order, one "path, tab, size" line per file, each
  // ending in a newline. A path missing from the map would get an empty size and fail the
  // comparison.
  QString expected;
  for (const QJsonValue& f : files) {
    const QString path = f.toObject().value("path").toString();
    expected += path + "\t" + sizes.value(path) + "\n";
  }
  QString shown;
  QStringList labels;
  onModal([&](QWidget* modal) {
    EXPECT_EQ(modal->windowTitle(), "Files in b-1");
    labels = labelTexts(modal);
    shown = modal->findChild<QPlainTextEdit*>()->toPlainText();
    // Closes the dialog so that the call which opened it can return.
    qobject_cast<QDialog*>(modal)->reject();
  });
  followLink<BuildsTab>(*window, "b-1", "files");
  ASSERT_TRUE(settle());
  EXPECT_TRUE(labels.contains("3 files"));
  EXPECT_EQ(shown, expected);

  BuildsTab* builds = window->page<AdminPage>()->tab<BuildsTab>();
  // The paths a read gives, once the console has nothing on its way; none
  // when it gave nothing.
  const auto filePaths = [&](const QString& build) {
    // The optional tells a callback that never ran from one that ran with an empty list.
    std::optional<QStringList> given;
    builds->adminBuildFilePaths(build, builds, [&](const QStringList& paths) { given = paths; });
    // settle() must finish before the lambda returns, because the callback writes to the local
    // variable by reference. EXPECT is used since ASSERT can't return from a function that gives a
    // value.
    EXPECT_TRUE(settle());
    return given;
  };
  // Paths come sorted without regard to case; by character code "B.txt" would be first.
  EXPECT_EQ(filePaths("b-1"), QStringList({"a.txt", "B.txt", "c.txt"}));
  // An empty build id never reaches the callback.
  EXPECT_FALSE(filePaths("").has_value());
  QString error;
  onModal([&](QWidget* modal) {
    error = qobject_cast<QMessageBox*>(modal)->text();
    qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
  });
  // A failed read shows an error box and leaves the callback uncalled, so the caller gets no list,
  // not an empty one.
  EXPECT_FALSE(filePaths("nope").has_value());
  EXPECT_EQ(error, "Read build files failed: build not found");
  // A build the list shows that the server has deleted since.
  team_.publish("gone", "b-9", {{"x.txt", "9"}});
  // With its channel gone, b-9 is free to be deleted below. The reload before that puts it in the
  // list.
  ASSERT_EQ(team_.call("DELETE", "/api/channels/gone").status, 200);
  ASSERT_TRUE(reloadTab<BuildsTab>(*window));
  selectRecord<BuildsTab>(*window, "b-9");
  // Deleted only after it was selected, so the page and its files link still exist while the
  // server no longer knows the build.
  ASSERT_EQ(team_.call("DELETE", "/api/builds/b-9").status, 200);
  onModal([&](QWidget* modal) {
    error = qobject_cast<QMessageBox*>(modal)->text();
    qobject_cast<QMessageBox*>(modal)->button(QMessageBox::Ok)->click();
  });
  followLink<BuildsTab>(*window, "b-9", "files");
  ASSERT_TRUE(settle());
  // The same server message as above, but headed by the action the user took: "View files" here,
  // "Read build files" for the path read.
  EXPECT_EQ(error, "View files failed: build not found");
}

}  // namespace
}  // namespace qbadmin
