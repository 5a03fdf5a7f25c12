// Screenshots of the window at its start size with the theme, taken from the
// X server's screen on a real display and saved into the folder named by
// QB_SCREENS_DIR: the Servers page (a green, a red and a grey dot), the
// channel browser, the Join dialog opened from a link, and every page and
// admin tab, each checked for toolbar actions that do not fit and labels
// that do not show their whole text.
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTableWidget>
#include <QUrl>

#include "admin/admin_page.h"
#include "admin/admin_tab.h"
#include "common/server_helpers.h"
#include "desktop_testing.h"
#include "pages/history/download_history.h"
#include "pages/history/history_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "quillbeck/config_store.h"
#include "screen_layout.h"
#include "servers_fixture.h"
#include "ui/flow_tool_bar.h"
#include "ui/small_widgets.h"
#include "ui/theme.h"

namespace servertest {
namespace {

using qbclient::TestListener;

QString screensDir() {
  const QString dir = qEnvironmentVariable("QB_SCREENS_DIR");
  QDir().mkpath(dir);
  return dir;
}

// How many colours a grid of 32 x 32 points of the picture shows.
int sampledColours(const QImage& image) {
  QSet<QRgb> colours;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      colours.insert(image.pixel(x * image.width() / 32, y * image.height() / 32));
    }
  }
  return static_cast<int>(colours.size());
}

// The window's pixels as the X server shows them, saved under name: once the
// picture has settled (two equal captures in a row of more than one colour).
QImage shoot(QWidget* window, const QString& name) {
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window->raise();
  window->repaint();
  QImage shot;
  QImage previous;
  // A busy machine may take a moment to paint the frame.
  const bool painted = qbdesktop::waitFor(
      [&] {
        shot = window->screen()->grabWindow(window->winId()).toImage();
        if (shot.isNull() || shot.width() < window->width() - 2) return false;
        const bool settled = shot == previous && sampledColours(shot) > 2;
        previous = shot;
        return settled;
      },
      10000);
  EXPECT_TRUE(painted) << name.toStdString() << ": the picture did not settle";
  EXPECT_TRUE(shot.save(screensDir() + "/" + name)) << name.toStdString();
  return shot;
}

class ServersScreens : public ServersTest {
 protected:
  // A fresh window on that configuration in the theme, shown at its start
  // size.
  void showInTheme(const QString& theme, const QJsonArray& servers,
                   const QJsonArray& subscriptions) {
    window_.reset();
    writeConfig({{"schema_version", 2},
                 {"theme", theme},
                 {"servers", servers},
                 {"subscriptions", subscriptions}});
    ASSERT_TRUE(applyTheme(currentTheme(quillbeck::ConfigStore()), images_));
    ASSERT_EQ(window().size(), QSize(820, 480));
    window().show();
  }
  // Saves the window as name and checks that everything in it fits and that
  // its text, as drawn, reads at 4.5:1 or better.
  void shootAndCheck(const QString& name) {
    shoot(&window(), name);
    const QStringList faults = qbdesktop::layoutFaults(&window());
    EXPECT_TRUE(faults.isEmpty()) << name.toStdString() << ": " << faults.join("; ").toStdString();
    const QStringList faint = qbdesktop::faintText(&window());
    EXPECT_TRUE(faint.isEmpty()) << name.toStdString() << ": " << faint.join("; ").toStdString();
  }
  ThemeImages images_;
};

TEST_F(ServersScreens, ServersPageBrowserAndJoinDialog) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  TestListener silent([](const std::string&) { return std::string(); });  // never answers
  // Answers only with a token, and none is stored.
  TestListener locked([](const std::string&) {
    return TestListener::answer(401, R"({"error":"missing or invalid token"})");
  });
  team_.publish("main", "b1", {{"a.txt", "x"}});
  ASSERT_EQ(team_.call("POST", "/api/channels/tools").status, 200);
  const QString silentUrl = QString::fromStdString(silent.url());
  writeConfig({{"schema_version", 2},
               {"servers",
                QJsonArray{QJsonObject{{"server", serverUrl()},
                                       {"token", QString::fromStdString(team_.adminToken())},
                                       {"install_root", root("builds")}},
                           QJsonObject{{"server", nowhere("")}}, QJsonObject{{"server", silentUrl}},
                           QJsonObject{{"server", QString::fromStdString(locked.url())}}}},
               {"subscriptions", QJsonArray{QJsonObject{{"name", "game"},
                                                        {"server", serverUrl()},
                                                        {"channel", "main"},
                                                        {"dir", root("builds/main")}}}}});
  ASSERT_TRUE(applyTheme(currentTheme(quillbeck::ConfigStore()), images_));
  EXPECT_EQ(window().size(), QSize(820, 480));
  window().show();
  window().navigation()->setCurrentRow(3);
  QListWidget* list = serverList();
  ASSERT_TRUE(waitFor([&] {
    return list->item(0)->data(Qt::UserRole + 2) == "ok" &&
           list->item(1)->data(Qt::UserRole + 2) == "offline" &&
           list->item(3)->data(Qt::UserRole + 2) == "needs-token" &&
           versionLabel()->text().startsWith("Version: 0");
  }));
  const QImage page = shoot(&window(), "servers-page.png");
  // The dots as the screen shows them: green, red, grey, and amber for the
  // server that answers only with a token.
  const QPoint origin = list->viewport()->mapTo(&window(), QPoint(0, 0));
  const QColor expected[] = {QColor(63, 174, 106), QColor(192, 57, 43), QColor(143, 163, 191),
                             QColor(240, 180, 41)};
  EXPECT_EQ(list->item(3)->toolTip(),
            "Reachable, but it answers only with a token - use Set token, or Join with invite…");
  for (int row = 0; row < 4; ++row) {
    const QRect rect = list->visualItemRect(list->item(row));
    const QPoint dot = origin + QPoint(rect.right() - 14, rect.center().y());
    EXPECT_EQ(page.pixelColor(dot).rgb(), expected[row].rgb()) << row;
  }

  actionNamed(&window(), "Browse channels")->trigger();
  ASSERT_TRUE(waitFor([&] { return channelList()->count() == 2; }));
  const QImage browser = shoot(&window(), "channel-browser.png");
  EXPECT_FALSE(browser.isNull());

  ModalDriver modals;
  QImage join;
  QString prefilled;
  modals.then([&](QWidget* dialog) {
    waitFor([&] { return buttonNamed(dialog, "Join")->isEnabled(); });
    prefilled = dialog->findChild<QLineEdit*>("serverUrl")->text();
    join = shoot(dialog, "join-from-link.png");
    pressButton("Cancel")(dialog);
  });
  window().handleAppLink("quillbeck://join?server=" + QUrl::toPercentEncoding(serverUrl()) +
                         "&code=k7Hq-2mXa");
  EXPECT_EQ(prefilled, serverUrl());
  EXPECT_FALSE(join.isNull());
}

// Every page and admin tab at the window's start size in both themes: each
// is saved as start-<theme>-<page>.png and shows every tool bar action and
// every label's whole text, and all of its text reads.
TEST_F(ServersScreens, EveryPageAndAdminTabFitsAtTheStartSize) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  team_.publish("nightly-windows-x64-release-candidates", "b1", {{"a.txt", "x"}});
  ASSERT_EQ(team_.call("POST", "/api/groups/testers").status, 200);
  ASSERT_EQ(team_.call("POST", "/api/invites?user=sam&groups=testers&days=7").status, 200);
  const QJsonArray servers{QJsonObject{{"server", serverUrl()},
                                       {"token", QString::fromStdString(team_.adminToken())},
                                       {"install_root", root("builds")}}};
  const QJsonArray subscriptions{QJsonObject{{"name", "game"},
                                             {"server", serverUrl()},
                                             {"channel", "nightly-windows-x64-release-candidates"},
                                             {"dir", root("builds/game")}}};
  // A synced Varn build's id has 64 characters; the History page shows it
  // beside a running download.
  const QString varnBuild = QString("0123456789abcdef").repeated(4);
  DownloadHistoryEntry synced;
  synced.ts = "2026-03-04T05:06:07";
  synced.sub = "game";
  synced.channel = "nightly-windows-x64-release-candidates";
  synced.build = varnBuild;
  synced.engine = "varn";
  synced.outcome = "downloaded";
  synced.size = 1234567890;
  ASSERT_TRUE(saveHistory(downloadHistoryPath(), {synced}));
  const char* const pages[] = {"welcome", "favorites", "subscriptions", "servers",
                               "admin",   "history",   "settings"};
  for (const QString theme : {"dark", "light"}) {
    SCOPED_TRACE(theme.toStdString());
    ASSERT_NO_FATAL_FAILURE(showInTheme(theme, servers, subscriptions));
    const auto check = [&](const QString& name) {
      shootAndCheck(QStringLiteral("start-%1-%2.png").arg(theme, name));
    };
    for (int row = 0; row < 7; ++row) {
      window().navigation()->setCurrentRow(row);
      if (row == 2) {
        window().showPage<SubscriptionsPage>()->selectSubscriptionRow("game");
        ASSERT_TRUE(waitFor([&] { return actionNamed(&window(), "Unsubscribe")->isEnabled(); }));
      }
      if (row == 3) {
        ASSERT_TRUE(waitFor([&] { return serverList()->count() == 1; }));
        serverList()->setCurrentRow(0);
        ASSERT_TRUE(waitFor([&] { return versionLabel()->text().startsWith("Version: 0"); }));
      }
      if (row == 4) {
        AdminPage* admin = window().page<AdminPage>();
        admin->chooseServer(serverUrl());
        ASSERT_TRUE(waitFor([&] { return admin->hasAdminAccess(); }));
        // The tab row's buttons, as a person clicks them.
        QList<QPushButton*> tabButtons;
        for (QPushButton* button : admin->findChildren<QPushButton*>())
          if (button->property("adminTab").isValid()) tabButtons << button;
        ASSERT_EQ(tabButtons.size(), 7);
        for (QPushButton* button : tabButtons) {
          button->click();
          const QString name = button->text();
          QWidget* page = admin->currentTab();
          QListWidget* list = page->findChild<QListWidget*>();
          // The tabs of records: their first record is selected.
          if (QStringList({"Channels", "Builds", "Users", "Groups", "Invites"}).contains(name)) {
            ASSERT_NE(list, nullptr) << name.toStdString();
            ASSERT_TRUE(waitFor([&] { return list->count() > 0; })) << name.toStdString();
            list->setCurrentRow(0);
          }
          check("admin-" + name.toLower());
        }
        continue;
      }
      if (row == 5) {
        window().page<HistoryPage>()->onSyncProgress("game", 100, true);
        QTableWidget* table = window().page<HistoryPage>()->table();
        ASSERT_EQ(table->rowCount(), 2);
        EXPECT_LE(table->horizontalHeader()->length(), table->viewport()->width());
        EXPECT_FALSE(table->horizontalScrollBar()->isVisible());
        // Every header title is whole, or elided where it has to give way:
        // never cut off on both sides.
        QHeaderView* header = table->horizontalHeader();
        for (int column = 0; column < header->count(); ++column) {
          EXPECT_TRUE(header->sectionSize(column) >= header->sectionSizeHint(column) ||
                      header->textElideMode() != Qt::ElideNone)
              << table->horizontalHeaderItem(column)->text().toStdString() << " gets "
              << header->sectionSize(column) << " of " << header->sectionSizeHint(column) << " px";
        }
      }
      check(pages[row]);
    }
    // The channel browser with a long title keeps Refresh in its bar.
    window().navigation()->setCurrentRow(3);
    actionNamed(&window(), "Browse channels")->trigger();
    ASSERT_TRUE(waitFor([&] { return channelList()->count() == 1; }));
    channelList()->setCurrentRow(0);
    ASSERT_TRUE(waitFor([&] {
      return window().findChild<QLabel*>("browserTitle")->text().contains("release-candidates");
    }));
    check("channel-browser");
    // Its bar keeps one row, the long title elided in it.
    auto* bar = qobject_cast<FlowToolBar*>(stack("serversHeaderStack")->currentWidget());
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->rowCount(), 1);
    auto* title = window().findChild<ElidedLabel*>("browserTitle");
    EXPECT_NE(title->shownText(), title->text());
    EXPECT_TRUE(title->shownText().contains(QChar(0x2026)));
    // The long name is elided in the list and on the page: nothing scrolls
    // sideways.
    EXPECT_FALSE(channelList()->horizontalScrollBar()->isVisible());
    for (QScrollBar* bar : stack("serversDetailStack")->widget(1)->findChildren<QScrollBar*>()) {
      EXPECT_FALSE(bar->orientation() == Qt::Horizontal && bar->isVisible());
    }
  }
}

// A switch of the theme while the window runs restyles what the pages made
// for the theme they were built in (the managed subscription's note, the
// Welcome page's tagline, the links of the Servers page): after the switch
// every page's text reads at 4.5:1 or better, as it does when the client
// starts in that theme.
TEST_F(ServersScreens, AThemeSwitchRestylesWhatThePagesMadeForTheOther) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  team_.publish("main", "b1", {{"a.txt", "x"}});
  const QJsonArray servers{QJsonObject{{"server", serverUrl()},
                                       {"token", QString::fromStdString(team_.adminToken())},
                                       {"install_root", root("builds")}}};
  const QJsonArray subscriptions{QJsonObject{{"name", "game"},
                                             {"server", serverUrl()},
                                             {"channel", "main"},
                                             {"managed", true},
                                             {"dir", root("builds/game")}}};
  const int rows[] = {0, 2, 3, 5, 6};
  const char* const names[] = {"welcome", "",        "subscriptions", "servers",
                               "",        "history", "settings"};
  const auto visit = [&](int row) {
    window().navigation()->setCurrentRow(row);
    if (row == 2) {
      window().showPage<SubscriptionsPage>()->selectSubscriptionRow("game");
      // The managed subscription's note shows in its inspector.
      ASSERT_TRUE(waitFor([&] {
        for (QLabel* label : window().findChildren<QLabel*>()) {
          if (label->isVisible() && label->text().startsWith("Managed by the server")) return true;
        }
        return false;
      }));
    }
    if (row == 3) {
      ASSERT_TRUE(waitFor([&] { return serverList()->count() == 1; }));
      serverList()->setCurrentRow(0);
      ASSERT_TRUE(waitFor([&] { return versionLabel()->text().startsWith("Version: 0"); }));
    }
  };
  for (const QString from : {"dark", "light"}) {
    const QString to = from == "dark" ? "light" : "dark";
    SCOPED_TRACE((from + " to " + to).toStdString());
    ASSERT_NO_FATAL_FAILURE(showInTheme(from, servers, subscriptions));
    // Every page is built in the first theme.
    for (int row : rows) ASSERT_NO_FATAL_FAILURE(visit(row));
    ASSERT_TRUE(applyTheme(to, images_, {.store = nullptr}));
    for (int row : rows) {
      ASSERT_NO_FATAL_FAILURE(visit(row));
      shootAndCheck(QStringLiteral("switched-%1-to-%2-%3.png").arg(from, to, names[row]));
    }
  }
}

// Whether the whole widget is shown: inside every widget it lies in (a
// scroll area's view included), so nothing of it is cut or scrolled away.
bool wholeInSight(QWidget* widget) {
  if (!widget || !widget->isVisible()) return false;
  QRect rect(QPoint(0, 0), widget->size());
  for (QWidget* w = widget; w->parentWidget(); w = w->parentWidget()) {
    rect.translate(w->pos());
    rect = rect.intersected(w->parentWidget()->rect());
  }
  return rect.size() == widget->size();
}

// A channel name of 63 characters (the server takes 128), followed under its
// own name beside a channel the server assigns: at the start size in both
// themes every Unsubscribe of the server panel and of the channel page, and
// the inspector's channel, stay in sight, the name elided with the whole of
// it as tool tip. The pictures are long-channel-<theme>-<page>.png.
TEST_F(ServersScreens, ALongChannelNameIsElidedAndKeepsItsButtonsInSight) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const std::string longName = "nightly-windows-x64-release-candidates-with-symbols-and-tests-x";
  ASSERT_EQ(longName.size(), 63u);
  const QString channel = QString::fromStdString(longName);
  team_.publish(longName, "b1", {{"a.txt", "x"}});
  team_.publish("tools", "t1", {{"b.txt", "y"}});
  const QJsonArray servers{QJsonObject{{"server", serverUrl()},
                                       {"token", QString::fromStdString(team_.adminToken())},
                                       {"install_root", root("builds")}}};
  const QJsonArray subscriptions{QJsonObject{{"name", channel},
                                             {"server", serverUrl()},
                                             {"channel", channel},
                                             {"dir", root("builds/long")}},
                                 QJsonObject{{"name", "tools"},
                                             {"server", serverUrl()},
                                             {"channel", "tools"},
                                             {"dir", root("builds/tools")},
                                             {"managed", true}}};
  for (const QString theme : {"dark", "light"}) {
    SCOPED_TRACE(theme.toStdString());
    ASSERT_NO_FATAL_FAILURE(showInTheme(theme, servers, subscriptions));
    const auto shot = [&](const QString& page) {
      shootAndCheck(QStringLiteral("long-channel-%1-%2.png").arg(theme, page));
    };

    // The server panel: one row per followed channel, each button in sight.
    openServers(serverUrl());
    ASSERT_TRUE(waitFor([&] { return versionLabel()->text().startsWith("Version: 0"); }));
    flushDeletes();
    QList<QPushButton*> buttons;
    for (QPushButton* b : serverPanel()->findChildren<QPushButton*>()) {
      if (b->text() == "Unsubscribe") buttons << b;
    }
    ASSERT_EQ(buttons.size(), 2);
    // The rebuilt panel is laid out from the event loop.
    waitFor([&] { return wholeInSight(buttons[0]) && wholeInSight(buttons[1]); });
    for (QPushButton* b : buttons) EXPECT_TRUE(wholeInSight(b));
    bool rowElided = false;
    for (ElidedLabel* line : serverPanel()->findChildren<ElidedLabel*>()) {
      if (line->text() != channel + "  —  following as " + channel) continue;
      rowElided = line->shownText() != line->text() && line->toolTip() == line->text();
      EXPECT_TRUE(wholeInSight(line));
    }
    EXPECT_TRUE(rowElided);
    // The channel the server assigns says so, and offers no Unsubscribe.
    bool managedSaid = false;
    for (ElidedLabel* line : serverPanel()->findChildren<ElidedLabel*>())
      managedSaid |= line->text() == "tools  —  following as tools  [managed]";
    EXPECT_TRUE(managedSaid);
    EXPECT_TRUE(buttons[0]->isEnabled());
    EXPECT_FALSE(buttons[1]->isEnabled());
    shot("servers");

    // The channel page of the browser: the name and the button after it.
    actionNamed(&window(), "Browse channels")->trigger();
    ASSERT_TRUE(waitFor([&] { return channelList()->count() == 2; }));
    channelList()->setCurrentRow(
        channelList()->row(channelList()->findItems(channel, Qt::MatchExactly).value(0)));
    flushDeletes();
    QWidget* channelPage = stack("serversDetailStack")->widget(1);
    QPushButton* unsubscribe = buttonNamed(channelPage, "Unsubscribe");
    ASSERT_NE(unsubscribe, nullptr);
    auto* following = channelPage->findChild<ElidedLabel*>("followingName");
    ASSERT_NE(following, nullptr);
    waitFor([&] { return wholeInSight(unsubscribe) && wholeInSight(following); });
    EXPECT_TRUE(wholeInSight(unsubscribe));
    EXPECT_EQ(following->text(), channel);
    EXPECT_EQ(following->toolTip(), channel);
    EXPECT_NE(following->shownText(), channel);
    EXPECT_TRUE(wholeInSight(following));
    shot("browser");

    // The inspector of the Subscriptions page.
    window().showPage<SubscriptionsPage>()->selectSubscriptionRow(channel);
    flushDeletes();
    ElidedLabel* value = nullptr;
    for (ElidedLabel* label : window().page<SubscriptionsPage>()->findChildren<ElidedLabel*>()) {
      if (label->text() == channel) value = label;
    }
    ASSERT_NE(value, nullptr);
    waitFor([&] { return wholeInSight(value); });
    EXPECT_TRUE(wholeInSight(value));
    EXPECT_EQ(value->toolTip(), channel);
    EXPECT_NE(value->shownText(), channel);
    // Its row in the list too: nothing scrolls sideways.
    QListWidget* list = window().page<SubscriptionsPage>()->list();
    EXPECT_EQ(list->currentItem()->toolTip(), channel);
    for (QScrollBar* bar : window().page<SubscriptionsPage>()->findChildren<QScrollBar*>()) {
      EXPECT_FALSE(bar->orientation() == Qt::Horizontal && bar->isVisible())
          << bar->parentWidget()->parentWidget()->metaObject()->className();
    }
    shot("inspector");
  }
}

// The question about a plain-http server nobody was asked about, as a
// background sender raised it: on the Servers page at the start size in
// both themes, its text whole and Yes and No in sight, above the server
// list; the pictures are plain-http-question-<theme>.png.
TEST_F(ServersScreens, ThePlainHttpQuestionShowsWholeOnTheServersPage) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  const QString remote = "http://192.0.2.10:8080";
  const QJsonArray servers{QJsonObject{{"server", serverUrl()},
                                       {"token", QString::fromStdString(team_.adminToken())},
                                       {"install_root", root("builds")}},
                           QJsonObject{{"server", remote}, {"token", "remote-token"}}};
  for (const QString theme : {"dark", "light"}) {
    SCOPED_TRACE(theme.toStdString());
    ASSERT_NO_FATAL_FAILURE(showInTheme(theme, servers, QJsonArray()));
    // A read of the server's channels, as a page makes it, holds the token
    // back and raises the question.
    EXPECT_TRUE(sendableToken(quillbeck::ConfigStore().read(), remote).isEmpty());
    openServers(serverUrl());
    auto* row = window().findChild<QWidget*>("plainHttpQuestion");
    ASSERT_NE(row, nullptr);
    ASSERT_TRUE(waitFor([&] { return row->isVisible(); }));
    flushDeletes();
    waitFor([&] { return wholeInSight(row); });
    EXPECT_TRUE(wholeInSight(row));
    for (const char* name : {"plainHttpQuestionText", "plainHttpYes", "plainHttpNo"}) {
      EXPECT_TRUE(wholeInSight(row->findChild<QWidget*>(name))) << name;
    }
    EXPECT_TRUE(wholeInSight(serverList()));
    shootAndCheck(QStringLiteral("plain-http-question-%1.png").arg(theme));
  }
}

}  // namespace
}  // namespace servertest
