// Screenshots under Xvfb: the launch-target editor with a channel target
// selected, and "Details & edit…" of that target, saved under
// <build>/screens.
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSet>
#include <filesystem>

#include "launch_editor_fixture.h"
#include "pages/favorites/favorites_page.h"
#include "ui/theme.h"

namespace launchtest {
namespace {

// The window's pixels as the X server shows them, saved under name; checks
// that more than one flat colour was drawn.
void shoot(QWidget* window, const std::string& name) {
  // ASSERT_TRUE in this void helper leaves only shoot(), so a picture that can't be saved fails
  // the test but doesn't stop its later steps.
  const std::string folder = qbtest::binaryDir() + "/screens";
  std::filesystem::create_directories(folder);
  QImage shot;
  qbdesktop::waitFor([] { return false; }, 600);  // let the window paint
  // Grabs again until the image is non-null and at most two pixels narrower than the window: for a
  // width of 1100, 1098 is enough. The height isn't compared.
  qbdesktop::waitFor(
      [&] {
        shot = window->screen()->grabWindow(window->winId()).toImage();
        return !shot.isNull() && shot.width() >= window->width() - 2;
      },
      10000);
  ASSERT_TRUE(shot.save(QString::fromStdString(folder + "/" + name))) << name;
  QSet<QRgb> colours;
  // Every third pixel in both directions is enough to tell a drawn window from a blank one: an
  // image of 1100 by 640 gives 367 times 214 samples. A window in one flat colour leaves a single
  // entry in the set.
  for (int y = 0; y < shot.height(); y += 3) {
    for (int x = 0; x < shot.width(); x += 3) colours.insert(shot.pixel(x, y));
  }
  EXPECT_GT(colours.size(), 20) << name;
}

class LaunchScreens : public LaunchEditorTest {
 protected:
  // The theme is applied before the test body makes its window, so the first paint already uses
  // it.
  void SetUp() override {
    LaunchEditorTest::SetUp();
    applyTheme(QStringLiteral("dark"), images_);
  }
  ThemeImages images_;
};

TEST_F(LaunchScreens, EditorWithAChannelTargetAndItsSettings) {
  // shoot() reads the pixels back from the X server, so another platform plugin such as offscreen
  // ends the test here.
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  setChannelTargets("nightly",
                    R"([{"label":"Play","exe":"bin/Game.exe","args":"-windowed -fps 60",
                         "primary":true},{"label":"Dedicated server","exe":"bin/server.exe",
                         "args":"-port 7777"}])");
  QJsonObject game = sub("game", "nightly");
  // The key is built from the same label and exe as the channel's "Play"; with any other pair the
  // override would not belong to that target.
  game.insert("admin_overrides",
              QJsonObject{{keyOf("Play", "bin/Game.exe"), QJsonObject{{"favorite", true},
                                                                      {"pre_args", "-profile dev"},
                                                                      {"post_args", ""},
                                                                      {"ignore_server", false}}}});
  game.insert("launch_targets",
              QJsonArray{QJsonObject{{"label", "Editor"},
                                     {"exe", "tools/editor"},
                                     {"pre_args", "--project game"},
                                     {"favorite", true}},
                         QJsonObject{{"label", "Crash tool"}, {"exe", "tools/crash"}}});
  // "game" comes first because makeWindow() waits for the channel answer of the first subscription
  // only.
  writeSubs({game, sub("tools", "nightly")});
  makeWindow();
  window_->resize(1100, 640);
  window_->show();
  openEditor("game");
  targets()->setCurrentRow(0);
  // A locked label field shows that row 0 is the channel's target; otherwise the test stops before
  // taking a picture of the wrong form.
  ASSERT_FALSE(labelField()->isEnabled());
  shoot(window_.get(), "launch-editor.png");

  const QJsonObject play = quillbeck::effectiveLaunchTargets(stored("game")).at(0).toObject();
  // Set up before the dialog is opened below. It ends with reject(), so taking the picture saves
  // no settings.
  qbdesktop::answerNextDialog([](QDialog* dialog) {
    shoot(dialog, "launch-settings.png");
    dialog->reject();
  });
  window_->page<FavoritesPage>()->showLaunchSettingsDialog(stored("game"), play);
}

}  // namespace
}  // namespace launchtest
