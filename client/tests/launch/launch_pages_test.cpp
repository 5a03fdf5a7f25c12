// The Launch Targets panel, running targets, the Favorites page and the
// release check, under Qt's offscreen platform.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <atomic>
#include <sstream>
#include <thread>

#include "launch_testing.h"
#include "pages/favorites/favorites_page.h"
#include "pages/launch/launch_commands.h"
#include "pages/launch/launcher.h"
#include "pages/launch/self_update.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "pages/welcome/welcome_page.h"
#include "qbtest/qt_process.h"
#include "quillbeck/api_client.h"
#include "quillbeck/config.h"
#include "quillbeck/launch_targets.h"

namespace qblaunch {
namespace {

// Builds a target as a subscription stores its own ones. The executable follows from the label, so
// own("Viewer") gets "bin/viewer". Entries of extra go in last and replace a default with the same
// key.
QJsonObject own(const QString& label, const QJsonObject& extra = {}) {
  QJsonObject t{{"label", label}, {"exe", "bin/" + label.toLower()}};
  for (auto it = extra.begin(); it != extra.end(); ++it) t.insert(it.key(), it.value());
  return t;
}

// Unlike own(), this writes the "primary" key even when it is false, so a case can tell an
// unflagged channel target from a flagged one.
QJsonObject channelTarget(const QString& label, bool primary) {
  return QJsonObject{{"label", label}, {"exe", "bin/" + label.toLower()}, {"primary", primary}};
}

// What the panel shows, top to bottom: button and label texts.
QStringList panelTexts(MainWindow& window) {
  QStringList texts;
  QVBoxLayout* layout = window.page<SubscriptionsPage>()->launchPanelLayout();
  for (int i = 0; i < layout->count(); ++i) {
    // An item that holds no widget gives null here. Both casts then give null as well, so spacers
    // add nothing to the list.
    QWidget* w = layout->itemAt(i)->widget();
    if (auto* b = qobject_cast<QPushButton*>(w)) texts << b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
  }
  return texts;
}

// One row of the panel table: the two target lists as they stand in a subscription, and the texts
// panelTexts() must return for them, section headings included.
struct PanelCase {
  const char* name;
  QJsonArray channel;
  QJsonArray ownTargets;
  QStringList expected;
};

class Panel : public LaunchTest {};

// Pins down which target gets the run mark. A lone target gets it whatever its flag or origin.
// With several targets, the first channel target flagged primary gets it, and a flag on an own
// target has no effect. The headings depend on the same choice: "MORE WAYS TO RUN" follows a
// primary target, while "FROM THE CHANNEL" and "YOURS" appear when there are channel targets but
// no primary one.
TEST_F(Panel, ShowsThePrimaryTargetSectionsAndButtons) {
  const std::vector<PanelCase> cases = {
      {"one own target is primary", {}, {own("A")}, {"\u25b6  A"}},
      {"one channel target is primary", {channelTarget("C", false)}, {}, {"\u25b6  C"}},
      {"two own targets: plain buttons", {}, {own("A"), own("B")}, {"A", "B"}},
      {"own primary flag ignored", {}, {own("A", {{"primary", true}}), own("B")}, {"A", "B"}},
      {"channel primary and own",
       {channelTarget("C", true)},
       {own("A")},
       {"\u25b6  C", "MORE WAYS TO RUN", "A"}},
      {"two channel targets, none primary, and own",
       {channelTarget("C1", false), channelTarget("C2", false)},
       {own("A")},
       {"FROM THE CHANNEL", "C1", "C2", "YOURS", "A"}},
      {"only channel targets, none primary",
       {channelTarget("C1", false), channelTarget("C2", false)},
       {},
       {"FROM THE CHANNEL", "C1", "C2"}},
      {"only the first flagged channel target is primary",
       {channelTarget("C1", false), channelTarget("C2", true), channelTarget("C3", true)},
       {},
       {"\u25b6  C2", "MORE WAYS TO RUN", "C1", "C3"}},
  };
  writeConfig({});
  auto window = makeWindow();
  // Hands the subscription straight to the launcher, so the cases need no entry in the config
  // file, which stays empty here.
  const auto fillPanel = [](MainWindow& w, const QJsonObject& subscription) {
    w.launcher()->refreshLaunchPanel(subscription, w.page<SubscriptionsPage>()->launchPanelLayout(),
                                     w.page<SubscriptionsPage>()->launchPanelTitle());
  };
  // The cases share one window, so each refresh must also clear what the one before it put into
  // the layout. Leftover buttons would show up in panelTexts().
  for (const PanelCase& c : cases) {
    SCOPED_TRACE(c.name);
    QJsonObject sub{{"name", "s"}, {"dir", "/tmp/nowhere"}};
    sub.insert("admin_launch_targets", c.channel);
    sub.insert("launch_targets", c.ownTargets);
    fillPanel(*window, sub);
    EXPECT_EQ(panelTexts(*window), c.expected);
    // The title counts both lists together, with the primary target included: one channel target
    // and one own target give "Launch Targets (2)".
    EXPECT_EQ(window->page<SubscriptionsPage>()->launchPanelTitle()->text(),
              QString("Launch Targets (%1)").arg(c.channel.size() + c.ownTargets.size()));
  }

  // Channel buttons say where they come from; own ones carry no tooltip.
  QJsonObject sub{{"name", "s"}, {"dir", "/tmp/nowhere"}};
  sub.insert("admin_launch_targets", QJsonArray{channelTarget("C1", false)});
  sub.insert("launch_targets", QJsonArray{own("A", {{"favorite", true}})});
  fillPanel(*window, sub);
  QVBoxLayout* layout = window->page<SubscriptionsPage>()->launchPanelLayout();
  // With no primary target the layout holds heading, C1, heading, A. The buttons are therefore
  // items 1 and 3, and a change to the headings moves these indexes.
  auto* channelButton = qobject_cast<QPushButton*>(layout->itemAt(1)->widget());
  auto* ownButton = qobject_cast<QPushButton*>(layout->itemAt(3)->widget());
  ASSERT_NE(channelButton, nullptr);
  ASSERT_NE(ownButton, nullptr);
  EXPECT_EQ(channelButton->toolTip(),
            "Provided by the channel \u2014 you can run it but not edit it");
  EXPECT_TRUE(ownButton->toolTip().isEmpty());
  // The own target is starred, and its button shows that with an icon rather than in its text.
  EXPECT_FALSE(ownButton->icon().isNull());

  // No targets: the note links to the launch-target editor.
  fillPanel(*window, QJsonObject{{"name", "s"}});
  // Both lists are absent from this subscription, not just empty. The panel must then hold one
  // label and no button.
  const QStringList none = panelTexts(*window);
  ASSERT_EQ(none.size(), 1);
  EXPECT_TRUE(none[0].startsWith("No launch targets yet \u2014 add one in <a href='configure'"));
  EXPECT_EQ(window->page<SubscriptionsPage>()->launchPanelTitle()->text(), "Launch Targets (0)");
}

// The parts come in the order exe, pre_args, admin_args, post_args. "args" stands in for pre_args
// when that key is absent; a pre_args that is present but empty still wins, so "-old" does not
// show. ignore_server drops admin_args. Outer spaces are trimmed, quotes stay as stored, and a
// missing exe is replaced by a note while the arguments still follow it.
TEST(LaunchCommandLine, ShowsTheStoredPartsInOrder) {
  const struct {
    QJsonObject target;
    QString expected;
  } cases[] = {
      {QJsonObject{}, "(no file set)"},
      {QJsonObject{{"exe", "bin/x"}, {"pre_args", ""}, {"args", "-old"}}, "bin/x"},
      {QJsonObject{{"exe", "bin/x"}, {"args", " -a "}, {"admin_args", "-s"}, {"post_args", "-p"}},
       "bin/x -a -s -p"},
      {QJsonObject{{"exe", "bin/x"},
                   {"pre_args", "-a"},
                   {"admin_args", "-s"},
                   {"ignore_server", true},
                   {"post_args", "\"two words\""}},
       "bin/x -a \"two words\""},
      {QJsonObject{{"pre_args", "-a"}}, "(no file set) -a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launchCommandLine(c.target), c.expected);
  }
}

class Running : public LaunchTest {};

// Three ways a launch is refused before a process starts: no exe, an exe that does not exist under
// the install folder, and one that exists but lies outside it. Each must give its own message and
// leave no record under the subscription's name.
TEST_F(Running, TargetsThatCannotRunSayWhyAndAreNotRecorded) {
  writeConfig({});
  auto window = makeWindow();
  const QJsonObject sub{{"name", "s"}, {"dir", installDir("s")}};
  const struct {
    QJsonObject target;
    QString message;
  } cases[] = {
      {QJsonObject{{"label", "none"}},
       "Cannot run this launch target: this launch target has no executable configured"},
      {QJsonObject{{"label", "missing"}, {"exe", "bin/missing"}},
       "Cannot run this launch target: not found: " + installDir("s") +
           "/bin/missing (has this subscription synced yet?)"},
      {QJsonObject{{"label", "outside"}, {"exe", "/bin/sleep"}},
       "Cannot run this launch target: the executable is outside the install directory "
       "(enable \"allow launching outside\" for this target to run it)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.value("label").toString().toStdString());
    QString title, text;
    // The answer has to be arranged before launchTarget() opens the box. The texts are copied out
    // inside the callback because the box is closed there, and they are compared after the launch
    // call returns.
    qbdesktop::answerNextBox([&](QMessageBox* box) {
      title = box->windowTitle();
      text = box->text();
      box->accept();
    });
    window->launcher()->launchTarget(sub, c.target);
    EXPECT_EQ(title, "Run");
    EXPECT_EQ(text, c.message);
    EXPECT_FALSE(window->launcher()->runningLaunches().contains("s"));
  }
}

// Running launches are recorded by subscription name, one for each name. A second launch takes
// over the entry but leaves the first process alone.
TEST_F(Running, ASecondTargetOfTheSubscriptionReplacesTheFirstInTheRecord) {
  writeConfig({});
  auto window = makeWindow();
  const QJsonObject sub{{"name", "s"}, {"dir", installDir("s")}};
  ASSERT_TRUE(QDir().mkpath(installDir("s")));
  // /bin/sleep lies outside the install folder, so allow_outside is needed to get past the check
  // that Running's refusal test covers. The 600 seconds keep the process alive for as long as the
  // test looks at it.
  auto sleeper = [](const QString& label) {
    return QJsonObject{
        {"label", label}, {"exe", "/bin/sleep"}, {"allow_outside", true}, {"pre_args", "600"}};
  };
  window->launcher()->launchTarget(sub, sleeper("first"));
  // This copy is the test's only way back to the first process once the second launch has replaced
  // the record, both to check that it still runs and to end it.
  const RunningLaunch first = window->launcher()->runningLaunches().value("s");
  ASSERT_TRUE(first.process);
  EXPECT_EQ(first.program, "/bin/sleep");
  EXPECT_EQ(first.arguments, QStringList{"600"});
  window->launcher()->launchTarget(sub, sleeper("second"));
  const RunningLaunch second = window->launcher()->runningLaunches().value("s");
  ASSERT_TRUE(second.process);
  EXPECT_EQ(second.label, "second");
  EXPECT_NE(second.processId(), first.processId());
  EXPECT_TRUE(first.process->isRunning());  // still running, but no longer known
  // Both are ended by hand, since the record knows just the second one and the first would sleep
  // on for up to ten minutes.
  for (const auto& l : {first, second}) {
    l.process->kill();
    EXPECT_TRUE(l.process->waitForExit(10000));
  }
  EXPECT_FALSE(window->launcher()->runningLaunches().isRunning("s"));
}

// --- Favorites ---------------------------------------------------------

QStringList shelfTexts(MainWindow& window) {
  // Qt deletes an object passed to deleteLater() when its deferred-delete event is delivered.
  // Without this flush, findChildren() would still return the buttons of the shelf from before a
  // rebuild.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QStringList texts;
  for (QPushButton* b :
       window.page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>()) {
    if (b->text() != "List" && b->text() != "Tiles") texts << b->text();
  }
  return texts;
}

// Returns null when no button has that text. Callers use the result unchecked, so the text must be
// that of an existing switch.
QPushButton* viewButton(MainWindow& window, const QString& text) {
  for (QPushButton* b :
       window.page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>()) {
    if (b->text() == text) return b;
  }
  return nullptr;
}

// Fixture for the shelf of starred targets. The shelf is built from the config file and from one
// view setting, so tests prepare both before they make a window.
class Favorites : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    // The setting outlives a window, and the test of the remembered choice leaves "grid" behind.
    // Clearing it makes each test start from the default list view.
    QSettings().remove("ui/favorites_view");
  }
  // Two subscriptions: "alpha" with a starred channel target, a starred
  // own target and an override for a channel target that is gone; "beta"
  // with a starred own target of the same label as alpha's.
  void writeShelf() {
    QJsonObject alpha{{"name", "alpha"}, {"dir", installDir("alpha")}};
    // A channel target carries no star of its own. The star is kept in admin_overrides under the
    // target's key, whereas an own target holds the flag itself.
    const QJsonObject tool = channelTarget("Tool", false);
    alpha.insert("admin_launch_targets", QJsonArray{tool, channelTarget("Other", false)});
    // The second key is spelled out as label, 0x1f, exe, for a target that is not in the channel
    // list. Its literal is split in two because a hex escape takes as many hex digits as follow:
    // written as one, the "b" of "bin" would become part of the character code.
    alpha.insert("admin_overrides",
                 QJsonObject{{quillbeck::launchTargetKey(tool), QJsonObject{{"favorite", true}}},
                             {QString("Gone\x1f"
                                      "bin/gone"),
                              QJsonObject{{"favorite", true}}}});
    alpha.insert("launch_targets", QJsonArray{own("Viewer", {{"favorite", true}}), own("Plain")});
    QJsonObject beta{{"name", "beta"}, {"dir", installDir("beta")}};
    beta.insert("launch_targets", QJsonArray{own("Viewer", {{"favorite", true}})});
    writeConfig({alpha, beta});
  }
};

// Page 1 of the stack is the empty state. A target without a star does not count, so one unstarred
// own target still leads there.
TEST_F(Favorites, WithoutStarredTargetsOnlyTheEmptyStateShows) {
  QJsonObject sub{{"name", "a"}, {"dir", installDir("a")}};
  sub.insert("launch_targets", QJsonArray{own("Viewer")});
  writeConfig({sub});
  auto window = makeWindow();
  window->show();
  EXPECT_EQ(window->page<FavoritesPage>()->favoritesPages()->currentIndex(), 1);
  EXPECT_FALSE(viewButton(*window, "List")->isVisibleTo(window.get()));
  window->hide();
}

// Three buttons come out of writeShelf(): "Other" and "Plain" have no star, and the override for
// "Gone" has no target to start. Both Viewer entries stay, told apart by the subscription name in
// their text.
TEST_F(Favorites, ListsStarredTargetsBySubscriptionChannelTargetsFirst) {
  writeShelf();
  auto window = makeWindow();
  EXPECT_EQ(window->page<FavoritesPage>()->favoritesPages()->currentIndex(), 0);
  EXPECT_EQ(window->page<FavoritesPage>()->favoritesViewMode(), "list");
  EXPECT_TRUE(viewButton(*window, "List")->property("active").toBool());
  EXPECT_FALSE(viewButton(*window, "Tiles")->property("active").toBool());
  EXPECT_EQ(shelfTexts(*window),
            QStringList({"\u25b6  Tool   \u2014   alpha", "\u25b6  Viewer   \u2014   alpha",
                         "\u25b6  Viewer   \u2014   beta"}));
  QPushButton* tool = nullptr;
  for (QPushButton* b : window->page<FavoritesPage>()->favoritesPages()->findChildren<QPushButton*>()) {
    if (b->text().startsWith("\u25b6  Tool")) tool = b;
  }
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->toolTip(), "bin/tool\n\nRight-click to edit or remove.");
}

TEST_F(Favorites, TheTileOrListChoiceIsRememberedAndAnUnknownOneShowsAList) {
  writeShelf();
  {
    auto window = makeWindow();
    // A QPointer turns null when its object is deleted, so it tells whether the shelf was rebuilt.
    // The last button of the page is watched.
    QPointer<QPushButton> before =
        window->page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>().last();
    // The active view's button does not rebuild the shelf.
    viewButton(*window, "List")->click();
    // Flushed here as well, so that a deletion that was merely queued would be noticed by the next
    // check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(before.isNull());
    viewButton(*window, "Tiles")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(before.isNull());
    EXPECT_EQ(QSettings().value("ui/favorites_view").toString(), "tiles");
  }
  {
    // The first window is gone at the end of its block, so the view mode can reach this one only
    // through the stored setting.
    auto window = makeWindow();  // a new start
    EXPECT_EQ(window->page<FavoritesPage>()->favoritesViewMode(), "tiles");
    EXPECT_TRUE(viewButton(*window, "Tiles")->property("active").toBool());
    EXPECT_FALSE(viewButton(*window, "List")->property("active").toBool());
    EXPECT_EQ(shelfTexts(*window), QStringList({"\u25b6  Tool\nalpha", "\u25b6  Viewer\nalpha",
                                                "\u25b6  Viewer\nbeta"}));
    for (QPushButton* b :
         window->page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>()) {
      if (b->text().startsWith("\u25b6")) {
        // Tiles have a fixed size whatever their text, and the tile test relies on this width when
        // it checks that long labels are cut.
        EXPECT_EQ(b->size(), QSize(132, 84));
      }
    }
  }
  // An unknown value falls back to the list layout, but neither switch is marked active, since
  // neither matches the stored value.
  QSettings().setValue("ui/favorites_view", "grid");
  auto window = makeWindow();
  EXPECT_EQ(shelfTexts(*window).value(0), "\u25b6  Tool   \u2014   alpha");
  EXPECT_FALSE(viewButton(*window, "Tiles")->property("active").toBool());
  EXPECT_FALSE(viewButton(*window, "List")->property("active").toBool());
}

// Picks the action of that text from the next context menu that opens.
void chooseFromNextMenu(const QString& text, QStringList* seen) {
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, text, seen] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    // Stopped before anything is triggered: an action may open a message box with its own event
    // loop, in which a running timer would fire again.
    timer->stop();
    timer->deleteLater();
    for (QAction* a : menu->actions()) {
      *seen << (a->isSeparator() ? QString("-") : a->text());
    }
    for (QAction* a : menu->actions()) {
      if (a->text() == text) {
        // The menu is closed first, so the action runs with the popup out of the way, as after a
        // real choice.
        menu->close();
        a->trigger();
        return;
      }
    }
    menu->close();
  });
  timer->start();
}

// A menu entry's text as the menu shows it: "&&" is one "&", a single "&"
// only marks the shortcut letter.
QString shownMenuText(const QString& text) {
  QString shown;
  for (int i = 0; i < text.size(); ++i) {
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

// Removes the three favorites of writeShelf() one by one through the context menu, then checks
// both the page shown and the flags in the config file.
TEST_F(Favorites, RemovingFavoritesTakesTheirButtonsAwayUntilTheEmptyStateShows) {
  writeShelf();
  auto window = makeWindow();
  QStringList menuTexts;
  // left is the number of favorites before the removal, so the shelf must show 2, 1 and 0 buttons
  // afterwards. The first button is looked up anew in each round because a removal replaces the
  // buttons.
  for (int left = 3; left > 0; --left) {
    SCOPED_TRACE(left);
    QPushButton* first = nullptr;
    for (QPushButton* b :
         window->page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>()) {
      if (b->text().startsWith("\u25b6") && !first) first = b;
    }
    ASSERT_NE(first, nullptr);
    // Copied now, as the button may be deleted by the removal. The text names the subscription
    // too, so alpha's Viewer and beta's Viewer are not confused.
    const QString removed = first->text();
    menuTexts.clear();
    chooseFromNextMenu("Remove from Favorites", &menuTexts);
    // Emitting the signal directly stands in for the right click. The checks that follow need the
    // menu to be opened and answered before this call returns.
    emit first->customContextMenuRequested(QPoint(4, 4));
    // "&&" is how a menu shows one "&".
    EXPECT_EQ(menuTexts,
              QStringList({"Run", "Details && edit\u2026", "-", "Remove from Favorites"}));
    EXPECT_EQ(shownMenuText(menuTexts.value(1)), "Details & edit\u2026");
    const QStringList now = shelfTexts(*window);
    EXPECT_EQ(now.size(), left - 1);
    EXPECT_FALSE(now.contains(removed));
  }
  EXPECT_EQ(window->page<FavoritesPage>()->favoritesPages()->currentIndex(), 1);
  // The stored flags: the channel target's override and each own target.
  const QJsonObject alpha = quillbeck::findSubscription(quillbeck::loadConfig(), "alpha");
  // The default of true makes a missing flag fail the check: removal has to store an explicit
  // false, both in the override and in the own target.
  EXPECT_FALSE(alpha["admin_overrides"]
                   .toObject()[quillbeck::launchTargetKey(channelTarget("Tool", false))]
                   .toObject()["favorite"]
                   .toBool(true));
  EXPECT_FALSE(alpha["launch_targets"].toArray()[0].toObject()["favorite"].toBool(true));
}

// The shelf can be older than the config file. Removal must then notice that the button's target
// no longer exists in that form, say so, and leave the other writer's change intact.
TEST_F(Favorites, RemovingATargetRenamedElsewhereSaysSoAndKeepsTheStar) {
  writeShelf();
  auto window = makeWindow();
  QPushButton* viewer = nullptr;
  for (QPushButton* b :
       window->page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>()) {
    if (b->text() == "\u25b6  Viewer   \u2014   beta") viewer = b;
  }
  ASSERT_NE(viewer, nullptr);
  // Another writer renames beta's target while the shelf still shows it.
  QJsonObject beta{{"name", "beta"}, {"dir", installDir("beta")}};
  beta.insert("launch_targets", QJsonArray{own("Viewer 2", {{"favorite", true}})});
  QJsonArray subscriptions = qbclient::configSubscriptions(quillbeck::loadConfig());
  // writeShelf() puts alpha first and beta second, so index 1 is beta. alpha is written back
  // unchanged.
  subscriptions[1] = beta;
  writeConfig(subscriptions);
  QString title, text;
  // The box is opened by the menu action, so its answer must be in place, like the menu choice
  // below, before the signal is emitted.
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  QStringList menuTexts;
  chooseFromNextMenu("Remove from Favorites", &menuTexts);
  emit viewer->customContextMenuRequested(QPoint(4, 4));
  EXPECT_EQ(title, "Remove from Favorites");
  EXPECT_EQ(text,
            "This launch target changed elsewhere (for example when the channel's launch targets "
            "were updated). It was not removed from Favorites.");
  // The renamed target keeps its star, and the shelf shows the file as it is.
  const QJsonObject stored = quillbeck::findSubscription(quillbeck::loadConfig(), "beta");
  EXPECT_TRUE(stored["launch_targets"].toArray()[0].toObject()["favorite"].toBool());
  // A refused removal also refreshes the shelf: the new label appears without a new window.
  EXPECT_TRUE(shelfTexts(*window).contains("\u25b6  Viewer 2   \u2014   beta"));
}

// Both the label and the subscription name are shortened with an ellipsis when they are too wide.
// The run mark at the front survives, and the full names remain readable in the tooltip.
TEST_F(Favorites, TilesCutLongLabelsAtTheEndAndKeepTheRunMark) {
  QJsonObject sub{{"name", "a-subscription-with-a-long-name"}, {"dir", installDir("long")}};
  sub.insert("launch_targets",
             QJsonArray{own("Dedicated server with logging", {{"favorite", true}}),
                        own("Short", {{"favorite", true}})});
  writeConfig({sub});
  // Set before the window is made, since the view mode is read from the settings at a start.
  QSettings().setValue("ui/favorites_view", "tiles");
  auto window = makeWindow();
  // The page is selected and the window shown before anything is measured, so that widths and
  // fonts are those of a laid-out tile.
  window->navigation()->setCurrentRow(1);
  window->show();
  QStringList texts = shelfTexts(*window);
  ASSERT_EQ(texts.size(), 2);
  for (QPushButton* b :
       window->page<FavoritesPage>()->favoritesPages()->widget(0)->findChildren<QPushButton*>()) {
    if (!b->text().startsWith("\u25b6")) continue;
    SCOPED_TRACE(b->text().toStdString());
    // Both lines fit inside the tile's padding.
    for (const QString& line : b->text().split('\n')) {
      // Measured in pixels with the button's own font. For a tile 132 wide this leaves 132 - 24 -
      // 2 = 106 for each line.
      EXPECT_LE(b->fontMetrics().horizontalAdvance(line), b->width() - 2 * 12 - 2);
    }
    EXPECT_TRUE(b->toolTip().startsWith("Dedicated server with logging \u2014 "
                                        "a-subscription-with-a-long-name\n") ||
                b->toolTip().startsWith("Short \u2014 a-subscription-with-a-long-name\n"));
  }
  const QStringList longLines = texts.value(0).split('\n');
  ASSERT_EQ(longLines.size(), 2);
  EXPECT_TRUE(longLines[0].startsWith("\u25b6  Dedicated"));
  EXPECT_TRUE(longLines[0].endsWith("\u2026"));
  EXPECT_TRUE(longLines[1].startsWith("a-subscription"));
  EXPECT_TRUE(longLines[1].endsWith("\u2026"));
  EXPECT_EQ(texts.value(1).split('\n').value(0), "\u25b6  Short");
  window->hide();
  QSettings().remove("ui/favorites_view");
}

// Follows a real program from publishing through sync to two starts, one from the menu and one
// from a click. The sync comes first because a target whose file is not there yet is refused.
TEST_F(Favorites, RunFromAFavoriteStartsTheProgram) {
  publishProgram("viewer", "b1", politeProgram());
  writeConfig({followChannel("viewer", "viewer")});
  ASSERT_TRUE(syncOnce("viewer"));
  auto window = makeWindow();
  // The shelf is rebuilt when the channel's details arrive: the button is
  // looked up each time.
  auto findFavorite = [&]() -> QPushButton* {
    // Drops buttons that are queued for deletion, so the search cannot return one from a shelf
    // that has been replaced.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (QPushButton* b : window->page<FavoritesPage>()->favoritesPages()->findChildren<QPushButton*>()) {
      if (b->text() == "\u25b6  Viewer   \u2014   viewer") return b;
    }
    return nullptr;
  };
  QPushButton* favorite = findFavorite();
  ASSERT_NE(favorite, nullptr);
  // "Run" in its menu, then a click on the button.
  QStringList seen;
  chooseFromNextMenu("Run", &seen);
  emit favorite->customContextMenuRequested(QPoint(4, 4));
  EXPECT_EQ(seen.value(0), "Run");
  ProgramEvent start;
  ASSERT_TRUE(waitForEvent("start", 1, &start));
  // The quoted argument arrives as one, so the stored argument text was split by quotes and not
  // just at spaces.
  EXPECT_EQ(start.arguments, QStringList({"--level", "3", "two words"}));
  EXPECT_EQ(start.build, "b1");
  EXPECT_EQ(start.workingDir, installDir("viewer"));
  // Kept for the clean-up below: the click replaces this record, while the first program runs on
  // until it is killed.
  const RunningLaunch firstRun = window->launcher()->runningLaunches().value("viewer");
  EXPECT_EQ(firstRun.processId(), start.pid);

  favorite = findFavorite();
  ASSERT_NE(favorite, nullptr);
  favorite->click();
  ProgramEvent again;
  // The 2 asks for the second "start" event. Asking for the first again would return the menu's
  // start and prove nothing about the click.
  ASSERT_TRUE(waitForEvent("start", 2, &again));
  EXPECT_EQ(again.arguments, start.arguments);
  EXPECT_EQ(window->launcher()->runningLaunches().value("viewer").processId(), again.pid);
  ASSERT_TRUE(firstRun.process);
  firstRun.process->kill();
  EXPECT_TRUE(firstRun.process->waitForExit(10000));
}

// --- Release check -----------------------------------------------------

struct FeedCase {
  const char* name;
  const char* body;
  bool banner;
  const char* link;  // the banner's download address
};

// GoogleTest finds this by its name and argument type, and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class ReleaseCheck : public LaunchTest, public ::testing::WithParamInterface<FeedCase> {};

TEST_P(ReleaseCheck, ShowsTheBannerOnlyForANewerVersion) {
  const FeedCase c = GetParam();
  qbclient::TestListener feed(
      [&](const std::string&) { return qbclient::TestListener::answer(200, c.body); });
  // Has to be set before the window is made, because the release check is started by the window
  // and not by the test.
  qputenv("QUILLBECK_VERSION_URL", QByteArray::fromStdString(feed.url() + "/version.json"));
  writeConfig({});
  auto window = makeWindow();
  QSignalSpy offered(window->clientUpdates(), &ClientUpdates::updateAvailable);
  // The window asks other addresses too (the public build server): wait for
  // the feed's own answer, which the window reads in the same delivery.
  bool feedAnswered = false;
  // Connected before the event loop is run by waitFor(). Matching on the path separates the feed's
  // answer from those of other addresses.
  QObject::connect(&quillbeck::AnswerNotices::of(*window->networkAccess()),
                   &quillbeck::AnswerNotices::answered, window.get(), [&](const QUrl& url) {
                     if (url.path() == QLatin1String("/version.json")) feedAnswered = true;
                   });
  ASSERT_TRUE(qbdesktop::waitFor([&] { return feedAnswered; }, 20000));
  qunsetenv("QUILLBECK_VERSION_URL");
  // A start asks the feed once, with no retry and no second check.
  ASSERT_EQ(feed.requests().size(), 1u);
  // rfind() with position 0 looks at the start of the text alone, so this is a "starts with"
  // check.
  EXPECT_EQ(feed.requests()[0].rfind("GET /version.json ", 0), 0u);
  QLabel* banner = window->page<WelcomePage>()->updateBanner;
  EXPECT_EQ(!banner->isHidden(), c.banner);
  EXPECT_EQ(offered.count(), c.banner ? 1 : 0);
  if (!c.banner) return;
  // The expected version is trimmed like the one on show, so " 0.8.0+abc " is offered as
  // "0.8.0+abc" with the build part kept.
  const QString version = QJsonDocument::fromJson(c.body).object()["version"].toString().trimmed();
  EXPECT_EQ(offered.at(0).at(0).toString(), version);
  EXPECT_EQ(offered.at(0).at(2).toString(), c.link);
  EXPECT_TRUE(banner->text().contains("<b>Quillbeck " + version + " is available</b>"));
  EXPECT_TRUE(banner->text().contains("you're on 0.7.10."));
  EXPECT_TRUE(banner->text().contains(QString("<a href=\"%1\"").arg(c.link)));
  EXPECT_TRUE(banner->openExternalLinks());
  // The banner sits on the page at row 0, and the offer must not move the user to another one.
  EXPECT_EQ(window->navigation()->currentRow(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Feeds, ReleaseCheck,
    ::testing::Values(
        FeedCase{"equal", R"({"version":"0.7.10"})", false, ""},
        FeedCase{"older", R"({"version":"0.7.9"})", false, ""},
        FeedCase{"letterFirst", R"({"version":"v0.8.0"})", false, ""},
        FeedCase{"noVersion", R"({"download":"https://example.test/d"})", false, ""},
        FeedCase{"notJson", "<html>", false, ""},
        FeedCase{"longer", R"({"version":"0.7.10.0","download":"https://example.test/d"})", true,
                 "https://example.test/d"},
        FeedCase{"withBuild", R"({"version":" 0.8.0+abc "})", true, QB_DOWNLOAD_PAGE_URL_FOR_TESTS},
        FeedCase{"plainHttpDownload", R"({"version":"0.10.0","download":"http://example.test/d"})",
                 true, QB_DOWNLOAD_PAGE_URL_FOR_TESTS}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on the port, so the connection fails at once. AnswerNotices reports failed
// requests too, which lets the test wait for the failure instead of for a fixed time.
TEST_F(LaunchTest, AnUnreachableReleaseFeedShowsNothing) {
  qputenv("QUILLBECK_VERSION_URL",
          QByteArray("http://127.0.0.1:") + QByteArray::number(qbclient::closedPort()) + "/v");
  writeConfig({});
  auto window = makeWindow();
  // The window asks other addresses too (the public build server): wait for
  // the feed's own failure, which the window reads in the same delivery.
  bool feedAnswered = false;
  QObject::connect(&quillbeck::AnswerNotices::of(*window->networkAccess()),
                   &quillbeck::AnswerNotices::answered, window.get(), [&](const QUrl& url) {
                     if (url.path() == QLatin1String("/v")) feedAnswered = true;
                   });
  ASSERT_TRUE(qbdesktop::waitFor([&] { return feedAnswered; }, 20000));
  qunsetenv("QUILLBECK_VERSION_URL");
  EXPECT_TRUE(window->page<WelcomePage>()->updateBanner->isHidden());
}

// A release feed that never ends: a chunked answer written at full speed
// until the client goes.
class EndlessFeed {
 public:
  // Port 0 lets the system pick a free port, which getsockname() then reads back for url(). The
  // thread starts last, when the socket is listening and port_ is set.
  EndlessFeed() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The flag stops the sending loop between two chunks, and the shutdown wakes a thread still
  // waiting in accept(). A send() that is blocked on a full connection ends when the client closes
  // it, and join() waits for that.
  ~EndlessFeed() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  QString url() const { return QStringLiteral("http://127.0.0.1:%1/version.json").arg(port_); }
  // Counts payload bytes handed to the socket, without the chunk framing. Some of them may not
  // have been read by the client yet. It is atomic because the test reads it while the thread adds
  // to it.
  std::size_t sent() const { return sent_; }

 private:
  void serve() {
    const int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the whole test program. A partial send also counts as a failure and ends the loop.
    auto write = [client](const std::string& bytes) {
      return ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(bytes.size());
    };
    // The body opens with "{" and goes on with spaces, which JSON allows there, so the beginning
    // gives no reason to reject it. No closing chunk of size 0 follows, so the client cannot see
    // an end.
    write(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1\r\n{\r\n");
    const std::string payload(64 * 1024, ' ');
    std::ostringstream size;
    // Chunk sizes are written in hex: 65536 bytes become "10000". The chunk is built once and sent
    // again and again.
    size << std::hex << payload.size();
    const std::string chunk = size.str() + "\r\n" + payload + "\r\n";
    while (!stopping_ && write(chunk)) sent_ += payload.size();
    ::close(client);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// This process's resident memory in bytes.
qint64 residentBytes() {
  QFile status("/proc/self/status");
  if (!status.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
  }
  return 0;
}

// A global, because Qt takes a plain function as its message handler and such a function cannot
// carry a reference to a local list.
QStringList warnings;
// While this is installed, messages of other types are dropped and nothing reaches the handler
// that was there before.
void keepWarnings(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg) warnings << text;
}

// Drives ClientUpdates without a window, so the requests and the memory seen come from the release
// check alone. The check has to give up by itself, since the feed offers no end.
TEST(ReleaseFeed, AnEndlessFeedStopsAtTheCapWithAMessageAndBoundedMemory) {
  EndlessFeed feed;
  qputenv("QUILLBECK_VERSION_URL", feed.url().toUtf8());
  QNetworkAccessManager network;
  quillbeck::ApiClient api(network);
  ClientContext context;
  context.network = &network;
  context.api = &api;
  ClientUpdates updates(context);
  QSignalSpy offered(&updates, &ClientUpdates::updateAvailable);
  warnings.clear();
  const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);
  const qint64 before = residentBytes();
  qint64 peak = before;
  updates.checkForUpdate();
  // The condition has a second job: it samples the memory each time it is polled, so the peak
  // covers the download and not just its end. The first warning ends the wait.
  const bool ended = qbdesktop::waitFor(
      [&] {
        peak = std::max(peak, residentBytes());
        return !warnings.isEmpty();
      },
      60000);
  // Put back before the first assertion, which may leave the test early and would otherwise keep
  // the handler installed for later tests.
  qInstallMessageHandler(previous);
  qunsetenv("QUILLBECK_VERSION_URL");
  ASSERT_TRUE(ended) << "still reading after " << feed.sent() << " bytes";
  EXPECT_EQ(warnings.value(0), "The release check failed: the answer of " + feed.url() +
                                   " is larger than 8 MiB");
  // 8 << 20 is 8388608 bytes, or 128 chunks of 64 KiB. Having sent more than that shows that the
  // check stopped at the cap and not earlier for another reason.
  EXPECT_GT(feed.sent(), std::size_t(8) << 20);
  // The allowed growth of 64 MiB is eight times the cap: room for buffers and copies, but not for
  // a reader that keeps collecting.
  EXPECT_LT(peak - before, qint64(64) << 20);
  EXPECT_EQ(offered.count(), 0);
}

// The private folders the helper ran from: a start removes those whose
// client has ended, and only those.
TEST(UpdateFolders, AStartRemovesTheFoldersOfFinishedUpdates) {
  qbtest::TempDir work("qbupdatefolders");
  const QString tmp = QString::fromStdString(work.str());
  QProcess ended;
  ended.start("true", {});
  ASSERT_TRUE(ended.waitForStarted(10000));
  // Read while the process is still known to QProcess, which reports 0 after the end. Waiting for
  // the finish then makes sure that the id belongs to an ended process.
  const QString endedPid = QString::number(ended.processId());
  ASSERT_TRUE(ended.waitForFinished(10000));
  QProcess running;
  // Arranged before the start, so that the long sleep does not outlive a test that stops at a
  // failed assertion.
  qbtest::dieWithTest(running);
  running.start("sleep", {"600"});
  ASSERT_TRUE(running.waitForStarted(10000));
  const struct {
    const char* folder;
    QStringList files;
    bool removed;
  } cases[] = {
      {"quillbeck-helper-ended1", {"quillbeck-helper-" + endedPid}, true},
      {"quillbeck-helper-running",
       {"quillbeck-helper-" + QString::number(running.processId())},
       false},
      {"quillbeck-helper-ours",
       {"quillbeck-helper-" + QString::number(QCoreApplication::applicationPid())},
       false},
      {"quillbeck-helper-empty", {}, false},
      {"quillbeck-helper-notanumber", {"quillbeck-helper-x1"}, false},
      {"quillbeck-helper-two", {"quillbeck-helper-" + endedPid, "quillbeck-helper-1"}, false},
      {"other-folder", {"quillbeck-helper-" + endedPid}, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(QDir(tmp).mkpath(c.folder));
    for (const QString& file : c.files) {
      qbtest::writeFile((tmp + "/" + c.folder + "/" + file).toStdString(), "helper");
    }
  }
  // The return value is the number of folders removed, and one case in the table qualifies.
  EXPECT_EQ(removeFinishedUpdateFolders(tmp), 1);
  for (const auto& c : cases) {
    EXPECT_EQ(QFileInfo::exists(tmp + "/" + c.folder), !c.removed) << c.folder;
  }
  // A missing temporary folder removes nothing.
  EXPECT_EQ(removeFinishedUpdateFolders(tmp + "/missing"), 0);
  running.kill();
  running.waitForFinished(10000);
}

// Parts compare as numbers, so 0.7.9 is below 0.7.10 and 010 equals 10. Reading stops at the first
// text that does not fit, which makes 0.7.10-rc1 equal to 0.7.10 and "v0.8" equal to an empty
// version. When one version is the start of the other, the longer is greater, even by a zero. A
// part of twenty digits exceeds 64 bits and must still come out larger than 1.
TEST(DottedVersions, CompareNumberByNumber) {
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"0.7.10", "0.7.10", 0},     {"0.7.10.0", "0.7.10", 1}, {"0.8.0+abc", "0.7.10", 1},
      {"0.7.9", "0.7.10", -1},     {"1.0", "0.99.99", 1},     {"0.7.010", "0.7.10", 0},
      {"0.7.", "0.7", 0},          {"v0.8", "", 0},           {"99999999999999999999.1", "1", 1},
      {"0.7.10-rc1", "0.7.10", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compareDottedVersions(readDottedVersion(c.a), readDottedVersion(c.b)), c.expected);
  }
  // An empty result, not a version of zeros, is what the "letterFirst" feed case depends on.
  EXPECT_TRUE(readDottedVersion("v0.8.0").isEmpty());
}

}  // namespace
}  // namespace qblaunch
