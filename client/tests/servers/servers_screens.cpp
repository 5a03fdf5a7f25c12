// Screenshots of the Servers page (a green, a red and a grey dot), the
// channel browser and the Join dialog opened from a link, taken from the X
// server's screen on a real display and saved into the folder named by
// QB_SCREENS_DIR.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QLineEdit>
#include <QScreen>
#include <QUrl>

#include "desktop_testing.h"
#include "servers_fixture.h"

namespace servertest {
namespace {

using qbclient::TestListener;

QString screensDir() {
  const QString dir = qEnvironmentVariable("QB_SCREENS_DIR");
  QDir().mkpath(dir);
  return dir;
}

// The window's pixels as the X server shows them, saved under name.
QImage shoot(QWidget* window, const QString& name) {
  QImage shot;
  // A busy machine may take a moment to paint the first frame.
  qbdesktop::waitFor(
      [&] {
        shot = window->screen()->grabWindow(window->winId()).toImage();
        return !shot.isNull() && shot.width() >= window->width() - 2;
      },
      10000);
  EXPECT_TRUE(shot.save(screensDir() + "/" + name)) << name.toStdString();
  return shot;
}

class ServersScreens : public ServersTest {};

TEST_F(ServersScreens, ServersPageBrowserAndJoinDialog) {
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  TestListener silent([](const std::string&) { return std::string(); });  // never answers
  team_.publish("main", "b1", {{"a.txt", "x"}});
  ASSERT_EQ(team_.call("POST", "/api/channels/tools").status, 200);
  const QString silentUrl = QString::fromStdString(silent.url());
  writeConfig(
      {{"schema_version", 2},
       {"servers",
        QJsonArray{QJsonObject{{"server", serverUrl()},
                               {"token", QString::fromStdString(team_.adminToken())},
                               {"install_root", root("builds")}},
                   QJsonObject{{"server", nowhere("")}}, QJsonObject{{"server", silentUrl}}}},
       {"subscriptions", QJsonArray{QJsonObject{{"name", "game"},
                                                {"server", serverUrl()},
                                                {"channel", "main"},
                                                {"dir", root("builds/main")}}}}});
  window().resize(980, 560);
  window().show();
  window().navigation()->setCurrentRow(3);
  QListWidget* list = serverList();
  ASSERT_TRUE(waitFor([&] {
    return list->item(0)->data(Qt::UserRole + 2) == "ok" &&
           list->item(1)->data(Qt::UserRole + 2) == "offline" &&
           versionLabel()->text().startsWith("Version: 0");
  }));
  const QImage page = shoot(&window(), "servers-page.png");
  // The dots as the screen shows them: green, red, grey.
  const QPoint origin = list->viewport()->mapTo(&window(), QPoint(0, 0));
  const QColor expected[] = {QColor(63, 174, 106), QColor(192, 57, 43), QColor(143, 163, 191)};
  for (int row = 0; row < 3; ++row) {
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

}  // namespace
}  // namespace servertest
