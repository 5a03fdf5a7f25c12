// Screenshots under Xvfb at the window's start size with the theme, saved
// under <build>/screens: the Launch Targets panel of a subscription, the
// Welcome page's update banner and the Favorites tiles, each showing its
// whole texts.
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <filesystem>

#include "launch_testing.h"
#include "pages/favorites/favorites_page.h"
#include "pages/subscriptions/subscriptions_page.h"
#include "pages/welcome/welcome_page.h"
#include "screen_layout.h"
#include "ui/theme.h"

namespace qblaunch {
namespace {

std::string shotPath(const std::string& name) {
  const std::string folder = qbtest::binaryDir() + "/screens";
  std::filesystem::create_directories(folder);
  return folder + "/" + name;
}

int colourCount(const std::string& path) {
  const qbtest::RunResult colours = qbtest::run({"identify", "-format", "%k", path});
  return colours.exitCode == 0 ? std::stoi(colours.out) : 0;
}

// Whether two pictures differ in any pixel.
bool differ(const std::string& a, const std::string& b) {
  const qbtest::RunResult r = qbtest::run({"compare", "-metric", "AE", a, b, "null:"});
  // The count of differing pixels goes to standard error.
  return !r.err.empty() && r.err[0] != '0';
}

// Saves the window as the X server shows it, once more than one flat colour
// was drawn and the picture differs from the previous one (the page changed),
// and checks that the accent colour is in the picture when asked.
void shoot(QWidget* window, const std::string& name, bool accent,
           const std::string& previous = {}) {
  // Widgets added to a shown page show themselves through the event loop.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  window->raise();
  window->repaint();
  const std::string path = shotPath(name);
  char id[32];
  std::snprintf(id, sizeof id, "0x%llx", static_cast<unsigned long long>(window->winId()));
  ASSERT_TRUE(qbdesktop::waitFor(
      [&] {
        std::filesystem::remove(path);
        return qbtest::run({"import", "-window", id, path}).exitCode == 0 &&
               colourCount(path) > 20 && (previous.empty() || differ(path, shotPath(previous)));
      },
      20000))
      << name;
  if (!accent) return;
  // #35b6d4 somewhere in the picture.
  const qbtest::RunResult found = qbtest::run({"convert", path, "-fill", "white", "+opaque",
                                               "#35b6d4", "-format", "%[fx:mean<1?1:0]", "info:"});
  EXPECT_EQ(found.out, "1") << name << ": no accent-coloured pixel";
}

class Screens : public LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    applyTheme(QStringLiteral("dark"), images_);
  }
  ThemeImages images_;
};

TEST_F(Screens, LaunchTargetsPanelUpdateBannerAndFavoritesTiles) {
  qbclient::TestListener feed([](const std::string&) {
    return qbclient::TestListener::answer(
        200, R"({"version":"0.8.0","download":"https://example.test/download"})");
  });
  qputenv("QUILLBECK_VERSION_URL", QByteArray::fromStdString(feed.url() + "/version.json"));
  QJsonObject game{{"name", "game"},
                   {"server", team_.url()},
                   {"channel", "game"},
                   {"dir", installDir("game")},
                   {"interval_seconds", 0}};
  game.insert(
      "admin_launch_targets",
      QJsonArray{
          QJsonObject{
              {"label", "Play"}, {"exe", "bin/game"}, {"primary", true}, {"args", "-fullscreen"}},
          QJsonObject{{"label", "Level editor"}, {"exe", "bin/editor"}}});
  game.insert("admin_overrides", QJsonObject{{QString("Play\x1f"
                                                      "bin/game"),
                                              QJsonObject{{"favorite", true}}}});
  game.insert(
      "launch_targets",
      QJsonArray{QJsonObject{{"label", "Windowed"},
                             {"exe", "bin/game"},
                             {"pre_args", "-windowed"},
                             {"favorite", true}},
                 QJsonObject{{"label", "Safe mode"}, {"exe", "bin/game"}, {"pre_args", "-safe"}}});
  QJsonObject tools{{"name", "tools"},
                    {"server", team_.url()},
                    {"channel", "tools"},
                    {"dir", installDir("tools")},
                    {"interval_seconds", 0}};
  tools.insert("launch_targets",
               QJsonArray{QJsonObject{{"label", "Viewer"}, {"exe", "viewer"}, {"favorite", true}}});
  writeConfig({game, tools});
  QSettings().setValue("ui/favorites_view", "tiles");
  auto window = makeWindow();
  ASSERT_EQ(window->size(), QSize(820, 480));
  window->show();

  ASSERT_TRUE(
      qbdesktop::waitFor([&] { return !window->page<WelcomePage>()->updateBanner->isHidden(); }, 20000));
  qunsetenv("QUILLBECK_VERSION_URL");
  EXPECT_EQ(window->navigation()->currentRow(), 0);
  shoot(window.get(), "welcome-update-banner.png", true);
  EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());

  window->showPage<SubscriptionsPage>()->selectSubscriptionRow("game");
  shoot(window.get(), "launch-targets-panel.png", true, "welcome-update-banner.png");
  EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());

  window->navigation()->setCurrentRow(1);
  int tiles = 0;
  for (QPushButton* b : window->page<FavoritesPage>()->favoritesPages()->findChildren<QPushButton*>()) {
    tiles += b->text().startsWith("\u25b6") && b->isVisible();
  }
  EXPECT_EQ(tiles, 3);
  shoot(window.get(), "favorites-tiles.png", false, "launch-targets-panel.png");
  EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());
  QSettings().remove("ui/favorites_view");
}

// The release check's banner sits below the Welcome page's other rows: at
// the start size the page scrolls to it, so that its download link is in
// sight, in both themes.
TEST_F(Screens, WelcomeScrollsTheUpdateBannerIntoSightInBothThemes) {
  qbclient::TestListener feed([](const std::string&) {
    return qbclient::TestListener::answer(
        200, R"({"version":"0.8.0","download":"https://example.test/download"})");
  });
  writeConfig({});
  for (const QString theme : {"dark", "light"}) {
    SCOPED_TRACE(theme.toStdString());
    ASSERT_TRUE(applyTheme(theme, images_));
    qputenv("QUILLBECK_VERSION_URL", QByteArray::fromStdString(feed.url() + "/version.json"));
    auto window = makeWindow();
    ASSERT_EQ(window->size(), QSize(820, 480));
    window->show();
    QLabel* banner = window->page<WelcomePage>()->updateBanner;
    ASSERT_TRUE(qbdesktop::waitFor([&] { return !banner->isHidden(); }, 20000));
    qunsetenv("QUILLBECK_VERSION_URL");
    QWidget* viewport = banner->parentWidget()->parentWidget();
    auto inSight = [&] {
      const QRect shown(banner->mapTo(viewport, QPoint(0, 0)), banner->size());
      return viewport->rect().contains(shown);
    };
    EXPECT_TRUE(qbdesktop::waitFor(inSight, 10000))
        << banner->mapTo(viewport, QPoint(0, 0)).y() << "+" << banner->height() << " in "
        << viewport->height();
    EXPECT_TRUE(banner->text().contains("Download the latest version"));
    shoot(window.get(), "welcome-update-banner-" + theme.toStdString() + ".png", true);
    EXPECT_EQ(qbdesktop::layoutFaults(window.get()), QStringList());
  }
}

}  // namespace
}  // namespace qblaunch
