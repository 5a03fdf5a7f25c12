// The Settings page under the offscreen platform: its steps, every control
// writing its setting at once (and nothing at build), the start-at-sign-in
// entry, and the reset that starts the client again.
#include "pages/settings/settings_page.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <cstring>
#include <functional>

#include "client_testing.h"
#include "desktop_testing.h"
#include "pages/settings/run_at_login.h"
#include "qbtest/file_size_limit.h"
#include "quillbeck/config.h"
#include "quillbeck/config_store.h"
#include "quillbeck/reconciler.h"
#include "shell/link_scheme.h"
#include "shell/sync_scheduler.h"
#include "ui/theme.h"
#include "window/main_window.h"

namespace {

using qbclient::str;

// Settings and the sign-in entry outlive a window, so the fixture clears both around each test.
// The windows hold pointers to scheduler_ and reconciler_, so a test must keep its window local
// and let it go before the fixture does.
class Settings : public ::testing::Test {
 protected:
  // Clearing here as well as in TearDown() covers what an earlier run left behind when it ended
  // before its own clean-up.
  void SetUp() override {
    QSettings().clear();
    QFile::remove(runAtLoginEntryPath());
  }
  void TearDown() override {
    QSettings().clear();
    QFile::remove(runAtLoginEntryPath());
    // The style sheet belongs to the application, not to the window, so a theme chosen in one test
    // would otherwise carry over into the next.
    qApp->setStyleSheet(QString());
  }
  // The pages read the stored values while they are built. A test therefore stores its values
  // first and calls this afterwards; to see a changed store, it builds another window.
  std::unique_ptr<MainWindow> window() {
    return std::make_unique<MainWindow>(&scheduler_, &reconciler_);
  }
  // The widget of type T on Settings step `step` whose text is `text`.
  template <typename T>
  static T* onStep(MainWindow& w, int step, const QString& text) {
    // The text must match exactly, so these tests have to follow a change of wording on the page.
    // The first match wins, and the search stays within one step because another step may use the
    // same text.
    for (T* widget : w.page<SettingsPage>()->settingsStack->widget(step)->findChildren<T*>()) {
      if (widget->text() == text) return widget;
    }
    return nullptr;
  }
  // A combo box has no fixed text to search for, so it is picked by its position among the step's
  // combo boxes. On step 1, for example, 0 is the interval and 1 the self-heal level; a box
  // inserted before them shifts these numbers. Null when the step has fewer than n + 1 boxes.
  static QComboBox* combo(MainWindow& w, int step, int n) {
    const QList<QComboBox*> all =
        w.page<SettingsPage>()->settingsStack->widget(step)->findChildren<QComboBox*>();
    return n < all.size() ? all.at(n) : nullptr;
  }
  static QStringList items(const QComboBox* box) {
    QStringList texts;
    for (int i = 0; i < box->count(); ++i) texts << box->itemText(i);
    return texts;
  }

  // Declared first, so the configuration folder is set up before the scheduler and the reconciler
  // are built and is torn down after them.
  qbclient::ConfigDir cfg_;
  SyncScheduler scheduler_;
  quillbeck::Reconciler reconciler_;
};

TEST_F(Settings, FiveStepsAndTheChosenOneIsActive) {
  auto w = window();
  QStringList texts;
  for (const QPushButton* b : w->page<SettingsPage>()->settingsStepButtons) {
    texts << b->text();
    EXPECT_EQ(b->objectName(), "stepBtn");
    EXPECT_EQ(b->cursor().shape(), Qt::PointingHandCursor);
  }
  EXPECT_EQ(texts, QStringList({"General", "Auto-sync", "Invites", "Fennick", "About"}));
  ASSERT_EQ(w->page<SettingsPage>()->settingsStack->count(), 5);
  EXPECT_EQ(w->page<SettingsPage>()->settingsStack->currentIndex(), 0);
  EXPECT_TRUE(w->page<SettingsPage>()->settingsStepButtons.at(0)->property("active").toBool());
  // Each number differs from the one before, starting from step 0, so each click is a real change
  // of step.
  for (int step : {4, 1, 3, 0}) {
    w->page<SettingsPage>()->settingsStepButtons.at(step)->click();
    EXPECT_EQ(w->page<SettingsPage>()->settingsStack->currentIndex(), step);
    EXPECT_EQ(w->page<SettingsPage>()->currentSettingsStep(), step);
    // Looks at all five buttons, because the step just left must also lose its "active" mark.
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(w->page<SettingsPage>()->settingsStepButtons.at(i)->property("active").toBool(),
                i == step)
          << i;
  }
  // Leaving the page and coming back keeps the step.
  w->page<SettingsPage>()->settingsStepButtons.at(4)->click();
  // Row 6 is the Settings page itself; row 2 is just another page to go to.
  w->navigation()->setCurrentRow(2);
  w->navigation()->setCurrentRow(6);
  EXPECT_EQ(w->page<SettingsPage>()->settingsStack->currentIndex(), 4);
  // The step's widget itself must be the scroll area: the cast gives null for a widget of another
  // type, even if that has a scroll area inside.
  for (int step : {0, 1, 4}) {
    EXPECT_NE(qobject_cast<QScrollArea*>(w->page<SettingsPage>()->settingsStack->widget(step)),
              nullptr)
        << step;
  }
}

// Stores a set of values, builds the window and compares the stores before and after. A control
// that wrote its setting while being filled would turn a default into a stored choice, or replace
// a value the page does not know.
TEST_F(Settings, GeneralPageShowsStoredValuesAndBuildingItWritesNothing) {
  struct Case {
    QVariant consent;  // invalid: not stored
    int consentIndex;
    QVariant notifications;
    bool notificationsChecked;
    const char* theme;
    bool entry;
  };
  // In the last case "sometimes" is shown as index 0 and "purple" as Dark, yet both must still be
  // stored unchanged after the window is built.
  const std::vector<Case> cases = {
      {QVariant(), 0, QVariant(), true, nullptr, false},
      {"always", 1, false, false, "light", true},
      {"never", 2, true, true, "dark", false},
      {"sometimes", 0, false, false, "purple", true},  // unknown values keep their place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.consent.toString().toStdString());
    // The cases share one store, so without this a value of the case before would remain where the
    // next one stores nothing.
    QSettings().clear();
    if (c.consent.isValid()) QSettings().setValue("crash/consent", c.consent);
    if (c.notifications.isValid()) QSettings().setValue("tray/notifications", c.notifications);
    QJsonObject config{{"schema_version", 2}, {"subscriptions", QJsonArray()}};
    if (c.theme) config.insert("theme", c.theme);
    ASSERT_TRUE(quillbeck::saveConfig(config));
    // The snapshots are taken after the case has been stored and before the window exists, so a
    // difference later can come only from building it.
    const QByteArray configBefore = qbdesktop::fileBytes(cfg_.file());
    QFile::remove(runAtLoginEntryPath());
    if (c.entry) {
      ASSERT_TRUE(setRunAtLogin(true));
    }
    const QByteArray entryBefore = qbdesktop::fileBytes(runAtLoginEntryPath());
    const QStringList keysBefore = QSettings().allKeys();

    auto w = window();
    QComboBox* consent = combo(*w, 0, 0);
    ASSERT_NE(consent, nullptr);
    EXPECT_EQ(items(consent), QStringList({"Ask me after a crash", "Always send", "Never send"}));
    EXPECT_EQ(consent->maximumWidth(), 260);
    EXPECT_EQ(consent->currentIndex(), c.consentIndex);
    EXPECT_EQ(onStep<QCheckBox>(*w, 0, "Show tray notifications")->isChecked(),
              c.notificationsChecked);
    EXPECT_EQ(onStep<QCheckBox>(*w, 0, "Start Quillbeck when I sign in")->isChecked(), c.entry);
    // Just "light" selects Light; a missing theme and an unknown one both fall back to Dark.
    const bool light = c.theme && QString(c.theme) == "light";
    EXPECT_EQ(onStep<QRadioButton>(*w, 0, "Light")->isChecked(), light);
    EXPECT_EQ(onStep<QRadioButton>(*w, 0, "Dark")->isChecked(), !light);

    QStringList keysAfter = QSettings().allKeys();
    keysAfter.removeAll("ui/section");  // the frame's own
    EXPECT_EQ(keysAfter, keysBefore);
    // With nothing stored, both sides are invalid variants, so this also catches a default that
    // was written out.
    EXPECT_EQ(QSettings().value("crash/consent"), c.consent);
    EXPECT_EQ(qbdesktop::fileBytes(cfg_.file()), configBefore);
    EXPECT_EQ(qbdesktop::fileBytes(runAtLoginEntryPath()), entryBefore);
  }
}

TEST_F(Settings, GeneralControlsWriteTheirSettingsAtOnce) {
  auto w = window();
  QComboBox* consent = combo(*w, 0, 0);
  // The box starts at index 0, and choosing the current index again emits no change signal. "ask"
  // therefore comes last, when the box stands at 1 and the choice is a real change.
  for (const auto& [index, value] :
       std::vector<std::pair<int, QString>>{{2, "never"}, {1, "always"}, {0, "ask"}}) {
    consent->setCurrentIndex(index);
    EXPECT_EQ(QSettings().value("crash/consent").toString(), value);
  }
  QCheckBox* notifications = onStep<QCheckBox>(*w, 0, "Show tray notifications");
  notifications->click();
  EXPECT_EQ(QSettings().value("tray/notifications"), QVariant(false));
  // Switching back on must store true rather than remove the key; a removed key would give an
  // invalid variant here.
  notifications->click();
  EXPECT_EQ(QSettings().value("tray/notifications"), QVariant(true));

  ThemeImages images;
  // Light comes first because a configuration without a theme shows Dark, so both clicks change
  // the selection.
  onStep<QRadioButton>(*w, 0, "Light")->click();
  EXPECT_EQ(quillbeck::loadConfig().value("theme").toString(), "light");
  EXPECT_EQ(qApp->styleSheet(), themeStyleSheet("light", images));
  onStep<QRadioButton>(*w, 0, "Dark")->click();
  EXPECT_EQ(quillbeck::loadConfig().value("theme").toString(), "dark");
  EXPECT_EQ(qApp->styleSheet(), themeStyleSheet("dark", images));
}

// The images the start-up painted are the ones every theme change uses:
// switching the theme paints nothing again.
TEST_F(Settings, ThemeChangesUseTheImagesTheStartUpPainted) {
  ThemeImages images;
  ASSERT_TRUE(applyTheme(currentTheme(quillbeck::ConfigStore()), images));
  // Taken after the start-up has painted its two images; the last check compares against this
  // number.
  const int painted = images.paintCount();
  EXPECT_EQ(painted, 2);
  // The window gets the same images the start-up used. It is declared after them and so is
  // destroyed before them.
  MainWindow w(&scheduler_, &reconciler_, &images);
  // The second Light goes back to a theme already used, so both a first change and a repeated one
  // are covered.
  for (const char* theme : {"Light", "Dark", "Light"}) {
    onStep<QRadioButton>(w, 0, theme)->click();
    EXPECT_EQ(qApp->styleSheet(), themeStyleSheet(QString(theme).toLower(), images)) << theme;
  }
  // The count also includes the themeStyleSheet() calls made by the test itself, so composing a
  // sheet must not paint either.
  EXPECT_EQ(images.paintCount(), painted);
}

TEST_F(Settings, StartAtSignInBoxWritesAndRemovesTheAutostartEntry) {
  const QString entry = runAtLoginEntryPath();
  EXPECT_TRUE(entry.endsWith("/autostart/Quillbeck.desktop")) << str(entry);
  // Desktops look for autostart entries below XDG_CONFIG_HOME when it is set, so the path has to
  // follow that variable.
  EXPECT_TRUE(entry.startsWith(qEnvironmentVariable("XDG_CONFIG_HOME"))) << str(entry);
  {
    auto w = window();
    QCheckBox* box = onStep<QCheckBox>(*w, 0, "Start Quillbeck when I sign in");
    ASSERT_FALSE(box->isChecked());
    // A client of the default configuration.
    const QByteArray configDir = qgetenv("QUILLBECK_CONFIG_DIR");
    // With the variable set, the entry would carry a --config-dir argument. It is taken away just
    // for the click, which writes the entry before it returns, and put back at once for the rest
    // of the test.
    qunsetenv("QUILLBECK_CONFIG_DIR");
    box->click();
    qputenv("QUILLBECK_CONFIG_DIR", configDir);
    ASSERT_TRUE(QFileInfo::exists(entry));
    const QString text = QString::fromUtf8(qbdesktop::fileBytes(entry));
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\n")) << str(text);
    // The line breaks on both sides pin a whole line. For Exec this is what proves that no
    // argument follows the program.
    EXPECT_TRUE(text.contains("\nType=Application\n")) << str(text);
    // The whole program path in double quotes, no arguments.
    EXPECT_TRUE(text.contains("\nExec=\"" + QCoreApplication::applicationFilePath() + "\"\n"))
        << str(text);
  }
  {
    auto w = window();  // the box follows the entry at build
    QCheckBox* box = onStep<QCheckBox>(*w, 0, "Start Quillbeck when I sign in");
    EXPECT_TRUE(box->isChecked());
    // The box is ticked at this point, so the click takes the entry away.
    box->click();
    EXPECT_FALSE(QFileInfo::exists(entry));
  }
}

// A client started with --config-dir starts that configuration at sign-in.
TEST_F(Settings, StartAtSignInEntryCarriesTheConfigurationFolder) {
  const QString program = "\"" + QCoreApplication::applicationFilePath() + "\"";
  qbtest::TempDir work("qbautostart");
  const QString odd = QString::fromStdString(work.str()) + "/my \"team\" $cfg\\x%y";
  struct Case {
    const char* what;
    QByteArray configDir;  // empty: unset
    QString exec;
  };
  // The relative folder must come out absolute, since the client started at sign-in may have a
  // different working directory from the one that wrote the entry.
  const std::vector<Case> cases = {
      {"no folder", "", program},
      {"a folder", cfg_.dir().toUtf8(), program + " --config-dir \"" + cfg_.dir() + "\""},
      {"an odd folder", odd.toUtf8(),
       program + " --config-dir \"" + QString::fromStdString(work.str()) +
           "/my \\\\\"team\\\\\" \\\\$cfg\\\\\\\\x%%y\""},
      {"a relative folder", "rel/cfg",
       program + " --config-dir \"" + QDir::currentPath() + "/rel/cfg\""},
  };
  const QByteArray saved = qgetenv("QUILLBECK_CONFIG_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty value here means that the variable does not exist at all, which is different from
    // its being set to nothing.
    if (c.configDir.isEmpty()) {
      qunsetenv("QUILLBECK_CONFIG_DIR");
    } else {
      qputenv("QUILLBECK_CONFIG_DIR", c.configDir);
    }
    QString err;
    const bool written = setRunAtLogin(true, &err);
    // Restored before the assertion, which leaves the test when it fails and would let the case's
    // folder leak into later tests.
    qputenv("QUILLBECK_CONFIG_DIR", saved);
    ASSERT_TRUE(written) << str(err);
    const QString text = QString::fromUtf8(qbdesktop::fileBytes(runAtLoginEntryPath()));
    // Ends with a line break so that the case without a folder cannot be satisfied by a line that
    // goes on with arguments.
    EXPECT_TRUE(text.contains("\nExec=" + c.exec + "\n"))
        << str(text) << "\nwanted " << str(c.exec);
  }
}

TEST_F(Settings, StartAtSignInReportsAnEntryItCannotWrite) {
  const QString folder = QFileInfo(runAtLoginEntryPath()).absolutePath();
  // Removes the whole autostart folder, not just the client's own entry, so XDG_CONFIG_HOME has to
  // name a folder that belongs to the tests. The path must be free before a plain file can take
  // its place.
  QDir(folder).removeRecursively();
  // A file in the folder's place makes creating the entry fail for root too, which missing write
  // permission would not.
  qbtest::writeFile(folder.toStdString(), "a file where the folder belongs");
  QString err;
  EXPECT_FALSE(setRunAtLogin(true, &err));
  // The message names the entry the user asked for, although the obstacle is its folder.
  EXPECT_TRUE(err.contains(runAtLoginEntryPath())) << str(err);
  EXPECT_FALSE(runAtLoginEnabled());
  // TearDown() removes the entry's path, which lies below this file, so the file itself has to be
  // removed here or later tests could not create the folder.
  QFile::remove(folder);
}

// On a disk that takes no more, the start-at-sign-in entry and the link
// scheme's two files stay byte for byte as they were, and the failure says
// which file and why.
TEST_F(Settings, EntriesThatCannotBeWrittenStayAsTheyWere) {
  qbtest::TempDir work("qbfullentries");
  LinkSchemeOptions scheme;
  scheme.program = "/opt/quillbeck/quillbeck-client";
  // Both targets lie in the temporary folder, so registering the scheme leaves the desktop's own
  // entries alone.
  scheme.applicationsDir = QString::fromStdString((work / "applications").string());
  scheme.mimeAppsFile = QString::fromStdString((work / "mimeapps.list").string());
  const QString desktopEntry = scheme.applicationsDir + "/" + kDesktopEntryName;
  // The lambdas give two functions with different parameters one shape, so a single loop can put
  // both through the same checks.
  struct Case {
    const char* what;
    QString file;  // the file the call fails to replace
    std::function<bool(QString*)> call;
  };
  const std::vector<Case> cases = {
      {"start at sign-in", runAtLoginEntryPath(),
       [](QString* err) { return setRunAtLogin(true, err); }},
      {"the link scheme's desktop entry", desktopEntry,
       [&](QString* err) { return registerLinkScheme(scheme, err); }},
  };
  // A write beyond the file size limit fails with EFBIG. The text is taken from strerror() because
  // its wording depends on the C library.
  const std::string full = std::strerror(EFBIG);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = "[Desktop Entry]\nName=as the user left it\n";
    qbtest::writeFile(c.file.toStdString(), before);
    // Written anew for each case: the scheme's second file must stay untouched when the first one
    // already fails.
    qbtest::writeFile(scheme.mimeAppsFile.toStdString(), "[Default Applications]\n");
    QString err;
    bool written = true;
    {
      // A limit of 0 lets no file take even one byte. The block ends it right after the call,
      // since the test's own writes in the next round would fail too.
      const qbtest::FileSizeLimit limit(0);
      written = c.call(&err);
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(str(err), str(c.file) + ": " + full);
    EXPECT_EQ(qbtest::readFile(c.file.toStdString()), before);
    EXPECT_EQ(qbtest::readFile(scheme.mimeAppsFile.toStdString()), "[Default Applications]\n");
    // A failed write must also clean up its temporary file. The target's folder and the folder of
    // the handler list are both searched, with hidden files included because a temporary name may
    // begin with a dot.
    for (const QString& folder :
         {QFileInfo(c.file).absolutePath(), QString::fromStdString(work.str())})
      EXPECT_EQ(QDir(folder).entryList({"*.tmp*"}, QDir::Files | QDir::Hidden), QStringList());
  }

  // The desktop entry fits; the user's long list of default handlers does
  // not.
  std::string handlers = "[Default Applications]\n";
  // Makes the list 913 bytes long: 23 for the heading, 10 lines of 29 and 20 lines of 30.
  for (int i = 0; i < 30; ++i) handlers += "text/x-kind-" + std::to_string(i) + "=viewer.desktop\n";
  qbtest::writeFile(scheme.mimeAppsFile.toStdString(), handlers);
  QString err;
  bool registered = true;
  {
    // The limit is exactly the present size of the list. Adding the scheme's line makes it longer
    // than that and the write fails, while the shorter desktop entry still fits.
    const qbtest::FileSizeLimit limit(handlers.size());
    registered = registerLinkScheme(scheme, &err);
  }
  EXPECT_FALSE(registered);
  EXPECT_EQ(str(err), str(scheme.mimeAppsFile) + ": " + full);
  EXPECT_EQ(qbtest::readFile(scheme.mimeAppsFile.toStdString()), handlers);
  // The desktop entry is written before the list and is not rolled back: it has its new content
  // although the registration as a whole reports failure.
  EXPECT_NE(qbtest::readFile(desktopEntry.toStdString()).find("Exec=\"/opt/quillbeck/"),
            std::string::npos);
}

// Ticking "Start Quillbeck when I sign in" where the entry cannot be written
// says why and leaves the box unticked, as the entry is.
TEST_F(Settings, StartAtSignInThatCannotBeWrittenIsNotShownAsOn) {
  // Blocks the entry with a plain file in the folder's place, this time to see how the page shows
  // the failure.
  const QString folder = QFileInfo(runAtLoginEntryPath()).absolutePath();
  QDir(folder).removeRecursively();
  qbtest::writeFile(folder.toStdString(), "a file where the folder belongs");
  auto w = window();
  QCheckBox* startup = onStep<QCheckBox>(*w, 0, "Start Quillbeck when I sign in");
  ASSERT_NE(startup, nullptr);
  ASSERT_FALSE(startup->isChecked());
  QString title;
  QString text;
  // Has to be arranged before the click, because the click opens a modal box and does not return
  // until that box is closed.
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    title = box->windowTitle();
    text = box->text();
    box->accept();
  });
  startup->click();
  EXPECT_EQ(str(title), "Start at sign-in");
  // ENOTDIR is what the system reports for a path that leads through a plain file, and the message
  // ends with that reason.
  EXPECT_EQ(str(text), "Could not change the start at sign-in: " + str(runAtLoginEntryPath()) +
                           ": " + std::strerror(ENOTDIR));
  // The click had already ticked the box, so the page must take the tick back after the failure.
  EXPECT_FALSE(startup->isChecked());
  EXPECT_FALSE(runAtLoginEnabled());
  QFile::remove(folder);
}

// An interval outside the seven standard choices is added as an eighth, so the page can show it
// without changing it. For example, 120 seconds appears at index 7 as "Every 120 seconds", while
// 900 matches "Every 15 minutes" at index 4.
TEST_F(Settings, IntervalBoxShowsTheStoredValueAndKeepsAnUnlistedOne) {
  const QStringList standard = {
      "Manual (only when I sync)", "Every 30 seconds", "Every minute", "Every 5 minutes",
      "Every 15 minutes",          "Every 30 minutes", "Every hour"};
  struct Case {
    QVariant stored;
    int index;
    QString extra;
  };
  // Nothing stored and a stored 0 are different cases: the first shows "Every minute", the second
  // "Manual".
  for (const Case& c : std::vector<Case>{{QVariant(), 2, ""},
                                         {0, 0, ""},
                                         {3600, 6, ""},
                                         {900, 4, ""},
                                         {120, 7, "Every 120 seconds"}}) {
    SCOPED_TRACE(c.stored.toString().toStdString());
    QSettings().clear();
    if (c.stored.isValid()) QSettings().setValue("sync/default_interval_seconds", c.stored);
    auto w = window();
    QComboBox* interval = combo(*w, 1, 0);
    ASSERT_NE(interval, nullptr);
    EXPECT_EQ(interval->maximumWidth(), 220);
    QStringList expected = standard;
    if (!c.extra.isEmpty()) expected << c.extra;
    EXPECT_EQ(items(interval), expected);
    EXPECT_EQ(interval->currentIndex(), c.index);
    EXPECT_EQ(QSettings().value("sync/default_interval_seconds"), c.stored);  // not rewritten
  }
}

TEST_F(Settings, ChoosingAnIntervalWritesItAndRestartsTheDefaultTimers) {
  QJsonArray subs;
  subs.append(qbclient::subscription("auto", "http://127.0.0.1:1", "a", "/tmp/qb-auto"));
  QJsonObject fixed = qbclient::subscription("fixed", "http://127.0.0.1:1", "b", "/tmp/qb-fixed");
  // Its own interval makes this subscription independent of the default; the other one has none
  // and follows the default.
  fixed.insert("interval_seconds", 45);
  subs.append(fixed);
  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{{"schema_version", 2}, {"subscriptions", subs}}));
  QSettings().setValue("sync/default_interval_seconds", 120);
  // The scheduler was built together with the fixture, before this configuration was saved, so it
  // has to be told to read it.
  scheduler_.reload();
  ASSERT_EQ(scheduler_.timerCount(), 2);

  auto w = window();
  QComboBox* interval = combo(*w, 1, 0);
  interval->setCurrentIndex(interval->findText("Every minute"));
  EXPECT_EQ(QSettings().value("sync/default_interval_seconds").toInt(), 60);
  EXPECT_EQ(interval->count(), 8);  // the stored 120 stays a choice
  EXPECT_EQ(interval->itemText(7), "Every 120 seconds");
  // Still two: the reload replaces the running timers instead of adding new ones to them.
  EXPECT_EQ(scheduler_.timerCount(), 2);

  // Manual: after the reload only the subscription with its own interval keeps a timer.
  interval->setCurrentIndex(0);
  EXPECT_EQ(QSettings().value("sync/default_interval_seconds").toInt(), 0);
  EXPECT_EQ(scheduler_.timerCount(), 1);
  // The unlisted 120 can be chosen again after other choices, and leaving Manual gives the first
  // subscription its timer back.
  interval->setCurrentIndex(7);
  EXPECT_EQ(QSettings().value("sync/default_interval_seconds").toInt(), 120);
  EXPECT_EQ(scheduler_.timerCount(), 2);
}

TEST_F(Settings, SelfHealBoxShowsQuickForUnknownLevelsAndWritesChoices) {
  // The levels 0 to 2 are also the indexes of the box. A missing level and an unknown one such as
  // 7 both show index 1, and the 7 must stay stored.
  for (const auto& [stored, index] :
       std::vector<std::pair<QVariant, int>>{{QVariant(), 1}, {0, 0}, {2, 2}, {7, 1}}) {
    SCOPED_TRACE(stored.toString().toStdString());
    QSettings().clear();
    if (stored.isValid()) QSettings().setValue("sync/default_self_heal", stored);
    auto w = window();
    QComboBox* heal = combo(*w, 1, 1);
    ASSERT_NE(heal, nullptr);
    EXPECT_EQ(heal->count(), 3);
    EXPECT_EQ(heal->currentIndex(), index);
    EXPECT_EQ(QSettings().value("sync/default_self_heal"), stored);
  }
  // The last round left 7 in the store, so this window starts at index 1 and both choices below
  // are real changes.
  auto w = window();
  QComboBox* heal = combo(*w, 1, 1);
  heal->setCurrentIndex(2);
  EXPECT_EQ(QSettings().value("sync/default_self_heal").toInt(), 2);
  // Reads the choice back through the function that other code uses, not just through the key.
  EXPECT_EQ(defaultSelfHeal(), 2);
  heal->setCurrentIndex(0);
  EXPECT_EQ(QSettings().value("sync/default_self_heal").toInt(), 0);
}

TEST_F(Settings, AboutPageNamesTheVersionAndOffersTheReset) {
  auto w = window();
  EXPECT_NE(onStep<QLabel>(*w, 4, "Quillbeck"), nullptr);
  // The whole text is compared, so it has to change together with the client's version.
  EXPECT_NE(onStep<QLabel>(*w, 4, "Version 0.7.10+g3f9c2ad"), nullptr);
  QPushButton* reset = onStep<QPushButton>(*w, 4, "Reset client…");
  ASSERT_NE(reset, nullptr);
  EXPECT_EQ(reset->toolTip(), "Forget all servers, tokens and subscriptions; builds stay on disk.");
  bool link = false;
  for (const QLabel* label :
       w->page<SettingsPage>()->settingsStack->widget(4)->findChildren<QLabel*>()) {
    // A link in the text opens in the browser only if the label also has openExternalLinks set, so
    // one label must meet both conditions.
    link |= label->openExternalLinks() && label->text().contains("<a href=\"https://");
  }
  EXPECT_TRUE(link);
}

// The client started by "Reset and restart" is a script that records its
// arguments, so the test sees what would run.
TEST_F(Settings, ResetStartsTheClientAgainOnlyWhenConfirmed) {
  qbtest::TempDir work("qbresetclick");
  const QString marker = QString::fromStdString(work.str()) + "/started";
  const QString program = QString::fromStdString(work.str()) + "/client";
  // The script writes to a temporary name and then renames it. A rename within one folder is
  // atomic, so once the marker exists its content is complete and the test never reads half a
  // line.
  qbtest::writeFile(program.toStdString(), "#!/bin/sh\necho \"$@\" > '" + marker.toStdString() +
                                               ".tmp'\nmv '" + marker.toStdString() + ".tmp' '" +
                                               marker.toStdString() + "'\n");
  // The script is started as a program and so needs the execute permission, which a freshly
  // written file does not have.
  QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  // Gives the reset something it could delete: a server with a token here and a changed setting
  // below.
  ASSERT_TRUE(quillbeck::saveConfig(QJsonObject{
      {"schema_version", 2},
      {"servers", QJsonArray{QJsonObject{{"server", "http://127.0.0.1:1"}, {"token", "t"}}}}}));
  QSettings().setValue("tray/notifications", false);
  const QByteArray config = qbdesktop::fileBytes(cfg_.file());

  auto w = window();
  // Must be set before the reset is confirmed, since the page starts whatever program this path
  // names.
  w->page<SettingsPage>()->clientProgram = program;
  QString boxText;
  // The first round goes through the button on the About page and is cancelled; nothing may be
  // deleted or started.
  qbdesktop::answerNextBox([&](QMessageBox* box) {
    boxText = box->text();
    EXPECT_EQ(box->windowTitle(), "Reset client");
    for (QAbstractButton* b : box->buttons())
      if (b->text() == "Cancel") b->click();
  });
  onStep<QPushButton>(*w, 4, "Reset client…")->click();
  EXPECT_EQ(str(boxText),
            "Forget every server, token and subscription on this machine and start over like a "
            "fresh install?\n\nDownloaded builds stay on disk. Quillbeck restarts afterwards.");
  EXPECT_EQ(qbdesktop::fileBytes(cfg_.file()), config);
  EXPECT_EQ(QSettings().value("tray/notifications"), QVariant(false));
  // That something does not happen can be shown only by waiting for it, so this check always takes
  // the full second when it passes.
  EXPECT_FALSE(qbdesktop::waitFor([&] { return QFileInfo::exists(marker); }, 1000));

  // The earlier answer served one box, so a new one is needed. This round calls resetClient()
  // directly, since the button has already been shown to lead to the same question.
  qbdesktop::answerNextBox([](QMessageBox* box) {
    for (QAbstractButton* b : box->buttons())
      if (b->text() == "Reset and restart") b->click();
  });
  w->page<SettingsPage>()->resetClient();
  ASSERT_TRUE(qbdesktop::waitFor([&] { return QFileInfo::exists(marker); }, 10000));
  // echo joins the arguments with single spaces and ends the line, so this compares their number,
  // order and spelling at once.
  EXPECT_EQ(qbdesktop::fileBytes(marker), "--reset --after-reset\n");
  // The old client deletes nothing itself: the new one does, once it has gone.
  EXPECT_EQ(qbdesktop::fileBytes(cfg_.file()), config);
}

}  // namespace
