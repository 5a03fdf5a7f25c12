// The launch-target editor on the real quillbeckd: channel targets come from
// the server through the channel-details merge; own targets are added,
// edited, duplicated, moved and removed, and every change lands in
// config.json at once.
#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTest>

#include "launch_editor_fixture.h"
#include "qbtest/file_size_limit.h"

namespace launchtest {
namespace {

// The spaces in Play's arguments matter: the tests look for this exact text in a label and check
// which of the spaces a duplicate keeps. Server has no "args" at all, which covers a channel
// target without arguments.
const char* kTwoChannelTargets =
    R"([{"label":"Play","exe":"bin/game","args":" -windowed  -fast ","primary":true},
        {"label":"Server","exe":"bin/server"}])";

// Holds the full set of keys that an added or duplicated target must have. Tests compare it with
// the stored entry as a whole object, so a key that the editor adds or leaves out fails them as
// well.
QJsonObject ownTarget(const QString& label, const QString& exe) {
  return {{"label", label},   {"exe", exe},      {"allow_outside", false},
          {"pre_args", ""},   {"post_args", ""}, {"ignore_server", false},
          {"favorite", false}};
}

// A missing "launch_targets" key gives an empty array too, so isEmpty() on the result does not
// tell an absent list from an empty one.
QJsonArray ownTargets(const QJsonObject& subscription) {
  return subscription["launch_targets"].toArray();
}

class Editor : public LaunchEditorTest {
 protected:
  // "game" follows "nightly", whose channel has two targets; the user has
  // the own targets given.
  void openGame(const QJsonArray& own = {}) {
    // The channel needs its targets before the window opens, because makeWindow and openEditor
    // wait for the merge that copies them into the subscription. They then fill rows 0 and 1, so
    // the own target at index i sits in row 2 + i.
    setChannelTargets("nightly", kTwoChannelTargets);
    QJsonObject game = sub("game", "nightly");
    // With no own targets the key is left out, so the editor starts from a subscription that has
    // never had any.
    if (!own.isEmpty()) game.insert("launch_targets", own);
    writeSubs({game});
    makeWindow();
    openEditor("game");
  }
};

TEST_F(Editor, WithoutTargetsTheEmptyStateAddsARunTargetWithFocusOnItsLabel) {
  setChannelTargets("tools", "[]");
  writeSubs({sub("tools", "tools")});
  makeWindow();
  // A widget only has focus while its window is active, so the hasFocus() checks below need a
  // window that is really shown and activated.
  window_->show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  openEditor("tools");
  // isVisibleTo() asks whether the column would show if the editor did, so the answer depends only
  // on what is hidden between the two.
  EXPECT_FALSE(editor()->findChild<QWidget*>("listColumn")->isVisibleTo(editor()));
  auto* stack = editor()->findChild<QStackedWidget*>();
  EXPECT_EQ(stack->currentIndex(), 0);
  QLabel* hint = nullptr;
  for (QLabel* l : editor()->findChildren<QLabel*>()) {
    if (l->text().startsWith("No launch targets yet")) hint = l;
  }
  ASSERT_NE(hint, nullptr);

  // The link and the button both add one target labelled "Run".
  emit hint->linkActivated("add");
  ASSERT_EQ(ownTargets(stored("tools")).size(), 1);
  EXPECT_EQ(ownTargets(stored("tools")).at(0).toObject(), ownTarget("Run", ""));
  EXPECT_TRUE(editor()->findChild<QWidget*>("listColumn")->isVisibleTo(editor()));
  EXPECT_EQ(stack->currentIndex(), 1);
  EXPECT_EQ(targets()->currentRow(), 0);
  EXPECT_TRUE(labelField()->hasFocus());
  EXPECT_EQ(page_->findChildren<QLabel*>().size() > 0, true);
  EXPECT_NE(withText<QLabel>(page_, "tools    \u00B7    Launch: Run"), nullptr);

  // The button's text is the minus sign U+2212, not the ASCII hyphen; a lookup with "-" would not
  // match it.
  ASSERT_TRUE(button("\u2212")->isEnabled());
  button("\u2212")->click();
  EXPECT_TRUE(ownTargets(stored("tools")).isEmpty());
  EXPECT_EQ(stack->currentIndex(), 0);
  // Removing the only target brought the empty state back, so the button can be tried from the
  // same start as the link was.
  button("Add launch target")->click();
  EXPECT_EQ(ownTargets(stored("tools")).size(), 1);
  EXPECT_TRUE(labelField()->hasFocus());
}

TEST_F(Editor, ChannelTargetsComeFirstAndTakeOnlyTheUsersArgumentsAsAnOverride) {
  openGame({ownTarget("Mine", "tools/mine")});
  // The merged channel list is kept to show later that editing a channel row leaves it alone: the
  // user's values go to "admin_overrides" instead.
  const QJsonArray channelBefore = stored("game")["admin_launch_targets"].toArray();
  ASSERT_EQ(channelBefore.size(), 2);
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Server", "Mine"}));

  // A channel row: label, executable, Browse and "−" disabled, allow-outside
  // hidden; arguments, ignore and favourite stay open.
  targets()->setCurrentRow(0);
  EXPECT_EQ(labelField()->text(), "Play");
  EXPECT_FALSE(labelField()->isEnabled());
  EXPECT_FALSE(exeField()->isEnabled());
  EXPECT_FALSE(button("Browse\u2026")->isEnabled());
  EXPECT_FALSE(button("\u2212")->isEnabled());
  EXPECT_FALSE(box("Allow launching outside the install directory")->isVisibleTo(editor()));
  EXPECT_TRUE(fieldFor(editor(), "Your arguments:")->isEnabled());
  EXPECT_TRUE(box("Ignore channel arguments")->isEnabled());
  EXPECT_TRUE(box("Show in Favorites")->isEnabled());
  EXPECT_NE(withText<QLabel>(editor(), " -windowed  -fast "), nullptr);

  typeAndFinish(fieldFor(editor(), "Your arguments:"), "  -user one ");
  const QJsonObject overrides = stored("game")["admin_overrides"].toObject();
  // The override is found by label and file together and holds only what the user may change: no
  // label, no executable and no allow_outside. The outer spaces of "  -user one " stay as typed.
  EXPECT_EQ(overrides[keyOf("Play", "bin/game")].toObject(),
            (QJsonObject{{"favorite", false},
                         {"pre_args", "  -user one "},
                         {"post_args", ""},
                         {"ignore_server", false}}));
  EXPECT_EQ(stored("game")["admin_launch_targets"].toArray(), channelBefore);

  // Check boxes save on every toggle; the channel row keeps its badge, no star.
  box("Show in Favorites")->setChecked(true);
  EXPECT_TRUE(stored("game")["admin_overrides"][keyOf("Play", "bin/game")]["favorite"].toBool());
  EXPECT_EQ(targets()->item(0)->text(), "Play");

  // An own row: everything enabled and shown.
  targets()->setCurrentRow(2);
  // Row 2 is "Mine", the first row after the two channel targets. The form is reused for it, so
  // whatever the channel row disabled or hid has to come back.
  EXPECT_TRUE(labelField()->isEnabled());
  EXPECT_TRUE(button("\u2212")->isEnabled());
  EXPECT_TRUE(box("Allow launching outside the install directory")->isVisibleTo(editor()));
  EXPECT_NE(withText<QLabel>(editor(), "(none set by the channel)"), nullptr);
}

TEST_F(Editor, ChannelTargetsWithTheSameLabelShareAnOverrideOnlyWhenTheirFileIsTheSame) {
  setChannelTargets("nightly", R"([{"label":"Edit","exe":"game"},{"label":"Edit","exe":"editor"},
                                   {"label":"Edit","exe":"game"}])");
  writeSubs({sub("game", "nightly")});
  makeWindow();
  openEditor("game");
  ASSERT_EQ(targets()->count(), 3);
  // The middle row is edited first and the first row second. If the key were the label alone, "-a"
  // would overwrite "-b" and one override would be left; with the file in the key, three rows give
  // two overrides.
  targets()->setCurrentRow(1);
  typeAndFinish(fieldFor(editor(), "Your arguments:"), "-b");
  targets()->setCurrentRow(0);
  typeAndFinish(fieldFor(editor(), "Your arguments:"), "-a");
  const QJsonObject overrides = stored("game")["admin_overrides"].toObject();
  EXPECT_EQ(overrides.size(), 2);
  EXPECT_EQ(overrides[keyOf("Edit", "editor")]["pre_args"].toString(), "-b");
  EXPECT_EQ(overrides[keyOf("Edit", "game")]["pre_args"].toString(), "-a");
  // The third row is the same target as the first one.
  targets()->setCurrentRow(2);
  EXPECT_EQ(fieldFor(editor(), "Your arguments:")->text(), "-a");
}

TEST_F(Editor, OwnTargetsStoreTrimmedLabelsAndFilesAndArgumentsAsTyped) {
  // An entry in the older form: it has "args" in place of "pre_args", lacks several keys the
  // editor now writes, and carries "note", which the editor does not know.
  QJsonObject legacy{{"label", "Old"},
                     {"exe", "old.sh"},
                     {"args", "-legacy x"},
                     {"favorite", true},
                     {"note", "kept"}};
  openGame({legacy});
  targets()->setCurrentRow(2);
  // The older "args" shows as the user's arguments until the first save.
  EXPECT_EQ(fieldFor(editor(), "Your arguments:")->text(), "-legacy x");
  EXPECT_TRUE(box("Show in Favorites")->isChecked());
  // Opening the row only displays the old arguments. The file keeps "args" until something is
  // saved.
  EXPECT_TRUE(ownTargets(stored("game")).at(0).toObject().contains("args"));

  // Two spaces trim to an empty label, which is stored as "Run". The same save also converts the
  // entry: "-legacy x" moves from "args" to "pre_args" although only the label was edited.
  typeAndFinish(labelField(), "  ");
  QJsonObject entry = ownTargets(stored("game")).at(0).toObject();
  EXPECT_EQ(entry["label"].toString(), "Run");
  EXPECT_EQ(targets()->item(2)->text(), "Run");
  EXPECT_FALSE(entry.contains("args"));
  EXPECT_EQ(entry["pre_args"].toString(), "-legacy x");
  EXPECT_EQ(entry["note"].toString(), "kept");  // keys the editor does not show survive

  // Three fields, three saves. The executable and the label lose their outer spaces, while "
  // --last " keeps them because arguments are stored as typed.
  typeAndFinish(exeField(), "  bin/tool  ");
  typeAndFinish(fieldFor(editor(), "Then your arguments:"), " --last ");
  typeAndFinish(labelField(), " Tool ");
  entry = ownTargets(stored("game")).at(0).toObject();
  EXPECT_EQ(entry["exe"].toString(), "bin/tool");
  EXPECT_EQ(entry["post_args"].toString(), " --last ");
  EXPECT_EQ(entry["label"].toString(), "Tool");
  EXPECT_EQ(targets()->item(2)->text(), "Tool");
  EXPECT_EQ(targets()->currentRow(), 2);
  EXPECT_NE(withText<QLabel>(page_, "game    \u00B7    Launch: Old"), nullptr)
      << "a save leaves the title as the row was opened";

  // A check box needs no Return: the file is read straight after the toggle.
  box("Show in Favorites")->setChecked(false);
  EXPECT_FALSE(ownTargets(stored("game")).at(0)["favorite"].toBool());
  box("Allow launching outside the install directory")->setChecked(true);
  EXPECT_TRUE(ownTargets(stored("game")).at(0)["allow_outside"].toBool());
}

TEST_F(Editor, OpeningThePageAndMovingBetweenRowsWriteNothing) {
  openGame({ownTarget("A", "a"), ownTarget("B", "b")});
  const QByteArray before = configBytes();
  // The walk goes from channel to own rows and back, so the form is refilled in both directions. A
  // refill taken for an edit could leave an empty override or extra keys behind, which the byte
  // comparison would show.
  for (int row : {1, 3, 0, 2, 3}) targets()->setCurrentRow(row);
  page_->backToSubscriptionList();
  page_->action("Configure launch")->trigger();
  // Row 3 was current when the page was left; opening it again starts at the first row.
  EXPECT_EQ(targets()->currentRow(), 0);
  EXPECT_EQ(configBytes(), before);
}

TEST_F(Editor, DuplicatingCopiesTheArgumentListIntoAnOwnTarget) {
  struct Case {
    int row;
    QString ownArgs;
    bool ignore;
    QString expectedPre;
    QString label;
  };
  // Play's channel arguments are " -windowed  -fast ".
  const std::vector<Case> cases = {
      {0, "  -a  ", false, "-a -windowed  -fast", "Play copy"},
      {0, "   ", false, "-windowed  -fast", "Play copy"},
      {0, "  -a  ", true, "  -a  ", "Play copy"},
      {1, " -s ", false, " -s ", "Server copy"},  // no channel arguments: as typed
      {2, " -m ", false, " -m ", "Mine copy"},
  };
  openGame({ownTarget("Mine", "tools/mine")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedPre.toStdString());
    targets()->setCurrentRow(c.row);
    // No Return is sent to this field, so its text must reach the file with a later save of the
    // form; the copy is expected to contain it.
    fieldFor(editor(), "Your arguments:")->setText(c.ownArgs);
    typeAndFinish(fieldFor(editor(), "Then your arguments:"), " -z");
    box("Ignore channel arguments")->setChecked(c.ignore);
    box("Show in Favorites")->setChecked(true);
    // Counted after the edits and before the copy. Two channel rows come first, so the appended
    // copy must be at row 2 + count: in the first case count is 1 and the copy lands in row 3.
    const int count = int(ownTargets(stored("game")).size());
    QStringList menu;
    answerNextMenu(&menu, "Duplicate");
    editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(c.row)).center());
    const QJsonArray own = ownTargets(stored("game"));
    ASSERT_EQ(own.size(), count + 1);
    // The flags are left at false on purpose of the comparison: the source is a favourite here,
    // and in the third case ignores the channel's arguments, yet the copy takes over neither flag.
    QJsonObject expected = ownTarget(c.label, c.row == 0   ? "bin/game"
                                              : c.row == 1 ? "bin/server"
                                                           : "tools/mine");
    expected.insert("pre_args", c.expectedPre);
    expected.insert("post_args", " -z");
    EXPECT_EQ(own.last().toObject(), expected);
    EXPECT_EQ(targets()->currentRow(), 2 + count);
    EXPECT_EQ(labelField()->text(), c.label);
    // The copy runs the same program with the same arguments as the source.
    const QJsonArray effective = quillbeck::effectiveLaunchTargets(stored("game"));
    // The stored texts may differ, as with "  -a  " against "-a -windowed  -fast", so the two are
    // compared as argument lists, after the channel's part and the override have been applied to
    // the source.
    EXPECT_EQ(quillbeck::launchArguments(effective.last().toObject()),
              quillbeck::launchArguments(effective.at(c.row).toObject()));
  }
}

TEST_F(Editor, ContextMenuOffersWhatTheRowAllows) {
  openGame({ownTarget("A", "a")});
  QStringList channelMenu;
  // The answer has to be set up before the menu opens. An empty pick reads the entries and closes
  // the menu, so nothing is run or changed.
  answerNextMenu(&channelMenu, {});
  editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(1)).center());
  EXPECT_EQ(channelMenu, QStringList({"Test launch", "Duplicate"}));
  // Opening the menu on a row also makes it the current one; the entries act on the current row.
  EXPECT_EQ(targets()->currentRow(), 1);
  QStringList ownMenu;
  answerNextMenu(&ownMenu, {});
  editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(2)).center());
  EXPECT_EQ(ownMenu,
            QStringList({"Test launch", "Move up", "Move down", "Duplicate", "-", "Remove"}));
  // Empty space uses the current row.
  QStringList emptySpace;
  answerNextMenu(&emptySpace, {});
  // A point just above the bottom edge, below the three rows. Row 2 is still current from the menu
  // before, so the own target's entries are expected; a channel row would offer only two.
  editor()->showLaunchTargetMenu(QPoint(5, targets()->viewport()->height() - 3));
  EXPECT_EQ(emptySpace, ownMenu);
}

TEST_F(Editor, MovesStayAmongOwnTargetsAndRemovingSelectsThePreviousRow) {
  openGame({ownTarget("A", "a"), ownTarget("B", "b")});
  const QByteArray before = configBytes();
  QStringList menu;
  // "A" in row 2 is the first own target. Moving it up would take it into the channel's rows, so
  // the move must do nothing.
  targets()->setCurrentRow(2);
  answerNextMenu(&menu, "Move up");
  editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(2)).center());
  // "B" in row 3 is the last row, so there is nothing below to change places with.
  targets()->setCurrentRow(3);
  answerNextMenu(&menu, "Move down");
  editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(3)).center());
  EXPECT_EQ(configBytes(), before) << "moves past either end write nothing";
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Server", "A", "B"}));

  // moveLaunchTarget works on the current row, which is still row 3. The selection follows the
  // moved target to row 2, which is why the opposite call below moves "B" back again.
  editor()->moveLaunchTarget(-1);  // B above A
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Server", "B", "A"}));
  EXPECT_EQ(targets()->currentRow(), 2);
  EXPECT_EQ(ownTargets(stored("game")).at(0)["label"].toString(), "B");
  editor()->moveLaunchTarget(1);
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Server", "A", "B"}));
  EXPECT_EQ(targets()->currentRow(), 3);

  // The current row is 3, so "B" goes and the selection falls back to row 2, which is "A".
  button("\u2212")->click();  // B
  EXPECT_EQ(targets()->currentRow(), 2);
  answerNextMenu(&menu, "Remove");
  editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(2)).center());
  EXPECT_TRUE(ownTargets(stored("game")).isEmpty());
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Server"}));
  EXPECT_EQ(targets()->currentRow(), 1) << "the last own target after two channel targets";
  // Channel targets are never removed.
  const QByteArray channelOnly = configBytes();
  // Row 1, "Server", is current now. The call must leave the file as it is even though it bypasses
  // the disabled button.
  editor()->removeLaunchTarget();
  EXPECT_EQ(configBytes(), channelOnly);
}

TEST_F(Editor, BrowseStoresAPathInsideTheInstallFolderRelativeAndOneOutsideAbsolute) {
  openGame({ownTarget("A", "")});
  qbclient::writeTree(qbclient::str(installDir("game")), {{"bin/run", "#!/bin/sh\n"}});
  qbclient::writeTree(qbclient::str(root_ + "/elsewhere"), {{"tool", "#!/bin/sh\n"}});
  targets()->setCurrentRow(2);
  // Must be called before the click on Browse, because the dialog is answered while that click is
  // still being handled. The inner lambda copies the path, since it runs after pick has returned.
  const auto pick = [](const QString& path) {
    qbdesktop::answerNextDialog([path](QDialog* dialog) {
      auto* files = qobject_cast<QFileDialog*>(dialog);
      // As a user types the whole path into the file name field.
      auto* name = files ? files->findChild<QLineEdit*>("fileNameEdit") : nullptr;
      // The dialog has to be closed in this case too; left open, it would keep the click on Browse
      // from returning.
      if (!name) {
        ADD_FAILURE() << "no open-file dialog with a file name field";
        dialog->reject();
        return;
      }
      EXPECT_EQ(files->windowTitle(), "Choose executable");
      name->setText(path);
      dialog->accept();  // as the Open button does
    });
  };
  pick(installDir("game") + "/bin/run");
  button("Browse\u2026")->click();
  QJsonObject entry = ownTargets(stored("game")).at(0).toObject();
  // The install folder's part is cut off: "<install folder>/bin/run" is stored as "bin/run", and
  // leaving the folder need not be allowed.
  EXPECT_EQ(entry["exe"].toString(), "bin/run");
  EXPECT_FALSE(entry["allow_outside"].toBool());

  pick(root_ + "/elsewhere/tool");
  button("Browse\u2026")->click();
  entry = ownTargets(stored("game")).at(0).toObject();
  // Choosing a file elsewhere keeps the whole path and also turns on allow_outside, both in the
  // file and in the check box, without the user ticking it.
  EXPECT_EQ(entry["exe"].toString(), root_ + "/elsewhere/tool");
  EXPECT_TRUE(entry["allow_outside"].toBool());
  EXPECT_TRUE(box("Allow launching outside the install directory")->isChecked());

  // A cancelled dialog changes nothing.
  const QByteArray before = configBytes();
  qbdesktop::answerNextDialog([](QDialog* dialog) { dialog->reject(); });
  button("Browse\u2026")->click();
  EXPECT_EQ(configBytes(), before);
  EXPECT_EQ(exeField()->text(), root_ + "/elsewhere/tool");
}

// While the page is open the channel's answer is merged again and the
// channel's list changes: an edit goes to the target the form shows, or is
// refused with a message, never into the neighbour that now has its row.
TEST_F(Editor, AMergeDuringAnEditNeverWritesIntoANeighbour) {
  openGame({ownTarget("Mine", "tools/mine"), ownTarget("Other", "tools/other"),
            ownTarget("Third", "tools/third")});
  targets()->setCurrentRow(2);  // "Mine"
  setChannelTargets("nightly", R"([{"label":"Intro","exe":"bin/intro"},
                                   {"label":"Play","exe":"bin/game","args":"-windowed"},
                                   {"label":"Server","exe":"bin/server"}])");
  // From here the list and the file disagree: row 2 of the list is "Mine", but the third target in
  // the file is now "Server". A save that went by row number would create an override for
  // "Server".
  mergeChannelAgain("game");
  ASSERT_EQ(stored("game")["admin_launch_targets"].toArray().size(), 3);
  ASSERT_EQ(rowTexts(targets()), QStringList({"Play", "Server", "Mine", "Other", "Third"}))
      << "the list still shows the file as of its last rebuild";

  // The save finds "Mine" at own index 0, then rebuilds the list from the file. With "Intro" in
  // front, "Mine" moves from row 2 to row 3 and the selection goes with it.
  typeAndFinish(fieldFor(editor(), "Your arguments:"), "-mine");
  QJsonArray own = ownTargets(stored("game"));
  EXPECT_EQ(own.at(0)["pre_args"].toString(), "-mine");
  EXPECT_EQ(own.at(1)["pre_args"].toString(), "");
  EXPECT_FALSE(
      stored("game")["admin_overrides"].toObject().contains(keyOf("Server", "bin/server")));
  EXPECT_EQ(rowTexts(targets()),
            QStringList({"Intro", "Play", "Server", "Mine", "Other", "Third"}));
  EXPECT_EQ(targets()->currentRow(), 3);
  EXPECT_EQ(labelField()->text(), "Mine");

  // Choosing a row of a list that the file has left behind shows the file
  // as it is: the form never shows another target than its row.
  setChannelTargets("nightly", R"([{"label":"Intro","exe":"bin/intro"},
                                   {"label":"Play","exe":"bin/game","args":"-windowed"},
                                   {"label":"Extra","exe":"bin/extra"},
                                   {"label":"Server","exe":"bin/server"}])");
  mergeChannelAgain("game");
  const QByteArray merged = configBytes();
  // Row 2 reads "Server" in the old list, while the file now has "Extra" there. The selection
  // alone rebuilds the list, and it must do so without writing.
  targets()->setCurrentRow(2);
  EXPECT_EQ(rowTexts(targets()),
            QStringList({"Intro", "Play", "Extra", "Server", "Mine", "Other", "Third"}));
  EXPECT_EQ(labelField()->text(), targets()->currentItem()->text());
  EXPECT_EQ(configBytes(), merged);
  setChannelTargets("nightly", R"([{"label":"Intro","exe":"bin/intro"},
                                   {"label":"Play","exe":"bin/game","args":"-windowed"},
                                   {"label":"Server","exe":"bin/server"}])");
  mergeChannelAgain("game");

  // The channel drops the target the form shows: the edit is refused.
  targets()->setCurrentRow(0);  // "Intro"
  setChannelTargets("nightly", R"([{"label":"Play","exe":"bin/game","args":"-windowed"}])");
  mergeChannelAgain("game");
  // Taken after the merge, so that the comparison below covers the refused edit alone.
  const QByteArray before = configBytes();
  QString message;
  qbdesktop::answerNextBox([&message](QMessageBox* box) {
    message = box->windowTitle() + ": " + box->text();
    box->accept();
  });
  typeAndFinish(fieldFor(editor(), "Your arguments:"), "-intro");
  EXPECT_TRUE(message.startsWith("Configure launch: This launch target is no longer in the list"))
      << message.toStdString();
  EXPECT_EQ(configBytes(), before);
  // The refusal also brings the list up to date, so the dropped targets disappear and the next
  // choice is made from current rows.
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Mine", "Other", "Third"}));

  // Removing and moving follow the same rule: the form's own target, found
  // by its position, label and file, or nothing.
  targets()->setCurrentRow(2);  // "Other"
  QJsonObject changed = stored("game");
  QJsonArray edited = ownTargets(changed);
  edited.removeAt(0);  // another writer removed "Mine"
  changed.insert("launch_targets", edited);
  // The configuration is loaded again and only its subscriptions are replaced, so the server entry
  // the window works with stays in the file.
  QJsonObject config = quillbeck::loadConfig();
  config.insert("subscriptions", QJsonArray{changed});
  ASSERT_TRUE(quillbeck::saveConfig(config));
  const QByteArray afterOther = configBytes();
  qbdesktop::answerNextBox([](QMessageBox* box) { box->accept(); });
  editor()->removeLaunchTarget();
  EXPECT_EQ(configBytes(), afterOther) << "\"Third\", now at index 1, is not removed";
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Other", "Third"}));
  // The same move would swap the wrong pair.
  targets()->setCurrentRow(1);  // "Other", now at index 0
  // "Other" is at own index 0 after the refresh, so moving it down swaps it with "Third" at index
  // 1 and the selection follows to row 2.
  editor()->moveLaunchTarget(1);
  EXPECT_EQ(rowTexts(targets()), QStringList({"Play", "Third", "Other"}));
  EXPECT_EQ(targets()->currentRow(), 2);
}

TEST_F(Editor, TestLaunchSavesFirstAndRunsTheTargetWithItsArguments) {
  setChannelTargets("nightly",
                    R"([{"label":"Play","exe":"bin/record","args":"-chan \"two words\""}])");
  writeSubs({sub("game", "nightly")});
  const QString out = root_ + "/args.txt";
  // The script writes one bracketed line per argument, which makes the borders between arguments
  // visible. It fills a ".part" file and renames it at the end, so the wait below never finds a
  // half-written result.
  qbclient::writeTree(qbclient::str(installDir("game")),
                      {{"bin/record", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" +
                                          qbclient::str(out) + ".part'\nmv '" + qbclient::str(out) +
                                          ".part' '" + qbclient::str(out) + "'\n"}});
  makeWindow();
  openEditor("game");
  // Typed but not yet finished: Test launch saves it first.
  fieldFor(editor(), "Your arguments:")->setText("-first");
  fieldFor(editor(), "Then your arguments:")->setText("--last");
  button("\u25B6  Test launch")->click();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return QFile::exists(out); }, 20000));
  // The order is the user's arguments, the channel's, then the user's trailing ones. The quoted
  // "two words" arrives as a single argument.
  EXPECT_EQ(qbdesktop::fileBytes(out), "[-first]\n[-chan]\n[two words]\n[--last]\n");
  EXPECT_EQ(stored("game")["admin_overrides"][keyOf("Play", "bin/record")]["pre_args"].toString(),
            "-first");

  // A target without a file says why it cannot run.
  editor()->addLaunchTarget();
  QString message;
  qbdesktop::answerNextBox([&message](QMessageBox* box) {
    message = box->windowTitle() + ": " + box->text();
    box->accept();
  });
  QStringList menu;
  answerNextMenu(&menu, "Test launch");
  editor()->showLaunchTargetMenu(targets()->visualItemRect(targets()->item(1)).center());
  EXPECT_EQ(message,
            "Run: Cannot run this launch target: this launch target has no executable "
            "configured");
}

// A change that config.json does not take (a full disk) is named, and the
// editor then shows what the file holds: nothing is dropped without a word.
TEST_F(Editor, AChangeThatCannotBeWrittenIsNamedAndTheFileStaysAsItWas) {
  openGame({ownTarget("Tool", "bin/tool")});
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Each change is a function so that it can run while the size limit is in force. The remove case
  // may come last or first: none of the changes reaches the file, so each one starts from the same
  // three rows.
  const Case cases[] = {
      {"label", [&] { typeAndFinish(labelField(), "Renamed"); }},
      {"favourite", [&] { box("Show in Favorites")->setChecked(true); }},
      {"add", [&] { editor()->addLaunchTarget(); }},
      {"duplicate", [&] { editor()->duplicateLaunchTarget(); }},
      {"remove", [&] { editor()->removeLaunchTarget(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    targets()->setCurrentRow(2);
    // Shows that the form went back to the stored target after the failure before; the text
    // "Renamed" must not be carried into the next case.
    ASSERT_EQ(labelField()->text(), "Tool");
    const QByteArray before = configBytes();
    QString shown;
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      shown = box->windowTitle() + "|" + box->text();
      box->button(QMessageBox::Ok)->click();
    });
    {
      // The limit applies only inside this block. It has to end before the checks and the next
      // case, or later writes of the test itself would fail as well.
      qbtest::FileSizeLimit full(1);
      c.change();
    }
    EXPECT_TRUE(shown.startsWith("Configure launch|Your change was not saved: could not write "))
        << shown.toStdString();
    // The system's own reason ends the message, so the user learns why the write failed and not
    // just that it did.
    EXPECT_TRUE(shown.endsWith(": File too large")) << shown.toStdString();
    EXPECT_EQ(configBytes(), before);
    // The list shows the file as it is.
    EXPECT_EQ(rowTexts(targets()).size(), 3);
    EXPECT_EQ(targets()->item(2)->text(), "Tool");
  }
}

}  // namespace
}  // namespace launchtest
