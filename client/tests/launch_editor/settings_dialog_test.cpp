// "Details & edit…" and the favourite switch of one launch target, on
// subscriptions whose channel targets come from the real quillbeckd.
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include "launch_editor_fixture.h"
#include "pages/favorites/favorites_page.h"

namespace launchtest {
namespace {

class Settings : public LaunchEditorTest {
 protected:
  // The targets are on the server before a test makes its window, so the first channel answer
  // already holds them. "Play" has channel arguments and "Plain" has none, which gives the tests
  // both forms of the dialog.
  void SetUp() override {
    LaunchEditorTest::SetUp();
    setChannelTargets("nightly", R"([{"label":"Play","exe":"bin/game","args":"-windowed",
                                       "primary":true},{"label":"Plain","exe":"bin/plain"}])");
  }
  // The effective target of that label, as the Favorites page hands it over.
  QJsonObject target(const QString& label) const {
    // Reads the stored configuration on each call, so the result reflects what was last saved and
    // not what an open dialog shows. A label that isn't found gives an empty object, which
    // withDialog() reports as a failure.
    for (const QJsonValue& v : quillbeck::effectiveLaunchTargets(stored("game"))) {
      if (v["label"].toString() == label) return v.toObject();
    }
    return {};
  }
  // Opens the dialog for the target and runs act on it while it is open.
  void withDialog(const QString& label, const std::function<void(QDialog*)>& act) {
    // Subscription and target are copies taken before the dialog opens. A test whose act changes
    // the configuration therefore leaves the dialog holding an outdated copy, which the refusal
    // test below relies on.
    const QJsonObject subscription = stored("game");
    const QJsonObject t = target(label);
    // This ends only withDialog(), not the test, and act then never runs. Callers start their
    // captured values so that the later checks fail in that case, such as labelEnabled, which
    // starts as true and is expected to be false.
    ASSERT_FALSE(t.isEmpty()) << label.toStdString();
    qbdesktop::answerNextDialog(act);
    window_->page<FavoritesPage>()->showLaunchSettingsDialog(subscription, t);
  }
  // Finds the line by its "Runs:" prefix and not by its place among the labels. Without such a
  // label the result is an empty string, which matches none of the expected lines.
  static QString summary(QDialog* dialog) {
    for (QLabel* l : dialog->findChildren<QLabel*>()) {
      if (l->text().startsWith("Runs:")) return l->text();
    }
    return {};
  }
  // Picks the button by its standard role, so the tests don't depend on its caption.
  static void press(QDialog* dialog, QDialogButtonBox::StandardButton which) {
    dialog->findChild<QDialogButtonBox*>()->button(which)->click();
  }
};

TEST_F(Settings, SavingAChannelTargetCreatesAFavouriteOverrideAndKeepsOtherMembers) {
  QJsonObject game = sub("game", "nightly");
  // The override of "Plain" holds only "note", a member the dialog has no field for. It must still
  // be there after the second Save below.
  game.insert("admin_overrides",
              QJsonObject{{keyOf("Plain", "bin/plain"), QJsonObject{{"note", "mine"}}}});
  writeSubs({game});
  makeWindow();
  QString title;
  QStringList texts;
  bool labelEnabled = true;
  withDialog("Play", [&](QDialog* d) {
    title = d->windowTitle();
    for (QLabel* l : d->findChildren<QLabel*>()) texts << l->text();
    labelEnabled = fieldFor(d, "Label:")->isEnabled();
    // The outer spaces are deliberate: the arguments are stored exactly as typed, " -a " and "-z
    // ", although the "Runs:" line shows them trimmed.
    fieldFor(d, "Your arguments:")->setText(" -a ");
    fieldFor(d, "Then your arguments:")->setText("-z ");
    d->findChild<QCheckBox*>()->setChecked(true);
    press(d, QDialogButtonBox::Save);
  });
  EXPECT_EQ(title, "Play \u2014 game");
  EXPECT_FALSE(labelEnabled);
  EXPECT_TRUE(
      texts.contains("From the channel \u2014 the file and channel arguments are set by "
                     "the admin; your own arguments are yours to change."));
  EXPECT_TRUE(texts.contains("-windowed"));
  const QJsonObject overrides = stored("game")["admin_overrides"].toObject();
  // Whole objects are compared, so an additional member would fail too. "favorite" is true
  // although nothing here sets it: saving the dialog of a channel target makes it a favourite.
  EXPECT_EQ(overrides[keyOf("Play", "bin/game")].toObject(),
            (QJsonObject{{"favorite", true},
                         {"pre_args", " -a "},
                         {"post_args", "-z "},
                         {"ignore_server", true}}));

  // A channel target without arguments shows the placeholder and the box;
  // Save keeps the override's further members.
  withDialog("Plain", [&](QDialog* d) {
    EXPECT_NE(withText<QLabel>(d, "(none set by the channel)"), nullptr);
    EXPECT_NE(withText<QCheckBox>(d, "Ignore channel arguments"), nullptr);
    fieldFor(d, "Your arguments:")->setText("-p");
    press(d, QDialogButtonBox::Save);
  });
  // The four members written by Save are merged into the existing object: "note" stays, and the
  // untouched second argument field is stored as an empty string.
  EXPECT_EQ(stored("game")["admin_overrides"][keyOf("Plain", "bin/plain")].toObject(),
            (QJsonObject{{"note", "mine"},
                         {"favorite", true},
                         {"pre_args", "-p"},
                         {"post_args", ""},
                         {"ignore_server", false}}));
}

TEST_F(Settings, CancelOrClosingWritesNothing) {
  writeSubs({sub("game", "nightly")});
  makeWindow();
  // Taken after makeWindow(), so whatever the start of the window writes to the configuration
  // doesn't count as a change made by the dialog.
  const QByteArray before = configBytes();
  withDialog("Play", [](QDialog* d) {
    fieldFor(d, "Your arguments:")->setText("-changed");
    press(d, QDialogButtonBox::Cancel);
  });
  withDialog("Play", [](QDialog* d) {
    fieldFor(d, "Your arguments:")->setText("-changed");
    d->close();
  });
  EXPECT_EQ(configBytes(), before);
}

TEST_F(Settings, TheRunsLineFollowsTheFileAndArgumentFieldsButNotTheLabel) {
  QJsonObject game = sub("game", "nightly");
  game.insert("launch_targets", QJsonArray{QJsonObject{
                                    {"label", "Mine"}, {"exe", "tools/mine"}, {"pre_args", "-x"}}});
  writeSubs({game});
  makeWindow();
  QStringList seen;
  withDialog("Play", [&](QDialog* d) {
    seen << summary(d);
    fieldFor(d, "Your arguments:")->setText("-a");
    seen << summary(d);
    fieldFor(d, "Then your arguments:")->setText(" -z ");
    seen << summary(d);
    d->findChild<QCheckBox*>()->setChecked(true);
    seen << summary(d);
    d->findChild<QCheckBox*>()->setChecked(false);
    seen << summary(d);
    press(d, QDialogButtonBox::Cancel);
  });
  // The order is file, own arguments, channel arguments, then the second own arguments. With "-a"
  // and " -z " this gives "bin/game -a -windowed -z"; ticking the box drops only "-windowed", and
  // clearing it brings that back in the same place.
  EXPECT_EQ(seen, QStringList({"Runs:  bin/game -windowed", "Runs:  bin/game -a -windowed",
                               "Runs:  bin/game -a -windowed -z", "Runs:  bin/game -a -z",
                               "Runs:  bin/game -a -windowed -z"}));
  seen.clear();
  withDialog("Mine", [&](QDialog* d) {
    seen << summary(d);
    fieldFor(d, "Label:")->setText("Renamed");
    seen << summary(d);
    fieldFor(d, "File to run:")->setText(" tools/other ");
    seen << summary(d);
    fieldFor(d, "File to run:")->setText("");
    seen << summary(d);
    press(d, QDialogButtonBox::Cancel);
  });
  // The new label leaves the line as it was, the file name is trimmed from " tools/other " to
  // "tools/other", and an empty file shows "(no file set)" while the arguments stay.
  EXPECT_EQ(seen, QStringList({"Runs:  tools/mine -x", "Runs:  tools/mine -x",
                               "Runs:  tools/other -x", "Runs:  (no file set) -x"}));
}

TEST_F(Settings, SavingAnOwnTargetMigratesArgsAndKeepsItsFlags) {
  QJsonObject game = sub("game", "nightly");
  // "Old" is second in the list, so the save has to find index 1 and leave "First" alone. It
  // carries its arguments in "args", and two flags that the dialog doesn't offer for an own
  // target.
  game.insert("launch_targets", QJsonArray{QJsonObject{{"label", "First"}, {"exe", "a"}},
                                           QJsonObject{{"label", "Old"},
                                                       {"exe", "old"},
                                                       {"args", "-legacy"},
                                                       {"favorite", true},
                                                       {"allow_outside", true},
                                                       {"ignore_server", true}}});
  writeSubs({game});
  makeWindow();
  bool hasChannelRow = true;
  QString note;
  QString argsShown;
  withDialog("Old", [&](QDialog* d) {
    // The caption must be missing altogether, while the check box exists but is hidden.
    // isVisibleTo(d) asks whether it would be seen with the dialog shown, so the answer doesn't
    // depend on the dialog being on screen already.
    hasChannelRow = withText<QLabel>(d, "Then channel args:") != nullptr ||
                    withText<QCheckBox>(d, "Ignore channel arguments")->isVisibleTo(d);
    note = d->findChildren<QLabel*>().first()->text();
    argsShown = fieldFor(d, "Your arguments:")->text();
    fieldFor(d, "Label:")->setText("   ");
    fieldFor(d, "File to run:")->setText(" bin/new ");
    press(d, QDialogButtonBox::Save);
  });
  EXPECT_FALSE(hasChannelRow);
  EXPECT_EQ(note, "Your launch target.");
  EXPECT_EQ(argsShown, "-legacy");
  const QJsonArray own = stored("game")["launch_targets"].toArray();
  EXPECT_EQ(own.at(0).toObject(), (QJsonObject{{"label", "First"}, {"exe", "a"}}));
  // "args" is gone and its text is now in "pre_args". The blank label became "Run", the file name
  // was trimmed, and "ignore_server" kept its value although its box was hidden.
  EXPECT_EQ(own.at(1).toObject(), (QJsonObject{{"label", "Run"},
                                               {"exe", "bin/new"},
                                               {"pre_args", "-legacy"},
                                               {"post_args", ""},
                                               {"favorite", true},
                                               {"allow_outside", true},
                                               {"ignore_server", true}}));
}

TEST_F(Settings, SaveRefusesATargetThatChangedWhileTheDialogWasOpen) {
  QJsonObject game = sub("game", "nightly");
  game.insert("launch_targets", QJsonArray{QJsonObject{{"label", "A"}, {"exe", "a"}},
                                           QJsonObject{{"label", "B"}, {"exe", "b"}}});
  writeSubs({game});
  makeWindow();
  // The channel drops "Plain" while its dialog is open.
  QString message;
  // The server's list changes first and the new answer is merged next, both before Save is
  // pressed. By then the stored subscription no longer has "Plain", while the dialog still holds
  // its copy.
  withDialog("Plain", [&](QDialog* d) {
    setChannelTargets("nightly", R"([{"label":"Play","exe":"bin/game"}])");
    mergeChannelAgain("game");
    fieldFor(d, "Your arguments:")->setText("-p");
    // Set up only now, inside the open dialog, because the box it answers is raised by the Save
    // below.
    qbdesktop::answerNextBox([&message](QMessageBox* box) {
      message = box->text();
      box->accept();
    });
    press(d, QDialogButtonBox::Save);
  });
  EXPECT_TRUE(message.startsWith("This launch target changed while the dialog was open"));
  // A refused save leaves no override behind for a target that the channel no longer has.
  EXPECT_TRUE(stored("game")["admin_overrides"].toObject().isEmpty());

  // Another writer removes "A" while its dialog is open: index 0 now holds
  // "B", which keeps its own arguments.
  withDialog("A", [&](QDialog* d) {
    QJsonObject changed = stored("game");
    // The list shrinks from A and B to B alone. A save that went by the index would now find an
    // entry at 0 and write the "-a" meant for A into B.
    changed.insert("launch_targets", QJsonArray{QJsonObject{{"label", "B"}, {"exe", "b"}}});
    QJsonObject config = quillbeck::loadConfig();
    config.insert("subscriptions", QJsonArray{changed});
    ASSERT_TRUE(quillbeck::saveConfig(config));
    fieldFor(d, "Your arguments:")->setText("-a");
    qbdesktop::answerNextBox([](QMessageBox* box) { box->accept(); });
    press(d, QDialogButtonBox::Save);
  });
  EXPECT_EQ(stored("game")["launch_targets"].toArray(),
            (QJsonArray{QJsonObject{{"label", "B"}, {"exe", "b"}}}))
      << "the entry now at index 0 keeps its own arguments";
}

TEST_F(Settings, RemovingAFavouriteClearsOnlyItsFlag) {
  QJsonObject game = sub("game", "nightly");
  game.insert("admin_overrides",
              QJsonObject{{keyOf("Play", "bin/game"), QJsonObject{{"favorite", true},
                                                                  {"pre_args", "-a"},
                                                                  {"post_args", "-z"},
                                                                  {"ignore_server", true}}}});
  game.insert("launch_targets",
              QJsonArray{QJsonObject{
                  {"label", "Mine"}, {"exe", "m"}, {"favorite", true}, {"pre_args", "-m"}}});
  writeSubs({game});
  makeWindow();
  // stored("game") is read again for each of these calls, since the call before has changed the
  // configuration.
  window_->page<FavoritesPage>()->setLaunchTargetFavorite(stored("game"), target("Play"), false);
  // The flag is set to false and not removed, and the arguments and "ignore_server" stay, so the
  // user's settings are still there if the target is starred again.
  EXPECT_EQ(
      stored("game")["admin_overrides"][keyOf("Play", "bin/game")].toObject(),
      (QJsonObject{
          {"favorite", false}, {"pre_args", "-a"}, {"post_args", "-z"}, {"ignore_server", true}}));
  window_->page<FavoritesPage>()->setLaunchTargetFavorite(stored("game"), target("Mine"), false);
  EXPECT_EQ(
      stored("game")["launch_targets"].toArray().at(0).toObject(),
      (QJsonObject{{"label", "Mine"}, {"exe", "m"}, {"favorite", false}, {"pre_args", "-m"}}));
  // Starring a channel target without an override creates one holding only
  // the flag.
  window_->page<FavoritesPage>()->setLaunchTargetFavorite(stored("game"), target("Plain"), true);
  // Unlike Save in the dialog, the switch adds no empty "pre_args" or "post_args" and no
  // "ignore_server".
  EXPECT_EQ(stored("game")["admin_overrides"][keyOf("Plain", "bin/plain")].toObject(),
            (QJsonObject{{"favorite", true}}));
  // A copy taken before the list changed does not touch a neighbour.
  const QJsonObject staleMine = target("Mine");
  QJsonObject changed = stored("game");
  // "Other" takes the place of "Mine" at index 0 and is a favourite, so clearing the flag by index
  // alone would show up as a changed file.
  changed.insert("launch_targets",
                 QJsonArray{QJsonObject{{"label", "Other"}, {"exe", "o"}, {"favorite", true}}});
  QJsonObject config = quillbeck::loadConfig();
  config.insert("subscriptions", QJsonArray{changed});
  ASSERT_TRUE(quillbeck::saveConfig(config));
  // Taken after the test's own write, so the comparison at the end covers only what the refused
  // switch does.
  const QByteArray before = configBytes();
  // The user is told the target changed elsewhere.
  QString warning;
  qbdesktop::answerNextDialog([&](QDialog* d) {
    warning = d->windowTitle();
    d->reject();
  });
  window_->page<FavoritesPage>()->setLaunchTargetFavorite(stored("game"), staleMine, false);
  EXPECT_EQ(warning, "Remove from Favorites");
  EXPECT_EQ(configBytes(), before);
}

}  // namespace
}  // namespace launchtest
