// The two looks: which sheet a stored theme selects, the placeholders and
// the painted images they name, and the painted icons' fixed colours.
#include "ui/theme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextLayout>
#include <QToolButton>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "client_testing.h"
#include "desktop_testing.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "scoped_env.h"
#include "ui/painted_icons.h"

namespace {

namespace fs = std::filesystem;
using qbclient::str;

// Each rule of a sheet ends in one closing brace and the blocks do not nest, so the braces give
// the rule count. A brace inside a comment or a string would be counted as well.
int ruleCount(const QString& sheet) { return static_cast<int>(sheet.count(QLatin1Char('}'))); }

// The stored string passes through currentTheme unchanged, and only the exact word "light" picks
// the light sheet. "Light" therefore comes back as "Light" but applies the dark sheet, while a
// missing file, a missing key, a number or broken JSON comes back as "dark".
TEST(Theme, StoredNameSelectsTheSheetAndStartUpLeavesTheFileAlone) {
  struct Case {
    const char* what;
    std::string file;  // empty: no config.json
    QString current;
    bool light;
  };
  const std::vector<Case> cases = {
      {"no file", "", "dark", false},
      {"no theme key", R"({"schema_version": 2})", "dark", false},
      {"light", R"({"schema_version": 2, "theme": "light"})", "light", true},
      {"capital L", R"({"schema_version": 2, "theme": "Light"})", "Light", false},
      {"not a string", R"({"schema_version": 2, "theme": 1})", "dark", false},
      {"not JSON", "{theme: light", "dark", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qbclient::ConfigDir cfg;
    if (!c.file.empty()) cfg.write(c.file);
    const quillbeck::ConfigStore store;
    EXPECT_EQ(currentTheme(store), c.current);
    ThemeImages images;
    // The sheet belongs to the application and outlives each case, so a failed call would leave
    // the previous case's sheet for the checks below to read.
    ASSERT_TRUE(applyTheme(currentTheme(store), images));
    const QString sheet = qApp->styleSheet();
    // Each colour stands in only one of the two sheets. Checking both, one expected and one not,
    // shows that exactly one sheet is in force.
    EXPECT_EQ(sheet.contains("#eef2f8"), c.light);
    EXPECT_EQ(sheet.contains("#0a1020"), !c.light);
    // Applying at start-up writes nothing.
    if (c.file.empty()) {
      EXPECT_FALSE(QFileInfo::exists(cfg.file()));
    } else {
      // The comparison is byte for byte, so adding a default key or merely reformatting the JSON
      // would fail here, and so would replacing the file that does not parse.
      EXPECT_EQ(qbtest::readFile(str(cfg.file())), c.file);
    }
  }
}

// Choosing a theme changes one key of a file that also holds the subscriptions, so the test starts
// with one subscription and expects it to survive the write.
TEST(Theme, ChoosingAThemeStoresItAsPassed) {
  qbclient::ConfigDir cfg;
  cfg.write(R"({"schema_version": 2, "subscriptions": [{"name": "a"}]})");
  ThemeImages images;
  const quillbeck::ConfigStore store;
  // Passing the store is what makes the call save the name. The start-up test leaves it out and
  // expects the file to stay as it was.
  ASSERT_TRUE(applyTheme("Light", images, {.store = &store}));
  const QJsonObject config = quillbeck::loadConfig();
  EXPECT_EQ(config.value("theme").toString(), "Light");
  EXPECT_EQ(qbclient::configSubscriptions(config).size(), 1);
  EXPECT_TRUE(qApp->styleSheet().contains("#0a1020"));  // "Light" is not "light"
}

TEST(Theme, BothSheetsHaveEveryRuleAndNameThePaintedImages) {
  ThemeImages images;
  for (const QString name : {"dark", "light"}) {
    SCOPED_TRACE(str(name));
    const QString raw = QString::fromUtf8(name == "light" ? kLightStyleSheet : kDarkStyleSheet);
    // Both sheets are held to the same number, so a rule added to one needs its counterpart in the
    // other and a new count here.
    EXPECT_EQ(ruleCount(raw), 65);
    // One placeholder of each kind is why exactly two url() entries are expected once they are
    // filled in.
    EXPECT_EQ(raw.count("%CHECKMARK%"), 1);
    EXPECT_EQ(raw.count("%CARET%"), 1);
    const QString sheet = themeStyleSheet(name, images);
    EXPECT_FALSE(sheet.contains("%CHECKMARK%"));
    EXPECT_FALSE(sheet.contains("%CARET%"));
    const QRegularExpression url(R"(url\(([^)]*)\))");
    QStringList files;
    // The matches come in the order they stand in the sheet, which is why the caret's file is
    // expected at index 0 and the check mark's at index 1 further down.
    for (const auto& m : url.globalMatch(sheet)) files << m.captured(1);
    ASSERT_EQ(files.size(), 2);
    for (const QString& file : files) {
      // A backslash starts an escape in a style sheet, so a path has to be written with forward
      // slashes to be found.
      EXPECT_FALSE(file.contains('\\'));
      EXPECT_TRUE(QFileInfo(file).isFile()) << str(file);
    }
    EXPECT_TRUE(files.at(0).endsWith("/quillbeck-caret.png"));
    EXPECT_TRUE(files.at(1).endsWith("/quillbeck-check.png"));
    // Object names and the dynamic property that pages opt into.
    for (const char* hook : {"#brandName", "#pageTitle", "#emptyStateTitle", "#listColumn",
                             "#stepBtn", "#dlgHint", "[active=\"true\"]", "\"Segoe UI\""}) {
      EXPECT_TRUE(sheet.contains(hook)) << hook;
    }
  }
  // Both images were painted once in all.
  EXPECT_EQ(images.paintCount(), 2);
  const QImage check(images.checkMarkImagePath());
  const QImage caret(images.caretImagePath());
  EXPECT_EQ(check.size(), QSize(15, 15));
  EXPECT_EQ(caret.size(), QSize(12, 12));
  // The image folder is the user's alone.
  const QFileInfo folder(QFileInfo(images.checkMarkImagePath()).absolutePath());
  EXPECT_EQ(folder.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther), 0);
}

// Clients of one user share the image folder; one painting its images while
// another reads them never shows the reader a half-written file.
TEST(Theme, ImagesArePaintedWholeWhileAnotherClientReadsThem) {
  // This first object puts the file in place before the reader starts, so that a failed read below
  // means a broken file and not one still to come. The file stays after the object is gone.
  const QString path = ThemeImages().checkMarkImagePath();
  ASSERT_FALSE(path.isEmpty());
  std::atomic<bool> done{false};
  // No ASSERT may stand between here and join(): it would return early and destroy a thread that
  // is still joinable, which ends the whole process.
  std::thread painter([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      // An object paints each image once and then reuses it, so every round needs a new one to
      // write the file again.
      ThemeImages images;
      EXPECT_EQ(images.checkMarkImagePath(), path);
    }
    done = true;
  });
  int reads = 0;
  int broken = 0;
  // Reading goes on as long as the painter works and for at least 50 reads, should the painter be
  // done sooner. The limit of 4000 reads ends the loop when the painter is the slow one.
  while (!done || reads < 50) {
    const QImage image(path);
    ++reads;
    // An image that cannot be loaded is null and has the size 0 x 0, so a missing or unreadable
    // file counts as broken too.
    if (image.size() != QSize(15, 15)) ++broken;
    if (reads >= 4000) break;
  }
  // If the read limit ended the loop, the painter may still have rounds left; this stops it after
  // the current one, so that join() does not wait for all 400.
  done = true;
  painter.join();
  EXPECT_EQ(broken, 0) << "of " << reads << " reads";
}

// Without a runtime folder the images go to <temp>/quillbeck-<uid>; when
// someone else got there first, to the user's own folder under the cache, as
// the instance channel does, and nothing is written into the taken place.
TEST(Theme, ImageFolderThatAnotherUserMadeIsNeverUsed) {
  const std::string uid = std::to_string(::getuid());
  const std::vector<qbdesktop::TakenFolder> cases = qbdesktop::takenFolderCases();
  for (const qbdesktop::TakenFolder& c : cases) {
    SCOPED_TRACE(c.what);
    qbtest::TempDir work("qbthemeimages");
    fs::create_directories(work / "tmp");
    const fs::path taken = work / "tmp" / ("quillbeck-" + uid);
    c.make(taken, work / "elsewhere");
    // The environment decides which folders are tried, so it has to be set before the images are
    // first asked for. Temp and cache both point into this case's own work folder, away from the
    // real ones.
    const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
    const qbclient::ScopedEnv tmp("TMPDIR", (work / "tmp").string());
    const qbclient::ScopedEnv cache("XDG_CACHE_HOME", (work / "cache").string());
    ThemeImages images;
    const QString check = images.checkMarkImagePath();
    const QString caret = images.caretImagePath();
    const QString own = QString::fromStdString((work / "cache" / "quillbeck-channel").string());
    EXPECT_EQ(check, own + "/quillbeck-check.png");
    EXPECT_EQ(caret, own + "/quillbeck-caret.png");
    EXPECT_EQ(QImage(check).size(), QSize(15, 15));
    // owner_all is mode 0700, compared in full: a single bit for the group or for others fails.
    EXPECT_EQ(fs::status(own.toStdString()).permissions(), fs::perms::owner_all);
    // Catches an image written through the taken place into the folder beside it.
    EXPECT_FALSE(fs::exists(work / "elsewhere" / "quillbeck-check.png"));
    // symlink_status does not follow links, so the emptiness check runs only where the taken place
    // is itself a directory, not where it is a link to one.
    if (fs::is_directory(fs::symlink_status(taken))) {
      EXPECT_TRUE(fs::is_empty(taken)) << c.what;
    }
  }

  // The folder of this user with a mode others may enter is made private.
  qbtest::TempDir work("qbthemeimages");
  const fs::path mine = work / "tmp" / ("quillbeck-" + uid);
  fs::create_directories(mine);
  // The folder starts with mode 0777. As it is the user's own, the expected outcome is the same
  // path narrowed to 0700, not the move to the cache folder that the cases above expect.
  fs::permissions(mine, fs::perms::all);
  const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
  const qbclient::ScopedEnv tmp("TMPDIR", (work / "tmp").string());
  ThemeImages images;
  EXPECT_EQ(images.checkMarkImagePath(),
            QString::fromStdString((mine / "quillbeck-check.png").string()));
  EXPECT_EQ(fs::status(mine).permissions(), fs::perms::owner_all);
}

// An image that a full disk cut short is never named in a sheet: the call
// gives no path, the image painted before stays whole, and the next client
// with room paints it again.
TEST(Theme, AnImageThatCannotBeWrittenIsNotNamed) {
  qbtest::TempDir work("qbthemefull");
  const qbclient::ScopedEnv runtime("XDG_RUNTIME_DIR", "");
  const qbclient::ScopedEnv tmp("TMPDIR", (work / "tmp").string());
  fs::create_directories(work / "tmp");
  const QString path = ThemeImages().checkMarkImagePath();
  ASSERT_FALSE(path.isEmpty());
  // The bytes are kept to compare after the failed attempt. A size or a successful load alone
  // would not show that the old file was left untouched.
  const std::string before = qbtest::readFile(path.toStdString());
  ASSERT_FALSE(before.empty());

  ThemeImages full;
  QString named;
  {
    // The limit stands in for the full disk and has to end with this block: the last checks expect
    // the image to be painted again, which needs room to write.
    const qbtest::FileSizeLimit limit(0);
    named = full.checkMarkImagePath();
  }
  EXPECT_EQ(str(named), "");
  EXPECT_EQ(qbtest::readFile(path.toStdString()), before);
  // The failed attempt must also clear away its temporary file, or such files would pile up in the
  // shared folder.
  EXPECT_EQ(QDir(QFileInfo(path).absolutePath()).entryList({"*.tmp*"}, QDir::Files), QStringList());
  // This asks the same object that has just failed. The failure must not be remembered as its
  // answer, or this client would go without the image until it is restarted.
  EXPECT_EQ(full.checkMarkImagePath(), path);
  EXPECT_EQ(QImage(path).size(), QSize(15, 15));
}

// Counts pixels of the icon's image whose colour is close to the given one.
int pixelsNear(const QIcon& icon, int size, QColor colour) {
  const QImage image = icon.pixmap(size, size).toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // Nearly transparent edge pixels are left out, and each channel may be off by at most 19.
      // For the accent's red of 0x35, or 53, that accepts 34 to 72.
      if (c.alpha() > 200 && std::abs(c.red() - colour.red()) < 20 &&
          std::abs(c.green() - colour.green()) < 20 && std::abs(c.blue() - colour.blue()) < 20) {
        ++n;
      }
    }
  }
  return n;
}

TEST(PaintedIcons, SizesAndFixedColours) {
  const QColor accent(0x35, 0xb6, 0xd4), muted(0x8f, 0xa3, 0xbf), darkest(0x06, 0x0a, 0x14),
      inkOnAccent(0x06, 0x12, 0x1a);
  const QImage untickedImage = makeTickGlyphIcon(false).pixmap(16, 16).toImage();
  // Has to hold before the loop below, which reads pixels up to a fixed 16 x 16. An icon without a
  // tick is still a full-sized image, only an empty one.
  ASSERT_EQ(untickedImage.size(), QSize(16, 16));
  bool anyInk = false;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) anyInk |= qAlpha(untickedImage.pixel(x, y)) != 0;
  }
  EXPECT_FALSE(anyInk);

  const QIcon badge = makeStepBadgeIcon(12, true);
  // The icon holds just this one size, so asking for 22 pixels gives the image as it was painted,
  // without scaling that would blend its colours.
  EXPECT_EQ(badge.availableSizes(), QList<QSize>({QSize(22, 22)}));
  // The thresholds are floors and not exact counts, as anti-aliasing varies. The accent must fill
  // more than 150 of the 22 x 22 = 484 pixels, while the number's thin strokes need only more than
  // 5.
  EXPECT_GT(pixelsNear(badge, 22, accent), 150);
  EXPECT_GT(pixelsNear(badge, 22, darkest), 5);
  const QIcon inactive = makeStepBadgeIcon(3, false);
  EXPECT_EQ(pixelsNear(inactive, 22, accent), 0);
  EXPECT_GT(pixelsNear(inactive, 22, muted), 20);

  struct Case {
    const char* what;
    QIcon icon;
    int size;
    QColor colour;
  };
  const std::vector<Case> cases = {
      {"check badge", makeCheckBadgeIcon(), 16, inkOnAccent},
      {"tick", makeTickGlyphIcon(true), 16, accent},
      {"checked box", makeCheckboxIcon(true), 16, accent},
      {"empty box", makeCheckboxIcon(false), 16, muted},
      {"crown", makeCrownIcon(), 18, accent},
      {"blocked", makeBlockedIcon(), 18, accent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.icon.availableSizes(), QList<QSize>({QSize(c.size, c.size)}));
    // The shapes are a few strokes in a small image, so a handful of matching pixels is enough to
    // show that the right colour was used.
    EXPECT_GT(pixelsNear(c.icon, c.size, c.colour), 3);
  }
  // The colours hold whatever sheet is applied.
  ThemeImages images;
  qApp->setStyleSheet(themeStyleSheet("light", images));
  EXPECT_GT(pixelsNear(makeCrownIcon(), 18, accent), 3);

  const QIcon app = makeAppIcon();
  // The lists are compared in order, so the sizes have to be added from the smallest to the
  // largest.
  EXPECT_EQ(app.availableSizes(),
            QList<QSize>({{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}}));
  const QImage big = app.pixmap(128, 128).toImage();
  EXPECT_EQ(qAlpha(big.pixel(0, 0)), 0);
  EXPECT_EQ(QColor(big.pixel(20, 64)), QColor(31, 78, 95));  // the disc, left of the letter
  EXPECT_GT(pixelsNear(app, 128, Qt::white), 200);           // the letter
}

// The colour of the widget's pixel as the theme paints it.
QColor paintedAt(QWidget* widget, QPoint at) {
  // Polishing applies the style sheet to a widget that was never shown, and grab() then renders it
  // without a window on the screen.
  widget->ensurePolished();
  return widget->grab().toImage().pixelColor(at);
}

TEST(Theme, EmptyStateTitlesTakeTheThemesTextColour) {
  ThemeImages images;
  // The first entry names its type so that the type of the list can be deduced; the second can
  // then be plain braces.
  for (const auto& [name, colour] :
       {std::pair<QString, QColor>{"dark", QColor("#dce7f5")}, {"light", QColor("#14324a")}}) {
    SCOPED_TRACE(str(name));
    qApp->setStyleSheet(themeStyleSheet(name, images));
    std::unique_ptr<QWidget> panel(emptyStatePanel("No servers yet", "Add one.", nullptr));
    auto* title = panel->findChild<QLabel*>("emptyStateTitle");
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), "No servers yet");
    // The title was never shown, so its palette and font take the sheet's values only once it has
    // been polished.
    title->ensurePolished();
    EXPECT_EQ(title->palette().color(title->foregroundRole()), colour);
    EXPECT_EQ(title->font().pixelSize(), 16);
    EXPECT_TRUE(title->font().bold());
  }
  // The sheet is shared by every test in this process, so it is taken off again to keep it from
  // styling the widgets of later ones.
  qApp->setStyleSheet(QString());
}

TEST(Theme, DisabledCombosAndLineEditsLookDisabled) {
  ThemeImages images;
  struct Case {
    QString theme;
    QColor enabled;
    QColor disabled;
  };
  for (const Case& c : {Case{"dark", QColor("#0b1322"), QColor("#0a1020")},
                        Case{"light", QColor("#ffffff"), QColor("#e6edf7")}}) {
    SCOPED_TRACE(str(c.theme));
    qApp->setStyleSheet(themeStyleSheet(c.theme, images));
    QComboBox combo;
    combo.addItem("Default (global setting)");
    QLineEdit edit("C:/Games");
    // The casts give both pointers the one type that the braced list needs.
    for (QWidget* widget : {static_cast<QWidget*>(&combo), static_cast<QWidget*>(&edit)}) {
      SCOPED_TRACE(widget->metaObject()->className());
      // The fixed size makes the sampled spot meaningful: y = 17 is half of the height of 34.
      widget->resize(200, 34);
      // A spot of the background inside the border, left of the text.
      const QPoint spot(4, 17);
      widget->setEnabled(true);
      EXPECT_EQ(paintedAt(widget, spot), c.enabled);
      widget->setEnabled(false);
      EXPECT_EQ(paintedAt(widget, spot), c.disabled);
    }
  }
  qApp->setStyleSheet(QString());
}

TEST(Theme, FileDialogNavigationButtonsShowTheirIcons) {
  ThemeImages images;
  qApp->setStyleSheet(themeStyleSheet("dark", images));
  QFileDialog dialog(nullptr, "Choose the new install root");
  // Has to come before show(). A native dialog would have none of the Qt tool buttons that are
  // looked up below.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.show();
  int checked = 0;
  // These are the object names that Qt's own dialog gives its buttons, so a Qt release that
  // renames one fails at the lookup and not at the icon check.
  for (const char* name : {"backButton", "forwardButton", "toParentButton", "newFolderButton",
                           "listModeButton", "detailModeButton"}) {
    SCOPED_TRACE(name);
    auto* button = dialog.findChild<QToolButton*>(name);
    ASSERT_NE(button, nullptr);
    ASSERT_FALSE(button->icon().isNull());
    // The icon fits inside the border and padding, so some of its pixels
    // differ from the button's own background.
    const QImage image = button->grab().toImage();
    // One sample near the top edge, at half the width, stands for the button's background; every
    // pixel is then compared with it.
    const QColor background = image.pixelColor(image.width() / 2, 2);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor p = image.pixelColor(x, y);
        // Adds 1 for each pixel whose three channel differences sum to more than 90. A grey that
        // is 30 lighter in each channel gives exactly 90 and does not count; 31 lighter gives 93
        // and does.
        inked += std::abs(p.red() - background.red()) + std::abs(p.green() - background.green()) +
                     std::abs(p.blue() - background.blue()) >
                 90;
      }
    }
    EXPECT_GT(inked, 12) << image.width() << "x" << image.height();
    ++checked;
  }
  EXPECT_EQ(checked, 6);
  dialog.hide();
  qApp->setStyleSheet(QString());
}

// Whether every character of the text has a glyph in some installed font
// (font merging included), so that none shows as a missing-glyph box.
bool drawable(const QString& text) {
  QTextLayout layout(text, QApplication::font());
  // A layout has glyph runs only after a line was created between beginLayout() and endLayout().
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  int glyphs = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 index : run.glyphIndexes()) {
      // Glyph 0 is the one a font draws for a character it lacks, so a single one makes the text
      // undrawable.
      if (index == 0) return false;
      ++glyphs;
    }
  }
  // A text that yields no glyphs at all, such as an empty one, is not drawable either.
  return glyphs > 0;
}

TEST(Theme, TheBannersEmojiAndThePadlockHaveGlyphs) {
  // Both characters lie beyond U+FFFF, so they are given as UTF-32 and become surrogate pairs in
  // the QString. The result depends on the fonts installed where the test runs.
  EXPECT_TRUE(drawable(QString::fromUcs4(U"\U0001F38A")));  // the update banner's
  EXPECT_TRUE(drawable(QString::fromUcs4(U"\U0001F512")));  // the wizard's padlock
}

TEST(StyledWidgets, AccentButtonAndCheckMarkLabel) {
  std::unique_ptr<QPushButton> button(makeAccentButton("+  Add server"));
  EXPECT_EQ(button->text(), "+  Add server");
  EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
  // The accent colours are in the button's own style sheet, so they are checked there and no theme
  // has to be applied first.
  EXPECT_TRUE(button->styleSheet().contains("background:#f0b429"));
  EXPECT_TRUE(button->styleSheet().contains("QPushButton:hover{background:#f4c141;}"));
  std::unique_ptr<QLabel> label(makeCheckMarkLabel());
  EXPECT_EQ(label->text(), QString(QChar(0x2713)));
  EXPECT_TRUE(label->isHidden());
  // An equal minimum and maximum fix the width at 18, however wide the font draws the mark.
  EXPECT_EQ(label->minimumWidth(), 18);
  EXPECT_EQ(label->maximumWidth(), 18);
}

}  // namespace
